// The server against real clients: Node `ws` clients (echo up to 16 MiB, subprotocols, origins,
// ping, close codes, compression, broadcast filters), raw sockets for what no client library
// sends (refused handshakes, unmasked frames, the legacy draft, raw TCP peers).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "Process.h"
#include "RawSocket.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 (system-chosen port) that echoes what it gets and records events.
struct EchoServer {
  test::EventRecorder ev;
  TqzvWSServer server;
  explicit EchoServer(const std::string& protocols = "", bool echo = true) {
    server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server.SetProtocols(protocols);
    server.OnConnect = [this](TqzvWSConnection* c) { ev.Add("connect " + c->Protocol()); };
    server.OnDisconnect = [this](TqzvWSConnection*, int32_t code) {
      ev.Add("disconnect " + std::to_string(code));
    };
    server.OnError = [this](TqzvWSConnection*, const std::string& e) { ev.Add("error " + e); };
    if (echo) {
      server.OnMessage = [](TqzvWSConnection* c, const std::string& t) { c->WriteData(t); };
      server.OnBinary = [](TqzvWSConnection* c, const std::string& d) { c->WriteBinary(d); };
    }
  }
  void Start() { server.Start(); }
  std::string Url(const std::string& path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + path;
  }
  uint16_t Port() const { return server.BoundPort(); }
};

class NodeClient {
 public:
  explicit NodeClient(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node", test::SourceDir() + "/tests/peers/ws-client-peer.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_.Start(argv, test::SourceDir() + "/tests/peers");
  }
  void Do(const std::string& command) { proc_.WriteLine(command); }
  std::string Wait(const std::string& prefix, std::chrono::milliseconds t = 20s) {
    auto line = proc_.WaitForLine(prefix, t);
    return line ? *line : std::string("(nothing)");
  }
  // The next line of any kind.
  std::string Next(std::chrono::milliseconds t = 20s) {
    auto line = proc_.ReadLine(t);
    return line ? *line : std::string("(nothing)");
  }

 private:
  test::ChildProcess proc_;
};

// A raw socket to the server.
class Raw : public test::RawSocket {
 public:
  explicit Raw(uint16_t port) : RawSocket(port) {
    if (!Connected()) ADD_FAILURE() << "connect";
  }
  void Send(const std::string& s) { ASSERT_TRUE(RawSocket::Send(s)); }
  std::string ReceiveHeaders() { return ReceiveHead(); }
};

const std::string kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

TEST(Server, EchoesEverySizeAndKindToANodeClient) {
  EchoServer s;
  s.Start();
  NodeClient c({s.Url()});
  ASSERT_EQ(c.Next(), "OPEN - -");
  for (size_t n : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65536), size_t(1) << 20,
                   size_t(16) << 20}) {
    for (const char* kind : {"text", "binary"}) {
      for (int frag : {0, 100000}) {
        SCOPED_TRACE(std::to_string(n) + " " + kind + " " + std::to_string(frag));
        c.Do("echo " + std::to_string(n) + " " + kind + (frag ? " " + std::to_string(frag) : ""));
        EXPECT_EQ(c.Wait("ECHO", 60s), "ECHO ok " + std::to_string(n));
      }
    }
  }
  c.Do("ping are-you-there");
  EXPECT_EQ(c.Wait("PONG"), "PONG are-you-there");
  c.Do("close 4001");
  EXPECT_EQ(c.Wait("CLOSE"), "CLOSE 4001");  // the server answered with the client's code
  ASSERT_TRUE(s.ev.WaitCount("disconnect", 1)) << s.ev.Dump();
  EXPECT_EQ(s.ev.Count("disconnect 4001"), 1u) << s.ev.Dump();
}

TEST(Server, SubprotocolsAndOrigins) {
  EchoServer s("chat.v2, stomp");
  s.server.SetSameOriginOnly(true);
  s.Start();
  const std::string host = "http://127.0.0.1:" + std::to_string(s.Port());
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"--protocols", "chat.v1,chat.v2"}, "OPEN chat.v2 -"},
      {{"--protocols", "v12.stomp,stomp"}, "OPEN stomp -"},
      {{"--protocols", "other"}, "REFUSED 400"},
      {{}, "OPEN - -"},
      {{"--origin", host}, "OPEN - -"},
      {{"--origin", "http://evil.test"}, "REFUSED 403"},
      {{"--origin", "null"}, "REFUSED 403"},
  };
  for (const auto& k : cases) {
    std::string shown;
    for (const auto& a : k.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args{s.Url()};
    args.insert(args.end(), k.args.begin(), k.args.end());
    NodeClient c(args);
    EXPECT_EQ(c.Next(), k.first);
  }
}

TEST(Server, RefusedHandshakesGetTheirStatus) {
  EchoServer s;
  s.Start();
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  } cases[] = {
      {"no key",
       "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"not GET",
       "POST / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"version 8",
       kUpgrade.substr(0, kUpgrade.find("Sec-WebSocket-Version")) +
           "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 426 Upgrade Required\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(s.Port());
    // Sent in two pieces: nothing is decided on a partial header block.
    r.Send(c.request.substr(0, 20));
    r.Send(c.request.substr(20));
    const std::string answer = r.Receive();
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
  }
}

TEST(Server, UnmaskedClientFrameFailsTheConnection) {
  EchoServer s;
  s.Start();
  Raw r(s.Port());
  r.Send(kUpgrade + "\r\n");
  const std::string headers = r.ReceiveHeaders();
  ASSERT_NE(headers.find("101 Switching Protocols"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  r.Send(std::string("\x81\x02hi", 4));  // no MASK bit
  const std::string close = r.Receive(4);
  ASSERT_EQ(close.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);
  EXPECT_EQ((static_cast<unsigned char>(close[2]) << 8) | static_cast<unsigned char>(close[3]),
            1002);
  ASSERT_TRUE(s.ev.WaitCount("disconnect", 1)) << s.ev.Dump();
}

TEST(Server, LegacyDraftClient) {
  EchoServer s;
  s.Start();
  Raw r(s.Port());
  r.Send(
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds");
  r.Send("[4U");  // the third key arrives late
  const std::string headers = r.ReceiveHeaders();
  EXPECT_EQ(headers.rfind("HTTP/1.1 101 WebSocket Protocol Handshake\r\n", 0), 0u) << headers;
  EXPECT_NE(headers.find("Sec-WebSocket-Location: ws://example.com/demo\r\n"), std::string::npos);
  EXPECT_EQ(r.Receive(16), "8jKS'y:G*Co,Wxa-");
  r.Send(std::string("\x00hello\xff", 7));
  EXPECT_EQ(r.Receive(7), std::string("\x00hello\xff", 7));
}

TEST(Server, RawTcpPeersWhenAccepted) {
  EchoServer s;
  s.server.OnUnknownProtocol = [](TqzvWSConnection*, bool& accept) { accept = true; };
  s.server.OnBinary = [](TqzvWSConnection* c, const std::string& d) { c->WriteBinary("got " + d); };
  s.Start();
  Raw r(s.Port());
  const std::string line = "{\"message\":\"help\"}\n";
  r.Send(line);
  EXPECT_EQ(r.Receive(4 + line.size()), "got " + line);
  ASSERT_TRUE(s.ev.WaitCount("connect", 1));

  EchoServer refusing;  // no handler: such peers are dropped
  refusing.Start();
  Raw r2(refusing.Port());
  r2.Send("hello\n");
  EXPECT_EQ(r2.Receive(), "");
}

TEST(Server, BroadcastFiltersAndWritesByGuid) {
  EchoServer s("a, b", false);
  std::mutex m;
  std::vector<std::string> guids;
  std::map<std::string, std::string> protocolOf;
  s.server.OnConnect = [&](TqzvWSConnection* c) {
    {
      std::lock_guard l(m);
      guids.push_back(c->Guid());
      protocolOf[c->Guid()] = c->Protocol();
    }
    s.ev.Add("connect " + c->Protocol());
  };
  s.Start();
  NodeClient a1({s.Url(), "--protocols", "a"}), a2({s.Url(), "--protocols", "a"}),
      b({s.Url(), "--protocols", "b"});
  for (auto* c : {&a1, &a2, &b}) ASSERT_EQ(c->Next().rfind("OPEN", 0), 0u);
  ASSERT_TRUE(s.ev.WaitCount("connect", 3));
  EXPECT_EQ(s.server.ConnectionCount(), 3u);
  // An empty protocol reaches only connections that negotiated none: nobody here.
  EXPECT_EQ(s.server.Broadcast("to nobody"), 0u);
  EXPECT_EQ(s.server.Broadcast("to a", "a"), 2u);
  EXPECT_EQ(a1.Next(), "MESSAGE to a");
  EXPECT_EQ(a2.Next(), "MESSAGE to a");
  EXPECT_EQ(s.server.Broadcast("to b", "B"), 1u);
  EXPECT_EQ(b.Next(), "MESSAGE to b");
  std::string first;  // one of the two "a" clients
  {
    std::lock_guard l(m);
    for (const auto& g : guids)
      if (protocolOf[g] == "a") first = g;
  }
  EXPECT_EQ(s.server.Broadcast("not to the first", "a", first), 1u);
  EXPECT_TRUE(s.server.WriteData(first, "only you"));
  EXPECT_FALSE(s.server.WriteData("no-such-guid", "nobody"));
  // Each "a" client got exactly one of the two; b got neither.
  std::multiset<std::string> lines{a1.Next(), a2.Next()};
  EXPECT_EQ(lines, (std::multiset<std::string>{"MESSAGE not to the first", "MESSAGE only you"}));
  EXPECT_EQ(s.server.Broadcast("to b again", "b"), 1u);
  EXPECT_EQ(b.Next(), "MESSAGE to b again");
  s.server.DisconnectAll();
  for (auto* c : {&a1, &a2, &b}) EXPECT_EQ(c->Wait("CLOSE").rfind("CLOSE", 0), 0u);
  ASSERT_TRUE(s.ev.WaitCount("disconnect", 3));
}

TEST(Server, CompressionWithANodeClient) {
  EchoServer s;
  s.server.Extensions().PerMessage_Deflate().SetEnabled(true);
  s.Start();
  for (const char* offer :
       {R"({"threshold":0})",
        R"({"threshold":0,"clientNoContextTakeover":true,"serverNoContextTakeover":true})",
        R"({"threshold":0,"serverMaxWindowBits":10,"clientMaxWindowBits":9})"}) {
    SCOPED_TRACE(offer);
    NodeClient c({s.Url(), "--deflate", offer});
    EXPECT_EQ(c.Next(), "OPEN - permessage-deflate");
    for (size_t n : {size_t(0), size_t(10), size_t(70000), size_t(1) << 20}) {
      for (const char* kind : {"text", "binary"}) {
        c.Do("echo " + std::to_string(n) + " " + kind);
        EXPECT_EQ(c.Wait("ECHO", 60s), "ECHO ok " + std::to_string(n));
        c.Do("echo " + std::to_string(n) + " " + kind + " 4096");
        EXPECT_EQ(c.Wait("ECHO", 60s), "ECHO ok " + std::to_string(n));
      }
    }
  }
}

// Peers leaving in the middle of broadcasts never leave a freed connection reachable, and Stop
// joins every thread.
TEST(Server, PeersLeavingDuringBroadcasts) {
  EchoServer s("", false);
  s.Start();
  std::atomic<bool> stop{false};
  std::thread caster([&] {
    while (!stop.load()) s.server.Broadcast(std::string(1000, 'x'));
  });
  for (int round = 0; round < 10; ++round) {
    NodeClient c({s.Url()});
    ASSERT_EQ(c.Next(), "OPEN - -");
    c.Do(round % 2 ? "terminate" : "close 1000");
    c.Wait("CLOSE");
  }
  stop = true;
  caster.join();
  ASSERT_TRUE(s.ev.WaitCount("disconnect", 10)) << s.ev.Dump();
  s.server.Stop();
  EXPECT_EQ(s.server.ConnectionCount(), 0u);
}

// The python `websockets` client with permessage-deflate against this server.
TEST(Server, CompressionWithAPythonClient) {
  EchoServer s;
  s.server.Extensions().PerMessage_Deflate().SetEnabled(true);
  s.Start();
  test::ChildProcess py;
  py.Start({"/usr/bin/python3", test::SourceDir() + "/tests/peers/py-websockets-peer.py", "client",
            s.Url(), "2"});
  auto open = py.WaitForLine("OPEN", 20s);
  if (!open) {
    if (test::PeersRequired()) FAIL() << "python websockets peer did not start";
    GTEST_SKIP() << "python3-websockets is not installed";
  }
  EXPECT_EQ(open->rfind("OPEN permessage-deflate", 0), 0u) << *open;
  auto result = py.WaitForLine("ECHO", 60s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "ECHO ok 24");
}

// Every window size a Node ws client can ask for, in each direction.
TEST(Server, CompressionEveryWindowSizeWithANodeClient) {
  EchoServer s;
  s.server.Extensions().PerMessage_Deflate().SetEnabled(true);
  s.Start();
  for (int bits = 9; bits <= 15; ++bits) {
    for (const char* side : {"serverMaxWindowBits", "clientMaxWindowBits"}) {
      const std::string offer =
          std::string(R"({"threshold":0,")") + side + "\":" + std::to_string(bits) + "}";
      SCOPED_TRACE(offer);
      NodeClient c({s.Url(), "--deflate", offer});
      EXPECT_EQ(c.Next(), "OPEN - permessage-deflate");
      c.Do("echo 200000 text");
      EXPECT_EQ(c.Wait("ECHO", 30s), "ECHO ok 200000");
      c.Do("echo 200000 binary");
      EXPECT_EQ(c.Wait("ECHO", 30s), "ECHO ok 200000");
    }
  }
}

}  // namespace
}  // namespace qzv

namespace qzv {
namespace {

// The heartbeat pings every WebSocket client; one that never answers is reported and closed
// once the time-out has passed since its first unanswered ping, while a client that answers,
// and one whose keep-alive the application takes over, stay.
TEST(ServerTimers, HeartBeatDropsAClientThatNeverPongs) {
  EchoServer s("custom", false);
  s.server.HeartBeat().SetEnabled(true);
  s.server.HeartBeat().SetInterval(1);
  s.server.HeartBeat().SetTimeout(2);
  std::atomic<int> asked{0};
  s.server.OnBeforeHeartBeat = [&](TqzvWSConnection* c, bool& handled) {
    ++asked;
    handled = c->Protocol() == "custom";
  };
  // The time-out goes down the exception path, not the error path.
  s.server.OnError = [&](TqzvWSConnection* c, const std::string& e) {
    s.ev.Add("error " + c->Protocol() + " " + e);
  };
  s.server.OnException = [&](TqzvWSConnection* c, const std::exception& e) {
    s.ev.Add("exception " + c->Protocol() + " " + e.what());
  };
  s.Start();
  NodeClient answering({s.Url()}), silent({s.Url(), "--no-pong"}),
      custom({s.Url(), "--no-pong", "--protocols", "custom"});
  for (auto* c : {&answering, &silent, &custom}) ASSERT_EQ(c->Next().rfind("OPEN", 0), 0u);
  ASSERT_TRUE(s.ev.WaitCount("connect", 3));
  EXPECT_EQ(silent.Wait("CLOSE", 30s), "CLOSE 1011");
  ASSERT_TRUE(s.ev.WaitCount("disconnect", 1));
  EXPECT_EQ(s.ev.Count("exception  HeartBeat Timeout exceeded."), 1u) << s.ev.Dump();
  EXPECT_EQ(s.ev.Count("exception"), 1u) << s.ev.Dump();
  EXPECT_EQ(s.ev.Count("error"), 0u) << s.ev.Dump();
  EXPECT_GT(asked.load(), 0);
  // The check that dropped the silent client looked at the other two as well.
  EXPECT_EQ(s.server.ConnectionCount(), 2u);
  // An empty protocol reaches the client without one, "custom" the other.
  EXPECT_EQ(s.server.Broadcast("still here"), 1u);
  EXPECT_EQ(s.server.Broadcast("still here", "custom"), 1u);
  EXPECT_EQ(answering.Next(), "MESSAGE still here");
  EXPECT_EQ(custom.Next(), "MESSAGE still here");
}

// Ping reaches WebSocket clients as a ping frame with the text; a raw TCP peer gets no ping
// text among its data.
TEST(ServerTimers, PingReachesWebSocketClientsOnly) {
  EchoServer s("", false);
  s.server.OnUnknownProtocol = [](TqzvWSConnection*, bool& accept) { accept = true; };
  s.Start();
  NodeClient c({s.Url(), "--show-pings"});
  ASSERT_EQ(c.Next().rfind("OPEN", 0), 0u);
  Raw r(s.Port());
  r.Send("raw\n");
  ASSERT_TRUE(s.ev.WaitCount("connect", 2));
  s.server.Ping("beat");
  s.server.Ping();  // the local time, yyyymmddhhnnsszzz
  s.server.Broadcast("after");
  EXPECT_EQ(c.Next(), "PING beat");
  const std::string stamp = c.Next();
  EXPECT_EQ(stamp.size(), 5u + 17u) << stamp;
  EXPECT_EQ(stamp.find_first_not_of("0123456789", 5), std::string::npos) << stamp;
  EXPECT_EQ(c.Next(), "MESSAGE after");
  EXPECT_EQ(r.Receive(5), "after");
}

// Broadcast over channels (any one name of a list), include and exclude lists of GUIDs, text
// and binary, with several clients.
TEST(ServerBroadcast, ChannelsIncludeAndExclude) {
  EchoServer s("", false);
  std::mutex m;
  std::vector<std::string> guids;
  s.server.OnConnect = [&](TqzvWSConnection* c) {
    {
      std::lock_guard l(m);
      guids.push_back(c->Guid());
    }
    s.ev.Add("connect");
  };
  // "sub NAME" / "unsub NAME" from a client changes its own subscriptions.
  s.server.OnMessage = [&](TqzvWSConnection* c, const std::string& t) {
    auto* sc = static_cast<TqzvWSConnectionServer*>(c);
    if (t.rfind("sub ", 0) == 0) sc->Subscribe(t.substr(4));
    if (t.rfind("unsub ", 0) == 0) sc->UnSubscribe(t.substr(6));
    c->WriteData("ok " + t);
  };
  s.Start();
  std::vector<std::unique_ptr<NodeClient>> cs;
  for (int i = 0; i < 4; ++i) {
    cs.push_back(std::make_unique<NodeClient>(std::vector<std::string>{s.Url()}));
    ASSERT_EQ(cs.back()->Next().rfind("OPEN", 0), 0u);
    ASSERT_TRUE(s.ev.WaitCount("connect", i + 1u));
  }
  auto guid = [&](int i) {
    std::lock_guard l(m);
    return guids[i];
  };
  auto say = [&](int i, const std::string& t) {
    cs[i]->Do("send " + t);
    EXPECT_EQ(cs[i]->Next(), "MESSAGE ok " + t);
  };
  say(0, "sub a");
  say(1, "sub b");
  say(2, "sub A");  // names compare without regard to case
  say(2, "sub c");
  // Every case: the filter, the clients it must reach (each client's next line is checked, so
  // a message that reached a client it should not have shows up as a wrong next line).
  struct Case {
    TqzvWSBroadcastFilter filter;
    std::vector<int> reached;
  };
  const std::vector<Case> cases = {
      {{"a", "", "", ""}, {0, 2}},
      {{"b,a", "", "", ""}, {0, 1, 2}},
      {{"x, c", "", "", ""}, {2}},
      {{"nobody", "", "", ""}, {}},
      {{"", "", "", guid(1) + "," + guid(3)}, {1, 3}},
      {{"", "", "", " " + guid(0) + " , " + guid(2) + " "}, {0, 2}},
      {{"", "", guid(0), ""}, {1, 2, 3}},
      {{"a", "", guid(2), ""}, {0}},
      {{"", "", guid(1), guid(1) + "," + guid(2)}, {2}},
      {{"", "", "", "no-such-guid"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string text = "case " + std::to_string(n++);
    EXPECT_EQ(s.server.Broadcast(text, c.filter), c.reached.size());
    for (int i : c.reached) EXPECT_EQ(cs[i]->Next(), "MESSAGE " + text);
  }
  EXPECT_EQ(s.server.BroadcastBinary(std::string(300, 'b'), {"c", "", "", ""}), 1u);
  EXPECT_EQ(cs[2]->Next(), "BINARY 300");
  say(2, "unsub a");
  EXPECT_EQ(s.server.Broadcast("a again", {"a", "", "", ""}), 1u);
  EXPECT_EQ(cs[0]->Next(), "MESSAGE a again");
  // By GUID from outside a handler.
  EXPECT_TRUE(s.server.Subscribe(guid(3), "d"));
  EXPECT_FALSE(s.server.Subscribe("no-such-guid", "d"));
  EXPECT_EQ(s.server.Broadcast("to d", {"d", "", "", ""}), 1u);
  EXPECT_EQ(cs[3]->Next(), "MESSAGE to d");
  EXPECT_TRUE(s.server.UnSubscribe(guid(3), "d"));
  EXPECT_EQ(s.server.Broadcast("to d", {"d", "", "", ""}), 0u);
  // Nobody got anything else: a last message to all is everybody's next line.
  EXPECT_EQ(s.server.Broadcast("end"), 4u);
  for (auto& c : cs) EXPECT_EQ(c->Next(), "MESSAGE end");
}

// ReStart closes the connections and listens again on the same port, from a thread of its
// own (here asked for inside an event handler).
TEST(ServerTimers, ReStartListensAgainOnTheSamePort) {
  EchoServer s;
  s.server.OnStartup = [&] { s.ev.Add("startup"); };
  s.server.OnShutdown = [&] { s.ev.Add("shutdown"); };
  s.server.OnMessage = [&](TqzvWSConnection* c, const std::string& t) {
    if (t == "restart")
      s.server.ReStart();
    else
      c->WriteData(t);
  };
  s.Start();
  const uint16_t port = s.Port();
  NodeClient a({s.Url()});
  ASSERT_EQ(a.Next().rfind("OPEN", 0), 0u);
  a.Do("send restart");
  EXPECT_EQ(a.Wait("CLOSE").rfind("CLOSE", 0), 0u);
  ASSERT_TRUE(s.ev.WaitCount("startup", 2));
  EXPECT_EQ(s.ev.Count("shutdown"), 1u);
  EXPECT_TRUE(s.server.Active());
  EXPECT_EQ(s.Port(), port);
  NodeClient b({"ws://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_EQ(b.Next().rfind("OPEN", 0), 0u);
  b.Do("echo 100 text");
  EXPECT_EQ(b.Wait("ECHO"), "ECHO ok 100");
  s.server.Stop();
  EXPECT_EQ(b.Wait("CLOSE").rfind("CLOSE", 0), 0u);
  s.server.ReStart();  // after Stop: dropped
  EXPECT_FALSE(s.server.Active());
}

// The watchdog's monitor probes the server with a handshake of its own, which raises no
// events. With every connection slot taken the listener turns the probe away at once: that is
// a full server, not a dead one, so it is not restarted and its clients stay.
TEST(ServerTimers, WatchDogMonitorKeepsAFullServerAndItsClients) {
  EchoServer s;
  s.server.OnStartup = [&] { s.ev.Add("startup"); };
  s.server.OnMonitor = [&](bool answered) { s.ev.Add(answered ? "monitor ok" : "monitor failed"); };
  s.server.SetMaxConnections(2);
  s.server.WatchDog().Enabled = true;
  s.server.WatchDog().Interval = 1;
  s.server.WatchDog().Monitor.Enabled = true;
  s.server.WatchDog().Monitor.Timeout = 2;
  s.Start();
  NodeClient a({s.Url()});
  ASSERT_EQ(a.Next().rfind("OPEN", 0), 0u);
  ASSERT_TRUE(s.ev.WaitCount("monitor ok", 2, 30s)) << s.ev.Dump();
  EXPECT_EQ(s.ev.Count("connect"), 1u) << s.ev.Dump();
  // The second slot: a probe's connection may still hold it for a moment, so try again then.
  std::unique_ptr<NodeClient> b;
  for (int attempt = 0; attempt < 5 && !b; ++attempt) {
    b = std::make_unique<NodeClient>(std::vector<std::string>{s.Url()});
    if (b->Wait("OPEN", 5s).rfind("OPEN", 0) != 0) b.reset();
  }
  ASSERT_TRUE(b);
  // Both slots are taken now: the next probes are turned away, and that is no failure.
  const size_t seen = s.ev.Count("monitor");
  ASSERT_TRUE(s.ev.WaitCount("monitor", seen + 3, 30s)) << s.ev.Dump();
  EXPECT_EQ(s.ev.Count("monitor failed"), 0u) << s.ev.Dump();
  EXPECT_EQ(s.ev.Count("startup"), 1u) << s.ev.Dump();
  EXPECT_EQ(s.server.Broadcast("still two"), 2u);
  EXPECT_EQ(a.Next(), "MESSAGE still two");
  EXPECT_EQ(b->Next(), "MESSAGE still two");
  EXPECT_EQ(s.ev.Count("error"), 0u) << s.ev.Dump();
  s.server.Stop();
}

}  // namespace
}  // namespace qzv
