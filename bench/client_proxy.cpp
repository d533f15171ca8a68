// driver
// Proxy tunnels: connect time and echo round trip of this client through each proxy kind
// (tinyproxy HTTP CONNECT, microsocks SOCKS 5, danted SOCKS 4, the Node SOCKS 4A peer of
// tests/peers) beside the same connection made directly, in one run, all to one Node `ws` echo
// server (tests/peers/ws-peer.js). Every proxy runs on loopback without authentication.
// Prints per route the median connect time (TCP, tunnel, WebSocket handshake) and the median
// round trip of a 64-byte binary message on one connection, each with its ratio to the direct
// route, and the CPU per operation of this process, of the proxy (its whole process tree) and
// of the echo server. Nothing is asserted.
//   bench_client_proxy [scale]   (scale multiplies the counts; default 1)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/Process.h"
#include "../tests/support/ProxyPeers.h"
#include "BenchCpu.h"
#include "qzvWebSocket_Client.h"

namespace {

using Clock = std::chrono::steady_clock;
using qzv::test::ProxyPeer;

std::string SourceDirFromHere() {
  std::string f = __FILE__;  // <source>/bench/client_proxy.cpp
  for (int i = 0; i < 2; ++i) {
    const auto slash = f.find_last_of('/');
    if (slash == std::string::npos) return ".";
    f.resize(slash);
  }
  return f;
}

struct Route {
  const char* name;
  bool proxied;
  qzv::TwsProxy type;
  uint16_t port;
  pid_t pid;
};

struct Figures {
  double connectMedianMs = 0;
  double rttMedianUs = 0;
  double echoesPerSec = 0;
  double selfConnectUs = 0, proxyConnectUs = 0, peerConnectUs = 0;  // CPU per connect
  double selfEchoUs = 0, proxyEchoUs = 0, peerEchoUs = 0;           // CPU per round trip
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Configure(qzv::TqzvWebSocketClient& client, const Route& r, const std::string& url) {
  client.SetURL(url);
  qzv::TqzvWSProxy_Options p;
  p.SetEnabled(r.proxied);
  p.SetHost("127.0.0.1");
  p.SetPort(r.port);
  p.SetProxyType(r.type);
  if (r.type == qzv::TwsProxy::pxySocks4A) p.SetUsername("qzv");  // the user id it checks
  client.SetProxy(p);
}

Figures Measure(const Route& r, const std::string& url, pid_t peerPid, int connects, int echoes) {
  Figures f;
  qzv::TqzvWebSocketClient client;
  Configure(client, r, url);
  std::mutex m;
  std::condition_variable cv;
  size_t received = 0;
  client.OnBinary = [&](qzv::TqzvWSConnection*, const std::string&) {
    {
      std::lock_guard l(m);
      ++received;
    }
    cv.notify_one();
  };
  auto connectOnce = [&] {
    if (!client.Connect(10000)) {
      std::fprintf(stderr, "%s: connect failed\n", r.name);
      std::exit(1);
    }
  };
  // Connects: warm-up, then measured; each connection closed before the next.
  for (int i = 0; i < std::max(5, connects / 10); ++i) {
    connectOnce();
    client.Disconnect(5000);
  }
  std::vector<double> times;
  double self0 = qzv::bench::SelfCpuSeconds(), proxy0 = qzv::bench::TreeCpuSeconds(r.pid),
         peer0 = qzv::bench::TreeCpuSeconds(peerPid);
  for (int i = 0; i < connects; ++i) {
    const auto t = Clock::now();
    connectOnce();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    client.Disconnect(5000);
  }
  f.connectMedianMs = Median(times);
  f.selfConnectUs = (qzv::bench::SelfCpuSeconds() - self0) * 1e6 / connects;
  f.proxyConnectUs = (qzv::bench::TreeCpuSeconds(r.pid) - proxy0) * 1e6 / connects;
  f.peerConnectUs = (qzv::bench::TreeCpuSeconds(peerPid) - peer0) * 1e6 / connects;

  // Round trips on one connection, one message in flight.
  connectOnce();
  const std::string payload(64, 'a');
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size());
  auto echo = [&](int n, std::vector<double>* rtts) {
    for (int i = 0; i < n; ++i) {
      size_t want;
      {
        std::lock_guard l(m);
        want = received + 1;
      }
      const auto sent = Clock::now();
      client.WriteData(bytes);
      std::unique_lock l(m);
      if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return received >= want; })) {
        std::fprintf(stderr, "%s: echo timed out\n", r.name);
        std::exit(1);
      }
      if (rtts)
        rtts->push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
  };
  echo(std::max(50, echoes / 10), nullptr);
  std::vector<double> rtts;
  self0 = qzv::bench::SelfCpuSeconds(), proxy0 = qzv::bench::TreeCpuSeconds(r.pid),
  peer0 = qzv::bench::TreeCpuSeconds(peerPid);
  const auto t0 = Clock::now();
  echo(echoes, &rtts);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f.selfEchoUs = (qzv::bench::SelfCpuSeconds() - self0) * 1e6 / echoes;
  f.proxyEchoUs = (qzv::bench::TreeCpuSeconds(r.pid) - proxy0) * 1e6 / echoes;
  f.peerEchoUs = (qzv::bench::TreeCpuSeconds(peerPid) - peer0) * 1e6 / echoes;
  f.rttMedianUs = Median(rtts);
  f.echoesPerSec = echoes / secs;
  client.Disconnect(5000);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int connects = std::max(10, static_cast<int>(200 * scale));
  const int echoes = std::max(100, static_cast<int>(5000 * scale));
  const std::string source = SourceDirFromHere();
  setenv("QZV_SOURCE_DIR", source.c_str(), 0);
  qzv::test::NodePeer peer("ws-peer.js");
  const std::string url = peer.Url("/");
  const pid_t peerPid = peer.Process().Pid();

  std::vector<std::unique_ptr<ProxyPeer>> proxies;
  std::vector<Route> routes{{"direct", false, qzv::TwsProxy::pxyHTTP, 0, 0}};
  const struct {
    const char* name;
    ProxyPeer::Kind kind;
    qzv::TwsProxy type;
  } kinds[] = {{"tinyproxy CONNECT", ProxyPeer::Kind::Tinyproxy, qzv::TwsProxy::pxyHTTP},
               {"microsocks SOCKS5", ProxyPeer::Kind::Microsocks, qzv::TwsProxy::pxySocks5},
               {"danted SOCKS4", ProxyPeer::Kind::Dante, qzv::TwsProxy::pxySocks4}};
  for (const auto& k : kinds) {
    if (!qzv::test::HaveProgram(ProxyPeer::Program(k.kind))) {
      std::printf("%s: not installed, skipped\n", k.name);
      continue;
    }
    proxies.push_back(std::make_unique<ProxyPeer>(k.kind));
    routes.push_back({k.name, true, k.type, proxies.back()->Port(), proxies.back()->Pid()});
  }
  qzv::test::NodePeer socks4a("socks4a-peer.js", {"--user", "qzv"});
  routes.push_back({"node SOCKS4A peer", true, qzv::TwsProxy::pxySocks4A, socks4a.Port(),
                    socks4a.Process().Pid()});

  std::printf("%d connects, %d round trips of 64 B per route; CPU in us per operation\n", connects,
              echoes);
  std::printf("%-18s %10s %6s %10s %6s %9s | %-23s | %-23s\n", "route", "connect ms", "ratio",
              "rtt us", "ratio", "echoes/s", "CPU/connect self proxy peer",
              "CPU/echo self proxy peer");
  Figures direct;
  for (const auto& r : routes) {
    const Figures f = Measure(r, url, peerPid, connects, echoes);
    if (!r.proxied) direct = f;
    std::printf("%-18s %10.3f %6.2f %10.1f %6.2f %9.0f | %7.0f %7.0f %7.0f | %7.1f %7.1f %7.1f\n",
                r.name, f.connectMedianMs,
                direct.connectMedianMs > 0 ? f.connectMedianMs / direct.connectMedianMs : 0.0,
                f.rttMedianUs, direct.rttMedianUs > 0 ? f.rttMedianUs / direct.rttMedianUs : 0.0,
                f.echoesPerSec, f.selfConnectUs, f.proxyConnectUs, f.peerConnectUs, f.selfEchoUs,
                f.proxyEchoUs, f.peerEchoUs);
    std::fflush(stdout);
  }
  return 0;
}
