/*
 * Starts a pthread with a chosen stack size and hands it a heap copy of the function, which the
 * thread's entry routine owns and frees. started_ records whether a join is still owed, and moves
 * pass that duty to the target.
 */
#include "qzvPlatform_Thread.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

namespace qzv::platform {

namespace {
void* Run(void* arg) {
  // Takes ownership of the copy the constructor made, so it is freed when the work returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

StackThread::StackThread(size_t stackBytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  auto* arg = new std::function<void()>(std::move(fn));
  const int rc = pthread_create(&thread_, &attr, &Run, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never started, so arg was never handed over and is freed here.
    delete arg;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  started_ = true;
}

StackThread::~StackThread() {
  // As std::thread: destroying a thread that still runs unjoined is a fault of the owner.
  if (started_) std::abort();
}

StackThread::StackThread(StackThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    if (started_) std::abort();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void StackThread::join() {
  if (!started_) throw std::system_error(EINVAL, std::generic_category(), "join");
  pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace qzv::platform
