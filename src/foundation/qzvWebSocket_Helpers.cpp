/*
 * Implements the name=value string list, URL and server-address splitting, length-prefixed text
 * records held in a string, and the request inspectors that read HTTP header lines.
 * ParseServerAddress splits its entry with TqzvDelimitedStringList. The inspectors share Line0,
 * PathOfLine and FirstLineContaining, and test lines with MatchesWildcard, which ignores ASCII
 * case. No function keeps state between calls.
 */
#include "qzvWebSocket_Helpers.h"

#include <limits>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

// ---- TqzvDelimitedStringList ----

std::string TqzvDelimitedStringList::DelimitedText() const {
  // Items are joined without quoting, so an item that contains the delimiter comes back as two
  // items from SetDelimitedText.
  std::string out;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) out += FDelimiter;
    out += FItems[i];
  }
  return out;
}

void TqzvDelimitedStringList::SetDelimitedText(std::string_view text) {
  FItems.clear();
  // Empty text gives no items at all. A trailing delimiter gives a trailing empty item: with ':'
  // as the delimiter, "a:" gives "a" and "".
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    const size_t hit = text.find(FDelimiter, start);
    if (hit == std::string_view::npos) {
      FItems.emplace_back(text.substr(start));
      break;
    }
    FItems.emplace_back(text.substr(start, hit - start));
    // Steps one byte past the hit, so adjacent delimiters yield empty items between them.
    start = hit + 1;
  }
}

void TqzvDelimitedStringList::Delete(size_t index) {
  if (index >= FItems.size())
    throw EListError(std::string(msg::kListIndexOutOfBounds) + " (" + std::to_string(index) + ")");
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
}

// Returns the first matching index, or -1 when no item matches.
int TqzvDelimitedStringList::IndexOf(std::string_view text, bool ignoreCase) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (ignoreCase ? SameTextIgnoreCase(FItems[i], text) : FItems[i] == text)
      return static_cast<int>(i);
  return -1;
}

// Returns the text before the first '=', or the whole item when it has none. A bad index throws
// std::out_of_range from at().
std::string TqzvDelimitedStringList::Name(size_t index) const {
  const std::string& item = FItems.at(index);
  const size_t eq = item.find('=');
  return eq == std::string::npos ? item : item.substr(0, eq);
}

// Everything after the first '=' is the value, so "a=b=c" gives "b=c". An item with no '=' gives
// empty.
std::string TqzvDelimitedStringList::ValueFromIndex(size_t index) const {
  const std::string& item = FItems.at(index);
  const size_t eq = item.find('=');
  return eq == std::string::npos ? std::string() : item.substr(eq + 1);
}

// Items without '=' never match. The name part is compared ignoring ASCII case, and the first
// match wins.
int TqzvDelimitedStringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    const size_t eq = FItems[i].find('=');
    if (eq != std::string::npos &&
        SameTextIgnoreCase(std::string_view(FItems[i]).substr(0, eq), name))
      return static_cast<int>(i);
  }
  return -1;
}

std::string TqzvDelimitedStringList::Value(std::string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(static_cast<size_t>(i));
}

// An existing entry is overwritten in place, so it keeps its position but takes the caller's
// spelling of the name. Otherwise the entry is appended. An empty value is stored as "name=".
void TqzvDelimitedStringList::SetValue(std::string_view name, std::string_view value) {
  const int i = IndexOfName(name);
  std::string item = std::string(name) + "=" + std::string(value);
  if (i >= 0)
    FItems[static_cast<size_t>(i)] = std::move(item);
  else
    FItems.push_back(std::move(item));
}

// ---- URL and addresses ----

namespace {
bool IsSchemeText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  return true;
}
}  // namespace

TqzvURLParts ParseURL(std::string_view url) {
  TqzvURLParts r;
  std::string_view rest = TrimText(url);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    r.Fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  bool hasAuthority = true;
  if (const size_t sep = rest.find("://");
      sep != std::string_view::npos && IsSchemeText(rest.substr(0, sep))) {
    r.Scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  } else if (rest.starts_with("//")) {
    rest = rest.substr(2);
  } else if (rest.starts_with("/") || rest.starts_with("?")) {
    hasAuthority = false;  // only a path and/or a query
  }
  if (hasAuthority) {
    const size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' separates user info from the host, so an earlier '@' stays in the username or
    // password. The first ':' splits the username from the password.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      const size_t colon = user.find(':');
      r.Username = user.substr(0, colon);
      if (colon != std::string_view::npos) r.Password = user.substr(colon + 1);
      authority = authority.substr(at + 1);
    }
    if (authority.starts_with("[")) {
      const size_t close = authority.find(']');
      // Without a closing bracket, everything after '[' becomes the host and no port is read.
      if (close == std::string_view::npos) {
        r.Host = authority.substr(1);
      } else {
        r.Host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (after.starts_with(":")) r.Port = after.substr(1);
      }
    } else {
      const size_t colon = authority.find(':');
      if (colon != std::string_view::npos &&
          authority.find(':', colon + 1) != std::string_view::npos) {
        r.Host = authority;  // a bare IPv6 literal: no port can be told apart
      } else if (colon != std::string_view::npos) {
        r.Host = authority.substr(0, colon);
        r.Port = authority.substr(colon + 1);
      } else {
        r.Host = authority;
      }
    }
  }
  const size_t q = rest.find('?');
  r.Path = rest.substr(0, q);
  if (q != std::string_view::npos) r.Query = rest.substr(q + 1);
  return r;
}

bool ParseServerAddress(std::string_view entry, bool& tls, std::string& host, int& port) {
  TqzvDelimitedStringList items(':');
  items.SetDelimitedText(entry);
  if (items.Count() != 3) return false;
  tls = SameTextIgnoreCase(items[0], "WSS");
  host = ReplaceAll(items[1], "/", "");
  const int64_t p = StrToInt64(items[2]);
  // A value outside int raises the same "not a valid integer" message, so that callers see one
  // kind of error.
  if (p < std::numeric_limits<int>::min() || p > std::numeric_limits<int>::max()) {
    std::string m = msg::kNotValidInteger;
    m.replace(m.find("%s"), 2, items[2]);
    throw EConvertError(m);
  }
  port = static_cast<int>(p);
  return true;
}

// ---- length-prefixed text ----

namespace {
constexpr size_t kPrefixDigits = 10;
}

// Puts the record in front of what the stream already holds. It is ten zero-padded digits giving
// the Latin-1 byte count, then the bytes. Example: "abc" gives "0000000003abc" followed by the old
// contents. ReadLengthPrefixedText therefore reads the most recently written record first.
void WriteLengthPrefixedText(std::string_view text, std::string& stream) {
  const std::string bytes = TextToAnsiBytes(text);
  std::string digits = std::to_string(bytes.size());
  if (digits.size() < kPrefixDigits) digits.insert(0, kPrefixDigits - digits.size(), '0');
  std::string out;
  out.reserve(digits.size() + bytes.size() + stream.size());
  out += digits;
  out += bytes;
  out += stream;
  stream = std::move(out);
}

// Returns empty and leaves the stream untouched in several cases: fewer than ten bytes, a
// non-digit in the prefix, a zero length, or a length beyond the bytes that follow. Only a
// complete record is removed.
std::string ReadLengthPrefixedText(std::string& stream) {
  if (stream.size() < kPrefixDigits) return {};
  uint64_t length = 0;
  for (size_t i = 0; i < kPrefixDigits; ++i) {
    const char c = stream[i];
    if (c < '0' || c > '9') return {};
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  // stream.size() is at least ten here, so the subtraction cannot wrap.
  if (length == 0 || length > stream.size() - kPrefixDigits) return {};
  std::string text = AnsiBytesToText(std::string_view(stream).substr(kPrefixDigits, length));
  stream.erase(0, kPrefixDigits + length);
  return text;
}

// Keeps only the last count bytes. When count is at least the size, the stream is left as it is.
void KeepStreamTail(std::string& stream, size_t count) {
  if (count < stream.size()) stream.erase(0, stream.size() - count);
}

// ---- request inspection ----

namespace {
// Returns a reference to a static empty string, so callers can return a reference even when there
// are no lines.
const std::string& Line0(const TqzvHeaderLines& lines) {
  static const std::string kEmpty;
  return lines.empty() ? kEmpty : lines[0];
}

// The path of a request line: from after the method (its first blank) up to " HTTP", trimmed.
std::string PathOfLine(std::string_view line) {
  // Example: "GET /a/b?x=1 HTTP/1.1" gives "/a/b?x=1". Without " HTTP", everything after the first
  // blank is taken and trimmed.
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view rest = line.substr(sp + 1);
  const size_t http = rest.find(" HTTP");
  return std::string(TrimText(rest.substr(0, http)));
}

// The search is case-sensitive. at receives the offset of text within the returned line.
const std::string* FirstLineContaining(const TqzvHeaderLines& lines, std::string_view text,
                                       size_t& at) {
  for (const std::string& line : lines) {
    at = line.find(text);
    if (at != std::string::npos) return &line;
  }
  return nullptr;
}

bool AnyLineContains(const TqzvHeaderLines& lines, std::string_view text) {
  size_t at;
  return FirstLineContaining(lines, text, at) != nullptr;
}
}  // namespace

// "HTTP/1." may appear anywhere in the first line, in any ASCII case.
bool IsHTTP1Request(const TqzvHeaderLines& lines) {
  return !lines.empty() && MatchesWildcard(lines[0], "*HTTP/1.*");
}

// Returns the whole first line when it starts with "GET " ignoring case, and empty otherwise,
// including when there are no lines.
std::string RequestLineGET(const TqzvHeaderLines& lines) {
  return MatchesWildcard(Line0(lines), "GET *") ? Line0(lines) : std::string();
}

std::string RequestLinePOST(const TqzvHeaderLines& lines) {
  return MatchesWildcard(Line0(lines), "POST *") ? Line0(lines) : std::string();
}

std::string RequestPathGET(const TqzvHeaderLines& lines) {
  return PathOfLine(RequestLineGET(lines));
}

std::string RequestPathPOST(const TqzvHeaderLines& lines) {
  return PathOfLine(RequestLinePOST(lines));
}

// Only a GET request has a query here. It is the part after the first '?', trimmed.
std::string RequestQuery(const TqzvHeaderLines& lines) {
  const std::string path = RequestPathGET(lines);
  const size_t q = path.find('?');
  return q == std::string::npos ? std::string()
                                : std::string(TrimText(std::string_view(path).substr(q + 1)));
}

// The last path segment keeps any query: "GET /a/b?x=1 HTTP/1.1" gives "b?x=1".
std::string RequestResource(std::string_view requestLine) {
  const std::string path = PathOfLine(requestLine);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RequestPath(const TqzvHeaderLines& lines) {
  return IsHTTP1Request(lines) ? PathOfLine(lines[0]) : std::string();
}

// Needs an HTTP/1 GET request and some line containing "Upgrade: websocket", with exactly one
// blank, in any ASCII case.
bool IsWebSocketUpgrade(const TqzvHeaderLines& lines) {
  if (!IsHTTP1Request(lines) || RequestLineGET(lines).empty()) return false;
  for (const std::string& line : lines)
    if (ContainsTextIgnoreCase(line, "Upgrade: websocket")) return true;
  return false;
}

bool HasAuthorization(const TqzvHeaderLines& lines) {
  return AnyLineContains(lines, "Authorization: ");
}

bool HasBasicAuthorization(const TqzvHeaderLines& lines) {
  return AnyLineContains(lines, "Authorization: Basic");
}

// The value starts at + 20, just past the 20 characters of "Authorization: Basic", which is
// matched case-sensitively. Text that is not valid Base64 gives empty instead of raising.
std::string BasicCredentials(const TqzvHeaderLines& lines) {
  size_t at;
  const std::string* line = FirstLineContaining(lines, "Authorization: Basic", at);
  if (line == nullptr) return {};
  std::string_view value = std::string_view(*line).substr(at + 20);
  if (value.starts_with(" ")) value.remove_prefix(1);
  try {
    return DecodeBase64Text(TrimText(value));
  } catch (const EConvertError&) {
    return {};
  }
}

std::string BearerToken(const TqzvHeaderLines& lines) {
  size_t at;
  const std::string* line = FirstLineContaining(lines, "Authorization: Bearer", at);
  if (line == nullptr) return {};
  // 21 is the length of "Authorization: Bearer". Only one leading blank is dropped, and the token
  // is not trimmed further.
  std::string_view value = std::string_view(*line).substr(at + 21);
  if (value.starts_with(" ")) value.remove_prefix(1);
  return std::string(value);
}

// RequestLineGET accepts "get" in any case, but this find needs the exact uppercase "GET" and
// path.
bool IsSessionRequest(const TqzvHeaderLines& lines) {
  return RequestLineGET(lines).find("GET /qzv/req/auth/session/") != std::string::npos;
}

bool IsURLAuthRequest(const TqzvHeaderLines& lines) {
  return RequestLineGET(lines).find("GET /qzv/auth/url/") != std::string::npos;
}

bool IsSessionAuthRequest(const TqzvHeaderLines& lines) {
  return RequestLineGET(lines).find("GET /qzv/auth/session/") != std::string::npos;
}

// The wildcard match ignores ASCII case, so "post /QZV/xhr/x" also matches.
bool IsXHRPost(const TqzvHeaderLines& lines) {
  const std::string line = RequestLinePOST(lines);
  return !line.empty() && MatchesWildcard(line, "POST /qzv/xhr/*");
}

bool IsProtocolPost(const TqzvHeaderLines& lines) {
  const std::string line = RequestLinePOST(lines);
  return !line.empty() && MatchesWildcard(line, "POST /qzv/protocol/*");
}

// The whole line must equal the text ignoring case. A line that lists more types or adds
// parameters does not match.
bool IsEventStreamRequest(const TqzvHeaderLines& lines) {
  for (const std::string& line : lines)
    if (MatchesWildcard(line, "Accept: text/event-stream")) return true;
  return false;
}

bool IsPolicyFileRequest(const TqzvHeaderLines& lines) {
  return !lines.empty() && lines[0] == "<policy-file-request/>";
}

// Matches "/name" anywhere in the first line, including as the start of a longer segment such as
// "/names".
bool RequestLineHasSegment(const TqzvHeaderLines& lines, std::string_view name) {
  return !lines.empty() && MatchesWildcard(lines[0], "*/" + std::string(name) + "*");
}

bool HasRequestLine(const TqzvHeaderLines& lines, std::string_view path, std::string_view method) {
  // The method must appear before the path in the same line, each anywhere in it. Every line is
  // tried, not only the first.
  const std::string mask = "*" + std::string(method) + "*" + std::string(path) + "*";
  for (const std::string& line : lines)
    if (MatchesWildcard(line, mask)) return true;
  return false;
}

int64_t ContentLength(const TqzvHeaderLines& headers) {
  for (const std::string& line : headers) {
    if (!StartsTextIgnoreCase(line, "Content-Length:")) continue;
    // 15 is the length of "Content-Length:". The first such header decides. A value that is not a
    // number, or is negative, gives -1.
    const int64_t n = StrToInt64Def(std::string_view(line).substr(15), -1);
    return n < 0 ? -1 : n;
  }
  return -1;
}

}  // namespace qzv
