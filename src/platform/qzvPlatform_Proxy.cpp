/*
 * Opens a tunnel to host and port through an HTTP CONNECT, SOCKS 4, SOCKS 4A or SOCKS 5 proxy,
 * over a stream that is already connected to the proxy. OpenProxyTunnel picks the dialect and runs
 * it through an Exchange, which holds one deadline for the whole negotiation and a buffer of what
 * has been received. The builders and parsers below produce and check the wire bytes and report
 * every refusal or malformed answer by throwing EIdProxyError. Bytes the proxy sent after its
 * answer are kept and handed out first by a PrefixedStream wrapped around the lower stream.
 */
#include "qzvPlatform_Proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Wire values of the SOCKS 4 and SOCKS 5 protocols: version bytes, the CONNECT command, the SOCKS
// 5 authentication methods and address types, and the SOCKS 4 reply code for a granted request.
constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kSocksConnect = 1;
constexpr uint8_t kSocks5NoAuth = 0x00;
constexpr uint8_t kSocks5UserPass = 0x02;
constexpr uint8_t kSocks5NoAcceptable = 0xFF;
constexpr uint8_t kSocks5AtypIPv4 = 1;
constexpr uint8_t kSocks5AtypDomain = 3;
constexpr uint8_t kSocks5AtypIPv6 = 4;
constexpr uint8_t kSocks4Granted = 0x5A;

// Every protocol error in this file leaves through here; [[noreturn]] lets a function such as
// ParseSocks5Method end on a call to it without a return.
[[noreturn]] void Fail(std::string text) {
  throw EIdProxyError(text);
}

// Upper-case digits, high nibble first: 0x5B gives "0x5B" and 10 gives "0x0A".
std::string Hex(uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[b >> 4] + kDigits[b & 15];
}

// Network byte order, high byte first: port 1080 (0x0438) appends 0x04, then 0x38.
void AppendPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

// A host as given, or without the brackets of an IPv6 literal.
std::string BareHost(const std::string& host) {
  // "[]" gives an empty string, which every caller then rejects as an empty target.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// inet_pton takes no brackets, so callers pass a host already stripped by BareHost.
bool IsIPv6Literal(const std::string& host) {
  in6_addr a{};
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// A printable copy of what a proxy said, for an error text: control and non-ASCII bytes become
// "?", and the text is cut at 200 characters.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  return out;
}

const char* Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unassigned reply code";
  }
}

const char* Socks4ReplyText(uint8_t code) {
  switch (code) {
    case 0x5B:
      return "request rejected or failed";
    case 0x5C:
      return "the proxy cannot reach the client's identd";
    case 0x5D:
      return "the client's identd reports a different user id";
    default:
      return "unknown reply code";
  }
}

// Hands out the bytes the proxy sent after its answer before reading from the stream below.
class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(ByteStreamPtr lower, std::string prefix)
      : lower_(std::move(lower)), prefix_(std::move(prefix)) {}
  void Send(std::span<const uint8_t> data) override { lower_->Send(data); }
  // The prefix is served first, at most max bytes per call and without waiting; only once it is
  // used up do calls reach the lower stream with the time-out. With a 10-byte prefix and max 4,
  // calls return 4, 4 and 2 bytes, then read from below.
  size_t Receive(std::string& out, size_t max, int timeoutMs) override {
    if (pos_ < prefix_.size()) {
      const size_t n = std::min(max, prefix_.size() - pos_);
      out.append(prefix_, pos_, n);
      pos_ += n;
      // Frees the prefix's memory once all of it has been handed out, so a long-lived connection
      // does not keep it.
      if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
      return n;
    }
    return lower_->Receive(out, max, timeoutMs);
  }
  // Counts buffered prefix bytes as pending, so a caller that checks before waiting does not block
  // while data is already here.
  bool HasPending() const override { return pos_ < prefix_.size() || lower_->HasPending(); }
  void Close() override { lower_->Close(); }
  bool IsOpen() const override { return lower_->IsOpen(); }
  int Handle() const override { return lower_->Handle(); }

 private:
  ByteStreamPtr lower_;
  std::string prefix_;  // reader-only
  size_t pos_ = 0;      // reader-only
};

// One negotiation over a stream, with one deadline for all of it.
class Exchange {
 public:
  // A timeoutMs of 0 or less means no deadline: every receive then waits with -1. The deadline is
  // fixed here, so all steps of the negotiation share one budget.
  Exchange(ByteStream& s, int timeoutMs)
      : s_(s),
        limited_(timeoutMs > 0),
        deadline_(Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0)) {}

  void Send(const std::string& bytes) {
    s_.Send({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }

  // Appends what arrives (at most max bytes) to buf_; waits until something does.
  void ReceiveSome(size_t max) {
    // The wait is recomputed before each receive: with timeoutMs 5000 and 3200 ms already spent,
    // the next Receive may wait 1800 ms. A receive that returns no bytes just loops again.
    for (;;) {
      int wait = -1;
      if (limited_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) Fail(msg::kProxyTimeout);
        wait = static_cast<int>(left);
      }
      try {
        if (s_.Receive(buf_, max, wait) > 0) return;
      } catch (const EIdConnClosedGracefully&) {
        // A proxy that closes in the middle of its answer becomes a proxy error rather than a
        // closed-connection error.
        Fail(msg::kProxyClosed);
      }
    }
  }

  // Exactly n bytes, taken from what was received.
  std::string Read(size_t n) {
    while (buf_.size() < n) ReceiveSome(n - buf_.size());
    // ReceiveSome is asked only for the missing count, so a SOCKS read does not pull in bytes that
    // come after the reply; whatever extra stays in buf_ is what OpenProxyTunnel hands on.
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Lets the HTTP path scan and trim the answer in place, and OpenProxyTunnel move out the
  // leftover bytes.
  std::string& Buffer() { return buf_; }

 private:
  ByteStream& s_;
  const bool limited_;
  const Clock::time_point deadline_;
  std::string buf_;
};

// Receives in chunks of up to 4096 bytes until FindHttpAnswerEnd finds the empty line ending the
// header block, or throws once maxAnswerBytes is reached without one.
void HttpTunnel(Exchange& x, const ProxyTunnelOptions& o, const std::string& host, uint16_t port) {
  x.Send(BuildHttpConnectRequest(host, port, o.username, o.password));
  std::optional<size_t> end;
  while (!(end = FindHttpAnswerEnd(x.Buffer(), o.maxAnswerBytes))) x.ReceiveSome(4096);
  std::string status;
  const int code = ParseHttpProxyStatus(std::string_view(x.Buffer()).substr(0, *end), status);
  // Some proxies answer a CONNECT with wrong credentials with 401 instead of 407.
  if (code == 407 || (code == 401 && !o.username.empty()))
    Fail((o.username.empty() ? msg::kProxyAuthRequired : msg::kProxyAuthFailed) + status);
  // Any 2xx status opens the tunnel: 200 passes, while 302 or 503 fail with the printable status
  // line appended.
  if (code < 200 || code > 299) Fail(msg::kProxyRefused + status);
  // Only the answer's header block is dropped; bytes after it are already the tunnel's data.
  x.Buffer().erase(0, *end);
}

// Socks4 sends a 4-byte address and resolves a name here; Socks4A leaves ipv4 empty so that the
// name itself goes to the proxy.
void Socks4Tunnel(Exchange& x, const ProxyTunnelOptions& o, const std::string& host,
                  uint16_t port) {
  std::optional<std::array<uint8_t, 4>> ipv4;
  if (o.kind == ProxyKind::Socks4) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
      // SOCKS 4 carries an address only: the name is resolved here.
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        Fail(msg::kProxyNoIPv4 + Printable(host) + ".");
      // The hints ask for IPv4 only, so ai_addr is a sockaddr_in; the first result is the one
      // used.
      a = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
      freeaddrinfo(list);
    }
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &a, 4);
    ipv4 = bytes;
  }
  x.Send(BuildSocks4Request(ipv4, host, port, o.username));
  // A SOCKS 4 reply has a fixed size of 8 bytes.
  CheckSocks4Reply(x.Read(8));
}

void Socks5Tunnel(Exchange& x, const ProxyTunnelOptions& o, const std::string& host,
                  uint16_t port) {
  const bool withPassword = !o.username.empty();
  // Built first: a request that cannot be sent fails before any byte goes out.
  const std::string connect = BuildSocks5Connect(host, port);
  const std::string auth = withPassword ? BuildSocks5Auth(o.username, o.password) : std::string();
  x.Send(BuildSocks5Greeting(withPassword));
  // The proxy picks the method; the user/password sub-negotiation runs only when it picks 0x02,
  // which ParseSocks5Method accepts only when a username was given.
  if (ParseSocks5Method(x.Read(2), withPassword) == kSocks5UserPass) {
    x.Send(auth);
    CheckSocks5AuthReply(x.Read(2));
  }
  x.Send(connect);
  // The first 5 bytes hold the address type and, for a name, its length, from which
  // Socks5ReplyLength gives the full size: an IPv4 reply is 10 bytes, so 5 more are read; a 7-byte
  // name gives 14, so 9 more.
  std::string reply = x.Read(5);
  reply += x.Read(Socks5ReplyLength(reply) - 5);
  CheckSocks5Reply(reply);
}

}  // namespace

// --- pure parts ----------------------------------------------------------------------------

std::string HttpConnectAuthority(const std::string& host, uint16_t port) {
  // Refuses bytes that could alter the request line or header: controls, space, non-ASCII and URI
  // delimiters. A colon passes only inside an IPv6 literal, which gets its brackets back: "::1" or
  // "[::1]" with 8080 gives "[::1]:8080", "host1" with 443 gives "host1:443", and "a:b" fails.
  const std::string bare = BareHost(host);
  if (bare.empty()) Fail(std::string(msg::kProxyBadTarget) + "empty host.");
  for (char c : bare) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::strchr("/?#@[]\\\"<>{}|^`", c) != nullptr)
      Fail(msg::kProxyBadTarget + Printable(bare) + ".");
  }
  const bool v6 = IsIPv6Literal(bare);
  if (!v6 && bare.find(':') != std::string::npos)
    Fail(msg::kProxyBadTarget + Printable(bare) + ".");
  return (v6 ? "[" + bare + "]" : bare) + ":" + std::to_string(port);
}

std::string BuildHttpConnectRequest(const std::string& host, uint16_t port,
                                    const std::string& username, const std::string& password) {
  // The Host header repeats the request's authority.
  const std::string authority = HttpConnectAuthority(host, port);
  std::string r = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!username.empty()) {
    // RFC 7617: a user id holding ":" cannot be told apart from the password.
    if (username.find(':') != std::string::npos) Fail(msg::kProxyBadCredentials);
    // Basic credentials are the Base64 form of "username:password"; with an empty username no
    // header is sent at all.
    const std::string pair = username + ":" + password;
    r += "Proxy-Authorization: Basic " +
         EncodeBase64Bytes({reinterpret_cast<const uint8_t*>(pair.data()), pair.size()}) + "\r\n";
  }
  r += "\r\n";
  return r;
}

// For "HTTP/1.1 200 OK\r\n\r\n" (19 bytes) the first LF is at 16, bytes 17 and 18 are CR LF, so
// the end is 19. An end found beyond maxBytes, or maxBytes bytes with no end, throws; otherwise
// nullopt asks for more input.
std::optional<size_t> FindHttpAnswerEnd(std::string_view data, size_t maxBytes) {
  // The block ends at the first empty line; lines end at LF with an optional CR before it.
  for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
    const size_t next = lf + 1;
    if (next < data.size() && data[next] == '\n') {
      if (next + 1 > maxBytes) break;
      return next + 1;
    }
    if (next + 1 < data.size() && data[next] == '\r' && data[next + 1] == '\n') {
      if (next + 2 > maxBytes) break;
      return next + 2;
    }
  }
  if (data.size() >= maxBytes)
    Fail(msg::kProxyAnswerTooLarge + std::to_string(maxBytes) + " bytes.");
  return std::nullopt;
}

// Reads only the first line, and sets statusLine to its printable form before any check, so a
// failure can quote it. "HTTP/1.1 407 Proxy Authentication Required" gives 407; "HTTP/1.1 200",
// exactly 12 characters with no reason, is accepted.
int ParseHttpProxyStatus(std::string_view block, std::string& statusLine) {
  std::string_view line = block.substr(0, block.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  statusLine = Printable(line);
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' '))
    Fail(msg::kProxyBadAnswer + statusLine);
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') Fail(msg::kProxyBadAnswer + statusLine);
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Layout: version, command, port, 4 address bytes, the NUL-terminated user id, then for SOCKS 4A
// the NUL-terminated name. A NUL inside the user id or the name would end it early, so either one
// is refused.
std::string BuildSocks4Request(std::optional<std::array<uint8_t, 4>> ipv4, const std::string& host,
                               uint16_t port, const std::string& userId) {
  if (userId.find('\0') != std::string::npos) Fail(msg::kProxyBadCredentials);
  std::string r;
  r.push_back(static_cast<char>(kSocks4Version));
  r.push_back(static_cast<char>(kSocksConnect));
  AppendPort(r, port);
  if (ipv4) {
    r.append(reinterpret_cast<const char*>(ipv4->data()), 4);
  } else {
    // SOCKS 4A: 0.0.0.x (x not 0) says that the name follows the user id.
    r.append("\0\0\0\1", 4);
  }
  r += userId;
  r.push_back('\0');
  if (!ipv4) {
    const std::string bare = BareHost(host);
    if (bare.empty() || bare.find('\0') != std::string::npos)
      Fail(msg::kProxyBadTarget + Printable(bare) + ".");
    r += bare;
    r.push_back('\0');
  }
  return r;
}

// Only the version and the code are checked; the port and address that follow are ignored.
void CheckSocks4Reply(std::string_view reply) {
  if (reply.size() != 8) Fail(std::string(msg::kProxyBadAnswer) + "short SOCKS 4 reply.");
  const auto version = static_cast<uint8_t>(reply[0]);
  // The reply version is 0; some proxies put the request's 4 there.
  if (version != 0 && version != kSocks4Version) Fail(msg::kProxySocksVersion + Hex(version) + ".");
  const auto code = static_cast<uint8_t>(reply[1]);
  if (code != kSocks4Granted)
    Fail(msg::kProxySocksFailed + Hex(code) + " (" + Socks4ReplyText(code) + ").");
}

// Offers no authentication alone, or no authentication and user/password when a username is set.
std::string BuildSocks5Greeting(bool withPassword) {
  std::string r;
  r.push_back(static_cast<char>(kSocks5Version));
  if (withPassword) {
    r.push_back(2);
    r.push_back(static_cast<char>(kSocks5NoAuth));
    r.push_back(static_cast<char>(kSocks5UserPass));
  } else {
    r.push_back(1);
    r.push_back(static_cast<char>(kSocks5NoAuth));
  }
  return r;
}

// Accepts only a method that was offered in the greeting; 0xFF means the proxy accepted none of
// them.
uint8_t ParseSocks5Method(std::string_view reply, bool withPassword) {
  if (reply.size() != 2) Fail(std::string(msg::kProxyBadAnswer) + "short SOCKS 5 method reply.");
  const auto version = static_cast<uint8_t>(reply[0]);
  if (version != kSocks5Version) Fail(msg::kProxySocksVersion + Hex(version) + ".");
  const auto method = static_cast<uint8_t>(reply[1]);
  if (method == kSocks5NoAcceptable) Fail(msg::kProxySocksNoMethod);
  if (method == kSocks5NoAuth || (withPassword && method == kSocks5UserPass)) return method;
  Fail(msg::kProxySocksMethod + Hex(method) + ".");
}

// Each length fits in one byte, hence the 255 limit; an empty password is allowed, an empty
// username is not.
std::string BuildSocks5Auth(const std::string& username, const std::string& password) {
  if (username.empty() || username.size() > 255 || password.size() > 255)
    Fail(msg::kProxyBadCredentials);
  std::string r;
  r.push_back(1);  // RFC 1929 sub-negotiation version
  r.push_back(static_cast<char>(username.size()));
  r += username;
  r.push_back(static_cast<char>(password.size()));
  r += password;
  return r;
}

// The sub-negotiation answers version 1 and status 0 for success; any other status means the
// credentials were refused.
void CheckSocks5AuthReply(std::string_view reply) {
  if (reply.size() != 2)
    Fail(std::string(msg::kProxyBadAnswer) + "short SOCKS 5 authentication reply.");
  const auto version = static_cast<uint8_t>(reply[0]);
  if (version != 1) Fail(msg::kProxySocksVersion + Hex(version) + " (authentication).");
  if (reply[1] != 0)
    Fail(std::string(msg::kProxyAuthFailed) + "status " + Hex(static_cast<uint8_t>(reply[1])) +
         ".");
}

std::string BuildSocks5Connect(const std::string& host, uint16_t port) {
  const std::string bare = BareHost(host);
  std::string r;
  r.push_back(static_cast<char>(kSocks5Version));
  r.push_back(static_cast<char>(kSocksConnect));
  // Reserved byte, always 0.
  r.push_back(0);
  in_addr a4{};
  in6_addr a6{};
  // Numeric addresses go as raw bytes in the network order inet_pton gives; anything else goes as
  // a name prefixed by its length, so at most 255 bytes.
  if (inet_pton(AF_INET, bare.c_str(), &a4) == 1) {
    r.push_back(static_cast<char>(kSocks5AtypIPv4));
    r.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
    r.push_back(static_cast<char>(kSocks5AtypIPv6));
    r.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    if (bare.empty() || bare.size() > 255 || bare.find('\0') != std::string::npos)
      Fail(msg::kProxyBadTarget + Printable(bare) + ".");
    r.push_back(static_cast<char>(kSocks5AtypDomain));
    r.push_back(static_cast<char>(bare.size()));
    r += bare;
  }
  AppendPort(r, port);
  return r;
}

// Sizes are 4 header bytes, the address and 2 port bytes; for a name, head[4] is its length, so a
// 7-byte name gives 4 + 1 + 7 + 2 = 14.
size_t Socks5ReplyLength(std::string_view head) {
  if (head.size() < 5) Fail(std::string(msg::kProxyBadAnswer) + "short SOCKS 5 reply.");
  const auto version = static_cast<uint8_t>(head[0]);
  if (version != kSocks5Version) Fail(msg::kProxySocksVersion + Hex(version) + ".");
  const auto atyp = static_cast<uint8_t>(head[3]);
  switch (atyp) {
    case kSocks5AtypIPv4:
      return 4 + 4 + 2;
    case kSocks5AtypIPv6:
      return 4 + 16 + 2;
    case kSocks5AtypDomain:
      return 4 + 1 + static_cast<uint8_t>(head[4]) + 2;
    default:
      // A refusal may come with any address; say why the proxy refused rather than guess.
      if (head[1] != 0) CheckSocks5Reply(head);
      Fail(msg::kProxySocksAddressType + Hex(atyp) + ".");
  }
}

void CheckSocks5Reply(std::string_view reply) {
  // Needs only the version and code bytes, which also lets Socks5ReplyLength call it on the 5-byte
  // head.
  if (reply.size() < 2) Fail(std::string(msg::kProxyBadAnswer) + "short SOCKS 5 reply.");
  const auto code = static_cast<uint8_t>(reply[1]);
  if (code != 0) Fail(msg::kProxySocksFailed + Hex(code) + " (" + Socks5ReplyText(code) + ").");
}

// --- the tunnel --------------------------------------------------------------------------------

ByteStreamPtr OpenProxyTunnel(ByteStreamPtr lower, const ProxyTunnelOptions& options,
                              const std::string& host, uint16_t port) {
  std::string rest;
  try {
    Exchange x(*lower, options.timeoutMs);
    switch (options.kind) {
      case ProxyKind::HTTP:
        HttpTunnel(x, options, host, port);
        break;
      case ProxyKind::Socks4:
      case ProxyKind::Socks4A:
        Socks4Tunnel(x, options, host, port);
        break;
      case ProxyKind::Socks5:
        Socks5Tunnel(x, options, host, port);
        break;
    }
    // The bytes the Exchange read past the proxy's answer, moved out before x goes out of scope.
    rest = std::move(x.Buffer());
  } catch (...) {
    // A failed negotiation, including a builder refusing the target, closes the stream below
    // before the error propagates.
    lower->Close();
    throw;
  }
  // With nothing left over, the lower stream is returned as it is, without a wrapper.
  if (rest.empty()) return lower;
  return std::make_unique<PrefixedStream>(std::move(lower), std::move(rest));
}

}  // namespace qzv::platform
