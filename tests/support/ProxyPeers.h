// Real proxies for the tunnel tests, each started on a free loopback port with its own config in
// a temporary folder and stopped by its PID: tinyproxy (HTTP CONNECT, optional Basic
// authentication), microsocks (SOCKS 5, optional user name and password), danted (SOCKS 4).
// Their output goes to a log file in that folder, so a chatty proxy never blocks on a full pipe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Process.h"

namespace qzv::test {

// A loopback port that was free a moment ago (bound to port 0, then released): for programs
// that cannot be told to take port 0 themselves.
inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// True once something accepts TCP connections on 127.0.0.1:port.
inline bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

inline bool HaveProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

class ProxyPeer {
 public:
  enum class Kind { Tinyproxy, Microsocks, Dante };

  // user empty: no authentication. Throws when the proxy does not come up.
  ProxyPeer(Kind kind, const std::string& user = "", const std::string& password = "") {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "qzv-proxy-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The port is chosen free and then taken by the proxy: another process may take it in
    // between, so a proxy that does not come up is tried again on a fresh port.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreeLoopbackPort();
      std::vector<std::string> argv = Command(kind, user, password);
      std::string line;
      for (auto& a : argv) line += "'" + a + "' ";
      proc_.Start({"bash", "-c", "exec " + line + ">'" + dir_ + "/log' 2>&1"});
      if (WaitUntilListening()) return;
      proc_.Kill();
    }
    throw std::runtime_error("proxy did not start; log: " + Log());
  }
  ~ProxyPeer() {
    proc_.Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t Port() const { return port_; }
  // The proxy's own process (the shell that starts it replaces itself with the proxy).
  pid_t Pid() const { return proc_.Pid(); }
  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static const char* Program(Kind kind) {
    switch (kind) {
      case Kind::Tinyproxy:
        return "tinyproxy";
      case Kind::Microsocks:
        return "microsocks";
      case Kind::Dante:
        return "danted";
    }
    return "";
  }

 private:
  std::vector<std::string> Command(Kind kind, const std::string& user,
                                   const std::string& password) {
    const std::string port = std::to_string(port_);
    switch (kind) {
      case Kind::Tinyproxy: {
        std::ofstream c(dir_ + "/tinyproxy.conf");
        c << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Warning\nMaxClients 50\n"
          << "Allow 127.0.0.1\n";
        if (!user.empty()) c << "BasicAuth " << user << " " << password << "\n";
        return {"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"};
      }
      case Kind::Microsocks: {
        std::vector<std::string> a{"microsocks", "-i", "127.0.0.1", "-p", port};
        if (!user.empty()) a.insert(a.end(), {"-u", user, "-P", password});
        return a;
      }
      case Kind::Dante: {
        std::ofstream c(dir_ + "/danted.conf");
        c << "logoutput: stderr\n"
          << "internal: 127.0.0.1 port = " << port << "\n"
          << "external: 127.0.0.1\n"
          << "clientmethod: none\nsocksmethod: none\n"
          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
          << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
        return {"danted", "-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid", "-N", "1"};
      }
    }
    return {};
  }

  // Waits (up to 10 s) for the proxy to accept connections, or for it to end.
  bool WaitUntilListening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port_)) return true;
      if (proc_.Wait(std::chrono::milliseconds(20))) return false;  // it ended
    }
    return false;
  }

  ChildProcess proc_;
  std::string dir_;
  uint16_t port_ = 0;
};

}  // namespace qzv::test
