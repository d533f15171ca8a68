// The remote console against pages and peers of other sites: a request that starts like HTTP is
// never taken for a raw TCP console (whatever its length or its body), and a request must name
// the console itself as its Host, so a page whose name was made to resolve to this machine (DNS
// rebinding) is refused though its Origin and Host agree. One test drives a real browser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "Process.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

struct Program {
  test::ChildProcess p;
  uint16_t port = 0;
  explicit Program(std::vector<std::string> params) {
    std::vector<std::string> argv{test::BinaryDir() + "/qzvSTOMPClient"};
    argv.insert(argv.end(), params.begin(), params.end());
    p.Start(argv);
    auto line = p.WaitForLine("Server Listening on ", 20s);
    if (!line) throw std::runtime_error("no listening line");
    port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  ~Program() {
    p.WriteLine("EXIT");
    p.Wait(20s);
  }
};

int RawConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  return fd;
}

// Sends bytes as far as the peer takes them (it may close early) while reading its answer,
// then reads until it closes, its answer's head is complete, or the deadline. Returns what was
// received.
std::string Exchange(uint16_t port, const std::string& bytes) {
  const int fd = RawConnect(port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  size_t sent = 0;
  bool sending = true;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sending = false;
      if (sent == bytes.size()) sending = false;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
  }
  close(fd);
  return got;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string ThisMachine() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// A listener that counts connections: the commands below would open one here if they ran.
struct Trap {
  std::atomic<int> hits{0};
  test::LoopbackServer server{[this](int) { ++hits; }};
  std::string Command() const {
    return R"({"message":"open", "params":{"url":"ws://127.0.0.1:)" +
           std::to_string(server.Port()) + R"(/x"}})";
  }
};

TEST(RemoteConsoleAttack, RequestsThatStartLikeHTTPAreNeverRawConsoles) {
  Program prog({"-server", "-server.port", "0"});
  Trap trap;
  const std::string cmd = trap.Command();
  const struct {
    const char* what;
    std::string bytes;
    const char* answer;
  } cases[] = {
      // A browser's no-cors POST: an over-long request line, then blanks and commands.
      {"request line of 1.2 MB with commands in its body",
       "POST /" + std::string(1200000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           "Content-Type: text/plain\r\n\r\n" + Repeat(std::string(1500, ' ') + cmd + "\n", 300),
       "HTTP/1.1 414 "},
      {"request line over 8 KiB in small pieces' worth", "GET /" + std::string(9000, 'b'),
       "HTTP/1.1 414 "},
      {"a line that is no HTTP request line", "GET /" + cmd + " NOTHTTP\r\n\r\n" + cmd + "\n",
       "HTTP/1.1 400 "},
      {"a plain POST with commands in its body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(cmd.size()) + "\r\n\r\n" + cmd,
       "HTTP/1.1 426 "},
      {"header block over 64 KiB",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + std::string(70000, 'c') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = Exchange(prog.port, c.bytes);
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got.substr(0, 200);
  }
  // The server answered and closed each of them, so none of their commands can still run.
  EXPECT_EQ(trap.hits.load(), 0);

  // A raw TCP console still works: its first bytes (blanks, then "{") begin no HTTP request.
  const std::string options = R"({"message":"compression", "params":{"enabled": true}})";
  const int raw = RawConnect(prog.port);
  const std::string line = "  \t" + options + "\n";
  ASSERT_EQ(::send(raw, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  EXPECT_TRUE(prog.p.WaitForLine(R"({"event": "options")", 10s));
  close(raw);
}

TEST(RemoteConsoleAttack, HostMustNameTheConsoleItself) {
  Program prog({"-server", "-server.port", "0"});
  const std::string port = std::to_string(prog.port);
  auto upgrade = [](const std::string& host, const std::string& origin) {
    std::string r = "GET / HTTP/1.1\r\n";
    if (!host.empty()) r += "Host: " + host + "\r\n";
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    return r +
           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  };
  const struct {
    std::string host, origin;
    const char* answer;
  } cases[] = {
      // DNS rebinding: the page's own name now resolves here; Origin and Host agree.
      {"rebind.evil.example:" + port, "http://rebind.evil.example:" + port, "HTTP/1.1 403 "},
      {"rebind.evil.example:" + port, "", "HTTP/1.1 403 "},
      {"", "", "HTTP/1.1 400 "},
      {"127.0.0.1:" + port, "", "HTTP/1.1 101 "},
      {"localhost:" + port, "http://localhost:" + port, "HTTP/1.1 101 "},
      {"[::1]:" + port, "", "HTTP/1.1 101 "},
      {ThisMachine() + ":" + port, "", "HTTP/1.1 101 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin);
    const std::string got = Exchange(prog.port, upgrade(c.host, c.origin));
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got.substr(0, 200);
  }
}

// The attack as a page runs it: in Chromium, a page of another origin tries a WebSocket and a
// no-cors fetch whose body holds commands. Skipped only where Chromium is not installed.
TEST(RemoteConsoleAttack, APageOfAnotherSiteCannotDriveTheConsole) {
  Program prog({"-server", "-server.port", "0"});
  const std::string shot = test::BinaryDir() + "/artifacts/foreign-page.png";
  std::system(("mkdir -p " + test::BinaryDir() + "/artifacts").c_str());
  test::ChildProcess node;
  node.Start({"node", test::SourceDir() + "/tests/peers/browser-foreign-page.mjs",
              std::to_string(prog.port), shot},
             test::SourceDir() + "/tests/peers");
  const auto line = node.ReadLine(90s);
  const int rc = node.Wait(30s).value_or(-1);
  if (rc == 3 && !test::PeersRequired()) GTEST_SKIP() << "Chromium is not installed";
  ASSERT_TRUE(line) << "no answer from the browser";
  EXPECT_NE(line->find(R"("websocket":"refused")"), std::string::npos) << *line;
  EXPECT_EQ(line->find(R"("fetch":"no answer")"), std::string::npos) << *line;
  EXPECT_NE(line->find(R"("commandRan":false)"), std::string::npos) << *line;
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace qzv
