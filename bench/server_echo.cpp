// driver: one load generator on Boost.Beast against three echo servers
// Server echo throughput: the same load generator (a Boost.Beast client, one thread, async)
// drives an echo server on this library (bench_server_echo_peer), one on Boost.Beast
// (beast_echo_server) and one on websocketpp (wspp_echo_server), each a process of its own,
// started here, in the same run. Cells: 1 and 16 connections, ping-pong (one message in
// flight per connection) and pipelined (up to 16 in flight per connection), binary messages of
// 64 B, 1 KiB, 64 KiB and 1 MiB. Prints messages per second of each server (median of the
// runs, servers interleaved), the ratios ours/Beast and ours/websocketpp, and each server's CPU
// time per message. Then each server's resident memory with 0, 250, 500 and 1,000 idle
// connections open, and after they closed. Nothing is asserted.
//   bench_server_echo [scale] [runs]   (scale multiplies the message counts; default 1, 3 runs)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/Process.h"
#include "BenchCpu.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ServerProcess {
  std::string name;
  std::string path;
  std::string mode;  // a second argument for the server ("epoll"), or empty
  qzv::test::ChildProcess proc;
  uint16_t port = 0;
};

// Resident memory in KiB.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::unique_ptr<websocket::stream<tcp::socket>> Open(net::io_context& io, uint16_t port) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->auto_fragment(false);
  ws->read_message_max(64u << 20);
  ws->binary(true);
  ws->handshake("127.0.0.1:" + std::to_string(port), "/");
  return ws;
}

// One connection's share of a cell: total messages, at most window in flight.
class Flow {
 public:
  Flow(websocket::stream<tcp::socket>& ws, const std::string& payload, size_t total, size_t window)
      : ws_(ws), payload_(payload), total_(total), window_(window) {}
  void Go() {
    Pump();
    Read();
  }
  size_t Received() const { return received_; }
  size_t Wrong() const { return wrong_; }
  bool Failed() const { return failed_; }

 private:
  void Pump() {
    if (writing_ || failed_ || sent_ == total_ || sent_ - received_ >= window_) return;
    writing_ = true;
    ws_.async_write(net::buffer(payload_), [this](beast::error_code ec, size_t) {
      writing_ = false;
      if (ec) {
        failed_ = true;
        return;
      }
      ++sent_;
      Pump();
    });
  }
  void Read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t n) {
      if (ec) {
        failed_ = true;
        return;
      }
      if (n != payload_.size()) ++wrong_;
      buffer_.consume(buffer_.size());
      ++received_;
      if (received_ < total_) Read();
      Pump();
    });
  }

  websocket::stream<tcp::socket>& ws_;
  const std::string& payload_;
  const size_t total_, window_;
  size_t sent_ = 0, received_ = 0, wrong_ = 0;
  bool writing_ = false, failed_ = false;
  beast::flat_buffer buffer_;
};

struct Result {
  double msgsPerSec = 0;
  double cpuUsPerMsg = 0;
};

Result RunCell(ServerProcess& s, size_t conns, size_t window, size_t size, size_t total) {
  net::io_context io(1);
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  for (size_t i = 0; i < conns; ++i) sockets.push_back(Open(io, s.port));
  const std::string payload(size, 'x');
  const size_t each = std::max<size_t>(1, total / conns);
  std::vector<std::unique_ptr<Flow>> flows;
  for (auto& ws : sockets) flows.push_back(std::make_unique<Flow>(*ws, payload, each, window));
  const double cpu0 = qzv::bench::ProcessCpuSeconds(s.proc.Pid());
  const auto t0 = Clock::now();
  for (auto& f : flows) f->Go();
  io.run();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = qzv::bench::ProcessCpuSeconds(s.proc.Pid()) - cpu0;
  size_t got = 0;
  for (auto& f : flows) {
    got += f->Received();
    if (f->Failed() || f->Wrong() || f->Received() != each)
      std::fprintf(stderr, "%s: a connection failed (%zu of %zu back, %zu wrong)\n", s.name.c_str(),
                   f->Received(), each, f->Wrong());
  }
  for (auto& ws : sockets) {
    beast::error_code ec;
    ws->close(websocket::close_code::normal, ec);
  }
  return {double(got) / secs, got ? cpu * 1e6 / double(got) : 0};
}

void MemoryRow(ServerProcess& s) {
  net::io_context io(1);
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> idle;
  const long base = RssKiB(s.proc.Pid());
  std::printf("%-10s %8ld", s.name.c_str(), base);
  for (size_t target : {size_t(250), size_t(500), size_t(1000)}) {
    while (idle.size() < target) idle.push_back(Open(io, s.port));
    std::printf(" %8ld", RssKiB(s.proc.Pid()));
  }
  const long full = RssKiB(s.proc.Pid());
  for (auto& ws : idle) {
    beast::error_code ec;
    ws->close(websocket::close_code::normal, ec);
  }
  idle.clear();
  std::printf(" %8ld %12.1f\n", RssKiB(s.proc.Pid()), double(full - base) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // 1,000 idle connections take as many descriptors here and in each server.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < 4096) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &r);
  }
  std::vector<std::unique_ptr<ServerProcess>> servers;
  struct Start {
    const char* name;
    const char* path;
    const char* mode;
  };
  for (const Start& st :
       {Start{"ours", QZV_ECHO_SERVER, ""}, Start{"epoll", QZV_ECHO_SERVER, "epoll"},
        Start{"beast", BEAST_ECHO_SERVER, ""}, Start{"wspp", WSPP_ECHO_SERVER, ""}}) {
    const char* path = st.path;
    auto s = std::make_unique<ServerProcess>();
    s->name = st.name;
    s->path = path;
    s->mode = st.mode;
    if (s->mode.empty()) {
      s->proc.Start({s->path, "0"}, "");
    } else {
      s->proc.Start({s->path, "0", s->mode}, "");
    }
    const auto line = s->proc.WaitForLine("PORT ", std::chrono::seconds(10));
    if (!line) {
      std::fprintf(stderr, "%s did not start\n", path);
      return 1;
    }
    s->port = static_cast<uint16_t>(std::atoi(line->c_str() + 5));
    servers.push_back(std::move(s));
  }

  std::printf("Echo servers, binary messages, %d runs (median), scale %.2f\n", runs, scale);
  std::printf("%-5s %-9s %-7s %11s %11s %11s %11s %10s %11s %10s %32s\n", "conns", "mode", "size",
              "ours msg/s", "epoll msg/s", "beast msg/s", "wspp msg/s", "ours/beast", "epoll/beast",
              "ours/wspp", "CPU us/msg ours/epoll/beast/wspp");
  struct Size {
    size_t bytes;
    const char* label;
    size_t total;
  };
  const Size sizes[] = {{64, "64 B", 20000},
                        {1024, "1 KiB", 20000},
                        {65536, "64 KiB", 2000},
                        {1u << 20, "1 MiB", 96}};
  for (size_t conns : {size_t(1), size_t(16)}) {
    for (size_t window : {size_t(1), size_t(16)}) {
      for (const auto& sz : sizes) {
        const size_t total = std::max<size_t>(conns, size_t(double(sz.total) * scale));
        std::vector<std::vector<Result>> all(servers.size());
        for (int run = 0; run < runs; ++run)
          for (size_t i = 0; i < servers.size(); ++i)
            all[i].push_back(RunCell(*servers[i], conns, window, sz.bytes, total));
        std::vector<Result> med;
        for (auto& v : all) {
          std::sort(v.begin(), v.end(),
                    [](const Result& a, const Result& b) { return a.msgsPerSec < b.msgsPerSec; });
          med.push_back(v[v.size() / 2]);
        }
        std::printf(
            "%-5zu %-9s %-7s %11.0f %11.0f %11.0f %11.0f %10.2f %11.2f %10.2f "
            "%10.1f/%.1f/%.1f/%.1f\n",
            conns, window == 1 ? "ping-pong" : "pipe16", sz.label, med[0].msgsPerSec,
            med[1].msgsPerSec, med[2].msgsPerSec, med[3].msgsPerSec,
            med[0].msgsPerSec / med[2].msgsPerSec, med[1].msgsPerSec / med[2].msgsPerSec,
            med[0].msgsPerSec / med[3].msgsPerSec, med[0].cpuUsPerMsg, med[1].cpuUsPerMsg,
            med[2].cpuUsPerMsg, med[3].cpuUsPerMsg);
        std::fflush(stdout);
      }
    }
  }

  std::printf("\nResident memory (KiB) with idle connections open\n");
  std::printf("%-10s %8s %8s %8s %8s %8s %12s\n", "server", "0", "250", "500", "1000", "closed",
              "KiB/conn");
  for (auto& s : servers) MemoryRow(*s);
  for (auto& s : servers) s->proc.CloseStdin();
  return 0;
}
