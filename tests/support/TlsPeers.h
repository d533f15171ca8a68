// TLS test helpers: throwaway certificates made once per test process, a plain socket
// ByteStream (socketpair or loopback connect) to run TLS over, and `openssl s_server` started on
// a free loopback port and stopped by its PID.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Process.h"
#include "qzvBase_Exceptions.h"
#include "qzvPlatform_SSPI.h"
#include "qzvPlatform_Stream.h"

namespace qzv::test {

// The password of the encrypted test keys (client-enc.key, client.p12).
inline constexpr char kTestKeyPassword[] = "qzv-test-pass";

// The folder with the certificates of scripts/make-test-certs.sh: made once in the build folder
// (test-certs/, shared by every test process; parallel first runs race harmlessly, one rename
// wins) and reused, or in a temporary folder removed at exit when the build folder is not
// writable.
class TestCerts {
 public:
  static const std::string& Dir() {
    static TestCerts certs;
    return certs.dir_;
  }
  static std::string Path(const std::string& name) { return Dir() + "/" + name; }

 private:
  TestCerts() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string shared = BinaryDir() + "/test-certs";
    if (fs::exists(shared + "/client.p12", ec)) {
      dir_ = shared;
      return;
    }
    std::string tmpl = BinaryDir() + "/test-certs.tmp-XXXXXX";
    bool inBuild = mkdtemp(tmpl.data()) != nullptr;
    if (!inBuild) {
      tmpl = "/tmp/qzv-tls-certs-XXXXXX";
      if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    }
    Make(tmpl);
    if (inBuild) {
      fs::rename(tmpl, shared, ec);  // fails when another process was first: use theirs
      if (ec) fs::remove_all(tmpl, ec);
      dir_ = shared;
    } else {
      dir_ = tmpl;
      removeAtExit_ = true;
    }
  }
  ~TestCerts() {
    std::error_code ec;
    if (removeAtExit_) std::filesystem::remove_all(dir_, ec);
  }
  static void Make(const std::string& dir) {
    ChildProcess p;
    p.Start({"bash", SourceDir() + "/scripts/make-test-certs.sh", dir, kTestKeyPassword}, "", true);
    p.ReadAll(std::chrono::seconds(60));
    auto rc = p.Wait(std::chrono::seconds(60));
    if (!rc || *rc != 0) throw std::runtime_error("make-test-certs.sh failed");
  }
  std::string dir_;
  bool removeAtExit_ = false;
};

// A connected stream socket as a ByteStream, for tests. Close from another thread wakes a
// blocked Receive (shutdown makes poll return), which then throws EIdClosedSocket.
class FdStream final : public platform::ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override {
    Close();
    ::close(fd_);
  }
  void Send(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      if (closed_) throw EIdClosedSocket("Disconnected.");
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (closed_) throw EIdClosedSocket("Disconnected.");
        throw EIdSocketError(std::string("send: ") + std::strerror(errno));
      }
      off += static_cast<size_t>(n);
    }
  }
  size_t Receive(std::string& out, size_t max, int timeoutMs) override {
    if (closed_) throw EIdClosedSocket("Disconnected.");
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (closed_) throw EIdClosedSocket("Disconnected.");
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) return 0;
      throw EIdSocketError(std::string("poll: ") + std::strerror(errno));
    }
    size_t old = out.size();
    out.resize(old + max);
    ssize_t n = ::recv(fd_, out.data() + old, max, 0);
    out.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (closed_) throw EIdClosedSocket("Disconnected.");
    if (n == 0) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return 0;
      throw EIdSocketError(std::string("recv: ") + std::strerror(errno));
    }
    return static_cast<size_t>(n);
  }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  bool IsOpen() const override { return !closed_; }
  int Handle() const override { return fd_; }

  // Half-close (FIN) without closing, to act as a peer that just stops.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Sends raw bytes regardless of the layers above.
  void SendRaw(const std::string& s) {
    Send({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

inline std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>> StreamPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::runtime_error("socketpair failed");
  return {std::make_unique<FdStream>(sv[0]), std::make_unique<FdStream>(sv[1])};
}

inline std::unique_ptr<FdStream> ConnectLoopback(uint16_t port, bool ipv6 = false) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    throw std::runtime_error("connect to loopback port " + std::to_string(port) + " failed");
  }
  return std::make_unique<FdStream>(fd);
}

// `openssl s_server` on 127.0.0.1 (or [::1]) and a port the system picks, with the given
// certificate and extra options (e.g. {"-rev"}, {"-tls1_2"}, {"-Verify", "1", "-CAfile", ...}).
// Its standard input stays open: in the default mode a line typed there is sent to the client,
// and "q" ends the connection with close_notify.
class OpenSslServer {
 public:
  explicit OpenSslServer(const std::vector<std::string>& extra,
                         const std::string& cert = "server.crt",
                         const std::string& key = "server.key", bool ipv6 = false) {
    std::vector<std::string> argv{"openssl", "s_server",
                                  "-accept", ipv6 ? "[::1]:0" : "127.0.0.1:0",
                                  "-cert",   TestCerts::Path(cert),
                                  "-key",    TestCerts::Path(key)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.Start(argv, "", true);
    auto line = proc_.WaitForLine("ACCEPT", std::chrono::seconds(20), &seen_);
    if (!line) throw std::runtime_error("openssl s_server did not start");
    port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  uint16_t Port() const { return port_; }
  ChildProcess& Process() { return proc_; }
  // Waits for a line of the server's output containing needle.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return proc_.WaitForLine(needle, t, &seen_).has_value();
  }
  const std::vector<std::string>& Seen() const { return seen_; }
  void Stop() { proc_.Kill(); }

 private:
  ChildProcess proc_;
  uint16_t port_ = 0;
  std::vector<std::string> seen_;
};

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A small client engine over the security-support stand-in, following the handshake loop and
// buffering rules of a real engine: a receive buffer that keeps "extra" bytes for the next call,
// more reads only on "continue" or "incomplete message", a decrypted-data buffer handed out
// piece by piece, records encrypted into one header|data|trailer buffer.
class SspiClientSession {
 public:
  using Status = platform::sspi::SecStatus;
  using CredentialsPtr = std::shared_ptr<platform::sspi::Credentials>;
  // Called on "incomplete credentials"; returns the credentials to go on with (null: give up).
  using CredentialsHook = std::function<CredentialsPtr(platform::sspi::SecurityContext&)>;

  explicit SspiClientSession(platform::ByteStream& io) : io_(io) {}

  Status Handshake(const std::string& target, const platform::sspi::CredentialsConfig& cfg,
                   const std::vector<std::string>& alpn = {}, CredentialsHook onIncomplete = {}) {
    Status s = platform::sspi::AcquireCredentialsHandle(cfg, cred_);
    if (platform::sspi::IsError(s)) return s;
    std::vector<uint8_t> alpnBytes = platform::sspi::BuildApplicationProtocolsBuffer(alpn);
    std::vector<platform::sspi::SecBuffer> in;
    if (!alpn.empty())
      in.push_back(platform::sspi::SecBuffer::Of(platform::sspi::BufferType::ApplicationProtocols,
                                                 alpnBytes.data(), alpnBytes.size()));
    std::vector<platform::sspi::SecBuffer> out{
        platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Token)};
    s = platform::sspi::InitializeSecurityContext(cred_, ctx_, target, kFlags, in, out);
    if (s != Status::ContinueNeeded) return s;
    SendToken(out[0]);
    bool read = true;
    for (;;) {
      if (read && !ReadMore()) return Status::ErrorInternalError;
      std::vector<platform::sspi::SecBuffer> in2{
          platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Token, recv_.data(),
                                        recv_.size()),
          platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Empty)};
      std::vector<platform::sspi::SecBuffer> out2{
          platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Token)};
      s = platform::sspi::InitializeSecurityContext(cred_, ctx_, target, kFlags, in2, out2);
      statuses.push_back(s);
      SendToken(out2[0]);
      if (in2[1].type == platform::sspi::BufferType::Extra && in2[1].size)
        recv_ = recv_.substr(recv_.size() - in2[1].size);
      else if (s != Status::ErrorIncompleteMessage)
        recv_.clear();
      if (s == Status::ContinueNeeded || s == Status::ErrorIncompleteMessage) {
        read = true;
        continue;
      }
      if (s == Status::IncompleteCredentials) {
        CredentialsPtr next = onIncomplete ? onIncomplete(*ctx_) : cred_;
        if (!next) return s;
        cred_ = next;
        read = false;
        continue;
      }
      if (platform::sspi::IsError(s) || s == Status::Ok) return s;
      read = false;
    }
  }

  void Send(const std::string& text) {
    platform::sspi::StreamSizes sz;
    if (platform::sspi::QueryStreamSizes(*ctx_, sz) != Status::Ok)
      throw std::runtime_error("no stream sizes");
    std::vector<uint8_t> buf(sz.header + sz.maximumMessage + sz.trailer);
    for (size_t off = 0; off < text.size();) {
      size_t n = std::min<size_t>(sz.maximumMessage, text.size() - off);
      std::memcpy(buf.data() + sz.header, text.data() + off, n);
      std::vector<platform::sspi::SecBuffer> m{
          platform::sspi::SecBuffer::Of(platform::sspi::BufferType::StreamHeader, buf.data(),
                                        sz.header),
          platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Data, buf.data() + sz.header,
                                        n),
          platform::sspi::SecBuffer::Of(platform::sspi::BufferType::StreamTrailer,
                                        buf.data() + sz.header + n, sz.trailer),
          platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Empty)};
      Status s = platform::sspi::EncryptMessage(*ctx_, m);
      if (s != Status::Ok)
        throw std::runtime_error("platform::sspi::EncryptMessage returns " +
                                 platform::sspi::StatusHex(s));
      io_.Send({buf.data(), m[0].size + m[1].size + m[2].size});
      off += n;
    }
  }

  // Appends decrypted bytes to out; returns Ok, or the status that ended the session
  // (ContextExpired on close_notify, an error, or ErrorInternalError when nothing arrived).
  Status Receive(std::string& out) {
    for (;;) {
      Status s;
      bool incomplete = false;
      for (;;) {
        if (recv_.empty() || incomplete) {
          if (!ReadMore()) return Status::ErrorInternalError;
        }
        std::vector<platform::sspi::SecBuffer> m{
            platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Data, recv_.data(),
                                          recv_.size()),
            platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Empty),
            platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Empty),
            platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Empty)};
        s = platform::sspi::DecryptMessage(*ctx_, m);
        statuses.push_back(s);
        incomplete = s == Status::ErrorIncompleteMessage;
        if (incomplete) continue;
        if (s == Status::ContextExpired || platform::sspi::IsError(s)) return s;
        std::string extra;
        for (size_t i = 1; i < 4; ++i) {
          if (m[i].type == platform::sspi::BufferType::Data)
            out.append(reinterpret_cast<char*>(m[i].data), m[i].size);
          if (m[i].type == platform::sspi::BufferType::Extra)
            extra.assign(reinterpret_cast<char*>(m[i].data), m[i].size);
        }
        recv_ = extra;
        break;
      }
      if (s == Status::Renegotiate) {
        std::vector<platform::sspi::SecBuffer> in{
            platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Token, recv_.data(),
                                          recv_.size()),
            platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Empty)};
        std::vector<platform::sspi::SecBuffer> o{
            platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Token)};
        Status r = platform::sspi::InitializeSecurityContext(cred_, ctx_, "", kFlags, in, o);
        SendToken(o[0]);
        if (platform::sspi::IsError(r)) return r;
      }
      if (!out.empty()) return Status::Ok;
    }
  }

  // Sends close_notify (the shutdown control token, then one more handshake step).
  void Shutdown() {
    platform::sspi::ApplyControlToken(*ctx_, platform::sspi::ControlToken::Shutdown);
    std::vector<platform::sspi::SecBuffer> in{
        platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Token),
        platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Empty)};
    std::vector<platform::sspi::SecBuffer> o{
        platform::sspi::SecBuffer::Of(platform::sspi::BufferType::Token)};
    platform::sspi::InitializeSecurityContext(cred_, ctx_, "", kFlags, in, o);
    SendToken(o[0]);
  }

  platform::sspi::SecurityContext& Context() { return *ctx_; }
  int reads = 0;                 // socket reads so far
  std::vector<Status> statuses;  // every handshake-step and decrypt status, in order

 private:
  static constexpr uint32_t kFlags = 0xC11C;
  bool ReadMore() {
    try {
      size_t n = io_.Receive(recv_, 65536, 5000);
      ++reads;
      return n > 0;
    } catch (const Exception&) {
      return false;
    }
  }
  void SendToken(platform::sspi::SecBuffer& t) {
    if (t.size) io_.Send({t.data, t.size});
    t.allocated.clear();
    t.size = 0;
  }
  platform::ByteStream& io_;
  CredentialsPtr cred_;
  platform::sspi::SecurityContextPtr ctx_;
  std::string recv_;
};

}  // namespace qzv::test
