// The listener's reactor back end on loopback: established connections hold no thread, a
// connection's steps never overlap however often it is woken, deadlines run a step without
// input, a peer that stops reading is dropped by the send time-out, and stopping ends every
// connection through its disconnect handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvPlatform_Listener.h"

namespace qzv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReceiveN(ByteStream& s, size_t n) {
  std::string out;
  const auto start = Clock::now();
  while (out.size() < n && Clock::now() - start < 5s) s.Receive(out, n - out.size(), 100);
  return out;
}

int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

struct State {
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0, disconnects = 0, steps = 0;
  std::atomic<bool> overlapped{false};  // two steps of one connection ran at once
  template <class P>
  bool WaitUntil(P p, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, p);
  }
};

// An echo server on the reactor: each step echoes what arrived, without waiting.
void ReactorEcho(TcpListener& server, State& st, size_t workers = 4) {
  server.SetReactorWorkers(workers);
  server.Bindings().push_back({"127.0.0.1", 0});
  server.OnConnect = [&](TcpContext& c) {
    c.SetData(new std::atomic<int>(0));  // this connection's steps under way
    std::lock_guard l(st.mu);
    ++st.connects;
    st.cv.notify_all();
  };
  server.OnStep = [&](TcpContext& c) {
    auto& inStep = *static_cast<std::atomic<int>*>(c.Data());
    if (inStep.fetch_add(1) != 0) st.overlapped = true;
    IOHandler& io = c.Connection();
    io.CheckForDataOnSource(0);
    std::string got;
    io.ReadBufferedBytes(got, SIZE_MAX);
    if (!got.empty()) io.Write(std::string_view(got));
    {
      std::lock_guard l(st.mu);
      ++st.steps;
      st.cv.notify_all();
    }
    // A little time inside the step, so that overlapping steps would meet.
    std::this_thread::yield();
    inStep.fetch_sub(1);
    io.CheckForDisconnect(true, false);
    return ReactorStepResult{};
  };
  server.OnDisconnect = [&](TcpContext& c) {
    delete static_cast<std::atomic<int>*>(c.Data());
    std::lock_guard l(st.mu);
    ++st.disconnects;
    st.cv.notify_all();
  };
}

TEST(Reactor, EstablishedConnectionsHoldNoThreadAndEcho) {
  TcpListener server;
  State st;
  ReactorEcho(server, st, 2);
  server.SetActive(true);
  const int before = ThreadCount();
  constexpr int kPeers = 60;
  std::vector<std::unique_ptr<TcpSocket>> peers;
  for (int i = 0; i < kPeers; ++i)
    peers.push_back(TcpSocket::Connect({"127.0.0.1", server.BoundPort()}));
  ASSERT_TRUE(st.WaitUntil([&] { return st.connects == kPeers; }));
  // Each peer gets its echo: every connection is served.
  for (int i = 0; i < kPeers; ++i) {
    const std::string text = "peer " + std::to_string(i);
    peers[i]->Send(Bytes(text));
    EXPECT_EQ(ReceiveN(*peers[i], text.size()), text);
  }
  // The connect threads have ended: what is left is the reactor, its two workers and the accept
  // thread, not a thread per peer.
  const auto deadline = Clock::now() + 10s;
  while (ThreadCount() > before + 2 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_LE(ThreadCount(), before + 2);
  EXPECT_EQ(server.ContextCount(), static_cast<size_t>(kPeers));
  peers.clear();
  EXPECT_TRUE(st.WaitUntil([&] { return st.disconnects == kPeers; }));
  server.SetActive(false);
  EXPECT_FALSE(st.overlapped.load());
}

TEST(Reactor, StepsOfOneConnectionNeverOverlapUnderWakes) {
  TcpListener server;
  State st;
  ReactorEcho(server, st, 8);
  server.SetActive(true);
  auto peer = TcpSocket::Connect({"127.0.0.1", server.BoundPort()});
  ASSERT_TRUE(st.WaitUntil([&] { return st.connects == 1; }));
  TcpSocket* binding = nullptr;
  for (TcpContext* c : server.LockList()) binding = c->Binding();
  server.UnlockList();
  ASSERT_NE(binding, nullptr);
  // Four threads wake the connection as fast as they can while its peer sends.
  std::atomic<bool> stop{false};
  std::vector<std::thread> wakers;
  for (int i = 0; i < 4; ++i)
    wakers.emplace_back([&] {
      while (!stop.load()) binding->Wake();
    });
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = std::to_string(i) + ",";
    peer->Send(Bytes(piece));
    sent += piece;
  }
  EXPECT_EQ(ReceiveN(*peer, sent.size()), sent);  // in order, nothing lost or doubled
  stop = true;
  for (auto& t : wakers) t.join();
  EXPECT_FALSE(st.overlapped.load());
  peer.reset();
  EXPECT_TRUE(st.WaitUntil([&] { return st.disconnects == 1; }));
  server.SetActive(false);
}

TEST(Reactor, ADeadlineRunsTheStepWithoutInput) {
  TcpListener server;
  State st;
  server.SetReactorWorkers(1);
  server.Bindings().push_back({"127.0.0.1", 0});
  std::atomic<int> ticks{0};
  server.OnStep = [&](TcpContext& c) {
    c.Connection().CheckForDataOnSource(0);
    c.Connection().CheckForDisconnect(true, false);
    ReactorStepResult r;
    // Three ticks 50 ms apart, written to the peer; then quiet.
    if (ticks.load() < 3) {
      c.Connection().Write(std::string_view("t"));
      ++ticks;
      r.due = Clock::now() + 50ms;
    }
    return r;
  };
  server.OnDisconnect = [&](TcpContext&) {
    std::lock_guard l(st.mu);
    ++st.disconnects;
    st.cv.notify_all();
  };
  server.SetActive(true);
  auto peer = TcpSocket::Connect({"127.0.0.1", server.BoundPort()});
  EXPECT_EQ(ReceiveN(*peer, 3), "ttt");
  peer.reset();
  EXPECT_TRUE(st.WaitUntil([&] { return st.disconnects == 1; }));
  server.SetActive(false);
}

TEST(Reactor, APeerThatStopsReadingIsDroppedBySendTimeout) {
  TcpListener server;
  State st;
  server.SetReactorWorkers(2);
  server.SetSendQueueLimit(64 << 20);
  server.Bindings().push_back({"127.0.0.1", 0});
  std::atomic<bool> written{false};
  server.OnConnect = [&](TcpContext& c) { c.Binding()->SetSendTimeout(300); };
  server.OnStep = [&](TcpContext& c) {
    IOHandler& io = c.Connection();
    io.CheckForDataOnSource(0);
    io.CheckForDisconnect(true, false);
    // Far more than the socket buffers hold: the rest waits in the send queue.
    if (!written.exchange(true)) io.Write(std::string(16 << 20, 'x'));
    ReactorStepResult r;
    r.wantWrite = c.Binding()->FlushQueue(&r.due);
    return r;
  };
  server.OnDisconnect = [&](TcpContext&) {
    std::lock_guard l(st.mu);
    ++st.disconnects;
    st.cv.notify_all();
  };
  server.SetActive(true);
  auto peer = TcpSocket::Connect({"127.0.0.1", server.BoundPort()});  // never reads
  EXPECT_TRUE(st.WaitUntil([&] { return st.disconnects == 1; }, 10s));
  server.SetActive(false);
}

TEST(Reactor, StopEndsLiveConnectionsThroughTheirDisconnectHandler) {
  TcpListener server;
  State st;
  ReactorEcho(server, st, 3);
  server.SetActive(true);
  std::vector<std::unique_ptr<TcpSocket>> peers;
  for (int i = 0; i < 10; ++i)
    peers.push_back(TcpSocket::Connect({"127.0.0.1", server.BoundPort()}));
  ASSERT_TRUE(st.WaitUntil([&] { return st.connects == 10; }));
  server.SetActive(false);
  EXPECT_EQ(st.disconnects, 10);
  EXPECT_EQ(server.ContextCount(), 0u);
  // And it starts again.
  server.SetActive(true);
  auto again = TcpSocket::Connect({"127.0.0.1", server.BoundPort()});
  again->Send(Bytes("hi"));
  EXPECT_EQ(ReceiveN(*again, 2), "hi");
  again.reset();
  server.SetActive(false);
}

}  // namespace
}  // namespace qzv::platform
