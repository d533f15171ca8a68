// The console program with -server: WebSocket and raw TCP remote consoles run commands and get
// every printed line; the listener stays on loopback unless told otherwise; browsers from
// other sites and subprotocol offers are refused; a remote console that stops reading never
// stalls the console.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "Process.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

const std::string kCompressionOn = R"({"message":"compression", "params":{"enabled": true}})";
const std::string kOptionsOn =
    R"({"event": "options", "params":{"compression": {"enabled": true}}})";
const std::string kCompressionOff = R"({"message":"compression", "params":{"enabled": false}})";
const std::string kOptionsOff =
    R"({"event": "options", "params":{"compression": {"enabled": false}}})";

struct Program {
  test::ChildProcess p;
  uint16_t port = 0;
  explicit Program(std::vector<std::string> params) {
    std::vector<std::string> argv{test::BinaryDir() + "/qzvSTOMPClient"};
    argv.insert(argv.end(), params.begin(), params.end());
    p.Start(argv);
    auto line = p.WaitForLine("Server Listening on ", 20s);
    if (!line) throw std::runtime_error("no listening line");
    listening = *line;
    port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  std::string listening;
};

struct Node {
  test::ChildProcess p;
  explicit Node(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node", test::SourceDir() + "/tests/peers/ws-client-peer.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    p.Start(argv, test::SourceDir() + "/tests/peers");
  }
  std::string Next() {
    auto l = p.ReadLine(20s);
    return l ? *l : "(nothing)";
  }
};

int RawConnect(uint16_t port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  return fd;
}

// Reads from fd until the bytes hold text (or the deadline).
bool RawWaitFor(int fd, const std::string& text, std::string& got) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(RemoteConsole, WebSocketAndRawTcpConsolesRunCommandsAndSeeEveryLine) {
  Program prog({"-server", "-server.port", "0"});
  EXPECT_EQ(prog.listening.rfind("Server Listening on 127.0.0.1:", 0), 0u) << prog.listening;
  const std::string url = "ws://127.0.0.1:" + std::to_string(prog.port) + "/";

  Node ws({url});
  ASSERT_EQ(ws.Next(), "OPEN - -");
  auto connected = prog.p.WaitForLine("connected from 127.0.0.1", 10s);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->rfind("Client ", 0), 0u);

  // A command from the WebSocket console: its line reaches standard output and the console.
  ws.p.WriteLine("send " + kCompressionOn);
  EXPECT_EQ(ws.Next(), "MESSAGE " + kOptionsOn);
  EXPECT_TRUE(prog.p.WaitForLine(kOptionsOn, 10s));

  // A raw TCP console: the same command, the line back as raw text with LF after it.
  const int raw = RawConnect(prog.port);
  const std::string cmd = kCompressionOff + "\n";
  ASSERT_EQ(::send(raw, cmd.data(), cmd.size(), MSG_NOSIGNAL), ssize_t(cmd.size()));
  std::string rawGot;
  ASSERT_TRUE(RawWaitFor(raw, kOptionsOff, rawGot)) << rawGot;
  EXPECT_EQ(rawGot, kOptionsOff + "\n");
  EXPECT_EQ(ws.Next(), "MESSAGE " + kOptionsOff);  // every printed line reaches every console

  // A command typed on standard input reaches both remote consoles.
  prog.p.WriteLine(kCompressionOn);
  EXPECT_EQ(ws.Next(), "MESSAGE " + kOptionsOn);
  rawGot.clear();
  ASSERT_TRUE(RawWaitFor(raw, kOptionsOn, rawGot)) << rawGot;

  prog.p.WriteLine("EXIT");
  EXPECT_EQ(ws.Next().rfind("CLOSE", 0), 0u);
  EXPECT_EQ(prog.p.Wait(20s), 0);
  close(raw);
}

TEST(RemoteConsole, RefusedClients) {
  Program prog({"-server", "-server.port", "0"});
  const std::string url = "ws://127.0.0.1:" + std::to_string(prog.port) + "/";
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{url, "--protocols", "v12.stomp"}, "REFUSED 400"},
      {{url, "--origin", "http://evil.test"}, "REFUSED 403"},
      {{url, "--origin", "null"}, "REFUSED 403"},
      {{url, "--origin", "http://127.0.0.1:" + std::to_string(prog.port)}, "OPEN - -"},
      {{url}, "OPEN - -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Node n(c.args);
    EXPECT_EQ(n.Next(), c.first);
  }
  prog.p.WriteLine("EXIT");
  EXPECT_EQ(prog.p.Wait(20s), 0);
}

// A raw TCP console that never reads: the console keeps printing. Were the lines written to it
// on the printing thread, that thread would wait for the stuck socket until the peer is dropped
// at its send time-out, and the drop would be printed before the lines that follow.
TEST(RemoteConsole, AConsoleThatStopsReadingNeverStallsTheConsole) {
  Program prog({"-server", "-server.port", "0"});
  const int stuck = RawConnect(prog.port, 4096);
  // It sends one command, then never reads again.
  const std::string cmd = kCompressionOff + "\n";
  ASSERT_EQ(::send(stuck, cmd.data(), cmd.size(), MSG_NOSIGNAL), ssize_t(cmd.size()));
  ASSERT_TRUE(prog.p.WaitForLine(kOptionsOff, 10s));
  std::string input;
  // About 5.5 MB of lines to broadcast: more than the kernel's buffers can take (4 MiB at the
  // most), less than the server's send queue (8 MiB), which drops a peer past it.
  for (int i = 0; i < 1200; ++i) input += "HELP\n";
  input += kCompressionOn + "\n";
  prog.p.Write(input);
  std::vector<std::string> seen;
  EXPECT_TRUE(prog.p.WaitForLine(kOptionsOn, 60s, &seen));
  for (const auto& l : seen) ASSERT_EQ(l.find("disconnected from"), std::string::npos) << l;
  prog.p.WriteLine("EXIT");
  EXPECT_EQ(prog.p.Wait(30s), 0);
  close(stuck);
}

TEST(RemoteConsole, AllAddressesOnlyWhenAskedFor) {
  Program all({"-server", "-server.ip", "*", "-server.port", "0"});
  EXPECT_EQ(all.listening.rfind("Server Listening on 0.0.0.0:", 0), 0u) << all.listening;
  all.p.WriteLine("EXIT");
  EXPECT_EQ(all.p.Wait(20s), 0);
}

}  // namespace
}  // namespace qzv

namespace qzv {
namespace {

// Sends text on a raw socket in one write.
void RawSend(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// A raw TCP console reads a stream: two commands in one write both run, in order; a command cut
// across two writes runs once, whole; one command per write without a line end still works;
// each line comes back with LF after it.
TEST(RemoteConsole, RawTcpCommandsAreSplitAndJoinedAsTheyCome) {
  Program prog({"-server", "-server.port", "0"});
  const int raw = RawConnect(prog.port);
  std::string got;
  RawSend(raw, kCompressionOn + kCompressionOff + "\n");
  ASSERT_TRUE(RawWaitFor(raw, kOptionsOff + "\n", got)) << got;
  EXPECT_EQ(got, kOptionsOn + "\n" + kOptionsOff + "\n");

  got.clear();
  const size_t half = kCompressionOn.size() / 2;
  RawSend(raw, kCompressionOn.substr(0, half));
  // The first half alone runs nothing: the next line seen is the whole command's.
  RawSend(raw, kCompressionOn.substr(half));
  ASSERT_TRUE(RawWaitFor(raw, kOptionsOn + "\n", got)) << got;
  EXPECT_EQ(got, kOptionsOn + "\n");

  got.clear();
  RawSend(raw, kCompressionOff);  // no line end
  ASSERT_TRUE(RawWaitFor(raw, kOptionsOff + "\n", got)) << got;
  EXPECT_EQ(got, kOptionsOff + "\n");

  // A bad value from a remote console prints an error line and the console stays connected.
  got.clear();
  RawSend(raw,
          R"({"message":"heartbeat", "params":{"heartbeat":{"enabled": true, "interval": "ten"}}})"
          "\n" +
              kCompressionOn + "\n");
  ASSERT_TRUE(RawWaitFor(raw, kOptionsOn + "\n", got)) << got;
  EXPECT_EQ(got,
            "{\"event\": \"error\", \"description\": \"heartbeat: 'ten' is not a valid integer "
            "value\"}\n" +
                kOptionsOn + "\n");
  close(raw);
  prog.p.WriteLine("EXIT");
  EXPECT_EQ(prog.p.Wait(20s), 0);
}

// HELP from a remote console answers that console only; EXIT from it means nothing.
TEST(RemoteConsole, HelpAnswersTheConsoleThatAsked) {
  Program prog({"-server", "-server.port", "0"});
  const int asking = RawConnect(prog.port);
  const int other = RawConnect(prog.port);
  // A raw console is one once it has said something (a silent peer might still be an HTTP
  // client).
  std::string got;
  RawSend(other, kCompressionOff + "\n");
  ASSERT_TRUE(RawWaitFor(other, kOptionsOff + "\n", got)) << got;
  ASSERT_TRUE(RawWaitFor(asking, kOptionsOff + "\n", got)) << got;
  ASSERT_TRUE(prog.p.WaitForLine(kOptionsOff, 10s));
  got.clear();
  RawSend(asking, "HELP\n");
  ASSERT_TRUE(RawWaitFor(asking, "***qzvSTOMPClient usage***\n", got)) << got;
  EXPECT_EQ(got.rfind("***TCP Server***\n", 0), 0u) << got;
  // The other console and standard output see nothing of it: the next line both get is the
  // answer to a later command.
  RawSend(asking, "EXIT\n" + kCompressionOn + "\n");
  std::string otherGot;
  ASSERT_TRUE(RawWaitFor(other, kOptionsOn + "\n", otherGot)) << otherGot;
  EXPECT_EQ(otherGot, kOptionsOn + "\n");
  std::vector<std::string> seen;
  ASSERT_TRUE(prog.p.WaitForLine(kOptionsOn, 10s, &seen));
  for (const auto& l : seen) EXPECT_EQ(l.find("usage"), std::string::npos) << l;

  Node ws({"ws://127.0.0.1:" + std::to_string(prog.port) + "/"});
  ASSERT_EQ(ws.Next(), "OPEN - -");
  ws.p.WriteLine("send HELP");
  EXPECT_EQ(ws.Next(), "MESSAGE ***TCP Server***");
  close(asking);
  close(other);
  prog.p.WriteLine("EXIT");
  EXPECT_EQ(prog.p.Wait(20s), 0);
}

// As a service: the end of standard input leaves the server running; SIGTERM ends it, and its
// remote consoles get a close frame.
TEST(RemoteConsole, ServerOutlivesItsInputUntilSignalled) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Program prog({"-server", "-server.port", "0"});
    prog.p.CloseStdin();
    Node ws({"ws://127.0.0.1:" + std::to_string(prog.port) + "/"});
    ASSERT_EQ(ws.Next(), "OPEN - -");
    ws.p.WriteLine("send " + kCompressionOn);
    EXPECT_EQ(ws.Next(), "MESSAGE " + kOptionsOn);
    ::kill(prog.p.Pid(), sig);
    const std::string closed = ws.Next();
    EXPECT_EQ(closed.rfind("CLOSE ", 0), 0u) << closed;
    EXPECT_NE(closed, "CLOSE 1006");  // a close frame, not a dropped socket
    EXPECT_EQ(prog.p.Wait(20s), 0);
  }
}

// A client that offers a subprotocol is refused; the console's line about it quotes the offer
// escaped, so it stays one line.
TEST(RemoteConsole, RefusedSubprotocolLineStaysOneLine) {
  Program prog({"-server", "-server.port", "0"});
  const int raw = RawConnect(prog.port);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: v12.stomp\r\n\r\n";
  RawSend(raw, request);
  std::string got;
  RawWaitFor(raw, "\r\n\r\n", got);
  auto line = prog.p.WaitForLine("Error Protocol", 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Error Protocol: v12.stomp\\r\\n not supported.");
  close(raw);
  prog.p.WriteLine("EXIT");
  EXPECT_EQ(prog.p.Wait(20s), 0);
}

// A peer is announced when its socket is accepted, before it has sent anything.
TEST(RemoteConsole, ConnectLineAtAccept) {
  Program prog({"-server", "-server.port", "0"});
  const int silent = RawConnect(prog.port);
  auto connected = prog.p.WaitForLine("connected from 127.0.0.1", 10s);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->rfind("Client ", 0), 0u);
  close(silent);
  prog.p.WriteLine("EXIT");
  EXPECT_EQ(prog.p.Wait(20s), 0);
}

}  // namespace
}  // namespace qzv
