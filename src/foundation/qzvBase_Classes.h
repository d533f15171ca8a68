// The concurrency base of the stack: the component base class, the process-wide main-thread
// queue, the loop thread TqzvIdThread, the TqzvTimer built on it, and DisposeThread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace qzv {

// On which thread events and timer ticks run.
enum class TwsNotifyEvent { neNoSync = 0, neAsynchronous = 1, neSynchronous = 2 };

// ---------------------------------------------------------------------------------------------
// Base of every component. A component being destroyed ignores every operation and event:
// public operations and Do* event raisers start with `if (IsDestroying()) return;`.
// A derived class calls BeginDestroy() first thing in its destructor, so that IsDestroying()
// holds while its members (threads, connections) are torn down.
class TqzvComponent_Base {
 public:
  static constexpr const char* kVersion = "2023.2.0";

  TqzvComponent_Base() = default;
  TqzvComponent_Base(const TqzvComponent_Base&) = delete;
  TqzvComponent_Base& operator=(const TqzvComponent_Base&) = delete;
  virtual ~TqzvComponent_Base() { BeginDestroy(); }

  std::string Version() const { return kVersion; }

  virtual bool IsDesigning() const { return false; }  // no design time here
  virtual bool IsDestroying() const { return FDestroying.load(std::memory_order_acquire); }
  virtual bool IsLoading() const { return FLoading.load(std::memory_order_acquire); }

 protected:
  void BeginDestroy() { FDestroying.store(true, std::memory_order_release); }
  void SetLoading(bool loading) { FLoading.store(loading, std::memory_order_release); }

 private:
  std::atomic<bool> FDestroying{false};
  std::atomic<bool> FLoading{false};
};

// ---------------------------------------------------------------------------------------------
// The main-thread queue: a process-wide queue of calls that the application pumps with
// ProcessMainThreadQueue.
//
// The main thread is the thread that ran the program's static initialisation (the thread that
// entered main()); RegisterMainThread() makes the calling thread the main thread instead.
//
// `owner` tags a call with the object it belongs to, so that the object can withdraw its
// pending calls before it dies (CancelMainThreadMethods). nullptr means "no owner".

void RegisterMainThread();
bool IsMainThread();

// Posts the call to the queue and returns at once (also when called on the main thread: the
// call then runs at the next pump, never re-entrantly).
void QueueMethod(std::function<void()> method, const void* owner = nullptr);

// Runs the call on the main thread and waits until it has run. On the main thread it just
// runs the call. An exception escaping the call is re-raised to the caller. Returns false
// (without running the call) when the call was withdrawn by CancelMainThreadMethods(owner).
bool SynchronizeMethod(std::function<void()> method, const void* owner = nullptr);

// Runs the calls queued so far, in order, on the calling thread (REQUIRES: the main thread).
// When the queue is empty it first waits up to waitMs milliseconds for a call to arrive.
// Returns how many calls ran. An exception escaping a call propagates; calls behind it stay
// queued for the next pump.
int ProcessMainThreadQueue(int waitMs = 0);

// Number of calls waiting in the queue.
size_t PendingMainThreadMethods();

// Withdraws every pending call of owner (waiters of SynchronizeMethod return false), then
// waits until a call of owner that is running right now on the main thread has returned,
// unless the caller is the main thread itself.
void CancelMainThreadMethods(const void* owner);

// ---------------------------------------------------------------------------------------------
// A loop thread. Created stopped: Start() runs it. In loop mode Run() is called again and again
// until the thread is terminated (Stop() pauses it between two calls, Start() resumes it); in
// single mode once. An exception escaping Run ends the thread.
//
// Lifetime rules:
// - Destroying the object terminates the thread and waits for the current Run to end. A
//   descendant whose Run touches its own members must call TerminateAndWaitFor() first thing
//   in its own destructor (the base destructor runs after the descendant's members are gone).
// - Never destroy the object from its own thread (e.g. inside a handler): use DisposeThread,
//   which hands the object to its thread ("delete on termination") in that case.
class TqzvIdThread {
 public:
  explicit TqzvIdThread(bool loop = true);
  TqzvIdThread(const TqzvIdThread&) = delete;
  TqzvIdThread& operator=(const TqzvIdThread&) = delete;
  virtual ~TqzvIdThread();

  // Starts the operating-system thread on the first call; resumes a stopped loop later.
  // No effect once terminated.
  void Start();
  // Pauses the loop after the current Run.
  void Stop();
  // Sets the terminated flag at once; the loop ends after the current Run. Any thread.
  void Terminate();
  // Terminate, then WaitFor.
  void TerminateAndWaitFor();
  // Waits until the loop has ended (returns at once when never started or when called on the
  // thread itself). When the thread is terminated it also withdraws the thread's pending
  // main-thread calls and waits for one that runs right now (unless the caller runs it).
  void WaitFor();
  // Waits at most ms milliseconds for the loop to end (a condition wait, no polling); true when
  // it has ended. Returns at once (false) on the thread itself.
  bool WaitForMs(int ms);

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Started() const { return FStarted.load(std::memory_order_acquire); }
  bool Stopped() const { return FStopped.load(std::memory_order_acquire); }
  // True once the loop has ended.
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }

  // Delete on termination: when set, the thread deletes this object itself when its loop ends.
  // Whoever sets it gives up ownership. DisposeThread is the usual way to set it.
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(std::memory_order_acquire); }
  void SetFreeOnTerminate(bool value);

  // True when called on this object's thread.
  bool IsCurrentThread() const;
  // True while the calling thread is inside a handler of this thread object (on the thread
  // itself, or a deferred handler on the main thread).
  bool InHandlerOnThisThread() const;

  const std::string& DebugName() const { return FDebugName; }
  // REQUIRES: before Start.
  void SetDebugName(const std::string& name) { FDebugName = name; }

  // Label for diagnostics ("HeartBeat", "HeartBeatTimeout", "WatchDog"). Set before Start.
  std::string FDebugName;
  // Operating-system id (gettid) of the thread; 0 until the thread runs.
  std::atomic<uint32_t> FThreadId{0};
  // True while a user-supplied handler runs for this thread (on it, or on the main thread for
  // the deferred notify modes). Set and cleared through BeginHandler/EndHandler.
  std::atomic<bool> FIsExecuting{false};

 protected:
  // One cycle. Records FThreadId (the thread body also records it before the first call, so
  // an override need not call this).
  virtual void Run();

  // Sleeps up to ms milliseconds; returns early (true) when terminated. For descendants.
  bool SleepUnlessTerminated(int ms);
  // Sleeps up to ms milliseconds (-1: no limit) or until wake() holds after a WakeUp (checked under
  // the thread's state lock, so a WakeUp after the condition was made true is never missed) or the
  // thread is terminated. wake must not take locks. For descendants.
  void SleepUntil(const std::function<bool()>& wake, int ms);
  // Wakes a SleepUntil to look at its condition again. Any thread.
  void WakeUp();

  // Handler bracketing for descendants: BeginHandler returns false (and runs nothing) when
  // the thread is already terminated, else sets FIsExecuting; EndHandler clears it. The check
  // and the set happen under the same lock that DisposeThread decides under, so once
  // DisposeThread has chosen to wait for the thread, no new handler starts.
  // evenWhenTerminated: sets FIsExecuting (under the lock) also on a terminated thread, for a
  // last report that must still run (e.g. the error that ended a reading loop); returns true.
  bool BeginHandler(bool evenWhenTerminated = false);
  void EndHandler();

 private:
  template <class T>
  friend void DisposeThread(std::unique_ptr<T>& ref);
  template <class T>
  friend void DisposeThread(T*& ref);

  // DisposeThread's decision, under FStateLock: true when the caller must wait for the thread
  // and delete the object itself (rule 2); false when the object was handed to its thread,
  // which deletes it when its loop ends (rule 3).
  bool DisposeDecide();
  void Body();

  const bool FLoop;
  std::thread FThread;
  std::thread::id FThreadStdId;   // written before the thread starts; guarded by FStateLock
  mutable std::mutex FStateLock;  // guards the flags below during hand-over and waiting
  std::condition_variable FStateChanged;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FStopped{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FFreeOnTerminate{false};
  bool FSelfDeleting = false;  // the destructor runs on the thread itself, on purpose
};

// ---------------------------------------------------------------------------------------------
// A timer on a thread of its own. Configure it (Interval, NotifyEvents, OnTimer, OnException,
// DebugName), then set Enabled true: the first Enabled=true starts the thread, so the thread
// never reads a half-made configuration. Each cycle waits on a condition variable until its
// deadline, Interval ms after the cycle began (a terminate wakes it at once), and then fires
// OnTimer: so it fires every Interval ms plus the handler's own time (neAsynchronous: without
// it).
// Enabled=false terminates the thread for good: a terminated timer never runs again, and
// Enabled=true on it has no effect; owners dispose of it and create a new one.
class TqzvTimer;
using TqzvTimerEvent = std::function<void(TqzvTimer* Sender)>;
using TqzvTimerOnException = std::function<void(TqzvTimer* Sender, const std::exception& E)>;

class TqzvTimer : public TqzvIdThread {
 public:
  TqzvTimer();
  ~TqzvTimer() override;

  int Interval() const { return FInterval.load(std::memory_order_acquire); }
  // Milliseconds; takes effect at the start of the next cycle. Any thread.
  void SetInterval(int ms) { FInterval.store(ms, std::memory_order_release); }

  bool Enabled() const { return FEnabled.load(std::memory_order_acquire); }
  // true: starts the thread (first time) or resumes it; false: terminates it. Any thread.
  void SetEnabled(bool value);

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(std::memory_order_acquire); }
  void SetNotifyEvents(TwsNotifyEvent value) {
    FNotifyEvents.store(value, std::memory_order_release);
  }

  // Set before Enabled=true; not changed while the thread runs.
  TqzvTimerEvent OnTimer;
  TqzvTimerOnException OnException;

  static constexpr int kDefaultInterval = 60000;

 protected:
  void Run() override;
  // Runs OnTimer (when set) with FIsExecuting set; an error goes to DoOnException.
  virtual void DoOnTimer();
  // Runs OnException (when set) with FIsExecuting set; errors from it are dropped.
  virtual void DoOnException(const std::exception& E);

 private:
  std::atomic<bool> FEnabled{false};
  std::atomic<int> FInterval{kDefaultInterval};
  std::atomic<TwsNotifyEvent> FNotifyEvents{TwsNotifyEvent::neNoSync};
};

// ---------------------------------------------------------------------------------------------
// Disposes of a thread object held by an owning reference, from any thread, and always leaves
// the reference null.
// 1. A null reference: nothing.
// 2. Called from another thread while no handler of the thread runs: terminates the thread,
//    waits for its current cycle to end, and destroys the object.
// 3. Called on the thread itself (inside its handler), or while a handler of it runs (e.g. a
//    queued OnTimer on the main thread): terminates the thread and hands the object to it; it
//    deletes itself once its loop has ended and the running handler has returned. Returns at
//    once. The caller may still touch the object until its handler returns, not later.
// REQUIRES: the reference owns the object (unique_ptr, or a raw pointer from new).
template <class T>
void DisposeThread(std::unique_ptr<T>& ref);

// Like DisposeThread, but from another thread it always waits until the loop has ended, a
// handler that runs right now included (rule 2 even while a handler runs): for owners that
// free what the handlers touch right after. Called from inside one of the thread's own
// handlers it cannot wait for itself and hands the object over (rule 3).
template <class T>
void DisposeThreadJoined(std::unique_ptr<T>& ref) {
  static_assert(std::is_base_of_v<TqzvIdThread, T>, "DisposeThreadJoined takes a TqzvIdThread");
  if (!ref) return;
  const TqzvIdThread* t = ref.get();
  if (t->IsCurrentThread() || t->InHandlerOnThisThread()) {
    DisposeThread(ref);
    return;
  }
  ref.reset();  // the destructor terminates and joins
}

template <class T>
void DisposeThread(std::unique_ptr<T>& ref) {
  static_assert(std::is_base_of_v<TqzvIdThread, T>, "DisposeThread takes a TqzvIdThread");
  if (!ref) return;
  T* obj = ref.release();
  if (static_cast<TqzvIdThread*>(obj)->DisposeDecide()) delete obj;
}
template <class T>
void DisposeThread(T*& ref) {
  static_assert(std::is_base_of_v<TqzvIdThread, T>, "DisposeThread takes a TqzvIdThread");
  if (!ref) return;
  T* obj = ref;
  ref = nullptr;
  if (static_cast<TqzvIdThread*>(obj)->DisposeDecide()) delete obj;
}

}  // namespace qzv
