// The three timers of a component (heartbeat, heartbeat time-out, watchdog) and their one
// owner. TqzvWSTimers makes a timer when it is first armed, retires it when it is stopped (a
// retired timer is terminated and kept until its loop, and a tick it runs, has ended), and joins
// them all at Stop. Ticks go to the owner's tick sink on the timer's thread (or the main thread
// in the deferred notify modes).
//
// Lock: FLock guards the slots, the retired list and the closed mark. A leaf lock: no tick runs
// and no timer is joined while it is held.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "qzvBase_Classes.h"
#include "qzvThreadSafety.h"

namespace qzv {

enum class TqzvWSTimerKind : uint8_t { tkHeartBeat, tkHeartBeatTimeout, tkWatchDog };

class TqzvWSTimers {
 public:
  using TTick = std::function<void(TqzvWSTimerKind aKind, TqzvTimer* Sender)>;
  using TFailure = std::function<void(TqzvTimer* Sender, const std::exception& E)>;

  // The sinks outlive every tick: the owner calls Stop before anything they reach goes.
  TqzvWSTimers(TTick aTick, TFailure aFailure)
      : FTick(std::move(aTick)), FFailure(std::move(aFailure)) {}
  TqzvWSTimers(const TqzvWSTimers&) = delete;
  TqzvWSTimers& operator=(const TqzvWSTimers&) = delete;
  ~TqzvWSTimers() { Stop(); }

  // Makes the timer of aKind unless a live one is there, sets its interval and enables it when
  // the interval is positive. Nothing once closed (Close or Stop).
  void Arm(TqzvWSTimerKind aKind, int32_t aIntervalMs, TwsNotifyEvent aMode);
  // Terminates the timer of aKind and keeps it until its loop has ended; the next Arm makes a
  // new one.
  void Retire(TqzvWSTimerKind aKind);
  // The timer of aKind starts no tick any more; the object stays.
  void Disable(TqzvWSTimerKind aKind);
  // The notify mode of every live timer.
  void SetNotifyEvents(TwsNotifyEvent aMode);
  // No timer is made any more, and none starts a tick; nothing is joined.
  void Close();
  // Close, then joins every timer (a running tick included). A tick that ends its own owner
  // (its own thread) cannot be joined: that one is handed to its thread.
  void Stop();

  // The interval of the live timer of aKind, -1 without one; whether it is enabled.
  int Interval(TqzvWSTimerKind aKind);
  bool Enabled(TqzvWSTimerKind aKind);

 private:
  void RetireLocked(std::unique_ptr<TqzvTimer> t) QZV_REQUIRES(FLock);
  std::unique_ptr<TqzvTimer>& Slot(TqzvWSTimerKind k) QZV_REQUIRES(FLock) {
    return FSlots[static_cast<size_t>(k)];
  }

  const TTick FTick;
  const TFailure FFailure;
  TqzvMutex FLock;
  bool FClosed QZV_GUARDED_BY(FLock) = false;
  std::array<std::unique_ptr<TqzvTimer>, 3> FSlots QZV_GUARDED_BY(FLock);
  std::vector<std::unique_ptr<TqzvTimer>> FRetired QZV_GUARDED_BY(FLock);
};

// Seconds of an option as timer milliseconds, clamped to the timer's 32-bit range (a large
// option must not wrap into a short or negative interval).
int32_t TimerMilliseconds(int64_t seconds);

}  // namespace qzv
