// A console front end whose printed lines are kept for the test, with waits on them. The
// client's events print from its threads: the destructor ends the client before the lines go.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "EventRecorder.h"

namespace qzv::test {

template <class FrontEnd>
class CapturedFrontEnd : public FrontEnd {
 public:
  ~CapturedFrontEnd() override { this->ShutdownWSClient(); }
  void DoLog(const std::string& Text) override { lines_.Add(Text); }

  std::vector<std::string> Lines() { return lines_.Events(); }
  // Waits for a line equal to line.
  bool WaitFor(const std::string& line,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return lines_.WaitExact(line, timeout);
  }
  bool WaitPrefix(const std::string& prefix,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return lines_.WaitFor(prefix, timeout).has_value();
  }
  size_t Count(const std::string& line) { return lines_.CountExact(line); }
  void Clear() { lines_.Clear(); }
  std::string Dump() {
    std::string out;
    for (auto& s : Lines()) out += s + "\n";
    return out;
  }

 private:
  EventRecorder lines_;
};

}  // namespace qzv::test
