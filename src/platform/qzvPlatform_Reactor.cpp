#include "qzvPlatform_Reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qzvBase_Exceptions.h"
#include "qzvPlatform_Socket.h"

namespace qzv::platform {

namespace {
// Marks the wake descriptor's events (entry ids start at 1).
constexpr uint64_t kWakeId = 0;
constexpr int kMaxEvents = 256;
}  // namespace

Reactor::~Reactor() {
  Stop();
}

void Reactor::Start(size_t workers) {
  {
    std::lock_guard g(FMu);
    if (FRunning) return;
  }
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) throw EIdSocketError(SocketErrorText(errno));
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0) {
    const int err = errno;
    ::close(FEpoll);
    FEpoll = -1;
    throw EIdSocketError(SocketErrorText(err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &ev);
  FMaxWorkers = std::max<size_t>(1, workers);
  {
    std::lock_guard g(FMu);
    FStopping = false;
    FRunning = true;
  }
  FThread = std::thread([this] { ReactorLoop(); });
}

bool Reactor::Running() const {
  std::lock_guard g(FMu);
  return FRunning;
}

void Reactor::Stop() {
  std::vector<std::thread> workers;
  {
    TqzvUniqueLock l(FMu);
    if (!FRunning) return;
    // Every connection finishes first: its owner has ended it, and its last step runs.
    while (!FEntries.empty()) l.Wait(FAllEnded);
    FStopping = true;
    workers.swap(FWorkers);
  }
  FWork.notify_all();
  WakeReactor();
  if (FThread.joinable()) FThread.join();
  for (auto& w : workers) w.join();
  ::close(FWakeFd);
  ::close(FEpoll);
  FWakeFd = FEpoll = -1;
  std::lock_guard g(FMu);
  FRunning = false;
  FTimers.clear();
  FQueue.clear();
  FIdleWorkers = 0;
}

uint64_t Reactor::Add(int fd, Step step, Finish finish) {
  std::lock_guard g(FMu);
  auto e = std::make_unique<Entry>();
  e->id = FNextId++;
  e->fd = fd;
  e->step = std::move(step);
  e->finish = std::move(finish);
  // Registered disarmed: the first step runs now (input may be buffered already), and arming
  // follows each step.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = e->id;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) < 0) throw EIdSocketError(SocketErrorText(errno));
  Entry& entry = *e;
  FEntries.emplace(entry.id, std::move(e));
  entry.state = State::Idle;
  ScheduleLocked(entry);
  return entry.id;
}

void Reactor::Schedule(uint64_t id) {
  std::lock_guard g(FMu);
  auto it = FEntries.find(id);
  if (it != FEntries.end()) ScheduleLocked(*it->second);
}

size_t Reactor::Count() const {
  std::lock_guard g(FMu);
  return FEntries.size();
}

void Reactor::ScheduleLocked(Entry& e) {
  if (e.state == State::Running) {
    e.again = true;
    return;
  }
  if (e.state == State::Queued) return;
  e.state = State::Queued;
  FQueue.push_back(&e);
  if (FIdleWorkers > 0) {
    FWork.notify_one();
  } else if (FWorkers.size() < FMaxWorkers && !FStopping) {
    FWorkers.emplace_back([this] { WorkerLoop(); });
  }
}

void Reactor::SetDueLocked(Entry& e, Clock::time_point due) {
  if (e.due == due) return;
  if (e.due != Clock::time_point{}) {
    auto [first, last] = FTimers.equal_range(e.due);
    for (auto it = first; it != last; ++it) {
      if (it->second == e.id) {
        FTimers.erase(it);
        break;
      }
    }
  }
  e.due = due;
  if (due == Clock::time_point{}) return;
  const bool earliest = FTimers.empty() || due < FTimers.begin()->first;
  FTimers.emplace(due, e.id);
  // The reactor sleeps until its earliest deadline: a new earliest one must shorten that.
  if (earliest) WakeReactor();
}

void Reactor::ArmLocked(Entry& e) {
  epoll_event ev{};
  ev.events =
      EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (e.wantWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.u64 = e.id;
  // Level-triggered: input that arrived while the step ran makes the entry ready at once.
  ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, e.fd, &ev);
}

void Reactor::WakeReactor() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(FWakeFd, &one, sizeof one);
}

void Reactor::ReactorLoop() {
  epoll_event events[kMaxEvents];
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard g(FMu);
      if (FStopping) return;
      const auto now = Clock::now();
      // Deadlines that passed: their steps run now.
      while (!FTimers.empty() && FTimers.begin()->first <= now) {
        const uint64_t id = FTimers.begin()->second;
        FTimers.erase(FTimers.begin());
        auto it = FEntries.find(id);
        if (it == FEntries.end()) continue;
        it->second->due = {};
        ScheduleLocked(*it->second);
      }
      if (!FTimers.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(FTimers.begin()->first - now)
                .count() +
            1;
        timeoutMs = static_cast<int>(std::min<int64_t>(left, 60 * 60 * 1000));
      }
    }
    const int n = ::epoll_wait(FEpoll, events, kMaxEvents, timeoutMs);
    if (n < 0 && errno != EINTR) return;
    std::lock_guard g(FMu);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(FWakeFd, &count, sizeof count);
        continue;
      }
      // An entry that finished since the event was taken is gone from the map.
      auto it = FEntries.find(id);
      if (it != FEntries.end()) ScheduleLocked(*it->second);
    }
  }
}

void Reactor::WorkerLoop() {
  for (;;) {
    Entry* e = nullptr;
    {
      TqzvUniqueLock l(FMu);
      while (FQueue.empty() && !FStopping) {
        ++FIdleWorkers;
        l.Wait(FWork);
        --FIdleWorkers;
      }
      if (FQueue.empty()) return;  // stopping, and nothing left to run
      e = FQueue.front();
      FQueue.pop_front();
      e->state = State::Running;
      e->again = false;
    }
    // The step runs without the lock; the entry stays in the map while it runs (only this
    // worker may finish it).
    ReactorStepResult r;
    try {
      r = e->step();
    } catch (...) {
      r.keep = false;
    }
    std::unique_ptr<Entry> done;
    {
      std::lock_guard g(FMu);
      if (!r.keep) {
        SetDueLocked(*e, {});
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, e->fd, nullptr);
        auto it = FEntries.find(e->id);
        done = std::move(it->second);
        FEntries.erase(it);
      } else {
        e->wantWrite = r.wantWrite;
        SetDueLocked(*e, r.due);
        if (e->again) {
          e->again = false;
          e->state = State::Queued;
          FQueue.push_back(e);  // behind the others: one busy connection does not starve the rest
        } else {
          e->state = State::Idle;
          ArmLocked(*e);
        }
      }
    }
    if (done) {
      try {
        done->finish();
      } catch (...) {
      }
      done.reset();
      std::lock_guard g(FMu);
      if (FEntries.empty()) FAllEnded.notify_all();
    }
  }
}

}  // namespace qzv::platform
