/*
 * Implements an HTTP/1.1 client: an incremental response reader, URL parsing and redirect
 * resolution, and TqzvIdHTTP, which builds requests, opens direct, proxied or TLS connections and
 * follows redirects. Get and Post call Request, which runs the redirect loop and calls RequestOnce
 * for each hop. RequestOnce builds the head, including any bearer token from TokenHeader, and
 * passes it to SendAndRead. SendAndRead keeps one connection per origin, opens new ones through
 * Open, and feeds received bytes to a TqzvHTTPResponseReader until Done. Token state is held in a
 * shared TokenState that the token component's handlers reach only through a weak_ptr.
 */
#include "qzvHTTP_Client.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "qzvBase_Helpers.h"
#include "qzvHTTP_JWT_Client.h"
#include "qzvHTTP_Messages.h"
#include "qzvPlatform_Proxy.h"
#include "qzvPlatform_Socket.h"
#include "qzvPlatform_TLS.h"
#include "qzvTCP_Client.h"
#include "qzvWebSocket_Helpers.h"

namespace qzv {

namespace {

// Reports CR, LF or NUL, any of which would let a method, header name or value split the request
// head into extra lines.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// These are the only codes that are followed; 300 and 304 are returned to the caller as they are.
bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string OriginOf(const TqzvHTTPURL& u) {
  return std::string(u.TLS ? "https://" : "http://") + u.Host + ":" + std::to_string(u.Port);
}

// Brackets a host containing ':' (an IPv6 literal) and leaves out the scheme's default port, so
// host ::1 over TLS on 8443 gives "[::1]:8443".
std::string HostHeader(const TqzvHTTPURL& u) {
  std::string h = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  if (u.Port != (u.TLS ? 443 : 80)) h += ":" + std::to_string(u.Port);
  return h;
}

// The whole text must be digits. from_chars stops at "12a" before the 'a' and rejects a sign on an
// unsigned type, and an overflow sets an error code, so each of these returns false.
bool ParseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string TqzvHTTPResponse::Header(std::string_view name) const {
  // Linear search ignoring case, where the first matching header wins; an absent header and an
  // empty one both give "".
  for (const auto& [n, v] : Headers)
    if (SameTextIgnoreCase(n, name)) return v;
  return {};
}

// Throws on any malformed line. On success it either leaves the state at Head for an interim
// answer or sets FResponse, FKeepAlive and the body mode.
void TqzvHTTPResponseReader::ParseHead(std::string_view head) {
  // head: the status line and header lines, without the final empty line.
  TqzvHTTPResponse r;
  size_t pos = 0;
  // Splits on CRLF. The last line may lack one because the caller strips the final blank line, and
  // pos jumps past the end so the next call returns false.
  auto nextLine = [&](std::string_view& line) {
    if (pos >= head.size()) return false;
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    line = head.substr(pos, e - pos);
    pos = e + 2;
    return true;
  };
  std::string_view status;
  // For "HTTP/1.1 200 OK", indexes 0-7 hold the version, 8 a space, 9-11 the code and 13 onwards
  // the reason, so 12 characters is the shortest valid line.
  if (!nextLine(status) || status.size() < 12 || status.substr(0, 7) != "HTTP/1." ||
      status[8] != ' ')
    throw EIdException(msg::kHTTPBadResponse);
  uint64_t code = 0;
  // The code must be exactly three digits in 100..999, followed either by the end of the line or
  // by a space before the reason text.
  if (!ParseDecimal(status.substr(9, 3), code) || code < 100 || code > 999 ||
      (status.size() > 12 && status[12] != ' '))
    throw EIdException(msg::kHTTPBadResponse);
  r.StatusCode = static_cast<int>(code);
  r.StatusText = status.size() > 13 ? std::string(status.substr(13)) : std::string();
  // Only a minor version of '0' counts as HTTP/1.0; any other digit gets the 1.1 keep-alive rule.
  const bool http10 = status[7] == '0';
  std::string_view line;
  while (nextLine(line)) {
    const size_t colon = line.find(':');
    // No name, a folded continuation line or blanks before the colon: not a header we trust.
    if (colon == 0 || colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t' ||
        line[colon - 1] == ' ' || line[colon - 1] == '\t')
      throw EIdException(msg::kHTTPBadResponse);
    // The name is kept verbatim and the value trimmed; repeated names are kept in order.
    r.Headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(TrimText(line.substr(colon + 1))));
  }
  const int c = r.StatusCode;
  // FResponse is left untouched and FLine was already cleared, so the next header block is read as
  // if it were the first.
  if (c >= 100 && c < 200) {
    // An interim answer (100 Continue, 103 Early Hints): the real one follows.
    FState = State::Head;
    return;
  }
  FResponse = std::move(r);
  const std::string connection = LowerCaseASCII(FResponse.Header("Connection"));
  // HTTP/1.0 persists only when keep-alive is named, and 1.1 persists unless close appears; the
  // test is a substring search, so "keep-alive, close" on 1.1 closes.
  FKeepAlive = http10 ? connection.find("keep-alive") != std::string::npos
                      : connection.find("close") == std::string::npos;
  const std::string te = LowerCaseASCII(FResponse.Header("Transfer-Encoding"));
  // Every Content-Length line must agree (RFC 7230 section 3.3.3).
  bool haveLength = false;
  uint64_t length = 0;
  // Lines "10" and "10" pass, while "10" and "12", or a non-digit value, throw.
  for (const auto& [n, v] : FResponse.Headers) {
    if (!SameTextIgnoreCase(n, "Content-Length")) continue;
    uint64_t l = 0;
    if (!ParseDecimal(v, l) || (haveLength && l != length))
      throw EIdException(msg::kHTTPBadResponse);
    haveLength = true;
    length = l;
  }
  // HEAD answers, 204 and 304 have no body whatever their headers say, so the lengths above are
  // checked but never read.
  if (FHead || c == 204 || c == 304) {
    FState = State::Done;
  } else if (!te.empty()) {
    // Chunked must be the last coding; anything else runs to the close. A length given next to
    // a transfer coding is ignored and the connection is not reused.
    const bool chunked = te.size() >= 7 && te.substr(te.size() - 7) == "chunked";
    if (haveLength) FKeepAlive = false;
    if (chunked) {
      FState = State::ChunkSize;
    } else {
      FState = State::UntilClose;
      FKeepAlive = false;
    }
  } else if (haveLength) {
    // The declared length is checked against FMaxBody before any body byte arrives.
    if (length > FMaxBody) throw EIdException(msg::kHTTPBodyTooLarge);
    FRemaining = length;
    FState = length == 0 ? State::Done : State::Fixed;
  } else {
    FState = State::UntilClose;
    FKeepAlive = false;
  }
}

void TqzvHTTPResponseReader::AppendBody(std::string_view data) {
  // One cap serves the fixed, chunked and until-close bodies alike.
  if (FResponse.Body.size() + data.size() > FMaxBody) throw EIdException(msg::kHTTPBodyTooLarge);
  FResponse.Body.append(data);
}

// Returns the number of bytes consumed. It stops at Done and leaves later bytes unconsumed, and
// any split of the stream into pieces gives the same result.
size_t TqzvHTTPResponseReader::Feed(std::string_view data) {
  size_t used = 0;
  if (!data.empty()) FStarted = true;
  while (used < data.size() && FState != State::Done) {
    std::string_view rest = data.substr(used);
    switch (FState) {
      case State::Head: {
        // Look for the blank line, also across the previous piece's end.
        const size_t keep = FLine.size() < 3 ? FLine.size() : 3;
        std::string window = FLine.substr(FLine.size() - keep);
        // FLine never exceeds FMaxHeader here, because the throw below comes before any append.
        // One byte more than the room left is enough to prove an overflow.
        const size_t limit = FMaxHeader - FLine.size();
        const std::string_view part = rest.substr(0, std::min(rest.size(), limit + 1));
        window.append(part);
        const size_t end = window.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (FLine.size() + part.size() > FMaxHeader)
            throw EIdException(msg::kHTTPHeadersTooLarge);
          FLine.append(part);
          used += part.size();
          break;
        }
        const size_t take = end + 4 - keep;  // bytes of rest up to and including the blank line
        FLine.append(rest.substr(0, take));
        used += take;
        // The blank line itself counts toward the header cap.
        if (FLine.size() > FMaxHeader) throw EIdException(msg::kHTTPHeadersTooLarge);
        std::string head = std::move(FLine);
        FLine.clear();
        // Strips the blank line, since ParseHead expects no final CRLF; ParseHead may set the
        // state back to Head after an interim answer.
        head.resize(head.size() - 4);
        ParseHead(head);
        break;
      }
      case State::Fixed: {
        // Capped by FRemaining, so bytes after the body stay unconsumed.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(FRemaining, rest.size()));
        AppendBody(rest.substr(0, n));
        used += n;
        FRemaining -= n;
        if (FRemaining == 0) FState = State::Done;
        break;
      }
      // Takes everything offered; this mode ends only through FinishAtClose.
      case State::UntilClose:
        AppendBody(rest);
        used += rest.size();
        break;
      case State::ChunkSize:
      case State::ChunkDataEnd:
      case State::Trailer: {
        // Chunk-size lines, the CRLF after chunk data and trailer lines are gathered one at a time
        // in FLine, across pieces if needed.
        const size_t nl = rest.find('\n');
        const size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
        FLine.append(rest.substr(0, n));
        used += n;
        // Size and data-end lines may hold 1024 bytes at most, while trailer lines count against
        // FMaxHeader through FTrailerBytes.
        if (FLine.size() > 1024 && FState != State::Trailer)
          throw EIdException(msg::kHTTPBadResponse);
        if (nl == std::string_view::npos) {
          if (FState == State::Trailer && FTrailerBytes + FLine.size() > FMaxHeader)
            throw EIdException(msg::kHTTPHeadersTooLarge);
          break;
        }
        // A bare LF ends no line: each line must end in CRLF.
        if (FLine.size() < 2 || FLine[FLine.size() - 2] != '\r')
          throw EIdException(msg::kHTTPBadResponse);
        std::string line = FLine.substr(0, FLine.size() - 2);
        FLine.clear();
        if (FState == State::ChunkDataEnd) {
          // After each chunk's data only an empty line may follow.
          if (!line.empty()) throw EIdException(msg::kHTTPBadResponse);
          FState = State::ChunkSize;
        } else if (FState == State::Trailer) {
          FTrailerBytes += line.size() + 2;
          if (FTrailerBytes > FMaxHeader) throw EIdException(msg::kHTTPHeadersTooLarge);
          // The trailer ends at its empty line; trailer fields are not kept.
          if (line.empty()) FState = State::Done;
        } else {
          // Extensions after ';' are dropped and the size is read as hex, so "1a;x=y" gives 26.
          std::string_view size = line;
          if (size_t semi = size.find(';'); semi != std::string_view::npos)
            size = size.substr(0, semi);
          size = TrimText(size);
          uint64_t v = 0;
          auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), v, 16);
          if (size.empty() || ec != std::errc() || p != size.data() + size.size())
            throw EIdException(msg::kHTTPBadResponse);
          // Written as a subtraction so a huge size cannot overflow; AppendBody keeps Body.size()
          // at or below FMaxBody.
          if (v > FMaxBody - FResponse.Body.size()) throw EIdException(msg::kHTTPBodyTooLarge);
          FRemaining = v;
          // A size of 0 marks the last chunk, and the trailer follows.
          FState = v == 0 ? State::Trailer : State::ChunkData;
        }
        break;
      }
      case State::ChunkData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(FRemaining, rest.size()));
        AppendBody(rest.substr(0, n));
        used += n;
        FRemaining -= n;
        if (FRemaining == 0) FState = State::ChunkDataEnd;
        break;
      }
      case State::Done:
        break;
    }
  }
  return used;
}

// A close completes only an until-close body. Any other unfinished state is a truncated answer,
// and Done is left as it is.
void TqzvHTTPResponseReader::FinishAtClose() {
  if (FState == State::UntilClose) {
    FState = State::Done;
    return;
  }
  if (FState != State::Done) throw EIdException(msg::kHTTPConnectionClosed);
}

// ---------------------------------------------------------------------------------------------

TqzvHTTPURL ParseHTTPURL(std::string_view url) {
  // Spaces, controls and DEL are refused before parsing, so none can reach the request line or the
  // Host header.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
      throw EIdException(msg::kHTTPInvalidURL);
  const TqzvURLParts p = ParseURL(url);
  TqzvHTTPURL out;
  if (SameTextIgnoreCase(p.Scheme, "https"))
    out.TLS = true;
  else if (!SameTextIgnoreCase(p.Scheme, "http"))
    throw EIdException(msg::kHTTPUnsupportedScheme);
  if (p.Host.empty()) throw EIdException(msg::kHTTPInvalidURL);
  out.Host = p.Host;
  // The default port comes from the scheme; an explicit port that is empty of digits, 0 or above
  // 65535 is refused.
  uint64_t port = out.TLS ? 443 : 80;
  if (!p.Port.empty() && (!ParseDecimal(p.Port, port) || port == 0 || port > 65535))
    throw EIdException(msg::kHTTPInvalidURL);
  out.Port = static_cast<uint16_t>(port);
  // The resource always starts with '/', and the query is appended after '?'.
  out.Resource = p.Path.empty() ? "/" : p.Path;
  if (out.Resource[0] != '/') out.Resource.insert(0, "/");
  if (!p.Query.empty()) out.Resource += "?" + p.Query;
  return out;
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
  const size_t colon = location.find(':');
  const size_t slash = location.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return location;
  const TqzvHTTPURL b = ParseHTTPURL(base);
  const std::string origin = std::string(b.TLS ? "https://" : "http://") + HostHeader(b);
  if (location.rfind("//", 0) == 0) return std::string(b.TLS ? "https:" : "http:") + location;
  if (!location.empty() && location[0] == '/') return origin + location;
  // The query is removed first, and then everything through the last slash is kept.
  std::string dir = b.Resource.substr(0, b.Resource.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + location;
}

// RFC 3986 unreserved characters pass through, and every other byte, including '/' and non-ASCII
// bytes, becomes %XX in upper-case hex, so "a b/" gives "a%20b%2F".
std::string PercentEncodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

struct TqzvIdHTTP::TokenState {
  // Shared with the component's handlers through a weak_ptr. generation counts reports, which lets
  // a waiter tell a fresh report from state that was already there.
  std::mutex lock;
  std::condition_variable changed;
  std::string token, type;  // guarded by lock
  uint64_t expiryTick = 0;  // guarded by lock; 0 = no expiry
  std::string error;        // guarded by lock; a reported failure
  uint64_t generation = 0;  // guarded by lock; counts reports
};

struct TqzvIdHTTP::Target {
  // Kept beside the parsed parts so that relative redirects resolve against it.
  std::string url;
  TqzvHTTPURL parts;
};

// Heap-shared so the handlers installed by TokenHeader can hold weak references and drop events
// that arrive after the client is gone.
TqzvIdHTTP::TqzvIdHTTP() : FToken(std::make_shared<TokenState>()) {}

TqzvIdHTTP::~TqzvIdHTTP() {
  DropConnection();
  if (FLogIntercept) FLogIntercept->SetActive(false);
}

// Switching off discards the log client, and the next logged text builds a new one with the
// current FLogOptions file name.
void TqzvIdHTTP::SetLog(bool value) {
  FLog = value;
  if (!value && FLogIntercept) {
    FLogIntercept->SetActive(false);
    FLogIntercept.reset();
  }
}

// Used as is when no component is attached. With a JWT component, a passed expiryTick also forces
// a fetch; 0 means no expiry.
void TqzvIdHTTP::SetAuthToken(const std::string& token, const std::string& tokenType,
                              uint64_t expiryTick) {
  std::lock_guard l(FToken->lock);
  FToken->token = token;
  FToken->type = tokenType;
  FToken->expiryTick = expiryTick;
}

// A failing Close is ignored, and the connection and its key are cleared in every case, so the
// next request opens anew.
void TqzvIdHTTP::DropConnection() {
  if (FConnection) {
    try {
      FConnection->Close();
    } catch (const std::exception&) {
      // Closing a broken connection may fail; it is gone either way.
    }
  }
  FConnection.reset();
  FConnectionKey.clear();
}

void TqzvIdHTTP::LogText(bool sent, std::string_view text) {
  if (!FLog) return;
  // The log client is created on the first logged text.
  if (!FLogIntercept) {
    FLogIntercept = std::make_unique<TqzvIdLogFileClient>();
    FLogIntercept->SetFilename(FLogOptions.FileName);
    FLogIntercept->SetActive(true);
  }
  // Heads only, with secret header values masked by the log itself; bodies (which may hold
  // passwords, client secrets or tokens) are logged by their size alone.
  if (sent)
    FLogIntercept->LogSent(text);
  else
    FLogIntercept->LogReceived(text);
}

// The bearer token of the attached component, fetched when none is stored (or a JWT one
// expired). Returns "" when none came; throws when the component reported a failure.
std::string TqzvIdHTTP::TokenHeader() {
  auto& tk = FAuthentication.Token;
  // OAuth is used when both OAuth and JWT are set.
  TqzvHTTPComponentClientAuthToken_Base* source =
      tk.OAuth ? tk.OAuth : static_cast<TqzvHTTPComponentClientAuthToken_Base*>(tk.JWT);
  std::unique_lock l(FToken->lock);
  // Without a component, a stored token is sent until it expires; after that the result is "" and
  // no new token is fetched.
  if (!source) {
    if (FToken->token.empty()) return {};
    if (FToken->expiryTick != 0 && TickCount() > FToken->expiryTick) return {};
    return FToken->type + " " + FToken->token;
  }
  // A JWT token is fetched again when it has expired, or on every call when RefreshTokenAfter is 0
  // or less. An OAuth token is kept until a report replaces it.
  if (tk.JWT && !tk.OAuth && FToken->expiryTick != 0 && TickCount() >= FToken->expiryTick)
    FToken->token.clear();
  if (tk.JWT && !tk.OAuth && tk.JWT->JWTOptions().RefreshTokenAfter <= 0) FToken->token.clear();
  if (FToken->token.empty()) {
    FToken->error.clear();
    // Only a report counted after this point can end the wait below.
    const uint64_t seen = FToken->generation;
    // Unlocked before Start, because a component may raise its event on this thread and the
    // handler takes this lock.
    l.unlock();
    std::weak_ptr<TokenState> weak = FToken;
    const int32_t lifetime = tk.JWT && !tk.OAuth ? tk.JWT->JWTOptions().RefreshTokenAfter : 0;
    // These handlers replace whatever the user had set on the component's two event slots.
    source->OnAuthToken = [weak, lifetime](TqzvHTTPComponentClientAuthToken_Base*,
                                           const std::string& type, const std::string& token,
                                           const std::string&) {
      auto s = weak.lock();
      if (!s) return;  // the client is gone; nobody waits for this token any more
      {
        std::lock_guard g(s->lock);
        s->type = type;
        s->token = token;
        // The lifetime is multiplied by 1000 ticks, so 300 gives an expiry 300000 ticks ahead.
        s->expiryTick = lifetime > 0 ? TickCount() + static_cast<uint64_t>(lifetime) * 1000 : 0;
        ++s->generation;
      }
      s->changed.notify_all();
    };
    source->OnAuthTokenError = [weak](TqzvHTTPComponentClientAuthToken_Base*, const std::string& e,
                                      const std::string& d, const std::string&) {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard g(s->lock);
        s->error = "Error " + e + ". " + d;  // msg::kHTTPTokenError
        ++s->generation;
      }
      s->changed.notify_all();
    };
    source->Start();
    l.lock();
    // The wait is bounded by ReadTimeout, with a negative value treated as 0. If nothing is
    // reported in time the token stays empty and the request goes out without one.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, tk.ReadTimeout));
    // The generation test keeps an earlier report from ending this wait and guards against
    // spurious wakeups.
    FToken->changed.wait_until(l, deadline, [&] {
      return FToken->generation != seen && (!FToken->token.empty() || !FToken->error.empty());
    });
    // The failure is thrown only when no token arrived.
    if (FToken->token.empty() && !FToken->error.empty()) throw EIdException(FToken->error);
  }
  if (FToken->token.empty()) return {};
  return FToken->type + " " + FToken->token;
}

namespace {

// The tunnel of the proxy kind configured, over a socket to the proxy: an HTTP proxy is asked
// with CONNECT, a SOCKS proxy is never spoken to as HTTP. The whole negotiation is bounded.
platform::ByteStreamPtr OpenTunnel(const TqzvHTTPProxy_Options& proxy, const std::string& host,
                                   uint16_t port, int connectTimeoutMs, int readTimeoutMs) {
  // The proxy address is checked before anything is connected.
  if (proxy.Host.empty() || proxy.Port <= 0 || proxy.Port > 65535)
    throw EIdProxyError(msg::kHTTPProxyAddress);
  platform::ProxyTunnelOptions o;
  switch (proxy.ProxyType) {
    case TqzvHTTPProxyType::pxyHTTP:
      o.kind = platform::ProxyKind::HTTP;
      break;
    case TqzvHTTPProxyType::pxySocks4:
      o.kind = platform::ProxyKind::Socks4;
      break;
    case TqzvHTTPProxyType::pxySocks4A:
      o.kind = platform::ProxyKind::Socks4A;
      break;
    case TqzvHTTPProxyType::pxySocks5:
      o.kind = platform::ProxyKind::Socks5;
      break;
  }
  o.username = proxy.Username;
  o.password = proxy.Password;
  // Uses the connect timeout, else the read timeout, else 30000 ms.
  o.timeoutMs = connectTimeoutMs > 0 ? connectTimeoutMs : readTimeoutMs > 0 ? readTimeoutMs : 30000;
  platform::ConnectOptions c;
  c.host = proxy.Host;
  c.port = static_cast<uint16_t>(proxy.Port);
  // A host containing ':' is taken as an IPv6 literal; every other host is connected as IPv4.
  c.ipVersion = proxy.Host.find(':') != std::string::npos ? platform::TIdIPVersion::Id_IPv6
                                                          : platform::TIdIPVersion::Id_IPv4;
  c.connectTimeoutMs = connectTimeoutMs;
  auto s = platform::TcpSocket::Connect(c);
  // Nagle is switched off so a small request head is sent at once.
  s->SetUseNagle(false);
  return platform::OpenProxyTunnel(std::move(s), o, host, port);
}

}  // namespace

// TLS is layered over whatever stream the proxy gives. The handshake therefore runs end to end
// with the target, whose host name goes into the TLS config.
platform::ByteStreamPtr TqzvIdHTTP::Open(const Target& t) {
  platform::ByteStreamPtr lower;
  if (FProxy.Enabled) {
    // A ProxyConnector hook replaces the built-in tunnel entirely.
    lower = ProxyConnector
                ? ProxyConnector(FProxy, t.parts.Host, t.parts.Port, ConnectTimeout)
                : OpenTunnel(FProxy, t.parts.Host, t.parts.Port, ConnectTimeout, ReadTimeout);
  } else {
    platform::ConnectOptions o;
    o.host = t.parts.Host;
    o.port = t.parts.Port;
    o.ipVersion = t.parts.Host.find(':') != std::string::npos ? platform::TIdIPVersion::Id_IPv6
                                                              : platform::TIdIPVersion::Id_IPv4;
    o.connectTimeoutMs = ConnectTimeout;
    auto s = platform::TcpSocket::Connect(o);
    s->SetUseNagle(false);
    lower = std::move(s);
  }
  if (!t.parts.TLS) return lower;
  // A TLSConnector hook replaces the built-in TLS setup, and FTLSOptions is then unused.
  if (TLSConnector) return TLSConnector(std::move(lower), t.parts.Host, t.parts.Port);
  platform::TlsConfig c;
  c.role = platform::TlsRole::Client;
  c.verifyPeer = FTLSOptions.VerifyCertificate;
  c.caFile = FTLSOptions.RootCertFile;
  c.host = t.parts.Host;
  c.certFile = FTLSOptions.CertFile;
  c.keyFile = FTLSOptions.KeyFile;
  c.alpn = FTLSOptions.ALPNProtocols;
  const std::string password = FTLSOptions.Password;
  // The key password is passed as a callback, and only when one is set.
  if (!password.empty()) c.password = [password] { return password; };
  using V = platform::TlsVersion;
  switch (FTLSOptions.Version) {
    case TqzvHTTPTLSVersion::tlsUndefined:
      c.version = V::Undefined;
      break;
    case TqzvHTTPTLSVersion::tls1_0:
      c.version = V::Tls1_0;
      break;
    case TqzvHTTPTLSVersion::tls1_1:
      c.version = V::Tls1_1;
      break;
    case TqzvHTTPTLSVersion::tls1_2:
      c.version = V::Tls1_2;
      break;
    case TqzvHTTPTLSVersion::tls1_3:
      c.version = V::Tls1_3;
      break;
  }
  // The handshake timeout defaults to 10000 ms when ConnectTimeout is not positive.
  const int handshake = ConnectTimeout > 0 ? ConnectTimeout : 10000;
  return platform::TlsStream::Start(std::move(lower), c, handshake);
}

// Retries once at most, and only on a reused connection that gave no byte back; errors on a fresh
// connection always propagate.
void TqzvIdHTTP::SendAndRead(const std::string& method, const Target& t, const std::string& request,
                             TqzvHTTPResponse& out) {
  const std::string key = OriginOf(t.parts);
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    // Reuse needs the same scheme, host and port, and a connection still open.
    if (FConnection && FConnectionKey == key && FConnection->IsOpen()) {
      reused = true;
    } else {
      DropConnection();
      FConnection = Open(t);
      FConnectionKey = key;
    }
    // The HEAD flag tells the reader that no body follows.
    TqzvHTTPResponseReader reader(MaxHeaderBytes, MaxBodyBytes, method == "HEAD");
    try {
      FConnection->Send(AsBytes(request));
      std::string buf;
      while (!reader.Done()) {
        buf.clear();
        size_t n = 0;
        try {
          // Reads up to 64 KiB at a time; a return of 0 is taken as a read timeout.
          n = FConnection->Receive(buf, 64 * 1024, ReadTimeout);
        } catch (const EIdConnClosedGracefully&) {
          // This throws for a truncated answer. The outer catch receives it, so a reused
          // connection closed before any byte arrived is retried once.
          reader.FinishAtClose();
          DropConnection();
          break;
        }
        if (n == 0) throw EIdReadTimeout(msg::kHTTPReadTimeout);
        size_t used = reader.Feed(buf);
        (void)used;  // bytes past the response's end belong to no request of ours
      }
    } catch (const EIdException& e) {
      // A kept-alive connection the server closed in the meantime: once more on a fresh one,
      // but only when nothing of an answer came back.
      DropConnection();
      if (reused && attempt == 0 && !reader.Started() &&
          (dynamic_cast<const EIdSilentException*>(&e) || dynamic_cast<const EIdSocketError*>(&e) ||
           dynamic_cast<const EIdClosedSocket*>(&e) ||
           std::string(e.what()) == msg::kHTTPConnectionClosed))
        continue;
      throw;
    }
    // The server's keep-alive decision, as read from the answer, settles whether the connection is
    // kept.
    if (!reader.KeepAlive()) DropConnection();
    out = std::move(reader.Response());
    return;
  }
}

TqzvHTTPResponse TqzvIdHTTP::RequestOnce(const std::string& method, const Target& t,
                                         const std::string& body, bool withAuthorization) {
  std::string head = method + " " + t.parts.Resource + " HTTP/1.1\r\n";
  // The Host header leaves out the default port and brackets IPv6 literals.
  head += "Host: " + HostHeader(t.parts) + "\r\n";
  if (!UserAgent.empty()) head += "User-Agent: " + UserAgent + "\r\n";
  if (!Accept.empty()) head += "Accept: " + Accept + "\r\n";
  // POST, PUT and PATCH always carry Content-Length, so an empty body sends "Content-Length: 0".
  const bool sendsBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sendsBody) {
    if (!ContentType.empty()) head += "Content-Type: " + ContentType + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  std::string authorization;
  if (withAuthorization) {
    // Basic credentials are the base64 of "Username:Password".
    if (!Username.empty())
      head += "Authorization: Basic " + EncodeBase64Text(Username + ":" + Password, true) + "\r\n";
    // May wait up to the token ReadTimeout for a component and may throw its reported failure.
    authorization = TokenHeader();
  }
  for (const auto& [n, v] : CustomHeaders) {
    // The token replaces any Authorization header the caller set, and no credentials at all
    // go to another origin than the first request's.
    if ((!authorization.empty() || !withAuthorization) && SameTextIgnoreCase(n, "Authorization"))
      continue;
    // A header that would break the head throws instead of being sent.
    if (n.empty() || HasControl(n) || HasControl(v) || n.find(':') != std::string::npos)
      throw EIdException(msg::kHTTPInvalidURL);
    head += n + ": " + v + "\r\n";
  }
  if (!authorization.empty()) {
    if (HasControl(authorization)) throw EIdException(msg::kHTTPTokenInvalid);
    head += "Authorization: " + authorization + "\r\n";
  }
  head += "\r\n";
  LogText(true, head);
  // Bodies are logged by size alone.
  if (!body.empty()) LogText(true, "[body of " + std::to_string(body.size()) + " bytes]");
  TqzvHTTPResponse r;
  // The head and body go out in one send.
  SendAndRead(method, t, body.empty() ? head : head + body, r);
  // The logged status line is rebuilt from the parsed fields and always reads HTTP/1.1.
  std::string rhead = "HTTP/1.1 " + std::to_string(r.StatusCode) + " " + r.StatusText + "\r\n";
  for (const auto& [n, v] : r.Headers) rhead += n + ": " + v + "\r\n";
  LogText(false, rhead + "[body of " + std::to_string(r.Body.size()) + " bytes]");
  return r;
}

TqzvHTTPResponse TqzvIdHTTP::Request(const std::string& method, const std::string& url,
                                     const std::string& body) {
  // The method is checked because it goes verbatim into the request line.
  if (method.empty() || HasControl(method) || method.find(' ') != std::string::npos)
    throw EIdException(msg::kHTTPInvalidURL);
  Target t{url, ParseHTTPURL(url)};
  // Fixed at the first URL, so credentials are withheld on any hop to another origin, even a hop
  // that is later sent back.
  const std::string firstOrigin = OriginOf(t.parts);
  std::string m = method;
  std::string b = body;
  for (int redirects = 0;; ++redirects) {
    // Credentials go only to the origin they were meant for.
    const bool sameOrigin = OriginOf(t.parts) == firstOrigin;
    TqzvHTTPResponse r = RequestOnce(m, t, b, sameOrigin);
    FLastCode = r.StatusCode;
    const std::string location = r.Header("Location");
    // With redirects off, or on a non-redirect code or a missing Location, the response is
    // returned as is; FLastCode holds the last hop's code.
    if (!HandleRedirects || !IsRedirect(r.StatusCode) || location.empty()) return r;
    // With RedirectMaximum 2, two redirects are followed and a third 3xx throws.
    if (redirects >= RedirectMaximum) throw EIdException(msg::kHTTPTooManyRedirects);
    Target next{ResolveLocation(t.url, location), {}};
    next.parts = ParseHTTPURL(next.url);
    // A redirect from https to http is refused.
    if (t.parts.TLS && !next.parts.TLS) throw EIdException(msg::kHTTPRedirectToPlain);
    // 303 always switches to GET, keeping HEAD as HEAD, while 301 and 302 switch only a POST; 307
    // and 308 keep the method and body.
    if (r.StatusCode == 303 || ((r.StatusCode == 301 || r.StatusCode == 302) && m == "POST")) {
      if (m != "HEAD") m = "GET";
      b.clear();
    }
    t = std::move(next);
  }
}

std::string TqzvIdHTTP::Get(const std::string& url) {
  TqzvHTTPResponse r = Request("GET", url);
  // Codes from 400 up throw with the body, while a 3xx that was not followed returns its body.
  if (r.StatusCode >= 400) throw EIdHTTPProtocolException(r.StatusCode, r.StatusText, r.Body);
  return r.Body;
}

std::string TqzvIdHTTP::Post(const std::string& url, const std::string& body) {
  TqzvHTTPResponse r = Request("POST", url, body);
  if (r.StatusCode >= 400) throw EIdHTTPProtocolException(r.StatusCode, r.StatusText, r.Body);
  return r.Body;
}

}  // namespace qzv
