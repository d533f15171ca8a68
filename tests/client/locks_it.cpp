// Lock order between the client's heartbeat tick and a disconnect: the tick uses the connection
// while OnBeforeHeartBeat runs, and a handler there may end the connection itself, while another
// thread is ending it too. Neither may wait for the other.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "EventRecorder.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

TEST(ClientLocks, AHeartBeatHandlerThatDisconnectsWhileAnotherThreadDisconnects) {
  TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  server.Start();
  test::EventRecorder ev;
  std::promise<void> inTick, disconnecting;
  auto disconnectingSeen = disconnecting.get_future().share();
  // Owned by a pointer that a failing run leaks: a deadlocked client cannot be destroyed.
  auto* client = new TqzvWebSocketClient;
  client->HeartBeat().SetEnabled(true);
  client->HeartBeat().SetInterval(1);
  client->OnConnect = [&](TqzvWSConnection*) { ev.Add("connect"); };
  bool first = true;
  client->OnBeforeHeartBeat = [&](TqzvWSClient* c, TqzvWSConnection*, bool& handled) {
    if (!first) return;
    first = false;
    handled = true;
    inTick.set_value();
    // The other thread is inside its disconnect (it holds the client's main lock there) before
    // this handler ends the connection as well.
    disconnectingSeen.wait_for(10s);
    c->SetActive(false);
    ev.Add("handler returned");
  };
  client->OnDisconnect = [&](TqzvWSConnection*, int32_t) {
    ev.Add("disconnect");
    disconnecting.set_value();
  };
  client->SetURL("ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/");
  ASSERT_TRUE(client->Connect(5000));
  ASSERT_TRUE(ev.WaitCount("connect", 1)) << ev.Dump();
  ASSERT_EQ(inTick.get_future().wait_for(10s), std::future_status::ready);
  // This thread's disconnect, from a thread of its own so that a deadlock shows as a missed
  // deadline rather than a hung test.
  std::promise<void> ended;
  auto endedSeen = ended.get_future();
  std::thread([client, &ended] {
    client->SetActive(false);
    ended.set_value();
  }).detach();
  ASSERT_EQ(endedSeen.wait_for(10s), std::future_status::ready) << "deadlock: " << ev.Dump();
  EXPECT_TRUE(ev.WaitCount("handler returned", 1, 10s)) << ev.Dump();
  EXPECT_EQ(ev.Count("disconnect"), 1u) << ev.Dump();
  delete client;
  server.Stop();
}

}  // namespace
}  // namespace qzv
