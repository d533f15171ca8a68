// Standard input, one line at a time, for the console shell. When standard input is a terminal
// the line is read with line editing (cursor keys, history recall) and the lines typed are
// kept in a history file under the user's home, so they can be recalled in a later run. Piped
// input is read as it is: no prompt, no escape codes, the same lines in and out.
//
// Threads: the console's main thread only. Lines printed meanwhile by other threads go straight
// to standard output (WriteConsoleLine) and may appear in the middle of a line being edited.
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

  // The next line without its line end (nor a CR before it); false at the end of the input.
  bool ReadLine(std::string& line);
  bool Interactive() const { return FInteractive; }

  // A line that carries a secret (a password, passcode, token or authorization value) is never
  // written to the history file; it can still be recalled within the same run.
  static bool HoldsSecret(std::string_view line);
  // At most this many lines are kept in the file.
  static constexpr int kHistoryLines = 1000;

 private:
  void LoadHistory();
  void Remember(const std::string& line);

  bool FInteractive = false;
  std::string FHistoryFile;
  std::string FLastLine;  // the previous line entered, not added to the history twice
};

}  // namespace qzv
