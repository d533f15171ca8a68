#include "qzvPlatform_Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qzvBase_Exceptions.h"

namespace qzv::platform {

namespace {

[[noreturn]] void ThrowOsError(int err) {
  throw EIdSocketError(SocketErrorText(err));
}

int OpenListener(const ListenBinding& b, uint16_t defaultPort, uint16_t* boundPort) {
  const bool v6 = b.ipVersion == TIdIPVersion::Id_IPv6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ThrowOsError(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  const uint16_t port = b.port != 0 ? b.port : defaultPort;
  int ok = 1;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    if (!b.ip.empty()) ok = ::inet_pton(AF_INET6, b.ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!b.ip.empty()) ok = ::inet_pton(AF_INET, b.ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (ok != 1) {
    ::close(fd);
    throw EIdSocketError(SocketErrorText(EINVAL) + " " + b.ip);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    int err = errno;
    ::close(fd);
    ThrowOsError(err);
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *boundPort = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}
}  // namespace

TcpListener::~TcpListener() {
  try {
    SetActive(false);
  } catch (...) {
  }
}

uint16_t TcpListener::BoundPort(size_t i) const {
  return i < FBoundPorts.size() ? FBoundPorts[i] : 0;
}

void TcpListener::SetActive(bool value) {
  if (value == FActive.load()) return;
  if (value) {
    std::vector<ListenBinding> bindings = FBindings;
    if (bindings.empty()) bindings.push_back(ListenBinding{});
    FBoundPorts.clear();
    try {
      for (const auto& b : bindings) {
        uint16_t port = 0;
        FListenFds.push_back(OpenListener(b, FDefaultPort, &port));
        FBoundPorts.push_back(port);
      }
      FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (FWakeFd < 0) ThrowOsError(errno);
    } catch (...) {
      for (int fd : FListenFds) ::close(fd);
      FListenFds.clear();
      FBoundPorts.clear();
      throw;
    }
    if (ReactorMode()) {
      try {
        FReactor.Start(FReactorWorkers);
      } catch (...) {
        for (int fd : FListenFds) ::close(fd);
        FListenFds.clear();
        FBoundPorts.clear();
        ::close(FWakeFd);
        FWakeFd = -1;
        throw;
      }
    }
    FStopping = false;
    FActive = true;
    FAcceptThread = std::thread([this] { AcceptLoop(); });
    if (OnStartup) OnStartup();
    return;
  }
  // Deactivate.
  FStopping = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(FWakeFd, &one, sizeof one);
  if (FAcceptThread.joinable()) FAcceptThread.join();
  for (int fd : FListenFds) ::close(fd);
  FListenFds.clear();
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard guard(FListLock);
    for (auto& w : FWorkers) w->context->Disconnect();
    workers.swap(FWorkers);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // The contexts the reactor runs end with their sockets: their last steps and disconnect
  // handlers run on its workers, and only then are the contexts freed.
  if (ReactorMode()) FReactor.Stop();
  workers.clear();
  {
    std::lock_guard guard(FReapLock);
    FReapable.clear();
  }
  // Every context thread has ended: none writes to the wake descriptor any more.
  ::close(FWakeFd);
  FWakeFd = -1;
  FActive = false;
  if (OnShutdown) OnShutdown();
}

void TcpListener::QueueReap(Worker* w, bool done) {
  {
    std::lock_guard guard(FReapLock);
    if (done) w->done = true;
    if (!w->reapQueued) {
      w->reapQueued = true;
      FReapable.push_back(w);
    }
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(FWakeFd, &one, sizeof one);
}

void TcpListener::ReapFinished() {
  std::vector<Worker*> batch;
  {
    std::lock_guard guard(FReapLock);
    batch.swap(FReapable);
    for (Worker* w : batch) w->reapQueued = false;
  }
  for (Worker* w : batch) {
    // Its thread has ended or is ending (a handed-over context's, or a done one's).
    if (w->thread.joinable()) w->thread.join();
    bool done;
    {
      std::lock_guard guard(FReapLock);
      done = w->done.load() && !w->reapQueued;
    }
    if (done) {
      std::lock_guard guard(FListLock);
      FWorkers.erase(w->self);
    }
  }
}

void TcpListener::AcceptLoop() {
  std::vector<pollfd> fds;
  for (int fd : FListenFds) fds.push_back({fd, POLLIN, 0});
  fds.push_back({FWakeFd, POLLIN, 0});
  while (!FStopping.load()) {
    for (auto& p : fds) p.revents = 0;
    int r = ::poll(fds.data(), fds.size(), -1);
    if (FStopping.load()) break;
    if (fds.back().revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(FWakeFd, &count, sizeof count);
      ReapFinished();
    }
    if (r <= 0) continue;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int cfd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      std::unique_ptr<TcpSocket> socket;
      try {
        socket = std::make_unique<TcpSocket>(cfd, /*wakeDescriptor=*/!ReactorMode());
      } catch (...) {
        continue;
      }
      std::lock_guard guard(FListLock);
      if (FMaxConnections > 0 && FWorkers.size() >= static_cast<size_t>(FMaxConnections)) {
        continue;  // the socket closes as it goes out of scope
      }
      auto w = std::make_unique<Worker>();
      w->context = std::make_unique<TcpContext>(*this, FNextId++);
      Worker* raw = w.get();
      FWorkers.push_back(std::move(w));
      raw->self = std::prev(FWorkers.end());
      try {
        auto shared = std::make_shared<std::unique_ptr<TcpSocket>>(std::move(socket));
        raw->thread = StackThread(StackThread::kPeerStack, [this, raw, shared] {
          if (ReactorMode()) {
            ServeUntilHandover(raw, std::move(*shared));
          } else {
            Serve(raw, std::move(*shared));
          }
        });
      } catch (const std::exception&) {
        FWorkers.pop_back();  // no thread: the socket closes with its context
      }
    }
  }
}

void TcpListener::Serve(Worker* w, std::unique_ptr<TcpSocket> socket) {
  TcpContext& c = *w->context;
  bool started = false;
  try {
    OpenContext(w, std::move(socket));
    started = true;
    if (OnConnect) OnConnect(c);
    while (!FStopping.load() && c.Connected()) {
      if (OnExecute) {
        OnExecute(c);
      } else {
        c.Connection().CheckForDataOnSource(-1);
        c.Connection().ClearInputBuffer();
      }
    }
  } catch (const EIdSilentException&) {
    // The peer closed cleanly: the connection just ends.
  } catch (const std::exception& e) {
    ReportException(c, e);
  }
  if (started && OnDisconnect) {
    try {
      OnDisconnect(c);
    } catch (...) {
    }
  }
  c.Connection().Close();
  // The accept thread joins this thread and frees the context.
  QueueReap(w, /*done=*/true);
}

void TcpListener::OpenContext(Worker* w, std::unique_ptr<TcpSocket> socket) {
  TcpContext& c = *w->context;
  socket->SetUseNagle(FUseNagle);
  if (ReactorMode()) {
    // The connection's own thread owns the socket until the hand-over (its HTTP answers, a
    // large file among them, wait for room as they would on a thread of their own); then the
    // worker running a step owns it for that step, and between steps nobody does: a write of
    // another thread never waits on the peer.
    if (FSendQueueLimit > 0) socket->EnableSendQueue(FSendQueueLimit);
    // Set before anyone can wake the socket; a wake before the reactor knows the context is
    // covered by the step that follows the hand-over.
    socket->SetWakeHandler([this, w] {
      if (const uint64_t id = w->reactorId.load()) FReactor.Schedule(id);
    });
  } else if (FSendQueueLimit > 0) {
    socket->EnableSendQueue(FSendQueueLimit);
  }
  TcpSocket* binding = socket.get();
  ByteStreamPtr stream = std::move(socket);
  if (FAcceptLayer) stream = FAcceptLayer(std::move(stream), c);
  c.Connection().SetIntercept(FIntercept);
  c.Connection().Open(std::move(stream), binding);
  if (FStopping.load()) c.Disconnect();
}

void TcpListener::ReportException(TcpContext& c, const std::exception& e) {
  const bool ownClose = FStopping.load() && dynamic_cast<const EIdClosedSocket*>(&e);
  if (!ownClose && OnException) {
    try {
      OnException(c, e);
    } catch (...) {
    }
  }
}

void TcpListener::ServeUntilHandover(Worker* w, std::unique_ptr<TcpSocket> socket) {
  TcpContext& c = *w->context;
  TcpSocket* binding = socket.get();
  bool started = false;
  try {
    OpenContext(w, std::move(socket));
    started = true;
    if (OnConnect) OnConnect(c);
    if (!FStopping.load() && c.Connected()) {
      const int fd = binding->Pin();
      if (fd >= 0) {
        binding->ReleaseOwner();
        const uint64_t id = FReactor.Add(
            fd, [this, w] { return Step(w); },
            [this, w, binding] { Finish(w, binding, true, /*pinned=*/true); });
        w->reactorId = id;
        FReactor.Schedule(id);
        // The accept thread joins this thread; the context lives on in the reactor.
        QueueReap(w, /*done=*/false);
        return;
      }
    }
  } catch (const EIdSilentException&) {
  } catch (const std::exception& e) {
    ReportException(c, e);
  }
  Finish(w, started ? binding : nullptr, started, /*pinned=*/false);
}

ReactorStepResult TcpListener::Step(Worker* w) {
  TcpContext& c = *w->context;
  // The worker owns the socket for this step (steps of one connection never overlap).
  struct StepOwner {
    TcpSocket* s;
    explicit StepOwner(TcpSocket* socket) : s(socket) {
      if (s) s->ClaimOwner();
    }
    ~StepOwner() {
      if (s) s->ReleaseOwner();
    }
  } owner(c.Binding());
  try {
    if (OnStep) return OnStep(c);
  } catch (const EIdSilentException&) {
  } catch (const std::exception& e) {
    ReportException(c, e);
  }
  ReactorStepResult done;
  done.keep = false;
  return done;
}

void TcpListener::Finish(Worker* w, TcpSocket* binding, bool started, bool pinned) {
  TcpContext& c = *w->context;
  if (started && OnDisconnect) {
    try {
      OnDisconnect(c);
    } catch (...) {
    }
  }
  // What the handlers wrote last (a close frame) leaves before the socket closes, bounded by
  // the send time-out.
  if (binding != nullptr && c.Connection().Opened()) binding->Drain();
  c.Connection().Close();
  if (pinned) binding->Unpin();
  // From here the accept thread may free the context (once this context's thread is joined).
  QueueReap(w, /*done=*/true);
}

std::vector<TcpContext*> TcpListener::LockList() {
  FListLock.lock();
  std::vector<TcpContext*> out;
  for (auto& w : FWorkers) {
    if (!w->done.load()) out.push_back(w->context.get());
  }
  return out;
}

void TcpListener::UnlockList() {
  FListLock.unlock();
}

size_t TcpListener::ContextCount() {
  std::lock_guard guard(FListLock);
  size_t n = 0;
  for (auto& w : FWorkers) n += w->done.load() ? 0 : 1;
  return n;
}

}  // namespace qzv::platform
