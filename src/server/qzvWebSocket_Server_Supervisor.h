// The server's supervisor: start, stop and restart of the listener, the heartbeat and its
// time-out, the watchdog and its monitor probe.
//
// Threads and ownership:
// - Start and Stop run on the application's thread; a restart on a thread of its own
//   (FRestartThread), so that the watchdog or an event handler may ask for one. Stop joins it.
// - The heartbeat, heartbeat-timeout and watchdog timers each have a thread of their own
//   (TqzvTimer); they work on referenced peers of the registry like any other writer.
// - Locks, in this order: FRestartLock (the restart thread's slot; never held with another),
//   FActivationLock (start, stop, restart and the timers' creation; the listener is brought up
//   and down under it, through the host's Listen and Unlisten), FHeartBeatTimeoutLock (the
//   time-out timer, made by the first heartbeat tick on the heartbeat thread: its own lock,
//   so that a stop holding FActivationLock can join that thread).
// - The facade is reached through the host's callbacks (the listener's own steps) and its
//   public members (Ping, the SSL settings, OnMonitor).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "qzvBase_Classes.h"
#include "qzvPlatform_Socket.h"
#include "qzvThreadSafety.h"
#include "qzvWebSocket_Classes.h"

namespace qzv {

class TqzvWSServer;

// The watchdog: every Interval seconds a server that is not listening is started again, and
// with Monitor.Enabled the server is probed with an opening handshake of its own (over TLS
// when SSL is on); a probe that gets no 101 answer within Monitor.Timeout seconds restarts the
// listener. A probe the listener turns away at MaxConnections counts as answered: the listener
// is alive, only full. Attempts above 0 ends the watchdog after that many ticks.
struct TqzvWSWatchDogServer_Options {
  bool Enabled = false;
  int32_t Interval = 60;
  int32_t Attempts = 0;
  struct {
    bool Enabled = false;
    int32_t Timeout = 10;
  } Monitor;
};

// What the supervisor asks of the facade. Listen, Unlisten and KeepChosenPorts run under
// FActivationLock; ProbeTarget too (nothing when not listening).
struct TqzvWSServerSupervisorHost {
  std::function<void()> Listen;
  std::function<void()> Unlisten;
  std::function<void()> KeepChosenPorts;  // a binding on port 0 keeps the port it got
  std::function<bool()> Listening;
  std::function<std::optional<platform::ConnectOptions>()> ProbeTarget;
  std::function<std::string()> MonitorToken;  // "" while not listening
  std::function<bool()> AtConnectionLimit;
};

class TqzvWSServerSupervisor {
 public:
  TqzvWSServerSupervisor(TqzvWSServer& server, TqzvWSServerSupervisorHost host);
  TqzvWSServerSupervisor(const TqzvWSServerSupervisor&) = delete;
  TqzvWSServerSupervisor& operator=(const TqzvWSServerSupervisor&) = delete;

  // Set while stopped.
  TqzvWSHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  TqzvWSWatchDogServer_Options& WatchDog() { return FWatchDog; }

  // Listens and starts the timers; throws when a binding fails.
  void Start();
  // Stops the watchdog, joins a restart in progress, then stops listening (the heartbeat
  // timers first). Not from an event (the caller runs the main-thread queue meanwhile).
  void Stop();
  // A restart on its own thread; dropped while one runs or after Stop.
  void ReStart();

  // The TLS port rule (SSLOptions.Port): whether a socket on this local port speaks TLS.
  static bool TlsOnPort(uint16_t sslPort, uint16_t port) { return sslPort == 0 || sslPort == port; }

 private:
  void Listen() QZV_REQUIRES(FActivationLock);
  void Unlisten() QZV_REQUIRES(FActivationLock);
  void DoHeartBeat();
  void DoHeartBeatTimeout();
  void DoWatchDog();
  // One opening handshake on the server's own port: whether it was answered with 101; nothing
  // when there is nothing to probe (not listening, or a start, stop or restart in progress).
  std::optional<bool> Probe();

  TqzvWSServer& FServer;
  const TqzvWSServerSupervisorHost FHost;
  TqzvWSHeartBeat_Options FHeartBeat;
  TqzvWSWatchDogServer_Options FWatchDog;
  // Never held with another lock of the server.
  TqzvMutex FRestartLock;
  std::thread FRestartThread QZV_GUARDED_BY(FRestartLock);
  bool FStopping QZV_GUARDED_BY(FRestartLock) = false;  // Stop runs, restarts are dropped
  std::atomic<bool> FRestarting{false};
  TqzvMutex FActivationLock QZV_ACQUIRED_AFTER(FRestartLock);
  std::unique_ptr<TqzvTimer> FHeartBeatTimer QZV_GUARDED_BY(FActivationLock);
  std::unique_ptr<TqzvTimer> FWatchDogTimer QZV_GUARDED_BY(FActivationLock);
  TqzvMutex FHeartBeatTimeoutLock QZV_ACQUIRED_AFTER(FActivationLock);
  std::unique_ptr<TqzvTimer> FHeartBeatTimeoutTimer QZV_GUARDED_BY(FHeartBeatTimeoutLock);
  std::atomic<int32_t> FWatchDogTicks{0};
};

}  // namespace qzv
