// What the client does at its timers' ticks. The timers themselves (heartbeat, heartbeat
// time-out, watchdog) have one owner, the component's TqzvWSTimers; the client's handlers
// (DoHeartBeatTimer, DoHeartBeatTimeoutTimer, DoWatchDogTimer, in qzvWebSocket_Client_Timers.cpp)
// decide with the rules below.
#pragma once

#include <chrono>
#include <cstdint>

namespace qzv {

class TqzvWebSocketClient;

// The heartbeat time-out's verdict on a connection's pings.
enum class TqzvWSHeartBeatVerdict : uint8_t {
  hbIdle,      // no ping waits for an answer
  hbAnswered,  // the oldest ping was answered: watch NextFirstPing from now on
  hbWaiting,   // unanswered, within the time-out
  hbSilent,    // unanswered for the time-out or longer: the peer is gone
};

struct TqzvWSHeartBeatCheck {
  TqzvWSHeartBeatVerdict Verdict = TqzvWSHeartBeatVerdict::hbIdle;
  // With hbAnswered: the ping to watch next (the newest, when it is still on its way), or the
  // unset time when nothing waits.
  std::chrono::system_clock::time_point NextFirstPing{};
};

// The peer is judged by its oldest unanswered ping (firstPing): a pong that arrived after it
// means the peer is alive, whatever the heartbeat sent since (comparing the newest ping with an
// older pong would call a live peer dead whenever a ping is on its way). timeoutSeconds counts
// whole seconds.
TqzvWSHeartBeatCheck CheckHeartBeat(std::chrono::system_clock::time_point firstPing,
                                    std::chrono::system_clock::time_point lastPing,
                                    std::chrono::system_clock::time_point lastPong,
                                    std::chrono::system_clock::time_point now,
                                    int64_t timeoutSeconds);

// Marks the thread as running a tick of client that holds the client's connection-use lock
// (OnBeforeHeartBeat, the heartbeat time-out's exception). A connect or disconnect asked for
// there would take the main lock, which a disconnect on another thread holds while it waits for
// the use lock: it is handed to a helper thread instead.
class TqzvWSClientTickScope {
 public:
  explicit TqzvWSClientTickScope(const TqzvWebSocketClient* client);
  ~TqzvWSClientTickScope();
  TqzvWSClientTickScope(const TqzvWSClientTickScope&) = delete;
  TqzvWSClientTickScope& operator=(const TqzvWSClientTickScope&) = delete;
  // Whether this thread runs such a tick of client.
  static bool InTickOf(const TqzvWebSocketClient* client);

 private:
  const TqzvWebSocketClient* const FPrevious;
};

}  // namespace qzv
