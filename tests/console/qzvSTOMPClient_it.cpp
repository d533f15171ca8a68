// The console program driven through its standard input and output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Process.h"
#include "TerminalScreen.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const Lines kBanner = {
    "qzvSTOMPClient - STOMP over WebSocket console, by the qzvSTOMPClient developers",
    "version 2023.1.0",
    "Copyright (c) 2023 the qzvSTOMPClient developers. All rights reserved.",
    "   e-mail: support@example.invalid",
    "   web: https://example.invalid",
};

// The program's usage text: the shell's lines, then the WebSocket commands, then the STOMP
// commands, each block followed by two empty lines (the STOMP block ends the text).
const Lines kUsage = {
    "***TCP Server***",
    "***Start application using the following parameters***",
    "[enable server on port 8080] -server",
    "[enable server on port 4000] -server -server.port 4000",
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 -server.port "
    "5000",
    "",
    "",
    "***qzvWebSocketClient usage***",
    "***BASICS***",
    "[open a new websocket connection] {\"message\":\"open\", \"params\":{\"url\": "
    "\"ws://echo.example.org\"}}",
    "[open a new tcp connection] {\"message\":\"open\", \"params\":{\"url\": "
    "\"tcp://echo.example.org:7\"}}",
    "[send a message to server] {\"message\":\"write\", \"params\":{\"text\": \"My First "
    "Message\"}}",
    "[broadcast a message to all clients] {\"message\":\"broadcast\", \"params\":{\"text\": \"My "
    "First Message\"}}",
    "[close connection] {\"message\":\"close\"}",
    "[close connection with code] {\"message\":\"close\", \"params\":{\"code\": 1000}}",
    "",
    "***OPTIONS***",
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", "
    "\"params\":{\"heartbeat\":{\"enabled\": true, \"interval\": 30}}}",
    "[verify the server certificate against a CA file] {\"message\":\"tls\", "
    "\"params\":{\"verify\": true, \"ca\": \"ca.pem\"}}",
    "[compress messages (permessage-deflate) from the next open] {\"message\":\"compression\", "
    "\"params\":{\"enabled\": true}}",
    "[connect through a proxy (type http, socks4, socks4a or socks5) from the next open] "
    "{\"message\":\"proxy\", \"params\":{\"enabled\": true, \"host\": \"127.0.0.1\", "
    "\"port\": 8080, \"type\": \"http\", \"username\": \"\", \"password\": \"\"}}",
    "[enable watchdog every 10 seconds} {\"message\":\"watchdog\", "
    "\"params\":{\"watchdog\":{\"enabled\": true, \"interval\": 10}}}",
    "",
    "",
    "***qzvSTOMPClient usage***",
    "***BASICS***",
    "[open a new WebSocket STOMP connection] {\"message\":\"open\", \"params\":{\"url\": "
    "\"ws://127.0.0.1:15674/ws\"}}",
    "[subscribe to topic \"qzv\"] {\"message\":\"subscribe\", \"protocol\":\"stomp\", "
    "\"params\":{\"id\": \"12345\", \"destination\":\"/topic/qzv\"}}",
    "[send message \"My First Message\" in channel \"myTopic\"] {\"message\":\"send\", "
    "\"protocol\":\"stomp\", \"params\":{\"destination\": \"/topic/qzv\", \"text\":\"My First "
    "Message\"}}",
    "[unsubscribe from topic \"qzv\"] {\"message\":\"unsubscribe\", \"protocol\":\"stomp\", "
    "\"params\":{\"id\": \"12345\"}}",
    "[close connection] {\"message\":\"disconnect\", \"protocol\":\"stomp\"}",
    "",
    "***MORE COMMANDS***",
    "[subscribe with acknowledgement by the client: \"ack\" is \"auto\" (the default), \"client\" "
    "(an ack covers every earlier message) or \"client-individual\"] {\"message\":\"subscribe\", "
    "\"protocol\":\"stomp\", \"params\":{\"id\": \"12345\", \"destination\":\"/queue/qzv\", "
    "\"ack\": \"client-individual\"}}",
    "[acknowledge a message: \"id\" is the message line's \"ack\" value] {\"message\":\"ack\", "
    "\"protocol\":\"stomp\", \"params\":{\"id\": \"T_12345@@session-1@@1\"}}",
    "[reject a message (STOMP 1.1 and 1.2)] {\"message\":\"nack\", \"protocol\":\"stomp\", "
    "\"params\":{\"id\": \"T_12345@@session-1@@1\"}}",
    "[custom headers and a receipt: \"subscribe\" and \"send\" take \"headers\" (an object of "
    "names and values) and \"receipt\" (a receipt line follows when the broker answers)] "
    "{\"message\":\"send\", \"protocol\":\"stomp\", \"params\":{\"destination\": \"/topic/qzv\", "
    "\"text\":\"My First Message\", \"content-type\": \"text/plain\", \"headers\": {\"priority\": "
    "\"9\"}, \"receipt\": \"r-1\"}}",
    "[start a transaction] {\"message\":\"begin-transaction\", \"protocol\":\"stomp\", "
    "\"params\":{\"transaction\": \"tx-1\"}}",
    "[send (or ack, nack) in a transaction] {\"message\":\"send\", \"protocol\":\"stomp\", "
    "\"params\":{\"destination\": \"/topic/qzv\", \"text\":\"My First Message\", "
    "\"transaction\": \"tx-1\"}}",
    "[commit a transaction] {\"message\":\"commit-transaction\", \"protocol\":\"stomp\", "
    "\"params\":{\"transaction\": \"tx-1\"}}",
    "[abort a transaction] {\"message\":\"abort-transaction\", \"protocol\":\"stomp\", "
    "\"params\":{\"transaction\": \"tx-1\"}}",
    "[header values: a STOMP 1.2 session escapes backslash, colon, CR and LF; a STOMP 1.0 or 1.1 "
    "session refuses CR, LF and NUL with an error line and sends nothing]",
    "",
    "***OPTIONS***",
    "[enable authentication] {\"message\":\"authentication\", \"protocol\":\"stomp\", "
    "\"params\":{\"enabled\":true, \"username\":\"user\", \"password\":\"m4ple9\"}}",
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", \"protocol\":\"stomp\", "
    "\"params\":{\"enabled\": true, \"incoming\": 30, \"outgoing\": 30}}",
    "[STOMP heart-beat values are milliseconds, as the broker reads them: every 30 seconds is "
    "30000] {\"message\":\"heartbeat\", \"protocol\":\"stomp\", \"params\":{\"enabled\": true, "
    "\"incoming\": 30000, \"outgoing\": 30000}}",
    "[virtual host, sent as CONNECT's \"host\" from the next open on (default \"/\")] "
    "{\"message\":\"authentication\", \"protocol\":\"stomp\", \"params\":{\"enabled\":true, "
    "\"username\":\"user\", \"password\":\"m4ple9\", \"host\": \"/\"}}",
};

struct ProgramRun {
  Lines lines;
  int code = -1;
};

// Starts the program with params, writes input, closes its standard input and collects its
// whole output and exit code.
ProgramRun RunProgram(const std::string& input, const std::vector<std::string>& params = {},
                      bool withStderr = false) {
  test::ChildProcess child;
  std::vector<std::string> argv{test::BinaryDir() + "/qzvSTOMPClient"};
  argv.insert(argv.end(), params.begin(), params.end());
  child.Start(argv, "", withStderr);
  child.Write(input);
  child.CloseStdin();
  ProgramRun run;
  run.lines = child.ReadAll(std::chrono::seconds(20));
  auto code = child.Wait(std::chrono::seconds(10));
  run.code = code ? *code : -1;
  return run;
}

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(ConsoleProgram, ShellWords) {
  struct Case {
    const char* what;
    std::string input;
    Lines output;
  } cases[] = {
      {"banner, then exit", "exit\n", kBanner},
      {"help in any case, lines after EXIT are not read", "help\nHELP\nHelp\nEXIT\nhelp\n",
       Join({kBanner, kUsage, kUsage, kUsage})},
      {"Exit and a CR line end", "hElP\r\nExit\r\nhelp\n", Join({kBanner, kUsage})},
      {"end of input ends like EXIT", "{\"message\":\"none\"}\n\nnot json\n", kBanner},
      {"last line without a line end", "help", Join({kBanner, kUsage})},
      {"no input at all", "", kBanner},
      {"words are not trimmed", " exit\nEXIT \n help\nhelp\n", Join({kBanner, kUsage})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run = RunProgram(c.input);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.lines, c.output);
  }
}

TEST(ConsoleProgram, BadPortEndsWithTheErrorLine) {
  for (const std::vector<std::string>& params :
       {std::vector<std::string>{"-server", "-server.port", "abc"},
        std::vector<std::string>{"/SERVER", "-Server.Port:12x"}}) {
    SCOPED_TRACE(params.back());
    ProgramRun run = RunProgram("help\n", params);
    EXPECT_EQ(run.code, 1);
    const std::string value = params.back() == "abc" ? "abc" : "12x";
    // The loop never starts: the help line is not answered.
    EXPECT_EQ(run.lines,
              Join({kBanner, {"EConvertError: '" + value + "' is not a valid integer value"}}));
  }
}

// A value that is not a number costs that command only: its error line quotes the value with
// a tab, a quote and bytes that are not UTF-8 escaped or replaced, so the line stays one JSON
// line of valid UTF-8, and the shell goes on.
TEST(ConsoleProgram, ErrorLineEscapesWhatItQuotes) {
  ProgramRun run = RunProgram(
      "{\"message\":\"heartbeat\", \"protocol\":\"stomp\", "
      "\"params\":{\"incoming\":\"x\ty\\\"z\xFF\"}}\nhelp\n");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines,
            Join({kBanner,
                  {"{\"event\": \"error\", \"description\": \"heartbeat: 'x\\ty\\\"z\xEF\xBF\xBD' "
                   "is not a valid integer value\"}"},
                  kUsage}));
}

TEST(ConsoleProgram, ServerSwitchesWithoutServerAreIgnored) {
  ProgramRun run = RunProgram("help\nexit\n", {"-server.port", "abc", "-server.ip", "x"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, Join({kBanner, kUsage}));
}

TEST(ConsoleProgram, HostileLinesDoNotStopTheShell) {
  std::string input;
  // Binary bytes with NULs and a lone CR, a 4 MiB line, very deep nesting, unclosed strings.
  for (int i = 0; i < 4096; ++i)
    input += static_cast<char>((i * 131 + 7) % 256 == '\n' ? 0 : (i * 131 + 7) % 256);
  input += "\n";
  input += "{\"a\":\"" + std::string(4u << 20, 'x') + "\n";
  input += std::string(200000, '[') + "\n";
  input += std::string(100000, '{') + "\n";
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "{\"a\":";
  input += deep + "\n";
  input += "{\"s\":\"\\u\n{\"s\":\"\\\n#\n\"\n";
  input += "help\n";
  ProgramRun run = RunProgram(input);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, Join({kBanner, kUsage}));
}

TEST(ConsoleProgram, HelpAndVersionSwitches) {
  for (const char* help : {"--help", "-h", "/?"}) {
    SCOPED_TRACE(help);
    ProgramRun run = RunProgram("", {help}, true);
    EXPECT_EQ(run.code, 0);
    ASSERT_GT(run.lines.size(), kUsage.size());
    EXPECT_EQ(run.lines.front().rfind("Usage: qzvSTOMPClient", 0), 0u) << run.lines.front();
    // The switches, then the whole command usage; no banner and no shell loop.
    EXPECT_EQ(Lines(run.lines.end() - static_cast<long>(kUsage.size()), run.lines.end()), kUsage);
    for (const char* sw : {"-server ", "-server.ip", "-server.port", "--version"})
      EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [&](const std::string& l) {
        return l.find(sw) != std::string::npos;
      })) << sw;
  }
  ProgramRun run = RunProgram("help\n", {"--version"}, true);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, Lines{"qzvSTOMPClient version 2023.1.0"});
}

TEST(ConsoleProgram, UnknownStartParametersAreRefused) {
  for (const std::vector<std::string>& params :
       {std::vector<std::string>{"-bogus"}, std::vector<std::string>{"stray"},
        std::vector<std::string>{"-server", "-server.port", "4000", "--verbose"}}) {
    SCOPED_TRACE(params.back());
    ProgramRun run = RunProgram("help\n", params, true);
    EXPECT_EQ(run.code, 2);
    // One line on standard error naming the parameter; nothing else starts.
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_NE(run.lines[0].find("unknown start parameter '" + params.back() + "'"),
              std::string::npos)
        << run.lines[0];
  }
}

// The program on a pseudo-terminal: line editing recalls earlier lines, and the history
// persists in the home folder across runs, without lines that carry a secret.
class TerminalRun {
 public:
  // cols: the terminal's width (0: the system's default size).
  explicit TerminalRun(const std::string& home, const std::vector<std::string>& params = {},
                       const char* locale = nullptr, unsigned short cols = 0) {
    winsize size{};
    size.ws_row = kRows;
    size.ws_col = cols;
    if (cols > 0) screen_.emplace(kRows, cols);
    pid_ = forkpty(&master_, nullptr, nullptr, cols > 0 ? &size : nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("TERM", "xterm", 1);
      if (locale) setenv("LC_ALL", locale, 1);
      const std::string exe = test::BinaryDir() + "/qzvSTOMPClient";
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& p : params) argv.push_back(const_cast<char*>(p.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Waits until the screen output so far holds needle count times.
  bool WaitFor(const std::string& needle, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      int seen = 0;
      for (size_t at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + 1))
        ++seen;
      if (seen >= count) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!ReadSome()) return false;
    }
  }
  // With a width given: waits until the screen shows what done looks for.
  bool WaitForScreen(const std::function<bool(const test::TerminalScreen&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (done(*screen_)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!ReadSome()) return false;
    }
  }
  const test::TerminalScreen& Screen() const { return *screen_; }
  int Wait() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      char buf[4096];
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) Add(std::string_view(buf, static_cast<size_t>(n)));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Output() const { return out_; }
  // The output from offset on.
  std::string OutputFrom(size_t offset) const {
    return offset < out_.size() ? out_.substr(offset) : std::string();
  }

 private:
  static constexpr unsigned short kRows = 24;
  // Reads what the program wrote; false at its end.
  bool ReadSome() {
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    Add(std::string_view(buf, static_cast<size_t>(n)));
    return true;
  }
  void Add(std::string_view bytes) {
    out_.append(bytes);
    if (screen_) screen_->Feed(bytes);
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_;
  std::optional<test::TerminalScreen> screen_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConsoleProgram, TerminalLineEditingAndHistory) {
  char dir[] = "/tmp/qzv_home_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string home = dir;
  const std::string file = home + "/.qzvSTOMPClient_history";
  const std::string usage = "***qzvSTOMPClient usage***";
  const std::string secret =
      R"({"message":"authentication", "protocol":"stomp", "params":{"enabled":true, "username":"u", "password":"s3cr3t"}})";
  {
    TerminalRun run(home);
    ASSERT_TRUE(run.WaitFor("> ")) << run.Output();
    run.Type("HELP\r");
    ASSERT_TRUE(run.WaitFor(usage)) << run.Output();
    run.Type(secret + "\r");
    ASSERT_TRUE(run.WaitFor("> ", 3)) << run.Output();
    // Ctrl-P twice recalls HELP from before the secret line.
    run.Type("\x10\x10\r");
    ASSERT_TRUE(run.WaitFor(usage, 2)) << run.Output();
    run.Type("EXIT\r");
    EXPECT_EQ(run.Wait(), 0) << run.Output();
  }
  const std::string kept = ReadFile(file);
  EXPECT_NE(kept.find("HELP\n"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("s3cr3t"), std::string::npos) << kept;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // A new run recalls the previous run's lines: Ctrl-P once gives EXIT, twice HELP.
    TerminalRun run(home);
    ASSERT_TRUE(run.WaitFor("> ")) << run.Output();
    run.Type("\x10\x10\r");
    ASSERT_TRUE(run.WaitFor(usage)) << run.Output();
    run.Type("\x10\x10\r");  // EXIT, the line before the recalled HELP
    EXPECT_EQ(run.Wait(), 0) << run.Output();
  }
  std::remove(file.c_str());
  rmdir(dir);
}

// Typed text keeps its non-ASCII characters (the line editor reads characters of the UTF-8
// locale), an event line that arrives while a line is being typed is printed above the prompt
// and the line is redrawn, and a URL with credentials in it is not kept in the history.
TEST(ConsoleProgram, TerminalEditsUTF8AndPrintsEventsAboveTheLine) {
  test::ChildProcess peer;
  peer.Start({"node", test::SourceDir() + "/tests/peers/stomp-peer.js"},
             test::SourceDir() + "/tests/peers");
  auto listening = peer.WaitForLine("LISTENING", 20s);
  ASSERT_TRUE(listening);
  const std::string url =
      "ws://guest:guest@127.0.0.1:" + listening->substr(listening->find(' ') + 1) + "/";
  char dir[] = "/tmp/qzv_home_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string home = dir;
  const std::string file = home + "/.qzvSTOMPClient_history";
  {
    TerminalRun run(home, {"-server", "-server.port", "0"}, "C.UTF-8");
    ASSERT_TRUE(run.WaitFor("Server Listening on 127.0.0.1:")) << run.Output();
    ASSERT_TRUE(run.WaitFor("> ")) << run.Output();
    const std::string& out = run.Output();
    const size_t at = out.find("Server Listening on 127.0.0.1:") + 30;
    const int port = std::stoi(out.substr(at));

    run.Type(R"({"message":"open", "params":{"url": ")" + url + "\"}}\r");
    ASSERT_TRUE(run.WaitFor("\"event\": \"connect\"")) << run.Output();
    run.Type(R"({"message":"send", "protocol":"stomp", "params":{"destination":"/queue/u", )"
             "\"text\":\"Gr\xC3\xBC\xC3\x9F"
             "e \xF0\x9F\x98\x80 \xE2\x82\xAC\"}}\r");
    auto frame = peer.WaitForLine("FRAME \"SEND", 10s);
    ASSERT_TRUE(frame) << run.Output();
    EXPECT_NE(frame->find("Gr\xC3\xBC\xC3\x9F"
                          "e \xF0\x9F\x98\x80 \xE2\x82\xAC"),
              std::string::npos)
        << *frame;

    // Half a command typed; a remote console's command prints a line meanwhile.
    const size_t before = run.Output().size();
    run.Type(R"({"message":"compression", )");
    ASSERT_TRUE(run.WaitFor("\"compression\", ")) << run.Output();
    const int raw = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string remote =
        R"({"message":"watchdog", "params":{"watchdog":{"enabled": false, "interval": 7}}})";
    ASSERT_EQ(::send(raw, remote.data(), remote.size(), MSG_NOSIGNAL), ssize_t(remote.size()));
    const std::string event =
        R"({"event": "options", "params":{"watchdog": {"enabled": false, "interval": 7}}})";
    ASSERT_TRUE(run.WaitFor(event)) << run.Output();
    // After the event line: the prompt and the half-typed line again.
    ASSERT_TRUE(run.WaitFor(event + "\r\n> {\"message\":\"compression\", "))
        << run.OutputFrom(before);
    // The event line starts on a row of its own: nothing typed is in front of it.
    const std::string shown = run.OutputFrom(before);
    const size_t eventAt = shown.find(event);
    // Its row holds nothing before it: it starts after a line end, or after the row (or the
    // screen from there on) was cleared.
    const size_t lineEnd = shown.rfind('\n', eventAt);
    const size_t rowStart = lineEnd == std::string::npos ? 0 : lineEnd + 1;
    std::string row = shown.substr(rowStart, eventAt - rowStart);
    const size_t cleared = std::max(row.rfind("\x1b[K") + 1, row.rfind("\x1b[J") + 1);
    if (cleared != 0) row = row.substr(cleared - 1 + 3);
    EXPECT_TRUE(row.empty()) << shown;
    // The rest of the line completes the command that was being typed.
    run.Type(R"("params":{"enabled": true}})"
             "\r");
    ASSERT_TRUE(run.WaitFor(R"({"event": "options", "params":{"compression": {"enabled": true}}})"))
        << run.OutputFrom(before);
    close(raw);
    run.Type("EXIT\r");
    EXPECT_EQ(run.Wait(), 0) << run.Output();
  }
  const std::string kept = ReadFile(file);
  EXPECT_NE(kept.find("EXIT"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("guest:guest@"), std::string::npos) << kept;
  EXPECT_NE(kept.find("Gr\xC3\xBC\xC3\x9F"
                      "e"),
            std::string::npos)
      << kept;
  std::remove(file.c_str());
  rmdir(dir);
}

// --quiet: no banner, and only JSON on standard output; the listening notice goes to standard
// error.
TEST(ConsoleProgram, QuietOutputIsJSONOnly) {
  test::ChildProcess child;
  child.Start({test::BinaryDir() + "/qzvSTOMPClient", "--quiet", "-server", "-server.port", "0"});
  child.WriteLine(R"({"message":"compression", "params":{"enabled": true}})");
  child.CloseStdin();
  // Standard input is at its end: the server keeps it running until it is told to stop.
  auto line = child.ReadLine(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"event": "options", "params":{"compression": {"enabled": true}}})");
  kill(child.Pid(), SIGTERM);
  EXPECT_EQ(child.ReadAll(20s), Lines{});
  EXPECT_EQ(child.Wait(20s), 0);
}

// --help lists the exit codes and --quiet.
TEST(ConsoleProgram, HelpListsExitCodesAndQuiet) {
  ProgramRun run = RunProgram("", {"--help"}, true);
  EXPECT_EQ(run.code, 0);
  for (const char* part : {"--quiet", "Exit codes:", "  0  ", "  3  ", "  4  ", "SIGTERM"})
    EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    })) << part;
}

// A line longer than the terminal is wide, being typed when an event line arrives: the event
// line takes a row of its own above the prompt, and the prompt with the whole line is drawn
// again below it, once. No row of the line as it stood before is left on the screen.
TEST(ConsoleProgram, TerminalRedrawsALongLineBelowAnEventLine) {
  char dir[] = "/tmp/qzv_home_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string home = dir;
  constexpr unsigned short kCols = 40;
  const std::string typed = R"({"message":"compression", "params":{"enabled": true, "note": ")" +
                            std::string(70, 'x') + "-" + std::string(30, 'y');
  const std::string rest = "\"}}";
  {
    TerminalRun run(home, {"-server", "-server.port", "0"}, "C.UTF-8", kCols);
    ASSERT_TRUE(run.WaitFor("Server Listening on 127.0.0.1:")) << run.Output();
    ASSERT_TRUE(run.WaitFor("> ")) << run.Output();
    const std::string& out = run.Output();
    const int port = std::stoi(out.substr(out.find("Server Listening on 127.0.0.1:") + 30));
    // Three rows and a half of typing, the cursor at its end.
    run.Type(typed);
    const auto shows = [](const test::TerminalScreen& screen, const std::string& text) {
      size_t n = 0;
      const std::string joined = screen.Joined();
      for (size_t at = joined.find(text); at != std::string::npos; at = joined.find(text, at + 1))
        ++n;
      return n;
    };
    ASSERT_TRUE(run.WaitForScreen([&](const test::TerminalScreen& screen) {
      return shows(screen, "> " + typed) == 1;
    })) << run.Screen().Text();

    const int raw = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string remote =
        R"({"message":"watchdog", "params":{"watchdog":{"enabled": false, "interval": 7}}})";
    ASSERT_EQ(::send(raw, remote.data(), remote.size(), MSG_NOSIGNAL), ssize_t(remote.size()));
    const std::string event =
        R"({"event": "options", "params":{"watchdog": {"enabled": false, "interval": 7}}})";
    // The event line, then the prompt and the typed line drawn again after it.
    const auto redrawn = [&](const test::TerminalScreen& screen) {
      const std::string joined = screen.Joined();
      const size_t at = joined.find(event);
      return at != std::string::npos && joined.find("> " + typed, at) != std::string::npos;
    };
    ASSERT_TRUE(run.WaitForScreen(redrawn)) << run.Screen().Text();
    const test::TerminalScreen& screen = run.Screen();
    // The typed line is on the screen once: no rows of its earlier drawing are left.
    EXPECT_EQ(shows(screen, R"({"message":"compression")"), 1u) << screen.Text();
    // The event line begins a row; the prompt begins the row after the event's last row.
    int eventRow = -1;
    for (int r = 0; r < 24; ++r)
      if (screen.Row(r).rfind(event.substr(0, kCols), 0) == 0) eventRow = r;
    ASSERT_GE(eventRow, 0) << screen.Text();
    const int promptRow = eventRow + static_cast<int>((event.size() + kCols - 1) / kCols);
    EXPECT_EQ(screen.Row(promptRow).rfind("> {\"message\"", 0), 0u) << screen.Text();
    // The cursor stands right after the last character typed.
    const size_t end = 2 + typed.size();
    EXPECT_EQ(screen.CursorRow(), promptRow + static_cast<int>(end / kCols)) << screen.Text();
    EXPECT_EQ(screen.CursorCol(), static_cast<int>(end % kCols)) << screen.Text();
    // The line goes on where it stood: completed, it runs as typed.
    run.Type(rest + "\r");
    ASSERT_TRUE(run.WaitFor(R"({"event": "options", "params":{"compression": {"enabled": true}}})"))
        << run.Output();
    close(raw);
    run.Type("EXIT\r");
    EXPECT_EQ(run.Wait(), 0) << run.Output();
  }
  std::remove((home + "/.qzvSTOMPClient_history").c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace qzv
