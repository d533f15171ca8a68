// The URL rule, the redirect decision and the seconds-to-milliseconds clamp.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Client_URL.h"

namespace qzv {
namespace {

// A URL and the host, port, TLS flag, RFC6455 flag and resource that ApplyURLRule must produce
// from it.
struct UrlCase {
  const char* url;
  const char* host;
  int port;
  bool tls;
  bool rfc6455;
  const char* parameters;
};

class UrlRule : public ::testing::TestWithParam<UrlCase> {};

// wss and tcps default to port 443 with TLS on. ws, tcp and any other scheme default to 80 in
// plaintext. Only the tcp schemes turn RFC6455 off. Ports 0 and 65535 are both accepted.
TEST_P(UrlRule, SetsHostPortTlsModeAndResource) {
  const UrlCase& c = GetParam();
  TqzvWSClientURL u = ApplyURLRule(c.url);
  EXPECT_EQ(u.Host, c.host);
  EXPECT_EQ(u.Port, c.port);
  EXPECT_EQ(u.TLS, c.tls);
  EXPECT_EQ(u.RFC6455, c.rfc6455);
  EXPECT_EQ(u.Parameters, c.parameters);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlRule,
    ::testing::Values(
        UrlCase{"wss://example:8443/chat?room=1", "example", 8443, true, true, "/chat?room=1"},
        UrlCase{"ws://example", "example", 80, false, true, "/"},
        UrlCase{"wss://example", "example", 443, true, true, "/"},
        UrlCase{"tcp://10.0.0.1:5000", "10.0.0.1", 5000, false, false, "/"},
        UrlCase{"tcps://10.0.0.1", "10.0.0.1", 443, true, false, "/"},
        // The scheme is compared without regard to case: never plaintext for WSS.
        UrlCase{"WSS://example", "example", 443, true, true, "/"},
        UrlCase{"Wss://example:9/x", "example", 9, true, true, "/x"},
        UrlCase{"TCPS://h:7", "h", 7, true, false, "/"},
        UrlCase{"TCP://h", "h", 80, false, false, "/"},
        UrlCase{"Ws://Example/A", "Example", 80, false, true, "/A"},
        // Any other scheme, or none, is plaintext RFC 6455 on port 80.
        UrlCase{"http://example/", "example", 80, false, true, "/"},
        UrlCase{"https://example/", "example", 80, false, true, "/"},
        // IPv6 literals lose their brackets.
        UrlCase{"ws://[::1]:9000/", "::1", 9000, false, true, "/"},
        UrlCase{"wss://[2001:db8::1]/x", "2001:db8::1", 443, true, true, "/x"},
        // User, password and fragment are dropped; path keeps its document; query follows "?".
        UrlCase{"ws://user:pw@host:81/a/b/page?q=1&r=2#frag", "host", 81, false, true,
                "/a/b/page?q=1&r=2"},
        UrlCase{"ws://host?x=1", "host", 80, false, true, "/?x=1"},
        UrlCase{"ws://host/?", "host", 80, false, true, "/"},
        UrlCase{"ws://host:0/", "host", 0, false, true, "/"},
        UrlCase{"ws://host:65535/", "host", 65535, false, true, "/"}));

struct BadUrlCase {
  const char* url;
  const char* message;
};

class BadUrl : public ::testing::TestWithParam<BadUrlCase> {};

// The error is an EConvertError whose ClassName and Message carry the text. A port with letters, a
// sign, or too many digits reports that it is not a valid integer. A port that parses but is above
// 65535 reports "Invalid URL".
TEST_P(BadUrl, FailsWithConversionErrorAndReturnsNothing) {
  const BadUrlCase& c = GetParam();
  try {
    ApplyURLRule(c.url);
    FAIL() << "no error for " << c.url;
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.ClassName(), "EConvertError");
    EXPECT_EQ(e.Message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadUrl,
    ::testing::Values(BadUrlCase{"ws://host:abc/", "'abc' is not a valid integer value"},
                      BadUrlCase{"ws://host:-1/", "'-1' is not a valid integer value"},
                      BadUrlCase{"ws://host:+80/", "'+80' is not a valid integer value"},
                      BadUrlCase{"wss://[::1]:8a/", "'8a' is not a valid integer value"},
                      BadUrlCase{"ws://host:99999999999/",
                                 "'99999999999' is not a valid integer value"},
                      // A port the socket would silently truncate to 16 bits is refused.
                      BadUrlCase{"ws://host:65616/", "Invalid URL"}));

// A leading "/" is added when missing, so "" becomes "/" and "?a=1" becomes "/?a=1".
TEST(Parameters, ReadWithLeadingSlash) {
  EXPECT_EQ(NormalizedParameters(""), "/");
  EXPECT_EQ(NormalizedParameters("chat"), "/chat");
  EXPECT_EQ(NormalizedParameters("/chat"), "/chat");
  EXPECT_EQ(NormalizedParameters("?a=1"), "/?a=1");
}

// IPv6 literals such as "::1" and "fe80::1" get brackets; IPv4 addresses and names are returned
// unchanged.
TEST(HostForHeader, BracketsOnlyIPv6Literals) {
  EXPECT_EQ(HostForHeader("::1"), "[::1]");
  EXPECT_EQ(HostForHeader("fe80::1"), "[fe80::1]");
  EXPECT_EQ(HostForHeader("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(HostForHeader("example"), "example");
}

// ---- redirects ----

struct RedirectCase {
  // The current server, the Location value, the count of redirects already followed in a row, and
  // the expected URL.
  TqzvWSRedirectFrom from;
  const char* location;
  int followed;
  const char* result;  // nullptr: refused
};

class Redirect : public ::testing::TestWithParam<RedirectCase> {};

// ResolveClientRedirect returns the URL to follow. When it refuses, it throws TqzvWSException with
// the message "Redirect to: " followed by the Location.
TEST_P(Redirect, FollowsOrRefuses) {
  const RedirectCase& c = GetParam();
  if (c.result) {
    EXPECT_EQ(ResolveClientRedirect(c.from, c.location, c.followed), c.result);
  } else {
    try {
      ResolveClientRedirect(c.from, c.location, c.followed);
      FAIL() << "followed " << c.location;
    } catch (const TqzvWSException& e) {
      EXPECT_EQ(e.Message(), std::string("Redirect to: ") + c.location);
    }
  }
}

// A plaintext server, a TLS server, and a TLS server on an IPv6 literal, for building redirects on
// the current server.
const TqzvWSRedirectFrom kPlain{"example", 80, false, true};
const TqzvWSRedirectFrom kSecure{"example", 443, true, true};
const TqzvWSRedirectFrom kSecureV6{"::1", 9443, true, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, Redirect,
    ::testing::Values(
        RedirectCase{kPlain, "ws://other:81/x", 0, "ws://other:81/x"},
        RedirectCase{kPlain, "wss://other/x", 0, "wss://other/x"},
        RedirectCase{kSecure, "wss://other/x", 0, "wss://other/x"},
        RedirectCase{kSecure, "WSS://other/x", 0, "WSS://other/x"},
        RedirectCase{kSecure, "tcps://other:1", 0, "tcps://other:1"},
        // Downgrades from TLS to plaintext are refused, whatever the scheme's spelling.
        RedirectCase{kSecure, "ws://other/x", 0, nullptr},
        RedirectCase{kSecure, "WS://other/x", 0, nullptr},
        RedirectCase{kSecure, "tcp://other:1", 0, nullptr},
        RedirectCase{kSecure, "https://other/x", 0, nullptr},
        RedirectCase{kSecure, "//other/x", 0, nullptr},
        // An absolute path stays on the current server, scheme and port.
        RedirectCase{kSecureV6, "/next?x=1", 0, "wss://[::1]:9443/next?x=1"},
        RedirectCase{kPlain, "/next", 3, "ws://example:80/next"},
        // A Location the URL rule cannot take is refused.
        RedirectCase{kPlain, "ws://other:abc/", 0, nullptr},
        // The cap on redirects in a row.
        RedirectCase{kPlain, "ws://other/", kMaxClientRedirects - 1, "ws://other/"},
        RedirectCase{kPlain, "ws://other/", kMaxClientRedirects, nullptr},
        RedirectCase{kSecure, "wss://example/", 1000, nullptr}));

// Takes a 64-bit count of seconds. Negatives give 0, and the product is clamped to INT32_MAX. For
// example, 2147483 gives 2147483000, which fits, while 2147484 would give 2147484000, above
// 2147483647, so it is clamped.
TEST(SecondsToMilliseconds, ClampsInsteadOfOverflowing) {
  EXPECT_EQ(SecondsToMilliseconds(300), 300000);
  EXPECT_EQ(SecondsToMilliseconds(10), 10000);
  EXPECT_EQ(SecondsToMilliseconds(0), 0);
  EXPECT_EQ(SecondsToMilliseconds(-5), 0);
  EXPECT_EQ(SecondsToMilliseconds(2147483), 2147483000);
  EXPECT_EQ(SecondsToMilliseconds(2147484), INT32_MAX);
  EXPECT_EQ(SecondsToMilliseconds(INT32_MAX), INT32_MAX);
  EXPECT_EQ(SecondsToMilliseconds(INT64_MAX), INT32_MAX);
}

}  // namespace
}  // namespace qzv
