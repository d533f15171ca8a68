// The outgoing octets of one socket that could not leave at once: a queue of chunks, flushed
// without waiting (several chunks per sendmsg), bounded in bytes by its owner, with the time of
// the last progress so that a peer that stops reading can be told from one that reads slowly.
//
// Threads: none of its own and no lock; the socket that owns it guards it (see TcpSocket).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

namespace qzv::platform {

class SendQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Octets waiting.
  size_t Bytes() const { return bytes_; }
  bool Empty() const { return bytes_ == 0; }
  // Octets ever appended and ever sent: a writer that appended up to Appended() knows its
  // octets left once Sent() reaches that figure.
  uint64_t Appended() const { return appended_; }
  uint64_t Sent() const { return sent_; }
  // When the queue last went from empty to waiting, or last moved octets to the socket.
  Clock::time_point LastProgress() const { return lastProgress_; }

  // Copies data to the end of the queue (small pieces join the last chunk, so that many
  // small frames do not make many chunks).
  void Append(std::span<const uint8_t> data);
  // Sends as much as the socket takes now, without waiting. Returns the octets sent; throws
  // nothing: a failure is returned as a positive errno in *err (0 otherwise).
  size_t Flush(int fd, int* err);
  // Forgets what waits (the socket is going).
  void Clear();

 private:
  std::deque<std::string> chunks_;
  size_t head_ = 0;  // octets of chunks_.front() already sent
  size_t bytes_ = 0;
  uint64_t appended_ = 0;
  uint64_t sent_ = 0;
  Clock::time_point lastProgress_{};
};

}  // namespace qzv::platform
