// The TCP socket stream against real sockets on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "BlockWatch.h"
#include "LoopbackServer.h"
#include "ParamNames.h"
#include "qzvBase_Exceptions.h"
#include "qzvPlatform_Socket.h"

namespace qzv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using test::LoopbackServer;

long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Receives until n bytes arrived or 5 s passed.
std::string ReceiveN(ByteStream& s, size_t n) {
  std::string out;
  auto start = Clock::now();
  while (out.size() < n && MsSince(start) < 5000) s.Receive(out, n - out.size(), 100);
  return out;
}

TEST(TcpSocket, ConnectToClosedLoopbackPortFailsFastWithReason) {
  test::ClosedPort closed;
  try {
    TcpSocket::Connect({"127.0.0.1", closed.Port(), TIdIPVersion::Id_IPv4, 5000});
    FAIL() << "connect succeeded";
  } catch (const EIdConnectTimeout&) {
    FAIL() << "refusal reported as a time-out";
  } catch (const EIdSocketError& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    EXPECT_STREQ(e.ClassName(), "EIdSocketError");
  }
}

TEST(TcpSocket, AnUnresolvableHostFailsWithTheResolverReason) {
  // An IPv6 literal asked for as IPv4: refused by the resolver itself, without any lookup.
  try {
    TcpSocket::Connect({"::1", 80, TIdIPVersion::Id_IPv4, 2000});
    FAIL() << "connect succeeded";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not resolve host ::1: ", 0), 0u) << e.what();
  }
}

TEST(TcpSocket, ConnectTimesOutWhenTheListenQueueIsFull) {
  // A listener that never accepts, with the smallest queue: once the queue is full the system
  // drops further SYNs, so the next connect can only time out.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  std::vector<std::unique_ptr<TcpSocket>> fillers;
  bool timedOut = false;
  long elapsed = 0;
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto start = Clock::now();
    try {
      fillers.push_back(TcpSocket::Connect({"127.0.0.1", port, TIdIPVersion::Id_IPv4, 300}));
    } catch (const EIdConnectTimeout& e) {
      timedOut = true;
      elapsed = MsSince(start);
      EXPECT_STREQ(e.ClassName(), "EIdConnectTimeout");
    }
  }
  ::close(lfd);
  ASSERT_TRUE(timedOut);
  EXPECT_GE(elapsed, 250);
}

// A connect waiting for a peer that never answers its SYN ends at once when aborted from
// another thread (long before its time-out); an abort given before the connect ends it at
// once too, and stays in force until Reset, after which a connect works again.
TEST(TcpSocket, AnAbortEndsAConnectThatWaitsForThePeer) {
  test::FullBacklogPort stuck;
  const ConnectOptions opts{"127.0.0.1", stuck.Port(), TIdIPVersion::Id_IPv4, 20000};
  ConnectAbort abort;
  EXPECT_FALSE(abort.Aborted());
  auto pending = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    try {
      TcpSocket::Connect(opts, abort);
      return std::make_pair(std::string("connected"), MsSince(start));
    } catch (const EIdConnectTimeout&) {
      return std::make_pair(std::string("timed out"), MsSince(start));
    } catch (const EIdSocketError& e) {
      return std::make_pair(std::string(e.what()), MsSince(start));
    }
  });
  // The abort comes while the connect waits (or, on a slow machine, before it began: it ends
  // the connect all the same).
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  abort.Abort();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto [outcome, ms] = pending.get();
  EXPECT_EQ(outcome, "Connect aborted.");
  EXPECT_LT(ms, 5000);
  EXPECT_TRUE(abort.Aborted());

  // Still in force: the next connect ends before it waits.
  EXPECT_THROW(TcpSocket::Connect(opts, abort), EIdSocketError);
  abort.Reset();
  EXPECT_FALSE(abort.Aborted());
  LoopbackServer server(LoopbackServer::Echo);
  auto s = TcpSocket::Connect({"127.0.0.1", server.Port(), TIdIPVersion::Id_IPv4, 5000}, abort);
  s->Send(Bytes("ping"));
  EXPECT_EQ(ReceiveN(*s, 4), "ping");
}

struct FamilyCase {
  bool ipv6;
  const char* host;
  TIdIPVersion version;
};
void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << c.host;
}

class TcpSocketFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(TcpSocketFamily, EchoesThroughALoopbackServerAndReportsItsBinding) {
  const auto& c = GetParam();
  std::unique_ptr<LoopbackServer> server;
  try {
    server = std::make_unique<LoopbackServer>(LoopbackServer::Echo, c.ipv6);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no loopback address for this family";
  }
  auto s = TcpSocket::Connect({c.host, server->Port(), c.version, 2000});
  EXPECT_EQ(s->PeerIP(), c.ipv6 ? "::1" : "127.0.0.1");
  EXPECT_EQ(s->PeerPort(), server->Port());
  EXPECT_EQ(s->LocalIP(), s->PeerIP());
  EXPECT_NE(s->LocalPort(), 0);
  EXPECT_EQ(s->IPVersion(), c.version);
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] { s->Send(Bytes(big)); });
  EXPECT_EQ(ReceiveN(*s, big.size()), big);
  writer.join();
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpSocketFamily,
                         ::testing::Values(FamilyCase{false, "127.0.0.1", TIdIPVersion::Id_IPv4},
                                           FamilyCase{false, "localhost", TIdIPVersion::Id_IPv4},
                                           FamilyCase{true, "::1", TIdIPVersion::Id_IPv6}),
                         [](const auto& i) {
                           return testsupport::CaseName(i.index, i.param.host);
                         });

TEST(TcpSocket, OptionsReachTheSocket) {
  LoopbackServer server([](int) {});
  auto s = TcpSocket::Connect({"127.0.0.1", server.Port(), TIdIPVersion::Id_IPv4, 2000});
  const int fd = s->Handle();
  auto get = [fd](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  };
  s->SetKeepAliveValues(true, 7200000, 1000);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 7200);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  s->SetKeepAliveValues(true, 1500, 2500);  // whole seconds, rounded up
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 2);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 3);
  s->SetKeepAliveValues(false, 0, 0);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 0);

  s->SetUseNagle(false);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  s->SetUseNagle(true);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 0);

  s->SetSendTimeout(1250);
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_NEAR(tv.tv_usec / 1000, 250, 10);  // the system rounds to its clock tick
}

TEST(TcpSocket, BindsTheLocalPortRange) {
  LoopbackServer server([](int) {});
  // Find a free port, release it, then ask for exactly that one.
  uint16_t free;
  {
    test::ClosedPort probe;
    free = probe.Port();
  }
  auto s =
      TcpSocket::Connect({"127.0.0.1", server.Port(), TIdIPVersion::Id_IPv4, 2000, free, free});
  EXPECT_EQ(s->LocalPort(), free);
  // The only port of the range is taken now: the next connect cannot bind.
  EXPECT_THROW(
      TcpSocket::Connect({"127.0.0.1", server.Port(), TIdIPVersion::Id_IPv4, 2000, free, free}),
      EIdSocketError);
}

TEST(TcpSocket, CloseFromAnotherThreadWakesABlockedReceive) {
  LoopbackServer server([](int) {});
  auto s = TcpSocket::Connect({"127.0.0.1", server.Port(), TIdIPVersion::Id_IPv4, 2000});
  test::BlockWatch watch;
  auto result = std::async(std::launch::async, [&] {
    std::string out;
    try {
      watch.Mark();
      s->Receive(out, 100, -1);
      return std::string("returned");
    } catch (const EIdClosedSocket&) {
      return std::string("closed");
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
  });
  ASSERT_TRUE(watch.WaitBlocked(std::chrono::seconds(5)));
  s->Close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(result.get(), "closed");
  EXPECT_FALSE(s->IsOpen());
  EXPECT_EQ(s->Handle(), -1);  // released once the reader left
  EXPECT_THROW(s->Send(Bytes("x")), EIdClosedSocket);
  s->Close();  // twice is harmless
}

TEST(TcpSocket, ASendStuckOnAPeerThatDoesNotReadEndsByCloseOrBySendTimeout) {
  LoopbackServer server([](int) {});  // never reads
  const std::string big(16 * 1024 * 1024, 'b');
  {
    auto s = TcpSocket::Connect({"127.0.0.1", server.Port(), TIdIPVersion::Id_IPv4, 2000});
    auto result = std::async(std::launch::async, [&] {
      try {
        s->Send(Bytes(big));
        return std::string("sent");
      } catch (const Exception& e) {
        return std::string(e.ClassName());
      }
    });
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    s->Close();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), "EIdClosedSocket");
  }
  {
    auto s = TcpSocket::Connect({"127.0.0.1", server.Port(), TIdIPVersion::Id_IPv4, 2000});
    s->SetSendTimeout(1000);
    auto start = Clock::now();
    try {
      s->Send(Bytes(big));
      FAIL() << "a 16 MiB send to a peer that never reads completed";
    } catch (const EIdSocketError& e) {
      EXPECT_NE(std::string(e.what()).find("Socket Error # 11 "), std::string::npos) << e.what();
    }
    // One time-out, not one for the part that got out and another for the rest.
    EXPECT_GE(MsSince(start), 900);
    EXPECT_LT(MsSince(start), 1900);
  }
}

TEST(TcpSocket, PeerCloseIsReportedAfterTheLastBytes) {
  auto [a, b] = SocketPair();
  a->Send(Bytes("last words"));
  a->Close();
  EXPECT_EQ(ReceiveN(*b, 10), "last words");
  std::string out;
  EXPECT_THROW(b->Receive(out, 10, 1000), EIdConnClosedGracefully);
  EXPECT_TRUE(b->IsOpen());  // this side has not closed
}

TEST(TcpSocket, ReceiveTimesOutWithNothingReceived) {
  auto [a, b] = SocketPair();
  std::string out;
  auto start = Clock::now();
  EXPECT_EQ(b->Receive(out, 10, 50), 0u);
  EXPECT_GE(MsSince(start), 40);
  EXPECT_EQ(b->Receive(out, 10, 0), 0u);
  EXPECT_TRUE(out.empty());
}

// Straight into the caller's memory (the rest of a large message): the bytes come in order
// whatever pieces they arrive in, a wait ends by its time-out, the peer's close reads as such,
// and a local shutdown is this side's end, never mistaken for the peer's.
TEST(TcpSocket, ReceiveIntoTakesPiecesInOrderAndTellsWhoseEndItIs) {
  auto [a, b] = SocketPair();
  std::string big(300 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::thread sender([&, a = a.get()] {
    for (size_t at = 0; at < big.size(); at += 10000)
      a->Send(Bytes(std::string_view(big).substr(at, 10000)));
  });
  std::string got(big.size(), '\0');
  size_t have = 0;
  const auto start = Clock::now();
  while (have < got.size() && MsSince(start) < 5000)
    have += b->ReceiveInto(reinterpret_cast<uint8_t*>(got.data()) + have, got.size() - have, 100);
  sender.join();
  EXPECT_EQ(have, big.size());
  EXPECT_TRUE(got == big);

  uint8_t room[16];
  const auto waited = Clock::now();
  EXPECT_EQ(b->ReceiveInto(room, sizeof room, 50), 0u);
  EXPECT_GE(MsSince(waited), 40);
  EXPECT_EQ(b->ReceiveInto(room, sizeof room, 0), 0u);

  a->Close();
  EXPECT_THROW(b->ReceiveInto(room, sizeof room, 1000), EIdConnClosedGracefully);

  auto [c, d] = SocketPair();
  d->Shutdown();
  EXPECT_THROW(d->ReceiveInto(room, sizeof room, 1000), EIdClosedSocket);
  EXPECT_THROW(d->ReceiveInto(room, sizeof room, 0), EIdClosedSocket);
}

}  // namespace
}  // namespace qzv::platform
