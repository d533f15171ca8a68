// driver: idle connections against three echo servers (this library, Boost.Beast, websocketpp)
// Each server is a process of its own (bench_server_echo_peer, beast_echo_server,
// wspp_echo_server); this process opens the connections (so each side holds only its own half
// of the descriptors), upgrades each with a plain RFC 6455 request, and then holds them. For
// each server, one after another in the same run: the time to open and upgrade them all, the
// server's CPU while they sit idle, its resident memory per connection, and its threads. Ours
// runs twice: a thread per connection ("ours"), and the epoll reactor ("epoll"). A thread per
// connection also costs a descriptor per connection (the socket's wake eventfd), so within the
// descriptor limit that row is measured with at most thread-limit connections.
// Nothing is asserted.
//   bench_server_idle [connections] [idle seconds] [thread-limit]
//   (default 2000 connections, 5 s, thread-limit 9000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/Process.h"
#include "BenchCpu.h"

namespace {

using Clock = std::chrono::steady_clock;

long StatusField(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(f, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return 0;
}

// Opens n connections to port and upgrades each: connects in batches without waiting in
// between, then reads the answers as they come. Returns the descriptors of the upgraded ones.
std::vector<int> OpenUpgraded(uint16_t port, size_t n) {
  static const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::vector<int> done;
  constexpr size_t kBatch = 64;  // within the listeners' backlog
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (done.size() < n) {
    std::vector<int> batch;
    std::vector<std::string> answers;
    for (size_t i = 0; i < kBatch && done.size() + batch.size() < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size())) {
        std::perror("connect");
        if (fd >= 0) ::close(fd);
        return done;
      }
      batch.push_back(fd);
      answers.emplace_back();
    }
    size_t pending = batch.size();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (pending > 0 && Clock::now() < deadline) {
      std::vector<pollfd> p;
      for (size_t i = 0; i < batch.size(); ++i)
        if (answers[i].find("\r\n\r\n") == std::string::npos && batch[i] >= 0)
          p.push_back({batch[i], POLLIN, 0});
      if (::poll(p.data(), p.size(), 1000) <= 0) continue;
      for (auto& q : p) {
        if (!(q.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const size_t i = std::find(batch.begin(), batch.end(), q.fd) - batch.begin();
        char buf[1024];
        const ssize_t r = ::recv(q.fd, buf, sizeof buf, 0);
        if (r <= 0) {
          ::close(q.fd);
          batch[i] = -1;
          --pending;
          continue;
        }
        answers[i].append(buf, static_cast<size_t>(r));
        if (answers[i].find("\r\n\r\n") != std::string::npos) --pending;
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i] >= 0 && answers[i].rfind("HTTP/1.1 101", 0) == 0) {
        done.push_back(batch[i]);
      } else if (batch[i] >= 0) {
        ::close(batch[i]);
      }
    }
    if (pending > 0) break;
  }
  return done;
}

struct Row {
  size_t opened = 0;
  double openSeconds = 0;
  double idleCpuShare = 0;  // of one core
  double rssPerConnKiB = 0;
  long threads = 0;
};

Row Measure(const char* path, const char* mode, size_t n, double idleSeconds) {
  qzv::test::ChildProcess proc;
  if (mode != nullptr) {
    proc.Start({path, "0", mode}, "");
  } else {
    proc.Start({path, "0"}, "");
  }
  const auto line = proc.WaitForLine("PORT ", std::chrono::seconds(10));
  Row row;
  if (!line) {
    std::fprintf(stderr, "%s did not start\n", path);
    return row;
  }
  const auto port = static_cast<uint16_t>(std::atoi(line->c_str() + 5));
  const pid_t pid = proc.Pid();
  // A first connection warms the server up (its threads, its allocator).
  for (int fd : OpenUpgraded(port, 1)) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss0 = StatusField(pid, "VmRSS");
  const auto t0 = Clock::now();
  std::vector<int> fds = OpenUpgraded(port, n);
  row.openSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  row.opened = fds.size();
  // Settle, then watch the server do nothing.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = qzv::bench::ProcessCpuSeconds(pid);
  const auto i0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double cpu = qzv::bench::ProcessCpuSeconds(pid) - cpu0;
  row.idleCpuShare = cpu / std::chrono::duration<double>(Clock::now() - i0).count();
  const long rss = StatusField(pid, "VmRSS");
  row.rssPerConnKiB = fds.empty() ? 0 : double(rss - rss0) / double(fds.size());
  row.threads = StatusField(pid, "Threads");
  for (int fd : fds) ::close(fd);
  proc.CloseStdin();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 2000;
  const double idle = argc > 2 ? std::atof(argv[2]) : 5.0;
  const size_t threadLimit = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 9000;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < n + 256) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, n + 256);
    setrlimit(RLIMIT_NOFILE, &r);
  }
  std::printf("Idle WebSocket connections: %zu per server, idle for %.0f s\n", n, idle);
  std::printf("%-6s %8s %9s %14s %14s %8s\n", "server", "opened", "open s", "idle CPU/core",
              "RSS KiB/conn", "threads");
  struct Server {
    const char* name;
    const char* path;
    const char* mode;
  };
  for (const Server& s :
       {Server{"ours", QZV_ECHO_SERVER, nullptr}, Server{"epoll", QZV_ECHO_SERVER, "epoll"},
        Server{"beast", BEAST_ECHO_SERVER, nullptr}, Server{"wspp", WSPP_ECHO_SERVER, nullptr}}) {
    const char* name = s.name;
    const size_t count =
        s.mode == nullptr && std::string(name) == "ours" ? std::min(n, threadLimit) : n;
    const Row row = Measure(s.path, s.mode, count, idle);
    std::printf("%-6s %8zu %9.2f %14.4f %14.1f %8ld\n", name, row.opened, row.openSeconds,
                row.idleCpuShare, row.rssPerConnKiB, row.threads);
    std::fflush(stdout);
  }
  return 0;
}
