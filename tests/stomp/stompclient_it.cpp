// The STOMP client over the real WebSocket client against a real broker (RabbitMQ with
// web-STOMP, started by the test script or here) and against the scripted STOMP peer (Node ws)
// for the receipt of DISCONNECT, which the broker never sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Broker.h"
#include "EventRecorder.h"
#include "Process.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Protocol_STOMP_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

using test::BrokerURL;

// Thread-safe record of events, waited on with deadlines.
using Recorder = test::EventRecorder;

// One WebSocket client with one STOMP client attached. Teardown: stop the client, detach the
// STOMP client (a disconnect notification of the reading thread may still be running in it),
// then destroy the client, which joins its reading thread, and only then the STOMP client.
struct Session {
  Recorder ev;
  TqzvWSProtocol_STOMP_Client stomp;
  TqzvWebSocketClient client;
  std::mutex ackLock;
  std::string lastAck;  // the "ack" value of the last MESSAGE, guarded by ackLock
  std::string lastId;   // its "message-id", guarded by ackLock
  std::string lastRaw;  // its header lines as received, guarded by ackLock

  explicit Session(const std::string& url) {
    client.SetURL(url);
    client.OnMessage = [this](TqzvWSConnection*, const std::string& t) {
      ev.Add("ws-message " + t);
    };
    client.OnConnect = [this](TqzvWSConnection*) { ev.Add("ws-connect"); };
    client.OnDisconnect = [this](TqzvWSConnection*, int32_t c) {
      ev.Add("ws-disconnect " + std::to_string(c));
    };
    client.OnError = [this](TqzvWSConnection*, const std::string& e) { ev.Add("ws-error " + e); };
    stomp.OnSTOMPConnected = [this](TqzvWSConnection*, const std::string& v, const std::string& s,
                                    const std::string& ses, const std::string& hb,
                                    const std::string&) {
      ev.Add("connected " + v + "|" + s + "|" + (ses.empty() ? "" : "session") + "|" + hb);
    };
    stomp.OnSTOMPMessage = [this](TqzvWSConnection*, const std::string& text, const std::string& d,
                                  const std::string& mid, const std::string& sub,
                                  const std::string& ack, const std::string&,
                                  const std::string& raw) {
      {
        std::lock_guard l(ackLock);
        lastAck = ack;
        lastId = mid;
        lastRaw = raw;
      }
      const bool redelivered = raw.find("\nredelivered:true\n") != std::string::npos;
      ev.Add("message " + text + "|" + d + "|" + sub + (redelivered ? "|redelivered" : ""));
    };
    stomp.OnSTOMPError = [this](TqzvWSConnection*, const std::string& text, const std::string& ct,
                                int32_t cl, const std::string&, const std::string&) {
      ev.Add("error " + text + "|" + ct + "|" + std::to_string(cl));
    };
    stomp.OnSTOMPReceipt = [this](TqzvWSConnection*, const std::string& rid, const std::string&) {
      ev.Add("receipt " + rid);
    };
    stomp.OnSTOMPDisconnected = [this](TqzvWSConnection*, int32_t code) {
      ev.Add("stomp-disconnect " + std::to_string(code));
    };
    stomp.OnMessage = [this](TqzvWSConnection*, const std::string& t) { ev.Add("stomp-raw " + t); };
    stomp.OnSTOMPSendError = [this](TqzvWSConnection*, const std::string& e) {
      ev.Add("send-error " + e);
    };
    stomp.SetClient(&client);
  }
  ~Session() {
    client.Disconnect(5000);
    stomp.SetClient(nullptr);
  }

  // Opens the connection and waits for CONNECTED (or ERROR); the index of that line or -1.
  int Open() {
    client.SetActive(true);
    const int i = ev.WaitIndex("connected ", 10s);
    return i;
  }
  // Subscribes with a receipt, so that the subscription is in place when this returns true.
  bool SubscribeReady(const std::string& id, const std::string& dest,
                      TqzvSTOMPACK ack = TqzvSTOMPACK::ackAuto) {
    const std::string rid = "sub-" + id;
    const std::vector<std::string> headers{"receipt:" + rid};
    const size_t from = ev.Size();
    if (!stomp.Subscribe(id, dest, ack, headers)) return false;
    return ev.WaitIndex("receipt " + rid, 10s, from) >= 0;
  }
  std::string LastAck() {
    std::lock_guard l(ackLock);
    return lastAck;
  }
  std::string LastId() {
    std::lock_guard l(ackLock);
    return lastId;
  }
  // The value of header aName in the last MESSAGE, decoded for the session.
  std::string LastHeader(const std::string& aName) {
    std::lock_guard l(ackLock);
    const std::string prefix = "\n" + aName + ":";
    const size_t at = lastRaw.find(prefix);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + prefix.size();
    std::string value;
    if (!DecodeSTOMPHeaderText(lastRaw.substr(start, lastRaw.find('\n', start) - start),
                               stomp.SessionVersion(), value))
      return "<undefined escape>";
    return value;
  }
};

std::string Unique(const std::string& prefix) {
  return prefix + NewGuidText().substr(0, 12);
}

TEST(STOMPBroker, ConnectsWithTheFirstOfferedVersion) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  EXPECT_EQ(s.client.OfferedProtocols(), "v12.stomp,v11.stomp,v10.stomp");
  const int i = s.Open();
  ASSERT_GE(i, 0) << ::testing::PrintToString(s.ev.Events());
  const std::string line = s.ev.At(i);
  EXPECT_EQ(line.rfind("connected 1.2|RabbitMQ/", 0), 0u) << line;
  EXPECT_NE(line.find("|session|0,0"), std::string::npos) << line;
  ASSERT_NE(s.client.Connection(), nullptr);
  EXPECT_EQ(s.client.Connection()->Protocol(), "v12.stomp");
  // The routed events never reach the WebSocket client's own handlers.
  for (const auto& l : s.ev.Events()) EXPECT_NE(l.rfind("ws-", 0), 0u) << l;
}

TEST(STOMPBroker, OnlyTheMatchingSubprotocolObjectGetsTheEvents) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  // A second object serving another name, registered after the STOMP client.
  struct Other : TqzvWSProtocol_Client_Base {
    Other() { SetProtocol("chat.example"); }
  } other;
  Recorder otherEv;
  other.OnConnect = [&](TqzvWSConnection*) { otherEv.Add("connect"); };
  other.OnMessage = [&](TqzvWSConnection*, const std::string&) { otherEv.Add("message"); };
  other.OnDisconnect = [&](TqzvWSConnection*, int32_t) { otherEv.Add("disconnect"); };
  other.SetClient(&s.client);
  EXPECT_EQ(s.client.OfferedProtocols(), "v12.stomp,v11.stomp,v10.stomp,chat.example");
  ASSERT_GE(s.Open(), 0);
  const std::string dest = Unique("/topic/route.");
  ASSERT_TRUE(s.SubscribeReady("1", dest));
  s.stomp.Send(dest, "routed");
  ASSERT_GE(s.ev.WaitIndex("message routed|"), 0);
  s.client.Disconnect(5000);
  ASSERT_GE(s.ev.WaitIndex("stomp-disconnect "), 0);
  EXPECT_TRUE(otherEv.Events().empty()) << ::testing::PrintToString(otherEv.Events());
  for (const auto& l : s.ev.Events()) EXPECT_NE(l.rfind("ws-", 0), 0u) << l;
  other.SetClient(nullptr);
  EXPECT_EQ(s.client.OfferedProtocols(), "v12.stomp,v11.stomp,v10.stomp");
}

TEST(STOMPBroker, BodiesArriveExactly) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  ASSERT_GE(s.Open(), 0);
  const std::string dest = Unique("/topic/bodies.");
  ASSERT_TRUE(s.SubscribeReady("b", dest));
  const std::vector<std::string> bodies = {
      "line one\nline two\r\nline three", "quotes \" and \\ backslash, tab\tend",
      "non-ASCII: \xC3\xA9\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80",
      std::string(70000, 'x'),  // a long frame (64-bit WebSocket length form)
  };
  for (const auto& b : bodies) {
    const size_t from = s.ev.Size();
    ASSERT_TRUE(s.stomp.Send(dest, b, "text/plain"));
    const int i = s.ev.WaitIndex("message ", 10s, from);
    ASSERT_GE(i, 0);
    EXPECT_EQ(s.ev.At(i), "message " + b + "|" + dest + "|b");
  }
}

// The broker accepts permessage-deflate and keeps context between messages (heart-beats are
// compressed too): a session with compression carries every body exactly.
TEST(STOMPBroker, CompressedSessionCarriesBodiesExactly) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  s.client.Extensions().PerMessage_Deflate().SetEnabled(true);
  ASSERT_GE(s.Open(), 0);
  auto* agreed = dynamic_cast<TqzvWSExtensions*>(&s.client.Connection()->Extensions());
  ASSERT_NE(agreed, nullptr);
  EXPECT_TRUE(agreed->PerMessage_Deflate().Active());
  const std::string dest = Unique("/topic/deflate.");
  ASSERT_TRUE(s.SubscribeReady("z", dest));
  for (const std::string& b : {std::string("short"), std::string(70000, 'x'), std::string(),
                               std::string("short"), std::string(300000, 'y')}) {
    const size_t from = s.ev.Size();
    ASSERT_TRUE(s.stomp.Send(dest, b, "text/plain"));
    const int i = s.ev.WaitIndex("message ", 10s, from);
    ASSERT_GE(i, 0);
    EXPECT_EQ(s.ev.At(i), "message " + b + "|" + dest + "|z");
  }
}

// Publishing faster than the socket drains while the broker sends the messages back: the
// reading side must keep reading while a sender waits on a full socket.
TEST(STOMPBroker, PublishingInBulkWhileReceiving) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  ASSERT_GE(s.Open(), 0);
  const std::string dest = Unique("/topic/bulk.");
  ASSERT_TRUE(s.SubscribeReady("k", dest));
  std::atomic<int> received{0};
  s.stomp.OnSTOMPMessage = [&](TqzvWSConnection*, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&,
                               const std::string&, const std::string&) {
    if (++received == 2000) s.ev.Add("all received");
  };
  const std::string body(10240, 'b');
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(s.stomp.Send(dest, body));
  EXPECT_GE(s.ev.WaitIndex("all received", 45s), 0) << received.load() << " of 2000";
}

TEST(STOMPBroker, AckAndNackWithClientAcknowledgement) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  ASSERT_GE(s.Open(), 0);
  const std::string queue = Unique("/queue/acks.");
  ASSERT_TRUE(s.SubscribeReady("q", queue, TqzvSTOMPACK::ackIndividual));
  size_t from = s.ev.Size();
  ASSERT_TRUE(s.stomp.Send(queue, "first"));
  int i = s.ev.WaitIndex("message first|", 10s, from);
  ASSERT_GE(i, 0);
  std::string ack = s.LastAck();
  ASSERT_FALSE(ack.empty());
  // NACK: the broker requeues the message and delivers it again, marked redelivered.
  from = s.ev.Size();
  ASSERT_TRUE(s.stomp.NACK(ack));
  i = s.ev.WaitIndex("message first|", 10s, from);
  ASSERT_GE(i, 0);
  EXPECT_EQ(s.ev.At(i), "message first|" + queue + "|q|redelivered");
  // ACK: it is gone. A fresh subscriber sees the next message first.
  ack = s.LastAck();
  ASSERT_TRUE(s.stomp.ACK(ack));
  ASSERT_TRUE(s.stomp.UnSubscribe("q"));
  ASSERT_TRUE(s.stomp.Send(queue, "second"));
  from = s.ev.Size();
  ASSERT_TRUE(s.SubscribeReady("q2", queue, TqzvSTOMPACK::ackIndividual));
  i = s.ev.WaitIndex("message ", 10s, from);
  ASSERT_GE(i, 0);
  EXPECT_EQ(s.ev.At(i), "message second|" + queue + "|q2");
  ASSERT_TRUE(s.stomp.ACK(s.LastAck()));
}

TEST(STOMPBroker, CommittedTransactionsDeliverAndAbortedOnesDoNot) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  ASSERT_GE(s.Open(), 0);
  const std::string dest = Unique("/queue/tx.");
  ASSERT_TRUE(s.SubscribeReady("t", dest));
  size_t from = s.ev.Size();
  ASSERT_TRUE(s.stomp.BeginTransaction("tx1"));
  ASSERT_TRUE(s.stomp.Send(dest, "in tx1", "", "tx1"));
  ASSERT_TRUE(s.stomp.CommitTransaction("tx1"));
  int i = s.ev.WaitIndex("message ", 10s, from);
  ASSERT_GE(i, 0);
  EXPECT_EQ(s.ev.At(i), "message in tx1|" + dest + "|t");
  from = s.ev.Size();
  ASSERT_TRUE(s.stomp.BeginTransaction("tx2"));
  ASSERT_TRUE(s.stomp.Send(dest, "in tx2", "", "tx2"));
  ASSERT_TRUE(s.stomp.AbortTransaction("tx2"));
  // The aborted transaction is gone: committing it is an error, and delivers nothing (had the
  // ABORT not arrived, this COMMIT would deliver "in tx2").
  ASSERT_TRUE(s.stomp.CommitTransaction("tx2"));
  const int e = s.ev.WaitIndex("error ", 10s, from);
  ASSERT_GE(e, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_NE(s.ev.At(e).find("tx2"), std::string::npos) << s.ev.At(e);
  ASSERT_TRUE(s.stomp.Send(dest, "after abort"));
  i = s.ev.WaitIndex("message ", 10s, from);
  ASSERT_GE(i, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_EQ(s.ev.At(i), "message after abort|" + dest + "|t");
}

TEST(STOMPBroker, BadLoginRaisesTheErrorEvent) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  TqzvWSSTOMPAuthentication_Options a;
  a.SetEnabled(true);
  a.SetUserName("guest");
  a.SetPassword("wrong");
  s.stomp.SetAuthentication(a);
  s.client.SetActive(true);
  const int i = s.ev.WaitIndex("error ", 10s);
  ASSERT_GE(i, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_EQ(s.ev.At(i), "error Access refused for user 'guest'\n|text/plain|32");
}

TEST(STOMPBroker, GoodLoginConnects) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  TqzvWSSTOMPAuthentication_Options a;
  a.SetEnabled(true);
  a.SetUserName("guest");
  a.SetPassword("guest");
  s.stomp.SetAuthentication(a);
  ASSERT_GE(s.Open(), 0) << ::testing::PrintToString(s.ev.Events());
}

TEST(STOMPBroker, TrafficLogMasksThePasscode) {
  REQUIRE_BROKER();
  const std::string file = ::testing::TempDir() + "stomp-traffic-" + NewGuidText() + ".log";
  {
    Session s(BrokerURL());
    s.client.LogFile().SetEnabled(true);
    s.client.LogFile().SetFileName(file);
    TqzvWSSTOMPAuthentication_Options a;
    a.SetEnabled(true);
    a.SetUserName("guest");
    a.SetPassword("guest");
    s.stomp.SetAuthentication(a);
    EXPECT_EQ(s.client.InterceptLogFile(), nullptr);  // not before a connect turns it on
    ASSERT_GE(s.Open(), 0);
    TqzvWSIdLogFileClient* intercept = s.client.InterceptLogFile();
    ASSERT_NE(intercept, nullptr);
    EXPECT_EQ(intercept->Filename(), file);
  }
  std::string log;
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
    std::fclose(f);
  }
  std::remove(file.c_str());
  EXPECT_NE(log.find("login:guest"), std::string::npos) << log;  // the CONNECT was logged
  EXPECT_NE(log.find("passcode:********"), std::string::npos) << log;
  EXPECT_EQ(log.find("passcode:guest"), std::string::npos) << log;
}

TEST(STOMPBroker, DisconnectIsAnsweredByTheBrokerClosingWith1000) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  ASSERT_GE(s.Open(), 0);
  ASSERT_TRUE(s.stomp.Disconnect(true));
  const int i = s.ev.WaitIndex("stomp-disconnect ", 10s);
  ASSERT_GE(i, 0);
  EXPECT_EQ(s.ev.At(i), "stomp-disconnect 1000");
  EXPECT_EQ(s.ev.WaitIndex("receipt ", 0ms), -1);  // this broker sends no RECEIPT for it
  EXPECT_EQ(s.stomp.Connection(), nullptr);
}

TEST(STOMPBroker, OutgoingHeartBeatsKeepAnIdleConnection) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  TqzvWSSTOMPHeartBeat_Options h;
  h.SetOutgoing(1000);
  s.stomp.SetHeartBeat(h);
  const int i = s.Open();
  ASSERT_GE(i, 0);
  EXPECT_NE(s.ev.At(i).find("|0,1000"), std::string::npos) << s.ev.At(i);
  EXPECT_EQ(s.stomp.HeartBeatPeriod(), 1000);
  // The broker closes a silent client after about 1.5 periods; idle for more than 5 s.
  EXPECT_EQ(s.ev.WaitIndex("stomp-disconnect ", 5500ms), -1) << "closed while idle";
  const std::string dest = Unique("/topic/hb.");
  ASSERT_TRUE(s.SubscribeReady("h", dest));
  ASSERT_TRUE(s.stomp.Send(dest, "still here"));
  EXPECT_GE(s.ev.WaitIndex("message still here|"), 0);
}

TEST(STOMPBroker, BrokerHeartBeatsAreAnswered) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  // Both directions every second, asked for in a header of our own: the client's heart-beat
  // option is off, so no timer of ours beats, and only the answers to the broker's beats tell
  // the broker we are alive. It closes a silent client after about 1.5 periods.
  TqzvWSSTOMPHeartBeat_Options h;
  h.SetEnabled(false);
  s.stomp.SetHeartBeat(h);
  s.stomp.SetConnectHeaders({"heart-beat:1000,1000"});
  const int i = s.Open();
  ASSERT_GE(i, 0);
  EXPECT_NE(s.ev.At(i).find("|1000,1000"), std::string::npos) << s.ev.At(i);
  EXPECT_EQ(s.stomp.HeartBeatPeriod(), 0);
  EXPECT_EQ(s.ev.WaitIndex("stomp-disconnect ", 5s), -1) << "closed: the beats were not answered";
  // Heart-beats raise no events.
  for (const auto& l : s.ev.Events()) EXPECT_EQ(l.rfind("stomp-raw", 0), std::string::npos);
}

TEST(STOMPPeer, GracefulDisconnectGetsItsReceipt) {
  test::ChildProcess peer;
  peer.Start({"node", test::SourceDir() + "/tests/peers/stomp-peer.js"});
  auto listening = peer.WaitForLine("LISTENING", 10s);
  if (!listening) {
    if (test::PeersRequired()) FAIL() << "the STOMP peer did not start";
    GTEST_SKIP() << "no node";
  }
  const std::string port = listening->substr(listening->find(' ') + 1);
  Session s("ws://127.0.0.1:" + port + "/");
  ASSERT_GE(s.Open(), 0);
  ASSERT_TRUE(s.stomp.Disconnect(true));
  const int r = s.ev.WaitIndex("receipt ", 10s);
  ASSERT_GE(r, 0);
  EXPECT_EQ(s.ev.At(r), "receipt " + std::to_string(s.stomp.Receipt()));
  const int d = s.ev.WaitIndex("stomp-disconnect ", 10s);
  ASSERT_GE(d, 0);
  EXPECT_EQ(s.ev.At(d), "stomp-disconnect 1000");
  EXPECT_LT(r, d);
  std::vector<std::string> frames;
  peer.WaitForLine("DISCONNECT", 5s, &frames);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.front().find("CONNECT\\naccept-version:1.0,1.1,1.2\\nhost:/\\nheart-beat:0,0"),
            std::string::npos)
      << frames.front();
}

// In a 1.2 session every header but CONNECT's is escaped: a destination holding a colon and a
// backslash, and custom values holding a line feed, reach the broker as given and come back
// decoded (the broker escapes them in its MESSAGE and RECEIPT).
TEST(STOMPBroker, HeaderValuesTravelEscapedBothWays) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  ASSERT_GE(s.Open(), 0);
  ASSERT_EQ(s.stomp.SessionVersion(), TqzvSTOMPSessionVersion::sv1_2);
  const std::string dest = Unique("/topic/esc:") + "\\x";
  ASSERT_TRUE(s.SubscribeReady("e:1", dest));
  const std::vector<TqzvSTOMPHeader> custom = {{"x-note", "a:b\\c\nd\re"}, {"receipt", "r:1\n2"}};
  const size_t from = s.ev.Size();
  ASSERT_TRUE(s.stomp.Send(dest, "escaped", "", "", custom));
  const int m = s.ev.WaitIndex("message ", 10s, from);
  ASSERT_GE(m, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_EQ(s.ev.At(m), "message escaped|" + dest + "|e:1");
  EXPECT_EQ(s.LastHeader("x-note"), "a:b\\c\nd\re");
  EXPECT_GE(s.ev.WaitIndex("receipt r:1\n2", 10s, from), 0)
      << ::testing::PrintToString(s.ev.Events());
  for (const auto& l : s.ev.Events()) EXPECT_NE(l.rfind("error ", 0), 0u) << l;
}

// An ERROR that answers CONNECT ends the session: this side closes (the broker never does),
// the disconnect is reported, and a later connect with the right login works.
TEST(STOMPBroker, RefusedLoginEndsTheSessionAndALaterLoginWorks) {
  REQUIRE_BROKER();
  Session s(BrokerURL());
  TqzvWSSTOMPAuthentication_Options a;
  a.SetEnabled(true);
  a.SetUserName("guest");
  a.SetPassword("wrong");
  s.stomp.SetAuthentication(a);
  s.client.SetActive(true);
  const int e = s.ev.WaitIndex("error ", 10s);
  ASSERT_GE(e, 0) << ::testing::PrintToString(s.ev.Events());
  const int d = s.ev.WaitIndex("stomp-disconnect ", 10s);
  ASSERT_GE(d, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_LT(e, d);
  EXPECT_EQ(s.ev.At(d), "stomp-disconnect 1000");
  EXPECT_EQ(s.stomp.Connection(), nullptr);
  EXPECT_FALSE(s.client.Active());

  a.SetPassword("guest");
  s.stomp.SetAuthentication(a);
  const size_t from = s.ev.Size();
  s.client.SetActive(true);
  const int c = s.ev.WaitIndex("connected ", 10s, from);
  ASSERT_GE(c, 0) << ::testing::PrintToString(s.ev.Events());
  const std::string dest = Unique("/topic/relogin.");
  ASSERT_TRUE(s.SubscribeReady("r", dest));
  ASSERT_TRUE(s.stomp.Send(dest, "logged in"));
  EXPECT_GE(s.ev.WaitIndex("message logged in|", 10s, from), 0);
}

// A frame with an escape STOMP 1.2 does not define is a protocol error: nothing is delivered,
// the reason is reported, and this side closes with 1002.
TEST(STOMPPeer, UndefinedEscapeIsAProtocolErrorThatClosesTheSession) {
  test::ChildProcess peer;
  peer.Start({"node", test::SourceDir() + "/tests/peers/stomp-peer.js"});
  auto listening = peer.WaitForLine("LISTENING", 10s);
  if (!listening) {
    if (test::PeersRequired()) FAIL() << "the STOMP peer did not start";
    GTEST_SKIP() << "no node";
  }
  const std::string port = listening->substr(listening->find(' ') + 1);
  Session s("ws://127.0.0.1:" + port + "/");
  ASSERT_GE(s.Open(), 0);
  // The peer sends this frame back as it is.
  ASSERT_TRUE(s.stomp.Send("/raw/1", "MESSAGE\ndestination:/q\nmessage-id:m\\t1\n\nbody"));
  const int e = s.ev.WaitIndex("send-error ", 10s);
  ASSERT_GE(e, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_EQ(s.ev.At(e),
            "send-error STOMP protocol error: a header of the received MESSAGE frame holds an "
            "undefined escape sequence");
  const int d = s.ev.WaitIndex("stomp-disconnect ", 10s);
  ASSERT_GE(d, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_EQ(s.ev.At(d), "stomp-disconnect 1002");
  EXPECT_EQ(s.ev.WaitIndex("message ", 0ms), -1);
}

// ActiveMQ (Debian's package) over plain STOMP on tcp://, started here on loopback. Its
// message ids hold colons, which arrive escaped in a 1.2 session: they reach the events
// decoded, and the ack id goes back escaped, so the broker takes the ACK.
TEST(STOMPActiveMQ, MessageIdsArriveDecodedAndAcksAreTaken) {
  test::ChildProcess broker;
  broker.Start({"bash", test::SourceDir() + "/tests/peers/activemq-peer.sh"});
  auto listening = broker.WaitForLine("LISTENING", 120s);
  if (!listening) {
    if (test::PeersRequired()) FAIL() << "ActiveMQ did not start";
    GTEST_SKIP() << "no ActiveMQ";
  }
  const std::string port = listening->substr(listening->find(' ') + 1);
  Session s("tcp://127.0.0.1:" + port);
  const int c = s.Open();
  ASSERT_GE(c, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_EQ(s.ev.At(c).rfind("connected 1.2|ActiveMQ/", 0), 0u) << s.ev.At(c);
  const std::string queue = Unique("/queue/qzv.");
  ASSERT_TRUE(s.SubscribeReady("a:1", queue, TqzvSTOMPACK::ackIndividual));
  const std::vector<TqzvSTOMPHeader> custom = {{"x-note", "a:b\\c\nd"}};
  size_t from = s.ev.Size();
  ASSERT_TRUE(s.stomp.Send(queue, "first", "", "", custom));
  int m = s.ev.WaitIndex("message ", 10s, from);
  ASSERT_GE(m, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_EQ(s.ev.At(m), "message first|" + queue + "|a:1");
  const std::string id = s.LastId();
  EXPECT_EQ(id.rfind("ID:", 0), 0u) << id;
  EXPECT_EQ(id.find('\\'), std::string::npos) << id;
  EXPECT_EQ(s.LastAck().rfind("ID:", 0), 0u) << s.LastAck();
  EXPECT_EQ(s.LastHeader("x-note"), "a:b\\c\nd");
  // The ACK names the message by its ack id; a wrong one would get an ERROR. Then a fresh
  // subscriber sees only the next message: the first was taken.
  ASSERT_TRUE(s.stomp.ACK(s.LastAck()));
  ASSERT_TRUE(s.stomp.UnSubscribe("a:1"));
  ASSERT_TRUE(s.stomp.Send(queue, "second"));
  from = s.ev.Size();
  ASSERT_TRUE(s.SubscribeReady("a:2", queue, TqzvSTOMPACK::ackIndividual));
  m = s.ev.WaitIndex("message ", 10s, from);
  ASSERT_GE(m, 0) << ::testing::PrintToString(s.ev.Events());
  EXPECT_EQ(s.ev.At(m), "message second|" + queue + "|a:2");
  for (const auto& l : s.ev.Events()) EXPECT_NE(l.rfind("error ", 0), 0u) << l;
}

}  // namespace
}  // namespace qzv
