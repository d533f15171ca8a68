// driver
// WebSocket echo server on this library, the server under test of bench_server_echo.
//   bench_server_echo_peer [port] [epoll]   (port 0 or none: an ephemeral one; "epoll": the
//   reactor back end, IOHandlerType iohEPOLL, instead of a thread per connection)
// Listens on 127.0.0.1, prints "PORT <n>" on stdout once listening, echoes every message back
// with the same type (text or binary), and ends on SIGTERM/SIGINT or when stdin reaches EOF.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qzvWebSocket_Server.h"

int main(int argc, char** argv) {
  const auto port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  // SIGTERM and SIGINT are taken by sigwait below, in this thread; every thread the server
  // starts inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qzv::TqzvWSServer server;
  if (argc > 2 && std::string(argv[2]) == "epoll")
    server.IOHandlerOptions().IOHandlerType = qzv::TqzvWSIOHandlerType::iohEPOLL;
  server.Bindings().push_back({"127.0.0.1", port, qzv::platform::TIdIPVersion::Id_IPv4});
  server.OnMessage = [](qzv::TqzvWSConnection* c, const std::string& t) { c->WriteData(t); };
  server.OnBinary = [](qzv::TqzvWSConnection* c, const std::string& d) { c->WriteBinary(d); };
  server.Start();
  std::printf("PORT %u\n", static_cast<unsigned>(server.BoundPort()));
  std::fflush(stdout);
  // stdin EOF (the parent went away) ends the server as SIGTERM does.
  std::thread([] {
    char b[256];
    while (::read(0, b, sizeof b) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);
}
