// driver: static files over kept-alive connections, this library's server against Node `http`
// Static files served per second: files of 1 KiB and 1 MiB fetched with GET over kept-alive
// HTTP/1.1 connections from this library's server (this program started again with --serve,
// a process of its own) and from a Node `http` server reading the same files
// (bench/peers/static-http-server.js), in the same run, servers interleaved; a second Node
// server answers from memory (files read once at start), which bounds what Node's HTTP layer
// itself can do. The same client
// drives both: one blocking socket per connection on a thread of its own, one request in
// flight per connection, the answer read by its Content-Length and its size checked. Cells:
// 1 and 4 connections. Prints requests per second of each server (median of the runs), the
// ratios ours/Node, each server's CPU time per request and the client's. Nothing is asserted.
//   bench_server_static [seconds per cell] [runs]   (default 2 s, 3 runs)
//   bench_server_static --serve FOLDER                (the server under test)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/Process.h"
#include "BenchCpu.h"
#include "qzvWebSocket_Server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int Serve(const std::string& folder) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qzv::TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, qzv::platform::TIdIPVersion::Id_IPv4});
  server.SetDocumentRoot(folder);
  server.Start();
  std::printf("PORT %u\n", static_cast<unsigned>(server.BoundPort()));
  std::fflush(stdout);
  // Ends at EOF on stdin (the driver's end) or a signal.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}

// One kept-alive connection: GET, then the answer read whole; false on any failure.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    buf_.resize(1 << 20);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Get(const std::string& request, size_t expected) {
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(request.size()))
      return false;
    // The header block, then exactly Content-Length octets.
    size_t have = 0, headEnd = std::string::npos;
    std::string_view view;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
      view = std::string_view(buf_.data(), have);
      headEnd = view.find("\r\n\r\n");
      if (headEnd != std::string::npos) break;
      if (have == buf_.size()) return false;
    }
    if (view.rfind("HTTP/1.1 200 ", 0) != 0) return false;
    const size_t cl = view.substr(0, headEnd).find("Content-Length: ");
    if (cl == std::string::npos) return false;
    const size_t length = std::strtoull(buf_.data() + cl + 16, nullptr, 10);
    if (length != expected) return false;
    size_t body = have - headEnd - 4;
    if (body > length) return false;  // one request in flight: nothing may follow
    while (body < length) {
      const size_t want = std::min(buf_.size(), length - body);
      const ssize_t n = ::recv(fd_, buf_.data(), want, 0);
      if (n <= 0) return false;
      body += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<char> buf_;
};

struct Result {
  double perSecond = 0;
  double serverCpuPerRequestUs = 0;
  double clientCpuPerRequestUs = 0;
  bool failed = false;
};

Result Drive(uint16_t port, pid_t server, const std::string& file, size_t size, int connections,
             double seconds) {
  const std::string request =
      "GET /" + file + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  // Connections open and warm before the clock starts.
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < connections; ++i) {
    conns.push_back(std::make_unique<Connection>(port));
    if (!conns.back()->Get(request, size)) return {0, 0, 0, true};
  }
  const double cpu0 = qzv::bench::ProcessCpuSeconds(server), self0 = qzv::bench::SelfCpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&, i] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!conns[i]->Get(request, size)) {
          failed = true;
          return;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double n = double(done.load());
  Result r;
  r.failed = failed.load();
  r.perSecond = n / elapsed;
  r.serverCpuPerRequestUs = n > 0 ? (qzv::bench::ProcessCpuSeconds(server) - cpu0) / n * 1e6 : 0;
  r.clientCpuPerRequestUs = n > 0 ? (qzv::bench::SelfCpuSeconds() - self0) / n * 1e6 : 0;
  return r;
}

uint16_t StartServer(qzv::test::ChildProcess& p, const std::vector<std::string>& argv) {
  p.Start(argv);
  auto line = p.WaitForLine("PORT ", std::chrono::seconds(20));
  if (!line) {
    std::fprintf(stderr, "%s did not start\n", argv[0].c_str());
    std::exit(1);
  }
  return static_cast<uint16_t>(std::atoi(line->c_str() + 5));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--serve") return Serve(argv[2]);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path folder =
      fs::temp_directory_path() / ("qzv-bench-static-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::vector<std::pair<std::string, size_t>> files = {{"f1k.bin", 1024},
                                                             {"f1m.bin", 1 << 20}};
  for (const auto& [name, size] : files) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    std::ofstream(folder / name, std::ios::binary) << data;
  }
  qzv::test::ChildProcess ours, node, cached;
  const std::string script = qzv::test::SourceDir() + "/bench/peers/static-http-server.js";
  const uint16_t oursPort = StartServer(ours, {"/proc/self/exe", "--serve", folder.string()});
  const uint16_t nodePort = StartServer(node, {"node", script, folder.string()});
  const uint16_t cachedPort = StartServer(cached, {"node", script, folder.string(), "--cache"});
  std::printf("static files over kept-alive HTTP/1.1, %g s per cell, median of %d runs\n", seconds,
              runs);
  std::printf(
      "req/s: ours, node (reads the file per request), node-mem (from memory);\n"
      "cpu: server CPU time per request (us), client: the driver's CPU per request (us)\n");
  std::printf("%-8s %5s | %9s %9s %9s | %9s %9s | %7s %7s %7s | %7s %7s %7s\n", "file", "conns",
              "ours", "node", "node-mem", "ours/node", "ours/mem", "cpu", "cpu", "cpu", "client",
              "client", "client");
  for (const auto& [name, size] : files) {
    for (int connections : {1, 4}) {
      std::vector<double> rate[3], cpu[3], client[3];
      bool failed = false;
      for (int r = 0; r < runs; ++r) {
        const Result res[3] = {Drive(oursPort, ours.Pid(), name, size, connections, seconds),
                               Drive(nodePort, node.Pid(), name, size, connections, seconds),
                               Drive(cachedPort, cached.Pid(), name, size, connections, seconds)};
        for (int k = 0; k < 3; ++k) {
          failed = failed || res[k].failed;
          rate[k].push_back(res[k].perSecond);
          cpu[k].push_back(res[k].serverCpuPerRequestUs);
          client[k].push_back(res[k].clientCpuPerRequestUs);
        }
      }
      std::printf(
          "%-8s %5d | %9.0f %9.0f %9.0f | %9.2f %9.2f | %7.1f %7.1f %7.1f | %7.1f %7.1f %7.1f%s\n",
          name.c_str(), connections, Median(rate[0]), Median(rate[1]), Median(rate[2]),
          Median(rate[0]) / Median(rate[1]), Median(rate[0]) / Median(rate[2]), Median(cpu[0]),
          Median(cpu[1]), Median(cpu[2]), Median(client[0]), Median(client[1]), Median(client[2]),
          failed ? "  (a request failed)" : "");
      std::fflush(stdout);
    }
  }
  cached.CloseStdin();
  ours.CloseStdin();
  node.CloseStdin();
  fs::remove_all(folder);
  return 0;
}
