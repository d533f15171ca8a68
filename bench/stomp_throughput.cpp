// driver
// STOMP throughput through the local broker: this STOMP client publishes N messages of SIZE
// bytes to a topic it is subscribed to and counts them back; the same run measures the peer
// client (@stomp/stompjs on Node ws, bench/peers/stompjs-bench.js). Both sides keep at most the
// same number of messages published and not yet received (Window). Three interleaved runs of
// each; prints the median rate and the median client CPU per message (user + system time of the
// client's own process over the measured period) of each side, and their ratios. This client
// is measured twice: publishing from the application's thread ("app", as the console does) and
// from its message handler ("handler", as the peer publishes from its subscription callback).
// Never asserted.
//   bench_stomp_throughput [URL] [N100] [N10K]
// URL defaults to QZV_STOMP_URL, else the broker of scripts/broker.sh (started when needed).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "BenchCpu.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Protocol_STOMP_Client.h"

namespace {

using namespace qzv;
using Clock = std::chrono::steady_clock;

// QZV_SOURCE_DIR, else the parent of the build folder (the program lives in <build>/bench and
// the build folders of this project sit in the source tree).
std::string SourceDir() {
  if (const char* s = std::getenv("QZV_SOURCE_DIR")) return s;
  char path[4096];
  const ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  if (len <= 0) return ".";
  std::string dir(path, static_cast<size_t>(len));
  for (int up = 0; up < 3; ++up) dir = dir.substr(0, dir.rfind('/'));
  return dir;
}

// Messages published and not yet received, on both sides: at most 200, and about 256 KiB (a
// sender blocked on a full socket holds the connection's lock that the reading side also
// takes, so an unbounded burst can stall both directions until a write time-out).
int Window(size_t size) {
  return std::clamp<int>(static_cast<int>((256 * 1024) / (size + 100)), 1, 200);
}

struct Figures {
  double rate = -1;        // messages per second, negative on failure
  double cpuUsPerMsg = 0;  // client CPU per message
};

// One size through this client. The application's thread publishes and waits for room in the
// window, as the console's main thread does; or (fromHandler) the message handler publishes
// the next message on the reading thread, as the peer's subscription callback does.
Figures MeasureOwn(const std::string& url, size_t size, int n, bool fromHandler) {
  TqzvWSProtocol_STOMP_Client stomp;
  TqzvWebSocketClient client;
  std::mutex lock;
  std::condition_variable changed;
  int received = 0, sent = 0;
  bool connected = false, ready = false, pumping = false;
  const std::string dest = "/topic/bench.own." + std::to_string(getpid()) + "." +
                           std::to_string(size) + (fromHandler ? ".h" : ".a");
  const std::string body(size, 'x');
  const int window = Window(size);
  stomp.OnSTOMPConnected = [&](TqzvWSConnection*, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&) {
    std::lock_guard l(lock);
    connected = true;
    changed.notify_all();
  };
  stomp.OnSTOMPReceipt = [&](TqzvWSConnection*, const std::string&, const std::string&) {
    std::lock_guard l(lock);
    ready = true;
    changed.notify_all();
  };
  stomp.OnSTOMPMessage = [&](TqzvWSConnection*, const std::string&, const std::string&,
                             const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&) {
    int more = 0;
    bool wake = true;
    {
      std::lock_guard l(lock);
      ++received;
      for (; pumping && sent < n && sent - received < window; ++sent) ++more;
      // The application thread publishes itself only without pumping; with it, it waits for
      // the last message alone (a wake-up per message would be the bench's own cost).
      wake = !pumping || received >= n;
    }
    if (wake) changed.notify_all();
    while (more-- > 0) stomp.Send(dest, body);
  };
  TqzvWSSTOMPAuthentication_Options auth;
  auth.SetEnabled(true);
  auth.SetUserName("guest");
  auth.SetPassword("guest");
  stomp.SetAuthentication(auth);
  stomp.SetClient(&client);
  client.SetURL(url);
  Figures f;
  client.SetActive(true);
  {
    std::unique_lock l(lock);
    if (!changed.wait_for(l, std::chrono::seconds(10), [&] { return connected; })) {
      std::fprintf(stderr, "qzv: not connected\n");
      goto done;
    }
  }
  {
    const std::string receipt[] = {"receipt:sub-ready"};
    stomp.Subscribe("b", dest, TqzvSTOMPACK::ackAuto, receipt);
    {
      std::unique_lock l(lock);
      if (!changed.wait_for(l, std::chrono::seconds(10), [&] { return ready; })) {
        std::fprintf(stderr, "qzv: no receipt for the subscription\n");
        goto done;
      }
    }
    const double cpu0 = qzv::bench::SelfCpuSeconds();
    const auto t0 = Clock::now();
    if (fromHandler) {
      int first = 0;
      {
        std::lock_guard l(lock);
        pumping = true;
        first = sent = std::min(window, n);
      }
      for (int i = 0; i < first; ++i) stomp.Send(dest, body);
    }
    for (int i = 0; !fromHandler && i < n; ++i) {
      if (i >= window) {
        std::unique_lock l(lock);
        changed.wait_for(l, std::chrono::seconds(30), [&] { return received > i - window; });
      }
      stomp.Send(dest, body);
    }
    std::unique_lock l(lock);
    if (!changed.wait_for(l, std::chrono::seconds(120), [&] { return received >= n; })) {
      std::fprintf(stderr, "qzv: %d of %d messages of %zu bytes received\n", received, n, size);
      goto done;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    f.rate = n / secs;
    f.cpuUsPerMsg = (qzv::bench::SelfCpuSeconds() - cpu0) * 1e6 / n;
  }
done:
  client.Disconnect(5000);
  stomp.SetClient(nullptr);
  return f;
}

Figures MeasurePeer(const std::string& url, size_t size, int n) {
  const std::string cmd = "node '" + SourceDir() + "/bench/peers/stompjs-bench.js' '" + url + "' " +
                          std::to_string(size) + " " + std::to_string(n) + " " +
                          std::to_string(Window(size)) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  Figures f;
  const auto at = out.find("msgs_per_sec=");
  const auto cpu = out.find("cpu_us_per_msg=");
  if (at == std::string::npos || cpu == std::string::npos) {
    std::cerr << "peer: " << out;
    return f;
  }
  f.rate = std::atof(out.c_str() + at + 13);
  f.cpuUsPerMsg = std::atof(out.c_str() + cpu + 15);
  return f;
}

double Median3(double a, double b, double c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = argc > 1 ? argv[1] : "";
  if (url.empty())
    if (const char* u = std::getenv("QZV_STOMP_URL")) url = u;
  if (url.empty()) {
    const std::string cmd = "bash '" + SourceDir() + "/scripts/broker.sh' start >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "no broker\n";
      return 1;
    }
    url = "ws://127.0.0.1:15674/ws";
  }
  const int n100 = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int n10k = argc > 3 ? std::atoi(argv[3]) : 5000;
  std::printf("STOMP throughput through %s (publish and receive on one connection)\n", url.c_str());
  std::printf("%-6s %-7s %6s %6s %11s %11s %6s %11s %11s %6s\n", "size", "sends", "n", "window",
              "qzv msg/s", "peer msg/s", "ratio", "qzv cpu us", "peer cpu us", "ratio");
  const char* only = std::getenv("QZV_BENCH_ONLY_OWN");
  for (auto [size, n] : {std::pair<size_t, int>{100, n100}, {10240, n10k}}) {
    if (only) {
      for (bool fromHandler : {false, true}) {
        const Figures o = MeasureOwn(url, size, n, fromHandler);
        std::printf("%-6zu %-7s %6d %6d %11.0f %11s %6s %11.2f\n", size,
                    fromHandler ? "handler" : "app", n, Window(size), o.rate, "-", "-",
                    o.cpuUsPerMsg);
      }
      continue;
    }
    // Interleaved, peer first, to even out warm-up and the broker's state.
    Figures own[2][3], peer[3];
    for (int r = 0; r < 3; ++r) {
      peer[r] = MeasurePeer(url, size, n);
      own[0][r] = MeasureOwn(url, size, n, false);
      own[1][r] = MeasureOwn(url, size, n, true);
    }
    const double peerRate = Median3(peer[0].rate, peer[1].rate, peer[2].rate);
    const double peerCpu = Median3(peer[0].cpuUsPerMsg, peer[1].cpuUsPerMsg, peer[2].cpuUsPerMsg);
    for (int m = 0; m < 2; ++m) {
      const Figures* o = own[m];
      const double ownRate = Median3(o[0].rate, o[1].rate, o[2].rate);
      const double ownCpu = Median3(o[0].cpuUsPerMsg, o[1].cpuUsPerMsg, o[2].cpuUsPerMsg);
      std::printf("%-6zu %-7s %6d %6d %11.0f %11.0f %6.2f %11.2f %11.2f %6.2f\n", size,
                  m ? "handler" : "app", n, Window(size), ownRate, peerRate,
                  peerRate > 0 ? ownRate / peerRate : 0.0, ownCpu, peerCpu,
                  peerCpu > 0 ? ownCpu / peerCpu : 0.0);
    }
    std::fflush(stdout);
  }
  return 0;
}
