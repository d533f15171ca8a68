// The HTTP response reader over whole inputs and the same inputs split at every byte, and the
// URL and redirect-location rules.
#include <gtest/gtest.h>

#include <string>

#include "qzvHTTP_Client.h"

namespace qzv {
namespace {

// Runs each table case through TqzvHTTPResponseReader once for every possible split point, so a
// response must parse the same whether its bytes arrive whole or in two Feed calls cut anywhere.
// Read builds a reader with the header, body and HEAD settings and feeds the one or two pieces. If
// the reader is still not done and the case closes at the end, it calls FinishAtClose. It then
// records either the response fields or the exception text in an Outcome, which the table test
// compares with the Case expectations. The URL tests call ParseHTTPURL and ResolveLocation
// directly.
struct Outcome {
  bool ok = false;
  std::string error;
  int code = 0;
  std::string body;
  bool keepAlive = false;
  // Sum of what the Feed calls returned. It stays 0 when the first Feed throws, but it is only
  // compared for rows that succeed.
  size_t consumed = 0;
};

// Feeds input in two pieces cut at `cut` (or whole for cut == npos); closes at the end when
// `closeAtEnd`.
Outcome Read(const std::string& input, size_t cut, bool closeAtEnd, bool head = false,
             size_t maxHeader = 1024, size_t maxBody = 64) {
  Outcome o;
  TqzvHTTPResponseReader r(maxHeader, maxBody, head);
  try {
    // A cut at or past the end means a single Feed; the table loop passes npos when cut equals the
    // size, so the unsplit input is tested too.
    if (cut == std::string::npos || cut >= input.size()) {
      o.consumed = r.Feed(input);
    } else {
      o.consumed = r.Feed(std::string_view(input).substr(0, cut));
      // The second piece is fed only when the first did not finish the response. When the first
      // piece already holds a whole response, the remaining bytes are never offered, and consumed
      // counts only what the reader took.
      if (!r.Done()) o.consumed += r.Feed(std::string_view(input).substr(cut));
    }
    // FinishAtClose is the end-of-stream signal. The table expects it to complete a body that runs
    // until close, and to throw when the head or a fixed body is cut short.
    if (!r.Done() && closeAtEnd) r.FinishAtClose();
    o.ok = r.Done();
    // The response fields are read even when the reader is not done; the table only checks them
    // for rows that succeed.
    o.code = r.Response().StatusCode;
    o.body = r.Response().Body;
    o.keepAlive = r.KeepAlive();
  } catch (const std::exception& e) {
    // Any reader error becomes its message text, which the table compares exactly, e.g. "Invalid
    // HTTP response.".
    o.error = e.what();
  }
  return o;
}

// One table row: the input, whether the stream closes after it, whether the request was HEAD, and
// the expected outcome; error stays empty for success.
struct Case {
  const char* name;
  std::string input;
  bool closeAtEnd;
  bool head;
  // expected
  std::string error;  // empty: success
  int code;
  std::string body;
  bool keepAlive;
  size_t consumed;  // npos: whole input
};

TEST(HTTPResponseReader, TableSplitAtEveryByte) {
  // One header line of over 1100 bytes pushes the head past Read's default 1024-byte header limit.
  const std::string bigHead = "HTTP/1.1 200 OK\r\nX: " + std::string(1100, 'a') + "\r\n\r\n";
  // Worked sizes against Read's defaults: in the second row, 17 + 19 + 2 bytes of head plus "ok"
  // make 40, so the trailing "HTTP" is left. The 65-byte length row and the chunked row (0x20 = 32
  // bytes, then 0x21 = 33, so 65 in all) each exceed the 64-byte body limit by one.
  const Case cases[] = {
      {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false, "", 200,
       "hello", true, std::string::npos},
      {"bytes after the response are left", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP",
       false, false, "", 200, "ok", true, 40},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       false, false, "", 200, "hello0123456789", true, std::string::npos},
      {"interim 100 then the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", false,
       false, "", 201, "x", true, std::string::npos},
      {"body until close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, false, "", 200, "all of it",
       false, std::string::npos},
      {"HTTP/1.0 closes by default", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, false,
       "", 200, "x", false, std::string::npos},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       false, false, "", 200, "x", false, std::string::npos},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", false, true, "", 200,
       "", true, std::string::npos},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, false, "", 204, "", true,
       std::string::npos},
      {"equal repeated lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", false, false, "", 200,
       "x", true, std::string::npos},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx",
       false, false, "Invalid HTTP response.", 0, "", false, 0},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false,
       "Invalid HTTP response.", 0, "", false, 0},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       false, "Invalid HTTP response.", 0, "", false, 0},
      {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n",
       false, false, "Invalid HTTP response.", 0, "", false, 0},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, "Invalid HTTP response.", 0, "", false,
       0},
      {"folded header line", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", false, false,
       "Invalid HTTP response.", 0, "", false, 0},
      {"head over the limit", bigHead, false, false, "HTTP response headers too large.", 0, "",
       false, 0},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false, false,
       "HTTP response body too large.", 0, "", false, 0},
      {"chunks over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') +
           "\r\n21\r\n",
       false, false, "HTTP response body too large.", 0, "", false, 0},
      {"body until close over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(65, 'a'), true,
       false, "HTTP response body too large.", 0, "", false, 0},
      {"closed inside a fixed body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, false,
       "Connection closed before the response was complete.", 0, "", false, 0},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, false,
       "Connection closed before the response was complete.", 0, "", false, 0},
  };
  for (const auto& c : cases) {
    // cut runs from 0, an empty first piece, up to the size inclusive.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      Outcome o =
          Read(c.input, cut == c.input.size() ? std::string::npos : cut, c.closeAtEnd, c.head);
      EXPECT_EQ(o.error, c.error);
      // For error rows only the message matters; the other fields keep their defaults.
      if (!c.error.empty()) continue;
      EXPECT_TRUE(o.ok);
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.body, c.body);
      EXPECT_EQ(o.keepAlive, c.keepAlive);
      EXPECT_EQ(o.consumed, c.consumed == std::string::npos ? c.input.size() : c.consumed);
      // Stops the whole test at the first failing case, so one bug does not repeat across hundreds
      // of split variants.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(HTTPURL, ParsesSchemesInAnyCaseAndRefusesOthers) {
  // The upper-case scheme still selects TLS and the default port 443, and the fragment is dropped
  // from Resource.
  auto u = ParseHTTPURL("HTTPS://Example.org/a/b?c=d#frag");
  EXPECT_TRUE(u.TLS);
  EXPECT_EQ(u.Port, 443);
  EXPECT_EQ(u.Resource, "/a/b?c=d");
  // The brackets around the IPv6 literal are removed in Host, and a missing path becomes "/".
  u = ParseHTTPURL("http://[::1]:8080");
  EXPECT_FALSE(u.TLS);
  EXPECT_EQ(u.Host, "::1");
  EXPECT_EQ(u.Port, 8080);
  EXPECT_EQ(u.Resource, "/");
  // Refused here: other schemes, port 0, a port above 65535, an empty host, and a space or CRLF in
  // the path.
  for (const char* bad : {"ftp://h/", "http://h:0/", "http://h:70000/", "http:///x", "http://h/a b",
                          "http://h/\r\nX: y", "ws://h/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseHTTPURL(bad), EIdException);
  }
}

TEST(HTTPURL, LocationsResolveAgainstTheirRequest) {
  // The base has a non-default port, a directory path and a query, so each case shows which parts
  // a resolution keeps.
  const std::string base = "http://h:81/dir/page?q=1";
  struct {
    const char* location;
    const char* expected;
  } cases[] = {{"https://other/x", "https://other/x"},
               {"/root", "http://h:81/root"},
               {"next?a=b", "http://h:81/dir/next?a=b"},
               {"//third:9/y", "http://third:9/y"}};
  // An absolute URL replaces everything. "/root" keeps the scheme and authority. A relative name
  // replaces the last path segment and drops the base query. "//third:9/y" keeps only the scheme.
  for (const auto& c : cases)
    EXPECT_EQ(ResolveLocation(base, c.location), c.expected) << c.location;
}

}  // namespace
}  // namespace qzv
