/*
 * Unit tests for the TqzvCommandLog base, driven through small front ends that replace its output
 * and server hooks. RecordingLog captures each DoLog text, each StartServer call and each
 * DoProcessJSON call, so a test can feed commands through DoJSON and then read them back with
 * ReadJSONValue or JSONDocument. Other tests call Initialize with start switches and check which
 * server start and which listening line result. The free functions CheckStartParameters,
 * DecodeJSONStringBody and SplitRemoteCommands are tested on their own. PrintingLog keeps the base
 * DoLog, so that test sends real standard output to a temporary file.
 */
#include "qzvCommand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "qzvBase_Exceptions.h"

namespace qzv {
namespace {

// A front end that records what the base does instead of printing and serving.
class RecordingLog : public TqzvCommandLog {
 public:
  // Every text the base passes to DoLog, in order; the server tests expect exactly one "Server
  // Listening on ip:port" line here.
  std::vector<std::string> lines;
  std::vector<std::string> servers;  // "ip|port|number" per StartServer call
  // What StartServer reports back to the base; setting it to false shows that a failed start
  // prints no listening line.
  bool serverStarts = true;
  // Counts DoProcessJSON calls: DoJSON makes one per command, even for text that is not JSON or is
  // empty, so three DoJSON calls give 3.
  int processed = 0;
  // Run inside each DoProcessJSON, so the threading test can read the document while the base is
  // processing a command.
  std::function<void()> onProcess;

  void DoLog(const std::string& Text) override { lines.push_back(Text); }

 protected:
  void DoProcessJSON() override {
    ++processed;
    if (onProcess) onProcess();
  }
  // Records the call as "ip|portText|port" and echoes ip:portText as the listening address, which
  // the base then prints in its listening line.
  bool StartServer(const std::string& ip, const std::string& portText, int port,
                   std::string& listening) override {
    servers.push_back(ip + "|" + portText + "|" + std::to_string(port));
    listening = ip + ":" + portText;
    return serverStarts;
  }
};

TEST(CommandLog, ReadJSONValueRules) {
  RecordingLog log;
  // The params object holds every JSON kind; the capitalised FALSE is still read, and it comes
  // back as "false".
  log.DoJSON(R"({"message":"open", "url":"ws://top", "params":{"text":"a\"b\\", "n": 30, )"
             R"("t":true, "f":FALSE, "z":null, "o":{"k":[1, 2]}, "l":[1, {"a":"b"}], "s":"x"}})");
  EXPECT_EQ(log.processed, 1);
  auto params = log.JSONDocument()->GetNode("params");
  ASSERT_NE(params, nullptr);

  struct Case {
    const char* name;
    bool inParams;
    const char* text;
  } cases[] = {
      {"message", false, "open"},
      {"url", false, "ws://top"},
      {"text", true, "a\"b\\"},  // a string's escapes decoded
      {"n", true, "30"},
      {"t", true, "true"},
      {"f", true, "false"},
      {"z", true, "null"},
      {"o", true, R"({"k":[1,2]})"},
      {"l", true, R"([1,{"a":"b"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null parent makes the lookup search the top level, which is where "message" and "url" sit.
    auto v = log.ReadJSONValue(c.name, c.inParams ? params : nullptr);
    EXPECT_FALSE(v.IsEmpty());
    EXPECT_EQ(v.AsString(), c.text);
  }
  // The same member read as a number: the text "30" gives the integer 30.
  EXPECT_EQ(log.ReadJSONValue("n", params).AsInteger(), 30);

  // Missing members are unassigned: empty text and 0.
  auto missing = log.ReadJSONValue("url", params);
  EXPECT_TRUE(missing.IsEmpty());
  EXPECT_EQ(missing.AsString(), "");
  EXPECT_EQ(missing.AsInteger(), 0);
  // A dotted name is not treated as a path: "params.text" is searched for as one top-level member
  // and is not found.
  EXPECT_TRUE(log.ReadJSONValue("params.text").IsEmpty());

  // A string member given as the parent becomes an empty object: nothing is found in it.
  auto s = params->GetNode("s");
  EXPECT_TRUE(log.ReadJSONValue("x", s).IsEmpty());
  EXPECT_EQ(s->JSONType(), TqzvJSONtype::qzvJSONObject);
}

TEST(CommandLog, MissingParentSearchesTheTopLevel) {
  RecordingLog log;
  log.DoJSON(R"({"message":"open", "url":"ws://127.0.0.1:1/"})");
  auto params = log.JSONDocument()->GetNode("params");
  EXPECT_EQ(params, nullptr);
  EXPECT_EQ(log.ReadJSONValue("url", params).AsString(), "ws://127.0.0.1:1/");
  // A null container resolves to the document itself, which is how a command without "params"
  // still finds "url" at the top level.
  EXPECT_EQ(log.ResolveJSONContainer(nullptr), log.JSONDocument());
}

TEST(CommandLog, EachCommandIsReadAfresh) {
  RecordingLog log;
  auto doc = log.JSONDocument();
  log.DoJSON(R"({"a":1})");
  // The pointer taken before the command sees the new text, because one document object is
  // refilled for each command.
  EXPECT_EQ(doc->Text(), R"({"a":1})");
  log.DoJSON("not json at all");
  // Text that is not JSON empties the document instead of leaving the previous command in it.
  EXPECT_EQ(doc->Count(), 0);
  log.DoJSON("");
  EXPECT_EQ(log.processed, 3);
  EXPECT_EQ(log.JSONDocument(), doc);  // one document for every command
  EXPECT_TRUE(log.lines.empty());
}

// Each worker thread sets its own id here, while the single onProcess lambda shared by all threads
// compares the document against the caller's id.
thread_local std::string expected;  // the command id of the calling thread

TEST(CommandLog, CommandsFromSeveralThreadsRunOneAfterTheOther) {
  RecordingLog log;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> mismatches{0};
  log.onProcess = [&] {
    // fetch_add returns the previous count, so any non-zero value means another thread's
    // processing was running at the same moment.
    if (inside.fetch_add(1) != 0) ++overlaps;
    // The document still holds the command this thread read.
    if (log.ReadJSONValue("id").AsString() != expected) ++mismatches;
    // The yield gives other threads a chance to enter or to refill the document, so a command that
    // was not held for its whole run would show up as a mismatch.
    std::this_thread::yield();
    if (log.ReadJSONValue("id").AsString() != expected) ++mismatches;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      expected = "thread" + std::to_string(t);
      for (int i = 0; i < 300; ++i) log.DoJSON(R"({"id":")" + expected + R"("})");
    });
  for (auto& th : threads) th.join();
  // Four threads times 300 commands each gives 1200.
  EXPECT_EQ(log.processed, 1200);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(CommandLog, IsOnIsOff) {
  RecordingLog log;
  EXPECT_TRUE(log.IsOn("on"));
  EXPECT_TRUE(log.IsOn("On"));
  // The match ignores case but nothing else: a leading space means the word is not read as on.
  EXPECT_FALSE(log.IsOn(" on"));
  EXPECT_FALSE(log.IsOn("off"));
  EXPECT_TRUE(log.IsOff("OFF"));
  EXPECT_TRUE(log.IsOff("oFf"));
  EXPECT_FALSE(log.IsOff("of"));
}

TEST(CommandLog, HelpPrintsTheBaseTextAndTwoEmptyLines) {
  RecordingLog log;
  log.DoHelp();
  const std::vector<std::string> expected = {
      "***TCP Server***",
      "***Start application using the following parameters***",
      "[enable server on port 8080] -server",
      "[enable server on port 4000] -server -server.port 4000",
      "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 "
      "-server.port 5000",
      "",
      "",
  };
  // The help text ends with two empty lines, and both must be present.
  EXPECT_EQ(log.lines, expected);
}

TEST(CommandLog, ServerSwitches) {
  // Switches may start with "-" or "/" and are matched in any case; a value may follow as the next
  // argument, after a colon, or attached directly, as the cases show.
  struct Case {
    std::vector<std::string> params;
    std::string server;  // expected StartServer call, empty for none
  } cases[] = {
      {{}, ""},
      // Loopback unless an address is named; all addresses only when asked for.
      {{"-server"}, "127.0.0.1|8080|8080"},
      {{"-SERVER"}, "127.0.0.1|8080|8080"},
      {{"/Server"}, "127.0.0.1|8080|8080"},
      {{"-server", "-server.ip", "*"}, "*|8080|8080"},
      {{"-server.ip", "10.0.0.1", "-server.port", "5000"}, ""},  // no effect without -server
      {{"-serverx"}, ""},
      {{"server"}, ""},
      {{"-server", "-server.ip", "192.168.1.1", "-server.port", "5000"}, "192.168.1.1|5000|5000"},
      {{"-server.port:4000", "-server"}, "127.0.0.1|4000|4000"},
      {{"-server", "/SERVER.PORT", "4000"}, "127.0.0.1|4000|4000"},
      {{"-server", "-server.port4001"}, "127.0.0.1|4001|4001"},
      {{"-server", "-server.ip:127.0.0.1"}, "127.0.0.1|8080|8080"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& p : c.params) joined += p + " ";
    SCOPED_TRACE(joined);
    RecordingLog log;
    log.Initialize(c.params);
    if (c.server.empty()) {
      EXPECT_TRUE(log.servers.empty());
      EXPECT_TRUE(log.lines.empty());
    } else {
      ASSERT_EQ(log.servers.size(), 1u);
      EXPECT_EQ(log.servers[0], c.server);
      const auto bar = c.server.find('|');
      const std::string ip = c.server.substr(0, bar);
      const std::string port = c.server.substr(bar + 1, c.server.find('|', bar + 1) - bar - 1);
      EXPECT_EQ(log.lines, std::vector<std::string>{"Server Listening on " + ip + ":" + port});
    }
  }
}

TEST(CommandLog, BadPortRaisesAConversionError) {
  for (std::vector<std::string> params :
       {std::vector<std::string>{"-server", "-server.port", "abc"},
        std::vector<std::string>{"-server", "-server.port", "80x"},
        std::vector<std::string>{"-server", "-server.port", "-x"},
        std::vector<std::string>{"-server", "-server.port"},
        std::vector<std::string>{"-server", "-server.port", "99999999999"}}) {
    RecordingLog log;
    try {
      // The error must be raised before any StartServer call, since the checks after the catch
      // require no server and no line.
      log.Initialize(params);
      ADD_FAILURE() << "no error for " << params.back();
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.ClassName(), "EConvertError");
      if (params.back() == "abc") {
        // Only the "abc" case checks the message text; the other cases check only the exception
        // type.
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
      }
    }
    EXPECT_TRUE(log.servers.empty());
    EXPECT_TRUE(log.lines.empty());
  }
}

// Every address is asked for by name only: an empty address is an error, not every address.
TEST(CommandLog, EmptyServerAddressIsRefused) {
  // The last case shows that a switch right after "-server.ip" is not taken as its address.
  for (std::vector<std::string> params :
       {std::vector<std::string>{"-server", "-server.ip", ""},
        std::vector<std::string>{"-server", "-server.ip"},
        std::vector<std::string>{"-server", "-server.ip:"},
        std::vector<std::string>{"-server", "-server.ip", "-server.port", "7000"}}) {
    std::string joined;
    for (const auto& p : params) joined += p + " ";
    SCOPED_TRACE(joined);
    RecordingLog log;
    EXPECT_THROW(log.Initialize(params), EConvertError);
    EXPECT_TRUE(log.servers.empty());
    EXPECT_TRUE(log.lines.empty());
  }
}

// What a command's string value means: its escapes decoded, as a JSON reader would.
TEST(CommandLog, StringValuesAreDecoded) {
  struct Case {
    const char* typed;
    std::string decoded;
  } cases[] = {
      {R"(a\nb)", "a\nb"},
      {R"({\"a\":1})", R"({"a":1})"},
      {R"(p\"w\\d)", "p\"w\\d"},
      {R"(\u00e9\u20AC)", "\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},          // a lone surrogate
      {R"(\/\b\f\r\t)", "/\b\f\r\t"},
      {R"(\q \u12 end\)", R"(\q \u12 end\)"},  // no valid escape: kept as typed
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(DecodeJSONStringBody(c.typed), c.decoded);
  }
  // Through the command document: the value is decoded, the document keeps what was typed.
  RecordingLog log;
  log.DoJSON(R"({"message":"send", "params":{"text":"a\nb \u00e9"}})");
  EXPECT_EQ(log.ReadJSONValue("text", log.JSONDocument()->GetNode("params")).AsString(),
            "a\nb \xC3\xA9");
  // The stored text loses the spaces after the separators but keeps the escapes as they were
  // typed.
  EXPECT_EQ(log.JSONDocument()->Text(), R"({"message":"send","params":{"text":"a\nb \u00e9"}})");
}

// The bytes of a raw TCP console, however they are cut into reads, give every command once
// and in order.
TEST(CommandLog, RemoteBytesSplitIntoCommands) {
  // The stream holds a string value containing braces and an escaped quote, two objects with
  // nothing between them, a CRLF and leading spaces before a bare word, an array with nested
  // brackets, and a final object without a newline.
  const std::string stream = R"({"message":"a", "params":{"text":"} { \" ]"}}{"message":"b"})"
                             "\r\n  HELP\n[1,[2]]\n"
                             R"({"message":"c"})";
  const std::vector<std::string> expected = {R"({"message":"a", "params":{"text":"} { \" ]"}})",
                                             R"({"message":"b"})", "HELP", "[1,[2]]",
                                             R"({"message":"c"})"};
  // Each cut point from 0 to the full size splits the stream into two reads; pending carries the
  // unfinished command from the first call into the second.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string pending;
    std::vector<std::string> commands;
    ASSERT_TRUE(SplitRemoteCommands(pending, stream.substr(0, cut), commands, 1 << 20));
    ASSERT_TRUE(SplitRemoteCommands(pending, stream.substr(cut), commands, 1 << 20));
    EXPECT_EQ(commands, expected);
    EXPECT_TRUE(pending.empty()) << pending;
  }
  // One byte at a time.
  std::string pending;
  std::vector<std::string> commands;
  // A bound of 64 is enough here, because every command in the stream is shorter than 64 bytes.
  for (char c : stream) ASSERT_TRUE(SplitRemoteCommands(pending, std::string(1, c), commands, 64));
  EXPECT_EQ(commands, expected);

  // An incomplete command beyond the bound is dropped; what came before it is kept.
  pending.clear();
  commands.clear();
  // False means the unfinished command grew past the bound; the complete command before it is
  // still delivered, and pending is cleared so the next call starts fresh.
  EXPECT_FALSE(
      SplitRemoteCommands(pending, R"({"a":1}{"b":")" + std::string(100, 'x'), commands, 64));
  EXPECT_EQ(commands, std::vector<std::string>{R"({"a":1})"});
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(SplitRemoteCommands(pending, R"({"c":2})", commands, 64));
  EXPECT_EQ(commands.back(), R"({"c":2})");
}

TEST(CommandLog, NoListeningLineWhenNoServerRuns) {
  RecordingLog log;
  log.serverStarts = false;
  // StartServer is still called once, but because it returns false no listening line is printed.
  log.Initialize({"-server"});
  EXPECT_EQ(log.servers.size(), 1u);
  EXPECT_TRUE(log.lines.empty());
}

// A front end that prints for real.
class PrintingLog : public TqzvCommandLog {
 protected:
  // Only the processing hook is replaced, so DoLog prints to the real standard output.
  void DoProcessJSON() override {}
};

TEST(CommandLog, LinesFromSeveralThreadsNeverInterleave) {
  char path[] = "/tmp/qzv_console_XXXXXX";
  // mkstemp fills in the XXXXXX part of path and opens the new file.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Output buffered earlier is flushed before the redirect, so it does not end up in the temporary
  // file.
  std::fflush(stdout);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  // File descriptor 1 now points at the temporary file; saved keeps the old standard output so it
  // can be restored afterwards.
  dup2(fd, 1);
  PrintingLog log;
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Long lines (beyond any stdio buffer) of one repeated letter per thread.
      const std::string body(9000 + t * 1000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.DoLog(std::to_string(t) + ":" + body);
    });
  for (auto& th : threads) th.join();
  // Flushing after the joins puts every line into the file before standard output is restored.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);

  std::ifstream in(path, std::ios::binary);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_GE(line.size(), 2u);
    // The first character is the thread's digit; one digit is enough because kThreads is 6.
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
    EXPECT_EQ(line,
              std::to_string(t) + ":" + std::string(9000 + t * 1000, static_cast<char>('a' + t)))
        << "line " << count << " is mixed";
  }
  // Six threads times 200 lines gives 1200 whole lines, none lost and none split.
  EXPECT_EQ(count, kThreads * kLines);
  std::remove(path);
}

TEST(CommandLog, StartParameters) {
  using P = std::vector<std::string>;
  struct Case {
    P params;
    bool help, version;
    std::string unknown;
  } cases[] = {
      {{}, false, false, ""},
      {{"-server", "-server.ip", "127.0.0.1", "-server.port", "4000"}, false, false, ""},
      {{"/SERVER", "-Server.Port:12x", "-server.ip:::1"}, false, false, ""},
      {{"-server.port", "abc", "-server.ip", "x"}, false, false, ""},
      {{"--help"}, true, false, ""},
      {{"-h"}, true, false, ""},
      {{"/?", "--version"}, true, true, ""},
      {{"--VERSION"}, false, true, ""},
      {{"-serverx"}, false, false, "-serverx"},
      {{"-server", "4000"}, false, false, "4000"},
      {{"--server.port", "4000"}, false, false, "--server.port"},
      {{"-server.port", "-nope"}, false, false, "-nope"},
      {{"--help", "stray", "-other"}, true, false, "stray"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& p : c.params) shown += p + " ";
    SCOPED_TRACE(shown);
    // A switch's value is taken with the switch, so "-server.port abc" is known. Unknown holds the
    // first argument that is not recognised: "stray", not "-other".
    const TqzvStartRequest r = CheckStartParameters(c.params);
    EXPECT_EQ(r.help, c.help);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.unknown, c.unknown);
  }
}

}  // namespace
}  // namespace qzv
