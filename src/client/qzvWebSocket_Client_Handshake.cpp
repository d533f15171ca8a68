/*
 * Builds the request lines and text of the client's opening handshake, and parses and checks the
 * server's answer. BuildHandshakeRequest checks every value for CR, LF and NUL before it makes any
 * line. HandshakeRequestText checks the lines again, since a handler may have changed them, and
 * joins them with CR LF. On the answer side the TqzvWSHandShakeClient constructor pulls the
 * status, accept, subprotocol and extension values out of the header lines. CheckHandshakeAnswer
 * then compares them with the sent key and offers through CheckSubprotocol and CheckExtensions,
 * both of which build on ExtensionNames. Nothing is kept between calls: the caller carries the key
 * and the offers from the request to the check.
 */
#include "qzvWebSocket_Client_Handshake.h"

#include <optional>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Client_URL.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

// The value of a Sec-WebSocket-Extensions line (name matched without regard to case, blanks
// around the value dropped), or nullopt for any other line.
std::optional<std::string> ExtensionsValue(std::string_view line) {
  constexpr std::string_view kName = "Sec-WebSocket-Extensions";
  const size_t colon = line.find(':');
  // The name is whatever comes before the first colon, so "Sec-WebSocket-Extensions:a" and
  // "Sec-WebSocket-Extensions: a" both give "a".
  if (colon == std::string_view::npos || !SameTextIgnoreCase(line.substr(0, colon), kName))
    return std::nullopt;
  return std::string(TrimText(line.substr(colon + 1)));
}

// Fills only the first "%s" of the pattern; a pattern without one comes back unchanged.
std::string Format1(const char* pattern, std::string_view value) {
  std::string out(pattern);
  auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

bool HasBreakingChar(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; built from the C string alone, the set
  // would stop at that NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Refuses a value that would end a request line or header early (header injection).
void CheckValue(std::string_view value, std::string_view what) {
  if (HasBreakingChar(value)) throw TqzvWSException(Format1(msg::kClientInvalidHeaderChar, what));
}

// Header text goes out as 7-bit ASCII: a character outside it cannot be represented and becomes
// "?" (two for a character beyond U+FFFF, which takes two UTF-16 units).
std::string ToAsciiText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: F0 and above is 4 bytes, E0 is 3, C0 is 2. A stray
    // continuation byte (80 to BF) counts as 1.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t have = 1;
    while (have < len && i + have < text.size() &&
           (static_cast<unsigned char>(text[i + have]) & 0xC0) == 0x80)
      ++have;
    // For example, a C3 followed by an ASCII letter has only one of its two bytes, so just the C3
    // becomes "?" and the letter is kept.
    if (have != len) len = 1;  // an invalid byte counts as one character
    out += len == 4 ? "??" : "?";
    i += len;
  }
  return out;
}

// The request target goes out as ASCII; bytes outside it are percent-encoded (UTF-8), so the
// resource keeps its meaning instead of gaining a "?" that would start a query.
std::string ResourceText(std::string_view resource) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(resource.size());
  // Works byte by byte, so "é" (C3 A9) becomes "%C3%A9". ASCII, including "?" and "%", passes
  // through unchanged.
  for (char ch : resource) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// ---- keys ----

std::string ClientKeyFromBytes(std::span<const uint8_t> bytes) {
  return EncodeBase64Bytes(bytes);
}

std::string NewClientKey() {
  return ClientKeyFromBytes(RandomBytes(16));
}

// ---- the request ----

std::vector<std::string> BuildHandshakeRequest(std::string_view host, int port,
                                               const TqzvWSOptionsClient& options,
                                               const TqzvWSAuthenticationClient_Options& auth,
                                               std::string_view protocols,
                                               const std::vector<std::string>& extensionLines,
                                               std::string_view key) {
  // Every value is checked before any line is built, so a refused value leaves no partial request
  // behind.
  std::string resource = options.Parameters();
  CheckValue(resource, "resource");
  CheckValue(host, "Host");
  CheckValue(options.Origin(), "Origin");
  CheckValue(key, "Sec-WebSocket-Key");
  CheckValue(protocols, "Sec-WebSocket-Protocol");
  for (const auto& line : extensionLines) CheckValue(line, "Sec-WebSocket-Extensions");

  std::string hostText = ToAsciiText(HostForHeader(host));
  std::vector<std::string> lines;
  lines.push_back("GET " + ResourceText(resource) + " HTTP/1.1");
  // The port is left out for 80 and 443 whatever the scheme, so wss on port 80 also writes a bare
  // host.
  if (port == 80 || port == 443)
    lines.push_back("Host: " + hostText);
  else
    lines.push_back("Host: " + hostText + ":" + std::to_string(port));
  lines.push_back("Upgrade: websocket");
  lines.push_back("Connection: Upgrade");
  lines.push_back("Sec-WebSocket-Key: " + ToAsciiText(key));
  // Without a configured Origin, the Host value (including any port) serves as the Origin.
  if (!options.Origin().empty())
    lines.push_back("Origin: " + ToAsciiText(options.Origin()));
  else
    lines.push_back("Origin: " + hostText);
  if (!protocols.empty()) lines.push_back("Sec-WebSocket-Protocol: " + ToAsciiText(protocols));
  if (auth.Enabled()) {
    // When Basic and token are both enabled, two Authorization lines go out, Basic first. The
    // credentials are Base64-encoded, not reduced to ASCII.
    if (auth.Basic().Enabled()) {
      CheckValue(auth.User(), "Authorization");
      CheckValue(auth.Password(), "Authorization");
      lines.push_back("Authorization: Basic " +
                      EncodeBase64Text(auth.User() + ":" + auth.Password(), false));
    }
    if (auth.Token().Enabled()) {
      CheckValue(auth.Token().AuthName(), "Authorization");
      CheckValue(auth.Token().AuthToken(), "Authorization");
      lines.push_back("Authorization: " + ToAsciiText(auth.Token().AuthName()) + " " +
                      ToAsciiText(auth.Token().AuthToken()));
    }
  }
  // Extension lines are full header lines and go out as given, only reduced to ASCII.
  for (const auto& line : extensionLines) lines.push_back(ToAsciiText(line));
  lines.push_back("Sec-WebSocket-Version: 13");
  return lines;
}

std::string HandshakeRequestText(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    CheckValue(line, "header line");
    out += ToAsciiText(line);
    out += "\r\n";
  }
  // The empty line that ends the header block; {"GET / HTTP/1.1"} gives "GET / HTTP/1.1\r\n\r\n".
  out += "\r\n";
  return out;
}

// ---- the answer ----

TqzvWSHandShakeClient::TqzvWSHandShakeClient(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // A status line decides FRedirect afresh, and the lines after it are read in that light.
    if (MatchesWildcard(line, "HTTP/*")) {
      FRedirect = false;
      // The status starts at offset 9, after "HTTP/1.1 ", so "HTTP/1.1 101 Switching Protocols"
      // gives "101 Switching Protocols", which matches "*101*".
      std::string_view status = line.size() > 9 ? std::string_view(line).substr(9) : "";
      if (status.substr(0, 2) == "30") {
        FRedirect = true;
      } else if (!MatchesWildcard(status, "*101*")) {
        throw Exception(std::string(msg::kClientStatusNotSwitching) + " [" + line + "]");
      }
    } else if (FRedirect) {
      // Once the status is a redirect, only Location matters; parsing stops at the first one. The
      // offset 10 is the length of "Location: ".
      if (MatchesWildcard(line, "Location: *")) {
        FLocation = line.substr(10);
        break;
      }
    } else if (MatchesWildcard(line, "Upgrade: *")) {
      // The line must end in " websocket"; "Upgrade: websocket" passes.
      if (!MatchesWildcard(line, "* websocket")) throw TqzvWSException(msg::kClientUpgradeHeader);
    } else if (MatchesWildcard(line, "Connection: *")) {
      if (!MatchesWildcard(line, "*Upgrade*")) throw TqzvWSException(msg::kClientUpgradeHeader);
    } else if (MatchesWildcard(line, "Sec-WebSocket-Accept: *")) {
      // Offsets 22 and 24 are the lengths of "Sec-WebSocket-Accept: " and "Sec-WebSocket-Protocol:
      // ".
      FAccept = line.substr(22);
    } else if (MatchesWildcard(line, "Sec-WebSocket-Protocol: *")) {
      FProtocols = line.substr(24);
    } else if (auto v = ExtensionsValue(line)) {
      // Repeated lines form one list (RFC 7230 3.2.2), so none of them escapes the check.
      if (!FExtensions.empty() && !v->empty()) FExtensions += ", ";
      FExtensions += *v;
    }
  }
}

std::vector<std::string> ExtensionNames(std::string_view list) {
  std::vector<std::string> names;
  bool quoted = false;
  size_t start = 0;
  auto take = [&](size_t end) {
    std::string_view item = list.substr(start, end - start);
    item = item.substr(0, item.find(';'));
    item = TrimText(item);
    // Empty items are dropped, so "a,,b" gives only a and b.
    if (!item.empty()) names.emplace_back(item);
  };
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    // A comma inside quotes does not split, and inside quotes a backslash skips the next
    // character. So `a; x="1,2", b` gives a and b.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && quoted) {
      ++i;
    } else if (c == ',' && !quoted) {
      take(i);
      start = i + 1;
    }
  }
  take(list.size());
  return names;
}

void CheckExtensions(const std::vector<std::string>& offeredLines, std::string_view answered) {
  std::vector<std::string> offered;
  // Lines in the offer that are not extension lines are skipped; the offered names from all
  // extension lines form one list.
  for (const auto& line : offeredLines)
    if (auto v = ExtensionsValue(line))
      for (auto& name : ExtensionNames(*v)) offered.push_back(std::move(name));
  for (const auto& name : ExtensionNames(answered)) {
    bool found = false;
    for (const auto& o : offered) found = found || SameTextIgnoreCase(o, name);
    if (!found) throw TqzvWSException(Format1(msg::kClientExtensionNotSupported, name));
  }
}

void CheckSubprotocol(std::string_view requested, std::string_view answered) {
  // Only the case where nothing was requested and nothing was answered passes without a match. A
  // non-empty answer to an empty offer is compared with one empty item and fails.
  if (requested.empty() && answered.empty()) return;
  size_t start = 0;
  while (start <= requested.size()) {
    // Items are split at each comma as they stand; for "a,b" with the answer "b", "a" fails and
    // "b" returns.
    size_t comma = requested.find(',', start);
    std::string_view item = requested.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (SameTextIgnoreCase(item, answered)) return;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  throw TqzvWSException(Format1(msg::kClientProtocolNotSupported, answered));
}

TqzvWSHandshakeResult CheckHandshakeAnswer(const TqzvWSHandShakeClient& answer,
                                           std::string_view key,
                                           std::string_view requestedProtocols,
                                           bool followRedirects,
                                           const std::vector<std::string>& offeredExtensionLines) {
  TqzvWSHandshakeResult result;
  // A 30x without a Location is not taken as a redirect; it falls through and fails the accept
  // check because FAccept is empty.
  if (answer.FRedirect && !answer.FLocation.empty()) {
    if (!followRedirects) throw TqzvWSException(msg::kClientRedirectTo + answer.FLocation);
    result.Outcome = TwsHandshakeOutcome::hsRedirect;
    result.Location = answer.FLocation;
    return result;
  }
  // The accept key is checked first, then the subprotocol, then the extensions. The first failure
  // raises, and the result is filled only when all three pass.
  if (GetWSAcceptKey(key) != answer.FAccept) throw TqzvWSException(msg::kClientInvalidAcceptKey);
  CheckSubprotocol(requestedProtocols, answer.FProtocols);
  CheckExtensions(offeredExtensionLines, answer.FExtensions);
  result.Protocol = answer.FProtocols;
  result.Extensions = answer.FExtensions;
  return result;
}

}  // namespace qzv
