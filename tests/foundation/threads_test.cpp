// Loop threads, timers, DisposeThread, the main-thread queue, the critical section and the
// thread list. Waits are bounded waits on condition variables; timing bounds are loose.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qzvBase_Classes.h"
#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Classes_SyncObjs.h"

using namespace qzv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A thread-safe record of events with bounded waits.
struct Recorder {
  // Guards every field below; Fire and Destroyed notify cv while holding it, so a waiting
  // predicate sees the change.
  std::mutex m;
  std::condition_variable cv;
  // One entry per Fire, in call order, paired by index with threads; tests read both only under m.
  std::vector<Clock::time_point> fires;
  std::vector<std::thread::id> threads;
  // Set once, by ProbeTimer's destructor. WaitDestroyed is how a test learns that a handed-over
  // timer was actually freed.
  bool destroyed = false;
  // Filled by the OnException handler in the error test and read only after WaitDestroyed, when no
  // handler can still write it.
  std::string error;

  void Fire() {
    std::lock_guard lk(m);
    fires.push_back(Clock::now());
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard lk(m);
    return fires.size();
  }
  // Returns false only when the deadline passes with fewer than n fires, so a hung timer fails an
  // assertion instead of blocking the run.
  bool WaitFires(size_t n, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, deadline, [&] { return fires.size() >= n; });
  }
  void Destroyed() {
    std::lock_guard lk(m);
    destroyed = true;
    cv.notify_all();
  }
  bool WaitDestroyed(std::chrono::milliseconds deadline = 10s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, deadline, [&] { return destroyed; });
  }
};

// A timer that reports its destruction.
class ProbeTimer : public TqzvTimer {
 public:
  explicit ProbeTimer(Recorder& r) : FRec(r) {}
  // Stops and joins the thread before reporting, so once WaitDestroyed returns no handler can
  // still run and touch the recorder.
  ~ProbeTimer() override {
    TerminateAndWaitFor();
    FRec.Destroyed();
  }
  using TqzvIdThread::FIsExecuting;

 private:
  // Held by reference, so the Recorder must outlive the timer: tests declare it before the timer
  // or wait for WaitDestroyed.
  Recorder& FRec;
};

// Pumps the main-thread queue until pred holds or the deadline passes.
template <class Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds deadline = 10s) {
  // Calls ProcessMainThreadQueue(20) between checks, so handlers posted by timers run on this
  // thread while it waits. The deadline check comes first, so a pred that never holds still ends
  // the loop.
  const auto end = Clock::now() + deadline;
  while (!pred()) {
    if (Clock::now() > end) return false;
    ProcessMainThreadQueue(20);
  }
  return true;
}

// Polls without pumping the queue, so posted main-thread calls stay queued; this lets a test see a
// call posted but not yet run.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds deadline = 10s) {
  const auto end = Clock::now() + deadline;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
    std::this_thread::sleep_for(1ms);  // polling step of a bounded wait, not a timing assumption
  }
  return true;
}

class Threads : public ::testing::Test {
 protected:
  // Registers the test thread as the main thread, so IsMainThread and the main-thread queue refer
  // to it.
  void SetUp() override { RegisterMainThread(); }
  // Drains the queue until a pass runs nothing, so a tick posted just before disposal cannot run
  // during the next test.
  void TearDown() override {
    while (ProcessMainThreadQueue(0) > 0) {
    }
  }
};

}  // namespace

TEST_F(Threads, TimerFiresEveryInterval) {
  Recorder rec;
  auto timer = std::make_unique<ProbeTimer>(rec);
  timer->SetInterval(250);
  // Runs on the timer's own thread, which IsCurrentThread confirms for the sender.
  timer->OnTimer = [&](TqzvTimer* sender) {
    EXPECT_EQ(sender, timer.get());
    EXPECT_TRUE(sender->IsCurrentThread());
    rec.Fire();
  };
  const auto start = Clock::now();
  timer->SetEnabled(true);
  ASSERT_TRUE(rec.WaitFires(4));
  // A handler may still be running: then the timer is handed to its thread, not waited for.
  DisposeThread(timer);
  // DisposeThread takes the pointer by reference and clears it, whether it waited or handed the
  // timer over.
  EXPECT_EQ(timer, nullptr);
  // Needed because disposal may return before the object is freed; the vectors are read only after
  // this point.
  ASSERT_TRUE(rec.WaitDestroyed());
  std::lock_guard lk(rec.m);
  // 250 ms to the first tick, then 250 ms apart (plus the handler's time). Only lower bounds
  // and a hang guard are asserted.
  EXPECT_GE(rec.fires[0] - start, 250ms);
  // Three gaps lie between fire 0 and fire 3, each at least the 250 ms interval, which gives the
  // 750 ms lower bound.
  EXPECT_GE(rec.fires[3] - rec.fires[0], 3 * 250ms);
  // Hang guard: 1000 ms of nominal time against an 8 s ceiling.
  EXPECT_LT(rec.fires[3] - start, 8s);
  // The handler ran on the timer thread, not on the test thread.
  EXPECT_NE(rec.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(rec.destroyed);
}

TEST_F(Threads, TimerIntervalIsNotRoundedToACoarserStep) {
  // A 150 ms timer and a 200 ms timer started together: by the time the 200 ms one has fired
  // 6 times the 150 ms one has fired about 8 times. A timer that counts in 100 ms steps makes
  // both 200 ms, and their counts stay level.
  std::mutex m;
  std::condition_variable cv;
  int fast = 0, slow = 0, fastAtSixth = -1;
  // Stack timers: both are stopped with TerminateAndWaitFor before the locals captured by their
  // handlers go out of scope.
  TqzvTimer a, b;
  a.SetInterval(150);
  b.SetInterval(200);
  a.OnTimer = [&](TqzvTimer*) {
    std::lock_guard l(m);
    ++fast;
  };
  b.OnTimer = [&](TqzvTimer*) {
    std::lock_guard l(m);
    // Snapshot of the fast count at the slow timer's sixth tick. That tick is nominally at 1200
    // ms, when the 150 ms timer has ticked 1200/150 = 8 times.
    if (++slow == 6) fastAtSixth = fast;
    cv.notify_all();
  };
  a.SetEnabled(true);
  b.SetEnabled(true);
  {
    std::unique_lock l(m);
    // Waits on the predicate rather than on a notify, so a notify from ticks one to five does not
    // end the wait.
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return fastAtSixth >= 0; }));
  }
  a.TerminateAndWaitFor();
  b.TerminateAndWaitFor();
  // 7 rather than 8 leaves one tick of slack for start-up and scheduling; with 100 ms steps the
  // count would be about 6.
  EXPECT_GE(fastAtSixth, 7);
}

TEST_F(Threads, TimerDoesNotRunBeforeEnabledAndTerminateMidCountdownNeverFires) {
  Recorder rec;
  auto timer = std::make_unique<ProbeTimer>(rec);
  timer->SetInterval(700);
  timer->OnTimer = [&](TqzvTimer*) { rec.Fire(); };
  EXPECT_FALSE(timer->Started());  // configuration first: no thread yet
  timer->SetEnabled(true);
  // FThreadId turns non-zero once the thread runs, so the disable below lands during the 700 ms
  // countdown rather than before start.
  ASSERT_TRUE(WaitUntil([&] { return timer->FThreadId.load() != 0; }));
  const auto t0 = Clock::now();
  // Disabling during the countdown ends the thread. WaitFor joins it, and the 2 s bound only
  // guards against a hang.
  timer->SetEnabled(false);
  timer->WaitFor();
  EXPECT_LT(Clock::now() - t0, 2s);  // seen within a step, loosely
  EXPECT_TRUE(timer->Finished());
  timer->SetEnabled(true);  // a terminated timer never runs again
  EXPECT_TRUE(timer->Terminated());
  // Zero fires: the 700 ms tick was never reached before the disable.
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(Threads, DisposeThreadInsideOnTimerReturnsAtOnceAndFreesAfterTheHandler) {
  Recorder rec;
  std::unique_ptr<ProbeTimer> timer = std::make_unique<ProbeTimer>(rec);
  // Atomics, because they are written on the timer thread and read here after WaitDestroyed.
  std::atomic<bool> refClearedInHandler{false}, aliveAfterDispose{false};
  timer->SetInterval(100);
  timer->OnTimer = [&](TqzvTimer* sender) {
    // From inside the handler, DisposeThread cannot join its own thread. It marks the timer
    // terminated, clears the pointer and returns, and the deletion comes after the handler
    // returns.
    DisposeThread(timer);  // on the timer's own thread
    refClearedInHandler = (timer == nullptr);
    {
      std::lock_guard lk(rec.m);
      // Read under the lock: a value still false shows that deletion is deferred until after the
      // handler.
      aliveAfterDispose = !rec.destroyed;
    }
    EXPECT_TRUE(sender->Terminated());  // the object is still usable until we return
    rec.Fire();
  };
  timer->SetEnabled(true);
  ASSERT_TRUE(rec.WaitFires(1));
  ASSERT_TRUE(rec.WaitDestroyed());
  EXPECT_TRUE(refClearedInHandler);
  EXPECT_TRUE(aliveAfterDispose);
  // Exactly one fire: disposing during the first handler stops every later tick.
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(Threads, DisposeThreadFromOwnerWaitsAndDestroys) {
  Recorder rec;
  auto timer = std::make_unique<ProbeTimer>(rec);
  // A 60 s interval keeps the handler from running, so disposal meets a thread waiting in its
  // countdown, which it must interrupt and join.
  timer->SetInterval(60000);
  timer->OnTimer = [&](TqzvTimer*) { rec.Fire(); };
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return timer->FThreadId.load() != 0; }));
  DisposeThread(timer);
  EXPECT_EQ(timer, nullptr);
  // Checked without waiting: from the owning thread, DisposeThread joins and deletes before it
  // returns.
  EXPECT_TRUE(rec.destroyed);  // gone when DisposeThread returns
  EXPECT_EQ(rec.Count(), 0u);
  std::unique_ptr<ProbeTimer> never;  // null: nothing
  DisposeThread(never);
  // The raw-pointer overload: a timer that has no thread is deleted, and the pointer is set to
  // null.
  ProbeTimer* raw = new ProbeTimer(rec);  // never started
  DisposeThread(raw);
  EXPECT_EQ(raw, nullptr);
}

TEST_F(Threads, AsynchronousTimerRunsOnlyWhenTheMainThreadPumps) {
  Recorder rec;
  auto timer = std::make_unique<ProbeTimer>(rec);
  timer->SetInterval(100);
  // Asynchronous notification posts each tick to the main-thread queue instead of calling OnTimer
  // on the timer thread.
  timer->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  timer->OnTimer = [&](TqzvTimer* t) {
    EXPECT_TRUE(IsMainThread());
    // The test expects FIsExecuting to be set while the queued handler runs on the main thread.
    EXPECT_TRUE(static_cast<ProbeTimer*>(t)->FIsExecuting.load());
    rec.Fire();
  };
  timer->SetEnabled(true);
  // WaitUntil does not pump, so the posted tick stays queued and the count must still be zero.
  ASSERT_TRUE(WaitUntil([] { return PendingMainThreadMethods() > 0; }));
  EXPECT_EQ(rec.Count(), 0u);  // posted, not run
  // Two runs show that ticks keep coming while the main thread pumps.
  ASSERT_TRUE(PumpUntil([&] { return rec.Count() >= 2; }));
  std::lock_guard lk(rec.m);
  EXPECT_EQ(rec.threads[0], std::this_thread::get_id());
}

TEST_F(Threads, DisposeThreadInsideAQueuedHandlerOnTheMainThread) {
  Recorder rec;
  std::unique_ptr<ProbeTimer> timer = std::make_unique<ProbeTimer>(rec);
  timer->SetInterval(100);
  timer->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  // A plain bool is enough, because this handler runs on the test thread inside PumpUntil.
  bool aliveAfterDispose = false;
  timer->OnTimer = [&](TqzvTimer* sender) {
    DisposeThread(timer);  // the handler runs: handed over, no waiting
    {
      std::lock_guard lk(rec.m);
      aliveAfterDispose = !rec.destroyed;
    }
    EXPECT_TRUE(sender->Terminated());
    rec.Fire();
  };
  timer->SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return rec.Count() >= 1; }));
  // Already null after the first pump, since the handler cleared it.
  EXPECT_EQ(timer, nullptr);
  EXPECT_TRUE(aliveAfterDispose);
  // Pumping continues until the deferred deletion is seen.
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lk(rec.m);
    return rec.destroyed;
  }));
  // Only one handler ran, despite the 100 ms interval.
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(Threads, SynchronousTimerWaitsForTheMainThread) {
  Recorder rec;
  auto timer = std::make_unique<ProbeTimer>(rec);
  timer->SetInterval(100);
  // Synchronous notification: the timer thread blocks until the main thread runs the posted tick.
  timer->SetNotifyEvents(TwsNotifyEvent::neSynchronous);
  timer->OnTimer = [&](TqzvTimer*) { rec.Fire(); };
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([] { return PendingMainThreadMethods() > 0; }));
  EXPECT_EQ(PendingMainThreadMethods(), 1u);  // the timer thread waits: no second tick queued
  ASSERT_TRUE(PumpUntil([&] { return rec.Count() >= 2; }));
  {
    std::lock_guard lk(rec.m);
    EXPECT_EQ(rec.threads[0], std::this_thread::get_id());
  }
  // Disposing while the next tick waits for the main thread must not deadlock.
  ASSERT_TRUE(WaitUntil([] { return PendingMainThreadMethods() > 0; }));
  // Disposed from the owning thread while the timer thread is blocked on its queued call. The test
  // expects the call to return with the object deleted and the waiting call removed from the
  // queue.
  DisposeThread(timer);
  EXPECT_TRUE(rec.destroyed);
  EXPECT_EQ(PendingMainThreadMethods(), 0u);
}

TEST_F(Threads, SynchronizeMethodBlocksUntilRunAndPassesErrorsBack) {
  std::atomic<bool> ran{false}, returned{false};
  std::thread::id ranOn;
  // The worker posts through SynchronizeMethod and must stay blocked until the main thread runs
  // the call.
  std::thread worker([&] {
    SynchronizeMethod([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
    returned = true;
  });
  // One pending call while returned is still false shows that the worker is waiting.
  ASSERT_TRUE(WaitUntil([] { return PendingMainThreadMethods() == 1; }));
  EXPECT_FALSE(returned.load());
  // Runs the single call here, on the main thread, which releases the worker.
  EXPECT_EQ(ProcessMainThreadQueue(0), 1);
  worker.join();
  EXPECT_TRUE(ran && returned);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  std::string caught;
  std::atomic<bool> done{false};
  std::thread failing([&] {
    try {
      // The exception thrown on the main thread comes back to the worker and is rethrown there
      // with its type and message.
      SynchronizeMethod([] { throw EConvertError("bad"); });
    } catch (const EConvertError& e) {
      caught = e.what();
    }
    done = true;
  });
  // The error goes back to the waiting thread, not out of the pump.
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  failing.join();
  EXPECT_EQ(caught, "bad");

  int direct = 0;  // on the main thread it just runs
  // On the registered main thread, SynchronizeMethod runs the call inline and returns true.
  EXPECT_TRUE(SynchronizeMethod([&] { ++direct; }));
  EXPECT_EQ(direct, 1);
}

TEST_F(Threads, QueueMethodKeepsOrderAndLeavesCallsBehindAnError) {
  std::vector<int> order;
  QueueMethod([&] { order.push_back(1); });
  QueueMethod([&] { throw EListError("boom"); });
  QueueMethod([&] { order.push_back(3); });
  // The pump runs calls in order, stops at the throwing one and rethrows its error; the call after
  // it stays queued.
  EXPECT_THROW(ProcessMainThreadQueue(0), EListError);
  EXPECT_EQ(order, std::vector<int>{1});
  // The throwing call is gone and only the third one remains.
  EXPECT_EQ(PendingMainThreadMethods(), 1u);
  EXPECT_EQ(ProcessMainThreadQueue(0), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // owner serves only as an address used as a tag; CancelMainThreadMethods drops the call queued
  // with it, so nothing runs.
  int owner;
  QueueMethod([&] { order.push_back(9); }, &owner);
  CancelMainThreadMethods(&owner);
  EXPECT_EQ(ProcessMainThreadQueue(0), 0);
}

TEST_F(Threads, TimerHandlerErrorsGoToOnExceptionAndTheTimerGoesOn) {
  Recorder rec;
  auto timer = std::make_unique<ProbeTimer>(rec);
  timer->SetInterval(100);
  std::atomic<int> ticks{0};
  timer->OnTimer = [&](TqzvTimer*) {
    // Only the first tick throws and later ticks reach Fire, so a single fire proves the timer
    // kept running after the error.
    if (++ticks == 1) throw TqzvWSException("first tick fails");
    rec.Fire();
  };
  // Called with the error, and the timer goes on; rec.error is read only after the timer is
  // destroyed.
  timer->OnException = [&](TqzvTimer* sender, const std::exception& e) {
    std::lock_guard lk(rec.m);
    rec.error = e.what();
  };
  timer->SetEnabled(true);
  ASSERT_TRUE(rec.WaitFires(1));
  DisposeThread(timer);
  ASSERT_TRUE(rec.WaitDestroyed());
  EXPECT_EQ(rec.error, "first tick fails");
}

namespace {
// A thread whose Run counts its passes. The bool picks loop mode, where Run repeats, or single
// mode, where Run happens once, as the tests below show.
class CountingThread : public TqzvIdThread {
 public:
  explicit CountingThread(bool loop) : TqzvIdThread(loop) {}
  // Joins before the members are destroyed, since Run touches runs, throwNext and sawCurrent.
  ~CountingThread() override { TerminateAndWaitFor(); }
  std::atomic<int> runs{0};
  std::atomic<bool> throwNext{false};
  std::atomic<bool> sawCurrent{false};

 protected:
  void Run() override {
    TqzvIdThread::Run();
    sawCurrent = IsCurrentThread();
    ++runs;
    // An error escaping Run: in loop mode it ends the thread after that one pass.
    if (throwNext) throw std::runtime_error("escape");
    // A 1 ms pause between loop passes, cut short by termination.
    SleepUnlessTerminated(1);
  }
};
}  // namespace

TEST_F(Threads, LoopThreadStartStopTerminate) {
  CountingThread loop(true);
  // Before Start there is no thread, so the test thread is not the loop's thread.
  EXPECT_FALSE(loop.IsCurrentThread());
  loop.Start();
  ASSERT_TRUE(WaitUntil([&] { return loop.runs > 3; }));
  EXPECT_TRUE(loop.sawCurrent.load());
  EXPECT_NE(loop.FThreadId.load(), 0u);
  // Stop pauses the loop without ending the thread, and the later Start resumes it.
  loop.Stop();
  // Settles when two reads 30 ms apart match. A pass takes about 1 ms, so a loop that was still
  // running would have moved on.
  ASSERT_TRUE(WaitUntil([&] {  // paused: the count settles
    const int a = loop.runs;
    std::this_thread::sleep_for(30ms);
    return loop.runs == a;
  }));
  const int paused = loop.runs;
  loop.Start();
  ASSERT_TRUE(WaitUntil([&] { return loop.runs > paused; }));
  loop.TerminateAndWaitFor();
  EXPECT_TRUE(loop.Finished());

  CountingThread once(false);  // single mode: one Run
  once.Start();
  once.WaitFor();
  EXPECT_EQ(once.runs.load(), 1);

  CountingThread failing(true);  // an error escaping Run ends the thread
  failing.throwNext = true;
  failing.Start();
  failing.WaitFor();
  EXPECT_EQ(failing.runs.load(), 1);
  EXPECT_TRUE(failing.Finished());
}

TEST_F(Threads, FreeOnTerminateDeletesItself) {
  Recorder rec;
  auto* timer = new ProbeTimer(rec);
  timer->SetInterval(100);
  // With FreeOnTerminate the thread deletes the object when it ends; the test observes this
  // through the Recorder, which outlives it.
  timer->SetFreeOnTerminate(true);
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return timer->FThreadId.load() != 0; }));
  timer->Terminate();  // ownership went to the thread: do not touch it again
  EXPECT_TRUE(rec.WaitDestroyed());
}

TEST(ComponentBase, VersionAndDestroyingFlag) {
  struct Component : TqzvComponent_Base {
    bool* seen;
    explicit Component(bool* s) : seen(s) {}
    ~Component() override {
      // BeginDestroy sets the destroying flag. It is read here and written through seen, which
      // outlives c.
      BeginDestroy();
      *seen = IsDestroying();
    }
  };
  bool seen = false;
  {
    Component c(&seen);
    EXPECT_EQ(c.Version(), "2023.2.0");
    EXPECT_FALSE(c.IsDestroying());
    EXPECT_FALSE(c.IsDesigning());
    EXPECT_FALSE(c.IsLoading());
  }
  EXPECT_TRUE(seen);
}

TEST(SyncObjs, CriticalSectionIsRecursiveAndExclusive) {
  TqzvCriticalSection cs;
  cs.Acquire();
  // Recursive: the owner enters twice and therefore releases twice below.
  EXPECT_TRUE(cs.TryAcquire());  // the owner may enter again
  std::atomic<bool> other{true};
  // A TryAcquire from another thread fails while the owner holds the section.
  std::thread([&] { other = cs.TryAcquire(); }).join();
  EXPECT_FALSE(other.load());
  cs.Release();
  cs.Release();
  // After both releases another thread can enter; it releases again at once.
  std::thread([&] {
    other = cs.TryAcquire();
    if (other) cs.Release();
  }).join();
  EXPECT_TRUE(other.load());
  {
    // Works with the standard lock wrappers, and nesting them checks recursion once more.
    std::lock_guard guard(cs);
    std::scoped_lock again(cs);
  }
}

TEST(SyncObjs, ThreadListDuplicates) {
  int a = 0, b = 0;
  TqzvThreadList<int> list;  // dupIgnore by default
  list.Add(&a);
  // The second Add of &a is ignored, so the count is 2.
  list.Add(&a);
  list.Add(&b);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.ListType(), TqzvThreadListType::tdlOnlyThread);

  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add(&a);
  EXPECT_EQ(list.Count(), 3u);
  // FromEnd removes the last &a, so {a, b, a} becomes {a, b}.
  list.RemoveItem(&a, TListDirection::FromEnd);
  {
    // LockList hands out the items under the list's lock and is paired with UnlockList.
    auto& items = list.LockList();
    EXPECT_EQ(items, (std::vector<int*>{&a, &b}));
    list.UnlockList();
  }
  list.Add(&a);
  // Removing from the front turns {a, b, a} into {b, a}.
  list.Remove(&a);  // first from the front
  {
    auto& items = list.LockList();
    EXPECT_EQ(items, (std::vector<int*>{&b, &a}));
    list.UnlockList();
  }

  list.SetDuplicates(TDuplicates::dupError);
  try {
    // Under dupError a duplicate throws EListError, whose text carries the pointer in hex,
    // formatted the same way below.
    list.Add(&b);
    FAIL() << "no error";
  } catch (const EListError& e) {
    char want[80];
    std::snprintf(want, sizeof want, "List does not allow duplicates ($0%jX)",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&b)));
    EXPECT_STREQ(e.what(), want);
  }
  // The refused Add left the list unchanged.
  EXPECT_EQ(list.Count(), 2u);
  // Index 2 is out of range for 2 items.
  EXPECT_THROW(list.Delete(2), EListError);
  // Removes b, the item at index 0.
  list.Delete(0);
  EXPECT_FALSE(list.Contains(&b));
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(SyncObjs, ThreadListAddsFromManyThreads) {
  TqzvThreadList<int> list;
  std::vector<int> items(400);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      // Worker w starts at index w*100 and wraps at 400, so all 4 workers add every item: 1600
      // Adds in total.
      for (int i = 0; i < 400; ++i) list.Add(&items[(i + w * 100) % 400]);  // overlapping
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(list.Count(), 400u);  // each item once under dupIgnore
}
