// driver: the server's resident memory under deflate bombs, beside the bound it keeps
// Resident memory of a server (in this process) while it is attacked over loopback, printed
// beside the bound the server is meant to keep. Nothing is asserted.
// Deflate bombs: N connections with permessage-deflate each send at once one message of a few
//    hundred KiB that inflates to B MiB (default: 4 connections, 250 MiB, the server's default
//    256 MiB message limit and its default budget of twice that). Printed: the peak resident
//    memory above the start, how many bombs were refused with 1009 and how many delivered, and
//    the bound (the budget plus 1 MiB per connection).
// The attacking side builds its bombs by streaming deflate, so its own memory is small beside
// the figure.
//   bench_server_attack_memory [connections] [bomb MiB]   (default 4 250)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qzvWebSocket_Server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

uint64_t StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, n, name) == 0) return std::strtoull(line.c_str() + n, nullptr, 10) * 1024;
  return 0;
}
uint64_t Resident() {
  return StatusField("VmRSS:");
}
uint64_t PeakResident() {
  return StatusField("VmHWM:");
}
// Starts a new peak measurement (VmHWM back to the current resident size).
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or ms pass; what arrived.
std::string ReadFor(int fd, int ms, size_t max = 1 << 20) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char buf[16384];
  while (got.size() < max) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// size octets of zeros as one raw-deflate message body, built in steps.
std::string Bomb(uint64_t size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  for (uint64_t done = 0; done < size;) {
    const uint64_t n = std::min<uint64_t>(zeros.size(), size - done);
    done += n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, done == size ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  out.resize(out.size() - 4);  // the sync flush's 00 00 FF FF
  return out;
}

std::string MaskedFrame(uint8_t first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  const uint64_t n = payload.size();
  f += static_cast<char>(0x80 | 127);
  for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xFF);
  f.append(4, '\0');  // a zero mask: the payload goes as it is
  return f + payload;
}

void DeflateBombs(int connections, uint64_t bombMiB) {
  qzv::TqzvWSServer server;
  server.Bindings().push_back({"127.0.0.1", 0, qzv::platform::TIdIPVersion::Id_IPv4});
  server.Extensions().PerMessage_Deflate().SetEnabled(true);
  std::atomic<int> delivered{0}, closed{0};
  server.OnMessage = [&](qzv::TqzvWSConnection*, const std::string&) { ++delivered; };
  server.OnDisconnect = [&](qzv::TqzvWSConnection*, int32_t) { ++closed; };
  server.Start();
  const std::string frame = MaskedFrame(0xC1, Bomb(bombMiB << 20));
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    const int fd = Connect(server.BoundPort());
    SendAll(fd,
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
    const std::string head = ReadFor(fd, 5000, 1);
    ReadFor(fd, 200);  // the rest of the answer
    if (head.empty()) std::printf("connection %d: no answer\n", i);
    fds.push_back(fd);
  }
  const uint64_t start = Resident();
  ResetPeak();
  // All at once: one thread per connection sends its bomb.
  std::vector<std::thread> senders;
  for (int fd : fds) senders.emplace_back([fd, &frame] { SendAll(fd, frame); });
  for (auto& t : senders) t.join();
  // Every bomb is either delivered or its connection closed.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (delivered.load() + closed.load() < connections && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int refused = 0;
  for (int fd : fds) {
    const std::string got = ReadFor(fd, 200);
    // A close frame with 1009 among what came back.
    for (size_t i = 0; i + 3 < got.size(); ++i)
      if (uint8_t(got[i]) == 0x88 && uint8_t(got[i + 2]) == 0x03 && uint8_t(got[i + 3]) == 0xF1) {
        ++refused;
        break;
      }
    ::close(fd);
  }
  const uint64_t peak = PeakResident();
  const uint64_t bound = server.MessageBudget() + uint64_t(connections) * (1u << 20);
  std::printf(
      "deflate bombs: %d connections x %llu MiB (%zu KiB on the wire each): peak resident "
      "+%llu MiB above %llu MiB; bound (budget + 1 MiB per connection) %llu MiB; ratio "
      "%.2f; refused with 1009: %d, delivered: %d\n",
      connections, static_cast<unsigned long long>(bombMiB), frame.size() >> 10,
      static_cast<unsigned long long>((peak - start) >> 20),
      static_cast<unsigned long long>(start >> 20), static_cast<unsigned long long>(bound >> 20),
      double(peak - start) / double(bound), refused, delivered.load());
  server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int connections = argc > 1 ? std::atoi(argv[1]) : 4;
  const uint64_t bombMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 250;
  DeflateBombs(connections, bombMiB);
  return 0;
}
