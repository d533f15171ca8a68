// Subprotocol objects on a real WebSocket client against a Node `ws` peer on loopback: an
// object registered through the client sends through it, and the end of a handshake the
// server refused reaches the object that offered the names, not the client's own events.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "Process.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Protocol_Base_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

using Recorder = test::EventRecorder;

// Offers only "chat" and records each of its events with the prefix "object", so a test can tell
// events routed to it from the client's own, which Attached records with "own".
struct Chat : TqzvWSProtocol_Client_Base {
  explicit Chat(Recorder& r) {
    SetProtocol("chat");
    OnConnect = [&r](TqzvWSConnection*) { r.Add("object connect"); };
    OnMessage = [&r](TqzvWSConnection*, const std::string& t) { r.Add("object message " + t); };
    OnDisconnect = [&r](TqzvWSConnection*, int32_t c) {
      r.Add("object disconnect " + std::to_string(c));
    };
    OnException = [&r](TqzvWSConnection*, const std::exception& e) {
      r.Add(std::string("object exception ") + e.what());
    };
    OnError = [&r](TqzvWSConnection*, const std::string& e) { r.Add("object error " + e); };
  }
};

// The object outlives the client here: the client detaches it when it goes.
struct Attached {
  // Declared before chat because Chat's handlers keep a reference to it; members die in reverse
  // order, so the recorder outlives the object.
  Recorder ev;
  Chat chat{ev};
  std::unique_ptr<TqzvWebSocketClient> client = std::make_unique<TqzvWebSocketClient>();
  explicit Attached(const std::string& url) {
    client->SetURL(url);
    client->OnConnect = [this](TqzvWSConnection*) { ev.Add("own connect"); };
    client->OnMessage = [this](TqzvWSConnection*, const std::string& t) {
      ev.Add("own message " + t);
    };
    client->OnDisconnect = [this](TqzvWSConnection*, int32_t c) {
      ev.Add("own disconnect " + std::to_string(c));
    };
    client->OnException = [this](TqzvWSConnection*, const std::exception& e) {
      ev.Add(std::string("own exception ") + e.what());
    };
    client->OnError = [this](TqzvWSConnection*, const std::string& e) { ev.Add("own error " + e); };
  }
  // Disconnects, then destroys the client while chat still lives, so the client's teardown has to
  // detach chat; the check proves chat forgot it before chat itself is destroyed.
  ~Attached() {
    client->Disconnect(5000);
    client.reset();
    EXPECT_EQ(chat.Client(), nullptr);
  }
};

// Any exception while starting the Node peer, for example when node is absent, becomes nullptr for
// REQUIRE_PEER to judge.
std::unique_ptr<test::NodePeer> StartPeer(const std::vector<std::string>& args) {
  try {
    return std::make_unique<test::NodePeer>("ws-peer.js", args);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A macro, not a function, because FAIL and GTEST_SKIP return from the enclosing test body;
// do/while(0) makes it one statement.
#define REQUIRE_PEER(p)                                                 \
  do {                                                                  \
    if (!(p)) {                                                         \
      if (test::PeersRequired()) FAIL() << "the ws peer did not start"; \
      GTEST_SKIP() << "no node";                                        \
    }                                                                   \
  } while (0)

TEST(ProtocolObjectsOnAClient, ARegisteredObjectSendsThroughItsClient) {
  auto peer = StartPeer({"--protocols", "chat"});
  REQUIRE_PEER(peer);
  Attached s(peer->Url());
  s.client->RegisterProtocol(&s.chat);
  ASSERT_EQ(s.chat.Client(), s.client.get());
  // Connecting goes through SetActive here, and the wait passes only once the object's own connect
  // handler ran.
  s.client->SetActive(true);
  ASSERT_TRUE(s.ev.WaitExact("object connect")) << ::testing::PrintToString(s.ev.Events());
  EXPECT_EQ(s.client->Connection()->Protocol(), "chat");
  ASSERT_TRUE(s.chat.WriteData("hello"));
  EXPECT_TRUE(s.ev.WaitExact("object message hello")) << ::testing::PrintToString(s.ev.Events());
  // Unregistering clears the object's client, so a later write has nothing to send through and
  // reports false.
  s.client->UnRegisterProtocol(&s.chat);
  EXPECT_EQ(s.chat.Client(), nullptr);
  EXPECT_FALSE(s.chat.WriteData("after"));
  // No line starting with "own " may appear: every event of this connection went to the object.
  for (const auto& l : s.ev.Events()) EXPECT_NE(l.rfind("own ", 0), 0u) << l;
}

TEST(ProtocolObjectsOnAClient, ARefusedHandshakeEndsAtTheObjectThatOffered) {
  auto peer = StartPeer({"--protocols", "something-else"});  // accepts none of ours
  REQUIRE_PEER(peer);
  Attached s(peer->Url());
  s.client->RegisterProtocol(&s.chat);
  s.client->SetActive(true);
  // The peer accepts none of the offered names, so the connection ends with code 0 and that end is
  // routed to chat.
  ASSERT_TRUE(s.ev.WaitExact("object disconnect 0")) << ::testing::PrintToString(s.ev.Events());
  // A zero wait: the exception line is expected to be recorded already by the time the disconnect
  // was seen.
  EXPECT_TRUE(s.ev.WaitExact("object exception Protocol not supported .", 0ms))
      << ::testing::PrintToString(s.ev.Events());
  for (const auto& l : s.ev.Events()) EXPECT_NE(l.rfind("own ", 0), 0u) << l;
}

}  // namespace
}  // namespace qzv
