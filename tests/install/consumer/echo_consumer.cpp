// Built outside the source tree against an installed qzvWebSockets: the library's server echoes
// on 127.0.0.1 (a port the system chooses), its client connects, sends one text and waits for
// the same text back. Exit code 0 only when the echo came back unchanged.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Server.h"

namespace {

int Run() {
  qzv::TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, qzv::platform::TIdIPVersion::Id_IPv4});
  server.OnMessage = [](qzv::TqzvWSConnection* c, const std::string& text) { c->WriteData(text); };
  server.Start();

  // Written by the client's reading thread, read here.
  std::mutex lock;
  std::condition_variable arrived;
  std::string echoed;
  bool got = false;

  const std::string sent = "one echo through an installed qzvWebSockets";
  {
    qzv::TqzvWebSocketClient client;
    client.OnMessage = [&](qzv::TqzvWSConnection*, const std::string& text) {
      {
        std::lock_guard g(lock);
        echoed = text;
        got = true;
      }
      arrived.notify_all();
    };
    client.SetURL("ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/");
    if (!client.Connect(10000)) {
      std::fprintf(stderr, "echo_consumer: the client did not connect\n");
      server.Stop();
      return 1;
    }
    client.WriteData(sent);
    {
      std::unique_lock l(lock);
      arrived.wait_for(l, std::chrono::seconds(10), [&] { return got; });
    }
    client.Disconnect(5000);
  }
  server.Stop();

  if (!got) {
    std::fprintf(stderr, "echo_consumer: no echo within 10 s\n");
    return 1;
  }
  if (echoed != sent) {
    std::fprintf(stderr, "echo_consumer: sent \"%s\", echoed \"%s\"\n", sent.c_str(),
                 echoed.c_str());
    return 1;
  }
  std::printf("echo_consumer: echoed \"%s\"\n", echoed.c_str());
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo_consumer: %s\n", e.what());
    return 1;
  }
}
