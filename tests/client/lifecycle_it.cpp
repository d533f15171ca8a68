// The client component's lifecycle against real peers on loopback: a Node `ws` echo server
// (messages, close codes, pings, a server that never answers pings, TLS), the scripted HTTP
// peer (handshake failures, redirects, a silent server) and a plain TCP echo (raw TCP mode).
// Waits are on conditions with deadlines; the few "nothing more happens" checks wait a short
// settle time on the same condition.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientEvents.h"
#include "EventRecorder.h"
#include "LoopbackServer.h"
#include "Process.h"
#include "TlsPeers.h"
#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// Everything the client reports, in order, as short strings ("connect", "message:hi",
// "disconnect:1000", "exception:text", ...), with a wait on a predicate.
using Recorder = test::EventRecorder;

void Wire(TqzvWSClient& c, Recorder& r) {
  test::WireClient(c, r);
  c.OnBeforeConnect = [&r](TqzvWSClient*) { r.Add("beforeconnect"); };
  c.OnBinary = [&r](TqzvWSConnection*, const std::string& d) { r.Add("binary:" + d); };
}

// The usual start of a test: a client wired to a recorder, connected to url, its OnConnect
// seen (Connect returns once the connection is open; OnConnect follows on the read thread).
// The recorder is declared first, so it outlives the client whose threads report into it.
struct ConnectedClient {
  Recorder r;
  TqzvWebSocketClient client;
  bool connected = false;
  explicit ConnectedClient(const std::string& url) {
    Wire(client, r);
    client.SetURL(url);
    connected = client.Connect(5000) && r.WaitCount("connect", 1);
  }
};

// A subprotocol object that serves one name and records what is routed to it.
class ProtocolObject : public TqzvWSComponent_Base {
 public:
  explicit ProtocolObject(std::string name) : name_(std::move(name)) {}
  std::string SubProtocolName() const override { return name_; }

 private:
  std::string name_;
};

// ---------------------------------------------------------------------------------------------

TEST(ClientLifecycle, EchoesTextBinaryAndFragmentedMessages) {
  test::NodePeer peer("ws-peer.js");
  ConnectedClient c(peer.Url("/chat"));
  ASSERT_TRUE(c.connected) << c.r.Dump();
  EXPECT_TRUE(c.client.Active());
  EXPECT_TRUE(c.client.Connected());

  c.client.WriteData("hello");
  ASSERT_TRUE(c.r.WaitCount("message:hello", 1)) << c.r.Dump();
  const std::string bytes("\x00\x01\xFFzz", 5);
  c.client.WriteData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(c.r.WaitCount("binary:" + bytes, 1)) << c.r.Dump();
  // Sent in three frames by the peer, delivered as one message.
  c.client.WriteData("!sendfrag A|B|C");
  ASSERT_TRUE(c.r.WaitCount("message:ABC", 1)) << c.r.Dump();
  // Sent by us in 1000-octet fragments, echoed whole.
  const std::string big(100000, 'x');
  c.client.WriteData(big, 1000);
  ASSERT_TRUE(c.r.WaitCount("message:" + big, 1, 20s));
  // Active := true on a connected client does nothing.
  c.client.SetActive(true);
  EXPECT_TRUE(c.r.StaysAt("beforeconnect", 1, 200ms));
}

TEST(ClientLifecycle, ServerCloseReachesOnDisconnectExactlyOnce) {
  test::NodePeer peer("ws-peer.js");
  ConnectedClient c(peer.Url());
  ASSERT_TRUE(c.connected) << c.r.Dump();
  c.client.WriteData("!close 4001 bye");
  ASSERT_TRUE(c.r.WaitCount("disconnect:", 1)) << c.r.Dump();
  EXPECT_EQ(c.r.Count("disconnect:4001"), 1u) << c.r.Dump();
  EXPECT_TRUE(c.r.StaysAt("disconnect:", 1, 500ms)) << c.r.Dump();
  EXPECT_EQ(c.r.Count("exception:"), 0u) << c.r.Dump();
  EXPECT_FALSE(c.client.Active());
  // Writing without a connection does nothing.
  c.client.WriteData("nobody");
}

TEST(ClientLifecycle, LocalCloseReportsThePeersCode) {
  test::NodePeer peer("ws-peer.js");
  for (int32_t code : {1000, 4002}) {
    Recorder r;
    TqzvWebSocketClient client;
    Wire(client, r);
    client.SetURL(peer.Url());
    ASSERT_TRUE(client.Connect(5000));
    client.Close(code);
    ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
    EXPECT_EQ(r.Count("disconnect:" + std::to_string(code)), 1u) << r.Dump();
    EXPECT_TRUE(r.StaysAt("disconnect:", 1, 300ms)) << r.Dump();
  }
}

TEST(ClientLifecycle, LocalDisconnectAndReconnect) {
  test::NodePeer peer("ws-peer.js");
  ConnectedClient c(peer.Url());
  ASSERT_TRUE(c.connected) << c.r.Dump();
  ASSERT_TRUE(c.client.Disconnect(5000));
  EXPECT_EQ(c.r.Count("disconnect:"), 1u) << c.r.Dump();
  EXPECT_EQ(c.r.Count("exception:"), 0u) << c.r.Dump();
  EXPECT_FALSE(c.client.Active());
  // A second disconnect has nothing to end.
  c.client.SetActive(false);
  EXPECT_TRUE(c.r.StaysAt("disconnect:", 1, 100ms));
  // A fresh connection on the same client.
  ASSERT_TRUE(c.client.Connect(5000)) << c.r.Dump();
  c.client.WriteData("again");
  ASSERT_TRUE(c.r.WaitCount("message:again", 1)) << c.r.Dump();
  EXPECT_EQ(c.r.Count("connect"), 2u);
}

TEST(ClientLifecycle, PeerDropRaisesClosedGracefullyOnlyWhenAsked) {
  test::NodePeer peer("ws-peer.js");
  for (bool raise : {true, false}) {
    Recorder r;
    TqzvWebSocketClient client;
    Wire(client, r);
    client.SetURL(peer.Url());
    auto o = client.Options();
    o.SetRaiseDisconnectExceptions(raise);
    client.SetOptions(o);
    ASSERT_TRUE(client.Connect(5000));
    client.WriteData("!terminate");
    ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
    EXPECT_TRUE(r.StaysAt("disconnect:", 1, 300ms)) << r.Dump();
    if (raise) {
      const int ex = r.IndexOf(std::string("exception:") + msg::kConnClosedGracefully);
      ASSERT_GE(ex, 0) << r.Dump();
      EXPECT_LT(ex, r.IndexOf("disconnect:")) << "errors come before the disconnect: " << r.Dump();
    } else {
      EXPECT_EQ(r.Count("exception:"), 0u) << r.Dump();
    }
  }
}

TEST(ClientLifecycle, HeartBeatTimeoutAgainstAPeerThatNeverPongs) {
  test::NodePeer peer("ws-peer.js", {"--no-pong"});
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  std::atomic<int> beats{0};
  client.OnBeforeHeartBeat = [&](TqzvWSClient*, TqzvWSConnection*, bool&) { ++beats; };
  client.HeartBeat().SetEnabled(true);
  client.HeartBeat().SetInterval(1);
  client.HeartBeat().SetTimeout(1);
  client.SetURL(peer.Url());
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(r.WaitCount("disconnect:", 1, 15s)) << r.Dump();
  const int ex = r.IndexOf(std::string("exception:") + msg::kClientHeartBeatTimeout);
  ASSERT_GE(ex, 0) << r.Dump();
  EXPECT_LT(ex, r.IndexOf("disconnect:")) << r.Dump();
  EXPECT_GE(beats.load(), 1);
  EXPECT_TRUE(r.StaysAt("disconnect:", 1, 300ms)) << r.Dump();
}

TEST(ClientLifecycle, HeartBeatKeepsAnAnsweringPeerAlive) {
  test::NodePeer peer("ws-peer.js");
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  std::atomic<int> beats{0};
  client.OnBeforeHeartBeat = [&](TqzvWSClient*, TqzvWSConnection*, bool&) {
    if (++beats == 4) r.Add("fourth-beat");
  };
  client.HeartBeat().SetEnabled(true);
  client.HeartBeat().SetInterval(1);
  client.HeartBeat().SetTimeout(1);
  client.SetURL(peer.Url());
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(r.WaitCount("fourth-beat", 1, 15s)) << r.Dump();
  EXPECT_EQ(r.Count("exception:"), 0u) << r.Dump();
  EXPECT_EQ(r.Count("disconnect:"), 0u) << r.Dump();
  EXPECT_TRUE(client.Active());
  // A ping with a text of our own comes back as the matching pong.
  EXPECT_TRUE(client.Ping(5000, "probe"));
}

TEST(ClientLifecycle, WatchDogReconnectsWhenTheServerComesBack) {
  auto peer = std::make_unique<test::NodePeer>("ws-peer.js");
  const uint16_t port = peer->Port();
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  client.WatchDog().SetEnabled(true);
  client.WatchDog().SetInterval(1);
  client.SetURL(peer->Url());
  ASSERT_TRUE(client.Connect(5000));
  peer->Stop();
  ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
  // Down for at least one failed attempt, then back on the same port.
  ASSERT_TRUE(r.WaitCount("beforeconnect", 2, 10s)) << r.Dump();
  peer = std::make_unique<test::NodePeer>("ws-peer.js",
                                          std::vector<std::string>{"--port", std::to_string(port)});
  ASSERT_TRUE(r.WaitCount("connect", 2, 15s)) << r.Dump();
  client.WriteData("back");
  ASSERT_TRUE(r.WaitCount("message:back", 1)) << r.Dump();
  // Connected again: the watchdog is gone, no further attempts.
  const size_t attempts = r.Count("beforeconnect");
  EXPECT_TRUE(r.StaysAt("beforeconnect", attempts, 1500ms)) << r.Dump();
}

TEST(ClientLifecycle, WatchDogStopsAfterItsAttempts) {
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  client.WatchDog().SetEnabled(true);
  client.WatchDog().SetInterval(1);
  client.WatchDog().SetAttempts(3);
  test::ClosedPort refusing;
  client.SetURL("ws://127.0.0.1:" + std::to_string(refusing.Port()) + "/");
  client.SetActive(true);  // fails; never raises
  EXPECT_FALSE(client.Active());
  // The first failure, then exactly three further attempts.
  ASSERT_TRUE(r.WaitCount("beforeconnect", 4, 15s)) << r.Dump();
  EXPECT_TRUE(r.StaysAt("beforeconnect", 4, 2500ms)) << r.Dump();
  EXPECT_EQ(r.Count("exception:"), 4u) << r.Dump();
}

TEST(ClientLifecycle, LocalDisconnectNeverStartsTheWatchDog) {
  test::NodePeer peer("ws-peer.js");
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  client.WatchDog().SetEnabled(true);
  client.WatchDog().SetInterval(1);
  client.SetURL(peer.Url());
  ASSERT_TRUE(client.Connect(5000));
  client.SetActive(false);
  peer.Stop();
  EXPECT_TRUE(r.StaysAt("beforeconnect", 1, 2500ms)) << r.Dump();
}

TEST(ClientLifecycle, FollowsARedirectToTheWebSocketServer) {
  test::NodePeer ws("ws-peer.js");
  test::NodePeer http("http-peer.js");
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  client.SetURL(http.Url("/301?to=" + ws.Url("/landed")));
  client.SetActive(true);
  ASSERT_TRUE(r.WaitCount("connect", 1)) << r.Dump();
  client.WriteData("after redirect");
  ASSERT_TRUE(r.WaitCount("message:after redirect", 1)) << r.Dump();
  EXPECT_EQ(r.Count("exception:"), 0u) << r.Dump();
  EXPECT_EQ(r.Count("beforeconnect"), 2u) << r.Dump();
}

TEST(ClientLifecycle, RedirectsAreCapped) {
  test::NodePeer http("http-peer.js");
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  client.SetURL(http.Url("/loop"));
  client.SetActive(true);
  ASSERT_TRUE(r.WaitCount(std::string("exception:") + msg::kClientRedirectTo, 1, 20s)) << r.Dump();
  EXPECT_EQ(r.Count("beforeconnect"), static_cast<size_t>(kMaxClientRedirects) + 1) << r.Dump();
  EXPECT_EQ(r.Count("connect"), 0u);
  EXPECT_TRUE(r.StaysAt("beforeconnect", kMaxClientRedirects + 1, 500ms)) << r.Dump();
}

TEST(ClientLifecycle, RedirectFromTLSToPlaintextIsRefused) {
  test::NodePeer http("http-peer.js", {"--tls", test::TestCerts::Path("server.crt"),
                                       test::TestCerts::Path("server.key")});
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  auto tls = client.TLSOptions();
  tls.SetRootCertFile(test::TestCerts::Path("ca.crt"));
  client.SetTLSOptions(tls);
  client.SetURL(http.Url("/302?to=ws://127.0.0.1:" + std::to_string(http.Port()) + "/x", "wss"));
  client.SetActive(true);
  ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
  EXPECT_EQ(r.Count(std::string("exception:") + msg::kClientRedirectTo + "ws://127.0.0.1:"), 1u)
      << r.Dump();
  EXPECT_TRUE(r.StaysAt("beforeconnect", 1, 500ms)) << r.Dump();
}

TEST(ClientLifecycle, SecureConnectionVerifiesTheServer) {
  test::NodePeer peer("ws-peer.js", {"--tls", test::TestCerts::Path("server.crt"),
                                     test::TestCerts::Path("server.key")});
  // Both TLS engines; TLS 1.2 pinned as the console asks for it.
  for (auto engine : {TwsTLSIOHandler::iohOpenSSL, TwsTLSIOHandler::iohSChannel}) {
    SCOPED_TRACE(static_cast<int>(engine));
    {
      // Trusting the test CA: works.
      Recorder r;
      TqzvWebSocketClient client;
      Wire(client, r);
      auto tls = client.TLSOptions();
      tls.SetIOHandler(engine);
      tls.SetVersion(TwsTLSVersions::tls1_2);
      tls.SetRootCertFile(test::TestCerts::Path("ca.crt"));
      client.SetTLSOptions(tls);
      client.SetURL(peer.Url("/", "wss"));
      ASSERT_TRUE(client.Connect(5000)) << r.Dump();
      client.WriteData("over tls");
      ASSERT_TRUE(r.WaitCount("message:over tls", 1)) << r.Dump();
    }
    {
      // The system's roots do not know the test CA: refused before any WebSocket byte.
      Recorder r;
      TqzvWebSocketClient client;
      Wire(client, r);
      auto tls = client.TLSOptions();
      tls.SetIOHandler(engine);
      client.SetTLSOptions(tls);
      client.SetURL(peer.Url("/", "wss"));
      EXPECT_FALSE(client.Connect(5000));
      ASSERT_TRUE(r.WaitCount("exception:", 1)) << r.Dump();
      EXPECT_EQ(r.Count("connect"), 0u) << r.Dump();
      EXPECT_EQ(r.Count("disconnect:"), 0u) << r.Dump();
    }
  }
}

TEST(ClientLifecycle, HandshakeFailuresReachOnException) {
  test::NodePeer http("http-peer.js");
  struct Case {
    std::string path;
    std::string protocol;  // offered subprotocol ("" offers none)
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/ok", "", "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"},
      {"/bad-accept", "", msg::kClientInvalidAcceptKey},
      {"/proto?name=x", "", "Protocol not supported x."},
      {"/no-proto", "chat", "Protocol not supported ."},
      {"/proto?name=other", "chat", "Protocol not supported other."},
      {"/huge", "", msg::kClientHeaderTooLarge},
      // Nothing was offered, so any extension in the answer is refused.
      {"/ext?value=permessage-deflate", "", "Extension not supported permessage-deflate."},
      {"/ext?value=x-custom%3B%20level%3D1", "", "Extension not supported x-custom."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder r, own;
    TqzvWebSocketClient client;
    ProtocolObject proto(c.protocol);
    if (!c.protocol.empty()) client.RegisterProtocol(&proto);
    Wire(client, r);
    // A connection that offered names carries them until its handshake ends: the failure
    // reaches the object that offered them, not the client's own events.
    if (!c.protocol.empty()) {
      client.OnException = [&own](TqzvWSConnection*, const std::exception& e) {
        own.Add(std::string("exception:") + e.what());
      };
      client.OnDisconnect = [&own](TqzvWSConnection*, int32_t code) {
        own.Add("disconnect:" + std::to_string(code));
      };
      proto.OnDisconnect = [&r](TqzvWSConnection*, int32_t code) {
        r.Add("disconnect:" + std::to_string(code));
      };
      proto.OnException = [&r](TqzvWSConnection*, const std::exception& e) {
        r.Add(std::string("exception:") + e.what());
      };
      proto.OnConnect = [&r](TqzvWSConnection*) { r.Add("connect"); };
    }
    client.SetURL(http.Url(c.path));
    client.SetActive(true);
    ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
    EXPECT_EQ(r.Count("exception:" + c.message), 1u) << r.Dump();
    EXPECT_LT(r.IndexOf("exception:"), r.IndexOf("disconnect:")) << r.Dump();
    EXPECT_EQ(r.Count("connect"), 0u) << r.Dump();
    EXPECT_TRUE(r.StaysAt("disconnect:", 1, 200ms)) << r.Dump();
    EXPECT_TRUE(own.Events().empty()) << own.Dump();
    client.UnRegisterProtocol(&proto);
  }
}

TEST(ClientLifecycle, NegotiatedSubprotocolRoutesToItsObject) {
  test::NodePeer peer("ws-peer.js", {"--protocols", "v12.stomp"});
  Recorder r, routed;
  TqzvWebSocketClient client;
  Wire(client, r);
  ProtocolObject proto("v12.stomp,v11.stomp");
  proto.OnConnect = [&](TqzvWSConnection* c) { routed.Add("connect:" + c->Protocol()); };
  proto.OnMessage = [&](TqzvWSConnection*, const std::string& t) { routed.Add("message:" + t); };
  client.RegisterProtocol(&proto);
  EXPECT_EQ(client.OfferedProtocols(), "v12.stomp,v11.stomp");
  client.SetURL(peer.Url());
  ASSERT_TRUE(client.Connect(5000)) << r.Dump();
  ASSERT_TRUE(routed.WaitCount("connect:v12.stomp", 1)) << routed.Dump();
  client.WriteData("routed");
  ASSERT_TRUE(routed.WaitCount("message:routed", 1)) << routed.Dump();
  EXPECT_EQ(r.Count("connect"), 0u);
  EXPECT_EQ(r.Count("message:"), 0u);
  client.SetActive(false);
  client.UnRegisterProtocol(&proto);
}

TEST(ClientLifecycle, RawTCPModeAgainstAPlainEchoServer) {
  test::LoopbackServer echo(test::LoopbackServer::Echo);
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  client.SetURL("tcp://127.0.0.1:" + std::to_string(echo.Port()));
  EXPECT_FALSE(client.Specifications().RFC6455());
  ASSERT_TRUE(client.Connect(5000)) << r.Dump();
  EXPECT_EQ(r.Count("connect"), 1u);  // raw TCP: raised on the connecting thread
  client.WriteData("raw bytes");
  ASSERT_TRUE(r.WaitCount("binary:raw bytes", 1)) << r.Dump();
  ASSERT_TRUE(client.Disconnect(5000));
  EXPECT_EQ(r.Count("disconnect:"), 1u) << r.Dump();
}

TEST(ClientLifecycle, ConnectWithTimeoutAgainstASilentServer) {
  test::NodePeer http("http-peer.js");
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  client.SetURL(http.Url("/silent"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Connect(500));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  // The connection object stays until it is disconnected.
  EXPECT_TRUE(client.Active());
  EXPECT_EQ(r.Count("connect"), 0u);
  ASSERT_TRUE(client.Disconnect(5000));
  EXPECT_EQ(r.Count("disconnect:"), 1u) << r.Dump();
  // Refused at once: false without waiting for the time-out.
  test::ClosedPort refusing;
  client.SetURL("ws://127.0.0.1:" + std::to_string(refusing.Port()) + "/");
  EXPECT_FALSE(client.Connect(5000));
}

TEST(ClientLifecycle, DisconnectFromAnotherThreadWaitsForTheRunningHandler) {
  test::NodePeer peer("ws-peer.js");
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  std::atomic<bool> inHandler{false}, handlerDone{false};
  client.OnMessage = [&](TqzvWSConnection*, const std::string&) {
    inHandler = true;
    r.Add("in-handler");
    // A handler that works a while (not a wait for anything): the disconnect below must wait
    // for it to end.
    std::this_thread::sleep_for(300ms);
    handlerDone = true;
  };
  client.SetURL(peer.Url());
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData("slow");
  ASSERT_TRUE(r.WaitCount("in-handler", 1)) << r.Dump();
  client.SetActive(false);
  // The read thread was joined: its handler had ended before the socket was closed.
  EXPECT_TRUE(handlerDone.load());
  EXPECT_EQ(r.Count("disconnect:"), 1u) << r.Dump();
}

TEST(ClientLifecycle, HandlersOnTheReadThreadMayDisconnectAndReconnect) {
  test::NodePeer peer("ws-peer.js");
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  std::atomic<int> disconnects{0};
  client.OnMessage = [&](TqzvWSConnection*, const std::string& t) {
    r.Add("message:" + t);
    if (t == "bye") client.SetActive(false);  // on the read thread: never waits for itself
  };
  client.OnDisconnect = [&](TqzvWSConnection*, int32_t code) {
    r.Add("disconnect:" + std::to_string(code));
    if (++disconnects == 1) client.SetActive(true);  // handed to a helper thread
  };
  client.SetURL(peer.Url());
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData("bye");
  ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
  ASSERT_TRUE(r.WaitCount("connect", 2)) << r.Dump();
  client.WriteData("still here");
  ASSERT_TRUE(r.WaitCount("message:still here", 1)) << r.Dump();
  EXPECT_EQ(r.Count("disconnect:"), 1u) << r.Dump();
}

TEST(ClientLifecycle, DestroyingAConnectedClientJoinsEverything) {
  test::NodePeer peer("ws-peer.js");
  Recorder r;
  {
    TqzvWebSocketClient client;
    Wire(client, r);
    client.HeartBeat().SetEnabled(true);
    client.HeartBeat().SetInterval(1);
    client.WatchDog().SetEnabled(true);
    client.SetURL(peer.Url());
    ASSERT_TRUE(client.Connect(5000));
    client.WriteData("!sendfrag a|b");
  }
  // Nothing reaches the recorder after the client is gone.
  const size_t n = r.Events().size();
  EXPECT_TRUE(r.StaysAt("", n, 200ms)) << r.Dump();
}

// Runs fn on a thread of its own and waits for it at most timeout; a call that does not return
// by then is a hang: reported, and the process ends (it cannot be cleaned up).
template <class F>
void ReturnsWithin(std::chrono::seconds timeout, const char* what, F fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard l(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock l(m);
  if (!cv.wait_for(l, timeout, [&] { return done; })) {
    std::fprintf(stderr, "%s did not return: hang\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  l.unlock();
  t.join();
}

// A writer blocked on a peer that stopped reading holds the write lock; the peer's pings make
// the read thread wait for that lock. A local disconnect, and the client's destruction, still
// return: the socket is shut down before anything waits for the read thread.
TEST(ClientLifecycle, LocalDisconnectReturnsWhileAWriterIsStuckOnAStalledPeer) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroying the client" : "SetActive(false)");
    test::NodePeer peer("ws-peer.js");
    Recorder r;
    auto client = std::make_unique<TqzvWebSocketClient>();
    Wire(*client, r);
    client->SetURL(peer.Url());
    ASSERT_TRUE(client->Connect(5000));
    client->WriteData("!stall");
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool writerDone = false;
    std::atomic<bool> stop{false};
    TqzvWebSocketClient* cl = client.get();
    std::thread writer([&, cl] {
      const std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 256 && !stop.load(); ++i) {
        {
          std::lock_guard l(m);
          ++started;
          cv.notify_all();
        }
        cl->WriteData(chunk);  // blocks once the peer's window and ours are full
      }
      std::lock_guard l(m);
      writerDone = true;
      cv.notify_all();
    });
    {
      // 256 MB never fit into the socket buffers of a peer that does not read: the writer
      // stops advancing. Waiting for "no progress" is a settle wait on the same condition.
      std::unique_lock l(m);
      int last = -1;
      while (started != last) {
        last = started;
        cv.wait_for(l, 1500ms, [&] { return started != last || writerDone; });
        ASSERT_FALSE(writerDone) << "the peer kept reading";
      }
    }
    stop = true;  // the writer makes no further call once its stuck one returns
    if (destroy) {
      ReturnsWithin(30s, "destroying the client", [&] { client.reset(); });
    } else {
      ReturnsWithin(30s, "SetActive(false)", [&] { client->SetActive(false); });
      EXPECT_FALSE(client->Active());
      EXPECT_EQ(r.Count("disconnect:"), 1u) << r.Dump();
    }
    writer.join();
    client.reset();
  }
}

// A heartbeat tick that is running when the client is destroyed is joined before the client
// and its connection go: the destructor returns only after the tick has ended.
TEST(ClientLifecycle, DestroyingTheClientJoinsARunningHeartBeatTick) {
  test::NodePeer peer("ws-peer.js");
  std::mutex m;
  std::condition_variable cv;
  bool inTick = false, destroyed = false, tickSawDestroyed = false, tickEnded = false;
  auto client = std::make_unique<TqzvWebSocketClient>();
  client->HeartBeat().SetEnabled(true);
  client->HeartBeat().SetInterval(1);
  client->OnBeforeHeartBeat = [&](TqzvWSClient*, TqzvWSConnection* c, bool&) {
    std::unique_lock l(m);
    if (inTick) return;
    inTick = true;
    cv.notify_all();
    // Waits for the destructor to return, which it must not do while this tick runs; the
    // deadline only ends the wait for a destructor that joins.
    cv.wait_for(l, 2s, [&] { return destroyed; });
    tickSawDestroyed = destroyed;
    tickEnded = true;
    // The rest of the tick (the ping) uses the client and this connection.
    (void)c->Protocol();
  };
  client->SetURL(peer.Url());
  ASSERT_TRUE(client->Connect(5000));
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inTick; }));
  }
  client.reset();
  bool endedBeforeReturn;
  {
    std::lock_guard l(m);
    endedBeforeReturn = tickEnded;
    destroyed = true;
  }
  cv.notify_all();
  EXPECT_TRUE(endedBeforeReturn);
  std::lock_guard l(m);
  EXPECT_FALSE(tickSawDestroyed);
}

// neSynchronous: the read thread waits inside the connection (delivering a message) while the
// main thread runs the message handler. A heartbeat timeout ends the connection meanwhile and
// its disconnect drain runs in that handler's pump: the connection must outlive the read
// thread's stay in it (the sanitizer builds see a use after free otherwise).
TEST(ClientLifecycle, DeferredModeNeverFreesAConnectionItsReadThreadIsIn) {
  RegisterMainThread();
  test::NodePeer peer("ws-peer.js", {"--no-pong"});
  Recorder r;
  {
    TqzvWebSocketClient client;
    Wire(client, r);
    client.SetNotifyEvents(TwsNotifyEvent::neSynchronous);
    client.HeartBeat().SetEnabled(true);
    client.HeartBeat().SetInterval(1);
    client.HeartBeat().SetTimeout(1);
    bool inMessage = false;
    client.OnMessage = [&](TqzvWSConnection*, const std::string& t) {
      r.Add("message:" + t);
      if (inMessage) return;
      inMessage = true;
      // The read thread is inside the connection, waiting for this handler.
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      while (r.Count("disconnect:") == 0 && std::chrono::steady_clock::now() < deadline)
        ProcessMainThreadQueue(50);
    };
    client.SetURL(peer.Url());
    client.SetActive(true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (r.Count("connect") == 0 && std::chrono::steady_clock::now() < deadline)
      ProcessMainThreadQueue(50);
    ASSERT_EQ(r.Count("connect"), 1u) << r.Dump();
    client.WriteData("hello");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (r.Count("disconnect:") == 0 && std::chrono::steady_clock::now() < end)
      ProcessMainThreadQueue(50);
    ASSERT_EQ(r.Count("disconnect:"), 1u) << r.Dump();
    ASSERT_GE(r.Count("message:hello"), 1u) << r.Dump();
    // Let the read thread leave the connection before the client goes.
    for (int i = 0; i < 5; ++i) ProcessMainThreadQueue(20);
  }
  while (ProcessMainThreadQueue(0) > 0) {
  }
}

// A layer over the socket that makes the nth Send, or the nth Receive that got bytes, fail
// (0: never), and counts both.
class FailAtNthLayer final : public platform::ByteStream {
 public:
  FailAtNthLayer(platform::ByteStreamPtr lower, int failSendAt, int failReceiveAt)
      : lower_(std::move(lower)), failSendAt_(failSendAt), failReceiveAt_(failReceiveAt) {}
  void Send(std::span<const uint8_t> data) override {
    if (++sends_ == failSendAt_) throw EIdSocketError("Socket Error # 104 injected send failure");
    lower_->Send(data);
  }
  size_t Receive(std::string& out, size_t max, int timeoutMs) override {
    const size_t n = lower_->Receive(out, max, timeoutMs);
    if (n > 0 && ++receives_ == failReceiveAt_) {
      out.resize(out.size() - n);
      throw EIdSocketError("Socket Error # 104 injected receive failure");
    }
    return n;
  }
  bool HasPending() const override { return lower_->HasPending(); }
  void Close() override { lower_->Close(); }
  bool IsOpen() const override { return lower_->IsOpen(); }
  int Handle() const override { return lower_->Handle(); }
  int Sends() const { return sends_.load(); }
  int Receives() const { return receives_.load(); }

 private:
  platform::ByteStreamPtr lower_;
  const int failSendAt_, failReceiveAt_;
  std::atomic<int> sends_{0}, receives_{0};
};

// For n = 1, 2, ...: the nth write, then the nth read, of the handshake and the message path
// fails, until a run gets through without reaching n. Every run that connected ends in exactly
// one disconnect event, and nothing hangs (the sanitizer builds also check for leaks).
TEST(ClientLifecycle, FailureAtEveryWriteAndReadEndsInExactlyOneDisconnect) {
  test::NodePeer peer("ws-peer.js");
  for (const bool reads : {false, true}) {
    bool completed = false;
    for (int n = 1; n <= 40 && !completed; ++n) {
      SCOPED_TRACE(std::string(reads ? "read " : "write ") + std::to_string(n));
      Recorder r;
      std::atomic<FailAtNthLayer*> layer{nullptr};
      auto client = std::make_unique<TqzvWebSocketClient>();
      Wire(*client, r);
      client->SetTLSLayerBuilder([&](const TqzvWSTLS_Options&, const std::string&) {
        return TqzvLayerFactory([&, n](platform::ByteStreamPtr lower, const std::string&,
                                       uint16_t) -> platform::ByteStreamPtr {
          auto l = std::make_unique<FailAtNthLayer>(std::move(lower), reads ? 0 : n, reads ? n : 0);
          layer = l.get();
          return l;
        });
      });
      // "wss" puts the layer over the socket; the layer itself passes the bytes as they are.
      client->SetURL("wss://127.0.0.1:" + std::to_string(peer.Port()) + "/");
      if (client->Connect(10000)) {
        client->WriteData("hello");
        client->WriteData("!send bye");
        EXPECT_TRUE(r.WaitCount("message:bye", 1, 10s) || r.WaitCount("disconnect:", 1, 10s))
            << r.Dump();
      } else {
        EXPECT_TRUE(r.WaitCount("disconnect:", 1, 10s)) << r.Dump();
      }
      const FailAtNthLayer* l = layer.load();
      ASSERT_NE(l, nullptr);
      completed = (reads ? l->Receives() : l->Sends()) < n;
      ReturnsWithin(30s, "SetActive(false)", [&] { client->SetActive(false); });
      ReturnsWithin(30s, "destroying the client", [&] { client.reset(); });
      EXPECT_EQ(r.Count("disconnect:"), 1u) << r.Dump();
      if (completed) {
        EXPECT_EQ(r.Count("message:hello"), 1u) << r.Dump();
        EXPECT_EQ(r.Count("message:bye"), 1u) << r.Dump();
      }
    }
    EXPECT_TRUE(completed) << (reads ? "reads" : "writes") << ": no run got through";
  }
}

TEST(ClientLifecycle, LoadBalancerServerListPicksAParsableEntry) {
  test::NodePeer peer("ws-peer.js");
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  TqzvWSLoadBalancerClient_Options lb;
  lb.SetEnabled(true);
  lb.SetServers({"ws:127.0.0.1:" + std::to_string(peer.Port())});
  client.SetLoadBalancer(lb);
  client.SetHost("unused.invalid");
  ASSERT_TRUE(client.Connect(5000)) << r.Dump();
  EXPECT_EQ(client.Host(), "127.0.0.1");
  EXPECT_EQ(client.Port(), peer.Port());
}

TEST(ClientLifecycle, PingTimeStampHasSeventeenDigits) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 678ms;
  EXPECT_EQ(PingTimeStampText(t), "20240102030405678");
}

}  // namespace
}  // namespace qzv
