// The console program driven through its standard input and output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Process.h"

namespace qzv {
namespace {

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
    "[open a new websocket connection] {\"message\":\"open\", \"params\":{\"url\": \"ws://echo.example.org\"}}",
    "[open a new tcp connection] {\"message\":\"open\", \"params\":{\"url\": \"tcp://echo.example.org:7\"}}",
    "[send a message to server] {\"message\":\"write\", \"params\":{\"text\": \"My First Message\"}}",
    "[broadcast a message to all clients] {\"message\":\"broadcast\", \"params\":{\"text\": \"My First Message\"}}",
    "[close connection] {\"message\":\"close\"}",
    "[close connection with code] {\"message\":\"close\", \"params\":{\"code\": 1000}}",
    "",
    "***OPTIONS***",
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", \"params\":{\"heartbeat\":{\"enabled\": true, \"interval\": 30}}}",
    "[verify the server certificate against a CA file] {\"message\":\"tls\", \"params\":{\"verify\": true, \"ca\": \"ca.pem\"}}",
    "[enable watchdog every 10 seconds} {\"message\":\"watchdog\", \"params\":{\"watchdog\":{\"enabled\": true, \"interval\": 10}}}",
    "",
    "",
    "***qzvSTOMPClient usage***",
    "***BASICS***",
    "[open a new WebSocket STOMP connection] {\"message\":\"open\", \"params\":{\"url\": \"ws://127.0.0.1:15674/ws\"}}",
    "[subscribe to topic \"qzv\"] {\"message\":\"subscribe\", \"protocol\":\"stomp\", \"params\":{\"id\": \"12345\", \"destination\":\"/topic/qzv\"}}",
    "[send message \"My First Message\" in channel \"myTopic\"] {\"message\":\"send\", \"protocol\":\"stomp\", \"params\":{\"destination\": \"/topic/qzv\", \"text\":\"My First Message\"}}",
    "[unsubscribe from topic \"qzv\"] {\"message\":\"unsubscribe\", \"protocol\":\"stomp\", \"params\":{\"id\": \"12345\"}}",
    "[close connection] {\"message\":\"disconnect\", \"protocol\":\"stomp\"}",
    "",
    "***OPTIONS***",
    "[enable authentication] {\"message\":\"authentication\", \"protocol\":\"stomp\", \"params\":{\"enabled\":true, \"username\":\"user\", \"password\":\"m4ple9\"}}",
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", \"protocol\":\"stomp\", \"params\":{\"enabled\": true, \"incoming\": 30, \"outgoing\": 30}}",
};

struct ProgramRun {
  Lines lines;
  int code = -1;
};

// Starts the program with params, writes input, closes its standard input and collects its
// whole output and exit code.
ProgramRun RunProgram(const std::string& input, const std::vector<std::string>& params = {}) {
  test::ChildProcess child;
  std::vector<std::string> argv{test::BinaryDir() + "/qzvSTOMPClient"};
  argv.insert(argv.end(), params.begin(), params.end());
  child.Start(argv);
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
      {"help in any case, lines after EXIT are not read",
       "help\nHELP\nHelp\nEXIT\nhelp\n", Join({kBanner, kUsage, kUsage, kUsage})},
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

// The error line quotes a typed value: a tab, a quote and bytes that are not UTF-8 in it are
// escaped or replaced, so the line stays one line of valid UTF-8.
TEST(ConsoleProgram, ErrorLineEscapesWhatItQuotes) {
  ProgramRun run = RunProgram(
      "{\"message\":\"heartbeat\", \"protocol\":\"stomp\", \"params\":{\"incoming\":\"x\ty\\\"z\xFF\"}}\n");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.lines, Join({kBanner, {"EConvertError: 'x\\ty\\\\\\\"z\xEF\xBF\xBD' is not a valid "
                                       "integer value"}}));
}

TEST(ConsoleProgram, ServerSwitchesWithoutServerAreIgnored) {
  ProgramRun run = RunProgram("help\nexit\n", {"-server.port", "abc", "-server.ip", "x"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.lines, Join({kBanner, kUsage}));
}

TEST(ConsoleProgram, HostileLinesDoNotStopTheShell) {
  std::string input;
  // Binary bytes with NULs and a lone CR, a 4 MiB line, very deep nesting, unclosed strings.
  for (int i = 0; i < 4096; ++i) input += static_cast<char>((i * 131 + 7) % 256 == '\n' ? 0 : (i * 131 + 7) % 256);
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

}  // namespace
}  // namespace qzv
