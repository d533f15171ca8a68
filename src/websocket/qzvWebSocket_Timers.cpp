/*
 * Owns a component's three timers in fixed slots. Arm makes them lazily, and a replaced or retired
 * timer moves to a list of retired ones. Every call takes FLock. Close only terminates the timers,
 * while Stop empties the slots and the list under the lock, then terminates and joins them outside
 * it.
 */
#include "qzvWebSocket_Timers.h"

#include <limits>
#include <mutex>
#include <utility>

namespace qzv {

namespace {
const char* TimerName(TqzvWSTimerKind k) {
  switch (k) {
    case TqzvWSTimerKind::tkHeartBeat:
      return "HeartBeat";
    case TqzvWSTimerKind::tkHeartBeatTimeout:
      return "HeartBeatTimeout";
    case TqzvWSTimerKind::tkWatchDog:
      return "WatchDog";
  }
  return "Timer";
}
}  // namespace

int32_t TimerMilliseconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (seconds <= 0) return 0;
  // kMax / 1000 is 2147483, the most seconds whose milliseconds fit: 3000000 seconds give
  // 2147483647, and 3 give 3000.
  if (seconds > kMax / 1000) return static_cast<int32_t>(kMax);
  return static_cast<int32_t>(seconds * 1000);
}

void TqzvWSTimers::Arm(TqzvWSTimerKind aKind, int32_t aIntervalMs, TwsNotifyEvent aMode) {
  std::lock_guard l(FLock);
  if (FClosed) return;
  std::unique_ptr<TqzvTimer>& slot = Slot(aKind);
  // A terminated timer is not reused: it is retired and the slot is refilled below.
  if (slot && slot->Terminated()) RetireLocked(std::move(slot));
  if (!slot) {
    auto t = std::make_unique<TqzvTimer>();
    t->SetDebugName(TimerName(aKind));
    t->SetNotifyEvents(aMode);
    // Both sinks run on the timer's thread and reach this object, which is why Stop joins every
    // timer before this object goes.
    t->OnTimer = [this, aKind](TqzvTimer* s) { FTick(aKind, s); };
    t->OnException = [this](TqzvTimer* s, const std::exception& e) { FFailure(s, e); };
    slot = std::move(t);
  }
  slot->SetInterval(aIntervalMs);
  // A non-positive interval leaves the enabled state as it was.
  if (aIntervalMs > 0 && !slot->Enabled()) slot->SetEnabled(true);
}

void TqzvWSTimers::RetireLocked(std::unique_ptr<TqzvTimer> t) {
  if (!t) return;
  t->Terminate();
  // A tick may be running (on its thread, or queued to the main thread); the object stays
  // until its loop has ended. Finished ones go now.
  std::erase_if(FRetired, [](const std::unique_ptr<TqzvTimer>& r) {
    return r->Finished() && !r->FIsExecuting.load();
  });
  FRetired.push_back(std::move(t));
}

void TqzvWSTimers::Retire(TqzvWSTimerKind aKind) {
  std::lock_guard l(FLock);
  RetireLocked(std::move(Slot(aKind)));
}

void TqzvWSTimers::Disable(TqzvWSTimerKind aKind) {
  std::lock_guard l(FLock);
  if (const auto& t = Slot(aKind)) t->SetEnabled(false);
}

void TqzvWSTimers::SetNotifyEvents(TwsNotifyEvent aMode) {
  std::lock_guard l(FLock);
  for (const auto& t : FSlots)
    if (t) t->SetNotifyEvents(aMode);
}

void TqzvWSTimers::Close() {
  std::lock_guard l(FLock);
  FClosed = true;
  for (const auto& t : FSlots)
    if (t) t->Terminate();
  for (const auto& t : FRetired) t->Terminate();
}

void TqzvWSTimers::Stop() {
  std::vector<std::unique_ptr<TqzvTimer>> all;
  {
    std::lock_guard l(FLock);
    FClosed = true;
    all = std::move(FRetired);
    // A moved-from vector is left in an unspecified state, so it is emptied explicitly.
    FRetired.clear();
    for (auto& t : FSlots)
      if (t) all.push_back(std::move(t));
  }
  // Joining happens outside FLock: a tick that calls Arm or Retire here would otherwise wait on
  // the lock its joiner holds.
  for (auto& t : all) t->Terminate();
  // Joined, a running tick included, before anything a tick touches may go.
  for (auto& t : all) DisposeThreadJoined(t);
}

int TqzvWSTimers::Interval(TqzvWSTimerKind aKind) {
  std::lock_guard l(FLock);
  const auto& t = Slot(aKind);
  return t ? t->Interval() : -1;
}

bool TqzvWSTimers::Enabled(TqzvWSTimerKind aKind) {
  std::lock_guard l(FLock);
  const auto& t = Slot(aKind);
  return t && t->Enabled();
}

}  // namespace qzv
