// Child processes for tests: real peers (Node scripts, openssl, the console program itself)
// started with pipes to their standard input and output, read line by line with deadlines,
// and stopped by their PID when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qzv::test {

inline std::string SourceDir() {
  if (const char* s = std::getenv("QZV_SOURCE_DIR")) return s;
#ifdef QZV_SOURCE_DIR
  return QZV_SOURCE_DIR;
#else
  return ".";
#endif
}

inline std::string BinaryDir() {
  if (const char* s = std::getenv("QZV_BINARY_DIR")) return s;
#ifdef QZV_BINARY_DIR
  return QZV_BINARY_DIR;
#else
  return ".";
#endif
}

// True when the test run demands every real peer (CI): a missing peer then fails the test
// instead of skipping it.
inline bool PeersRequired() {
  const char* s = std::getenv("QZV_REQUIRE_PEERS");
  return s && std::string(s) == "1";
}

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  // Starts argv[0] (looked up on PATH) with stdin and stdout piped; stderr goes to stderr
  // unless mergeStderr, in which case it joins stdout. cwd may be empty.
  void Start(const std::vector<std::string>& argv, const std::string& cwd = "",
             bool mergeStderr = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    // posix_spawn, not fork: the tests start children while server threads run, and a forked
    // child that allocates before exec can hang for ever on an allocator lock another thread
    // held at the fork (seen under the sanitizers' allocators).
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  pid_t Pid() const { return pid_; }

  void Write(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(stdin_, text.data() + off, text.size() - off);
      if (n <= 0) throw std::runtime_error("write to child failed");
      off += static_cast<size_t>(n);
    }
  }
  void WriteLine(const std::string& line) { Write(line + "\n"); }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Next line of the child's output without its line end, or nullopt at the deadline or at
  // the end of its output.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        // Consumed lines are dropped in bulk, so a long output is not copied once per line.
        if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {
          buffer_.erase(0, pos_);
          pos_ = 0;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0)
        eof_ = true;
      else
        buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads lines until one contains needle; returns it, or nullopt at the deadline. Every line
  // read on the way is appended to seen when given.
  std::optional<std::string> WaitForLine(
      const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10),
      std::vector<std::string>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = ReadLine(left);
      if (!line) return std::nullopt;
      if (seen) seen->push_back(*line);
      if (line->find(needle) != std::string::npos) return line;
    }
  }

  // All remaining output until the child closes it (or the deadline).
  std::vector<std::string> ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = ReadLine(left);
      if (!line) break;
      lines.push_back(*line);
    }
    if (buffer_.size() > pos_ && eof_) {
      lines.push_back(buffer_.substr(pos_));
      buffer_.clear();
      pos_ = 0;
    }
    return lines;
  }

  // Waits for the child to end; returns its exit code (128+signal when killed), or nullopt at
  // the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (pid_ <= 0) return exitCode_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Stops the child by its PID (TERM, then KILL) and reaps it.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!Wait(std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(3));
      }
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool eof_ = false;
  std::string buffer_;
  size_t pos_ = 0;  // buffer_ before pos_ has been handed out
  std::optional<int> exitCode_;
};

// A Node script from tests/peers that prints "LISTENING <port>" when ready.
class NodePeer {
 public:
  // script: file name in tests/peers (e.g. "ws-peer.js"); args: its options.
  explicit NodePeer(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"node", SourceDir() + "/tests/peers/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_.Start(argv, SourceDir() + "/tests/peers");
    auto line = proc_.WaitForLine("LISTENING", std::chrono::seconds(20));
    if (!line) throw std::runtime_error("node peer " + script + " did not start");
    port_ = static_cast<uint16_t>(std::stoi(line->substr(line->find(' ') + 1)));
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path = "/", const std::string& scheme = "ws") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Stop() { proc_.Kill(); }
  ChildProcess& Process() { return proc_; }

 private:
  ChildProcess proc_;
  uint16_t port_ = 0;
};

}  // namespace qzv::test
