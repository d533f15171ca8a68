// The console program (qzvSTOMPClient from the build tree) with its pipes, for program tests:
// command lines in, event lines out, and the STOMP start-up most tests begin with (open a URL,
// wait for the connect line).
//
//   test::ConsoleProgram con;                       // --quiet: only JSON lines on stdout
//   auto connected = con.OpenStomp(test::BrokerURL());
//   con.Line(test::StompCommand("send", R"("destination":"/queue/a", "text":"t")"));
//   int code = con.End();
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"

namespace qzv::test {

inline std::string OpenCommand(const std::string& url) {
  return R"({"message":"open", "params":{"url": ")" + url + R"("}})";
}
// A STOMP command line; params is the inside of its "params" object (none when empty).
inline std::string StompCommand(const std::string& word, const std::string& params = "") {
  return "{\"message\":\"" + word + "\", \"protocol\":\"stomp\"" +
         (params.empty() ? "" : ", \"params\":{" + params + "}") + "}";
}

class ConsoleProgram {
 public:
  using Lines = std::vector<std::string>;

  // The program with these start switches. With quiet false, the banner (the lines before the
  // first prompt-free output) is read and left out of Seen.
  explicit ConsoleProgram(const std::vector<std::string>& params = {}, bool quiet = true) {
    std::vector<std::string> argv{BinaryDir() + "/qzvSTOMPClient"};
    if (quiet) argv.emplace_back("--quiet");
    argv.insert(argv.end(), params.begin(), params.end());
    child_.Start(argv);
    if (!quiet)
      for (int i = 0; i < kBannerLines; ++i) child_.ReadLine(std::chrono::seconds(5));
  }

  // A program still running ends as at the end of its input (bounded; then it is killed).
  ~ConsoleProgram() {
    child_.CloseStdin();
    child_.Wait(std::chrono::seconds(10));
  }
  ConsoleProgram(const ConsoleProgram&) = delete;
  ConsoleProgram& operator=(const ConsoleProgram&) = delete;

  void Line(const std::string& line) { child_.WriteLine(line); }
  // The next line that holds part; every line read on the way is kept in Seen().
  std::optional<std::string> WaitFor(const std::string& part,
                                     std::chrono::milliseconds t = std::chrono::seconds(20)) {
    return child_.WaitForLine(part, t, &seen_);
  }
  // True when a line read so far holds part, or the next one that does arrives in time (for
  // lines whose order against others is not fixed, such as a receipt and a message).
  bool Saw(const std::string& part, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return Count(part) > 0 || WaitFor(part, t).has_value();
  }
  // The lines read so far that hold part.
  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : seen_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Opens url and waits for the STOMP connect line, which it returns (nullopt when another
  // line ended the wait: an error or the disconnect line, or nothing came in time).
  std::optional<std::string> OpenStomp(const std::string& url,
                                       std::chrono::milliseconds t = std::chrono::seconds(20)) {
    Line(OpenCommand(url));
    const auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = WaitFor("\"event\": \"", left);
      if (!line) return std::nullopt;
      if (line->rfind(R"({"event": "connect", "protocol": "stomp")", 0) == 0) return line;
      if (line->find("\"event\": \"error\"") != std::string::npos ||
          line->find("\"event\": \"disconnect\"") != std::string::npos)
        return std::nullopt;
    }
  }
  // Ends the input and collects the rest of the output and the exit code (-1: still running
  // at the deadline).
  int End(std::chrono::milliseconds t = std::chrono::seconds(20)) {
    child_.CloseStdin();
    for (auto& l : child_.ReadAll(t)) seen_.push_back(l);
    auto code = child_.Wait(t);
    return code ? *code : -1;
  }
  const Lines& Seen() const { return seen_; }
  ChildProcess& Child() { return child_; }

 private:
  static constexpr int kBannerLines = 5;
  ChildProcess child_;
  Lines seen_;
};

}  // namespace qzv::test
