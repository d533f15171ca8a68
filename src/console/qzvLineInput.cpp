#include "qzvLineInput.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "qzvCommand.h"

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

// Wakes the reading thread: kWakeInterrupt from Interrupt (a signal handler), kWakeLines when
// lines wait to be printed above the prompt. Made before main, so a handler finds it ready.
int gWake[2] = {-1, -1};
constexpr char kWakeInterrupt = 'S';
constexpr char kWakeLines = 'L';
struct WakePipe {
  WakePipe() {
    if (::pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) gWake[0] = gWake[1] = -1;
  }
} gWakePipe;

void Wake(char what) {
  if (gWake[1] < 0) return;
  [[maybe_unused]] ssize_t n = ::write(gWake[1], &what, 1);
}

// The typed line of the line editor's callback (main thread only).
bool gTypedDone = false;
bool gTypedEnd = false;
std::string gTyped;

void OnTypedLine(char* text) {
  gTypedDone = true;
  if (text == nullptr) {
    gTypedEnd = true;
    return;
  }
  gTyped = text;
  std::free(text);
}

// Lines printed by other threads while the prompt is shown. Guarded by the console's output
// lock: the sink runs under it, and the main thread prints them under it.
std::vector<std::string> gHeldLines;

void HoldLine(std::string_view line) {
  gHeldLines.emplace_back(line);
  Wake(kWakeLines);
}

constexpr char kPrompt[] = "> ";

// Columns the UTF-8 text takes on the terminal (wide characters two, invalid bytes one each).
size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  std::mbstate_t state{};
  for (size_t i = 0; i < text.size();) {
    wchar_t wc = 0;
    const size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
      state = {};
      ++width;
      ++i;
      continue;
    }
    const int w = ::wcwidth(wc);
    width += w > 0 ? static_cast<size_t>(w) : 0;
    i += n;
  }
  return width;
}

// How many rows the cursor is below the first row of the prompt: a line longer than the
// terminal is wide wraps, and the line editor puts the cursor at the start of the next row as
// soon as a row is full.
int CursorRowsBelowPrompt() {
  int cols = 0;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) cols = ws.ws_col;
  if (cols <= 0) {
    int rows = 0;
    rl_get_screen_size(&rows, &cols);
  }
  if (cols <= 0) return 0;
  const std::string_view line = rl_line_buffer != nullptr ? rl_line_buffer : "";
  const size_t point = std::min(static_cast<size_t>(std::max(rl_point, 0)), line.size());
  return static_cast<int>((DisplayWidth(kPrompt) + DisplayWidth(line.substr(0, point))) /
                          static_cast<size_t>(cols));
}

// Prints the held lines above the prompt and redraws the prompt with the line being edited.
// Every row the prompt and its line take is emptied first, not only the cursor's.
// REQUIRES: the console's output lock.
void PrintHeldLines() {
  if (gHeldLines.empty()) return;
  std::string out;
  if (const int up = CursorRowsBelowPrompt(); up > 0) out = "\x1b[" + std::to_string(up) + "A";
  out += "\r\x1b[J";  // from the prompt's first row to the end of the screen, emptied
  for (const std::string& l : gHeldLines) {
    out += l;
    out += '\n';
  }
  gHeldLines.clear();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  rl_forced_update_display();
}

// True for a URL with a user name or password before its host ("scheme://user:pass@host").
bool HoldsURLCredentials(std::string_view line) {
  for (size_t at = line.find("://"); at != std::string_view::npos; at = line.find("://", at + 3)) {
    const size_t from = at + 3;
    const size_t end = line.find_first_of("/?#\" \\", from);
    const std::string_view authority =
        line.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    if (authority.find('@') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

TqzvLineInput::TqzvLineInput(std::string historyFile) {
  FInteractive = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
  if (!FInteractive) return;
  // The line editor reads and shows characters in the locale's encoding (UTF-8 on a UTF-8
  // terminal), not byte by byte.
  std::setlocale(LC_CTYPE, "");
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

void TqzvLineInput::Interrupt() {
  Wake(kWakeInterrupt);
}

bool TqzvLineInput::DrainWake() {
  bool interrupted = false;
  char buf[64];
  for (;;) {
    const ssize_t n = gWake[0] < 0 ? -1 : ::read(gWake[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == kWakeInterrupt) interrupted = true;
  }
  return interrupted;
}

void TqzvLineInput::WaitForInterrupt() {
  while (!FInterrupted) {
    pollfd p{gWake[0], POLLIN, 0};
    if (gWake[0] < 0) return;
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (DrainWake()) FInterrupted = true;
  }
}

bool TqzvLineInput::HoldsSecret(std::string_view line) {
  const std::string lower = LowerASCII(line);
  for (const char* word : {"pass", "secret", "token", "authorization", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  return HoldsURLCredentials(line);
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
  if (FInterrupted || (FAtEnd && FPending.empty())) return false;
  const bool got = FInteractive ? ReadTyped(line) : ReadPiped(line);
  if (!got) return false;
  // A CR before the LF belongs to the line end.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (FInteractive) Remember(line);
  return true;
}

bool TqzvLineInput::ReadPiped(std::string& line) {
  for (;;) {
    const size_t lf = FPending.find('\n');
    if (lf != std::string::npos) {
      line.assign(FPending, 0, lf);
      FPending.erase(0, lf + 1);
      return true;
    }
    if (FAtEnd) {
      if (FPending.empty()) return false;
      line = std::move(FPending);  // the last line, without a line end
      FPending.clear();
      return true;
    }
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {gWake[0], POLLIN, 0}};
    if (::poll(p, gWake[0] < 0 ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      FAtEnd = true;
      continue;
    }
    if ((p[1].revents & POLLIN) != 0 && DrainWake()) {
      FInterrupted = true;
      return false;
    }
    if (p[0].revents == 0) continue;
    char buf[65536];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0)
      FPending.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
      FAtEnd = true;
  }
}

bool TqzvLineInput::ReadTyped(std::string& line) {
  gTypedDone = false;
  gTypedEnd = false;
  gTyped.clear();
  rl_callback_handler_install(kPrompt, OnTypedLine);
  // From now on lines of other threads come here, to be printed above the prompt.
  SetConsoleLineSink(HoldLine);
  bool interrupted = false;
  while (!gTypedDone) {
    RunUnderConsoleOutputLock(PrintHeldLines);
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {gWake[0], POLLIN, 0}};
    if (::poll(p, gWake[0] < 0 ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      gTypedEnd = true;
      break;
    }
    if ((p[1].revents & POLLIN) != 0 && DrainWake()) {
      interrupted = true;
      break;
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) rl_callback_read_char();
  }
  rl_callback_handler_remove();
  RunUnderConsoleOutputLock([] {
    if (!gTypedDone) {
      // Interrupted while a line was being typed: the lines below start on a row of their own.
      std::fputs("\n", stdout);
    }
    SetConsoleLineSink(nullptr);
    for (const std::string& l : gHeldLines) {
      std::fwrite(l.data(), 1, l.size(), stdout);
      std::fputc('\n', stdout);
    }
    gHeldLines.clear();
    std::fflush(stdout);
  });
  if (interrupted) {
    FInterrupted = true;
    return false;
  }
  if (gTypedEnd) {
    FAtEnd = true;
    return false;
  }
  line = std::move(gTyped);
  return true;
}

}  // namespace qzv
