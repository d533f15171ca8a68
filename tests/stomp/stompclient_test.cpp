// The STOMP client's frame handling, driven through its event operations with a connection that
// has no transport; the frames it sends are captured at its write step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "qzvWebSocket_Classes_Indy.h"
#include "qzvWebSocket_Protocol_STOMP_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// Adds nothing to TqzvWSConnection_Indy; it gives the tests a connection without a transport that
// they can create on the stack or in raw storage and hand to the client's event operations.
struct TestConn : TqzvWSConnection_Indy {};

// The client with its writes captured instead of handed to a WebSocket client.
struct CapturingClient : TqzvWSProtocol_STOMP_Client {
  // Every frame the client writes ends up here instead of on a socket. It is recorded under the
  // lock and waiters in WaitSent are woken. Returning true makes the client treat the write as
  // done. Heart-beats from the client's timer arrive here as well, not only frames sent by the
  // test thread.
  bool DoWriteData(const std::string& aText) override {
    std::lock_guard l(lock);
    sent.push_back(aText);
    changed.notify_all();
    return true;
  }
  // Returns a copy, so a test can compare the list while later writes keep appending to the
  // original.
  std::vector<std::string> Sent() {
    std::lock_guard l(lock);
    return sent;
  }
  // Tests call this after DoEventConnect to drop the CONNECT frame, so that only the frames sent
  // afterwards are compared.
  void ClearSent() {
    std::lock_guard l(lock);
    sent.clear();
  }
  // The sessions this side ended, as "close <code>".
  void DoEndSession(TqzvWSConnection*, int32_t aCode) override {
    // Records the close code instead of closing anything. SessionsThatCannotGoOnAreClosed expects
    // 1002 for an undefined escape, 1000 for an ERROR that answers CONNECT, and no entry for an
    // ERROR later in a session.
    std::lock_guard l(lock);
    ended.push_back("close " + std::to_string(aCode));
  }
  std::vector<std::string> Ended() {
    std::lock_guard l(lock);
    return ended;
  }
  // Waits until at least n texts were sent.
  bool WaitSent(size_t n, std::chrono::milliseconds timeout) {
    // The predicate overload re-checks after spurious wake-ups. It returns false when fewer than n
    // texts have arrived by the deadline. For example, WaitSent(2, 5s) waits for two timer
    // heart-beats.
    std::unique_lock l(lock);
    return changed.wait_for(l, timeout, [&] { return sent.size() >= n; });
  }
  // The one mutex guards both sent and ended; changed is notified only by writes.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> sent;
  std::vector<std::string> ended;
};

// Turns each event into one line: a prefix naming the event, then its fields joined by "|". A
// whole sequence of events can then be compared as one vector. An absent field stays an empty
// slot, as in "connected 1.2|||" for a CONNECTED that carries only a version.
struct Events {
  std::vector<std::string> lines;
  void Wire(TqzvWSProtocol_STOMP_Client& c) {
    c.OnSTOMPConnected = [this](TqzvWSConnection*, const std::string& v, const std::string& s,
                                const std::string& ses, const std::string& hb, const std::string&) {
      // The fields are version, server, session and heart-beat, in that order.
      lines.push_back("connected " + v + "|" + s + "|" + ses + "|" + hb);
    };
    c.OnSTOMPMessage = [this](TqzvWSConnection*, const std::string& text, const std::string& d,
                              const std::string& id, const std::string& sub, const std::string& ack,
                              const std::string& ct, const std::string&) {
      // The fields are body, destination, message-id, subscription, ack and content-type; the raw
      // header text is ignored here.
      lines.push_back("message " + text + "|" + d + "|" + id + "|" + sub + "|" + ack + "|" + ct);
    };
    c.OnSTOMPError = [this](TqzvWSConnection*, const std::string& text, const std::string& ct,
                            int32_t cl, const std::string& rid, const std::string&) {
      // The fields are text, content-type, content-length and receipt-id. For example, "error
      // bad|text/plain|3|" is an ERROR without a receipt-id.
      lines.push_back("error " + text + "|" + ct + "|" + std::to_string(cl) + "|" + rid);
    };
    c.OnSTOMPReceipt = [this](TqzvWSConnection*, const std::string& rid, const std::string&) {
      lines.push_back("receipt " + rid);
    };
    c.OnSTOMPDisconnected = [this](TqzvWSConnection*, int32_t code) {
      lines.push_back("stomp-disconnected " + std::to_string(code));
    };
    c.OnSTOMPSendError = [this](TqzvWSConnection*, const std::string& e) {
      lines.push_back("send-error " + e);
    };
    // Texts the client does not take as a known frame come here whole, such as "hello" or a frame
    // with the command FOO.
    c.OnMessage = [this](TqzvWSConnection*, const std::string& t) { lines.push_back("raw " + t); };
    c.OnConnect = [this](TqzvWSConnection*) { lines.push_back("connect"); };
    // DisconnectReportsTheCodeBeforeTheOwnEventAndForgetsTheConnection expects this line after the
    // stomp-disconnected line for the same code.
    c.OnDisconnect = [this](TqzvWSConnection*, int32_t code) {
      lines.push_back("disconnect " + std::to_string(code));
    };
  }
};

// A plain "\0" literal would end at its NUL and add nothing when concatenated, so the frame
// terminator is built as a one-character std::string.
const std::string kNul(1, '\0');

TEST(STOMPClient, OffersAllVersionsAndSendsConnectOnOpen) {
  struct Case {
    const char* name;
    std::function<void(CapturingClient&)> setup;
    std::string connect;
  };
  // Each case changes options before the connect and expects exactly one CONNECT frame. With
  // defaults the heart-beat header is still sent, as 0,0.
  const std::vector<Case> cases = {
      {"defaults", [](CapturingClient&) {},
       "CONNECT\naccept-version:1.0,1.1,1.2\nhost:/\nheart-beat:0,0\n\n" + kNul + "\n"},
      {"login, heart-beat, virtual host, extra header",
       [](CapturingClient& c) {
         TqzvWSSTOMPAuthentication_Options a;
         a.SetEnabled(true);
         a.SetUserName("guest");
         a.SetPassword("pw");
         c.SetAuthentication(a);
         TqzvWSSTOMPHeartBeat_Options h;
         h.SetOutgoing(10000);
         h.SetIncoming(5000);
         c.SetHeartBeat(h);
         TqzvWSSTOMP_Options o;
         o.SetVirtualHost("vh");
         c.SetOptions(o);
         c.SetConnectHeaders({"x-a:1"});
       },
       "CONNECT\nlogin:guest\npasscode:pw\naccept-version:1.0,1.1,1.2\nhost:vh\n"
       "heart-beat:10000,5000\nx-a:1\n\n" +
           kNul + "\n"},
      {"heart-beat off",
       [](CapturingClient& c) {
         // Turning heart-beats off drops the header entirely rather than sending 0,0.
         TqzvWSSTOMPHeartBeat_Options h;
         h.SetEnabled(false);
         c.SetHeartBeat(h);
       },
       "CONNECT\naccept-version:1.0,1.1,1.2\nhost:/\n\n" + kNul + "\n"},
      {"only 1.0",
       [](CapturingClient& c) {
         // With only 1.0 allowed, the CONNECT carries no accept-version, host or heart-beat header
         // at all.
         TqzvWSSTOMPVersion_Options v;
         v.SetV1_1(false);
         v.SetV1_2(false);
         c.SetVersions(v);
       },
       "CONNECT\n\n" + kNul + "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturingClient c;
    // The subprotocol names are listed newest first before any setup has run.
    EXPECT_EQ(c.Protocol(), "v12.stomp,v11.stomp,v10.stomp");
    EXPECT_EQ(c.SubProtocolName(), "v12.stomp,v11.stomp,v10.stomp");
    tc.setup(c);
    Events ev;
    ev.Wire(c);
    TestConn conn;
    // DoEventConnect stands in for the WebSocket client opening the connection: the client stores
    // the connection and writes its CONNECT.
    c.DoEventConnect(&conn);
    EXPECT_EQ(c.Connection(), &conn);
    EXPECT_EQ(c.Sent(), std::vector<std::string>{tc.connect});
    // Only the base connect event is raised; CONNECTED comes later, as received text.
    EXPECT_EQ(ev.lines, std::vector<std::string>{"connect"});
  }
}

TEST(STOMPClient, ReceivedTextsRaiseOneEventPerFrameAndAnswerHeartBeats) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> events;
    std::vector<std::string> sent;
  };
  const std::string msg1 =
      "MESSAGE\ndestination:/topic/a\nmessage-id:m1\nsubscription:s\nack:"
      "a1\ncontent-type:text/plain\ncontent-length:11\n\nline1\nline2" +
      kNul + "\n";
  // In msg1, content-length 11 counts "line1" (5), the LF (1) and "line2" (5). A text of only line
  // breaks gets a single LF answer whatever its count, and CR LF is answered with LF. Each
  // NUL-ended frame raises its own event, in order.
  const std::vector<Case> cases = {
      {"message with a two-line body",
       msg1,
       {"message line1\nline2|/topic/a|m1|s|a1|text/plain"},
       {}},
      {"a heart-beat (LF)", "\n", {}, {"\n"}},
      {"a heart-beat (CR LF)", "\r\n", {}, {"\n"}},
      {"two heart-beats: one answer", "\n\n", {}, {"\n"}},
      {"two frames in one message",
       "RECEIPT\nreceipt-id:7\n\n" + kNul +
           "\nCONNECTED\nversion:1.2\nserver:rmq\nsession:x\n"
           "heart-beat:0,0\n\n" +
           kNul + "\n",
       {"receipt 7", "connected 1.2|rmq|x|0,0"},
       {}},
      {"frame with CR LF line ends",
       "ERROR\r\nmessage:bad\r\ncontent-type:text/plain\r\ncontent-length:3\r\n\r\nbad" + kNul,
       {"error bad|text/plain|3|"},
       {}},
      {"a frame then a heart-beat",
       "RECEIPT\nreceipt-id:1\n\n" + kNul + "\n\n",  // the LF after the NUL is the trailer
       {"receipt 1"},
       {}},
      {"unknown frame", "FOO\n\n" + kNul + "\n", {"raw FOO\n\n" + kNul + "\n"}, {}},
      {"not a frame", "hello", {"raw hello"}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturingClient c;
    TestConn conn;
    c.DoEventConnect(&conn);
    // The connect runs before ClearSent and before the events are wired, so neither the CONNECT
    // nor the "connect" line shows up in the comparison.
    c.ClearSent();
    Events ev;
    ev.Wire(c);
    c.DoEventMessage(&conn, tc.text);
    EXPECT_EQ(ev.lines, tc.events);
    EXPECT_EQ(c.Sent(), tc.sent);
  }
}

TEST(STOMPClient, RawMessageHookStopsProcessing) {
  CapturingClient c;
  TestConn conn;
  Events ev;
  ev.Wire(c);
  // The hook sees each text before any parsing. Setting handled for "\n" suppresses the heart-beat
  // answer, while leaving it false lets the RECEIPT through to its event.
  c.OnRawMessage = [](TqzvWSConnection*, const std::string& t, bool& handled) {
    handled = t == "\n";
  };
  c.DoEventMessage(&conn, "\n");
  EXPECT_TRUE(c.Sent().empty());
  c.DoEventMessage(&conn, "RECEIPT\nreceipt-id:2\n\n" + kNul + "\n");
  EXPECT_EQ(ev.lines, std::vector<std::string>{"receipt 2"});
}

TEST(STOMPClient, SendingOperationsBuildFramesAndRefuseBrokenValues) {
  CapturingClient c;
  Events ev;
  ev.Wire(c);
  TestConn conn;
  c.DoEventConnect(&conn);
  c.ClearSent();
  // ackIndividual is written as "client-individual".
  EXPECT_TRUE(c.Subscribe("1", "/queue/q", TqzvSTOMPACK::ackIndividual));
  // content-length:3 counts bytes: "h" plus the two bytes of the UTF-8 é.
  EXPECT_TRUE(c.Send("/queue/q", "h\xC3\xA9", "text/plain", "t1"));
  EXPECT_TRUE(c.ACK("m1", "t1"));
  EXPECT_TRUE(c.NACK("m2"));
  EXPECT_TRUE(c.BeginTransaction("t1"));
  EXPECT_TRUE(c.CommitTransaction("t1"));
  EXPECT_TRUE(c.AbortTransaction("t2"));
  EXPECT_TRUE(c.UnSubscribe("1"));
  // Disconnect(false) sends DISCONNECT without a receipt header.
  EXPECT_TRUE(c.Disconnect(false));
  const std::vector<std::string> expected = {
      "SUBSCRIBE\nid:1\ndestination:/queue/q\nack:client-individual\n\n" + kNul + "\n",
      "SEND\ndestination:/queue/q\ncontent-type:text/plain\ncontent-length:3\ntransaction:t1\n\n"
      "h\xC3\xA9" +
          kNul + "\n",
      "ACK\nid:m1\ntransaction:t1\n\n" + kNul + "\n",
      "NACK\nid:m2\n\n" + kNul + "\n",
      "BEGIN\ntransaction:t1\n\n" + kNul + "\n",
      "COMMIT\ntransaction:t1\n\n" + kNul + "\n",
      "ABORT\ntransaction:t2\n\n" + kNul + "\n",
      "UNSUBSCRIBE\nid:1\n\n" + kNul + "\n",
      "DISCONNECT\n\n" + kNul + "\n",
  };
  EXPECT_EQ(c.Sent(), expected);

  // A graceful disconnect carries the receipt it remembers.
  c.ClearSent();
  EXPECT_TRUE(c.Disconnect(true));
  // The remembered receipt number is checked to lie between 1 and 9998, and the DISCONNECT frame
  // carries exactly that number.
  ASSERT_GE(c.Receipt(), 1);
  EXPECT_LE(c.Receipt(), 9998);
  EXPECT_EQ(c.Sent(), std::vector<std::string>{"DISCONNECT\nreceipt:" +
                                               std::to_string(c.Receipt()) + "\n\n" + kNul + "\n"});

  // Values that would break the frame: nothing is sent, the refusal is reported, the client
  // keeps working.
  c.ClearSent();
  ev.lines.clear();
  // A line feed in a header value would start a new line, and a forged command, in the frame, so
  // the call is refused and nothing is written.
  EXPECT_FALSE(c.Send("/queue/q\nSEND", "x"));
  EXPECT_FALSE(c.Subscribe("1\r", "/queue/q"));
  EXPECT_FALSE(c.ACK(std::string("a\0b", 3)));
  EXPECT_TRUE(c.Sent().empty());
  ASSERT_EQ(ev.lines.size(), 3u);
  for (const auto& l : ev.lines) {
    EXPECT_EQ(l.rfind("send-error STOMP header", 0), 0u) << l;
    // The search starts at 11, after the 11-character "send-error " prefix, so it checks that the
    // refused value is not echoed in the message.
    EXPECT_EQ(l.find("SEND", 11), std::string::npos) << "the value is not echoed: " << l;
  }
  // A body is framed by content-length and the NUL, so line breaks in it are sent as they are.
  EXPECT_TRUE(c.Send("/queue/q", "body\nwith\nlines"));  // a body may hold line breaks
  EXPECT_EQ(c.Sent().size(), 1u);
}

TEST(STOMPClient, NackWithOnlyVersion10SendsNothing) {
  CapturingClient c;
  TqzvWSSTOMPVersion_Options v;
  v.SetV1_1(false);
  v.SetV1_2(false);
  c.SetVersions(v);
  // NACK is refused when only 1.0 is allowed, even with no connection or CONNECTED, while ACK is
  // still written.
  EXPECT_FALSE(c.NACK("m1"));
  EXPECT_TRUE(c.Sent().empty());
  EXPECT_TRUE(c.ACK("m1"));
  EXPECT_EQ(c.Sent().size(), 1u);
}

TEST(STOMPClient, DisconnectReportsTheCodeBeforeTheOwnEventAndForgetsTheConnection) {
  CapturingClient c;
  Events ev;
  ev.Wire(c);
  TestConn conn;
  c.DoEventConnect(&conn);
  c.DoEventDisconnect(&conn, 1000);
  EXPECT_EQ(ev.lines,
            (std::vector<std::string>{"connect", "stomp-disconnected 1000", "disconnect 1000"}));
  // After the disconnect the client no longer holds the connection.
  EXPECT_EQ(c.Connection(), nullptr);
}

TEST(STOMPClient, EachConnectionHasItsOwnFrameObject) {
  CapturingClient c;
  TestConn a, b;
  // Each connection gets its own frame object. A second call for the same connection returns the
  // same object, which is tied to the connection's Guid.
  auto fa = c.ConnectionSTOMPMessage(&a);
  auto fb = c.ConnectionSTOMPMessage(&b);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  EXPECT_NE(fa, fb);
  EXPECT_EQ(c.ConnectionSTOMPMessage(&a), fa);
  EXPECT_EQ(fa->ConnectionId(), a.Guid());
  EXPECT_EQ(c.ConnectionSTOMPMessage(nullptr), nullptr);
  // Without a connection there is no per-connection object, but CurrentSTOMPMessage still hands
  // out the fallback one.
  EXPECT_NE(c.CurrentSTOMPMessage(), nullptr);  // the fallback without a connection
}

// A connection freed without its end reaching the STOMP client (the WebSocket client shut
// down) takes its frame object along; a new connection at the same address gets its own.
TEST(STOMPClient, FrameObjectNeverOutlivesItsConnection) {
  CapturingClient c;
  // Raw aligned storage lets a second connection be built at exactly the address of the first.
  alignas(TestConn) unsigned char storage[sizeof(TestConn)];
  auto* first = new (storage) TestConn;
  const std::string firstId = first->Guid();
  EXPECT_EQ(c.ConnectionSTOMPMessage(first)->ConnectionId(), firstId);
  // The first connection is destroyed without DoEventDisconnect, as when the WebSocket client
  // shuts down.
  first->~TestConn();
  auto* second = new (storage) TestConn;  // the same address
  const std::string secondId = second->Guid();
  // The Guids must differ for the frame's ConnectionId check below to tell the two connections
  // apart.
  ASSERT_NE(firstId, secondId);
  auto frame = c.ConnectionSTOMPMessage(second);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->ConnectionId(), secondId);
  // Nothing else destroys an object placed in raw storage, so the second one is destroyed by hand.
  second->~TestConn();
}

// The fallback frame object handed out stays valid for its user while a connection's end
// drops it on another thread.
TEST(STOMPClient, FallbackFrameObjectSurvivesItsUsers) {
  CapturingClient c;
  std::atomic<bool> done{false};
  // This thread keeps dropping the fallback object through disconnects without a connection, while
  // the loop below takes that object and uses it.
  std::thread ender([&] {
    while (!done.load()) c.DoEventDisconnect(nullptr, 1000);
  });
  const std::string body(512, 'x');
  for (int i = 0; i < 5000; ++i) {
    auto frame = c.CurrentSTOMPMessage();
    ASSERT_NE(frame, nullptr);
    // A non-empty frame text shows that the object taken was still usable.
    EXPECT_FALSE(frame->Send("/queue/a", body).empty());
  }
  done = true;
  ender.join();
}

TEST(STOMPClient, NegotiatedOutgoingHeartBeat) {
  struct Case {
    int32_t outgoing;
    const char* server;
    int32_t period;
  };
  // The period is the larger of our outgoing value and the broker's second number, or 0 when
  // either is 0 or that number does not parse. For example, 5000 with "10000,1000" gives 5000,
  // while "1000,0", "", "0,x" and "0,-5" give 0, and "0, 2000" still gives 2000.
  const Case cases[] = {
      {1000, "0,1000", 1000},  {1000, "0,4000", 4000}, {5000, "10000,1000", 5000},
      {1000, "1000,0", 0},     {0, "0,1000", 0},       {1000, "", 0},
      {1000, "0, 2000", 2000}, {1000, "0,x", 0},       {1000, "0,-5", 0},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(NegotiatedOutgoingHeartBeat(tc.outgoing, tc.server), tc.period)
        << tc.outgoing << " / " << tc.server;
}

TEST(STOMPClient, OutgoingHeartBeatsRunAtTheNegotiatedRateUntilTheConnectionEnds) {
  CapturingClient c;
  TqzvWSSTOMPHeartBeat_Options h;
  h.SetOutgoing(100);
  c.SetHeartBeat(h);
  TestConn conn;
  c.DoEventConnect(&conn);
  c.ClearSent();
  // Our 100 against the broker's 200 gives a period of 200, and the timer starts on this
  // CONNECTED.
  c.DoEventMessage(&conn, "CONNECTED\nversion:1.2\nheart-beat:0,200\n\n" + kNul + "\n");
  EXPECT_EQ(c.HeartBeatPeriod(), 200);
  ASSERT_TRUE(c.WaitSent(2, 5s));
  for (const auto& s : c.Sent()) EXPECT_EQ(s, "\n");
  // While the timer keeps the beat, a received heart-beat is not answered on top of it.
  c.ClearSent();
  // While the timer runs, a received heart-beat gets no separate answer.
  c.DoEventMessage(&conn, "\n");
  const auto sentRightAfter = c.Sent().size();
  EXPECT_EQ(sentRightAfter, 0u);

  // The end of the connection stops the timer and resets the period to 0.
  c.DoEventDisconnect(&conn, 1000);
  EXPECT_EQ(c.HeartBeatPeriod(), 0);
  c.ClearSent();
  // No further heart-beat arrives once the connection has ended.
  EXPECT_FALSE(c.WaitSent(1, 600ms));
}

TEST(STOMPClient, NoOutgoingHeartBeatsWhenTheBrokerDeclines) {
  CapturingClient c;
  TqzvWSSTOMPHeartBeat_Options h;
  h.SetOutgoing(100);
  c.SetHeartBeat(h);
  TestConn conn;
  c.DoEventConnect(&conn);
  // The broker's second number is 0, so no timer starts and received beats are answered one by
  // one.
  c.DoEventMessage(&conn, "CONNECTED\nversion:1.2\nheart-beat:1000,0\n\n" + kNul + "\n");
  EXPECT_EQ(c.HeartBeatPeriod(), 0);
  c.ClearSent();
  c.DoEventMessage(&conn, "\n");  // answered, as no timer runs
  EXPECT_EQ(c.Sent(), std::vector<std::string>{"\n"});
}

}  // namespace
}  // namespace qzv

namespace qzv {
namespace {

// The session's version comes from CONNECTED: frames sent before it carry only what reads the
// same in every version; after a 1.2 CONNECTED they are escaped, after a 1.0 one CR and LF are
// refused; a new connection forgets the version.
TEST(STOMPClient, FramesAreCodedForTheSessionVersion) {
  CapturingClient c;
  TestConn conn;
  Events ev;
  ev.Wire(c);
  c.DoEventConnect(&conn);
  c.ClearSent();
  // Before CONNECTED the version is unknown: a backslash is refused, because 1.2 would read it as
  // an escape, while a colon goes out unescaped (sent[0]).
  EXPECT_FALSE(c.Send("/q\\x", "t"));
  EXPECT_TRUE(c.Send("/q:x", "t"));

  c.DoEventMessage(&conn, "CONNECTED\nversion:1.2\n\n" + kNul + "\n");
  EXPECT_EQ(c.SessionVersion(), TqzvSTOMPSessionVersion::sv1_2);
  const std::vector<TqzvSTOMPHeader> custom = {{"x-note", "a\nb"}, {"receipt", "r:1"}};
  // In 1.2, a backslash becomes \\, a line feed \n and a colon \c, in the destination and in the
  // custom headers alike (sent[1]).
  EXPECT_TRUE(c.Send("/q\\x", "t", "", "", custom));
  // The colons of the ack id go out as \c (sent[2]).
  EXPECT_TRUE(c.ACK("ID:vm-1:1:-1"));

  c.DoEventDisconnect(&conn, 1000);
  EXPECT_EQ(c.SessionVersion(), TqzvSTOMPSessionVersion::svUnknown);
  TestConn conn2;
  c.DoEventConnect(&conn2);
  c.DoEventMessage(&conn2, "CONNECTED\nversion:1.0\n\n" + kNul + "\n");
  // After a 1.0 CONNECTED, a line feed in x-note cannot be written, so the frame is refused. A
  // backslash passes through literally (sent[4]).
  EXPECT_FALSE(c.Send("/q", "t", "", "", custom));
  EXPECT_TRUE(c.Send("/q\\x", "t"));

  const std::vector<std::string> sent = c.Sent();
  // The five texts are the SEND without a session, the 1.2 SEND, the ACK, the second CONNECT and
  // the 1.0 SEND. The first CONNECT was cleared and refused frames are never written.
  ASSERT_EQ(sent.size(), 5u);  // the second connection's CONNECT among them
  EXPECT_EQ(sent[0], "SEND\ndestination:/q:x\ncontent-length:1\n\nt" + kNul + "\n");
  EXPECT_EQ(sent[1],
            "SEND\ndestination:/q\\\\x\ncontent-length:1\nx-note:a\\nb\nreceipt:r\\c1\n\nt" + kNul +
                "\n");
  EXPECT_EQ(sent[2], "ACK\nid:ID\\cvm-1\\c1\\c-1\n\n" + kNul + "\n");
  EXPECT_EQ(sent[3].substr(0, 8), "CONNECT\n");
  EXPECT_EQ(sent[4], "SEND\ndestination:/q\\x\ncontent-length:1\n\nt" + kNul + "\n");
  // The refusals were reported, naming the header.
  std::vector<std::string> errors;
  for (const std::string& l : ev.lines)
    if (l.starts_with("send-error ")) errors.push_back(l);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("STOMP header \"destination\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("STOMP header \"x-note\""), std::string::npos) << errors[1];
  // Refused sends report an error but do not end the session.
  EXPECT_TRUE(c.Ended().empty());
}

// A received MESSAGE with an escape 1.2 does not define: reported, nothing delivered, and the
// session is closed with 1002. An ERROR that answers CONNECT closes with 1000 after its event;
// an ERROR later in the session does not.
TEST(STOMPClient, SessionsThatCannotGoOnAreClosed) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> events;
    std::vector<std::string> ended;
  };
  const std::string connected = "CONNECTED\nversion:1.2\n\n" + kNul + "\n";
  const std::string error = "ERROR\nmessage:Bad CONNECT\n\nAccess refused" + kNul + "\n";
  // An ERROR before CONNECTED ends the session with 1000. Without content-type and content-length
  // headers, the event carries an empty type and a length of 0.
  const std::vector<Case> cases = {
      {"undefined escape",
       connected + "MESSAGE\ndestination:/q\nmessage-id:a\\tb\n\nhi" + kNul + "\n",
       {"connected 1.2|||",
        "send-error STOMP protocol error: a header of the received MESSAGE frame holds an "
        "undefined escape sequence"},
       {"close 1002"}},
      {"error answering CONNECT", error, {"error Access refused||0|"}, {"close 1000"}},
      {"error in a session",
       connected + error,
       {"connected 1.2|||", "error Access refused||0|"},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CapturingClient c;
    TestConn conn;
    c.DoEventConnect(&conn);
    Events ev;
    ev.Wire(c);
    c.DoEventMessage(&conn, tc.text);
    EXPECT_EQ(ev.lines, tc.events);
    EXPECT_EQ(c.Ended(), tc.ended);
  }
}

}  // namespace
}  // namespace qzv
