// driver
// STOMP throughput through the local broker: this STOMP client publishes N messages of SIZE
// bytes to a topic it is subscribed to and counts them back; the same run measures the peer
// client (@stomp/stompjs on Node ws, bench/peers/stompjs-bench.js) and prints both figures and
// their ratio. Never asserted.
//   bench_stomp_throughput [URL] [N100] [N10K]
// URL defaults to QZV_STOMP_URL, else the broker of scripts/broker.sh (started when needed).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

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

// Messages per second for one size, or a negative value on failure.
double MeasureOwn(const std::string& url, size_t size, int n) {
  TqzvWSProtocol_STOMP_Client stomp;
  TqzvWebSocketClient client;
  std::mutex lock;
  std::condition_variable changed;
  int received = 0;
  bool connected = false, ready = false;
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
    std::lock_guard l(lock);
    ++received;
    changed.notify_all();
  };
  TqzvWSSTOMPAuthentication_Options auth;
  auth.SetEnabled(true);
  auth.SetUserName("guest");
  auth.SetPassword("guest");
  stomp.SetAuthentication(auth);
  stomp.SetClient(&client);
  client.SetURL(url);
  double rate = -1;
  client.SetActive(true);
  {
    std::unique_lock l(lock);
    if (!changed.wait_for(l, std::chrono::seconds(10), [&] { return connected; })) {
      std::fprintf(stderr, "qzv: not connected\n");
      goto done;
    }
  }
  {
    const std::string dest =
        "/topic/bench.own." + std::to_string(getpid()) + "." + std::to_string(size);
    const std::string receipt[] = {"receipt:sub-ready"};
    stomp.Subscribe("b", dest, TqzvSTOMPACK::ackAuto, receipt);
    {
      std::unique_lock l(lock);
      if (!changed.wait_for(l, std::chrono::seconds(10), [&] { return ready; })) {
        std::fprintf(stderr, "qzv: no receipt for the subscription\n");
        goto done;
      }
    }
    const std::string body(size, 'x');
    // At most about 256 KiB published and not yet received: a sender blocked on a full socket
    // holds the connection's lock that the reading side also takes, so an unbounded burst can
    // stall both directions until a write time-out.
    const int window = std::max<int>(1, static_cast<int>((256 * 1024) / (size + 100)));
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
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
    rate = n / secs;
  }
done:
  client.Disconnect(5000);
  stomp.SetClient(nullptr);
  return rate;
}

double MeasurePeer(const std::string& url, size_t size, int n) {
  const std::string cmd = "node '" + SourceDir() + "/bench/peers/stompjs-bench.js' '" + url + "' " +
                          std::to_string(size) + " " + std::to_string(n) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  const auto at = out.find("msgs_per_sec=");
  if (at == std::string::npos) {
    std::cerr << "peer: " << out;
    return -1;
  }
  return std::atof(out.c_str() + at + 13);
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
  const char* only = std::getenv("QZV_BENCH_ONLY_OWN");
  for (auto [size, n] : {std::pair<size_t, int>{100, n100}, {10240, n10k}}) {
    if (only) {
      std::printf("size=%zu n=%d  qzv msgs_per_sec=%.0f\n", size, n, MeasureOwn(url, size, n));
      continue;
    }
    // Peer first and own second, then once more in the other order, to even out warm-up.
    const double peer1 = MeasurePeer(url, size, n);
    const double own1 = MeasureOwn(url, size, n);
    const double own2 = MeasureOwn(url, size, n);
    const double peer2 = MeasurePeer(url, size, n);
    const double own = std::max(own1, own2), peer = std::max(peer1, peer2);
    std::printf("size=%zu n=%d  qzv msgs_per_sec=%.0f  stompjs msgs_per_sec=%.0f  ratio=%.2f\n",
                size, n, own, peer, peer > 0 ? own / peer : 0.0);
  }
  return 0;
}
