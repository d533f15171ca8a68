// Standard input, one line at a time, for the console shell. When standard input is a terminal
// the line is read with line editing (cursor keys, history recall, characters of the locale's
// encoding) and the lines typed are kept in a history file under the user's home, so they can
// be recalled in a later run. Piped input is read as it is: no prompt, no escape codes, the
// same lines in and out.
//
// Threads: the console's main thread reads. While it waits for a typed line, lines printed by
// other threads (WriteConsoleLine) are handed to it: it prints them above the prompt and
// redraws the line being edited. Interrupt (SIGINT, SIGTERM) may be called from a signal
// handler.
#pragma once

#include <string>
#include <string_view>

namespace qzv {

class TqzvLineInput {
 public:
  // historyFile: where the history is kept ("" = $HOME/.qzvSTOMPClient_history; no history
  // when there is no home). Decides once whether standard input is a terminal.
  explicit TqzvLineInput(std::string historyFile = "");
  ~TqzvLineInput();
  TqzvLineInput(const TqzvLineInput&) = delete;
  TqzvLineInput& operator=(const TqzvLineInput&) = delete;

  // The next line without its line end (nor a CR before it); false at the end of the input or
  // once Interrupt was called.
  bool ReadLine(std::string& line);
  bool Interactive() const { return FInteractive; }
  // The input has ended (not interrupted).
  bool AtEnd() const { return FAtEnd; }
  // Waits until Interrupt is called (at once when it was already).
  void WaitForInterrupt();
  // Ends ReadLine and WaitForInterrupt. Async-signal-safe: a signal handler may call it.
  static void Interrupt();

  // A line that carries a secret (a password, passcode, token or authorization value, or a URL
  // with a user name or password in it) is never written to the history file; it can still be
  // recalled within the same run.
  static bool HoldsSecret(std::string_view line);
  // At most this many lines are kept in the file.
  static constexpr int kHistoryLines = 1000;

 private:
  void LoadHistory();
  void Remember(const std::string& line);
  bool ReadPiped(std::string& line);
  bool ReadTyped(std::string& line);
  // Reads the wake pipe; true when an interrupt was among what it held.
  static bool DrainWake();

  bool FInteractive = false;
  bool FAtEnd = false;
  bool FInterrupted = false;
  std::string FHistoryFile;
  std::string FLastLine;  // the previous line entered, not added to the history twice
  std::string FPending;   // piped input read past the line handed out
};

}  // namespace qzv
