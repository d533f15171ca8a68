// The server under peers that do not play along, with raw sockets (no client library stops
// reading or dawdles on purpose): a peer that stops reading holds no broadcast and no other
// peer, a close the peer never answers ends on time, and hundreds of slow handshakes bounded by
// HandshakeTimeout and MaxConnections leave an established peer served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventRecorder.h"
#include "RawSocket.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw loopback socket speaking just enough RFC 6455 by hand.
class RawPeer : public test::RawSocket {
 public:
  explicit RawPeer(uint16_t port) : RawSocket(port) {}
  // A small receive buffer, so that a peer that stops reading fills up soon.
  void SmallReceiveBuffer() {
    int size = 4096;
    ::setsockopt(Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  bool Upgrade() {
    if (!Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n"))
      return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string one = Receive(1);
      if (one.empty()) return false;
      head += one;
    }
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }
  // One masked text frame.
  bool SendText(std::string_view text) {
    std::string f(1, '\x81');
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xFF);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return Send(f);
  }
  // The next frame from the server (unmasked): opcode and payload; opcode -1 when none came.
  std::pair<int, std::string> ReadFrame(std::chrono::milliseconds t = 10s) {
    const std::string h = Receive(2, t);
    if (h.size() < 2) return {-1, {}};
    uint64_t len = static_cast<uint8_t>(h[1]) & 0x7F;
    if (len >= 126) {
      const std::string ext = Receive(len == 126 ? 2 : 8, t);
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    std::string payload = Receive(static_cast<size_t>(len), t);
    if (payload.size() != len) return {-1, {}};
    return {static_cast<uint8_t>(h[0]) & 0x0F, std::move(payload)};
  }
};

struct Server {
  test::EventRecorder ev;
  TqzvWSServer server;
  Server() {
    server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server.OnConnect = [this](TqzvWSConnection* c) { ev.Add("connect"); };
    server.OnDisconnect = [this](TqzvWSConnection*, int32_t code) {
      ev.Add("disconnect " + std::to_string(code));
    };
    server.OnError = [this](TqzvWSConnection*, const std::string& e) { ev.Add("error " + e); };
    server.OnMessage = [](TqzvWSConnection* c, const std::string& t) {
      if (t == "close please") {
        c->SetCloseTimeout(500);
        c->Close(1000);
      } else {
        c->WriteData(t);
      }
    };
  }
  ~Server() { server.Stop(); }
  uint16_t Port() const { return server.BoundPort(); }
};

TEST(ServerSlowPeers, ABroadcastReachesOthersPromptlyWhileOnePeerStopsReading) {
  Server s;
  // Neither the time-out nor a huge queue may save the stalled peer's broadcasts from
  // waiting: the bound drops it.
  s.server.SetSendTimeout(60000);
  s.server.SetSendQueueLimit(256 * 1024);
  s.server.Start();
  RawPeer stalled(s.Port());
  stalled.SmallReceiveBuffer();
  RawPeer reader(s.Port());
  ASSERT_TRUE(stalled.Upgrade());
  ASSERT_TRUE(reader.Upgrade());
  ASSERT_TRUE(s.ev.WaitCount("connect", 2)) << s.ev.Dump();
  constexpr int kMessages = 600;  // more than the kernel buffers of a socket hold (4 MiB)
  const std::string body(16 * 1024, 'b');
  // The broadcasts go from a thread of their own, so that a broadcast stuck on the stalled
  // peer shows as a missed deadline, not as a hung test. They keep at most kAhead messages
  // ahead of the reading peer (well within its queue's bound): the reader is slow only as the
  // machine makes it, and must not be dropped for that, while the stalled peer falls behind
  // without limit.
  constexpr int kAhead = 8;
  std::mutex readMu;
  std::condition_variable readCv;
  int read = 0;
  auto broadcasting = std::async(std::launch::async, [&] {
    size_t reachedLast = 0;
    for (int i = 0; i < kMessages; ++i) {
      {
        std::unique_lock l(readMu);
        if (!readCv.wait_for(l, 20s, [&] { return i - read < kAhead; })) break;
      }
      reachedLast = s.server.Broadcast(std::to_string(i) + ":" + body);
    }
    return reachedLast;
  });
  for (int i = 0; i < kMessages; ++i) {
    const auto [op, payload] = reader.ReadFrame(20s);
    ASSERT_EQ(op, 1) << "message " << i << " did not reach the reading peer" << s.ev.Dump();
    ASSERT_EQ(payload, std::to_string(i) + ":" + body);
    {
      std::lock_guard l(readMu);
      read = i + 1;
    }
    readCv.notify_all();
  }
  ASSERT_EQ(broadcasting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(broadcasting.get(), 1u);  // the stalled peer was dropped on the way
  ASSERT_TRUE(s.ev.WaitCount("disconnect", 1, 20s)) << s.ev.Dump();
  EXPECT_EQ(s.server.ConnectionCount(), 1u);
  // The reading peer is still served.
  ASSERT_TRUE(reader.SendText("after"));
  const auto [op, payload] = reader.ReadFrame();
  EXPECT_EQ(op, 1);
  EXPECT_EQ(payload, "after");
}

TEST(ServerSlowPeers, AStalledQueueIsDroppedAfterTheSendTimeout) {
  Server s;
  s.server.SetSendTimeout(400);
  s.server.SetSendQueueLimit(64 * 1024 * 1024);
  s.server.Start();
  RawPeer stalled(s.Port());
  stalled.SmallReceiveBuffer();
  ASSERT_TRUE(stalled.Upgrade());
  ASSERT_TRUE(s.ev.WaitCount("connect", 1)) << s.ev.Dump();
  // More than the sockets hold, far less than the bound: it waits, and never moves.
  const std::string body(64 * 1024, 'q');
  for (int i = 0; i < 160; ++i) s.server.Broadcast(body);
  ASSERT_TRUE(s.ev.WaitCount("disconnect", 1, 20s)) << s.ev.Dump();
  EXPECT_EQ(s.server.ConnectionCount(), 0u);
}

TEST(ServerSlowPeers, ACloseThePeerNeverAnswersEndsAfterTheCloseTimeout) {
  Server s;
  s.server.Start();
  RawPeer peer(s.Port());
  ASSERT_TRUE(peer.Upgrade());
  ASSERT_TRUE(s.ev.WaitCount("connect", 1)) << s.ev.Dump();
  // The server's handler closes; the peer reads the close frame and never answers it. The
  // server's thread, asleep until input comes, must still end the connection on time.
  ASSERT_TRUE(peer.SendText("close please"));
  const auto [op, payload] = peer.ReadFrame();
  ASSERT_EQ(op, 8);
  EXPECT_TRUE(peer.WaitForEnd(30s)) << "the unanswered close kept the connection";
  ASSERT_TRUE(s.ev.WaitCount("disconnect", 1, 10s)) << s.ev.Dump();
}

TEST(ServerSlowPeers, SlowHandshakesAreBoundedAndNeverStarveAnEstablishedPeer) {
  Server s;
  constexpr int kSlow = 200, kMax = 150;
  s.server.SetHandshakeTimeout(1500);
  s.server.SetMaxConnections(kMax);
  s.server.Start();
  RawPeer established(s.Port());
  ASSERT_TRUE(established.Upgrade());
  ASSERT_TRUE(s.ev.WaitCount("connect", 1)) << s.ev.Dump();
  // Slow handshakes: each sends the start of a request and then nothing. Those beyond the
  // limit are closed at once.
  std::vector<std::unique_ptr<RawPeer>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawPeer>(s.Port()));
    ASSERT_TRUE(slow.back()->Connected());
    slow.back()->Send("GET / HTTP/1.1\r\nHo");
  }
  // The established peer is answered while they dawdle.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(established.SendText("still served " + std::to_string(i)));
    const auto [op, payload] = established.ReadFrame(10s);
    ASSERT_EQ(op, 1);
    ASSERT_EQ(payload, "still served " + std::to_string(i));
  }
  // Every slow one ends: the refused at once, the others at the handshake time-out.
  int ended = 0;
  for (auto& p : slow) ended += p->WaitForEnd(20s) ? 1 : 0;
  EXPECT_EQ(ended, kSlow);
  // Their slots are free again: a new peer gets in (once the listener has counted the last
  // of them out, which follows their end by a moment).
  std::unique_ptr<RawPeer> late;
  const auto deadline = Clock::now() + 10s;
  do {
    late = std::make_unique<RawPeer>(s.Port());
  } while (!late->Upgrade() && Clock::now() < deadline);
  ASSERT_TRUE(s.ev.WaitCount("connect", 2)) << s.ev.Dump();
  EXPECT_EQ(s.server.ConnectionCount(), 2u);
  ASSERT_TRUE(established.SendText("last"));
  EXPECT_EQ(established.ReadFrame().second, "last");
}

int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// With the reactor back end an upgraded peer has no thread of its own: the process keeps the
// reactor's few workers however many peers are open, and every peer is still served.
TEST(ServerReactor, OpenPeersHoldNoThreadAndAreServed) {
  for (const auto type : {TqzvWSIOHandlerType::iohEPOLL, TqzvWSIOHandlerType::iohIOCP}) {
    Server s;
    s.server.IOHandlerOptions().IOHandlerType = type;
    s.server.ThreadPoolOptions().PoolSize = 2;
    s.server.Start();
    ASSERT_TRUE(s.server.ReactorMode());
    const int before = ThreadCount();
    constexpr int kPeers = 100;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<RawPeer>(s.Port()));
      ASSERT_TRUE(peers.back()->Upgrade());
    }
    ASSERT_TRUE(s.ev.WaitCount("connect", kPeers)) << s.ev.Dump();
    const auto deadline = Clock::now() + 10s;
    while (ThreadCount() > before + 2 && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_LE(ThreadCount(), before + 2);  // the two workers at most
    for (int i = 0; i < kPeers; i += 7) {
      ASSERT_TRUE(peers[i]->SendText("echo " + std::to_string(i)));
      EXPECT_EQ(peers[i]->ReadFrame().second, "echo " + std::to_string(i));
    }
    // A broadcast reaches every one of them.
    EXPECT_EQ(s.server.Broadcast("to all", ""), static_cast<size_t>(kPeers));
    for (auto& p : peers) EXPECT_EQ(p->ReadFrame().second, "to all");
    peers.clear();
    EXPECT_TRUE(s.ev.WaitCount("disconnect", kPeers)) << s.ev.Dump();
  }
}

}  // namespace
}  // namespace qzv
