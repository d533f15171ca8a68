// Hostile servers against the client: each is a scripted raw socket on loopback that does one
// thing no sound server does. The client must end each session with an error it reports
// (OnError / OnException, then OnDisconnect), within a deadline, without taking memory in
// proportion to what the peer announces or sends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EventRecorder.h"
#include "LoopbackServer.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Handshake.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// The memory a case may add (KiB): 32 MiB for the program itself, times what the sanitizers
// keep beside every byte it touches (shadow memory, redzones, quarantine).
#if defined(__SANITIZE_THREAD__)
constexpr long kGrowthBoundKb = 4 * 32 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kGrowthBoundKb = 2 * 32 * 1024;
#else
constexpr long kGrowthBoundKb = 32 * 1024;
#endif

// Peak resident memory of this process since the last ResetPeak (KiB).
long PeakKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads the client's request; answers its Sec-WebSocket-Key, or "" when the request broke off.
std::string ReadRequestKey(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    req.append(buf, static_cast<size_t>(n));
  }
  const std::string name = "Sec-WebSocket-Key: ";
  const size_t at = req.find(name);
  if (at == std::string::npos) return {};
  return req.substr(at + name.size(), req.find("\r\n", at) - at - name.size());
}

std::string Answer101(const std::string& key, const std::string& extraHeaders = {}) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         GetWSAcceptKey(key) + "\r\n" + extraHeaders + "\r\n";
}

// One unmasked server frame.
std::string Frame(uint8_t first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  const uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return f + payload;
}

// Waits until the client ends the TCP connection (recv answers 0 or fails), reading and
// dropping what it sends meanwhile; false when the peer's own deadline passed first.
bool DrainUntilClosed(int fd, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

struct HostileCase {
  const char* name;
  // What the peer does with the accepted socket; stop is set when the test ends.
  std::function<void(int fd, const std::atomic<bool>& stop)> peer;
  // The client's report must contain this (in an error or exception event).
  std::string expected;
  uint64_t maxMessageSize = 0;  // 0: the client's default
};

TEST(HostilePeers, EachEndsInAReportedErrorWithBoundedMemory) {
  const std::vector<HostileCase> cases = {
      {"a 1 GiB message announced",
       [](int fd, const std::atomic<bool>&) {
         const std::string key = ReadRequestKey(fd);
         if (key.empty()) return;
         // The header of a 1 GiB binary frame and a first 64 KiB of it; the rest never comes,
         // so a client that waits to gather the message never reports anything.
         std::string header(1, static_cast<char>(0x82));
         header += static_cast<char>(127);
         const uint64_t n = 1ull << 30;
         for (int i = 7; i >= 0; --i) header += static_cast<char>((n >> (8 * i)) & 0xff);
         SendAll(fd, Answer101(key) + header + std::string(65536, 'x'));
         DrainUntilClosed(fd, 60s);
       },
       "Message too big"},
      {"a flood of pings from a peer that reads nothing",
       [](int fd, const std::atomic<bool>& stop) {
         const std::string key = ReadRequestKey(fd);
         if (key.empty()) return;
         SendAll(fd, Answer101(key));
         // Pings with the largest control payload, as fast as the client takes them (530 MB
         // at most); the client's pongs are never read, so they fill its side of the
         // connection.
         std::string burst;
         for (int i = 0; i < 256; ++i) burst += Frame(0x89, std::string(125, 'p'));
         for (int i = 0; i < 16384 && !stop.load(); ++i)
           if (!SendAll(fd, burst)) return;
       },
       "Error writing message"},
      {"100,000 one-byte fragments over the message bound",
       [](int fd, const std::atomic<bool>& stop) {
         const std::string key = ReadRequestKey(fd);
         if (key.empty()) return;
         std::string out = Answer101(key) + Frame(0x01, "a");
         for (int i = 1; i < 99999 && !stop.load(); ++i) {
           out += Frame(0x00, "a");
           if (out.size() > 60000) {
             if (!SendAll(fd, out)) return;
             out.clear();
           }
         }
         out += Frame(0x80, "a");
         if (!SendAll(fd, out)) return;
         DrainUntilClosed(fd, 60s);
       },
       "Message too big", 50000},
      {"a handshake answer with 10,000 header lines",
       [](int fd, const std::atomic<bool>&) {
         const std::string key = ReadRequestKey(fd);
         if (key.empty()) return;
         std::string extra;
         for (int i = 0; i < 10000; ++i) extra += "X-Filler-" + std::to_string(i) + ": v\r\n";
         SendAll(fd, Answer101(key, extra));
         DrainUntilClosed(fd, 60s);
       },
       "Handshake Error: Header block too large"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    test::LoopbackServer peer([&](int fd) { c.peer(fd, stop); });
    test::EventRecorder r;
    ResetPeak();
    const long before = PeakKb();
    {
      TqzvWebSocketClient client;
      client.OnConnect = [&r](TqzvWSConnection*) { r.Add("connect"); };
      client.OnError = [&r](TqzvWSConnection*, const std::string& e) { r.Add("error:" + e); };
      client.OnException = [&r](TqzvWSConnection*, const std::exception& e) {
        r.Add(std::string("error:") + e.what());
      };
      client.OnDisconnect = [&r](TqzvWSConnection*, int32_t code) {
        r.Add("disconnect:" + std::to_string(code));
      };
      client.OnMessage = [&r](TqzvWSConnection*, const std::string& t) {
        r.Add("message:" + std::to_string(t.size()));
      };
      if (c.maxMessageSize) client.SetMaxMessageSize(c.maxMessageSize);
      client.SetURL("ws://127.0.0.1:" + std::to_string(peer.Port()) + "/");
      client.SetActive(true);
      const auto error = r.WaitFor("error:", 30s);
      EXPECT_TRUE(error.has_value()) << "no error reported; events:\n" << r.Dump();
      if (error) {
        EXPECT_NE(error->find(c.expected), std::string::npos) << *error;
      }
      EXPECT_TRUE(r.WaitCount("disconnect:", 1, 30s)) << r.Dump();
      EXPECT_EQ(r.Count("message:"), 0u) << r.Dump();
      stop = true;
    }
    peer.Stop();
    // What the peer announced or sent never shows in the client's memory: the whole case,
    // peer and client together, stays far below the 1 GiB announced and the 530 MB of pings
    // the flood would send. The client holds at most 8 MiB of input while its own write waits.
    const long grown = PeakKb() - before;
    std::fprintf(stderr, "%s: peak RSS grew by %ld KiB\n", c.name, grown);
    EXPECT_LT(grown, kGrowthBoundKb) << "peak RSS grew by " << grown << " KiB";
  }
}

// The same fragments within the message bound are one legal message: it arrives whole, and
// the 100,000 frame headers cost nothing beyond the message itself.
TEST(HostilePeers, OneHundredThousandOneByteFragmentsWithinTheBoundAreOneMessage) {
  test::LoopbackServer peer([](int fd) {
    const std::string key = ReadRequestKey(fd);
    if (key.empty()) return;
    std::string out = Answer101(key) + Frame(0x01, "a");
    for (int i = 1; i < 99999; ++i) {
      out += Frame(0x00, "a");
      if (out.size() > 60000) {
        if (!SendAll(fd, out)) return;
        out.clear();
      }
    }
    out += Frame(0x80, "a") + Frame(0x88, std::string("\x03\xe8", 2));
    if (!SendAll(fd, out)) return;
    DrainUntilClosed(fd, 60s);
  });
  test::EventRecorder r;
  ResetPeak();
  const long before = PeakKb();
  {
    TqzvWebSocketClient client;
    client.OnMessage = [&r](TqzvWSConnection*, const std::string& t) {
      r.Add("message:" + std::to_string(t.size()) +
            (t.find_first_not_of('a') == std::string::npos ? " all a" : " corrupt"));
    };
    client.OnDisconnect = [&r](TqzvWSConnection*, int32_t code) {
      r.Add("disconnect:" + std::to_string(code));
    };
    client.SetURL("ws://127.0.0.1:" + std::to_string(peer.Port()) + "/");
    client.SetActive(true);
    EXPECT_TRUE(r.WaitExact("message:100000 all a", 60s)) << r.Dump();
    EXPECT_TRUE(r.WaitCount("disconnect:", 1, 30s)) << r.Dump();
  }
  peer.Stop();
  const long grown = PeakKb() - before;
  EXPECT_LT(grown, kGrowthBoundKb) << "peak RSS grew by " << grown << " KiB";
}

}  // namespace
}  // namespace qzv
