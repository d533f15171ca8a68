// Two subprotocol objects sharing one WebSocket connection through a broker, against a scripted
// Node `ws` peer that negotiates the broker token and speaks both envelope forms: each object
// gets only its own envelopes, text and binary, and what it writes leaves wrapped in its name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BrokerTestObject.h"
#include "Process.h"
#include "qzvWebSocket_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using test::BrokerTestObject;
using test::EventRecorder;

std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& p) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(p, 0) == 0) out.push_back(l);
  return out;
}

TEST(BrokerOnAConnection, TwoObjectsShareOneConnection) {
  std::unique_ptr<test::NodePeer> peer;
  try {
    peer = std::make_unique<test::NodePeer>(
        "broker-peer.js",
        std::vector<std::string>{"--token", kBrokerSubProtocol, "--names", ".p,G.Chat"});
  } catch (const std::exception&) {
    if (test::PeersRequired()) FAIL() << "the broker peer did not start";
    GTEST_SKIP() << "no node";
  }
  EventRecorder rec;
  TqzvWSProtocol_Broker_Client broker;
  test::RecordBrokerEvents(broker, rec);
  BrokerTestObject p{rec, "p", "p"};                // sends as ".p" (length 002)
  BrokerTestObject chat{rec, "chat", "Chat", "G"};  // sends as "G.Chat"
  auto client = std::make_unique<TqzvWebSocketClient>();
  client->SetURL(peer->Url());
  client->OnMessage = [&rec](TqzvWSConnection*, const std::string& t) {
    rec.Add("client text " + t);
  };
  broker.SetClient(client.get());
  broker.RegisterProtocol(&p);
  broker.RegisterProtocol(&chat);
  ASSERT_EQ(client->OfferedProtocols(), std::string(kBrokerSubProtocol) + ",p,G.Chat");

  ASSERT_TRUE(client->Connect(10000));
  ASSERT_TRUE(rec.WaitCount("chat binary bin", 1)) << rec.Dump();
  ASSERT_TRUE(rec.WaitCount("p binary bin", 1)) << rec.Dump();
  EXPECT_EQ(client->Connection()->Protocol(), kBrokerSubProtocol);

  ASSERT_TRUE(p.WriteData("hello"));
  const std::string bytes = "\x01\x02 bytes";
  ASSERT_TRUE(chat.WriteData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0,
      0));
  // The peer saw each name as written: an empty Guid gives ".p" with the length 002.
  std::vector<std::string> seen;
  EXPECT_TRUE(peer->Process().WaitForLine("TEXT 002.phello", 10s, &seen))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(peer->Process().WaitForLine("BINARY G.Chat " + bytes, 10s, &seen))
      << ::testing::PrintToString(seen);
  ASSERT_TRUE(rec.WaitCount("p text echo hello", 1)) << rec.Dump();
  ASSERT_TRUE(rec.WaitCount("chat binary echo " + bytes, 1)) << rec.Dump();

  client->Disconnect(5000);
  ASSERT_TRUE(rec.WaitCount("p after", 1)) << rec.Dump();
  const auto events = rec.Events();
  EXPECT_EQ(Starting(events, "p "),
            (std::vector<std::string>{"p broker-connect", "p text to .p", "p binary bin .p",
                                      "p text echo hello", "p before", "p after"}));
  EXPECT_EQ(Starting(events, "chat "),
            (std::vector<std::string>{"chat broker-connect", "chat text to G.Chat",
                                      "chat binary bin G.Chat", "chat binary echo " + bytes,
                                      "chat before", "chat after"}));
  // The broker keeps the envelope without a name; the client's own events see nothing.
  EXPECT_EQ(Starting(events, "broker "),
            (std::vector<std::string>{"broker connect", "broker text 000to the broker",
                                      "broker disconnect"}));
  EXPECT_TRUE(Starting(events, "client ").empty());
  // The hooks run last registered first, around the broker's own events.
  const std::vector<std::string> order{
      "chat broker-connect", "p broker-connect", "broker connect", "chat before", "p before",
      "broker disconnect",   "chat after",       "p after"};
  std::vector<std::string> hooks;
  for (const auto& e : events)
    if (std::find(order.begin(), order.end(), e) != order.end()) hooks.push_back(e);
  EXPECT_EQ(hooks, order);

  client.reset();
  EXPECT_EQ(broker.Client(), nullptr);
}

}  // namespace
}  // namespace qzv
