/*
 * Runs the client's heartbeat, heartbeat time-out and watchdog ticks. A heartbeat tick sends
 * keep-alives or a timestamped ping and then starts the time-out. The time-out tick judges the
 * connection's ping and pong times with CheckHeartBeat and reports a silent peer as an exception.
 * Both heartbeat handlers hold the connection-use lock, and a thread-local scope marks the thread
 * while they call out. The watchdog restarts or reactivates the client until its attempts are
 * spent.
 */
#include "qzvWebSocket_Client_Timers.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {
// The client whose tick this thread is running, or null. It is kept per thread, so a client's tick
// on one thread is not seen by other threads.
thread_local const TqzvWebSocketClient* tlInTick = nullptr;
}  // namespace

TqzvWSClientTickScope::TqzvWSClientTickScope(const TqzvWebSocketClient* client)
    : FPrevious(tlInTick) {
  tlInTick = client;
}

TqzvWSClientTickScope::~TqzvWSClientTickScope() {
  tlInTick = FPrevious;
}

bool TqzvWSClientTickScope::InTickOf(const TqzvWebSocketClient* client) {
  return tlInTick == client;
}

TqzvWSHeartBeatCheck CheckHeartBeat(std::chrono::system_clock::time_point firstPing,
                                    std::chrono::system_clock::time_point lastPing,
                                    std::chrono::system_clock::time_point lastPong,
                                    std::chrono::system_clock::time_point now,
                                    int64_t timeoutSeconds) {
  constexpr std::chrono::system_clock::time_point unset{};
  TqzvWSHeartBeatCheck out;
  // A default time point (the clock's epoch) means no ping is outstanding, so the verdict stays
  // hbIdle.
  if (firstPing == unset) return out;  // nothing waits for an answer
  if (lastPong >= firstPing) {
    // Answered. The newest ping, when it is still on its way, is the one to watch now.
    out.Verdict = TqzvWSHeartBeatVerdict::hbAnswered;
    // Example: a ping at 10, a second ping at 12 and a pong at 11 answer the first ping, so 12
    // becomes the ping to watch. A pong at 12 or later leaves nothing to watch.
    out.NextFirstPing = lastPong >= lastPing ? unset : lastPing;
    return out;
  }
  // Whole seconds, fractions dropped.
  const int64_t waited = std::chrono::duration_cast<std::chrono::seconds>(now - firstPing).count();
  // Example: with a time-out of 5 and the first ping at 10.0 s, the verdict at 14.9 s is hbWaiting
  // (waited 4). At 15.0 s waited is 5 and the verdict is hbSilent.
  out.Verdict = waited < timeoutSeconds ? TqzvWSHeartBeatVerdict::hbWaiting
                                        : TqzvWSHeartBeatVerdict::hbSilent;
  return out;
}

// --- the client's ticks -----------------------------------------------------------------------

bool TqzvWebSocketClient::WatchDogArmed() {
  if (!FWatchDogEnabled.load()) return false;
  const int32_t attempts = WatchDog().Attempts();
  // An Attempts value of 0 or less puts no cap on the count.
  return attempts <= 0 || FWatchDogAttempts.load() < attempts;
}

void TqzvWebSocketClient::DoHeartBeatTimer(TqzvTimer*) {
  if (IsDestroying()) return;
  std::lock_guard use(FConnectionUseLock);
  TqzvWSClientTickScope tick(this);  // the handlers below run under the use lock
  TqzvWSConnectionClient* c = FWSConnection.load();
  if (c == nullptr || c->IsDisconnected() || c->MustDisconnect()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, c, handled);
    if (handled) return;
    bool sent = false;
    const std::string protocol = c->Protocol();
    if (!protocol.empty()) {
      for (auto* o : ProtocolObjects()) {
        if (!IsProtocolMatch(protocol, o)) continue;
        // DoKeepAlive is called before the ||, so every matching protocol object gets its
        // keep-alive even after an earlier one reported sending.
        if (auto* k = dynamic_cast<IqzvWSKeepAlive*>(o)) sent = k->DoKeepAlive() || sent;
      }
    } else if (auto* k = dynamic_cast<IqzvWSKeepAlive*>(API())) {
      sent = k->DoKeepAlive();
    }
    if (!sent) c->Ping(PingTimeStampText(std::chrono::system_clock::now()));
    StartHeartBeatTimeout();
  } catch (const std::exception& e) {
    DoException(c, e.what(), &e);
  }
}

void TqzvWebSocketClient::DoHeartBeatTimeoutTimer(TqzvTimer* Sender) {
  if (IsDestroying()) return;
  // The connection is used under the use lock, as every other user does, so that a disconnect
  // cannot free it meanwhile.
  std::lock_guard use(FConnectionUseLock);
  TqzvWSConnectionClient* c = FWSConnection.load();
  if (c == nullptr || c->IsDisconnected()) return;
  const TqzvWSHeartBeatCheck check =
      CheckHeartBeat(c->FirstPing(), c->LastPing(), c->LastPong(), std::chrono::system_clock::now(),
                     HeartBeat().Timeout());
  // Moves the watch to the newest outstanding ping, or clears it, so the next tick judges that
  // ping instead.
  if (check.Verdict == TqzvWSHeartBeatVerdict::hbAnswered) c->SetFirstPing(check.NextFirstPing);
  if (check.Verdict != TqzvWSHeartBeatVerdict::hbSilent) return;
  if (Sender != nullptr) Sender->SetEnabled(false);
  TqzvWSClientTickScope tick(this);
  DoException(c, msg::kClientHeartBeatTimeout, nullptr);
}

void TqzvWebSocketClient::DoWatchDogTimer(TqzvTimer*) {
  if (IsDestroying() || FConnecting.load()) return;
  const int32_t attempts = WatchDog().Attempts();
  if (attempts > 0 && FWatchDogAttempts.load() >= attempts) {
    StopWatchDog();
    return;
  }
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (!handled) {
    if (NotifyEvents() == TwsNotifyEvent::neNoSync || FThreadStart.load()) {
      if (FWSConnection.load() == nullptr) Start();
    } else if (!Active()) {
      QueueMethod(
          [this] {
            try {
              SetActive(true);
            } catch (const std::exception& e) {
              DoException(FWSConnection.load(), e.what(), &e);
            }
          },
          this);
    }
  }
  // Runs on each tick that got past the cap check, also when OnBeforeWatchDog handled it.
  DoWatchDogAttempt();
}

}  // namespace qzv
