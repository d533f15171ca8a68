// STOMP over plain TCP (tcp:// URLs) is a byte stream: a frame may arrive in several reads and
// one read may hold several frames. A scripted raw-socket broker writes its CONNECTED and
// MESSAGE frames cut at chosen points, each piece only once the console has read the one
// before, and the console shows every frame, whole and in order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "ConsoleProgram.h"
#include "LoopbackServer.h"
#include "TcpTable.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// What the scripted broker sends after the CONNECT: CONNECTED, a heart-beat, a MESSAGE whose
// body (with a line feed) is counted by content-length and whose id holds an escaped colon,
// a CR LF heart-beat, then a MESSAGE with CR LF line ends.
const std::string kConnected =
    "CONNECTED\nversion:1.2\nserver:scripted/1\nsession:s-1\nheart-beat:0,0\n\n\0"s;
const std::string kFirst =
    "MESSAGE\ndestination:/queue/a\nmessage-id:m\\c1\nsubscription:1\ncontent-length:11\n\n"
    "hello\nworld\0\n"s;
const std::string kSecond =
    "MESSAGE\r\ndestination:/queue/b\r\nmessage-id:m2\r\nsubscription:2\r\n\r\nsecond\0"s;
const std::string kScript = kConnected + "\n" + kFirst + "\r\n" + kSecond;

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The scripted broker for one connection: reads the CONNECT, sends kScript in pieces ending at
// the offsets of cuts (each piece once the console has read everything before it), then
// answers a DISCONNECT's receipt and reads until the console closes.
void ScriptedBroker(int fd, const std::vector<size_t>& cuts) {
  std::string in;
  char buf[4096];
  while (in.find('\0') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  in.erase(0, in.find('\0') + 1);
  size_t from = 0;
  for (size_t cut : cuts) {
    SendAll(fd, std::string_view(kScript).substr(from, cut - from));
    from = cut;
    if (!test::WaitUntilPeerHasRead(fd, 10s)) {
      ADD_FAILURE() << "the console did not read what came before offset " << cut;
      return;
    }
  }
  SendAll(fd, std::string_view(kScript).substr(from));
  for (;;) {
    for (size_t end; (end = in.find('\0')) != std::string::npos; in.erase(0, end + 1)) {
      const size_t start = in.find_first_not_of("\r\n");  // heart-beats before the frame
      const std::string frame = in.substr(start, end - start);
      const size_t at = frame.find("\nreceipt:");
      if (frame.rfind("DISCONNECT\n", 0) == 0 && at != std::string::npos) {
        const size_t id = at + 9;
        SendAll(fd,
                "RECEIPT\nreceipt-id:" + frame.substr(id, frame.find('\n', id) - id) + "\n\n\0"s);
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
}

TEST(STOMPOverTCP, FramesSplitAcrossReadsAndJoinedInOneReadAllArrive) {
  const size_t connected = kConnected.size();     // just after CONNECTED's NUL
  const size_t first = connected + 1;             // where the first MESSAGE begins
  const size_t firstBody = kFirst.find("hello");  // inside the first MESSAGE
  const size_t second = first + kFirst.size() + 2;
  std::vector<size_t> everyOctet(first);
  std::iota(everyOctet.begin(), everyOctet.end(), size_t{1});
  const struct Case {
    const char* what;
    std::vector<size_t> cuts;
  } cases[] = {
      {"every frame in one read", {}},
      {"inside the command line", {4}},
      {"inside a header line", {20}},
      {"right before the NUL", {connected - 1}},
      {"between the NUL and the heart-beat", {connected}},
      {"between the heart-beat and the next frame", {first}},
      {"inside a counted body", {first + firstBody + 3}},
      {"inside the counted body's octets and before its NUL",
       {first + firstBody + 6, first + firstBody + 11}},
      {"inside a CR LF heart-beat", {second - 1}},
      {"between CR and LF of a header line", {second + 8}},
      {"several cuts", {3, connected + 1, first + 30, second - 1, kScript.size() - 1}},
      // Every octet of the CONNECTED frame and the heart-beat after it alone (every split of
      // every frame is covered by the framing's unit test).
      {"every octet of a frame alone", everyOctet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LoopbackServer broker([&c](int fd) { ScriptedBroker(fd, c.cuts); });
    test::ConsoleProgram con;
    auto connect = con.OpenStomp("tcp://127.0.0.1:" + std::to_string(broker.Port()));
    ASSERT_TRUE(connect) << ::testing::PrintToString(con.Seen());
    EXPECT_EQ(*connect, R"({"event": "connect", "protocol": "stomp", "params":{"version": "1.2", )"
                        R"("server": "scripted/1", "session": "s-1", "heartbeat": "0,0"}})");
    auto m = con.WaitFor("\"event\": \"message\"", 20s);
    ASSERT_TRUE(m) << ::testing::PrintToString(con.Seen());
    EXPECT_EQ(*m, R"({"event": "message", "protocol": "stomp", "params":{"text": "hello\nworld", )"
                  R"("destination": "/queue/a", "id": "m:1", "subscription": "1", "ack": ""}})");
    m = con.WaitFor("\"event\": \"message\"", 20s);
    ASSERT_TRUE(m) << ::testing::PrintToString(con.Seen());
    EXPECT_EQ(*m, R"({"event": "message", "protocol": "stomp", "params":{"text": "second", )"
                  R"("destination": "/queue/b", "id": "m2", "subscription": "2", "ack": ""}})");
    EXPECT_EQ(con.End(), 0) << ::testing::PrintToString(con.Seen());
    EXPECT_EQ(con.Count("\"event\": \"error\""), 0u) << ::testing::PrintToString(con.Seen());
  }
}

}  // namespace
}  // namespace qzv
