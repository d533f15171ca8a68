#include "qzvPlatform_Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv::platform {

std::string SocketErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(msg::kSocketError) + std::to_string(err) + " " + text;
}

namespace {

// One receive takes at most this much (and a scratch buffer above it is released).
constexpr size_t kReceiveStep = 64 * 1024;
// A reader that may take no more input while its own send moves nothing waits at most this
// long: the peer sends without reading, and each side would wait for the other for ever.
constexpr int kReaderStallMs = 10000;

// Set while the reading thread writes (TcpSocket::ReaderWrites).
thread_local bool tlReaderWrites = false;

[[noreturn]] void ThrowOsError(int err) {
  throw EIdSocketError(SocketErrorText(err));
}

int MakeWakeFd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) ThrowOsError(errno);
  return fd;
}

void SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) ThrowOsError(errno);
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) < 0) ThrowOsError(errno);
}

// Binds fd to the first free port of [min, max] on the wildcard address of its family.
void BindInRange(int fd, int family, uint16_t min, uint16_t max) {
  if (min == 0 && max == 0) return;
  if (max < min) std::swap(min, max);
  for (uint32_t p = min; p <= max; ++p) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(p));
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(p));
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return;
    if (errno != EADDRINUSE && errno != EACCES) ThrowOsError(errno);
  }
  throw EIdSocketError(std::string(msg::kBindPortInRange) + std::to_string(min) + "-" +
                       std::to_string(max) + ".");
}

// Connects a fresh socket to one address. Returns the descriptor, or -1 with *err set for a
// failure that the next address may not have; a time-out throws at once.
// deadline: when limited, the end of the whole connect (all addresses share the time-out).
// abortFd: an eventfd that, once readable, ends the wait with EIdSocketError; -1 for none.
int ConnectOne(const addrinfo* ai, const ConnectOptions& opts,
               std::chrono::steady_clock::time_point deadline, int* err, int abortFd = -1) {
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  try {
    BindInRange(fd, ai->ai_family, opts.boundPortMin, opts.boundPortMax);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    SetBlocking(fd, true);
    return fd;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  const bool limited = opts.connectTimeoutMs > 0;
  for (;;) {
    int wait = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {abortFd, POLLIN, 0}};
    int r = ::poll(p, abortFd >= 0 ? 2 : 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    if (abortFd >= 0 && (p[1].revents & POLLIN) != 0) {
      ::close(fd);
      throw EIdSocketError(msg::kConnectAborted);
    }
    if (r == 0) {
      ::close(fd);
      throw EIdConnectTimeout(msg::kConnectTimeout);
    }
    break;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) soErr = errno;
  if (soErr != 0) {
    *err = soErr;
    ::close(fd);
    return -1;
  }
  SetBlocking(fd, true);
  return fd;
}

std::string AddressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

uint16_t AddressPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

ConnectAbort::ConnectAbort() : fd_(MakeWakeFd()) {}

ConnectAbort::~ConnectAbort() {
  ::close(fd_);
}

void ConnectAbort::Abort() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void ConnectAbort::Reset() {
  uint64_t count;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);  // non-blocking: empties it
}

bool ConnectAbort::Aborted() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

std::unique_ptr<TcpSocket> TcpSocket::Connect(const ConnectOptions& opts) {
  return ConnectWith(opts, -1);
}

std::unique_ptr<TcpSocket> TcpSocket::Connect(const ConnectOptions& opts,
                                              const ConnectAbort& abort) {
  return ConnectWith(opts, abort.Fd());
}

std::unique_ptr<TcpSocket> TcpSocket::ConnectWith(const ConnectOptions& opts, int abortFd) {
  addrinfo hints{};
  hints.ai_family = opts.ipVersion == TIdIPVersion::Id_IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(opts.port);
  int rc = ::getaddrinfo(opts.host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    throw EIdSocketError(std::string(msg::kResolveError) + opts.host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  int lastErr = ECONNREFUSED;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.connectTimeoutMs);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ConnectOne(ai, opts, deadline, &lastErr, abortFd);
    if (fd >= 0) return std::make_unique<TcpSocket>(fd);
  }
  ThrowOsError(lastErr);
}

TcpSocket::TcpSocket(int fd, bool wakeDescriptor) : fd_(fd) {
  if (!wakeDescriptor) return;
  try {
    wakeFd_ = MakeWakeFd();
  } catch (...) {
    ::close(fd);
    throw;
  }
}

TcpSocket::~TcpSocket() {
  Close();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);  // only when a caller left a call unbalanced; cannot happen
  fd_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool TcpSocket::Enter() {
  std::lock_guard lock(mu_);
  if (closed_.load() || fd_ < 0) return false;
  ++busy_;
  return true;
}

void TcpSocket::Leave() {
  std::lock_guard lock(mu_);
  if (--busy_ == 0 && closed_.load()) ReleaseFd();
}

void TcpSocket::ReleaseFd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int TcpSocket::Handle() const {
  std::lock_guard lock(mu_);
  return fd_;
}

void TcpSocket::Close() {
  if (FlushesInWaits() && !closed_.load()) DrainQueue();
  std::lock_guard lock(mu_);
  if (closed_.exchange(true)) return;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  if (busy_ == 0) ReleaseFd();
}

void TcpSocket::Shutdown() {
  std::lock_guard lock(mu_);
  if (closed_.load() || shutDown_) return;
  shutDown_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
}

void TcpSocket::Send(std::span<const uint8_t> data) {
  if (queueLimit_ > 0) return QueuedSend(data, nullptr);
  if (!Enter()) throw EIdClosedSocket(msg::kClosedSocket);
  Inside inside{this};
  size_t done = 0;
  const int limitMs = sendTimeoutMs_.load();
  while (done < data.size()) {
    const auto start = std::chrono::steady_clock::now();
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (closed_.load() || ShutDown()) throw EIdClosedSocket(msg::kClosedSocket);
      ThrowOsError(errno);
    }
    done += static_cast<size_t>(n);
    // A send that the time-out cut short returns what it got out: that is the time-out too,
    // not a reason to wait a whole time-out again for the rest.
    if (done < data.size() && limitMs > 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(limitMs))
      ThrowOsError(EAGAIN);
  }
}

void TcpSocket::SendReading(std::span<const uint8_t> data, const std::function<bool()>& readable) {
  if (queueLimit_ > 0) return QueuedSend(data, &readable);
  if (!Enter()) throw EIdClosedSocket(msg::kClosedSocket);
  Inside inside{this};
  using Clock = std::chrono::steady_clock;
  const int limitMs = sendTimeoutMs_.load();
  auto progress = Clock::now();
  bool reading = true;
  Clock::time_point fullSince;  // when the reader stopped taking input
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load() || ShutDown()) throw EIdClosedSocket(msg::kClosedSocket);
      ThrowOsError(errno);
    }
    // Full: wait for room, taking what arrives meanwhile.
    pollfd p[2] = {{fd_, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0},
                   {wakeFd_, POLLIN, 0}};
    int wait = -1;
    if (limitMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          progress + std::chrono::milliseconds(limitMs) - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    bool stallBound = false;
    if (!reading) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(progress, fullSince) + std::chrono::milliseconds(kReaderStallMs) - Clock::now());
      const int stallWait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      if (wait < 0 || stallWait < wait) {
        wait = stallWait;
        stallBound = true;
      }
    }
    const int r = ::poll(p, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowOsError(errno);
    }
    if (closed_.load()) throw EIdClosedSocket(msg::kClosedSocket);
    if ((p[1].revents & POLLIN) && TakeWake() && ShutDown())
      throw EIdClosedSocket(msg::kClosedSocket);
    if (r == 0) ThrowOsError(stallBound ? ETIMEDOUT : EAGAIN);  // as a blocking send reports it
    if (reading && (p[0].revents & POLLIN)) {
      reading = readable();
      if (!reading) fullSince = Clock::now();
    }
  }
}

void TcpSocket::Wake() {
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lock(mu_);
    handler = wakeHandler_;
    if (!handler && wakeFd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
  }
  if (handler) (*handler)();
}

bool TcpSocket::WaitReadable(int timeoutMs) {
  if (!Enter()) throw EIdClosedSocket(msg::kClosedSocket);
  Inside inside{this};
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  const bool queued = FlushesInWaits();
  for (;;) {
    // The wait also lets the send queue out as room appears (the reader of a writer queue is
    // who is there when the application's writes left octets behind).
    Clock::time_point stallAt{};
    const bool pending = queued && QueuePending(&stallAt);
    if (pending && stallAt != Clock::time_point{} && stallAt <= Clock::now()) {
      // The peer stopped reading (or its queue failed): it is dropped.
      Shutdown();
      throw EIdClosedSocket(msg::kClosedSocket);
    }
    int wait = timeoutMs < 0 ? -1 : timeoutMs;
    if (timeoutMs > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    bool stallWait = false;
    if (pending && stallAt != Clock::time_point{}) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(stallAt - Clock::now()).count() + 1;
      if (wait < 0 || left < wait) {
        wait = static_cast<int>(std::max<int64_t>(left, 0));
        stallWait = true;
      }
    }
    pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
                   {wakeFd_, POLLIN, 0}};
    const int r = ::poll(p, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowOsError(errno);
    }
    if (closed_.load() || ShutDown()) throw EIdClosedSocket(msg::kClosedSocket);
    const bool readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (p[1].revents & POLLIN) {
      TakeWake();
      return readable;
    }
    if (readable) return true;
    if (r == 0 && !stallWait) return false;  // the caller's time-out
    // Room for the queue, or the stall check is due: look again.
  }
}

bool TcpSocket::QueuePending(std::chrono::steady_clock::time_point* stallAt) {
  using Clock = std::chrono::steady_clock;
  *stallAt = {};
  TqzvLockGuard q(queueMu_);
  bool stalled = false;
  if (dropped_ || !FlushLocked(&stalled)) {
    *stallAt = Clock::now();
    return true;
  }
  if (queue_.Empty()) return false;
  if (const int limitMs = sendTimeoutMs_.load(); limitMs > 0)
    *stallAt = queue_.LastProgress() + std::chrono::milliseconds(limitMs);
  return true;
}

void TcpSocket::WaitQueueRoom(const std::function<bool()>* readable) {
  if (!writersWait_) return;
  if (!Enter()) throw EIdClosedSocket(msg::kClosedSocket);
  Inside inside{this};
  using Clock = SendQueue::Clock;
  // Without a send time-out a writer still does not wait on a peer that reads nothing for ever.
  constexpr int kWaitWithoutLimitMs = 60000;
  bool reading = readable != nullptr;
  Clock::time_point fullSince;  // when the reading thread stopped taking input
  for (;;) {
    Clock::time_point progress;
    {
      TqzvLockGuard q(queueMu_);
      if (dropped_) throw EIdClosedSocket(msg::kClosedSocket);
      bool stalled = false;
      if (!FlushLocked(&stalled)) {
        if (!stalled) throw EIdClosedSocket(msg::kClosedSocket);
      } else if ((readable != nullptr ? ReaderBacklogLocked() : queue_.Bytes()) <= queueLimit_) {
        return;
      }
      progress = queue_.LastProgress();
    }
    const int limitMs = sendTimeoutMs_.load();
    auto until = progress + std::chrono::milliseconds(limitMs > 0 ? limitMs : kWaitWithoutLimitMs);
    // The reading thread that may take no more input waits at most kReaderStallMs: a peer that
    // sends without reading would otherwise hold it, and the peer waits for it in turn.
    bool stallBound = false;
    if (readable != nullptr && !reading) {
      const auto readerUntil =
          std::max(progress, fullSince) + std::chrono::milliseconds(kReaderStallMs);
      if (readerUntil < until) {
        until = readerUntil;
        stallBound = true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      // No room for the send time-out: the peer stopped reading.
      {
        TqzvLockGuard q(queueMu_);
        DropLocked();
      }
      Shutdown();
      ThrowOsError(stallBound ? ETIMEDOUT : EAGAIN);
    }
    // Not the wake descriptor: that belongs to the reading thread's waits. A close shuts the
    // socket down, which ends this poll too.
    pollfd p{fd_, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) ThrowOsError(errno);
    if (closed_.load() || ShutDown()) throw EIdClosedSocket(msg::kClosedSocket);
    if (reading && (p.revents & POLLIN)) {
      reading = (*readable)();
      if (!reading) fullSince = Clock::now();
    }
  }
}

void TcpSocket::SetWakeHandler(std::function<void()> handler) {
  auto h = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
  std::lock_guard lock(mu_);
  wakeHandler_ = std::move(h);
}

int TcpSocket::Pin() {
  if (!Enter()) return -1;
  std::lock_guard lock(mu_);
  return fd_;
}

bool TcpSocket::FlushQueue(std::chrono::steady_clock::time_point* stallAt) {
  *stallAt = {};
  if (queueLimit_ == 0) return false;
  if (!Enter()) return false;
  Inside inside{this};
  bool failed = false;
  {
    TqzvLockGuard q(queueMu_);
    bool stalled = false;
    if (dropped_) return false;
    if (FlushLocked(&stalled)) {
      if (queue_.Empty()) return false;
      if (const int limitMs = sendTimeoutMs_.load(); limitMs > 0)
        *stallAt = queue_.LastProgress() + std::chrono::milliseconds(limitMs);
      return true;
    }
    failed = true;
  }
  if (failed) Shutdown();  // the peer stopped reading, or its socket failed
  return false;
}

bool TcpSocket::TakeWake() {
  if (wakeFd_ < 0) return false;
  uint64_t count = 0;
  return ::read(wakeFd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

void TcpSocket::EnableSendQueue(size_t limitBytes, bool ownerWaits) {
  if (ownerWaits) owner_ = std::this_thread::get_id();
  queueLimit_ = limitBytes == 0 ? 1 : limitBytes;
}

void TcpSocket::EnableWriterQueue(size_t limitBytes) {
  writersWait_ = true;
  queueLimit_ = limitBytes == 0 ? 1 : limitBytes;
}

size_t TcpSocket::QueuedBytes() const {
  TqzvLockGuard q(queueMu_);
  return queue_.Bytes();
}

void TcpSocket::DropLocked() {
  dropped_ = true;
  queue_.Clear();
  readerAppends_.clear();
}

size_t TcpSocket::ReaderBacklogLocked() {
  const uint64_t sent = appended_ - queue_.Bytes();
  while (!readerAppends_.empty() && readerAppends_.front().first <= sent)
    readerAppends_.pop_front();
  size_t backlog = 0;
  for (const auto& [end, size] : readerAppends_) backlog += size;
  if (!readerAppends_.empty()) {
    // The oldest may have left in part.
    const uint64_t start = readerAppends_.front().first - readerAppends_.front().second;
    if (sent > start) backlog -= static_cast<size_t>(sent - start);
  }
  return backlog;
}

TcpSocket::ReaderWrites::ReaderWrites() : FWas(tlReaderWrites) {
  tlReaderWrites = true;
}

TcpSocket::ReaderWrites::~ReaderWrites() {
  tlReaderWrites = FWas;
}

bool TcpSocket::FlushLocked(bool* stalled) {
  *stalled = false;
  if (queue_.Empty()) return true;
  int err = 0;
  queue_.Flush(fd_, &err);
  if (err != 0) {
    DropLocked();
    return false;
  }
  const int limitMs = sendTimeoutMs_.load();
  if (!queue_.Empty() && limitMs > 0 &&
      SendQueue::Clock::now() - queue_.LastProgress() >= std::chrono::milliseconds(limitMs)) {
    *stalled = true;
    DropLocked();
    return false;
  }
  return true;
}

void TcpSocket::QueuedSend(std::span<const uint8_t> data, const std::function<bool()>* readable) {
  if (!Enter()) throw EIdClosedSocket(msg::kClosedSocket);
  Inside inside{this};
  using Clock = SendQueue::Clock;
  const bool owner = IsOwner();
  bool reading = readable != nullptr;
  size_t done = 0;
  Clock::time_point lastDirect = Clock::now();
  for (;;) {
    bool wake = false;
    int failure = 0;  // errno of a failed send, ENOBUFS for a queue past its bound
    Clock::time_point progress;
    {
      TqzvLockGuard q(queueMu_);
      if (dropped_) throw EIdClosedSocket(msg::kClosedSocket);
      bool stalled = false;
      if (!FlushLocked(&stalled)) {
        failure = stalled ? EAGAIN : ECONNRESET;
      } else {
        // Straight from the caller's memory while nothing waits before it.
        while (queue_.Empty() && done < data.size()) {
          const ssize_t n =
              ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            done += static_cast<size_t>(n);
            lastDirect = Clock::now();
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failure = errno;
          break;
        }
        if (failure != 0) {
          DropLocked();
        } else if (done == data.size()) {
          return;
        } else if (writersWait_) {
          // The whole rest joins the queue; the writer waits for room later (WaitQueueRoom),
          // outside the locks of the layers above. A reader asleep in its wait is woken so
          // that it watches for room.
          const bool wasEmpty = queue_.Empty();
          const size_t rest = data.size() - done;
          queue_.Append(data.subspan(done));
          done = data.size();
          appended_ += rest;
          const bool fromReader = readable != nullptr || tlReaderWrites;
          if (fromReader) readerAppends_.emplace_back(appended_, rest);
          wake = !fromReader && wasEmpty;
        } else if (!owner || queue_.Bytes() + (data.size() - done) <= queueLimit_) {
          // Another thread's write never waits: it queues, and past the bound the peer goes.
          const bool wasEmpty = queue_.Empty();
          queue_.Append(data.subspan(done));
          done = data.size();
          if (queue_.Bytes() > queueLimit_) {
            DropLocked();
            failure = ENOBUFS;
          } else {
            // The owner (or the reactor) watches for room from the first queued octet until
            // the queue is empty: one wake when it starts to fill is enough.
            wake = !owner && wasEmpty;
          }
        }
        progress = queue_.Empty() ? lastDirect : std::max(lastDirect, queue_.LastProgress());
      }
    }
    if (failure != 0) {
      Shutdown();
      if (closed_.load()) throw EIdClosedSocket(msg::kClosedSocket);
      ThrowOsError(failure);
    }
    if (done == data.size()) {
      // The owner may be asleep in its wait without watching for room: it flushes once woken.
      if (wake) Wake();
      return;
    }
    // The owner's write that the queue cannot take: wait for room, taking what arrives.
    pollfd p[2] = {{fd_, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0},
                   {wakeFd_, POLLIN, 0}};
    int wait = -1;
    if (const int limitMs = sendTimeoutMs_.load(); limitMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          progress + std::chrono::milliseconds(limitMs) - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int r = ::poll(p, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowOsError(errno);
    }
    if (closed_.load()) throw EIdClosedSocket(msg::kClosedSocket);
    if ((p[1].revents & POLLIN) && TakeWake() && ShutDown())
      throw EIdClosedSocket(msg::kClosedSocket);
    if (r == 0) {
      // No room for the send time-out: the peer stopped reading.
      {
        TqzvLockGuard q(queueMu_);
        DropLocked();
      }
      Shutdown();
      ThrowOsError(EAGAIN);
    }
    if (reading && (p[0].revents & POLLIN)) reading = (*readable)();
  }
}

void TcpSocket::DrainQueue() {
  if (!Enter()) return;
  Inside inside{this};
  using Clock = SendQueue::Clock;
  // Without a send time-out the close still does not wait on the peer without a bound.
  constexpr int kDrainWithoutLimitMs = 10000;
  const auto start = Clock::now();
  for (;;) {
    Clock::time_point progress;
    {
      TqzvLockGuard q(queueMu_);
      bool stalled = false;
      if (dropped_ || !FlushLocked(&stalled) || queue_.Empty()) return;
      progress = queue_.LastProgress();
    }
    const int limitMs = sendTimeoutMs_.load();
    const auto until = limitMs > 0 ? progress + std::chrono::milliseconds(limitMs)
                                   : start + std::chrono::milliseconds(kDrainWithoutLimitMs);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return;
    if (closed_.load() || ShutDown()) return;
    if (p[1].revents & POLLIN) TakeWake();
  }
}

size_t ByteStream::ReceiveInto(uint8_t* dst, size_t max, int timeoutMs) {
  thread_local std::string bytes;
  bytes.clear();
  const size_t n = Receive(bytes, max, timeoutMs);
  if (n) std::memcpy(dst, bytes.data(), n);
  if (bytes.capacity() > kReceiveStep) std::string().swap(bytes);
  return n;
}

size_t TcpSocket::Receive(std::string& out, size_t max, int timeoutMs) {
  // Received straight into `out`. A call that must not wait tries the socket without asking
  // poll first.
  max = std::min(max, kReceiveStep);
  const size_t old = out.size();
  char* room = GrowUninitialised(out, max);
  size_t n = 0;
  try {
    n = ReceiveWaiting(room, max, timeoutMs, /*tryFirst=*/timeoutMs == 0);
  } catch (...) {
    out.resize(old);
    throw;
  }
  out.resize(old + n);
  return n;
}

size_t TcpSocket::ReceiveInto(uint8_t* dst, size_t max, int timeoutMs) {
  return ReceiveWaiting(dst, max, timeoutMs, /*tryFirst=*/true);
}

size_t TcpSocket::ReceiveWaiting(void* dst, size_t max, int timeoutMs, bool tryFirst) {
  if (!Enter()) throw EIdClosedSocket(msg::kClosedSocket);
  Inside inside{this};
  if (max == 0) return 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  const bool queued = FlushesInWaits();
  for (bool polled = !tryFirst;; polled = true) {
    if (polled) {
      // The owner's wait also lets its send queue out as room appears, and ends when the
      // queue has made no progress for the send time-out.
      Clock::time_point stallAt{};
      const bool pending = queued && QueuePending(&stallAt);
      if (pending && stallAt != Clock::time_point{} && stallAt <= Clock::now()) {
        // The peer stopped reading (or its queue failed): it is dropped.
        Shutdown();
        throw EIdClosedSocket(msg::kClosedSocket);
      }
      pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
      int wait = timeoutMs;
      if (timeoutMs > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      bool stallWait = false;
      if (stallAt != Clock::time_point{}) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stallAt - Clock::now()).count() +
            1;
        if (wait < 0 || left < wait) {
          wait = static_cast<int>(std::max<int64_t>(left, 0));
          stallWait = true;
        }
      }
      int r = ::poll(p, 2, wait < 0 ? -1 : wait);
      if (r < 0) {
        if (errno == EINTR) continue;
        ThrowOsError(errno);
      }
      if (closed_.load()) throw EIdClosedSocket(msg::kClosedSocket);
      if (p[1].revents & POLLIN) {
        // Woken: a shutdown, or someone who wants this reader to look at its state.
        TakeWake();
        if (ShutDown()) throw EIdClosedSocket(msg::kClosedSocket);
        if (!(p[0].revents & POLLIN)) return 0;
      }
      if (pending && (p[0].revents & POLLOUT) && !(p[0].revents & POLLIN)) continue;
      if (r == 0) {
        if (stallWait) continue;  // the next pass finds the queue stalled
        return 0;
      }
    } else if (closed_.load() || ShutDown()) {
      throw EIdClosedSocket(msg::kClosedSocket);
    }
    ssize_t n = ::recv(fd_, dst, max, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // After a local Shutdown the socket reads as ended too: that end is this side's.
      if (closed_.load() || ShutDown()) throw EIdClosedSocket(msg::kClosedSocket);
      throw EIdConnClosedGracefully(msg::kConnClosedGracefully);
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (timeoutMs == 0) return 0;
      continue;
    }
    if (closed_.load()) throw EIdClosedSocket(msg::kClosedSocket);
    ThrowOsError(errno);
  }
}

void TcpSocket::SetKeepAliveValues(bool enabled, int timeMs, int intervalMs) {
  if (!Enter()) throw EIdClosedSocket(msg::kClosedSocket);
  Inside inside{this};
  int on = enabled ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) ThrowOsError(errno);
  if (!enabled) return;
  // The system counts whole seconds; round up so that a short time never becomes "off".
  int idle = timeMs > 0 ? (timeMs + 999) / 1000 : 1;
  int intvl = intervalMs > 0 ? (intervalMs + 999) / 1000 : 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0) ThrowOsError(errno);
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) < 0) ThrowOsError(errno);
}

void TcpSocket::SetUseNagle(bool useNagle) {
  if (!Enter()) throw EIdClosedSocket(msg::kClosedSocket);
  Inside inside{this};
  int noDelay = useNagle ? 0 : 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) < 0) {
    // A socketpair is not TCP; Nagle does not apply there.
    if (errno != EOPNOTSUPP && errno != ENOPROTOOPT) ThrowOsError(errno);
  }
}

void TcpSocket::SetSendTimeout(int ms) {
  if (!Enter()) throw EIdClosedSocket(msg::kClosedSocket);
  Inside inside{this};
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) ThrowOsError(errno);
  sendTimeoutMs_ = ms > 0 ? ms : 0;
}

std::string TcpSocket::PeerIP() const {
  std::lock_guard lock(mu_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return AddressText(ss);
}

uint16_t TcpSocket::PeerPort() const {
  std::lock_guard lock(mu_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  return AddressPort(ss);
}

std::string TcpSocket::LocalIP() const {
  std::lock_guard lock(mu_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return AddressText(ss);
}

uint16_t TcpSocket::LocalPort() const {
  std::lock_guard lock(mu_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  return AddressPort(ss);
}

TIdIPVersion TcpSocket::IPVersion() const {
  std::lock_guard lock(mu_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
      ss.ss_family == AF_INET6) {
    return TIdIPVersion::Id_IPv6;
  }
  return TIdIPVersion::Id_IPv4;
}

std::pair<std::unique_ptr<TcpSocket>, std::unique_ptr<TcpSocket>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) ThrowOsError(errno);
  auto a = std::make_unique<TcpSocket>(fds[0]);
  auto b = std::make_unique<TcpSocket>(fds[1]);
  return {std::move(a), std::move(b)};
}

}  // namespace qzv::platform
