// Helpers of the WebSocket layers: the comma list, URL and server-address splitting, the
// length-prefixed text block, stream trimming, and the inspection of received request header
// lines. All are pure functions over their arguments, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qzvBase_Helpers.h"

namespace qzv {

// A string list with strict delimited text: assigning "a, b,,c" with delimiter "," gives the
// four items "a", " b", "" and "c" (split only at the delimiter: no trimming, no splitting at
// blanks, no quote handling). An empty text gives no items; a trailing delimiter gives a last
// empty item. Reading DelimitedText joins the items with the delimiter.
// Name=value use: Names/Values split an item at its first "=".
// Not thread-safe: the owner guards it.
class TqzvDelimitedStringList {
 public:
  TqzvDelimitedStringList() = default;
  explicit TqzvDelimitedStringList(char delimiter) : FDelimiter(delimiter) {}

  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char delimiter) { FDelimiter = delimiter; }

  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);

  size_t Count() const { return FItems.size(); }
  bool IsEmpty() const { return FItems.empty(); }
  const std::string& operator[](size_t index) const { return FItems.at(index); }
  std::string& operator[](size_t index) { return FItems.at(index); }
  const std::vector<std::string>& Items() const { return FItems; }
  void Add(std::string item) { FItems.push_back(std::move(item)); }
  void Delete(size_t index);  // raises EListError when out of range
  void Clear() { FItems.clear(); }
  // Index of the first item equal to text (case-sensitive unless ignoreCase), or -1.
  int IndexOf(std::string_view text, bool ignoreCase = false) const;

  // name=value items: the index of the item whose name equals name (ASCII case-insensitive),
  // or -1; the value of that item ("" when absent); set (replace or add) / remove a value.
  int IndexOfName(std::string_view name) const;
  std::string Value(std::string_view name) const;
  void SetValue(std::string_view name, std::string_view value);
  std::string Name(size_t index) const;
  std::string ValueFromIndex(size_t index) const;

 private:
  char FDelimiter = ',';
  std::vector<std::string> FItems;
};

// The parts of a URL. ParseURL fills every field; callers of the client use the first five.
struct TqzvURLParts {
  std::string Scheme;  // as written, without "://"; empty when the URL has none
  std::string Host;    // an IPv6 literal without its brackets
  std::string Port;    // text, empty when absent
  std::string Path;    // path including the document ("/a/b/page"); empty when absent
  std::string Query;   // without "?"; empty when absent
  std::string Username;
  std::string Password;
  std::string Fragment;  // without "#"
};

// Splits scheme://user:pass@host:port/path?query#fragment. Every part may be missing:
// "host:8080/x", "//host", "/path?q" and "wss://[::1]:9001" all split sensibly. Never throws.
TqzvURLParts ParseURL(std::string_view url);

// Splits scheme ":" host ":" port (exactly three ":"-separated items). Succeeds with tls true
// when the scheme is "WSS" (any case); every "/" is removed from the host ("wss://h:1" gives
// host "h"). Returns false for another number of items; raises EConvertError when the port is
// not a decimal integer.
bool ParseServerAddress(std::string_view entry, bool& tls, std::string& host, int& port);

// Rewrites the stream as: 10 ASCII digits of the byte length of the text's Latin-1 bytes
// (zero-padded decimal), those bytes, then the stream's previous content.
void WriteLengthPrefixedText(std::string_view text, std::string& stream);
// Inverse: when the stream starts with 10 decimal digits giving a length n > 0 and at least
// n bytes follow them, returns those n bytes as text (Latin-1 to UTF-8) and leaves only the
// bytes after them in the stream. Otherwise (not digits, 0, or a length longer than what
// remains) returns "" and leaves the stream as it was: never reads past the end.
std::string ReadLengthPrefixedText(std::string& stream);

// Keeps only the last count bytes of the buffer (all of it when it is shorter).
void KeepStreamTail(std::string& stream, size_t count);

// ---- request inspection: lines[0] is the request line, then the header lines ----
using TqzvHeaderLines = std::vector<std::string>;

bool IsHTTP1Request(const TqzvHeaderLines& lines);          // line 0 matches "*HTTP/1.*"
std::string RequestLineGET(const TqzvHeaderLines& lines);   // line 0 when "GET *", else ""
std::string RequestLinePOST(const TqzvHeaderLines& lines);  // line 0 when "POST *", else ""
// From character 5 (1-based) of that line up to " HTTP", trimmed.
std::string RequestPathGET(const TqzvHeaderLines& lines);
std::string RequestPathPOST(const TqzvHeaderLines& lines);
// What follows the first "?" of the GET path, trimmed ("" when none).
std::string RequestQuery(const TqzvHeaderLines& lines);
// The last "/"-separated part of the path of one request line.
std::string RequestResource(std::string_view requestLine);
// As RequestPathGET for any method, when IsHTTP1Request holds; else "".
std::string RequestPath(const TqzvHeaderLines& lines);
// HTTP/1 GET request with a line containing "Upgrade: websocket" (case-insensitive).
bool IsWebSocketUpgrade(const TqzvHeaderLines& lines);
bool HasAuthorization(const TqzvHeaderLines& lines);       // a line contains "Authorization: "
bool HasBasicAuthorization(const TqzvHeaderLines& lines);  // ... "Authorization: Basic"
// DecodeBase64Text of what follows "Authorization: Basic " on the first such line ("" when
// none or when it is not Base64).
std::string BasicCredentials(const TqzvHeaderLines& lines);
// What follows "Authorization: Bearer " on the first line containing "Authorization: Bearer".
std::string BearerToken(const TqzvHeaderLines& lines);
bool IsSessionRequest(const TqzvHeaderLines& lines);      // GET /qzv/req/auth/session/
bool IsURLAuthRequest(const TqzvHeaderLines& lines);      // GET /qzv/auth/url/
bool IsSessionAuthRequest(const TqzvHeaderLines& lines);  // GET /qzv/auth/session/
bool IsXHRPost(const TqzvHeaderLines& lines);             // POST /qzv/xhr/*
bool IsProtocolPost(const TqzvHeaderLines& lines);        // POST /qzv/protocol/*
bool IsEventStreamRequest(
    const TqzvHeaderLines& lines);  // a line matches "Accept: text/event-stream"
bool IsPolicyFileRequest(const TqzvHeaderLines& lines);  // line 0 is "<policy-file-request/>"
bool RequestLineHasSegment(const TqzvHeaderLines& lines, std::string_view name);
bool HasRequestLine(const TqzvHeaderLines& lines, std::string_view path, std::string_view method);
// Value of "Content-Length" (name compared without case) as a 64-bit integer; -1 when absent.
int64_t ContentLength(const TqzvHeaderLines& headers);

}  // namespace qzv
