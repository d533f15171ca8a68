// The server's outgoing queues per connection: with a level set, writes from the connection's
// own events and from other threads are queued and the thread that serves the connection sends
// them, in order, without anything else arriving to wake it (on both back ends, through the
// epoll copy of this suite).
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "EventRecorder.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

TEST(ServerQueues, QueuedWritesFromAnyThreadGoOutInOrder) {
  test::EventRecorder sv, cl;
  TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  TqzvWSQueueServer_Options queues;
  queues.Text().SetLevel(TwsQueueMsgLevels::qmLevel1);
  queues.Ping().SetLevel(TwsQueueMsgLevels::qmLevel0);
  server.SetQueueOptions(queues);
  std::mutex guidMu;
  std::string guid;
  server.OnConnect = [&](TqzvWSConnection* c) {
    // Queued on the connection's own thread: they leave once this event has returned.
    c->WriteData("one");
    c->WriteData("two");
    {
      std::lock_guard l(guidMu);
      guid = c->Guid();
    }
    sv.Add("connect");
  };
  server.Start();
  ASSERT_TRUE(server.QueueOptions().AnyQueued());
  TqzvWebSocketClient client;
  client.OnMessage = [&](TqzvWSConnection*, const std::string& t) { cl.Add("message:" + t); };
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/");
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(sv.WaitCount("connect", 1)) << sv.Dump();
  ASSERT_TRUE(cl.WaitCount("message:", 2)) << cl.Dump();
  // From this thread: a broadcast and a write by GUID, queued and sent by the peer's thread
  // (or the reactor), which nothing else wakes.
  EXPECT_EQ(server.Broadcast("three"), 1u);
  std::string to;
  {
    std::lock_guard l(guidMu);
    to = guid;
  }
  EXPECT_TRUE(server.WriteData(to, "four"));
  ASSERT_TRUE(cl.WaitCount("message:", 4, 5s)) << cl.Dump();
  EXPECT_EQ(cl.Dump(), "[message:one] [message:two] [message:three] [message:four] ");
  client.Close(1000);
  server.Stop();
}

}  // namespace
}  // namespace qzv
