// The kernel's table of IPv4 TCP sockets (/proc/net/tcp), for tests that must know what the
// other end of a loopback connection has done: a connect that is still sending its SYN, or a
// peer process that has read everything sent to it. The kernel gives no notification of either,
// so WaitForTcpRow looks at the table every millisecond until the condition holds or its
// deadline passes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qzv::test {

struct TcpRow {
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  int state = 0;  // the kernel's TCP state: 1 established, 2 SYN sent, ...
  uint64_t txQueue = 0;
  uint64_t rxQueue = 0;  // octets received and not yet read by the socket's owner
};
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpSynSent = 2;

inline std::vector<TcpRow> TcpTable() {
  std::vector<TcpRow> rows;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // "  0: 0100007F:1F90 0100007F:D2A4 01 00000000:00000000 ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto port = [](const std::string& address) {
      const size_t colon = address.find(':');
      return colon == std::string::npos
                 ? uint16_t{0}
                 : static_cast<uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    TcpRow row;
    row.localPort = port(local);
    row.remotePort = port(remote);
    row.state = static_cast<int>(std::stoul(state, nullptr, 16));
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    row.txQueue = std::stoull(queues.substr(0, colon), nullptr, 16);
    row.rxQueue = std::stoull(queues.substr(colon + 1), nullptr, 16);
    rows.push_back(row);
  }
  return rows;
}

// True once some row satisfies pred, false when limit passed first.
inline bool WaitForTcpRow(const std::function<bool(const TcpRow&)>& pred,
                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const TcpRow& row : TcpTable())
      if (pred(row)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A connect to port on this machine is waiting for its SYN to be answered.
inline bool WaitForSynSent(uint16_t port, std::chrono::milliseconds limit) {
  return WaitForTcpRow(
      [port](const TcpRow& r) { return r.state == kTcpSynSent && r.remotePort == port; }, limit);
}

// A connection to port on this machine is established (its connect has ended).
inline bool WaitForEstablished(uint16_t port, std::chrono::milliseconds limit) {
  return WaitForTcpRow(
      [port](const TcpRow& r) { return r.state == kTcpEstablished && r.remotePort == port; },
      limit);
}

// The process at the other end of the loopback connection fd (an IPv4 socket of this test) has
// read everything sent to it: the peer acknowledged all of it (so it reached the peer's socket)
// and the peer's socket holds nothing unread.
inline bool WaitUntilPeerHasRead(int fd, std::chrono::milliseconds limit) {
  sockaddr_in mine{}, theirs{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return false;
  const uint16_t myPort = ntohs(mine.sin_port), theirPort = ntohs(theirs.sin_port);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool sent = false, read = false;
    for (const TcpRow& r : TcpTable()) {
      if (r.localPort == myPort && r.remotePort == theirPort) sent = r.txQueue == 0;
      if (r.localPort == theirPort && r.remotePort == myPort) read = r.rxQueue == 0;
    }
    if (sent && read) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qzv::test
