#include "qzvBase_Classes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace qzv {

namespace {

// ---- the main-thread queue ----

struct SyncState {
  bool done = false;
  bool cancelled = false;
  std::exception_ptr error;
};

struct QueueEntry {
  std::function<void()> method;
  const void* owner = nullptr;
  std::shared_ptr<SyncState> sync;  // set for SynchronizeMethod calls
};

struct MainQueue {
  std::mutex lock;
  std::condition_variable changed;     // an entry was added, finished or withdrawn
  std::deque<QueueEntry> entries;      // guarded by lock
  const void* runningOwner = nullptr;  // owner of the call being run; guarded by lock
  bool running = false;                // guarded by lock
  std::thread::id runningThread;       // guarded by lock
};

MainQueue& Queue() {
  static MainQueue* queue = new MainQueue;  // never destroyed: threads may post at exit
  return *queue;
}

std::atomic<std::thread::id>& MainThreadId() {
  static std::atomic<std::thread::id> id{std::this_thread::get_id()};
  return id;
}

// Records the thread of static initialisation (the one that enters main) as the main thread.
const bool gMainThreadRecorded = [] {
  MainThreadId();
  return true;
}();

}  // namespace

void RegisterMainThread() {
  MainThreadId().store(std::this_thread::get_id());
}

bool IsMainThread() {
  return MainThreadId().load() == std::this_thread::get_id();
}

void QueueMethod(std::function<void()> method, const void* owner) {
  if (!method) return;
  MainQueue& q = Queue();
  {
    std::lock_guard lk(q.lock);
    q.entries.push_back(QueueEntry{std::move(method), owner, nullptr});
  }
  q.changed.notify_all();
}

bool SynchronizeMethod(std::function<void()> method, const void* owner) {
  if (!method) return true;
  if (IsMainThread()) {
    method();
    return true;
  }
  MainQueue& q = Queue();
  auto state = std::make_shared<SyncState>();
  std::unique_lock lk(q.lock);
  q.entries.push_back(QueueEntry{std::move(method), owner, state});
  q.changed.notify_all();
  q.changed.wait(lk, [&] { return state->done || state->cancelled; });
  if (state->cancelled) return false;
  if (state->error) std::rethrow_exception(state->error);
  return true;
}

int ProcessMainThreadQueue(int waitMs) {
  MainQueue& q = Queue();
  std::unique_lock lk(q.lock);
  if (q.entries.empty() && waitMs > 0)
    q.changed.wait_for(lk, std::chrono::milliseconds(waitMs), [&] { return !q.entries.empty(); });
  // Run only what was queued when the pump began, so a call that queues again cannot keep
  // the pump busy forever.
  size_t budget = q.entries.size();
  int ran = 0;
  while (budget-- > 0 && !q.entries.empty()) {
    QueueEntry entry = std::move(q.entries.front());
    q.entries.pop_front();
    // A call may pump again (nested): restore the outer call's state afterwards.
    const bool outerRunning = q.running;
    const void* outerOwner = q.runningOwner;
    const std::thread::id outerThread = q.runningThread;
    q.running = true;
    q.runningOwner = entry.owner;
    q.runningThread = std::this_thread::get_id();
    lk.unlock();
    std::exception_ptr error;
    try {
      entry.method();
    } catch (...) {
      error = std::current_exception();
    }
    lk.lock();
    q.running = outerRunning;
    q.runningOwner = outerOwner;
    q.runningThread = outerThread;
    ++ran;
    if (entry.sync) {
      entry.sync->done = true;
      entry.sync->error = error;
      error = nullptr;
    }
    q.changed.notify_all();
    if (error) {
      lk.unlock();
      std::rethrow_exception(error);
    }
  }
  return ran;
}

size_t PendingMainThreadMethods() {
  MainQueue& q = Queue();
  std::lock_guard lk(q.lock);
  return q.entries.size();
}

void CancelMainThreadMethods(const void* owner) {
  if (!owner) return;
  MainQueue& q = Queue();
  std::unique_lock lk(q.lock);
  bool any = false;
  for (auto it = q.entries.begin(); it != q.entries.end();) {
    if (it->owner == owner) {
      if (it->sync) it->sync->cancelled = true;
      it = q.entries.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) q.changed.notify_all();
  q.changed.wait(lk, [&] {
    return !(q.running && q.runningOwner == owner) || q.runningThread == std::this_thread::get_id();
  });
}

// ---- TqzvIdThread ----

namespace {
uint32_t CurrentOsThreadId() {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}
// The thread object whose handler the current thread runs (set by BeginHandler).
thread_local const TqzvIdThread* tlHandlerOf = nullptr;
}  // namespace

bool TqzvIdThread::InHandlerOnThisThread() const {
  return tlHandlerOf == this;
}

TqzvIdThread::TqzvIdThread(bool loop) : FLoop(loop) {}

TqzvIdThread::~TqzvIdThread() {
  Terminate();
  bool own;
  {
    std::lock_guard lk(FStateLock);
    own = FStarted && FThreadStdId == std::this_thread::get_id();
  }
  if (own) {
    if (!FSelfDeleting) {
      std::fprintf(stderr,
                   "qzv: thread object '%s' destroyed by its own thread; use DisposeThread\n",
                   FDebugName.c_str());
      std::abort();
    }
    // Handed over by DisposeThread: the loop has ended; only withdraw pending main-thread
    // calls and wait for one that runs right now, then let the thread run out.
    CancelMainThreadMethods(this);
    if (FThread.joinable()) FThread.detach();
    return;
  }
  WaitFor();
  CancelMainThreadMethods(this);
  if (FThread.joinable()) FThread.join();
}

void TqzvIdThread::Start() {
  std::lock_guard lk(FStateLock);
  if (FTerminated) return;
  if (!FStarted) {
    FStarted = true;
    FStopped = false;
    FThread = std::thread([this] { Body(); });
    FThreadStdId = FThread.get_id();
  } else if (FStopped) {
    FStopped = false;
    FStateChanged.notify_all();
  }
}

void TqzvIdThread::Stop() {
  std::lock_guard lk(FStateLock);
  FStopped = true;
}

void TqzvIdThread::Terminate() {
  // Notify under the lock: a thread that deletes itself cannot go between the two.
  std::lock_guard lk(FStateLock);
  FTerminated = true;
  FStateChanged.notify_all();
}

void TqzvIdThread::TerminateAndWaitFor() {
  Terminate();
  WaitFor();
}

void TqzvIdThread::WaitFor() {
  std::unique_lock lk(FStateLock);
  if (!FStarted || FThreadStdId == std::this_thread::get_id()) return;
  while (!FFinished) {
    // A cycle may be blocked in SynchronizeMethod waiting for the main thread, which may be
    // the thread waiting here: withdraw such calls while waiting (only once terminated, so
    // that a live thread's calls are not lost).
    if (FTerminated) {
      lk.unlock();
      CancelMainThreadMethods(this);
      lk.lock();
    }
    FStateChanged.wait_for(lk, std::chrono::milliseconds(10), [&] { return FFinished.load(); });
  }
  // The thread's work includes a handler it deferred to the main thread: once terminated,
  // withdraw what is pending and wait for one that runs right now (unless that is us).
  if (FTerminated) {
    lk.unlock();
    CancelMainThreadMethods(this);
  }
}

bool TqzvIdThread::WaitForMs(int ms) {
  std::unique_lock lk(FStateLock);
  if (!FStarted) return true;
  if (FThreadStdId == std::this_thread::get_id()) return false;
  FStateChanged.wait_for(lk, std::chrono::milliseconds(ms > 0 ? ms : 0),
                         [&] { return FFinished.load(); });
  return FFinished.load();
}

void TqzvIdThread::SetFreeOnTerminate(bool value) {
  std::lock_guard lk(FStateLock);
  FFreeOnTerminate = value;
}

bool TqzvIdThread::IsCurrentThread() const {
  std::lock_guard lk(FStateLock);
  return FStarted && FThreadStdId == std::this_thread::get_id();
}

void TqzvIdThread::Run() {
  if (FThreadId.load(std::memory_order_relaxed) == 0) FThreadId = CurrentOsThreadId();
}

bool TqzvIdThread::SleepUnlessTerminated(int ms) {
  std::unique_lock lk(FStateLock);
  if (ms > 0)
    FStateChanged.wait_for(lk, std::chrono::milliseconds(ms), [&] { return FTerminated.load(); });
  return FTerminated;
}

void TqzvIdThread::SleepUntil(const std::function<bool()>& wake, int ms) {
  std::unique_lock lk(FStateLock);
  if (ms < 0) {
    FStateChanged.wait(lk, [&] { return FTerminated.load() || wake(); });
  } else if (ms > 0)
    FStateChanged.wait_for(lk, std::chrono::milliseconds(ms),
                           [&] { return FTerminated.load() || wake(); });
}

void TqzvIdThread::WakeUp() {
  std::lock_guard lk(FStateLock);
  FStateChanged.notify_all();
}

bool TqzvIdThread::BeginHandler(bool evenWhenTerminated) {
  std::lock_guard lk(FStateLock);
  if (FTerminated && !evenWhenTerminated) return false;
  FIsExecuting = true;
  tlHandlerOf = this;
  return true;
}

void TqzvIdThread::EndHandler() {
  if (tlHandlerOf == this) tlHandlerOf = nullptr;
  std::lock_guard lk(FStateLock);
  FIsExecuting = false;
  FStateChanged.notify_all();
}

bool TqzvIdThread::DisposeDecide() {
  std::unique_lock lk(FStateLock);
  const bool own = FStarted && FThreadStdId == std::this_thread::get_id();
  FTerminated = true;
  FStateChanged.notify_all();
  if (own || FIsExecuting) {
    if (!FFinished) {
      // Rule 3: the thread deletes itself when its loop ends (after the running handler).
      FFreeOnTerminate = true;
      return false;
    }
    // The loop has already ended while a deferred handler still runs on the main thread.
    lk.unlock();
    if (IsMainThread()) {
      // We are inside that handler: delete after it has returned, at the next pump.
      QueueMethod([this] { delete this; });
      return false;
    }
    // Another thread: the destructor waits for the running main-thread call.
    return true;
  }
  return true;  // rule 2: the caller waits for the cycle to end and deletes
}

void TqzvIdThread::Body() {
  {
    std::lock_guard lk(FStateLock);  // also waits until Start has recorded the thread id
    FThreadId = CurrentOsThreadId();
  }
  try {
    do {
      {
        std::unique_lock lk(FStateLock);
        FStateChanged.wait(lk, [&] { return FTerminated || !FStopped; });
        if (FTerminated) break;
      }
      Run();
    } while (FLoop && !Terminated());
  } catch (...) {
    // An error escaping Run ends the thread.
  }
  bool selfDelete;
  {
    std::lock_guard lk(FStateLock);
    FFinished = true;
    selfDelete = FFreeOnTerminate;
    FStateChanged.notify_all();
  }
  if (selfDelete) {
    // Before any destructor runs: a handler deferred to the main thread may still be running.
    CancelMainThreadMethods(this);
    FSelfDeleting = true;
    delete this;
  }
}

// ---- TqzvTimer ----

TqzvTimer::TqzvTimer() : TqzvIdThread(true) {
  FDebugName = "Timer";
}

TqzvTimer::~TqzvTimer() {
  TerminateAndWaitFor();
}

void TqzvTimer::SetEnabled(bool value) {
  FEnabled = value;
  if (value)
    Start();
  else
    Terminate();
}

void TqzvTimer::Run() {
  TqzvIdThread::Run();
  try {
    // One condition wait until the exact deadline; a terminate wakes it at once.
    const int interval = Interval();
    if (SleepUnlessTerminated(interval)) return;
    switch (NotifyEvents()) {
      case TwsNotifyEvent::neNoSync:
        DoOnTimer();
        break;
      case TwsNotifyEvent::neAsynchronous:
        QueueMethod([this] { DoOnTimer(); }, this);
        break;
      case TwsNotifyEvent::neSynchronous:
        SynchronizeMethod([this] { DoOnTimer(); }, this);
        break;
    }
  } catch (const std::exception& e) {
    DoOnException(e);
  }
}

void TqzvTimer::DoOnTimer() {
  if (!OnTimer) return;
  if (!BeginHandler()) return;
  try {
    OnTimer(this);
  } catch (const std::exception& e) {
    EndHandler();
    DoOnException(e);
    return;
  } catch (...) {
    EndHandler();
    return;
  }
  EndHandler();
}

void TqzvTimer::DoOnException(const std::exception& E) {
  if (!OnException) return;
  if (!BeginHandler()) return;
  try {
    OnException(this, E);
  } catch (...) {
  }
  EndHandler();
}

}  // namespace qzv
