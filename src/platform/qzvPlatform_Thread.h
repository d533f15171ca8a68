// A joinable thread with a stack of a chosen size: a server keeps one per peer, so the default
// of the system (8 MiB of address space each) would bound the number of peers long before
// memory does. Like std::thread it must be joined (or detached) before it is destroyed.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace qzv::platform {

class StackThread {
 public:
  // The stack of a peer's thread: what the handlers of one connection need (a JSON document at
  // its nesting bound included), with room to spare; only the pages touched count as memory.
  // The sanitizers' instrumentation needs several times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr size_t kPeerStack = 4 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  static constexpr size_t kPeerStack = 4 * 1024 * 1024;
#else
  static constexpr size_t kPeerStack = 1024 * 1024;
#endif
#else
  static constexpr size_t kPeerStack = 1024 * 1024;
#endif

  StackThread() = default;
  // Starts fn on a thread with stackBytes of stack. Throws std::system_error when the system
  // cannot start one.
  StackThread(size_t stackBytes, std::function<void()> fn);
  ~StackThread();
  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;

  bool joinable() const {
    return started_;
  }
  void join();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace qzv::platform
