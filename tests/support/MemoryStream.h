// An in-memory ByteStream pair for tests: what one end sends, the other receives. Each end can
// be told to fail at its Nth Send or Receive (1-based), to hand out received bytes in chunks of
// at most k octets (to exercise split input), and records everything it sent.
//
//   auto [a, b] = qzv::test::MemoryStreamPair();
//   a->FailSendAt(2);           // the second Send of a throws EIdSocketError
//   b->SetMaxChunk(1);          // b receives one octet per Receive
//
// Closing an end wakes its own blocked Receive (EIdClosedSocket) and makes the other end's
// Receive report a clean close (EIdConnClosedGracefully) once it has drained what was sent.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "qzvBase_Exceptions.h"
#include "qzvPlatform_Stream.h"

namespace qzv::test {

class MemoryStream;

namespace detail {
struct MemoryPipeShared {
  std::mutex mu;
  std::condition_variable cv;
  std::string data[2];              // data[i]: bytes waiting for end i
  bool closed[2] = {false, false};  // closed[i]: end i was closed
  int waiting[2] = {0, 0};          // waiting[i]: Receives of end i blocked for input
};
}  // namespace detail

class MemoryStream final : public platform::ByteStream {
 public:
  MemoryStream(std::shared_ptr<detail::MemoryPipeShared> shared, int side)
      : shared_(std::move(shared)), side_(side) {}
  ~MemoryStream() override { Close(); }

  void FailSendAt(int n) {
    std::lock_guard l(shared_->mu);
    failSendAt_ = n;
  }
  void FailReceiveAt(int n) {
    std::lock_guard l(shared_->mu);
    failReceiveAt_ = n;
  }
  void SetMaxChunk(size_t k) {
    std::lock_guard l(shared_->mu);
    maxChunk_ = k;
  }
  std::string Sent() const {
    std::lock_guard l(shared_->mu);
    return sent_;
  }
  int SendCalls() const {
    std::lock_guard l(shared_->mu);
    return sendCalls_;
  }
  int ReceiveCalls() const {
    std::lock_guard l(shared_->mu);
    return receiveCalls_;
  }
  // Waits until a Receive of this end is blocked waiting for input; false at the deadline.
  // Lets a test act exactly while a reader waits, instead of sleeping and hoping it does.
  bool WaitForBlockedReceive(std::chrono::milliseconds timeout) {
    std::unique_lock l(shared_->mu);
    return shared_->cv.wait_for(l, timeout, [&] { return shared_->waiting[side_] > 0; });
  }

  void Send(std::span<const uint8_t> bytes) override {
    std::lock_guard l(shared_->mu);
    ++sendCalls_;
    if (shared_->closed[side_]) throw EIdClosedSocket("Disconnected.");
    if (sendCalls_ == failSendAt_) throw EIdSocketError("Socket Error # 104 injected failure");
    if (shared_->closed[1 - side_]) throw EIdSocketError("Socket Error # 32 Broken pipe");
    shared_->data[1 - side_].append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    sent_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    shared_->cv.notify_all();
  }

  size_t Receive(std::string& out, size_t max, int timeoutMs) override {
    std::unique_lock l(shared_->mu);
    ++receiveCalls_;
    if (receiveCalls_ == failReceiveAt_)
      throw EIdSocketError("Socket Error # 104 injected failure");
    auto ready = [&] {
      return shared_->closed[side_] || !shared_->data[side_].empty() || shared_->closed[1 - side_];
    };
    if (!ready()) {
      ++shared_->waiting[side_];
      shared_->cv.notify_all();
      if (timeoutMs < 0) {
        shared_->cv.wait(l, ready);
      } else {
        shared_->cv.wait_for(l, std::chrono::milliseconds(timeoutMs), ready);
      }
      --shared_->waiting[side_];
    }
    if (shared_->closed[side_]) throw EIdClosedSocket("Disconnected.");
    std::string& in = shared_->data[side_];
    if (in.empty()) {
      if (shared_->closed[1 - side_])
        throw EIdConnClosedGracefully("Connection Closed Gracefully.");
      return 0;
    }
    size_t n = std::min({max, in.size(), maxChunk_});
    out.append(in, 0, n);
    in.erase(0, n);
    return n;
  }

  bool HasPending() const override { return false; }

  void Close() override {
    std::lock_guard l(shared_->mu);
    shared_->closed[side_] = true;
    shared_->cv.notify_all();
  }
  bool IsOpen() const override {
    std::lock_guard l(shared_->mu);
    return !shared_->closed[side_];
  }
  int Handle() const override { return -1; }

 private:
  std::shared_ptr<detail::MemoryPipeShared> shared_;
  int side_;
  int failSendAt_ = 0;     // guarded by shared_->mu
  int failReceiveAt_ = 0;  // guarded by shared_->mu
  size_t maxChunk_ = SIZE_MAX;
  int sendCalls_ = 0;
  int receiveCalls_ = 0;
  std::string sent_;
};

inline std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> MemoryStreamPair() {
  auto shared = std::make_shared<detail::MemoryPipeShared>();
  return {std::make_unique<MemoryStream>(shared, 0), std::make_unique<MemoryStream>(shared, 1)};
}

}  // namespace qzv::test
