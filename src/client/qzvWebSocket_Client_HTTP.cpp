/*
 * Performs one HTTP/1.1 GET for the client's side requests and reads the whole answer into memory,
 * optionally through a proxy and a TLS layer. HttpGet connects, adds a proxy tunnel and a TLS
 * stream as needed, and sends the request with Connection: close. It then reads the header lines,
 * checks the status with ParseStatus, and hands the rest to ReadBody. ReadBody chooses chunked,
 * length-delimited or read-until-close framing. Body and header sizes are capped by the request's
 * MaxBodyBytes and MaxHeaderBytes.
 */
#include "qzvWebSocket_Client_HTTP.h"

#include <arpa/inet.h>

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvPlatform_IOHandler.h"
#include "qzvPlatform_Proxy.h"
#include "qzvPlatform_Socket.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

platform::ProxyKind KindOf(TwsProxy t) {
  switch (t) {
    case TwsProxy::pxyHTTP:
      return platform::ProxyKind::HTTP;
    case TwsProxy::pxySocks4:
      return platform::ProxyKind::Socks4;
    case TwsProxy::pxySocks4A:
      return platform::ProxyKind::Socks4A;
    case TwsProxy::pxySocks5:
      return platform::ProxyKind::Socks5;
  }
  return platform::ProxyKind::HTTP;
}

bool IsIPv6(const std::string& host) {
  in6_addr a{};
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Strips only spaces and tabs, the whitespace allowed around header values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void TooLarge(size_t max) {
  throw EIdException(std::string(msg::kHeaderTooLarge) + std::to_string(max));
}

void ReadBody(platform::IOHandler& io, const std::vector<std::string>& headers,
              const TqzvHTTPGetRequest& r, std::string& body) {
  std::optional<size_t> length;
  bool chunked = false;
  for (const auto& h : headers) {
    const size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = Trim(std::string_view(h).substr(0, colon));
    const std::string_view value = Trim(std::string_view(h).substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
      size_t n = 0;
      if (value.empty()) throw EIdException(std::string(msg::kHttpBadAnswer) + h);
      for (char c : value) {
        // Checking n before each digit keeps it from overflowing. With MaxBodyBytes 4096, the
        // value 99999 throws at its fifth digit, because n is already 9999 by then.
        if (c < '0' || c > '9' || n > r.MaxBodyBytes)
          throw EIdException(std::string(msg::kHttpBadAnswer) + h);
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      length = n;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      // The answer is chunked when the value ends in "chunked" in any letter case, as in "gzip,
      // chunked". When a header repeats, the last one decides.
      chunked = value.size() >= 7 && EqualsNoCase(value.substr(value.size() - 7), "chunked");
    }
  }
  // Chunked framing is used even when a Content-Length was also sent.
  if (chunked) {
    for (;;) {
      const std::string line = io.ReadLn(-2, 1024);
      size_t n = 0;
      size_t i = 0;
      // Reads hex digits up to the first other character, so an extension after the size is
      // ignored: "1A;x" gives 26.
      for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
        if (n > r.MaxBodyBytes) TooLarge(r.MaxBodyBytes);
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        n = n * 16 + static_cast<size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      }
      if (i == 0) throw EIdException(std::string(msg::kHttpBadAnswer) + "chunk size");
      if (n == 0) break;
      if (body.size() + n > r.MaxBodyBytes) TooLarge(r.MaxBodyBytes);
      io.ReadBytes(body, n);
      // Consumes the line end that follows each chunk's data.
      io.ReadLn(-2, 0);
    }
    // Trailer lines up to the empty line.
    std::vector<std::string> trailer;
    io.Capture(trailer, r.MaxHeaderBytes);
    return;
  }
  if (length) {
    // With MaxBodyBytes 4096, a Content-Length of 5000 passes the digit check but is refused here.
    if (*length > r.MaxBodyBytes) TooLarge(r.MaxBodyBytes);
    io.ReadBytes(body, *length);
    return;
  }
  // Neither: the body ends when the server closes the connection (the request said close).
  for (;;) {
    // Takes whatever is buffered, then checks the cap. A graceful close ends the body. A wait that
    // reaches the read timeout with neither data nor a close throws.
    io.ReadBufferedBytes(body, SIZE_MAX);
    if (body.size() > r.MaxBodyBytes) TooLarge(r.MaxBodyBytes);
    if (io.ClosedGracefully()) return;
    if (!io.CheckForDataOnSource(io.ReadTimeout()) && !io.ClosedGracefully())
      throw EIdReadTimeout(msg::kReadTimeout);
  }
}

// HTTP/1.x SP 3DIGIT [SP reason]
int ParseStatus(const std::string& line) {
  // Accepts "HTTP/1.1 404", exactly twelve characters, or a longer line with a space at index 12
  // before the reason; either gives 404.
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' '))
    throw EIdException(std::string(msg::kHttpBadAnswer) + line.substr(0, 200));
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9')
      throw EIdException(std::string(msg::kHttpBadAnswer) + line.substr(0, 200));
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

}  // namespace

std::string PercentEncodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Unreserved characters pass unchanged. Every other byte becomes % followed by two uppercase
    // hex digits, so a space becomes %20 and a slash %2F.
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

TqzvHTTPGetAnswer HttpGet(const TqzvHTTPGetRequest& r) {
  const TqzvWSProxy_Options& proxy = r.Proxy;
  const bool viaProxy = proxy.Enabled();
  if (viaProxy && (proxy.Host().empty() || proxy.Port() <= 0 || proxy.Port() > 65535))
    throw EIdProxyError(msg::kClientProxyAddress);
  if (r.TLS && !r.TLSLayer)
    throw EIdOSSLError(std::string(msg::kTLSContextFailed) + "no TLS handler");
  // A plain request through an HTTP proxy goes to the proxy in absolute form; everything else
  // runs through a tunnel of the proxy's own kind.
  const bool absoluteForm = viaProxy && proxy.ProxyType() == TwsProxy::pxyHTTP && !r.TLS;

  // The socket goes to the proxy when one is enabled, else to the target. Only an IPv6 literal
  // selects IPv6; any other host, including a name, is dialled as IPv4.
  platform::ConnectOptions co;
  co.host = viaProxy ? proxy.Host() : r.Host;
  co.port = viaProxy ? static_cast<uint16_t>(proxy.Port()) : r.Port;
  co.ipVersion =
      IsIPv6(co.host) ? platform::TIdIPVersion::Id_IPv6 : platform::TIdIPVersion::Id_IPv4;
  co.connectTimeoutMs = r.ConnectTimeout;
  auto socket = platform::TcpSocket::Connect(co);
  // A raw pointer to the socket is kept before ownership moves into the stream, so the IO handler
  // can still reach the socket beneath any tunnel or TLS layers.
  platform::TcpSocket* binding = socket.get();
  platform::ByteStreamPtr stream = std::move(socket);
  if (viaProxy && !absoluteForm) {
    platform::ProxyTunnelOptions o;
    o.kind = KindOf(proxy.ProxyType());
    o.username = proxy.Username();
    o.password = proxy.Password();
    o.timeoutMs = r.ReadTimeout;
    o.maxAnswerBytes = r.MaxHeaderBytes;
    stream = platform::OpenProxyTunnel(std::move(stream), o, r.Host, r.Port);
  }
  // TLS is added after the tunnel, so it runs with the target host rather than with the proxy.
  if (r.TLS) stream = r.TLSLayer(std::move(stream), r.Host, r.Port);

  const std::string authority = platform::HttpConnectAuthority(r.Host, r.Port);
  std::string req =
      "GET " + (absoluteForm ? "http://" + authority + r.Path : r.Path) + " HTTP/1.1\r\n";
  req += "Host: " + authority + "\r\n";
  req += "User-Agent: " + r.UserAgent + "\r\n";
  // Connection: close is what lets ReadBody treat a body with no length and no chunking as ending
  // at the server's close.
  req += "Accept: */*\r\nConnection: close\r\n";
  // Proxy credentials go in a header only in absolute form; a tunnel receives them through its
  // options instead.
  if (absoluteForm && !proxy.Username().empty()) {
    const std::string pair = proxy.Username() + ":" + proxy.Password();
    req += "Proxy-Authorization: Basic " +
           EncodeBase64Bytes({reinterpret_cast<const uint8_t*>(pair.data()), pair.size()}) + "\r\n";
  }
  req += "\r\n";

  platform::IOHandler io;
  io.SetReadTimeout(r.ReadTimeout > 0 ? r.ReadTimeout : -1);
  io.Open(std::move(stream), binding);
  // Closes the handler on every exit from here on, including throws while writing, parsing the
  // status or reading the body.
  struct Closer {
    platform::IOHandler& io;
    ~Closer() { io.Close(); }
  } closer{io};
  io.Write(req);

  std::vector<std::string> lines;
  io.Capture(lines, r.MaxHeaderBytes);
  if (lines.empty()) throw EIdException(std::string(msg::kHttpBadAnswer) + "no status line");
  TqzvHTTPGetAnswer out;
  out.StatusLine = lines.front();
  out.Status = ParseStatus(out.StatusLine);
  // Any status outside 2xx throws, with the status line as its message, before the body is read.
  if (out.Status < 200 || out.Status > 299) throw EIdException(out.StatusLine);
  lines.erase(lines.begin());
  ReadBody(io, lines, r, out.Body);
  return out;
}

}  // namespace qzv
