// The server side of the opening handshake as pure functions: the request's header lines
// parsed and checked, the subprotocol picked, the origin checked, the answer lines built
// (RFC 6455, or the legacy draft with its MD5 challenge answer), and the HTTP refusals.
// Nothing here touches a socket, thread or clock.
//
// How a server connection uses them, on its own thread, once TqzvWSHandshakeReader holds the
// whole request header block (and, for a legacy request, the 8 bytes after it):
//   TqzvWSHandShakeServer hs(reader.Lines(), bytesAfterBlock);
//   if (auto r = hs.Refusal(); r.Status)  -> write RefusalText(r), report r.Message, close
//   protocol = SelectServerProtocol(hs.FProtocols, <registered names>);     // may raise
//   CheckOriginAllowed(hs.FOrigin, <allowed masks>);                        // may raise
//   lines = BuildServerResponse(hs, protocol, <extension answer lines>);
//   <OnHandshake(connection, lines)>; write ServerResponseText(lines, HixieChallenge(hs))
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qzvWebSocket_Types.h"

namespace qzv {

// Why a request gets an HTTP answer instead of 101: Status 0 means it passed.
struct TqzvWSHandshakeRefusal {
  int Status = 0;                    // 400, 403 or 426
  std::string Message;               // the error text the server reports (the system's own texts)
  std::vector<std::string> Headers;  // extra answer lines, e.g. "Sec-WebSocket-Version: 13"
};

// A client's upgrade request, parsed at construction. Header names are matched at the start of
// a line without regard to case and must be followed by ": "; the value is the rest of the line.
// A header given twice is parsed twice: the last value wins. Lines that fit no name are ignored.
class TqzvWSHandShakeServer {
 public:
  // lines: the request line and the header lines (TqzvWSHandshakeReader::Lines()); after: the
  // bytes that followed the block's empty line (the legacy draft's third key is their first 8).
  explicit TqzvWSHandShakeServer(const std::vector<std::string>& lines,
                                 std::string_view after = {});

  // The first failed check, with the answer it gets (Status 0 when every check passed):
  // - 400 "Error Decoding Header: GET": the method is not GET, the request line lacks "HTTP"
  //   or it announces HTTP/1.0;
  // - 400 "Error Decoding Header: WebSocket" / "...: Upgrade": an Upgrade line that does not
  //   end in "websocket" / a Connection line that does not hold "Upgrade";
  // - 400 "Error Decoding Header: WebSocket-Key": no key line of either variant, or an empty
  //   RFC 6455 key;
  // - 426 "Error Decoding Header: WebSocket-Version", with "Sec-WebSocket-Version: 13": an
  //   RFC 6455 request whose version is not 13;
  // - 400 "Error decoding sec-webSocket-key.": a legacy key without a blank, or a legacy request
  //   whose third key is not there.
  const TqzvWSHandshakeRefusal& Refusal() const { return FRefusal; }

  // The legacy draft when the request had a "Sec-WebSocket-Key1" value.
  TwsSpecification Specification() const {
    return FKey1.empty() ? TwsSpecification::spRFC6455 : TwsSpecification::spHixie76;
  }

  std::string FGet;  // the request target, e.g. "/chat"
  std::string FHost;
  std::string FOrigin;
  std::string FKey;
  std::string FVersion;
  std::string FProtocols;   // the subprotocol offer
  std::string FExtensions;  // the extension offer
  std::string FKey1, FKey2;
  std::string FKey3;  // the legacy third key as 16 uppercase hexadecimal characters
  bool FIsGET = false, FIsUpgrade = false, FIsConnection = false, FIsHost = false, FIsKey = false,
       FIsOrigin = false, FIsProtocols = false, FIsVersion = false, FIsExtensions = false,
       FIsKey1 = false, FIsKey2 = false;

 private:
  void Refuse(int status, std::string message, std::vector<std::string> headers = {});
  TqzvWSHandshakeRefusal FRefusal;
};

// True when a request header block is of the legacy draft (it has a "Sec-WebSocket-Key1" line):
// the 8 bytes after the block belong to the handshake.
bool IsHixieRequest(const std::vector<std::string>& lines);

// The subprotocol the server speaks: the offer and the registered names are comma lists whose
// items are trimmed of blanks and tabs; the first offered name that is registered (compared
// without regard to case) wins, spelt as registered. An empty offer gives "". Raises
// TqzvWSException "Error Protocol: %s not supported." (the offered names, each followed by
// CR LF) when none is registered.
std::string SelectServerProtocol(std::string_view offer, std::string_view registered);

// The origin check: passes when allowed is empty, the origin is empty, or the origin matches one
// of the comma-separated masks (trimmed; "*" and "?" wildcards, case-insensitive). Raises
// TqzvWSException "Origin %s not allowed" otherwise.
void CheckOriginAllowed(std::string_view origin, std::string_view allowed);

// For a server that runs commands: a browser's origin (scheme://host[:port], or "null") must
// name the same host and port as the Host line (default ports 80 for http/ws, 443 for https/wss
// may be left out on either side), so that a page of another site cannot drive it. A request
// without an origin, or with a bare host name as a non-browser client sends, passes.
bool OriginMatchesHost(std::string_view origin, std::string_view host);

// The 16 bytes of the legacy draft's challenge answer: MD5 over the two key numbers (each
// divided by its count of blanks, 32-bit big-endian) and the third key. Empty for a request of
// RFC 6455. Raises TqzvWSException "Error decoding sec-webSocket-key." for a key without blanks.
std::string HixieChallenge(const TqzvWSHandShakeServer& hs);

// The 101 answer's lines in order. RFC 6455: status line, "Upgrade: websocket", "Connection:
// Upgrade", the subprotocol when one was chosen, the accept value, the Server line, then the
// extension lines as given. Legacy draft: its status line, "Upgrade: WebSocket", "Connection:
// Upgrade", the origin, the location "ws://" + host + target, the subprotocol (or "*"), the
// Server line.
std::vector<std::string> BuildServerResponse(const TqzvWSHandShakeServer& hs,
                                             std::string_view protocol,
                                             const std::vector<std::string>& extensionLines);

// The bytes to write: each line and CR LF, an empty line, then the challenge answer (legacy).
std::string ServerResponseText(const std::vector<std::string>& lines, std::string_view challenge);

// A complete HTTP answer for a refused upgrade ("HTTP/1.1 400 Bad Request", ...), with
// "Connection: close", an empty body and the refusal's extra lines.
std::string RefusalText(const TqzvWSHandshakeRefusal& refusal);

}  // namespace qzv
