// driver (Boost.Beast)
// This client beside the Boost.Beast client, both on one connection to the same Beast echo
// server (bench/peers/beast_echo_server, started here), binary messages of 64 B, 1 KiB,
// 64 KiB and 1 MiB, in three modes:
//   ping-pong  one message in flight, the next one sent from the receive handler;
//   pipelined  up to 16 messages in flight (at most 2 MiB), refilled from the receive handler;
//   app-wait   one message in flight, sent by the application thread, which waits on a
//              condition variable for the echo the reading thread hands over.
// Each cell: three interleaved runs of each client (ours, Beast, ours, ...), the median
// messages per second of each, and the ratio ours / Beast. Nothing is asserted.
//   bench_client_beast [scale] [mode...]   (scale multiplies the message counts; default 1)
// For profiling one side: QZV_BENCH_ONLY=ours|beast runs that client alone, QZV_BENCH_SIZE=<n>
// that message size alone.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/Process.h"
#include "BenchCpu.h"
#include "qzvWebSocket_Client.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

enum class Mode { PingPong, Pipelined, AppWait };
const char* ModeName(Mode m) {
  switch (m) {
    case Mode::PingPong:
      return "ping-pong";
    case Mode::Pipelined:
      return "pipelined";
    case Mode::AppWait:
      return "app-wait";
  }
  return "?";
}

size_t Window(Mode m, size_t size) {
  if (m != Mode::Pipelined) return 1;
  return std::max<size_t>(1, std::min<size_t>(16, (2u << 20) / size));
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

struct Figures {
  double msgsPerSec = 0;
  double cpuUsPerMsg = 0;
};

Figures RunOurs(int port, Mode mode, size_t size, int n) {
  qzv::TqzvWebSocketClient client;
  const std::string payload(size, 'a');
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size());
  const size_t window = Window(mode, size);
  std::mutex m;
  std::condition_variable cv;
  int received = 0;  // guarded by m
  int sent = 0;      // the handler's count in the handler modes
  bool bad = false;
  client.OnBinary = [&](qzv::TqzvWSConnection*, const std::string& data) {
    if (data.size() != size) bad = true;
    if (mode == Mode::AppWait) {
      {
        std::lock_guard l(m);
        ++received;
      }
      cv.notify_one();
      return;
    }
    int got;
    {
      std::lock_guard l(m);
      got = ++received;
      if (sent < n) {
        ++sent;
      } else {
        got = -got;
      }
    }
    if (got > 0) client.WriteData(bytes);
    if (-got == n) cv.notify_one();
  };
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  if (!client.Connect(10000)) Fail("connect failed");
  const double cpu0 = qzv::bench::SelfCpuSeconds();
  const auto t0 = Clock::now();
  if (mode == Mode::AppWait) {
    for (int i = 0; i < n; ++i) {
      client.WriteData(bytes);
      std::unique_lock l(m);
      if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return received == i + 1; }))
        Fail("echo timed out");
    }
  } else {
    {
      std::lock_guard l(m);
      sent = static_cast<int>(window);
    }
    for (size_t i = 0; i < window; ++i) client.WriteData(bytes);
    std::unique_lock l(m);
    if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return received >= n; }))
      Fail("echo timed out");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = qzv::bench::SelfCpuSeconds() - cpu0;
  client.SetActive(false);
  if (bad) Fail("echo of the wrong size");
  return {n / secs, cpu * 1e6 / n};
}

// The Beast client: one io_context; the handler modes run it on this thread, app-wait on a
// thread of its own with the application on this one.
class BeastClient {
 public:
  BeastClient(int port, size_t size) : ws_(io_), payload_(size, 'a') {
    tcp::resolver r(io_);
    net::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.auto_fragment(false);
    ws_.read_message_max(256u << 20);
    // A client masks through this buffer; Beast's default (4 KiB) would cut every write of a
    // large message into many small socket writes.
    ws_.write_buffer_bytes(64 * 1024);
    ws_.handshake("127.0.0.1", "/");
    ws_.binary(true);
  }
  ~BeastClient() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  Figures Run(Mode mode, int n) {
    n_ = n;
    const size_t window = Window(mode, payload_.size());
    const double cpu0 = qzv::bench::SelfCpuSeconds();
    const auto t0 = Clock::now();
    if (mode == Mode::AppWait) {
      appWait_ = true;
      Read();
      std::thread io([this] { io_.run(); });
      for (int i = 0; i < n; ++i) {
        net::post(io_, [this] { QueueWrite(); });
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, std::chrono::seconds(30), [&] { return received_ == i + 1; }))
          Fail("beast echo timed out");
      }
      io.join();
    } else {
      sent_ = static_cast<int>(window);
      for (size_t i = 0; i < window; ++i) QueueWrite();
      Read();
      io_.run();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = qzv::bench::SelfCpuSeconds() - cpu0;
    io_.restart();
    if (received_ != n) Fail("beast echo incomplete");
    return {n / secs, cpu * 1e6 / n};
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t bytes) {
      if (ec) Fail("beast read failed");
      if (bytes != payload_.size()) Fail("beast echo of the wrong size");
      buffer_.consume(buffer_.size());
      if (appWait_) {
        {
          std::lock_guard l(m_);
          ++received_;
        }
        cv_.notify_one();
        if (received_ < n_) Read();
        return;
      }
      ++received_;
      if (sent_ < n_) {
        ++sent_;
        QueueWrite();
      }
      if (received_ < n_) Read();
    });
  }
  // One write at a time on the stream; the rest wait their turn.
  void QueueWrite() {
    ++queued_;
    if (!writing_) Write();
  }
  void Write() {
    writing_ = true;
    --queued_;
    ws_.async_write(net::buffer(payload_), [this](beast::error_code ec, std::size_t) {
      if (ec) Fail("beast write failed");
      writing_ = false;
      if (queued_ > 0) Write();
    });
  }

  net::io_context io_{1};
  websocket::stream<tcp::socket> ws_;
  std::string payload_;
  beast::flat_buffer buffer_;
  bool appWait_ = false;
  bool writing_ = false;
  int queued_ = 0;
  int sent_ = 0;
  int n_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  int received_ = 0;  // guarded by m_ in app-wait
};

Figures RunBeast(int port, Mode mode, size_t size, int n) {
  BeastClient c(port, size);
  return c.Run(mode, n);
}

double Median3(double a, double b, double c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::vector<Mode> modes;
  for (int i = 2; i < argc; ++i) {
    for (Mode m : {Mode::PingPong, Mode::Pipelined, Mode::AppWait})
      if (std::strcmp(argv[i], ModeName(m)) == 0) modes.push_back(m);
  }
  if (modes.empty()) modes = {Mode::PingPong, Mode::Pipelined, Mode::AppWait};

  qzv::test::ChildProcess server;
  server.Start({BEAST_ECHO_SERVER});
  auto line = server.WaitForLine("PORT", std::chrono::seconds(10));
  if (!line) Fail("the Beast echo server did not start");
  const int port = std::atoi(line->c_str() + 5);

  struct Size {
    size_t bytes;
    int n;
  };
  const Size sizes[] = {{64, 20000}, {1024, 20000}, {65536, 3000}, {1048576, 200}};
  std::printf("%-10s %8s %12s %12s %7s %11s %11s\n", "mode", "size", "ours msg/s", "beast msg/s",
              "ratio", "ours cpu us", "beast cpu us");
  const char* only = std::getenv("QZV_BENCH_ONLY");
  const bool ours = !only || std::strcmp(only, "beast") != 0;
  const bool theirs = !only || std::strcmp(only, "ours") != 0;
  const char* oneSize = std::getenv("QZV_BENCH_SIZE");
  for (Mode mode : modes) {
    for (const auto& s : sizes) {
      if (oneSize && std::strtoull(oneSize, nullptr, 10) != s.bytes) continue;
      const int n = std::max(10, static_cast<int>(s.n * scale * (mode == Mode::Pipelined ? 2 : 1)));
      // A warm-up for both, then three interleaved runs.
      if (ours) RunOurs(port, mode, s.bytes, std::max(10, n / 10));
      if (theirs) RunBeast(port, mode, s.bytes, std::max(10, n / 10));
      Figures o[3], b[3];
      for (int r = 0; r < 3; ++r) {
        if (ours) o[r] = RunOurs(port, mode, s.bytes, n);
        if (theirs) b[r] = RunBeast(port, mode, s.bytes, n);
      }
      const double om = Median3(o[0].msgsPerSec, o[1].msgsPerSec, o[2].msgsPerSec);
      const double bm = Median3(b[0].msgsPerSec, b[1].msgsPerSec, b[2].msgsPerSec);
      const double oc = Median3(o[0].cpuUsPerMsg, o[1].cpuUsPerMsg, o[2].cpuUsPerMsg);
      const double bc = Median3(b[0].cpuUsPerMsg, b[1].cpuUsPerMsg, b[2].cpuUsPerMsg);
      std::printf("%-10s %8zu %12.0f %12.0f %7.2f %11.1f %11.1f\n", ModeName(mode), s.bytes, om, bm,
                  bm > 0 ? om / bm : 0.0, oc, bc);
      std::fflush(stdout);
    }
  }
  return 0;
}
