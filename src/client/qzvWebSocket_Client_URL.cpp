/*
 * Turns a client URL text into host, port, TLS flag, handshake mode and resource. A redirect is
 * decided by building the next URL text and running it through the same rule, so it is checked
 * exactly like an assigned URL. Small helpers format the host for headers and convert seconds to
 * timer milliseconds.
 */
#include "qzvWebSocket_Client_URL.h"

#include <cstdint>
#include <limits>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

// Only the first "%s" is replaced; a pattern without one comes back unchanged.
std::string Format1(const char* pattern, std::string_view value) {
  std::string out(pattern);
  auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Decimal port text to a number in 0..65535.
int PortNumber(std::string_view text) {
  // More than ten digits are refused before summing, so the int64 total cannot overflow. A sign
  // counts as a non-digit.
  if (text.empty() || text.size() > 10)
    throw EConvertError(Format1(msg::kClientInvalidInteger, text));
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw EConvertError(Format1(msg::kClientInvalidInteger, text));
    value = value * 10 + (c - '0');
  }
  if (value > 65535) throw EConvertError(msg::kClientInvalidURL);
  return static_cast<int>(value);
}

}  // namespace

std::string NormalizedParameters(std::string_view stored) {
  if (!stored.empty() && stored.front() == '/') return std::string(stored);
  return "/" + std::string(stored);
}

TqzvWSClientURL ApplyURLRule(std::string_view url) {
  TqzvURLParts parts = ParseURL(url);
  TqzvWSClientURL out;
  out.Host = parts.Host;
  bool tls = SameTextIgnoreCase(parts.Scheme, "wss") || SameTextIgnoreCase(parts.Scheme, "tcps");
  // "tcps" is in both lists, so it means TLS on port 443 with no WebSocket handshake.
  bool raw = SameTextIgnoreCase(parts.Scheme, "tcp") || SameTextIgnoreCase(parts.Scheme, "tcps");
  out.TLS = tls;
  out.Port = parts.Port.empty() ? (tls ? 443 : 80) : PortNumber(parts.Port);
  out.RFC6455 = !raw;
  out.Parameters = NormalizedParameters(parts.Path);
  if (!parts.Query.empty()) out.Parameters += "?" + parts.Query;
  return out;
}

std::string HostForHeader(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

std::string ResolveClientRedirect(const TqzvWSRedirectFrom& current, std::string_view location,
                                  int redirectsFollowed) {
  auto refuse = [&] { return TqzvWSException(msg::kClientRedirectTo + std::string(location)); };
  if (redirectsFollowed >= kMaxClientRedirects) throw refuse();
  std::string target(location);
  if (location.size() >= 1 && location.front() == '/' &&
      (location.size() < 2 || location[1] != '/')) {
    std::string scheme =
        current.RFC6455 ? (current.TLS ? "wss" : "ws") : (current.TLS ? "tcps" : "tcp");
    target = scheme + "://" + HostForHeader(current.Host) + ":" + std::to_string(current.Port) +
             std::string(location);
  }
  TqzvWSClientURL next;
  try {
    next = ApplyURLRule(target);
  } catch (const Exception&) {
    throw refuse();
  }
  // A redirect may never take a TLS connection to plaintext.
  if (current.TLS && !next.TLS) throw refuse();
  return target;
}

int32_t SecondsToMilliseconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (seconds <= 0) return 0;
  // kMax / 1000 is 2147483, so 2147484 seconds or more clamp to 2147483647 ms.
  if (seconds > kMax / 1000) return static_cast<int32_t>(kMax);
  return static_cast<int32_t>(seconds * 1000);
}

}  // namespace qzv
