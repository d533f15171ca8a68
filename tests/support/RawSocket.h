// A raw TCP client on 127.0.0.1, for what no real peer does: bytes out, bytes in, each wait
// bounded by a deadline (never a fixed sleep).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qzv::test {

class RawSocket {
 public:
  // receiveBuffer > 0: SO_RCVBUF before the connect (a peer that stops reading fills up soon).
  explicit RawSocket(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() { Close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // All of s; false when the socket refused part of it.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Until n octets arrived, the peer ended the connection, or the deadline passed.
  std::string Receive(size_t n = SIZE_MAX, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    using Clock = std::chrono::steady_clock;
    std::string got;
    const auto deadline = Clock::now() + t;
    while (got.size() < n && !ended_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) {
        ended_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // The header block of an answer, up to and with its blank line (read octet by octet, so
  // nothing after it is taken).
  std::string ReceiveHead(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const std::string one = Receive(1, t);
      if (one.empty()) break;
      got += one;
    }
    return got;
  }
  // True when the peer ended the connection before the deadline (what came first is dropped).
  bool WaitForEnd(std::chrono::milliseconds t) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    while (!ended_ && std::chrono::steady_clock::now() < deadline)
      Receive(SIZE_MAX, std::chrono::milliseconds(100));
    return ended_;
  }
  bool Ended() const { return ended_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace qzv::test
