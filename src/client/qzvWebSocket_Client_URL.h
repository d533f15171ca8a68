// The client's URL rule: one URL text sets host, port, TLS, raw-TCP mode and the resource at
// once, and the redirect decision that turns a server's Location into the next URL.
// Pure functions: no socket, thread or clock. Any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qzv {

// What setting the client's URL changes. Proxy, authentication, extensions and IPVersion are
// never touched by the URL.
struct TqzvWSClientURL {
  std::string Host;
  int Port = 80;
  bool TLS = false;
  bool RFC6455 = true;  // false for "tcp" and "tcps": raw TCP without a WebSocket handshake
  std::string Parameters = "/";  // resource path and query, with its leading "/"
};

// The URL rule. The scheme is compared without regard to case: "wss" and "tcps" mean TLS and
// port 443 by default; every other scheme (also none) plaintext and port 80; "tcp" and "tcps"
// turn the WebSocket handshake off.
// Raises EConvertError when the port is not a decimal number ("'x' is not a valid integer
// value") or lies outside 0..65535 ("Invalid URL"). Nothing is returned then, so a failed
// assignment changes none of the client's settings. The text is split with ParseURL.
TqzvWSClientURL ApplyURLRule(std::string_view url);

// The resource as read from Options.Parameters: a "/" is put in front unless it starts with
// one (so an empty value reads "/").
std::string NormalizedParameters(std::string_view stored);

// The host as it is written in the Host and Origin lines: an IPv6 literal (any ':' in it)
// goes in brackets, every other host as stored.
std::string HostForHeader(std::string_view host);

// The most redirects followed one after another before the client gives up.
inline constexpr int kMaxClientRedirects = 10;

// Where the client currently points (what the URL rule set last).
struct TqzvWSRedirectFrom {
  std::string Host;
  int Port = 80;
  bool TLS = false;
  bool RFC6455 = true;
};

// The redirect decision. Given where the client points now, the server's Location and how many
// redirects were already followed in a row (0 for the first), returns the URL to assign next.
// A Location that is an absolute path ("/x", not "//x") is resolved against the current
// scheme, host and port. Raises TqzvWSException "Redirect to: " + location when the cap is
// reached, when the Location would leave TLS for plaintext, or when it cannot be parsed.
std::string ResolveClientRedirect(const TqzvWSRedirectFrom& current, std::string_view location,
                                  int redirectsFollowed);

// seconds × 1000 as milliseconds for a timer, clamped to 0..INT32_MAX (no overflow for any
// configured number of seconds).
int32_t SecondsToMilliseconds(int64_t seconds);

}  // namespace qzv
