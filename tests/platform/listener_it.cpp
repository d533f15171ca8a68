// The listening server on loopback: contexts per accepted socket, execute loop, list walking,
// shutdown with connected peers, limits and errors.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qzvBase_Exceptions.h"
#include "qzvPlatform_Listener.h"

namespace qzv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Views the string's bytes as the span that Send takes, with no copy.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Calls Receive with 100 ms waits until n bytes arrive or 5 s pass. A short result then shows up
// in the comparison instead of hanging the test.
std::string ReceiveN(ByteStream& s, size_t n) {
  std::string out;
  auto start = Clock::now();
  while (out.size() < n && Clock::now() - start < 5s) s.Receive(out, n - out.size(), 100);
  return out;
}

// Expects the peer to close: Receive reports a clean close within 5 s.
bool SeesClose(ByteStream& s) {
  std::string out;
  auto start = Clock::now();
  // Received bytes are thrown away: only an exception that ends the loop counts as a close, and
  // returning after 5 s gives false.
  try {
    while (Clock::now() - start < 5s) s.Receive(out, 100, 100);
  } catch (const EIdConnClosedGracefully&) {
    return true;
  } catch (const EIdSocketError&) {
    return true;  // a reset is a close too
  }
  return false;
}

// Shared by the server's threads and the test. Every field is guarded by mu, every change notifies
// cv, and WaitUntil returns the predicate's value after waiting at most 5 s.
struct Counters {
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0, disconnects = 0;
  std::vector<std::string> errors;
  std::string peerIP;
  template <class P>
  bool WaitUntil(P p) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, p);
  }
};

// OnExecute runs again and again for each context. A pass waits up to 10 ms only when nothing is
// buffered, echoes all buffered bytes, throws on "boom" to reach OnException, and ends through
// CheckForDisconnect once the peer has closed and the buffer is drained.
void EchoServer(TcpListener& server, Counters& n) {
  server.OnConnect = [&](TcpContext& c) {
    std::lock_guard l(n.mu);
    ++n.connects;
    n.peerIP = c.Binding()->PeerIP();
    // The context's data is checked on disconnect, which shows it stays with the same context for
    // its whole life.
    c.SetData(&n);
    n.cv.notify_all();
  };
  server.OnExecute = [](TcpContext& c) {
    IOHandler& io = c.Connection();
    if (io.InputBufferIsEmpty()) io.CheckForDataOnSource(10);
    std::string got;
    io.ReadBufferedBytes(got, SIZE_MAX);
    if (got == "boom") throw EIdException("handler failed");
    if (!got.empty()) io.Write(std::string_view(got));
    io.CheckForDisconnect(true, false);
  };
  server.OnDisconnect = [&](TcpContext& c) {
    std::lock_guard l(n.mu);
    EXPECT_EQ(c.Data(), &n);
    ++n.disconnects;
    n.cv.notify_all();
  };
  server.OnException = [&](TcpContext&, const std::exception& e) {
    std::lock_guard l(n.mu);
    n.errors.push_back(e.what());
    n.cv.notify_all();
  };
}

// One listener on an IPv4 and an IPv6 loopback binding, with BoundPort indexed by binding. The
// test is skipped where IPv6 cannot be bound.
TEST(TcpListener, ServesEachSocketInItsOwnContextOnEveryBinding) {
  Counters n;  // outlives the server, whose threads report into it
  TcpListener server;
  server.Bindings().push_back({"127.0.0.1", 0, TIdIPVersion::Id_IPv4});
  server.Bindings().push_back({"::1", 0, TIdIPVersion::Id_IPv6});
  EchoServer(server, n);
  int startups = 0;
  server.OnStartup = [&] { ++startups; };
  try {
    server.SetActive(true);
  } catch (const EIdSocketError&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  EXPECT_EQ(startups, 1);
  auto a = TcpSocket::Connect({"127.0.0.1", server.BoundPort(0), TIdIPVersion::Id_IPv4, 2000});
  auto b = TcpSocket::Connect({"::1", server.BoundPort(1), TIdIPVersion::Id_IPv6, 2000});
  a->Send(Bytes("ping-a"));
  b->Send(Bytes("ping-b"));
  EXPECT_EQ(ReceiveN(*a, 6), "ping-a");
  EXPECT_EQ(ReceiveN(*b, 6), "ping-b");
  ASSERT_TRUE(n.WaitUntil([&] { return n.connects == 2; }));
  EXPECT_EQ(server.ContextCount(), 2u);

  // Writing to every context through the locked list (a broadcast).
  auto list = server.LockList();
  for (TcpContext* c : list) c->Connection().Write(std::string_view("all"));
  server.UnlockList();
  EXPECT_EQ(ReceiveN(*a, 3), "all");
  EXPECT_EQ(ReceiveN(*b, 3), "all");

  // A peer that closes ends its context.
  a->Close();
  ASSERT_TRUE(n.WaitUntil([&] { return n.disconnects == 1; }));
  // The context count is polled because it may fall only after OnDisconnect has been reported.
  auto start = Clock::now();
  while (server.ContextCount() != 1 && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server.ContextCount(), 1u);

  // Deactivating closes the remaining peer and waits for its thread.
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  // Read right after SetActive(false) returns, which shows that deactivation waits for the last
  // OnDisconnect.
  EXPECT_EQ(n.disconnects, 2);
  EXPECT_TRUE(SeesClose(*b));
  std::lock_guard l(n.mu);
  EXPECT_TRUE(n.errors.empty());
}

TEST(TcpListener, AHandlerErrorGoesToOnExceptionAndEndsTheConnection) {
  Counters n;
  TcpListener server;
  server.Bindings().push_back({"127.0.0.1", 0, TIdIPVersion::Id_IPv4});
  EchoServer(server, n);
  server.SetActive(true);
  auto a = TcpSocket::Connect({"127.0.0.1", server.BoundPort(), TIdIPVersion::Id_IPv4, 2000});
  EXPECT_EQ(n.WaitUntil([&] { return n.connects == 1; }), true);
  EXPECT_EQ(n.peerIP, "127.0.0.1");
  a->Send(Bytes("boom"));
  ASSERT_TRUE(n.WaitUntil([&] { return n.disconnects == 1; }));
  EXPECT_TRUE(SeesClose(*a));
  std::lock_guard l(n.mu);
  EXPECT_EQ(n.errors, std::vector<std::string>{"handler failed"});
}

// With one connection allowed, the second peer is closed by the server while the first goes on
// echoing, and only one connect is counted.
TEST(TcpListener, MaxConnectionsTurnsAwayTheNextPeer) {
  Counters n;
  TcpListener server;
  server.Bindings().push_back({"127.0.0.1", 0, TIdIPVersion::Id_IPv4});
  server.SetMaxConnections(1);
  EchoServer(server, n);
  server.SetActive(true);
  auto a = TcpSocket::Connect({"127.0.0.1", server.BoundPort(), TIdIPVersion::Id_IPv4, 2000});
  ASSERT_TRUE(n.WaitUntil([&] { return n.connects == 1; }));
  auto b = TcpSocket::Connect({"127.0.0.1", server.BoundPort(), TIdIPVersion::Id_IPv4, 2000});
  EXPECT_TRUE(SeesClose(*b));
  a->Send(Bytes("still"));
  EXPECT_EQ(ReceiveN(*a, 5), "still");
  EXPECT_EQ(n.connects, 1);
}

// Binding a port already in use throws and leaves the listener inactive, and an unparsable address
// throws as well.
TEST(TcpListener, ABindingThatCannotBeBoundFailsActivation) {
  TcpListener first;
  first.Bindings().push_back({"127.0.0.1", 0, TIdIPVersion::Id_IPv4});
  first.SetActive(true);
  TcpListener second;
  second.Bindings().push_back({"127.0.0.1", first.BoundPort(), TIdIPVersion::Id_IPv4});
  EXPECT_THROW(second.SetActive(true), EIdSocketError);
  EXPECT_FALSE(second.Active());
  second.Bindings()[0].ip = "not-an-address";
  second.Bindings()[0].port = 0;
  EXPECT_THROW(second.SetActive(true), EIdSocketError);
}

}  // namespace
}  // namespace qzv::platform
