// An idle client costs no CPU: its reading thread sleeps until input comes or it is woken, so a
// connected client and the server it talks to (this library's, in this process) make no
// wake-ups while nothing happens. Counted with the context switches of every thread of the
// process over a quiet half second; a thread that waited in 10 ms slices made about 50.
// Then what wakes it still does: a queued message, its answer, a local close.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "EventRecorder.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// Voluntary and involuntary context switches of every thread of this process.
long ContextSwitches() {
  long total = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  ::closedir(d);
  return total;
}

TEST(ClientIdle, AConnectedIdleClientMakesNoWakeUps) {
  test::EventRecorder ev;
  TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  server.OnMessage = [](TqzvWSConnection* c, const std::string& t) { c->WriteData(t); };
  server.Start();
  TqzvWebSocketClient client;
  client.OnConnect = [&](TqzvWSConnection*) { ev.Add("connect"); };
  client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { ev.Add("message:" + t); };
  client.OnDisconnect = [&](TqzvWSConnection*, int32_t code) {
    ev.Add("disconnect:" + std::to_string(code));
  };
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/");
  // Messages go through the outgoing queue, which the reading thread sends: each write must
  // wake it.
  auto queues = client.QueueOptions();
  queues.Text().SetLevel(TwsQueueMsgLevels::qmLevel0);
  client.SetQueueOptions(queues);
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(ev.WaitCount("connect", 1)) << ev.Dump();
  client.WriteData("before");
  ASSERT_TRUE(ev.WaitCount("message:before", 1)) << ev.Dump();

  // The measured window: nothing is sent or due, so nothing should run.
  const long before = ContextSwitches();
  std::this_thread::sleep_for(500ms);
  const long during = ContextSwitches() - before;
  EXPECT_LT(during, 10) << "context switches in an idle half second";

  // Woken by a queued message and by its answer, then by a local close, each at once.
  client.WriteData("after");
  EXPECT_TRUE(ev.WaitCount("message:after", 1, 2s)) << ev.Dump();
  client.Close(1000);
  EXPECT_TRUE(ev.WaitCount("disconnect:", 1, 5s)) << ev.Dump();
  server.Stop();
}

}  // namespace
}  // namespace qzv
