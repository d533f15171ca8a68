// The console's WebSocket front end driven by command lines against a Node `ws` echo server on
// loopback: the commands, the exact event and option lines, and lines that stay valid JSON
// whatever a message holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "CapturedFrontEnd.h"
#include "Process.h"
#include "qzvWSClient.h"
#include "qzvWSProtocolClient.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// A front end whose output lines are kept instead of printed.
using CapturingFrontEnd = test::CapturedFrontEnd<TqzvCommandLog_WSProtocolClient>;

const std::string kConnected = "{\"event\": \"connected\"}";

std::string OpenCommand(const std::string& url) {
  return "{\"message\":\"open\", \"params\":{\"url\": \"" + url + "\"}}";
}

TEST(ConsoleWSClient, OpenWriteAndCloseWithoutCode) {
  test::NodePeer peer("ws-peer.js");
  CapturingFrontEnd f;
  f.DoJSON(OpenCommand(peer.Url()));
  ASSERT_TRUE(f.WaitFor(kConnected)) << f.Dump();
  f.DoJSON("{\"message\":\"write\", \"params\":{\"text\": \"My First Message\"}}");
  ASSERT_TRUE(f.WaitFor("{\"event\": \"message\", \"text\": \"My First Message\"}")) << f.Dump();
  f.DoJSON("{\"message\":\"broadcast\", \"params\":{\"text\": \"all\"}}");
  ASSERT_TRUE(f.WaitFor("{\"event\": \"message\", \"text\": \"#qzv_broadcast:all\"}")) << f.Dump();
  // Without a code: a close frame with 1000, which the peer answers.
  f.DoJSON("{\"message\":\"close\"}");
  ASSERT_TRUE(f.WaitFor("{\"event\": \"disconnected\", \"code\": 1000}")) << f.Dump();
  EXPECT_FALSE(f.WSClientComponent().Active());
  // Not active: close does nothing.
  f.DoJSON("{\"message\":\"close\", \"params\":{\"code\": 1000}}");
  // Open without a URL reconnects to the previous one.
  f.Clear();
  f.DoJSON("{\"message\":\"open\"}");
  ASSERT_TRUE(f.WaitFor(kConnected)) << f.Dump();
}

TEST(ConsoleWSClient, CloseWithCodeCarriesTheCode) {
  test::NodePeer peer("ws-peer.js");
  CapturingFrontEnd f;
  f.DoJSON("{\"message\":\"open\", \"url\": \"" + peer.Url() + "\"}");
  ASSERT_TRUE(f.WaitFor(kConnected)) << f.Dump();
  f.DoJSON("{\"message\":\"close\", \"params\":{\"code\": 1000}}");
  ASSERT_TRUE(f.WaitFor("{\"event\": \"disconnected\", \"code\": 1000}")) << f.Dump();
  // Another code, written the lenient way.
  f.Clear();
  f.DoJSON("{\"message\":\"open\"}");
  ASSERT_TRUE(f.WaitFor(kConnected));
  f.DoJSON("{\"message\":\"close\", \"params\":{\"code\": \"0x0FA1\"}}");  // 4001, lenient
  ASSERT_TRUE(f.WaitFor("{\"event\": \"disconnected\", \"code\": 4001}")) << f.Dump();
}

TEST(ConsoleWSClient, EventLinesStayValidJSON) {
  test::NodePeer peer("ws-peer.js");
  CapturingFrontEnd f;
  f.DoJSON(OpenCommand(peer.Url()));
  ASSERT_TRUE(f.WaitFor(kConnected)) << f.Dump();
  f.WSClientComponent().WriteData("say \"hi\"\\ a/b\n\x01 caf\xC3\xA9");
  ASSERT_TRUE(f.WaitFor(
      "{\"event\": \"message\", \"text\": \"say \\\"hi\\\"\\\\ a/b\\n\\u0001 caf\xC3\xA9\"}"))
      << f.Dump();
  // An error text with a quote in it (a subprotocol answer the client never offered).
  test::NodePeer http("http-peer.js");
  f.DoJSON("{\"message\":\"close\"}");
  ASSERT_TRUE(f.WaitFor("{\"event\": \"disconnected\", \"code\": 1000}")) << f.Dump();
  f.DoJSON(OpenCommand(http.Url("/proto?name=a%22b")));
  ASSERT_TRUE(
      f.WaitFor("{\"event\": \"error\", \"description\": \"open failed: the server chose "
                "the subprotocol \\\"a\\\"b\\\", which was not offered\"}"))
      << f.Dump();
}

// "write" and "broadcast" with no open connection (none yet, one whose handshake is still
// running, one that has ended) print an error line that names the command and send nothing.
TEST(ConsoleWSClient, WritingWithoutAnOpenConnectionSaysSo) {
  const auto notConnected = [](const std::string& word) {
    return "{\"event\": \"error\", \"description\": \"" + word +
           ": no open connection, nothing sent\"}";
  };
  CapturingFrontEnd f;
  f.DoJSON("{\"message\":\"write\", \"params\":{\"text\": \"lost\"}}");
  f.DoJSON("{\"message\":\"broadcast\", \"params\":{\"text\": \"lost\"}}");
  EXPECT_EQ(f.Lines(),
            (std::vector<std::string>{notConnected("write"), notConnected("broadcast")}));

  // A server that never answers the handshake: the write waits for the connect, which ends at
  // the handshake time-out; then it says it sent nothing.
  test::NodePeer silent("http-peer.js");
  f.Clear();
  f.SetConsoleTimeouts(10000, 300);
  f.DoJSON(OpenCommand(silent.Url("/silent")));
  f.DoJSON("{\"message\":\"write\", \"params\":{\"text\": \"early\"}}");
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{
                           "{\"event\": \"error\", \"description\": \"open: the server did not "
                           "complete the opening handshake within 300 ms\"}",
                           "{\"event\": \"disconnected\", \"code\": 0}", notConnected("write")}));
  f.DoJSON("{\"message\":\"close\"}");

  // Open, then ended by the server: the echo peer gets nothing after the end.
  test::NodePeer peer("ws-peer.js");
  f.Clear();
  f.DoJSON(OpenCommand(peer.Url()));
  ASSERT_TRUE(f.WaitFor(kConnected)) << f.Dump();
  f.DoJSON("{\"message\":\"write\", \"params\":{\"text\": \"!close 1000\"}}");
  ASSERT_TRUE(f.WaitFor("{\"event\": \"disconnected\", \"code\": 1000}")) << f.Dump();
  f.DoJSON("{\"message\":\"broadcast\", \"params\":{\"text\": \"late\"}}");
  EXPECT_EQ(f.Count(notConnected("broadcast")), 1u) << f.Dump();
}

// Line values are valid UTF-8 whatever a peer sent (plain TCP carries any bytes): bytes
// outside a valid UTF-8 sequence become U+FFFD.
TEST(ConsoleWSClient, LineValuesAreValidUTF8) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xE2\x82", r + r},                  // cut short at the end
      {"\x80x", r + "x"},
      {"q\"\\\x01", "q\\\"\\\\\\u0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONEscapeLineValue(c.in), c.out) << c.in;
  // A typed value keeps its escapes; what no JSON text may hold is escaped.
  const Case typed[] = {
      {"a\\\"b\\\\c\\u00e9\\n", "a\\\"b\\\\c\\u00e9\\n"},
      {"lone \\ and \\x", "lone \\\\ and \\\\x"},
      {"bare \" quote", "bare \\\" quote"},
      {"tab\t\xFF", "tab\\t" + r},
      {"end\\", "end\\\\"},
      {"\\u12", "\\\\u12"},
  };
  for (const auto& c : typed) EXPECT_EQ(JSONTypedLineValue(c.in), c.out) << c.in;
}

TEST(ConsoleWSClient, ConnectFailureIsAnErrorLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  CapturingFrontEnd f;
  f.DoJSON(OpenCommand("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
  ASSERT_TRUE(f.WaitPrefix("{\"event\": \"error\", \"description\": \"")) << f.Dump();
  EXPECT_EQ(f.Count(kConnected), 0u);
}

TEST(ConsoleWSClient, OptionLines) {
  struct Case {
    std::string command;
    std::string line;  // "" prints nothing
  };
  const std::vector<Case> cases = {
      {"{\"message\":\"heartbeat\", \"params\":{\"heartbeat\":{\"enabled\": true, \"interval\": "
       "30}}}",
       "{\"event\": \"options\", \"params\":{\"heartbeat\": {\"enabled\": true, \"interval\": "
       "30}}}"},
      // Interval 0 keeps the previous one.
      {"{\"message\":\"heartbeat\", \"params\":{\"heartbeat\":{\"enabled\": true, \"interval\": "
       "0}}}",
       "{\"event\": \"options\", \"params\":{\"heartbeat\": {\"enabled\": true, \"interval\": "
       "30}}}"},
      {"{\"message\":\"heartbeat\", \"params\":{\"heartbeat\":{\"enabled\": false, \"interval\": "
       "45}}}",
       "{\"event\": \"options\", \"params\":{\"heartbeat\": {\"enabled\": false, \"interval\": "
       "45}}}"},
      {"{\"message\":\"heartbeat\", \"params\":{\"heartbeat\":{\"enabled\": \"yes\", \"interval\": "
       "5}}}",
       ""},
      {"{\"message\":\"heartbeat\", \"params\":{}}", ""},
      {"{\"message\":\"watchdog\", \"params\":{\"watchdog\":{\"enabled\": true, \"interval\": "
       "10}}}",
       "{\"event\": \"options\", \"params\":{\"watchdog\": {\"enabled\": true, \"interval\": "
       "10}}}"},
      {"{\"message\":\"watchdog\", \"params\":{\"watchdog\":{\"enabled\": false}}}",
       "{\"event\": \"options\", \"params\":{\"watchdog\": {\"enabled\": false, \"interval\": "
       "10}}}"},
      {"{\"message\":\"watchdog\", \"params\":{\"watchdog\":{\"enabled\": true, \"interval\": "
       "\"7\"}}}",
       "{\"event\": \"options\", \"params\":{\"watchdog\": {\"enabled\": true, \"interval\": 7}}}"},
  };
  CapturingFrontEnd f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    f.Clear();
    f.DoJSON(c.command);
    const auto lines = f.Lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << f.Dump();
    } else {
      ASSERT_EQ(lines.size(), 1u) << f.Dump();
      EXPECT_EQ(lines[0], c.line);
    }
  }
  // "interval" applies whatever "enabled" says.
  EXPECT_EQ(f.WSClientComponent().HeartBeat().Interval(), 5);
  EXPECT_FALSE(f.WSClientComponent().HeartBeat().Enabled());
  EXPECT_TRUE(f.WSClientComponent().WatchDog().Enabled());
  EXPECT_EQ(f.WSClientComponent().WatchDog().Interval(), 7);
  // An interval that is not a number ends the command with a conversion error.
  EXPECT_THROW(f.DoJSON("{\"message\":\"heartbeat\", \"params\":{\"heartbeat\":{\"enabled\": true, "
                        "\"interval\": \"soon\"}}}"),
               EConvertError);
}

TEST(ConsoleWSClient, UnknownOrMiscasedWordsDoNothing) {
  test::NodePeer peer("ws-peer.js");
  CapturingFrontEnd f;
  f.DoJSON("{\"message\":\"Open\", \"params\":{\"url\": \"" + peer.Url() + "\"}}");
  f.DoJSON("{\"message\":\"frobnicate\"}");
  f.DoJSON("");
  f.DoJSON("{not json");
  EXPECT_FALSE(f.WSClientComponent().Active());
  EXPECT_FALSE(f.WaitPrefix("{", 300ms)) << f.Dump();
  // The TLS settings the front end gives its client.
  EXPECT_EQ(f.WSClientComponent().TLSOptions().IOHandler(), TwsTLSIOHandler::iohSChannel);
  EXPECT_EQ(f.WSClientComponent().TLSOptions().Version(), TwsTLSVersions::tls1_2);
}

TEST(ConsoleWSClient, HelpAppendsTheWebSocketLines) {
  CapturingFrontEnd f;
  f.DoHelp();
  const auto lines = f.Lines();
  ASSERT_GE(lines.size(), 19u);
  EXPECT_EQ(lines[0], "***TCP Server***");
  EXPECT_EQ(lines[7], "***qzvWebSocketClient usage***");
  EXPECT_EQ(lines.back(),
            "[enable watchdog every 10 seconds} {\"message\":\"watchdog\", "
            "\"params\":{\"watchdog\":{\"enabled\": true, \"interval\": 10}}}");
}

TEST(ConsoleWSClient, LenientCodeConversion) {
  EXPECT_EQ(LenientCodeToInt(""), 0);
  EXPECT_EQ(LenientCodeToInt("  1000"), 1000);
  EXPECT_EQ(LenientCodeToInt("4001abc"), 4001);
  EXPECT_EQ(LenientCodeToInt("$3E8"), 1000);
  EXPECT_EQ(LenientCodeToInt("-5"), -5);
  EXPECT_EQ(LenientCodeToInt("99999999999999999999"), 2147483647);
  EXPECT_EQ(LenientCodeToInt("x"), 0);
}

}  // namespace
}  // namespace qzv
