// What a terminal of a given size shows after a program's output: enough of an xterm for the
// line editor's output (printable characters with automatic wrap at the right margin, CR, LF,
// BS, and the CSI sequences for cursor moves and erasing). Other escape sequences are skipped.
// Each UTF-8 character takes one cell.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qzv::test {

class TerminalScreen {
 public:
  TerminalScreen(int rows, int cols)
      : rows_(rows), cols_(cols), cells_(rows, std::vector<std::string>(cols, " ")) {}

  void Feed(std::string_view bytes) {
    for (char c : bytes) FeedByte(static_cast<unsigned char>(c));
  }

  // One row's text, without trailing blanks.
  std::string Row(int r) const {
    std::string text;
    for (const auto& cell : cells_[r]) text += cell;
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  // Every row, one per line, without trailing blanks.
  std::string Text() const {
    std::string text;
    for (int r = 0; r < rows_; ++r) text += Row(r) + "\n";
    return text;
  }
  // Every row padded to the full width and put end to end: a line that wrapped over several
  // rows reads as one piece here.
  std::string Joined() const {
    std::string text;
    for (const auto& row : cells_)
      for (const auto& cell : row) text += cell;
    return text;
  }
  int CursorRow() const { return row_; }
  int CursorCol() const { return col_; }

 private:
  void FeedByte(unsigned char c) {
    if (state_ == State::Escape) {
      if (c == '[') {
        state_ = State::Csi;
        params_.clear();
      } else if (c == ']') {
        state_ = State::Osc;
      } else if (c == '(' || c == ')') {
        state_ = State::Charset;
      } else {
        state_ = State::Text;  // ESC =, ESC >, ...: nothing on the screen
      }
      return;
    }
    if (state_ == State::Charset) {
      state_ = State::Text;
      return;
    }
    if (state_ == State::Osc) {
      if (c == 0x07) state_ = State::Text;
      if (c == 0x1b) state_ = State::Escape;
      return;
    }
    if (state_ == State::Csi) {
      if ((c >= '0' && c <= '9') || c == ';' || c == '?' || c == '>') {
        params_ += static_cast<char>(c);
        return;
      }
      state_ = State::Text;
      Csi(static_cast<char>(c));
      return;
    }
    if (c == 0x1b) {
      state_ = State::Escape;
    } else if (c == '\r') {
      col_ = 0;
      pendingWrap_ = false;
    } else if (c == '\n') {
      LineFeed();
    } else if (c == '\b') {
      if (col_ > 0) --col_;
      pendingWrap_ = false;
    } else if (c == '\t') {
      col_ = std::min(cols_ - 1, (col_ / 8 + 1) * 8);
    } else if (c >= 0x20 && c != 0x7f) {
      if ((c & 0xC0) == 0x80) {  // a continuation octet joins the cell before
        if (lastCell_ != nullptr) *lastCell_ += static_cast<char>(c);
        return;
      }
      if (pendingWrap_) {
        col_ = 0;
        LineFeed();
      }
      cells_[row_][col_] = std::string(1, static_cast<char>(c));
      lastCell_ = &cells_[row_][col_];
      if (col_ == cols_ - 1)
        pendingWrap_ = true;
      else
        ++col_;
    }
  }

  void LineFeed() {
    pendingWrap_ = false;
    lastCell_ = nullptr;
    if (row_ < rows_ - 1) {
      ++row_;
      return;
    }
    cells_.erase(cells_.begin());
    cells_.emplace_back(cols_, " ");
  }

  // The index-th numeric parameter (def when absent or 0).
  int Param(size_t index, int def) const {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
      start = params_.find(';', start);
      if (start == std::string::npos) return def;
      ++start;
    }
    int value = 0;
    bool any = false;
    for (size_t i = start; i < params_.size() && params_[i] >= '0' && params_[i] <= '9'; ++i) {
      value = value * 10 + (params_[i] - '0');
      any = true;
    }
    return any && value > 0 ? value : def;
  }

  void Csi(char final) {
    lastCell_ = nullptr;
    if (!params_.empty() && (params_[0] == '?' || params_[0] == '>')) return;  // modes
    pendingWrap_ = false;
    switch (final) {
      case 'A':
        row_ = std::max(0, row_ - Param(0, 1));
        break;
      case 'B':
        row_ = std::min(rows_ - 1, row_ + Param(0, 1));
        break;
      case 'C':
        col_ = std::min(cols_ - 1, col_ + Param(0, 1));
        break;
      case 'D':
        col_ = std::max(0, col_ - Param(0, 1));
        break;
      case 'G':
        col_ = std::min(cols_ - 1, Param(0, 1) - 1);
        break;
      case 'H':
      case 'f':
        row_ = std::min(rows_ - 1, Param(0, 1) - 1);
        col_ = std::min(cols_ - 1, Param(1, 1) - 1);
        break;
      case 'K': {
        const int mode = params_.empty() ? 0 : Param(0, 0);
        const int from = mode == 0 ? col_ : 0;
        const int to = mode == 1 ? col_ + 1 : cols_;
        for (int i = from; i < to; ++i) cells_[row_][i] = " ";
        break;
      }
      case 'J': {
        const int mode = params_.empty() ? 0 : Param(0, 0);
        if (mode == 0) {
          for (int i = col_; i < cols_; ++i) cells_[row_][i] = " ";
          for (int r = row_ + 1; r < rows_; ++r) cells_[r].assign(cols_, " ");
        } else if (mode == 2) {
          for (auto& row : cells_) row.assign(cols_, " ");
        }
        break;
      }
      default:
        break;  // colours and the rest change nothing that is shown as text
    }
  }

  enum class State { Text, Escape, Csi, Osc, Charset };
  int rows_, cols_;
  std::vector<std::vector<std::string>> cells_;
  int row_ = 0, col_ = 0;
  bool pendingWrap_ = false;
  std::string* lastCell_ = nullptr;
  State state_ = State::Text;
  std::string params_;
};

}  // namespace qzv::test
