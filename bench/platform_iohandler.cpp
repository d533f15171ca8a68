// driver
// Round trips through a loopback TCP echo peer: plain system calls on one socket against the
// same exchange through a TcpSocket under the I/O handler (buffered write, CheckForDataOnSource,
// ReadBufferedBytes), measured side by side in one run. Prints the time per round trip of
// each and their ratio (I/O handler / plain).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "qzvPlatform_IOHandler.h"
#include "qzvPlatform_Socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// An echo peer on 127.0.0.1 with plain system calls, one connection at a time.
class EchoPeer {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
  // back.
  EchoPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serves one connection at a time and exits when accept fails, which the destructor brings
    // about.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Static is enough because this one peer thread is its only user.
        static char buf[1 << 16];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          // Echoes all of each read before reading again, so the client gets back exactly what it
          // sent.
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::send(c, buf + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
        }
        ::close(c);
      }
    });
  }
  ~EchoPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// Nagle is turned off so small requests leave at once. Each round trip sends size octets and then
// reads size octets back.
double PlainRoundTripUs(uint16_t port, size_t size, double seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string out(size, 'x'), in(size, 0);
  long n = 0;
  auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    for (size_t off = 0; off < size;) off += ::send(fd, out.data() + off, size - off, MSG_NOSIGNAL);
    for (size_t got = 0; got < size;) got += ::recv(fd, in.data() + got, size - got, 0);
    ++n;
  }
  // Average microseconds per round trip over the whole timed loop.
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
  ::close(fd);
  return us;
}

double HandlerRoundTripUs(uint16_t port, size_t size, double seconds) {
  using namespace qzv::platform;
  // TCP_NODELAY is matched through SetUseNagle(false), so both sides send the same way.
  auto socket = TcpSocket::Connect({"127.0.0.1", port, TIdIPVersion::Id_IPv4, 2000});
  socket->SetUseNagle(false);
  // The raw pointer is taken before the socket's ownership moves into the handler.
  TcpSocket* binding = socket.get();
  IOHandler io;
  io.Open(std::move(socket), binding);
  std::string out(size, 'x'), in;
  in.reserve(size);
  long n = 0;
  auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    // Each message is written inside a buffered-write bracket, as the plain side writes it in one
    // go.
    io.WriteBufferOpen();
    io.Write(std::string_view(out));
    io.WriteBufferClose();
    in.clear();
    while (in.size() < size) {
      // The handler waits on the socket only when nothing is buffered; ReadBufferedBytes appends
      // to in, up to the octets still missing.
      if (io.InputBufferIsEmpty()) io.CheckForDataOnSource(10);
      io.ReadBufferedBytes(in, size - in.size());
    }
    ++n;
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
  io.Close();
  return us;
}

}  // namespace

int main() {
  // One peer serves both measurements in turn, because each function closes its connection before
  // the next one connects.
  EchoPeer peer;
  std::printf("%10s %14s %14s %8s\n", "octets", "plain us/rt", "handler us/rt", "ratio");
  // 64 octets, 4 KiB, 64 KiB and 256 KiB; sizes of 64 KiB and up run for 1 s, smaller ones for 0.5
  // s.
  for (size_t size : {64u, 4096u, 65536u, 262144u}) {
    const double seconds = size >= 65536 ? 1.0 : 0.5;
    double plain = PlainRoundTripUs(peer.Port(), size, seconds);
    double handler = HandlerRoundTripUs(peer.Port(), size, seconds);
    // A ratio above 1 means the I/O handler takes longer per round trip than the plain calls.
    std::printf("%10zu %14.2f %14.2f %8.2f\n", size, plain, handler, handler / plain);
  }
  return 0;
}
