// The socket's send queue and wake-up on a connected pair of local sockets: writes of other
// threads never wait on a peer that stops reading, the owner's wait lets the queue out, and a
// peer is dropped when its queue passes its bound or makes no progress for the send time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "qzvBase_Exceptions.h"
#include "qzvPlatform_IOHandler.h"
#include "qzvPlatform_Socket.h"

namespace qzv::platform {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// n octets whose every position can be checked: octet i is i mod 251.
std::string Pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

// Reads exactly n octets from s (or what came before the end or the deadline).
std::string ReadAll(TcpSocket& s, size_t n, std::chrono::milliseconds limit = 20s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    while (out.size() < n && std::chrono::steady_clock::now() < deadline)
      s.Receive(out, n - out.size(), 200);
  } catch (const std::exception&) {
  }
  return out;
}

TEST(TcpSocketWake, WakeEndsAWaitWithoutClosingTheSocket) {
  auto [a, b] = SocketPair();
  auto waiting = std::async(std::launch::async, [&b] {
    std::string out;
    return b->Receive(out, 16, -1);
  });
  b->Wake();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wait was not woken";
  EXPECT_EQ(waiting.get(), 0u);
  EXPECT_TRUE(b->IsOpen());
  a->Send(Bytes("still here"));
  EXPECT_EQ(ReadAll(*b, 10), "still here");
  // A wake while nobody waits ends the next wait at once.
  b->Wake();
  std::string out;
  EXPECT_EQ(b->Receive(out, 16, -1), 0u);
}

TEST(TcpSocketSendQueue, OtherThreadsWritesNeverWaitAndTheOwnersWaitLetsThemOut) {
  auto [a, b] = SocketPair();
  a->EnableSendQueue(4 * 1024 * 1024);  // this thread owns a
  constexpr size_t kTotal = 1024 * 1024, kPiece = 8 * 1024;
  const std::string all = Pattern(kTotal);
  // Far more than the pair's buffers hold, with nobody reading: each write returns at once.
  auto writer = std::async(std::launch::async, [&] {
    for (size_t off = 0; off < kTotal; off += kPiece)
      a->Send(Bytes(std::string_view(all).substr(off, kPiece)));
  });
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready) << "a write waited on the peer";
  writer.get();
  EXPECT_GT(a->QueuedBytes(), 0u);
  // The peer reads now; the owner's wait for input is what lets the queue out.
  auto reader = std::async(std::launch::async, [&] { return ReadAll(*b, kTotal); });
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (reader.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    a->Receive(in, 1, 50);
  const std::string got = reader.get();
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == all) << "octets reordered or lost";
  EXPECT_EQ(a->QueuedBytes(), 0u);
}

TEST(TcpSocketSendQueue, PassingTheBoundDropsThePeer) {
  auto [a, b] = SocketPair();
  constexpr size_t kLimit = 256 * 1024;
  a->EnableSendQueue(kLimit);
  auto writer = std::async(std::launch::async, [&]() -> size_t {
    const std::string piece = Pattern(16 * 1024);
    size_t sent = 0;
    try {
      for (int i = 0; i < 10000; ++i) {
        a->Send(Bytes(piece));
        sent += piece.size();
      }
    } catch (const EIdException&) {
      return sent;
    }
    return SIZE_MAX;
  });
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
  const size_t sent = writer.get();
  ASSERT_NE(sent, SIZE_MAX) << "the queue grew without bound";
  EXPECT_GE(sent, kLimit);
  // The owner's next wait finds the peer gone, and the peer sees the end after what it got.
  std::string in;
  EXPECT_THROW(a->Receive(in, 1, 5000), EIdClosedSocket);
  const std::string got = ReadAll(*b, SIZE_MAX, 5s);
  EXPECT_LE(got.size(), sent);
}

TEST(TcpSocketSendQueue, NoProgressForTheSendTimeoutDropsThePeer) {
  auto [a, b] = SocketPair();
  a->SetSendTimeout(300);
  // The owner sleeps until input comes, with a stalled queue: its wait ends with the peer
  // dropped (a wake-up, such as the one a queued write leaves, ends a wait with nothing).
  std::promise<void> owned;
  auto owner = std::async(std::launch::async, [&] {
    a->EnableSendQueue(64 * 1024 * 1024);
    owned.set_value();
    std::string in;
    try {
      while (a->Receive(in, 1, -1) == 0) {
      }
    } catch (const EIdClosedSocket&) {
      return true;
    }
    return false;
  });
  owned.get_future().wait();
  // Another thread's write: more than the pair holds, far less than the bound.
  a->Send(Bytes(Pattern(2 * 1024 * 1024)));
  ASSERT_EQ(owner.wait_for(20s), std::future_status::ready) << "a stalled queue kept the peer";
  EXPECT_TRUE(owner.get());
}

TEST(TcpSocketSendQueue, TheOwnersLargeWriteWaitsForRoomAndItsCloseLetsTheQueueOut) {
  auto [a, b] = SocketPair();
  a->EnableSendQueue(1024 * 1024);
  // Larger than the bound: the owner's write waits while the peer reads (what is left when
  // it fits the bound may stay queued: the owner's next wait lets it out).
  const std::string big = Pattern(3 * 1024 * 1024);
  auto reader = std::async(std::launch::async, [&] { return ReadAll(*b, big.size()); });
  a->Send(Bytes(big));
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (reader.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    a->Receive(in, 1, 50);
  const std::string got = reader.get();
  ASSERT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  // Within the bound but more than the pair holds, with nobody reading: queued, and the
  // owner's close lets it out before the socket goes.
  const std::string tail = Pattern(700 * 1024, 7);
  a->Send(Bytes(tail));
  ASSERT_GT(a->QueuedBytes(), 0u);
  auto reader2 = std::async(std::launch::async, [&] { return ReadAll(*b, tail.size()); });
  a->Close();
  const std::string got2 = reader2.get();
  ASSERT_EQ(got2.size(), tail.size());
  EXPECT_TRUE(got2 == tail);
}

// A client's writer queue: a large write holds the send lock only while it joins the queue, so
// a small write of another thread (the reading thread's pong) is queued behind it at once while
// the large writer waits for room. The reading thread's wait lets the queue out, and the peer
// gets both intact and in order; the writer returns once the queue is back within its bound.
TEST(TcpSocketWriterQueue, ALargeWriteWaitsForRoomOutsideTheSendLock) {
  constexpr size_t kLimit = 64 * 1024;
  auto [a, b] = SocketPair();
  TcpSocket* socket = a.get();
  socket->EnableWriterQueue(kLimit);
  IOHandler h;
  h.Open(std::move(a), socket);
  const std::string big = Pattern(8u << 20);
  auto writer = std::async(std::launch::async, [&] { h.Write(big); });
  // The peer reads nothing yet: most of the write waits in the queue.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (socket->QueuedBytes() < big.size() / 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_GE(socket->QueuedBytes(), big.size() / 2);
  auto pong = std::async(std::launch::async, [&] { h.WriteAsReader("PONG"); });
  ASSERT_EQ(pong.wait_for(5s), std::future_status::ready)
      << "the small write waited behind the large one";
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);
  // The reading thread's wait, as a client's: it lets out what is left below the bound.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) socket->WaitReadable(50);
  });
  const std::string got = ReadAll(*b, big.size() + 4);
  stop = true;
  reader.join();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  writer.get();
  ASSERT_EQ(got.size(), big.size() + 4);
  EXPECT_TRUE(got.compare(0, big.size(), big) == 0);
  EXPECT_EQ(got.substr(big.size()), "PONG");
  EXPECT_EQ(socket->QueuedBytes(), 0u);
}

}  // namespace
}  // namespace qzv::platform
