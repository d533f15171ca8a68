// The TCP client and its read thread against real sockets on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "BlockWatch.h"
#include "EventRecorder.h"
#include "LoopbackServer.h"
#include "qzvBase_Exceptions.h"
#include "qzvTCP_Client.h"

namespace qzv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::LoopbackServer;

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Collects what the client's read thread reports.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::string received;
  int reads = 0;
  int cycles = 0;
  std::vector<std::string> errors;  // "ClassName: message"
  bool readOnReadThread = true;
  int downs = 0;

  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, pred);
  }

  // Wires the client: OnRead takes every buffered byte.
  void Attach(TqzvIdTCPClient& c, bool consume = true) {
    c.OnThread = [this](TqzvIdTCPClient*) {
      std::lock_guard l(mu);
      ++cycles;
      cv.notify_all();
    };
    c.OnRead = [this, consume](TqzvIdTCPClient* s) {
      std::string got;
      if (consume) s->IOHandler().ReadBufferedBytes(got, SIZE_MAX);
      std::lock_guard l(mu);
      if (!s->TCPRead() || !s->TCPRead()->IsCurrentThread()) readOnReadThread = false;
      received += got;
      ++reads;
      cv.notify_all();
    };
    c.OnReadException = [this](TqzvIdTCPClient*, const std::exception& e) {
      auto* q = dynamic_cast<const Exception*>(&e);
      std::lock_guard l(mu);
      errors.push_back(std::string(q ? q->ClassName() : "std::exception") + ": " + e.what());
      cv.notify_all();
    };
    c.OnStatus = [this](TqzvIdTCPClient*, platform::TIdStatus st) {
      std::lock_guard l(mu);
      if (st == platform::TIdStatus::hsDisconnected) ++downs;
      cv.notify_all();
    };
  }
};

void Configure(TqzvIdTCPClient& c, uint16_t port, const char* host = "127.0.0.1",
               platform::TIdIPVersion v = platform::TIdIPVersion::Id_IPv4) {
  c.SetHost(host);
  c.SetPort(port);
  c.SetIPVersion(v);
  c.SetConnectTimeout(2000);
}

void WriteText(TqzvIdTCPClient& c, std::string_view text) {
  c.IOHandler().Write(text);
}

bool WaitFinished(TqzvTCPReadThread* t, int ms = 5000) {
  auto start = Clock::now();
  while (!t->Finished() && MsSince(start) < ms) std::this_thread::sleep_for(1ms);
  return t->Finished();
}

// A server handler that sends text, then closes cleanly.
LoopbackServer::Handler SendAndClose(std::string text) {
  return [text](int fd) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
  };
}

TEST(TcpClient, ConnectToAClosedPortFailsFastAndLeavesNothingRunning) {
  test::ClosedPort closed;
  TqzvIdTCPClient c;
  Configure(c, closed.Port());
  bool connectedFired = false;
  c.OnConnected = [&](TqzvIdTCPClient*) { connectedFired = true; };
  EXPECT_THROW(c.Connect(), EIdSocketError);
  EXPECT_FALSE(connectedFired);
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.TCPRead(), nullptr);
}

class TcpClientFamily : public ::testing::TestWithParam<bool> {};

TEST_P(TcpClientFamily, EchoReachesOnReadOnTheReadThread) {
  const bool v6 = GetParam();
  std::unique_ptr<LoopbackServer> server;
  try {
    server = std::make_unique<LoopbackServer>(LoopbackServer::Echo, v6);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no loopback for this family";
  }
  TqzvIdTCPClient c;
  Configure(c, server->Port(), v6 ? "::1" : "127.0.0.1",
            v6 ? platform::TIdIPVersion::Id_IPv6 : platform::TIdIPVersion::Id_IPv4);
  c.SetUseNagle(false);
  Events ev;
  ev.Attach(c);
  bool threadAtConnected = true;
  std::thread::id connectedOn;
  c.OnConnected = [&](TqzvIdTCPClient* s) {
    connectedOn = std::this_thread::get_id();
    threadAtConnected = s->TCPRead() != nullptr;
    WriteText(*s, "hello ");  // written before the read thread exists (the handshake request)
  };
  c.Connect();
  EXPECT_EQ(connectedOn, std::this_thread::get_id());
  EXPECT_FALSE(threadAtConnected);
  ASSERT_TRUE(c.Connected());
  ASSERT_NE(c.Socket(), nullptr);
  EXPECT_EQ(c.Socket()->PeerPort(), server->Port());
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ::getsockopt(c.Socket()->Handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);  // UseNagle false

  WriteText(c, "world");
  ASSERT_TRUE(ev.WaitUntil([&] { return ev.received == "hello world"; })) << ev.received;
  EXPECT_TRUE(ev.readOnReadThread);
  EXPECT_TRUE(ev.errors.empty());
  c.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpClientFamily, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "IPv6" : "IPv4"); });

TEST(TcpClient, AConnectionDroppedByTheConnectedHandlerGetsNoReadThread) {
  LoopbackServer server(LoopbackServer::Echo);
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  Events ev;
  ev.Attach(c);
  c.OnConnected = [](TqzvIdTCPClient* s) { s->Disconnect(); };  // e.g. the request failed
  c.Connect();
  EXPECT_EQ(c.TCPRead(), nullptr);
  EXPECT_FALSE(c.Connected());
  std::lock_guard l(ev.mu);
  EXPECT_TRUE(ev.errors.empty());
  EXPECT_EQ(ev.downs, 1);
}

TEST(TcpClient, KeepAliveDefaultsReachTheSocket) {
  LoopbackServer server([](int) {});
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  c.Connect();
  TqzvTCPKeepAlive ka;
  ka.SetEnabled(true);
  c.Socket()->SetKeepAliveValues(ka.Enabled(), ka.Time(), ka.Interval());
  const int fd = c.Socket()->Handle();
  auto get = [fd](int level, int name) {
    int v = -1;
    socklen_t l = sizeof v;
    ::getsockopt(fd, level, name, &v, &l);
    return v;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 7200);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  c.Disconnect();
}

TEST(TcpClient, PeerCloseGivesExactlyOneSilentReadExceptionAndEndsTheThread) {
  LoopbackServer server(SendAndClose("bye"));
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  Events ev;
  ev.Attach(c);
  c.Connect();
  TqzvTCPReadThread* t = c.TCPRead();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(ev.WaitUntil([&] { return !ev.errors.empty(); }));
  ASSERT_TRUE(WaitFinished(t));
  {
    std::lock_guard l(ev.mu);
    EXPECT_EQ(ev.received, "bye");  // the data before the close was delivered first
    ASSERT_EQ(ev.errors.size(), 1u);
    EXPECT_EQ(ev.errors[0], "EIdConnClosedGracefully: Connection Closed Gracefully.");
    EXPECT_EQ(ev.downs, 1);
  }
  EXPECT_FALSE(c.Connected());
  // Nothing more arrives after the thread ended.
  EXPECT_FALSE(ev.WaitUntil([&] { return ev.errors.size() > 1; }, 50ms));
}

TEST(TcpClient, ResetByThePeerIsReportedOnceWithTheSocketError) {
  LoopbackServer server([](int fd) {
    char b;
    ::recv(fd, &b, 1, 0);  // wait until the client writes, then reset
    linger lg{1, 0};       // closing with a zero linger time sends RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // Swap the socket for /dev/null: the socket closes now, the server's own close later
    // closes only the stand-in.
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(devnull, fd);
    ::close(devnull);
  });
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  Events ev;
  ev.Attach(c);
  c.Connect();
  WriteText(c, "x");
  ASSERT_TRUE(ev.WaitUntil([&] { return !ev.errors.empty(); }));
  ASSERT_TRUE(WaitFinished(c.TCPRead()));
  std::lock_guard l(ev.mu);
  ASSERT_EQ(ev.errors.size(), 1u);
  EXPECT_EQ(ev.errors[0].rfind("EIdSocketError: Socket Error # 104 ", 0), 0u) << ev.errors[0];
}

TEST(TcpClient, DisconnectWhileTheThreadWaitsReturnsAfterItEnded) {
  LoopbackServer server([](int) {});  // keeps the socket open, sends nothing
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  Events ev;
  ev.Attach(c);
  c.Connect();
  TqzvTCPReadThread* t = c.TCPRead();
  ASSERT_TRUE(ev.WaitUntil([&] { return ev.cycles >= 1; }));  // asleep in its wait for input
  c.Disconnect();
  EXPECT_TRUE(t->Finished());  // already ended when Disconnect returned
  EXPECT_FALSE(c.Connected());
  EXPECT_FALSE(c.IOHandler().Opened());
  std::lock_guard l(ev.mu);
  EXPECT_TRUE(ev.errors.empty());  // a local disconnect reports no read failure
  EXPECT_EQ(ev.downs, 1);
}

TEST(TcpClient, DisconnectEndsACallbackBlockedInAWaitingRead) {
  // A server that stalls in the middle of its header block; the callback reads header lines
  // without a read time-out, as a handshake does.
  LoopbackServer server([](int fd) { ::send(fd, "HTTP/1.1 101 OK\r\nUpg", 20, MSG_NOSIGNAL); });
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  test::BlockWatch inCapture;
  std::string failure;
  c.OnRead = [&](TqzvIdTCPClient* s) {
    std::vector<std::string> lines;
    inCapture.Mark();
    try {
      s->IOHandler().Capture(lines, 65536, -1);
    } catch (const Exception& e) {
      failure = e.ClassName();
    }
  };
  c.Connect();
  ASSERT_TRUE(inCapture.WaitBlocked(5000ms));
  TqzvTCPReadThread* t = c.TCPRead();
  c.Disconnect();
  EXPECT_TRUE(t->Finished());
  EXPECT_EQ(failure, "EIdClosedSocket");
}

TEST(TcpClient, DisconnectWaitsForARunningCallbackBeforeClearingTheInput) {
  // A callback busy with something other than the socket (here: a latch that a third thread
  // opens) must end before Disconnect clears the input buffer it may still parse. The latch
  // opens when Disconnect has returned, or after a few seconds when it has not.
  LoopbackServer server(LoopbackServer::Echo);
  std::mutex mu;
  std::condition_variable cv;
  bool inCallback = false, open = false, returned = false, ended = false;
  size_t seenBuffered = 0;
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  c.OnRead = [&](TqzvIdTCPClient* s) {
    std::unique_lock l(mu);
    if (inCallback) return;
    inCallback = true;
    cv.notify_all();
    cv.wait_for(l, 20s, [&] { return open; });
    seenBuffered = s->IOHandler().InputBufferSize();
    ended = true;
  };
  c.Connect();
  TqzvTCPReadThread* t = c.TCPRead();
  WriteText(c, "x");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inCallback; }));
  }
  std::thread opener([&] {
    std::unique_lock l(mu);
    cv.wait_for(l, 4s, [&] { return returned; });
    open = true;
    cv.notify_all();
  });
  c.Disconnect();
  bool endedBeforeReturn;
  {
    std::lock_guard l(mu);
    endedBeforeReturn = ended;
    returned = true;
  }
  cv.notify_all();
  opener.join();
  EXPECT_TRUE(endedBeforeReturn);  // joined, not given up on
  EXPECT_TRUE(t->Finished());
  EXPECT_EQ(seenBuffered, 1u);  // the input was still there while the callback ran
  EXPECT_TRUE(c.IOHandler().InputBufferIsEmpty());  // and cleared afterwards
  EXPECT_FALSE(c.Connected());
}

TEST(TcpClient, DisconnectFromInsideOnReadDoesNotWaitForItself) {
  LoopbackServer server(LoopbackServer::Echo);
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  std::atomic<bool> returned{false};
  c.OnRead = [&](TqzvIdTCPClient* s) {
    s->Disconnect();
    returned = true;
  };
  c.Connect();
  WriteText(c, "x");
  ASSERT_TRUE(WaitFinished(c.TCPRead()));
  EXPECT_TRUE(returned);
  EXPECT_FALSE(c.Connected());
}

TEST(TcpClient, AClientFreedFromInsideItsOwnOnReadLetsTheThreadEndOnItsOwn) {
  LoopbackServer server(LoopbackServer::Echo);
  auto* c = new TqzvIdTCPClient;
  Configure(*c, server.Port());
  std::mutex mu;
  std::condition_variable cv;
  bool freed = false;
  c->OnRead = [&](TqzvIdTCPClient* s) {
    delete s;  // as a reconnect from the read thread disposes of the old client
    std::lock_guard l(mu);
    freed = true;
    cv.notify_all();
  };
  c->Connect();
  WriteText(*c, "x");
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return freed; }));
  // The thread object deletes itself once the callback has returned; the sanitizer build
  // reports any touch of the freed client.
}

TEST(TcpClient, ReconnectUsesAFreshThreadAndNoStaleInput) {
  LoopbackServer server(LoopbackServer::Echo);
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  Events first;
  first.Attach(c, /*consume=*/false);  // leaves what arrives in the input buffer
  c.Connect();
  TqzvTCPReadThread* t1 = c.TCPRead();
  WriteText(c, "stale");
  ASSERT_TRUE(first.WaitUntil([&] { return first.reads >= 1; }));
  const uint32_t id1 = t1->FThreadId.load();
  c.Disconnect();
  EXPECT_TRUE(t1->Finished());
  EXPECT_TRUE(c.IOHandler().InputBufferIsEmpty());  // cleared by Disconnect

  Events second;
  second.Attach(c);
  c.Connect();
  TqzvTCPReadThread* t2 = c.TCPRead();
  ASSERT_NE(t2, nullptr);
  WriteText(c, "fresh");
  ASSERT_TRUE(second.WaitUntil([&] { return second.received == "fresh"; })) << second.received;
  EXPECT_NE(t2->FThreadId.load(), id1);
  EXPECT_FALSE(t2->Finished());
  c.Disconnect();
}

TEST(TcpClient, AnEarlyTerminateIsIgnoredInDefaultModeAndTheSocketCloseEndsTheThread) {
  auto [mine, peer] = platform::SocketPair();
  TqzvIdTCPClient c;
  c.IOHandler().Open(std::move(mine), nullptr);
  Events ev;
  TqzvTCPReadThread t(&c, TqzvTCPMode::tcpmDefault);
  t.FOnReadMessage = [&](TqzvIdTCPClient* s) {
    std::string got;
    s->IOHandler().ReadBufferedBytes(got, SIZE_MAX);
    std::lock_guard l(ev.mu);
    ev.received += got;
    ev.cv.notify_all();
  };
  t.FOnReadException = [&](TqzvIdTCPClient*, const std::exception& e) {
    std::lock_guard l(ev.mu);
    ev.errors.push_back(e.what());
    ev.cv.notify_all();
  };
  t.Terminate();  // before the first cycle
  EXPECT_FALSE(t.Terminated());
  t.FReadSocket = true;
  t.Start();
  peer->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("alive"), 5));
  ASSERT_TRUE(ev.WaitUntil([&] { return ev.received == "alive"; }));
  EXPECT_FALSE(t.Finished());
  peer->Close();
  ASSERT_TRUE(ev.WaitUntil([&] { return !ev.errors.empty(); }));
  EXPECT_TRUE(WaitFinished(&t));
  EXPECT_EQ(ev.errors.size(), 1u);

  // In the commands mode the same request is passed on.
  TqzvTCPReadThread t2(&c, TqzvTCPMode::tcpmCommands);
  t2.Terminate();
  EXPECT_TRUE(t2.Terminated());
}

TEST(TcpClient, CommandsModeKeepsOneThreadAcrossConnections) {
  LoopbackServer server(LoopbackServer::Echo);
  Events ev;  // outlives the client: its thread runs until the client is destroyed
  TqzvIdTCPClient c;
  c.SetTCPMode(TqzvTCPMode::tcpmCommands);
  Configure(c, server.Port());
  ev.Attach(c);
  c.Connect();
  TqzvTCPReadThread* t = c.TCPRead();
  WriteText(c, "one");
  ASSERT_TRUE(ev.WaitUntil([&] { return ev.received == "one"; }));
  c.Disconnect();
  EXPECT_FALSE(t->FReadSocket.load());
  EXPECT_FALSE(t->Finished());
  {
    std::lock_guard l(ev.mu);
    EXPECT_TRUE(ev.errors.empty());  // switched off before the close: nothing to report
  }
  // Quick reconnects: a cycle of the thread that began on the connection before (and fails on
  // its closed socket) reports nothing and leaves the new connection read.
  std::string expected = "one";
  for (int i = 0; i < 20; ++i) {
    c.Connect();
    EXPECT_EQ(c.TCPRead(), t);
    const std::string m = "<" + std::to_string(i) + ">";
    WriteText(c, m);
    expected += m;
    ASSERT_TRUE(ev.WaitUntil([&] { return ev.received == expected; })) << i;
    c.Disconnect();
  }
  std::lock_guard l(ev.mu);
  EXPECT_TRUE(ev.errors.empty());
}

// A pass-through layer that records the order in which layers were stacked.
class TagLayer : public platform::ByteStream {
 public:
  TagLayer(platform::ByteStreamPtr lower, std::string tag) : lower_(std::move(lower)), tag_(tag) {}
  void Send(std::span<const uint8_t> d) override { lower_->Send(d); }
  size_t Receive(std::string& out, size_t max, int t) override {
    return lower_->Receive(out, max, t);
  }
  void Close() override { lower_->Close(); }
  bool IsOpen() const override { return lower_->IsOpen(); }
  int Handle() const override { return lower_->Handle(); }

 private:
  platform::ByteStreamPtr lower_;
  std::string tag_;
};

TEST(TcpClient, LayersStackInOrderWithTheTargetAndAFailingLayerFailsTheConnect) {
  LoopbackServer server(LoopbackServer::Echo);
  TqzvIdTCPClient c;
  // The socket goes to the "proxy" (the echo server); the layers get the target.
  Configure(c, 4242, "target.example");
  c.SetProxyAddress("127.0.0.1", server.Port());
  std::vector<std::string> order;
  c.AddLayer([&](platform::ByteStreamPtr lower, const std::string& host, uint16_t port) {
    order.push_back("tunnel " + host + ":" + std::to_string(port));
    return std::make_unique<TagLayer>(std::move(lower), "tunnel");
  });
  c.AddLayer([&](platform::ByteStreamPtr lower, const std::string& host, uint16_t) {
    order.push_back("tls " + host);
    return std::make_unique<TagLayer>(std::move(lower), "tls");
  });
  Events ev;
  ev.Attach(c);
  c.Connect();
  EXPECT_EQ(order, (std::vector<std::string>{"tunnel target.example:4242", "tls target.example"}));
  ASSERT_NE(c.Socket(), nullptr);  // the binding is still the bottom socket
  WriteText(c, "through");
  ASSERT_TRUE(ev.WaitUntil([&] { return ev.received == "through"; }));
  c.Disconnect();

  c.ClearLayers();
  c.AddLayer([](platform::ByteStreamPtr, const std::string&, uint16_t) -> platform::ByteStreamPtr {
    throw EIdOSSLError("handshake failed");
  });
  EXPECT_THROW(c.Connect(), EIdOSSLError);
  EXPECT_FALSE(c.Connected());
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string TempPath(const char* name) {
  return ::testing::TempDir() + name + std::to_string(::getpid()) + ".log";
}

TEST(TcpClientLog, WritesStatusAndTrafficLinesWithSecretsMasked) {
  LoopbackServer server(LoopbackServer::Echo);
  const std::string path = TempPath("qzv_tcp_log_");
  std::remove(path.c_str());
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  TqzvTCPLogFile log;
  log.SetEnabled(true);
  log.SetFileName(path);
  c.ApplyIntercepts(log, TqzvTCPThrottle{});
  EXPECT_EQ(c.Intercept(), &c.LogFile());
  Events ev;
  ev.Attach(c);
  const std::string request =
      "GET /chat HTTP/1.1\r\nHost: h\r\nauthorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n";
  c.OnConnected = [&](TqzvIdTCPClient* s) {
    s->IOHandler().WriteBufferOpen();
    s->IOHandler().Write(std::string_view(request));
    s->IOHandler().WriteBufferClose();
  };
  c.Connect();
  ASSERT_TRUE(ev.WaitUntil([&] { return ev.received == request; }));
  c.Disconnect();
  // A second connection appends.
  c.OnConnected = nullptr;
  c.ApplyIntercepts(log, TqzvTCPThrottle{});
  c.Connect();
  c.Disconnect();

  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("dXNlcjpzZWNyZXQ="), std::string::npos) << text;
  EXPECT_EQ(text.rfind("Stat Connected.\r\n", 0), 0u) << text;
  const std::regex sent(
      "Sent \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: GET /chat HTTP/1\\.1\r\nHost: h\r\n"
      "authorization: \\*\\*\\*\\*\\*\\*\\*\\*\r\n\r\n\r\n");
  EXPECT_TRUE(std::regex_search(text, sent)) << text;
  EXPECT_NE(text.find("Recv "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 20), "Stat Disconnected.\r\n");
  size_t connects = 0;
  for (size_t p = text.find("Stat Connected."); p != std::string::npos;
       p = text.find("Stat Connected.", p + 1)) {
    ++connects;
  }
  EXPECT_EQ(connects, 2u);
  std::remove(path.c_str());
}

TEST(TcpClientThrottle, LimitsBothDirectionsAndChainsTheLog) {
  LoopbackServer server(LoopbackServer::Echo);
  const std::string path = TempPath("qzv_tcp_throttle_");
  std::remove(path.c_str());
  TqzvIdTCPClient c;
  Configure(c, server.Port());
  TqzvTCPLogFile log;
  log.SetEnabled(true);
  log.SetFileName(path);
  TqzvTCPThrottle throttle;
  throttle.SetEnabled(true);
  throttle.SetBitsPerSec(80000);  // 10000 octets per second
  c.ApplyIntercepts(log, throttle);
  EXPECT_EQ(c.Intercept(), &c.Throttle());
  EXPECT_EQ(c.Throttle().NextIntercept(), &c.LogFile());
  Events ev;
  ev.Attach(c);
  c.Connect();
  const std::string payload(3000, 'p');
  auto start = Clock::now();
  WriteText(c, payload);  // 0.3 s out
  ASSERT_TRUE(ev.WaitUntil([&] { return ev.received.size() == payload.size(); }, 10000ms));
  // Out and back in at 10000 octets/s each: at least 0.3 s even if the directions overlap.
  EXPECT_GE(MsSince(start), 280);
  c.Disconnect();
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("Sent "), std::string::npos);
  EXPECT_NE(text.find("Recv "), std::string::npos);
  std::remove(path.c_str());

  // Neither option: no intercept at all.
  c.ApplyIntercepts(TqzvTCPLogFile{}, TqzvTCPThrottle{});
  EXPECT_EQ(c.Intercept(), nullptr);
  EXPECT_EQ(c.ActiveLogFile(), nullptr);
}

}  // namespace
}  // namespace qzv
