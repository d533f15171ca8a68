// driver
// Client echo throughput: this client against the Node `ws` client, both talking to the same
// Node `ws` echo server (tests/peers/ws-peer.js) started by this program, one message in flight,
// binary messages of 64 B, 1 KiB, 64 KiB and 1 MiB. Prints messages per second and the median
// round trip of each client, and the ratio (ours / Node). Nothing is asserted.
//   bench_client_echo [scale]   (scale multiplies the message counts; default 1)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/support/Process.h"
#include "qzvWebSocket_Client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Strips the last two path components from this file's compile-time path, so
// "/src/bench/client_echo.cpp" gives "/src"; a path with fewer than two slashes gives ".".
std::string SourceDirFromHere() {
  std::string f = __FILE__;  // <source>/bench/client_echo.cpp
  for (int i = 0; i < 2; ++i) {
    const auto slash = f.find_last_of('/');
    if (slash == std::string::npos) return ".";
    f.resize(slash);
  }
  return f;
}

struct Figures {
  double msgsPerSec = 0;
  double medianRttUs = 0;
};

// Measures our client on one connection with one message in flight: each send waits until the
// handler's count reaches i + 1. Echoes of the wrong size are not counted, so such an echo ends in
// the 30-second timeout and exits the process.
Figures RunOurs(const std::string& url, size_t size, int n) {
  qzv::TqzvWebSocketClient client;
  std::mutex m;
  std::condition_variable cv;
  size_t received = 0;
  client.OnBinary = [&](qzv::TqzvWSConnection*, const std::string& data) {
    {
      std::lock_guard l(m);
      // The handler runs on the client's read thread, so the count is changed under the mutex the
      // sender waits on.
      received += data.size() == size ? 1 : 0;
    }
    cv.notify_one();
  };
  client.SetURL(url);
  if (!client.Connect(10000)) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(1);
  }
  const std::string payload(size, 'a');
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size());
  std::vector<double> rtts;
  rtts.reserve(static_cast<size_t>(n));
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto sent = Clock::now();
    client.WriteData(bytes);
    std::unique_lock l(m);
    if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return received == size_t(i) + 1; })) {
      std::fprintf(stderr, "echo timed out\n");
      std::exit(1);
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  client.SetActive(false);
  // Takes the upper median after sorting: for n = 10 it picks index 5. Callers pass n of at least
  // 10, so the vector is never empty here.
  std::sort(rtts.begin(), rtts.end());
  return {n / secs, rtts[rtts.size() / 2]};
}

// Runs the Node client as a child process and reads its one result line, taking each figure after
// "name=". If a field is missing it reads as 0, and if no line arrives within 300 s both figures
// stay 0.
Figures RunNode(const std::string& source, const std::string& url, size_t size, int n) {
  qzv::test::ChildProcess p;
  p.Start({"node", source + "/bench/peers/ws-client-bench.js", url, std::to_string(size),
           std::to_string(n), "binary"});
  auto line = p.WaitForLine("node-ws", std::chrono::seconds(300));
  p.Wait(std::chrono::seconds(10));
  Figures f;
  if (!line) return f;
  auto field = [&](const std::string& name) {
    const auto at = line->find(name + "=");
    return at == std::string::npos ? 0.0 : std::atof(line->c_str() + at + name.size() + 1);
  };
  f.msgsPerSec = field("msgs_per_sec");
  f.medianRttUs = field("median_rtt_us");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string source = SourceDirFromHere();
  // Passing 0 as the overwrite flag keeps a QZV_SOURCE_DIR already in the environment.
  setenv("QZV_SOURCE_DIR", source.c_str(), 0);
  qzv::test::NodePeer peer("ws-peer.js");
  const std::string url = peer.Url("/");
  struct Size {
    size_t bytes;
    int n;
  };
  const Size sizes[] = {{64, 5000}, {1024, 5000}, {65536, 1000}, {1048576, 100}};
  std::printf("%-8s %14s %14s %7s %14s %14s %7s\n", "size", "ours msg/s", "node msg/s", "ratio",
              "ours rtt us", "node rtt us", "ratio");
  for (const auto& s : sizes) {
    // The count is the table's count times scale, floored at 10: with scale 0.01, 5000 gives 50
    // and 100 gives 10. The warm-up runs a tenth of it, also at least 10.
    const int n = std::max(10, static_cast<int>(s.n * scale));
    // Warm-up for both, then the measured runs.
    RunOurs(url, s.bytes, std::max(10, n / 10));
    const Figures ours = RunOurs(url, s.bytes, n);
    const Figures node = RunNode(source, url, s.bytes, n);
    // Each ratio prints 0 when the Node figure is 0, for example when the child printed no result.
    std::printf("%-8zu %14.0f %14.0f %7.2f %14.1f %14.1f %7.2f\n", s.bytes, ours.msgsPerSec,
                node.msgsPerSec, node.msgsPerSec > 0 ? ours.msgsPerSec / node.msgsPerSec : 0.0,
                ours.medianRttUs, node.medianRttUs,
                node.medianRttUs > 0 ? ours.medianRttUs / node.medianRttUs : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
