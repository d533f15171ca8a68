/*
 * Parses and checks a client's opening-handshake request, then builds the server's answers from
 * the parsed object. The constructor walks the header lines once. A table of member pointers fills
 * the public fields, and Refuse records only the first failed check. The free functions take the
 * parsed object from there: they pick a subprotocol, check the origin, compute the legacy MD5
 * challenge, and build either the 101 lines or a refusal text. No state is kept between calls
 * except the parsed object itself.
 */
#include "qzvWebSocket_Server_Handshake.h"

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Handshake.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

// Any status missing from the table still gets a phrase, "Error", so RefusalText never writes a
// status line without one.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 414:
      return "URI Too Long";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// Whether a comma-separated header value holds token (without regard to case).
bool HasListToken(std::string_view value, std::string_view token) {
  // Each item is trimmed before it is compared, so "keep-alive, Upgrade" holds "Upgrade" despite
  // the blank after the comma.
  for (auto item : SplitCommaList(value))
    if (SameTextIgnoreCase(TrimText(item), token)) return true;
  return false;
}

// 16 octets in Base64: 22 characters of the alphabet and "==".
bool IsWebSocketKey(std::string_view key) {
  // Sixteen octets are 128 bits. That is 21 whole characters of 6 bits plus 2 bits in the 22nd,
  // padded by two "=", so length 24 with "==" at offset 22 is the only shape accepted.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/'))
      return false;
  // The last character carries 2 bits of the 16th octet; the 4 bits after them must be 0.
  const char last = key[21];
  const int v = last >= 'A' && last <= 'Z'   ? last - 'A'
                : last >= 'a' && last <= 'z' ? last - 'a' + 26
                : last >= '0' && last <= '9' ? last - '0' + 52
                : last == '+'                ? 62
                                             : 63;
  // For example, 'Q' is 16 (binary 010000), so its low four bits are zero and the key passes; 'R'
  // is 17 and is refused.
  return (v & 0x0F) == 0;
}

// Writes v as four octets, most significant first: 0x01020304 gives 01 02 03 04. The challenge
// input has this order whatever the host's byte order.
void AppendBigEndian(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

}  // namespace

TqzvWSHandShakeServer::TqzvWSHandShakeServer(const std::vector<std::string>& lines,
                                             std::string_view after) {
  // One table row per recognised header: its presence flag and, where not null, the string field
  // that takes its value.
  struct Field {
    std::string_view name;
    bool TqzvWSHandShakeServer::*flag;
    std::string TqzvWSHandShakeServer::*value;
  };
  // Upgrade and Connection have no value field: their values are only checked, never kept. The
  // table is static, so it is built once for all requests.
  static const Field kFields[] = {
      {"Upgrade", &TqzvWSHandShakeServer::FIsUpgrade, nullptr},
      {"Connection", &TqzvWSHandShakeServer::FIsConnection, nullptr},
      {"Host", &TqzvWSHandShakeServer::FIsHost, &TqzvWSHandShakeServer::FHost},
      {"Sec-WebSocket-Key", &TqzvWSHandShakeServer::FIsKey, &TqzvWSHandShakeServer::FKey},
      {"Origin", &TqzvWSHandShakeServer::FIsOrigin, &TqzvWSHandShakeServer::FOrigin},
      {"Sec-WebSocket-Protocol", &TqzvWSHandShakeServer::FIsProtocols,
       &TqzvWSHandShakeServer::FProtocols},
      {"Sec-WebSocket-Version", &TqzvWSHandShakeServer::FIsVersion,
       &TqzvWSHandShakeServer::FVersion},
      {"Sec-WebSocket-Extensions", &TqzvWSHandShakeServer::FIsExtensions,
       &TqzvWSHandShakeServer::FExtensions},
      {"Sec-WebSocket-Key1", &TqzvWSHandShakeServer::FIsKey1, &TqzvWSHandShakeServer::FKey1},
      {"Sec-WebSocket-Key2", &TqzvWSHandShakeServer::FIsKey2, &TqzvWSHandShakeServer::FKey2},
  };
  // Any other method leaves FIsGET false, which the check after the loop turns into a refusal.
  if (!lines.empty() && StartsTextIgnoreCase(lines[0], "GET /")) {
    // Only the request line: "GET /chat HTTP/1.1" gives "/chat"; HTTP/1.0 cannot upgrade.
    FIsGET = true;
    const std::string& line = lines[0];
    // rfind takes the last " HTTP/", so the target is everything between "GET " (4 characters) and
    // it. A line without it is refused, and FGet stays empty.
    const size_t http = line.rfind(" HTTP/");
    if (http == std::string::npos || line.compare(http, std::string::npos, " HTTP/1.0") == 0)
      Refuse(400, msg::kServerDecodingGet);
    else
      FGet = line.substr(4, http - 4);
  }
  // Index 0 is the request line, handled above. A line without a colon is skipped, and the name is
  // not trimmed, so "Host :" matches no table row.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    // The value without the optional white space around it (RFC 7230, section 3.2).
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (const Field& f : kFields) {
      if (!SameTextIgnoreCase(name, f.name)) continue;
      // A repeated header sets its field again, so the last value wins. The Upgrade and Connection
      // checks run for every occurrence, so any failing one records a refusal.
      this->*f.flag = true;
      if (f.value) this->*f.value = std::string(value);
      // Comparing member pointers tells which row matched without comparing the name a second
      // time.
      if (f.flag == &TqzvWSHandShakeServer::FIsUpgrade) {
        if (!SameTextIgnoreCase(value, "websocket")) Refuse(400, msg::kServerDecodingWebSocket);
      } else if (f.flag == &TqzvWSHandShakeServer::FIsConnection) {
        if (!HasListToken(value, "Upgrade")) Refuse(400, msg::kServerDecodingUpgrade);
      }
      break;
    }
  }
  // These checks run after any refusal made during the loop or on the request line. Because Refuse
  // keeps the first, an HTTP/1.0 request line is reported before a missing key.
  if (!FIsGET) Refuse(400, msg::kServerDecodingGet);
  if (!FIsKey && !FIsKey1 && !FIsKey2) Refuse(400, msg::kServerDecodingKey);
  // An RFC 6455 key is 16 random octets in Base64 (24 characters).
  if (FKey1.empty() && !FIsKey2 && !IsWebSocketKey(FKey)) Refuse(400, msg::kServerDecodingKey);
  // A non-empty Key1 value chooses the legacy path, the same test Specification() uses. The third
  // key is stored as hex, and HixieChallenge turns it back into bytes.
  if (!FKey1.empty()) {
    // The legacy draft: the 8 bytes after the header block are the third key.
    if (!FIsKey2 || after.size() < 8)
      Refuse(400, msg::kServerHixieKey);
    else
      FKey3 = BytesToHex(AsBytes(after.substr(0, 8)));
  } else if (TrimText(FVersion) != "13") {
    // The version must be exactly "13" after trimming. The extra header in the 426 answer tells
    // the client which version to use.
    Refuse(426, msg::kServerDecodingVersion, {"Sec-WebSocket-Version: 13"});
  }
}

void TqzvWSHandShakeServer::Refuse(int status, std::string message,
                                   std::vector<std::string> headers) {
  if (FRefusal.Status != 0) return;  // the first failed check is the one reported
  FRefusal.Status = status;
  FRefusal.Message = std::move(message);
  FRefusal.Headers = std::move(headers);
}

// The prefix is 20 characters, so the line must carry at least one character of value; a line with
// an empty Key1 value does not count.
bool IsHixieRequest(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (StartsTextIgnoreCase(line, "Sec-WebSocket-Key1: ") && line.size() > 20) return true;
  return false;
}

// The offer's order decides, not the registered order: with offer "a" before "b" and both
// registered, "a" wins.
std::string SelectServerProtocol(std::string_view offer, std::string_view registered) {
  const auto offered = SplitCommaList(offer);
  // An offer with no items means no subprotocol, and BuildServerResponse then writes no
  // Sec-WebSocket-Protocol line.
  if (offered.empty()) return {};
  const auto known = SplitCommaList(registered);
  for (auto name : offered)
    for (auto have : known)
      if (SameTextIgnoreCase(name, have)) return std::string(have);
  std::string names;
  for (auto name : offered) {
    names += name;
    names += "\r\n";
  }
  throw TqzvWSException(FormatMessage(msg::kServerProtocolNotSupported, names));
}

// An allowed list made only of blanks counts as empty and lets every origin pass. Otherwise the
// first mask that matches ends the search.
void CheckOriginAllowed(std::string_view origin, std::string_view allowed) {
  if (origin.empty() || TrimText(allowed).empty()) return;
  for (auto mask : SplitCommaList(allowed))
    if (MatchesWildcard(origin, mask)) return;
  throw TqzvWSException(FormatMessage(msg::kServerOriginNotAllowed, origin));
}

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  origin = TrimText(origin);
  if (origin.empty()) return true;
  if (SameTextIgnoreCase(origin, "null")) return false;
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return true;  // a bare host: not a browser's origin
  const std::string scheme = LowerCaseASCII(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos)
    rest = rest.substr(0, slash);
  // A scheme not listed has no default port, so its port must match the Host line literally.
  const std::string_view defaultPort = (scheme == "https" || scheme == "wss") ? ":443"
                                       : (scheme == "http" || scheme == "ws") ? ":80"
                                                                              : "";
  // host[:port] without the scheme's default port, in lower case.
  auto normal = [&](std::string_view hp) {
    std::string s = LowerCaseASCII(TrimText(hp));
    if (!defaultPort.empty() && s.size() > defaultPort.size() &&
        s.compare(s.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
      s.resize(s.size() - defaultPort.size());
    return s;
  };
  // An origin with nothing after "://" never matches.
  return !rest.empty() && normal(rest) == normal(host);
}

// The MD5 input is 16 octets: two 4-octet quotients, then the 8 octets of the third key decoded
// from FKey3. The digest's 16 raw bytes follow the answer's empty line.
std::string HixieChallenge(const TqzvWSHandShakeServer& hs) {
  if (hs.Specification() != TwsSpecification::spHixie76) return {};
  const TqzvWSHixieKey k1 = DecodeHixieKey(hs.FKey1);
  const TqzvWSHixieKey k2 = DecodeHixieKey(hs.FKey2);
  std::string input;
  AppendBigEndian(input, k1.Number / k1.Spaces);
  AppendBigEndian(input, k2.Number / k2.Spaces);
  const TBytes key3 = HexToBytes(hs.FKey3);
  input.append(reinterpret_cast<const char*>(key3.data()), key3.size());
  const TBytes digest = HashMD5Bytes(AsBytes(input));
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::vector<std::string> BuildServerResponse(const TqzvWSHandShakeServer& hs,
                                             std::string_view protocol,
                                             const std::vector<std::string>& extensionLines) {
  std::vector<std::string> lines;
  if (hs.Specification() == TwsSpecification::spHixie76) {
    lines.push_back("HTTP/1.1 101 WebSocket Protocol Handshake");
    lines.push_back("Upgrade: WebSocket");
    lines.push_back("Connection: Upgrade");
    lines.push_back("Sec-WebSocket-Origin: " + hs.FOrigin);
    lines.push_back("Sec-WebSocket-Location: ws://" + hs.FHost + hs.FGet);
    lines.push_back("Sec-WebSocket-Protocol: " +
                    (protocol.empty() ? std::string("*") : std::string(protocol)));
    lines.push_back(msg::kServerHeaderLine);
    return lines;
  }
  lines.push_back("HTTP/1.1 101 Switching Protocols");
  lines.push_back("Upgrade: websocket");
  lines.push_back("Connection: Upgrade");
  if (!protocol.empty()) lines.push_back("Sec-WebSocket-Protocol: " + std::string(protocol));
  lines.push_back("Sec-WebSocket-Accept: " + GetWSAcceptKey(hs.FKey));
  lines.push_back(msg::kServerHeaderLine);
  for (const auto& e : extensionLines) lines.push_back(e);
  return lines;
}

// For RFC 6455 the challenge is empty, so the output ends at the empty line.
std::string ServerResponseText(const std::vector<std::string>& lines, std::string_view challenge) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  out += "\r\n";
  out += challenge;
  return out;
}

// "Connection: close" and a zero length let the client read the whole answer while the server
// closes the connection after it.
std::string RefusalText(const TqzvWSHandshakeRefusal& refusal) {
  std::string out =
      "HTTP/1.1 " + std::to_string(refusal.Status) + " " + ReasonPhrase(refusal.Status) + "\r\n";
  for (const auto& h : refusal.Headers) out += h + "\r\n";
  out += "Connection: close\r\nContent-Length: 0\r\n\r\n";
  return out;
}

}  // namespace qzv
