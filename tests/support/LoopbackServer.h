// A small TCP server on a loopback address for tests: listens on port 0 (the system picks a free
// port), accepts connections on its own thread and runs a handler on each accepted socket, one
// thread per connection. Stopping closes the listener and every accepted socket and joins.
//
//   qzv::test::LoopbackServer server(qzv::test::LoopbackServer::Echo);
//   connect to "127.0.0.1", server.Port()
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace qzv::test {

class LoopbackServer {
 public:
  // Handler of one accepted socket; runs on its own thread. It may return at once to keep the
  // socket open until Stop, or call CloseClient to end it.
  using Handler = std::function<void(int fd)>;

  // Echoes every byte back until the peer closes or the server stops.
  static void Echo(int fd) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::send(fd, buf + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }

  explicit LoopbackServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) < 0 ||
        ::listen(listenFd_, 16) < 0) {
      ::close(listenFd_);
      throw std::runtime_error("bind/listen failed");
    }
    len = sizeof ss;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackServer() { Stop(); }

  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

  // Closes every accepted socket (the peer sees a clean close) and the listener; joins.
  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    {
      std::lock_guard l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    std::lock_guard l(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p{listenFd_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (stopped_.load()) return;
      if (r <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopped_.load()) return;
        continue;
      }
      {
        std::lock_guard l(mu_);
        fds_.push_back(fd);
      }
      ++accepted_;
      workers_.emplace_back([this, fd] { handler_(fd); });
    }
  }

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::list<std::thread> workers_;  // touched only by the acceptor, then by Stop after join
  std::mutex mu_;
  std::list<int> fds_;  // guarded by mu_
};

// A port on 127.0.0.1 that nothing listens on: bound (so no one else takes it) but never put
// into listening state, so a connect is refused at once.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 whose listener never accepts and whose backlog is full: a connect to it
// stays in its TCP stage (the SYN is never answered) until the connecting side gives up.
class FullBacklogPort {
 public:
  FullBacklogPort() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A backlog of 0 holds one connection that nobody accepts: the filler below.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) < 0 || ::listen(listenFd_, 0) < 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) < 0)
      throw std::runtime_error("FullBacklogPort: bind/listen failed");
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) < 0 && errno != EINPROGRESS)
      throw std::runtime_error("FullBacklogPort: the filler did not connect");
    // The filler's handshake completes in the accept queue; only then is the queue full.
    pollfd p{filler_, POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("FullBacklogPort: the filler hung");
  }
  ~FullBacklogPort() {
    ::close(filler_);
    ::close(listenFd_);
  }
  FullBacklogPort(const FullBacklogPort&) = delete;
  FullBacklogPort& operator=(const FullBacklogPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int listenFd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qzv::test
