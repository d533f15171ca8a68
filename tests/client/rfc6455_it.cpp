// The client on the wire against peers that check what it sends: the Node `ws` server, which
// reports the close code it got back, and the scripted frame peer (tests/peers/frame-peer.js),
// which sends what a real server never does (masked frames, a close without a code) and reports
// every frame the client answers with.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ClientEvents.h"
#include "EventRecorder.h"
#include "Process.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

void SetCleanDisconnect(TqzvWSClient& c, bool on) {
  auto o = c.Options();
  o.SetCleanDisconnect(on);
  c.SetOptions(o);
}

// The next line of the peer that starts with prefix (lines before it are skipped), or "".
std::string NextLine(test::NodePeer& peer, const std::string& prefix) {
  auto line = peer.Process().WaitForLine(prefix, 10s);
  return line ? *line : std::string();
}

// A close the server starts is answered with the server's own code before the socket closes,
// whether CleanDisconnect (which is about closes this side starts) is on or off.
TEST(ClientWire, ServerCloseIsAnsweredWithItsCode) {
  test::NodePeer peer("ws-peer.js", {"--report-close"});
  for (bool clean : {false, true}) {
    for (int code : {1000, 1001, 4001}) {
      SCOPED_TRACE(std::to_string(code) + (clean ? " clean" : " not clean"));
      test::EventRecorder r;
      TqzvWebSocketClient client;
      test::WireClient(client, r);
      SetCleanDisconnect(client, clean);
      client.SetURL(peer.Url());
      ASSERT_TRUE(client.Connect(5000)) << r.Dump();
      client.WriteData("!close " + std::to_string(code) + " bye");
      ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
      EXPECT_EQ(r.Count("disconnect:" + std::to_string(code)), 1u) << r.Dump();
      EXPECT_EQ(NextLine(peer, "CLOSED "), "CLOSED " + std::to_string(code));
    }
  }
}

// The scripted peer's close frames and what the client must answer with: the same code, or a
// close without a code for a close without one.
TEST(ClientWire, CloseFramesAreEchoed) {
  test::NodePeer peer("frame-peer.js");
  struct Case {
    const char* name;
    const char* hex;       // what the server sends after the handshake
    const char* expected;  // the peer's report of the client's close
  };
  const std::vector<Case> cases = {
      {"no code", "8800", "CLOSE none"},
      {"code 1000", "880203e8", "CLOSE 1000"},
      {"code 4001 with a reason", "88050fa1627965", "CLOSE 4001"},
      {"after a text message",
       "81026869"
       "880203f3",
       "CLOSE 1011"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventRecorder r;
    TqzvWebSocketClient client;
    test::WireClient(client, r);
    client.SetURL(peer.Url(std::string("/send?hex=") + c.hex));
    // The server's frames follow its answer at once: the connection may be over before a
    // waiting connect could see it open.
    client.SetActive(true);
    ASSERT_TRUE(r.WaitCount("connect", 1)) << r.Dump();
    EXPECT_EQ(NextLine(peer, "CLOSE"), c.expected);
    ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
    EXPECT_EQ(NextLine(peer, "END"), "END");
    EXPECT_EQ(r.Count("exception:"), 0u) << r.Dump();
  }
}

// A server never masks: a masked frame fails the connection with 1002 and is not delivered.
TEST(ClientWire, MaskedFrameFromTheServerFailsWith1002) {
  test::NodePeer peer("frame-peer.js");
  struct Case {
    const char* name;
    const char* hex;
  };
  // "hi" masked with the key 01 02 03 04; a masked empty ping; a masked close 1000.
  const std::vector<Case> cases = {
      {"text",
       "81820102030469"
       "6b"},
      {"ping", "898001020304"},
      {"close",
       "8882010203040"
       "2ea"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventRecorder r;
    TqzvWebSocketClient client;
    test::WireClient(client, r);
    client.SetURL(peer.Url(std::string("/send?hex=") + c.hex));
    // The server's frames follow its answer at once: the connection may be over before a
    // waiting connect could see it open.
    client.SetActive(true);
    ASSERT_TRUE(r.WaitCount("connect", 1)) << r.Dump();
    EXPECT_EQ(NextLine(peer, "CLOSE"), "CLOSE 1002");
    ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
    EXPECT_EQ(r.Count(std::string("exception:") + msg::kWSMasked), 1u) << r.Dump();
    EXPECT_EQ(r.Count("message:"), 0u) << r.Dump();
  }
}

bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Each text's message event carries that text, also while the application thread waits for
// its answers with WriteAndWaitData, which clears the last received text at every call: the
// clearing must neither empty a text an event is about to report nor touch the one an event is
// reading.
TEST(ClientWire, TextEventsCarryTheirTextWhileWriteAndWaitDataRuns) {
  test::NodePeer peer("ws-peer.js");
  test::EventRecorder r;
  TqzvWebSocketClient client;
  test::WireClient(client, r);
  client.SetURL(peer.Url());
  ASSERT_TRUE(client.Connect(10000));
  constexpr int kCount = 300;
  std::vector<std::string> expect;
  for (int i = 0; i < kCount; ++i) {
    const std::string text = "text " + std::to_string(i) + std::string(40, 'x');
    expect.push_back("message:" + text);
    ASSERT_EQ(client.WriteAndWaitData(text, 10000), text);
  }
  ASSERT_TRUE(r.WaitCount("message:", kCount));
  std::vector<std::string> got;
  for (const auto& e : r.Events())
    if (e.rfind("message:", 0) == 0) got.push_back(e);
  EXPECT_EQ(got, expect);
  client.Disconnect(5000);
}

// An IPv6 literal in the URL connects over IPv6 although IPVersion was left at its default.
TEST(ClientWire, IPv6LiteralInTheURLConnectsOverIPv6) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  test::NodePeer peer("ws-peer.js", {"--host", "::1"});
  test::EventRecorder r;
  TqzvWebSocketClient client;
  test::WireClient(client, r);
  client.SetURL("ws://[::1]:" + std::to_string(peer.Port()) + "/");
  EXPECT_EQ(client.Host(), "::1");
  ASSERT_TRUE(client.Connect(5000)) << r.Dump();
  client.WriteData("over six");
  ASSERT_TRUE(r.WaitCount("message:over six", 1)) << r.Dump();
  ASSERT_TRUE(client.Disconnect(5000));
}

}  // namespace
}  // namespace qzv
