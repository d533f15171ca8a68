/*
 * Helpers for the server's HTTP side, with no shared state. ClassifyFirstBytes tells whether a
 * connection's first bytes look like an HTTP request line. CheckRequestHead validates the head
 * lines and ParseHTTPRequest, which runs it first, splits them into a TqzvWSHTTPRequestInfo.
 * HTTPBodyLength, ResolveDocumentFile and the multipart and Basic-authorization helpers then work
 * on that result. The HTTP*Response functions build the status line and headers sent back. Only
 * ResolveDocumentFile touches the file system, and only NewSecureToken uses randomness.
 */
#include "qzvWebSocket_HTTPResponse.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

// tchar of RFC 7230: what a method or a header name is made of.
bool IsHTTPTokenChar(char c) {
  // Plain ASCII comparisons: a byte above 127 is never a token character, whatever the signedness
  // of char.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns -1 for anything but a hex digit, so callers test for a negative value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The real path of path, or "" when it does not exist.
std::string RealPath(const std::string& path) {
  // realpath with a null buffer allocates the result, which unique_ptr releases with free. A null
  // result (missing path or unresolvable link) gives the empty string.
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  return p ? std::string(p.get()) : std::string();
}

}  // namespace

// Leading CR and LF are skipped, then a run of token characters is read. "GET" alone gives
// fbUndecided (more bytes needed), "GET " gives fbHTTP, and " GET" or any byte outside the token
// set before a space gives fbOther.
TqzvWSFirstBytes ClassifyFirstBytes(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && (bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  const size_t start = i;
  while (i < bytes.size() && IsHTTPTokenChar(bytes[i])) ++i;
  if (i == bytes.size()) return TqzvWSFirstBytes::fbUndecided;
  // At least one token character must come before the space, so blank lines followed by a space
  // are fbOther.
  return bytes[i] == ' ' && i > start ? TqzvWSFirstBytes::fbHTTP : TqzvWSFirstBytes::fbOther;
}

namespace {

bool IsVisibleASCII(char c) {
  // Excludes space, control characters, DEL and every byte above 127 with either signedness of
  // char.
  return c > 0x20 && c < 0x7F;
}

// A field value may hold visible characters, blanks, tabs and octets above 127 (obs-text).
bool IsFieldValueOctet(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The unsigned cast lets obs-text bytes pass on platforms where char is signed. Controls other
  // than tab and DEL are refused.
  return u == ' ' || u == '\t' || (u > 0x20 && u != 0x7F);
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool IsNumericHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2))
      if (!(HexValue(c) >= 0 || c == ':' || c == '.')) return false;
    return true;
  }
  int parts = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && ++digits <= 3) {
      continue;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

}  // namespace

// Returns 0 for an acceptable head, otherwise the HTTP status to answer with (400 or 505). An
// empty list is a bad request.
int CheckRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return 400;
  const std::string_view first = lines[0];
  const size_t sp1 = first.find(' ');
  // Searching from npos keeps npos when there is no first space; the next check rejects that case.
  const size_t sp2 = first.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  // Requires exactly two single spaces: "GET  / HTTP/1.1" has sp2 == sp1 + 1 and "GET / HTTP/1.1
  // x" has a third space, and both give 400.
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 == std::string_view::npos ||
      sp2 == sp1 + 1 || first.find(' ', sp2 + 1) != std::string_view::npos)
    return 400;
  for (char c : first.substr(0, sp1))
    if (!IsHTTPTokenChar(c)) return 400;
  for (char c : first.substr(sp1 + 1, sp2 - sp1 - 1))
    if (!IsVisibleASCII(c)) return 400;
  const std::string_view version = first.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return 400;
  // A well-formed version with another major number, such as "HTTP/2.0", gives 505 rather than
  // 400.
  if (version[5] != '1') return 505;
  int hosts = 0;
  bool lengthSeen = false;
  std::string_view length;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;  // also a folded line
    for (char c : l.substr(0, colon))
      if (!IsHTTPTokenChar(c)) return 400;
    const std::string_view name = l.substr(0, colon);
    const std::string_view value = TrimBlanks(l.substr(colon + 1));
    for (char c : value)
      if (!IsFieldValueOctet(c)) return 400;
    if (SameTextIgnoreCase(name, "Host")) ++hosts;
    if (SameTextIgnoreCase(name, "Content-Length")) {
      if (value.empty()) return 400;
      for (char c : value)
        if (c < '0' || c > '9') return 400;
      // Repeated Content-Length headers must match as text, so "5" and "05" together give 400.
      if (lengthSeen && value != length) return 400;
      lengthSeen = true;
      length = value;
    }
  }
  // An HTTP/1.x request other than 1.0 needs exactly one Host header; HTTP/1.0 may omit it but not
  // repeat it.
  if (hosts > 1 || (hosts == 0 && version[7] != '0')) return 400;
  return 0;
}

// An empty or blank allowed list admits every host. Otherwise the port is removed, numeric hosts
// always pass, and names must match one comma-separated wildcard mask. For example,
// "example.com:8080" is tested as "example.com".
bool HostAllowed(std::string_view host, std::string_view allowed) {
  if (TrimText(allowed).empty()) return true;
  host = TrimBlanks(host);
  // Without the port: what follows "]" of an IPv6 address, or the ":" of a name or IPv4.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    // A bracket without its closing "]" is refused rather than guessed at.
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  // IP literals pass without a mask because the check below is only applied to names.
  if (IsNumericHost(host)) return true;
  for (auto mask : SplitCommaList(allowed))
    if (MatchesWildcard(host, mask)) return true;
  return false;
}

// The first matching header in request order wins. A missing header and an empty one both give "".
std::string TqzvWSHTTPRequestInfo::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers)
    if (SameTextIgnoreCase(n, name)) return v;
  return {};
}

bool TqzvWSHTTPRequestInfo::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : Headers)
    if (SameTextIgnoreCase(n, name)) return true;
  return false;
}

// Decodes %XX escapes only; a "+" stays as it is. out is cleared first, and on failure it holds a
// partial result that callers must not use.
bool PercentDecodePath(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow "%": "ab%4" fails, while "ab%41" decodes to "abA".
    if (i + 2 >= text.size()) return false;
    const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// out is reset even when the head is refused, so a false result never leaves fields from an
// earlier request.
bool ParseHTTPRequest(const std::vector<std::string>& lines, TqzvWSHTTPRequestInfo& out) {
  out = {};
  if (CheckRequestHead(lines) != 0) return false;
  const std::string_view first = lines[0];
  const size_t sp1 = first.find(' ');
  // rfind is enough here because CheckRequestHead has already ensured exactly two spaces.
  const size_t sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 == sp1) return false;
  if (first.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) return false;
  out.Method = std::string(first.substr(0, sp1));  // an RFC 7230 token: the head check saw it
  out.Target = std::string(TrimText(first.substr(sp1 + 1, sp2 - sp1 - 1)));
  if (out.Target.empty()) return false;
  std::string_view path = out.Target;
  // The query is split off before the fragment, so a "#" after "?" stays inside Query.
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    out.Query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  if (const size_t h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  // A bad escape leaves Document empty while the request still parses; ResolveDocumentFile answers
  // an empty document with 403.
  if (!PercentDecodePath(path, out.Document)) out.Document.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // Lines without a colon are skipped. Names and values are trimmed, and duplicates are kept in
    // order for Header and HTTPBodyLength.
    out.Headers.emplace_back(std::string(TrimText(l.substr(0, colon))),
                             std::string(TrimText(l.substr(colon + 1))));
  }
  return true;
}

TqzvWSHTTPBodyLength HTTPBodyLength(const TqzvWSHTTPRequestInfo& request, uint64_t maxBody) {
  // Any Transfer-Encoding header, whatever its value, gives 411.
  if (request.HasHeader("Transfer-Encoding")) return {411, 0};
  bool seen = false;
  uint64_t length = 0;
  for (const auto& [n, v] : request.Headers) {
    if (!SameTextIgnoreCase(n, "Content-Length")) continue;
    // The 19-digit cap keeps the sum from overflowing: 9999999999999999999 is below 2^64, about
    // 1.8e19.
    if (v.empty() || v.size() > 19) return {400, 0};
    uint64_t value = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return {400, 0};
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (seen && value != length) return {400, 0};
    seen = true;
    length = value;
  }
  // With no Content-Length, length stays 0 and the result is {0, 0}.
  if (length > maxBody) return {413, 0};
  return {0, length};
}

// Returns 403 for documents that are not absolute, contain a backslash or NUL, or contain a ".."
// segment, or whose real path lies outside the root. It returns 404 for a missing root or file,
// the root itself, or anything that is not a regular file. On success it returns 200 with the real
// path.
TqzvWSResolvedFile ResolveDocumentFile(std::string_view documentRoot, std::string_view document) {
  std::string_view root = documentRoot;
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  if (root.empty() || document.empty() || document.front() != '/') return {403, {}};
  if (document.find('\0') != std::string_view::npos ||
      document.find('\\') != std::string_view::npos)
    return {403, {}};
  // Segment by segment: ".." is refused outright, "." and empty segments are dropped.
  std::string joined(root);
  size_t start = 1;
  // For root "/srv/www" and document "/a/./b//c", the segments a, ".", b, "" and c join to
  // "/srv/www/a/b/c".
  while (start <= document.size()) {
    size_t end = document.find('/', start);
    if (end == std::string_view::npos) end = document.size();
    const std::string_view seg = document.substr(start, end - start);
    if (seg == "..") return {403, {}};
    if (!seg.empty() && seg != ".") {
      joined += '/';
      joined += seg;
    }
    start = end + 1;
  }
  // Both sides are resolved, so a symbolic link inside the root that points outside it is caught
  // by the prefix test.
  const std::string realRoot = RealPath(std::string(root));
  if (realRoot.empty()) return {404, {}};
  const std::string real = RealPath(joined);
  if (real.empty()) return {404, {}};
  // Under the root: the root itself or below it at a "/" boundary (symbolic links resolved).
  if (real == realRoot) return {404, {}};  // the root folder itself is no file
  // The trailing "/" stops "/srv/www2/x" from counting as inside "/srv/www".
  const std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
  if (real.rfind(prefix, 0) != 0) return {403, {}};
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {404, {}};
  return {200, real};
}

// Keeps the part after the last "/" or "\", so "C:\\dir\\a.txt" gives "a.txt". An empty name, ".",
// "..", or a name with a control character gives "".
std::string UploadFileName(std::string_view clientName) {
  const size_t cut = clientName.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? clientName : clientName.substr(cut + 1);
  if (base.empty() || base == "." || base == "..") return {};
  for (char c : base)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  return std::string(base);
}

// The extension runs from the last dot of the last path segment and is matched ignoring case.
// "archive.tar.gz" looks up ".gz" and "dir.d/file" has none; both fall back to
// application/octet-stream.
std::string MimeTypeForFile(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".swf", "application/x-shockwave-flash"},
  };
  const size_t slash = fileName.find_last_of('/');
  const std::string_view base =
      slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = base.substr(dot);
    for (const auto& [e, t] : kTypes)
      if (SameTextIgnoreCase(e, ext)) return std::string(t);
  }
  return "application/octet-stream";
}

std::string RequestHeaderValue(const std::vector<std::string>& lines, std::string_view name) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    // The name must be followed directly by the colon, so "Host :" does not match "Host". Only the
    // first matching line is used.
    if (l.size() > name.size() && l[name.size()] == ':' && StartsTextIgnoreCase(l, name))
      return std::string(TrimText(l.substr(name.size() + 1)));
  }
  return {};
}

// Splits at the first colon, so the password may contain colons: "u:p:q" gives user "u" and
// password "p:q".
bool SplitBasicCredentials(std::string_view decoded, std::string& user, std::string& password) {
  const size_t colon = decoded.find(':');
  if (colon == std::string_view::npos) return false;
  user = std::string(decoded.substr(0, colon));
  password = std::string(decoded.substr(colon + 1));
  return true;
}

bool DecodeBasicAuthorization(std::string_view value, std::string& decoded) {
  value = TrimText(value);
  // The scheme is matched ignoring case and must be followed by a blank or tab, so "Basicxyz" is
  // refused.
  if (value.size() < 6 || !StartsTextIgnoreCase(value, "Basic") ||
      (value[5] != ' ' && value[5] != '\t'))
    return false;
  try {
    const TBytes bytes = DecodeBase64Bytes(TrimText(value.substr(6)));
    decoded.assign(bytes.begin(), bytes.end());
    // Credentials that are no UTF-8 were sent in Latin-1 (the older clients' encoding, this
    // library's client among them): compared as the same characters in UTF-8.
    if (!IsValidUTF8Text(decoded)) {
      std::string utf8;
      for (const uint8_t b : bytes) {
        if (b < 0x80) {
          utf8 += static_cast<char>(b);
        } else {
          // Each Latin-1 byte becomes one character: 0xE9 is written as the two UTF-8 bytes 0xC3
          // 0xA9.
          utf8 += static_cast<char>(0xC0 | (b >> 6));
          utf8 += static_cast<char>(0x80 | (b & 0x3F));
        }
      }
      decoded = std::move(utf8);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the match position of a secret
// cannot be learned from timing.
bool SecretsEqual(std::string_view a, std::string_view b) {
  // Equal lengths are compared in full; unequal ones still cost one full comparison.
  if (a.size() != b.size()) {
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  // Two empty strings are equal without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NewSecureToken() {
  // Thirty-two random bytes become 64 hex characters.
  return BytesToHex(RandomBytes(32));
}

// Any code not listed gives "Unknown".
std::string_view HTTPReason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 302:
      return "Moved Temporarily";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 426:
      return "Upgrade Required";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// extraLines are given without CR LF. The response has no body and always ends with
// "Content-Length: 0" and the blank line.
std::string HTTPStatusResponse(int code, std::string_view reason,
                               const std::vector<std::string>& extraLines, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  for (const auto& l : extraLines) out += l + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

// Content-Length comes last, followed by the empty line that ends the head, so the caller can send
// the body right after.
std::string HTTPContentHeader(int code, std::string_view reason, std::string_view contentType,
                              uint64_t contentLength, const std::vector<std::string>& extraLines,
                              bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  out += "Cache-Control: no-cache\r\n";
  out += "Content-Type: " + std::string(contentType) + "\r\n";
  for (const auto& l : extraLines) out += l + "\r\n";
  out += std::string(msg::kServerHeaderLine) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
  return out;
}

std::string HTTPContentResponse(int code, std::string_view reason, std::string_view contentType,
                                std::string_view body, bool headOnly,
                                const std::vector<std::string>& extraLines, bool keepAlive) {
  std::string out =
      HTTPContentHeader(code, reason, contentType, body.size(), extraLines, keepAlive);
  // For a HEAD request, Content-Length still gives the full body size but no body is sent.
  if (!headOnly) out += body;
  return out;
}

bool HTTPKeepAlive(const std::vector<std::string>& lines, const TqzvWSHTTPRequestInfo& r) {
  if (lines.empty()) return false;
  const bool http10 =
      lines[0].size() >= 8 && lines[0].compare(lines[0].size() - 8, 8, "HTTP/1.0") == 0;
  bool close = false, keep = false;
  for (const auto& [n, v] : r.Headers) {
    if (!SameTextIgnoreCase(n, "Connection")) continue;
    for (std::string_view token : SplitCommaList(v)) {
      if (SameTextIgnoreCase(TrimText(token), "close")) close = true;
      if (SameTextIgnoreCase(TrimText(token), "keep-alive")) keep = true;
    }
  }
  // "close" in any Connection header wins. Otherwise HTTP/1.1 stays open, and HTTP/1.0 stays open
  // only with "keep-alive".
  return !close && (!http10 || keep);
}

namespace {

// The value of a parameter of a header value such as `form-data; name="a"; filename="b"`:
// quoted or a plain token. found tells whether it was there.
std::string HeaderParameter(std::string_view value, std::string_view name, bool& found) {
  // Parameters begin after the first ";", so the leading type such as form-data is never taken as
  // a key. In `form-data; name="a"; filename="b"`, asking for "filename" gives "b".
  found = false;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t eq = value.find('=', i);
    // A parameter without "=" ends the scan, and later parameters are not found.
    if (eq == std::string_view::npos) return {};
    const std::string_view key = TrimText(value.substr(i, eq - i));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string out;
    if (j < value.size() && value[j] == '"') {
      ++j;
      // Up to the next quote: form clients write a quote in a name as %22 and a backslash as it
      // is, so a backslash is no escape here (the base-name cut then treats it as a separator).
      while (j < value.size() && value[j] != '"') out += value[j++];
      if (j < value.size()) ++j;  // the closing quote
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      out = std::string(TrimText(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    if (SameTextIgnoreCase(key, name)) {
      found = true;
      return out;
    }
  }
  return {};
}

}  // namespace

// Returns "" unless the type is multipart/form-data and the boundary is 1 to 70 characters with no
// control character.
std::string MultipartBoundary(std::string_view contentType) {
  const std::string_view type = TrimText(contentType.substr(0, contentType.find(';')));
  if (!SameTextIgnoreCase(type, "multipart/form-data")) return {};
  bool found = false;
  std::string b = HeaderParameter(contentType, "boundary", found);
  if (!found || b.empty() || b.size() > 70) return {};
  for (char c : b)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  return b;
}

// Returns true only after the closing "--" boundary. Any unterminated part or malformed boundary
// line gives false, and parts then holds only the parts read so far.
bool ParseMultipart(std::string_view body, std::string_view boundary,
                    std::vector<TqzvWSMultipartPart>& parts) {
  parts.clear();
  if (boundary.empty()) return false;
  const std::string delimiter = "\r\n--" + std::string(boundary);
  // The first boundary line opens the body, or follows a preamble.
  size_t pos;
  // The body may start with the boundary line itself, without CR LF. For boundary "xyz", the
  // delimiter "\r\n--xyz" has 7 bytes and a body starting "--xyz" continues at pos 5.
  if (body.substr(0, delimiter.size() - 2) == std::string_view(delimiter).substr(2)) {
    pos = delimiter.size() - 2;
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return false;
    pos += delimiter.size();
  }
  for (;;) {
    // After a boundary: "--" closes the body; otherwise optional white space, then CR LF.
    if (body.substr(pos, 2) == "--") return true;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    const size_t headEnd = body.find("\r\n\r\n", pos);
    // A part without headers starts with its empty line at once.
    const bool noHeaders = body.substr(pos, 2) == "\r\n";
    if (!noHeaders && headEnd == std::string_view::npos) return false;
    const size_t dataStart = noHeaders ? pos + 2 : headEnd + 4;
    TqzvWSMultipartPart part;
    if (!noHeaders) {
      std::string_view head = body.substr(pos, headEnd - pos);
      while (!head.empty()) {
        const size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        const size_t colon = line.find(':');
        // Header lines without a colon are ignored, not treated as errors.
        if (colon == std::string_view::npos) continue;
        const std::string_view name = TrimText(line.substr(0, colon));
        const std::string_view value = TrimText(line.substr(colon + 1));
        if (SameTextIgnoreCase(name, "Content-Disposition")) {
          bool found = false;
          // A missing name or filename parameter leaves that field empty; found is not checked.
          part.Name = HeaderParameter(value, "name", found);
          part.FileName = HeaderParameter(value, "filename", found);
        } else if (SameTextIgnoreCase(name, "Content-Type")) {
          part.ContentType = std::string(value);
        }
      }
    }
    // A part's data ends just before the CR LF that precedes the next boundary, so that CR LF
    // never belongs to the data.
    const size_t end = body.find(delimiter, dataStart);
    if (end == std::string_view::npos) return false;
    part.Data = body.substr(dataStart, end - dataStart);
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
}

// Names are matched ignoring case, and an empty name is never passed on.
bool ForwardHeaderAllowed(std::string_view name) {
  static constexpr std::string_view kNotPassed[] = {
      "Cache-control", "Connection", "Content-Version", "Content-Disposition", "Content-Encoding",
      "Content-Language", "Content-Type", "Content-Length", "Content-Range", "Date",
      "Last-Modified", "Expires", "ETag", "Pragma", "Transfer-Encoding", "Location", "Server",
      "Proxy-Connection", "WWW-Authenticate", "Proxy-Authenticate", "Accept-Patch", "Accept-Ranges",
      // Set by the forwarder itself, or meaningful for one hop only.
      "Host", "Keep-Alive", "TE", "Trailer", "Upgrade", "Proxy-Authorization", "User-Agent",
      "Accept", "X-Forwarded-For", "X-Forwarded-Host"};
  for (std::string_view n : kNotPassed)
    if (SameTextIgnoreCase(n, name)) return false;
  return !name.empty();
}

}  // namespace qzv
