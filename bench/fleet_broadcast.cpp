// driver: broadcast fan-out of a fleet of servers joined through a RabbitMQ node
// One instance, then three (in this process, each with its load-balancer link on a private
// broker node started by scripts/fleet-broker.sh), hold N connections in all, spread evenly;
// the connections are raw sockets read by one epoll thread here. Instance 0 broadcasts M
// messages, at most W at a time not yet received by every connection; each message carries its
// send time. Printed per row: broadcast messages per second (each reaches N connections),
// deliveries per second, end-to-end latency p50 and p99 (from Broadcast to the connection's
// read), the broker's CPU and this process's CPU (servers and readers) per second of the run.
// Nothing is asserted.
//   bench_fleet_broadcast [connections] [messages] [window]   (default 1000, 2000, 8)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/Process.h"
#include "BenchCpu.h"
#include "qzvWebSocket_Server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Here() {
  std::string p = __FILE__;
  return p.substr(0, p.rfind("/bench/"));
}

int Broker(const std::string& verb) {
  const std::string cmd =
      "bash '" + Here() + "/scripts/fleet-broker.sh' " + verb + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

pid_t BrokerPid() {
  std::ifstream f(Here() + "/.run/fleet-rabbitmq-15710/rabbit.pid");
  long pid = 0;
  f >> pid;
  return static_cast<pid_t>(pid);
}

// Connects and upgrades one socket to 127.0.0.1:port; -1 on failure.
int OpenUpgraded(uint16_t port) {
  static const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // One octet at a time: nothing after the answer's end is taken from the socket.
    if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1) {
      ::close(fd);
      return -1;
    }
    answer += c;
  }
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Reader {
  std::vector<int> fds;
  std::vector<std::string> buf;
  std::vector<int64_t> latencyNs;  // every delivery's
  std::mutex m;
  std::condition_variable cv;
  std::vector<size_t> received;  // per message number: connections that have it
  size_t done = 0;               // messages every connection has
  size_t total = 0;
  std::atomic<bool> stop{false};

  void Run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
    }
    std::vector<epoll_event> ev(256);
    char chunk[65536];
    while (!stop.load()) {
      const int n = ::epoll_wait(ep, ev.data(), static_cast<int>(ev.size()), 100);
      for (int k = 0; k < n; ++k) {
        const size_t i = ev[k].data.u64;
        const ssize_t r = ::recv(fds[i], chunk, sizeof chunk, 0);
        if (r <= 0) continue;
        std::string& b = buf[i];
        b.append(chunk, static_cast<size_t>(r));
        size_t at = 0;
        const int64_t now = Clock::now().time_since_epoch().count();
        std::vector<size_t> numbers;
        for (;;) {
          if (b.size() - at < 2) break;
          size_t len = static_cast<uint8_t>(b[at + 1]) & 0x7f, head = 2;
          if (len == 126) {
            if (b.size() - at < 4) break;
            len = (static_cast<uint8_t>(b[at + 2]) << 8) | static_cast<uint8_t>(b[at + 3]);
            head = 4;
          }
          if (b.size() - at < head + len) break;
          // "<number> <send time ns>"
          const std::string text = b.substr(at + head, len);
          const size_t sp = text.find(' ');
          if (sp != std::string::npos) {
            numbers.push_back(std::strtoull(text.c_str(), nullptr, 10));
            latencyNs.push_back(now - std::strtoll(text.c_str() + sp + 1, nullptr, 10));
          }
          at += head + len;
        }
        b.erase(0, at);
        if (numbers.empty()) continue;
        std::lock_guard l(m);
        for (size_t num : numbers)
          if (num < received.size() && ++received[num] == fds.size()) ++done;
        cv.notify_all();
      }
    }
    ::close(ep);
  }
};

struct Row {
  double rate = 0, p50 = 0, p99 = 0, brokerCpu = 0, selfCpu = 0;
  size_t delivered = 0;
};

Row Measure(size_t instances, size_t connections, size_t messages, size_t window,
            const std::string& topic) {
  std::vector<std::unique_ptr<qzv::TqzvWebSocketHTTPServer>> servers;
  for (size_t i = 0; i < instances; ++i) {
    auto s = std::make_unique<qzv::TqzvWebSocketHTTPServer>();
    qzv::platform::ListenBinding b;
    b.ip = "127.0.0.1";
    s->Bindings().push_back(b);
    // QZV_FLEET_BENCH_REACTOR=1: the reactor back end (N connections hold no thread each);
    // else a thread per connection.
    const char* reactor = std::getenv("QZV_FLEET_BENCH_REACTOR");
    s->SetThreadPool(reactor && *reactor == '1');
    qzv::TqzvWSLoadBalancerServer_Options lb;
    lb.SetEnabled(true);
    lb.SetHost("127.0.0.1");
    lb.SetPort(15710);
    lb.SetTopic(topic);
    s->SetLoadBalancer(lb);
    s->Start();
    servers.push_back(std::move(s));
  }
  // Every link up and knowing the others.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    bool ready = true;
    for (auto& s : servers)
      ready = ready && s->LoadBalancerLink().Connected() &&
              s->LoadBalancerLink().Instances().size() == instances - 1;
    if (ready) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the fleet did not form\n");
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Reader reader;
  for (size_t i = 0; i < connections; ++i) {
    const int fd = OpenUpgraded(servers[i % instances]->BoundPort(0));
    if (fd < 0) {
      std::fprintf(stderr, "connection %zu failed\n", i);
      return {};
    }
    reader.fds.push_back(fd);
  }
  reader.buf.resize(reader.fds.size());
  reader.received.assign(messages, 0);
  reader.latencyNs.reserve(messages * connections);
  std::thread t([&] { reader.Run(); });

  const double brokerCpu0 = qzv::bench::ProcessCpuSeconds(BrokerPid());
  const double selfCpu0 = qzv::bench::SelfCpuSeconds();
  const auto t0 = Clock::now();
  for (size_t k = 0; k < messages; ++k) {
    {
      std::unique_lock l(reader.m);
      if (!reader.cv.wait_for(l, std::chrono::seconds(10),
                              [&] { return k < reader.done + window; }))
        break;
    }
    servers[0]->Broadcast(std::to_string(k) + " " +
                          std::to_string(Clock::now().time_since_epoch().count()));
  }
  {
    std::unique_lock l(reader.m);
    reader.cv.wait_for(l, std::chrono::seconds(30), [&] { return reader.done == messages; });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Row row;
  row.brokerCpu = (qzv::bench::ProcessCpuSeconds(BrokerPid()) - brokerCpu0) / seconds;
  row.selfCpu = (qzv::bench::SelfCpuSeconds() - selfCpu0) / seconds;
  reader.stop = true;
  t.join();
  {
    std::lock_guard l(reader.m);
    row.rate = static_cast<double>(reader.done) / seconds;
    row.delivered = reader.latencyNs.size();
    std::sort(reader.latencyNs.begin(), reader.latencyNs.end());
    if (!reader.latencyNs.empty()) {
      row.p50 = reader.latencyNs[reader.latencyNs.size() / 2] / 1e3;
      row.p99 = reader.latencyNs[reader.latencyNs.size() * 99 / 100] / 1e3;
    }
  }
  for (int fd : reader.fds) ::close(fd);
  for (auto& s : servers) s->Stop();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const size_t messages = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const size_t window = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8;
  if (Broker("start") != 0) {
    std::fprintf(stderr, "the private broker did not start (scripts/fleet-broker.sh)\n");
    return 1;
  }
  std::printf("fleet broadcast: %zu connections in all, %zu messages, window %zu\n", connections,
              messages, window);
  std::printf("%-10s %12s %14s %10s %10s %12s %12s\n", "instances", "messages/s", "deliveries/s",
              "p50 us", "p99 us", "broker cpu", "servers cpu");
  for (size_t instances : {size_t(1), size_t(3)}) {
    const Row r = Measure(instances, connections, messages, window,
                          "qzv.fleetbench." + std::to_string(instances));
    std::printf("%-10zu %12.0f %14.0f %10.0f %10.0f %11.2fx %11.2fx\n", instances, r.rate,
                r.rate * static_cast<double>(connections), r.p50, r.p99, r.brokerCpu, r.selfCpu);
    std::fflush(stdout);
  }
  Broker("stop");
  return 0;
}
