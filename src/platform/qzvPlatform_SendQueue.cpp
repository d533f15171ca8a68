#include "qzvPlatform_SendQueue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace qzv::platform {

namespace {
// A piece up to this size joins the last chunk instead of starting one of its own.
constexpr size_t kJoinBelow = 16 * 1024;
// One sendmsg hands the socket at most this many chunks.
constexpr size_t kMaxIov = 64;
}  // namespace

void SendQueue::Append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (bytes_ == 0) lastProgress_ = Clock::now();
  const char* p = reinterpret_cast<const char*>(data.data());
  if (!chunks_.empty() && data.size() < kJoinBelow && chunks_.back().size() < kJoinBelow) {
    chunks_.back().append(p, data.size());
  } else {
    chunks_.emplace_back(p, data.size());
  }
  bytes_ += data.size();
  appended_ += data.size();
}

size_t SendQueue::Flush(int fd, int* err) {
  *err = 0;
  size_t total = 0;
  while (bytes_ > 0) {
    iovec iov[kMaxIov];
    size_t n = 0;
    for (auto it = chunks_.begin(); it != chunks_.end() && n < kMaxIov; ++it, ++n) {
      const size_t skip = n == 0 ? head_ : 0;
      iov[n].iov_base = it->data() + skip;
      iov[n].iov_len = it->size() - skip;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    const ssize_t r = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) *err = errno;
      break;
    }
    size_t left = static_cast<size_t>(r);
    total += left;
    bytes_ -= left;
    sent_ += left;
    while (left > 0) {
      const size_t rest = chunks_.front().size() - head_;
      if (left < rest) {
        head_ += left;
        left = 0;
      } else {
        left -= rest;
        chunks_.pop_front();
        head_ = 0;
      }
    }
    lastProgress_ = Clock::now();
    if (static_cast<size_t>(r) == 0) break;
  }
  // An emptied queue gives its memory back: an idle peer keeps none.
  if (bytes_ == 0) std::deque<std::string>().swap(chunks_);
  return total;
}

void SendQueue::Clear() {
  std::deque<std::string>().swap(chunks_);
  head_ = 0;
  bytes_ = 0;
}

}  // namespace qzv::platform
