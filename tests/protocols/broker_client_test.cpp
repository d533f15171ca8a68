// The broker on its own: which registered object an incoming envelope reaches, what the broker
// keeps for itself, what it refuses, and the names a client with a broker offers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BrokerTestObject.h"
#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Classes_Indy.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {
namespace {

using test::BrokerTestObject;
using test::EventRecorder;
using Lines = std::vector<std::string>;

struct Conn : TqzvWSConnection_Indy {};

// A broker with three registered objects: "abc", "abc" with the Guid "G" (registered after
// it), and "xyz".
struct ThreeObjects {
  EventRecorder rec;
  TqzvWSProtocol_Broker_Client broker;
  BrokerTestObject abc{rec, "abc", "abc"};
  BrokerTestObject gabc{rec, "G.abc", "abc", "G"};
  BrokerTestObject xyz{rec, "xyz", "xyz"};
  ThreeObjects() {
    test::RecordBrokerEvents(broker, rec);
    for (auto* o : {&abc, &gabc, &xyz}) broker.RegisterProtocol(o);
  }
};

std::string ReadError(const std::string& inner) {
  return "broker error " + FormatMessage(msg::kBrokerMessageError, inner);
}

TEST(BrokerEnvelopes, ATextReachesTheObjectsItNamesLastRegisteredFirst) {
  const std::string badDigits = FormatMessage(msg::kNotValidInteger, "0x3");
  struct Case {
    std::string text;
    Lines expected;
  } cases[] = {
      {"003abchello", {"G.abc text hello", "abc text hello"}},
      {"003ABChello", {"G.abc text hello", "abc text hello"}},
      {"005g.abchi", {"G.abc text hi"}},
      {"004.xyzhi", {"xyz text hi"}},
      {"004nonehi", {}},  // names no registered object: dropped in silence
      {"000hello", {"broker text 000hello"}},
      {"0x3abchello", {ReadError(badDigits)}},
      {"009abc", {ReadError(msg::kBrokerNameTruncated)}},
  };
  for (const auto& c : cases) {
    ThreeObjects s;
    Conn conn;
    s.broker.DoNotifyMessage(&conn, c.text);
    EXPECT_EQ(s.rec.Events(), c.expected) << c.text;
    // A text that is no envelope ends the connection.
    EXPECT_EQ(conn.IsDisconnected(),
              c.expected.size() == 1 && c.expected[0].find("error") != std::string::npos)
        << c.text;
  }
}

TEST(BrokerEnvelopes, BinaryAndFragmentsAreUnwrappedTheSameWay) {
  struct Case {
    TwsFragmentedMessages mode;
    std::vector<std::tuple<std::string, TOpcode, bool>> fragments;  // empty: one binary
    std::string binary;
    Lines expected;
  } cases[] = {
      {TwsFragmentedMessages::frgOnlyBuffer,
       {},
       "0000000003abcdata",
       {"G.abc binary data", "abc binary data"}},
      {TwsFragmentedMessages::frgOnlyBuffer, {}, "0000000005G.ABCdata", {"G.abc binary data"}},
      {TwsFragmentedMessages::frgOnlyBuffer, {}, "no prefix", {"broker binary no prefix"}},
      // Only the first fragment of a message carries the name.
      {TwsFragmentedMessages::frgOnlyFragmented,
       {{"003xyzpart1", TOpcode::opText, true},
        {"part2", TOpcode::opText, false},
        {"0000000004.xyzb1", TOpcode::opBinary, true},
        {"b2", TOpcode::opBinary, false},
        {"003abcnext", TOpcode::opText, false}},
       "",
       {"xyz fragment part1 more", "xyz fragment part2 last", "xyz fragment b1 more",
        "xyz fragment b2 last", "G.abc fragment next last", "abc fragment next last"}},
      // Each fragment event carries the message so far.
      {TwsFragmentedMessages::frgAll,
       {{"003xyzpa", TOpcode::opText, true}, {"003xyzpart", TOpcode::opText, false}},
       "",
       {"xyz fragment pa more", "xyz fragment part last"}},
  };
  for (const auto& c : cases) {
    ThreeObjects s;
    Conn conn;
    conn.SetFragmentedMessages(c.mode);
    if (c.fragments.empty()) {
      conn.MsgBinaryReceived() = c.binary;
      s.broker.DoNotifyBinary(&conn);
    }
    for (const auto& [data, op, more] : c.fragments)
      s.broker.DoNotifyFragmented(&conn, data, op, more);
    EXPECT_EQ(s.rec.Events(), c.expected) << ::testing::PrintToString(c.expected);
  }
}

TEST(BrokerRegistration, TheBrokerTokenIsOfferedFirstAndOnce) {
  TqzvWebSocketClient client;
  EventRecorder rec;
  BrokerTestObject p{rec, "p", "p"}, chat{rec, "chat", "Chat", "G"};
  TqzvWSProtocol_Broker_Client broker, second;
  p.SetClient(&client);
  EXPECT_EQ(client.OfferedProtocols(), "p");
  broker.SetClient(&client);
  broker.RegisterProtocol(&chat);
  EXPECT_EQ(chat.Broker(), &broker);
  EXPECT_EQ(chat.Client(), &client);
  second.SetGuid("X");  // the token is offered as it is, never qualified
  second.SetClient(&client);
  EXPECT_EQ(client.OfferedProtocols(), std::string(kBrokerSubProtocol) + ",p,G.Chat");
  second.SetClient(nullptr);
  broker.UnRegisterProtocol(&chat);
  EXPECT_EQ(chat.Broker(), nullptr);
  EXPECT_EQ(chat.Client(), nullptr);
  EXPECT_TRUE(broker.ProtocolObjects().empty());
  broker.SetClient(nullptr);
  EXPECT_EQ(client.OfferedProtocols(), "p");
  p.SetClient(nullptr);
}

TEST(BrokerRegistration, EitherSideMayGoFirst) {
  EventRecorder rec;
  TqzvWSProtocol_Broker_Client broker;
  auto kept = std::make_unique<BrokerTestObject>(rec, "a", "a");
  {
    BrokerTestObject leaving{rec, "b", "b"};
    broker.RegisterProtocol(kept.get());
    leaving.SetBroker(&broker);
    EXPECT_EQ(broker.ProtocolObjects(),
              (std::vector<TqzvWSProtocol_Client_Base*>{kept.get(), &leaving}));
  }
  EXPECT_EQ(broker.ProtocolObjects(), std::vector<TqzvWSProtocol_Client_Base*>{kept.get()});
  {
    TqzvWSProtocol_Broker_Client other;
    kept->SetBroker(&other);  // moves: the first broker lets go of it
    EXPECT_TRUE(broker.ProtocolObjects().empty());
  }
  EXPECT_EQ(kept->Broker(), nullptr);
  // Without a target client nothing is sent.
  EXPECT_FALSE(kept->WriteData("x"));
  kept->SetBroker(&broker);
  EXPECT_FALSE(kept->WriteData("x"));
  kept.reset();
  EXPECT_TRUE(broker.ProtocolObjects().empty());
}

}  // namespace
}  // namespace qzv
