// The console program as people and scripts use it, through its pipes: a typo never ends the
// session, a script needs no sleeps (commands wait for the connect under way, the end of the
// input ends the session as a user would, the exit code tells how the last connect went),
// every failed connect says why, and a connect never freezes the console. Real peers: RabbitMQ,
// Node `ws` servers, the scripted STOMP peer, and raw loopback sockets for what none of them
// does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Broker.h"
#include "ConsoleProgram.h"
#include "LoopbackServer.h"
#include "Process.h"
#include "ProxyPeers.h"
#include "TcpTable.h"
#include "TlsPeers.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::string ErrorLine(const std::string& description) {
  return "{\"event\": \"error\", \"description\": \"" + description + "\"}";
}
bool Has(const Lines& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}
std::string Unique(const std::string& prefix) {
  static int n = 0;
  return prefix + std::to_string(::getpid()) + "." + std::to_string(++n);
}

// The program in quiet mode (only JSON lines on standard output) with its pipes.
using Program = test::ConsoleProgram;

// The whole input at once, then its end: every output line and the exit code.
struct ScriptRun {
  Lines lines;
  int code = -1;
};
ScriptRun RunScript(const std::string& input, std::chrono::milliseconds t = 30s) {
  Program p;
  p.Child().Write(input);
  ScriptRun r;
  r.code = p.End(t);
  r.lines = p.Seen();
  return r;
}

// A node STOMP peer that prints each frame it receives and each connection's close code.
class StompPeer {
 public:
  StompPeer() {
    proc_.Start({"node", test::SourceDir() + "/tests/peers/stomp-peer.js"},
                test::SourceDir() + "/tests/peers");
    auto l = proc_.WaitForLine("LISTENING", 20s);
    if (!l) throw std::runtime_error("stomp peer did not start");
    port_ = std::stoi(l->substr(l->find(' ') + 1));
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  test::ChildProcess& Out() { return proc_; }

 private:
  test::ChildProcess proc_;
  int port_ = 0;
};

// --- scripts without sleeps --------------------------------------------------------------------

// The first session of the README, piped in one go: the commands after "open" wait for the
// login instead of being refused, and the session ends with the broker's close.
TEST(ConsoleScripts, ReadmeSessionPipedWithoutSleeps) {
  REQUIRE_BROKER();
  const std::string dest = Unique("/topic/readme.");
  const std::string input =
      test::OpenCommand(test::BrokerURL()) + "\n" +
      test::StompCommand("subscribe", R"("id": "1", "destination":")" + dest + "\"") + "\n" +
      test::StompCommand("send", R"("destination": ")" + dest + R"(", "text":"My First Message")") +
      "\n" + test::StompCommand("disconnect") + "\nEXIT\n";
  const ScriptRun r = RunScript(input);
  EXPECT_EQ(r.code, 0);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.front().rfind(R"({"event": "connect", "protocol": "stomp")", 0), 0u)
      << ::testing::PrintToString(r.lines);
  EXPECT_EQ(r.lines.back(),
            R"({"event": "disconnect", "protocol": "stomp", "params":{"code": 1000}})");
  EXPECT_FALSE(Has(r.lines, "\"event\": \"error\"")) << ::testing::PrintToString(r.lines);
}

// The same session driven as a script would with its output: no command is refused, the
// message arrives, and the end of the input ends the session (no EXIT, no disconnect command).
TEST(ConsoleScripts, EndOfInputEndsTheSessionAsAUserWould) {
  REQUIRE_BROKER();
  const std::string dest = Unique("/topic/readme.");
  Program p;
  p.Child().Write(test::OpenCommand(test::BrokerURL()) + "\n" +
                  test::StompCommand("subscribe", R"("id": "1", "destination":")" + dest + "\"") +
                  "\n");
  ASSERT_TRUE(p.WaitFor("\"event\": \"connect\"")) << ::testing::PrintToString(p.Seen());
  std::optional<std::string> message;
  for (int i = 0; i < 50 && !message; ++i) {
    p.Line(test::StompCommand("send",
                              R"("destination": ")" + dest + R"(", "text":"My First Message")"));
    message = p.WaitFor("\"event\": \"message\"", 200ms);
  }
  ASSERT_TRUE(message) << ::testing::PrintToString(p.Seen());
  EXPECT_EQ(p.End(), 0);
  EXPECT_EQ(p.Seen().back(),
            R"({"event": "disconnect", "protocol": "stomp", "params":{"code": 1000}})");
  EXPECT_FALSE(Has(p.Seen(), "\"event\": \"error\"")) << ::testing::PrintToString(p.Seen());
}

// At EXIT the peer sees what a user would send by hand: DISCONNECT with a receipt, then a close
// frame with 1000 once the receipt is in (the scripted peer answers with RECEIPT and closes).
// A peer that does not close gets the close frame from the console.
TEST(ConsoleScripts, ExitSendsDisconnectWithReceiptThenCloses) {
  StompPeer peer;
  const ScriptRun r =
      RunScript(test::OpenCommand(peer.Url()) + "\n" +
                test::StompCommand("send", R"("destination":"/queue/a", "text":"t")") + "\nEXIT\n");
  EXPECT_EQ(r.code, 0) << ::testing::PrintToString(r.lines);
  EXPECT_TRUE(Has(r.lines, "\"event\": \"receipt\"")) << ::testing::PrintToString(r.lines);
  Lines frames;
  ASSERT_TRUE(peer.Out().WaitForLine("CLOSED", 10s, &frames));
  ASSERT_GE(frames.size(), 4u) << ::testing::PrintToString(frames);
  EXPECT_EQ(frames[0].rfind("FRAME \"CONNECT\\n", 0), 0u);
  EXPECT_EQ(frames[1].rfind("FRAME \"SEND\\n", 0), 0u);
  EXPECT_EQ(frames[2].rfind("FRAME \"DISCONNECT\\n", 0), 0u);
  EXPECT_NE(frames[2].find("receipt:"), std::string::npos) << frames[2];
  EXPECT_EQ(frames.back(), "CLOSED 1000");
}

// A plain WebSocket peer (no STOMP login to end): the end of the input sends a close frame with
// 1000 instead of dropping the socket.
TEST(ConsoleScripts, EndOfInputClosesWith1000) {
  test::NodePeer peer("ws-peer.js",
                      {"--protocols", "v12.stomp", "--report-close", "--report-messages"});
  Program p;
  p.Line(test::OpenCommand(peer.Url()));
  // The STOMP login has arrived, so the console's WebSocket is open; the peer never answers it.
  ASSERT_TRUE(peer.Process().WaitForLine("MESSAGE", 10s));
  p.End();
  EXPECT_TRUE(peer.Process().WaitForLine("CLOSED 1000", 10s)) << ::testing::PrintToString(p.Seen());
}

// The exit code says how the last connect went.
TEST(ConsoleScripts, ExitCodeTellsHowTheLastConnectWent) {
  REQUIRE_BROKER();
  test::LoopbackServer closed([](int) {});
  const std::string refusedURL =
      "ws://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/ws";
  struct Case {
    const char* what;
    std::string input;
    int code;
  } cases[] = {
      {"no connect", "HELP\n", 0},
      {"connected and logged in",
       test::OpenCommand(test::BrokerURL()) + "\n" +
           test::StompCommand("subscribe", R"("id":"1", "destination":"/topic/x")") + "\n",
       0},
      // The end of the input right after "open" ends the connect under way.
      {"ended while connecting", test::OpenCommand(test::BrokerURL()) + "\n", 3},
      {"refused", test::OpenCommand(refusedURL) + "\n", 3},
      {"login refused",
       test::StompCommand("authentication",
                          R"("enabled":true, "username":"guest", "password":"wrong")") +
           "\n" + test::OpenCommand(test::BrokerURL()) + "\n" +
           test::StompCommand("subscribe", R"("id":"1", "destination":"/topic/x")") + "\n",
       4},
      {"a failed connect, then a good one",
       test::OpenCommand(refusedURL) + "\n" + test::OpenCommand(test::BrokerURL()) + "\n" +
           test::StompCommand("subscribe", R"("id":"1", "destination":"/topic/x")") + "\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScriptRun r = RunScript(c.input);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(r.lines);
  }
}

// --- no typo ends a session ----------------------------------------------------------------------

// Each bad value prints one error line; the connection and its subscription stay, and the
// program ends normally.
TEST(ConsoleTypos, BadValuesPrintAnErrorLineAndKeepTheSession) {
  REQUIRE_BROKER();
  const std::string dest = Unique("/topic/typo.");
  Program p;
  p.Line(test::OpenCommand(test::BrokerURL()));
  p.Line(test::StompCommand("subscribe", R"("id": "1", "destination":")" + dest + "\""));
  ASSERT_TRUE(p.WaitFor("\"event\": \"connect\"")) << ::testing::PrintToString(p.Seen());
  struct Case {
    std::string command;
    std::string line;
  } cases[] = {
      {R"({"message":"heartbeat", "params":{"heartbeat":{"enabled": true, "interval": "ten"}}})",
       ErrorLine("heartbeat: 'ten' is not a valid integer value")},
      {R"({"message":"watchdog", "params":{"watchdog":{"enabled": true, "interval": "x"}}})",
       ErrorLine("watchdog: 'x' is not a valid integer value")},
      {test::StompCommand("heartbeat", R"("enabled": true, "incoming": "abc")"),
       ErrorLine("heartbeat: 'abc' is not a valid integer value")},
      {R"({"message":"proxy", "params":{"enabled": true, "port": "abc"}})",
       ErrorLine("proxy: 'abc' is not a valid integer value")},
      {R"({"message":"close", "params":{"code": "soon"}})",
       ErrorLine("close: soon is not a close code that may be sent (1000 to 1003, 1007 to 1014, "
                 "3000 to 4999)")},
      // A quote and a tab in the quoted value are escaped: the line stays one JSON line.
      {"{\"message\":\"heartbeat\", \"protocol\":\"stomp\", "
       "\"params\":{\"incoming\":\"x\ty\\\"z\"}}",
       ErrorLine("heartbeat: 'x\\ty\\\"z' is not a valid integer value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    p.Line(c.command);
    auto line = p.WaitFor("\"event\": \"error\"");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
  }
  // A port out of range has its own text; the open connection is not touched.
  p.Line(test::OpenCommand("ws://127.0.0.1:99999/ws"));
  auto port = p.WaitFor("\"event\": \"error\"");
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, ErrorLine("open: port 99999 is out of range (1 to 65535)"));
  // The session is still there: a message still arrives on the subscription.
  std::optional<std::string> message;
  for (int i = 0; i < 50 && !message; ++i) {
    p.Line(test::StompCommand("send", R"("destination": ")" + dest + R"(", "text":"still here")"));
    message = p.WaitFor("still here", 200ms);
  }
  EXPECT_TRUE(message) << ::testing::PrintToString(p.Seen());
  EXPECT_EQ(p.End(), 0);
  EXPECT_FALSE(Has(p.Seen(), "EConvertError")) << ::testing::PrintToString(p.Seen());
}

// "open" while a connection is open says so; the connection stays.
TEST(ConsoleTypos, OpenWhileOpenSaysSo) {
  StompPeer peer;
  Program p;
  ASSERT_TRUE(p.OpenStomp(peer.Url()));
  p.Line(test::OpenCommand(peer.Url()));
  auto line = p.WaitFor("\"event\": \"error\"");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, ErrorLine("open: a connection is already open or opening; close it first"));
  p.Line(test::StompCommand("send", R"("destination":"/queue/a", "text":"after")"));
  EXPECT_TRUE(peer.Out().WaitForLine("after", 10s));
  EXPECT_EQ(p.End(), 0);
}

// Command values are JSON strings: the broker gets the decoded text.
TEST(ConsoleTypos, ValuesAreDecodedJSONStrings) {
  StompPeer peer;
  Program p;
  p.Line(test::OpenCommand(peer.Url()));
  p.Line(test::StompCommand("send",
                            R"("destination":"/queue/a\u00e9", "text":"a\nb {\"a\":1} \u20ac")"));
  std::optional<std::string> frame = peer.Out().WaitForLine("FRAME \"SEND", 10s);
  ASSERT_TRUE(frame) << ::testing::PrintToString(p.Seen());
  // The peer prints the frame as a JSON string: a real line feed shows as \n, a backslash would
  // show as \\.
  EXPECT_NE(frame->find("destination:/queue/a\xC3\xA9\\n"), std::string::npos) << *frame;
  EXPECT_NE(frame->find("\\n\\na\\nb {\\\"a\\\":1} \xE2\x82\xAC\\u0000"), std::string::npos)
      << *frame;
  EXPECT_EQ(p.End(), 0);
}

// --- close codes ---------------------------------------------------------------------------------

TEST(ConsoleClose, OnlyCodesAnEndpointMaySendGoOnTheWire) {
  StompPeer peer;
  Program p;
  ASSERT_TRUE(p.OpenStomp(peer.Url()));
  for (const char* code : {"999", "1004", "1005", "1006", "1015", "2000", "5000", "70000", "-1"}) {
    SCOPED_TRACE(code);
    p.Line(std::string(R"({"message":"close", "params":{"code": )") + code + "}}");
    auto line = p.WaitFor("\"event\": \"error\"");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, ErrorLine(std::string("close: ") + code +
                               " is not a close code that may be sent (1000 to 1003, 1007 to "
                               "1014, 3000 to 4999)"));
  }
  // Without a code: a close frame with 1000, not a reset.
  p.Line(R"({"message":"close"})");
  EXPECT_TRUE(peer.Out().WaitForLine("CLOSED 1000", 10s)) << ::testing::PrintToString(p.Seen());
  ASSERT_TRUE(p.WaitFor("\"event\": \"disconnect\""));
  ASSERT_TRUE(p.OpenStomp(peer.Url()));
  p.Line(R"({"message":"close", "params":{"code": 4001}})");
  EXPECT_TRUE(peer.Out().WaitForLine("CLOSED 4001", 10s)) << ::testing::PrintToString(p.Seen());
  EXPECT_EQ(p.End(), 0);
}

// --- why a connect failed ------------------------------------------------------------------------

// A peer that answers the upgrade request with a fixed HTTP answer.
test::LoopbackServer::Handler Answer(std::string answer) {
  return [answer](int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  };
}

TEST(ConsoleFailures, AFailedConnectSaysWhyBeforeTheDisconnectLine) {
  test::LoopbackServer notFound(
      Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  test::LoopbackServer unauthorized(
      Answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: "
             "0\r\nConnection: close\r\n\r\n"));
  test::LoopbackServer plainHTTP(
      Answer("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi"));
  test::NodePeer noStomp("ws-peer.js", {"--protocols", "chat"});
  struct Case {
    std::string url;
    std::string line;
  } cases[] = {
      {"ws://127.0.0.1:" + std::to_string(notFound.Port()) + "/ws",
       ErrorLine("open failed: the server answered \\\"HTTP/1.1 404 Not Found\\\" instead of "
                 "switching to WebSocket")},
      {"ws://127.0.0.1:" + std::to_string(unauthorized.Port()) + "/ws",
       ErrorLine("open failed: the server answered \\\"HTTP/1.1 401 Unauthorized\\\" instead of "
                 "switching to WebSocket")},
      {"ws://127.0.0.1:" + std::to_string(plainHTTP.Port()) + "/",
       ErrorLine("open failed: the server answered \\\"HTTP/1.1 200 OK\\\" instead of switching "
                 "to WebSocket")},
      {noStomp.Url(),
       ErrorLine("open failed: the server accepted none of the offered subprotocols (v12.stomp, "
                 "v11.stomp, v10.stomp)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Program p;
    p.Line(test::OpenCommand(c.url));
    ASSERT_TRUE(p.WaitFor("\"event\": \"disconnect\"")) << ::testing::PrintToString(p.Seen());
    ASSERT_EQ(p.Seen().size(), 2u) << ::testing::PrintToString(p.Seen());
    EXPECT_EQ(p.Seen()[0], c.line);
    // The disconnect line keeps its format.
    EXPECT_EQ(p.Seen()[1], R"({"event": "disconnect", "protocol": "stomp", "params":{"code": 0}})");
    EXPECT_EQ(p.End(), 3);
  }
}

TEST(ConsoleFailures, TLSMismatchesSayWhy) {
  test::NodePeer tlsPeer("ws-peer.js",
                         {"--protocols", "v12.stomp", "--tls", test::TestCerts::Path("server.crt"),
                          test::TestCerts::Path("server.key")});
  test::NodePeer plainPeer("ws-peer.js", {"--protocols", "v12.stomp"});
  {
    // wss:// to a plain port.
    Program p;
    p.Line(test::OpenCommand(plainPeer.Url("/", "wss")));
    auto line = p.WaitFor("\"event\": \"error\"");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              ErrorLine("open failed: the server did not answer in TLS (a ws:// port given a "
                        "wss:// URL?)"));
    EXPECT_EQ(p.End(), 3);
  }
  {
    // ws:// to a TLS port.
    Program p;
    p.Line(test::OpenCommand(tlsPeer.Url("/", "ws")));
    auto line = p.WaitFor("\"event\": \"error\"");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, ErrorLine("open failed: the server closed the connection during the opening "
                               "handshake (a TLS port given a ws:// URL?)"));
    EXPECT_EQ(p.End(), 3);
  }
  {
    // A server whose certificate no trusted CA signed.
    Program p;
    p.Line(test::OpenCommand(tlsPeer.Url("/", "wss")));
    auto line = p.WaitFor("\"event\": \"error\"");
    ASSERT_TRUE(line);
    EXPECT_EQ(
        *line,
        ErrorLine("open failed: TLS: the server's certificate is not signed by a trusted CA"));
    EXPECT_EQ(p.End(), 3);
  }
}

// A CA file that cannot be read is refused when it is named, not at the next connect.
TEST(ConsoleFailures, MissingCAFileIsRefusedAtOnce) {
  const ScriptRun r =
      RunScript(R"({"message":"tls", "params":{"verify": true, "ca": "/nonexistent/ca.pem"}})"
                "\n");
  ASSERT_EQ(r.lines.size(), 1u) << ::testing::PrintToString(r.lines);
  EXPECT_EQ(
      r.lines[0],
      ErrorLine("tls: cannot read the CA file /nonexistent/ca.pem: No such file or directory"));
  EXPECT_EQ(r.code, 0);
}

// --- no freezes ----------------------------------------------------------------------------------

// A peer that accepts TCP and never says a word (a proxy that does not speak, a server that
// never answers the upgrade).
void Silent(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// A connect stuck in a proxy's negotiation: "close" aborts it at once and the next command is
// answered; without the abort the console would wait for the connect's time-out.
TEST(ConsoleFreezes, CloseAbortsAConnectStuckInAProxy) {
  test::LoopbackServer proxy(Silent);
  Program p;
  p.Line(
      R"({"message":"proxy", "params":{"enabled": true, "type": "socks5", "host": "127.0.0.1", "port": )" +
      std::to_string(proxy.Port()) + "}}");
  ASSERT_TRUE(p.WaitFor("\"proxy\""));
  p.Line(test::OpenCommand("ws://127.0.0.1:1/ws"));
  p.Line(R"({"message":"close"})");
  p.Line(R"({"message":"compression", "params":{"enabled": true}})");
  // Well inside the console's own 10 s connect time-out.
  EXPECT_TRUE(p.WaitFor("\"compression\"", 5s)) << ::testing::PrintToString(p.Seen());
  EXPECT_EQ(p.End(5s), 3);
}

// EXIT aborts a connect under way at once, too.
TEST(ConsoleFreezes, ExitAbortsAConnectUnderWay) {
  test::LoopbackServer proxy(Silent);
  Program p;
  p.Line(
      R"({"message":"proxy", "params":{"enabled": true, "type": "socks5", "host": "127.0.0.1", "port": )" +
      std::to_string(proxy.Port()) + "}}");
  p.Line(test::OpenCommand("ws://127.0.0.1:1/ws"));
  p.Line("EXIT");
  auto code = p.Child().Wait(5s);
  ASSERT_TRUE(code) << "the console did not end";
  EXPECT_EQ(*code, 3);
}

// A connect in each of its stages: still in TCP (the peer's listener never answers the SYN),
// in the TLS handshake, and in the WebSocket opening handshake (a peer that accepts and never
// says a word). "close" and EXIT end it at once, far inside the console's 10 s connect and
// handshake time-outs, and after "close" the session goes on.
TEST(ConsoleFreezes, CloseAndExitAbortAConnectInEveryStage) {
  test::FullBacklogPort stuck;
  test::LoopbackServer silent(Silent);
  const std::string silentPort = std::to_string(silent.Port());
  const struct Stage {
    const char* what;
    std::string url;
    std::function<bool()> reached;
  } stages[] = {
      {"TCP", "ws://127.0.0.1:" + std::to_string(stuck.Port()) + "/ws",
       [&] { return test::WaitForSynSent(stuck.Port(), 10s); }},
      {"TLS", "wss://127.0.0.1:" + silentPort + "/ws",
       [&] { return test::WaitForEstablished(silent.Port(), 10s); }},
      {"WebSocket handshake", "ws://127.0.0.1:" + silentPort + "/ws",
       [&] { return test::WaitForEstablished(silent.Port(), 10s); }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.what);
    {
      Program p;
      p.Line(test::OpenCommand(stage.url));
      ASSERT_TRUE(stage.reached());
      const auto asked = std::chrono::steady_clock::now();
      p.Line(R"({"message":"close"})");
      p.Line(R"({"message":"compression", "params":{"enabled": true}})");
      EXPECT_TRUE(p.WaitFor("\"compression\"", 3s)) << ::testing::PrintToString(p.Seen());
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
      EXPECT_EQ(p.End(5s), 3);
    }
    {
      Program p;
      p.Line(test::OpenCommand(stage.url));
      ASSERT_TRUE(stage.reached());
      p.Line("EXIT");
      auto code = p.Child().Wait(3s);
      ASSERT_TRUE(code) << "the console did not end";
      EXPECT_EQ(*code, 3);
    }
  }
}

// A server that accepts TCP and never answers the upgrade: the console's own handshake
// time-out ends the connect with an error line, and a command waiting for it goes on.
TEST(ConsoleFreezes, HandshakeTimeOutEndsASilentServer) {
  test::LoopbackServer silent(Silent);
  Program p;
  p.Line(test::OpenCommand("ws://127.0.0.1:" + std::to_string(silent.Port()) + "/ws"));
  p.Line(test::StompCommand("send", R"("destination":"/queue/a", "text":"t")"));
  auto line = p.WaitFor("\"event\": \"error\"", 30s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, ErrorLine("open: the server did not complete the opening handshake within "
                             "10000 ms"));
  EXPECT_TRUE(p.WaitFor("send: no open connection, nothing sent", 10s))
      << ::testing::PrintToString(p.Seen());
  EXPECT_EQ(p.End(), 3);
}

}  // namespace
}  // namespace qzv
