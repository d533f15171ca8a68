// A mutex whose use the compiler checks: Clang's thread-safety attributes on a plain mutex, a
// scoped guard and a unique lock that a condition variable can wait on. With -Wthread-safety
// (the clang build) a field marked QZV_GUARDED_BY(mu) read without mu held, a function marked
// QZV_REQUIRES(mu) called without it, or locks taken against their declared order are errors.
// Other compilers see plain std::mutex wrappers.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QZV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZV_THREAD_ANNOTATION(x)
#endif

#define QZV_CAPABILITY(x) QZV_THREAD_ANNOTATION(capability(x))
#define QZV_SCOPED_CAPABILITY QZV_THREAD_ANNOTATION(scoped_lockable)
#define QZV_GUARDED_BY(x) QZV_THREAD_ANNOTATION(guarded_by(x))
#define QZV_PT_GUARDED_BY(x) QZV_THREAD_ANNOTATION(pt_guarded_by(x))
#define QZV_ACQUIRED_AFTER(...) QZV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QZV_ACQUIRED_BEFORE(...) QZV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QZV_REQUIRES(...) QZV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QZV_EXCLUDES(...) QZV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QZV_ACQUIRE(...) QZV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QZV_RELEASE(...) QZV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QZV_TRY_ACQUIRE(...) QZV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QZV_RETURN_CAPABILITY(x) QZV_THREAD_ANNOTATION(lock_returned(x))
#define QZV_NO_THREAD_SAFETY_ANALYSIS QZV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qzv {

// A non-recursive mutex the analysis knows as a capability.
class QZV_CAPABILITY("mutex") TqzvMutex {
 public:
  TqzvMutex() = default;
  // Destroyed explicitly (std::mutex does not), so that ThreadSanitizer forgets it: a mutex
  // whose memory is used again (a stack frame of the next test) is a new mutex, not one whose
  // lock order it has seen.
  ~TqzvMutex() { pthread_mutex_destroy(FMutex.native_handle()); }
  TqzvMutex(const TqzvMutex&) = delete;
  TqzvMutex& operator=(const TqzvMutex&) = delete;

  void lock() QZV_ACQUIRE() { FMutex.lock(); }
  void unlock() QZV_RELEASE() { FMutex.unlock(); }
  bool try_lock() QZV_TRY_ACQUIRE(true) { return FMutex.try_lock(); }

  // The wrapped mutex, for a condition variable's wait (TqzvUniqueLock does that).
  std::mutex& Native() { return FMutex; }

 private:
  std::mutex FMutex;
};

// A recursive mutex the analysis knows as a capability: the owning thread may take it again.
// The analysis checks what is guarded by it and the functions that require it; it does not
// follow a second acquisition in a callee, which is what a recursive lock allows.
class QZV_CAPABILITY("mutex") TqzvRecursiveMutex {
 public:
  TqzvRecursiveMutex() = default;
  ~TqzvRecursiveMutex() { pthread_mutex_destroy(FMutex.native_handle()); }  // as TqzvMutex's
  TqzvRecursiveMutex(const TqzvRecursiveMutex&) = delete;
  TqzvRecursiveMutex& operator=(const TqzvRecursiveMutex&) = delete;

  void lock() QZV_ACQUIRE() { FMutex.lock(); }
  void unlock() QZV_RELEASE() { FMutex.unlock(); }
  bool try_lock() QZV_TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

// Holds a TqzvMutex for its scope.
class QZV_SCOPED_CAPABILITY TqzvLockGuard {
 public:
  explicit TqzvLockGuard(TqzvMutex& mu) QZV_ACQUIRE(mu) : FMutex(mu) { mu.lock(); }
  // Takes over a mutex the caller holds already (after a successful try_lock).
  TqzvLockGuard(TqzvMutex& mu, std::adopt_lock_t) QZV_REQUIRES(mu) : FMutex(mu) {}
  ~TqzvLockGuard() QZV_RELEASE() { FMutex.unlock(); }
  TqzvLockGuard(const TqzvLockGuard&) = delete;
  TqzvLockGuard& operator=(const TqzvLockGuard&) = delete;

 private:
  TqzvMutex& FMutex;
};

// Holds a TqzvMutex for its scope and lets a condition variable wait on it (the wait lets the
// mutex go and takes it back, so to the analysis it stays held throughout).
class QZV_SCOPED_CAPABILITY TqzvUniqueLock {
 public:
  explicit TqzvUniqueLock(TqzvMutex& mu) QZV_ACQUIRE(mu) : FLock(mu.Native()) {}
  ~TqzvUniqueLock() QZV_RELEASE() {}
  TqzvUniqueLock(const TqzvUniqueLock&) = delete;
  TqzvUniqueLock& operator=(const TqzvUniqueLock&) = delete;

  // One wait; the caller loops over its condition (read under the lock, where the analysis
  // sees it held).
  void Wait(std::condition_variable& cv) { cv.wait(FLock); }
  // False when the deadline passed with pred still false.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline,
                 Pred pred) {
    return cv.wait_until(FLock, deadline, pred);
  }

 private:
  std::unique_lock<std::mutex> FLock;
};

// Counts the threads inside a region (a component's event handlers, its routed calls) so that
// whoever takes the region's object away waits until none is inside. A thread inside any region
// of the same Kind does not wait at all: it may be the one holding the region open (a handler
// that frees its own component), and two such threads waiting for each other would never wake.
template <class Kind>
class TqzvActivityCount {
 public:
  // Enter and Leave pair up on one thread (use Scope).
  void Enter() {
    {
      TqzvLockGuard l(FLock);
      ++FInside;
    }
    ++tlDepth;
  }
  void Leave() {
    --tlDepth;
    bool idle;
    {
      TqzvLockGuard l(FLock);
      idle = --FInside == 0;
    }
    if (idle) FIdle.notify_all();
  }
  // Returns once no thread is inside, or at once on a thread inside a region of this Kind.
  void WaitIdle() {
    if (tlDepth > 0) return;
    TqzvUniqueLock l(FLock);
    while (FInside > 0) l.Wait(FIdle);
  }

  class Scope {
   public:
    explicit Scope(TqzvActivityCount& c) : FCount(c) { c.Enter(); }
    ~Scope() { FCount.Leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TqzvActivityCount& FCount;
  };

 private:
  static inline thread_local int tlDepth = 0;
  TqzvMutex FLock;
  std::condition_variable FIdle;
  int FInside QZV_GUARDED_BY(FLock) = 0;
};

}  // namespace qzv

// std::lock_guard over a TqzvMutex is a scoped capability too, so that code written with the
// standard guard is checked like code written with TqzvLockGuard.
namespace std {
template <>
class QZV_SCOPED_CAPABILITY lock_guard<qzv::TqzvRecursiveMutex> {
 public:
  using mutex_type = qzv::TqzvRecursiveMutex;
  explicit lock_guard(qzv::TqzvRecursiveMutex& mu) QZV_ACQUIRE(mu) : FMutex(mu) { mu.lock(); }
  ~lock_guard() QZV_RELEASE() { FMutex.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  qzv::TqzvRecursiveMutex& FMutex;
};

template <>
class QZV_SCOPED_CAPABILITY lock_guard<qzv::TqzvMutex> {
 public:
  using mutex_type = qzv::TqzvMutex;
  explicit lock_guard(qzv::TqzvMutex& mu) QZV_ACQUIRE(mu) : FMutex(mu) { mu.lock(); }
  lock_guard(qzv::TqzvMutex& mu, adopt_lock_t) QZV_REQUIRES(mu) : FMutex(mu) {}
  ~lock_guard() QZV_RELEASE() { FMutex.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  qzv::TqzvMutex& FMutex;
};
}  // namespace std
