// An epoll reactor with a worker pool: the connections registered with it have no thread of
// their own. The reactor's thread waits on every registered socket and on the earliest deadline;
// when a socket is ready, a deadline passes or someone schedules a connection, one worker of the
// pool runs that connection's step. A connection's steps never run concurrently with each other
// (one at a time, in order), so a connection's state needs no lock against itself.
//
// Threads: the reactor thread (waits, never runs a step); up to PoolSize workers, started as
// work comes; Add, Schedule and the queries from any thread. A step may block (it then holds one
// worker), but never the reactor.
// Lock: FMu guards the entries, the run queue and the deadlines; steps run without it, and it is
// a leaf (nothing else is taken while it is held).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qzvThreadSafety.h"

namespace qzv::platform {

// What a step asks of the reactor for its connection.
struct ReactorStepResult {
  using Clock = std::chrono::steady_clock;
  bool keep = true;         // false: the connection is done; its finish runs next
  bool wantWrite = false;   // its send queue waits for room: wake it when the socket has some
  Clock::time_point due{};  // run the step again by then (default: no deadline)
};

class Reactor {
 public:
  using Clock = std::chrono::steady_clock;
  using Step = std::function<ReactorStepResult()>;
  using Finish = std::function<void()>;

  Reactor() = default;
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Starts the reactor thread; workers start as work comes, at most `workers` (at least 1).
  // Throws EIdSocketError when the system refuses the epoll or wake descriptor.
  void Start(size_t workers);
  // Stops the reactor thread and the workers once every registered connection has finished
  // (the caller ends them first, e.g. by shutting their sockets down). Not from a worker.
  void Stop();
  bool Running() const;

  // Registers a connected socket (its descriptor stays open until finish has run) and runs its
  // first step at once. step runs on a worker whenever the socket is readable, writable while
  // the step asked for that, past the step's deadline, or after Schedule. When a step returns
  // keep false, the socket is taken out of the reactor and finish runs on the same worker.
  // Returns the connection's id, for Schedule.
  uint64_t Add(int fd, Step step, Finish finish);
  // Runs the connection's step soon (again, if it is running now). An id that has finished is
  // ignored. Any thread.
  void Schedule(uint64_t id);
  // Connections registered and not yet finished.
  size_t Count() const;

 private:
  enum class State { Idle, Queued, Running };
  struct Entry {
    uint64_t id = 0;
    int fd = -1;
    Step step;
    Finish finish;
    State state = State::Queued;
    bool again = false;       // scheduled while running: run once more
    bool wantWrite = false;   // the last step asked for writability
    Clock::time_point due{};  // its deadline in FTimers, or {} for none
  };

  void ReactorLoop();
  void WorkerLoop();
  // Puts an idle entry on the run queue (or marks a running one to run again).
  void ScheduleLocked(Entry& e) QZV_REQUIRES(FMu);
  void SetDueLocked(Entry& e, Clock::time_point due) QZV_REQUIRES(FMu);
  void ArmLocked(Entry& e) QZV_REQUIRES(FMu);
  void WakeReactor();

  int FEpoll = -1;
  int FWakeFd = -1;  // registered with the epoll descriptor: a new earliest deadline, or stop
  std::thread FThread;
  size_t FMaxWorkers = 1;

  mutable TqzvMutex FMu;
  std::condition_variable FWork;      // a worker waits for the run queue, or stop
  std::condition_variable FAllEnded;  // Stop waits until no entry is left
  bool FStopping QZV_GUARDED_BY(FMu) = false;
  bool FRunning QZV_GUARDED_BY(FMu) = false;
  uint64_t FNextId QZV_GUARDED_BY(FMu) = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Entry>> FEntries QZV_GUARDED_BY(FMu);
  std::deque<Entry*> FQueue QZV_GUARDED_BY(FMu);
  std::multimap<Clock::time_point, uint64_t> FTimers QZV_GUARDED_BY(FMu);
  std::vector<std::thread> FWorkers QZV_GUARDED_BY(FMu);
  size_t FIdleWorkers QZV_GUARDED_BY(FMu) = 0;
};

}  // namespace qzv::platform
