// Records events as short strings ("connect", "message:hi", "disconnect:1000", ...) from any
// thread, in order, with waits on a predicate and a deadline (never a fixed sleep).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qzv::test {

class EventRecorder {
 public:
  void Add(std::string e) {
    {
      std::lock_guard l(m_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard l(m_);
    return events_;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard l(m_);
    return CountLocked(prefix);
  }
  bool WaitCount(const std::string& prefix, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return CountLocked(prefix) >= n; });
  }
  // Waits the settle time and says whether the count of prefix stayed at n.
  bool StaysAt(const std::string& prefix, size_t n, std::chrono::milliseconds settle) {
    std::unique_lock l(m_);
    cv_.wait_for(l, settle, [&] { return CountLocked(prefix) > n; });
    return CountLocked(prefix) == n;
  }
  // Waits for an event starting with prefix, at index from or later; answers it, or nothing
  // at the deadline.
  std::optional<std::string> WaitFor(const std::string& prefix,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     size_t from = 0) {
    const int i = WaitIndex(prefix, timeout, from);
    if (i < 0) return std::nullopt;
    return At(static_cast<size_t>(i));
  }
  // The same, answering the event's index, or -1 at the deadline.
  int WaitIndex(const std::string& prefix,
                std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t from = 0) {
    std::unique_lock l(m_);
    int found = -1;
    cv_.wait_for(l, timeout, [&] {
      for (size_t i = from; i < events_.size(); ++i)
        if (events_[i].rfind(prefix, 0) == 0) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits for an event equal to line.
  bool WaitExact(const std::string& line,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return CountExactLocked(line) > 0; });
  }
  size_t CountExact(const std::string& line) {
    std::lock_guard l(m_);
    return CountExactLocked(line);
  }
  // Waits until at least n events were recorded.
  bool WaitSize(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return events_.size() >= n; });
  }
  size_t Size() {
    std::lock_guard l(m_);
    return events_.size();
  }
  std::string At(size_t i) {
    std::lock_guard l(m_);
    return events_.at(i);
  }
  void Clear() {
    std::lock_guard l(m_);
    events_.clear();
  }
  // Index of the first event starting with prefix, or -1.
  int IndexOf(const std::string& prefix) {
    std::lock_guard l(m_);
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  // Every event in brackets, each cut at 300 characters (a failure message stays readable).
  std::string Dump() {
    std::string s;
    for (auto& e : Events()) s += "[" + e.substr(0, 300) + "] ";
    return s;
  }

 private:
  size_t CountExactLocked(const std::string& line) {
    size_t n = 0;
    for (auto& e : events_) n += e == line;
    return n;
  }
  size_t CountLocked(const std::string& prefix) {
    size_t n = 0;
    for (auto& e : events_)
      if (e.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace qzv::test
