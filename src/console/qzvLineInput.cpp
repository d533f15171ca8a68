#include "qzvLineInput.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

namespace qzv {

namespace {

std::string DefaultHistoryFile() {
  const char* home = std::getenv("HOME");
  std::string dir = home ? home : "";
  if (dir.empty()) {
    if (const passwd* pw = getpwuid(getuid())) dir = pw->pw_dir ? pw->pw_dir : "";
  }
  if (dir.empty()) return {};
  return dir + "/.qzvSTOMPClient_history";
}

std::string LowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

TqzvLineInput::TqzvLineInput(std::string historyFile) {
  FInteractive = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
  if (!FInteractive) return;
  FHistoryFile = historyFile.empty() ? DefaultHistoryFile() : std::move(historyFile);
  rl_readline_name = "qzvSTOMPClient";
  // No file-name completion on TAB: the commands are JSON, not paths.
  rl_inhibit_completion = 1;
  using_history();
  stifle_history(kHistoryLines);
  LoadHistory();
}

TqzvLineInput::~TqzvLineInput() {
  if (FInteractive) clear_history();
}

bool TqzvLineInput::HoldsSecret(std::string_view line) {
  const std::string lower = LowerASCII(line);
  for (const char* word : {"pass", "secret", "token", "authorization", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

void TqzvLineInput::LoadHistory() {
  if (FHistoryFile.empty()) return;
  std::ifstream in(FHistoryFile, std::ios::binary);
  if (!in) return;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  in.close();
  const size_t first = lines.size() > kHistoryLines ? lines.size() - kHistoryLines : 0;
  for (size_t i = first; i < lines.size(); ++i) add_history(lines[i].c_str());
  if (!lines.empty()) FLastLine = lines.back();
  if (first > 0) {
    // Keep the file bounded: rewrite it with the lines kept, readable by the owner only.
    const std::string tmp = FHistoryFile + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text;
    for (size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (ok)
      ::rename(tmp.c_str(), FHistoryFile.c_str());
    else
      ::unlink(tmp.c_str());
  }
}

void TqzvLineInput::Remember(const std::string& line) {
  if (line.empty() || line == FLastLine) return;
  FLastLine = line;
  add_history(line.c_str());
  if (FHistoryFile.empty() || HoldsSecret(line)) return;
  // Appended at once, so lines typed before a crash or a kill are kept too.
  const int fd = ::open(FHistoryFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string entry = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, entry.data(), entry.size());
  ::close(fd);
}

bool TqzvLineInput::ReadLine(std::string& line) {
  if (!FInteractive) {
    if (!std::getline(std::cin, line)) return false;
    // A CR before the LF belongs to the line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  char* text = readline("> ");
  if (!text) return false;  // end of input (Ctrl-D on an empty line)
  line = text;
  std::free(text);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Remember(line);
  return true;
}

}  // namespace qzv
