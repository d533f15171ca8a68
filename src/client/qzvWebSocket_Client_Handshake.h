// The client side of the RFC 6455 opening handshake as pure functions: the keys, the upgrade
// request text, an incremental reader of the server's header block and the checks of the
// answer. Nothing here touches a socket, thread or clock; the connection feeds received bytes
// to a TqzvWSHandshakeReader on its read thread and writes the request text itself.
//
// Every failure is raised as TqzvWSException with the fixed texts of qzvWebSocket_Messages.h,
// except a bad status line, which is raised as the ordinary Exception class with the line
// appended in square brackets.
//
// How the client connection uses them:
//   connecting thread (TCP connected):
//     FKey = NewClientKey();
//     lines = BuildHandshakeRequest(host, port, FOptions, FAuthentication, OfferedProtocols,
//                                   <extension offer lines>, FKey);
//     raise OnHandshake(connection, lines);            // the handler may change the lines
//     write HandshakeRequestText(lines) in one buffered write
//   read thread (bytes arrive while not open):
//     used = FReader.Feed(buffered bytes);                // bytes after `used` are frames
//     once FReader.Complete():
//       r = CheckHandshakeAnswer(TqzvWSHandShakeClient(FReader.Lines()), FKey,
//                                <requested protocols>, OnRedirect is set);
//       hsRedirect: OnRedirect(r.Location); the client then asks ResolveClientRedirect
//                   (qzvWebSocket_Client_URL.h) for the next URL, counting redirects in a row;
//       hsAccepted: protocol := r.Protocol; extensions.DecodeExtensions(r.Extensions); open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzvWebSocket_Client_Options.h"
#include "qzvWebSocket_Handshake.h"

namespace qzv {

// ---- keys ----

// The client key of 16 given bytes: 24 characters of Base64 ending "==".
std::string ClientKeyFromBytes(std::span<const uint8_t> bytes);
// A fresh client key from 16 bytes of the secure random generator.
std::string NewClientKey();

// ---- the request ----

// The request lines in order (without line ends): request line, Host, Upgrade, Connection,
// Sec-WebSocket-Key, Origin, the subprotocol offer when protocols is not empty, the
// Authorization lines when authentication asks for them (Basic first, then the token), the
// extension offer lines as given (full lines, e.g. "Sec-WebSocket-Extensions: ..."), and
// "Sec-WebSocket-Version: 13".
// - host is the stored host (an IPv6 literal without brackets; the lines write it in brackets);
//   the port is written after the host unless it is 80 or 443.
// - The resource is options.Parameters() (with its leading "/"); a byte outside 7-bit ASCII in
//   it is percent-encoded. In the other lines a character outside 7-bit ASCII becomes "?".
// - A value that holds CR, LF or NUL (resource, host, Origin, user name, password, token name,
//   token, subprotocol offer, extension lines) is refused with TqzvWSException
//   "Handshake Error: Invalid character in <what>"; nothing is written then.
std::vector<std::string> BuildHandshakeRequest(std::string_view host, int port,
                                               const TqzvWSOptionsClient& options,
                                               const TqzvWSAuthenticationClient_Options& auth,
                                               std::string_view protocols,
                                               const std::vector<std::string>& extensionLines,
                                               std::string_view key);

// The bytes to write: every line followed by CR LF, then an empty line. Lines may have been
// changed by the OnHandshake handler: a line holding CR, LF or NUL is refused as above
// ("header line").
std::string HandshakeRequestText(const std::vector<std::string>& lines);

// ---- the answer ----

// The parse result of the server's answer lines, parsed at construction. Header names are
// matched without regard to case and must be followed by ": " (one blank); values are taken
// exactly from the character after that blank.
// Raises Exception "Error Decoding Header: Switching Protocols [<status line>]" for a status
// line that is neither 101 nor a 30x redirect, and TqzvWSException "Error Decoding Header:
// Upgrade" for an Upgrade line that does not end in " websocket" or a Connection line that
// does not contain "Upgrade".
class TqzvWSHandShakeClient {
 public:
  explicit TqzvWSHandShakeClient(const std::vector<std::string>& lines);

  std::string FProtocols;  // Sec-WebSocket-Protocol value
  // Sec-WebSocket-Extensions value; several such lines are joined with ", ". The line is
  // recognised with or without a blank after the colon, so no answered extension goes unseen.
  std::string FExtensions;
  bool FRedirect = false;  // the status was 30x
  std::string FAccept;     // Sec-WebSocket-Accept value
  std::string FLocation;   // Location value of a redirect
};

// The subprotocol check: when something was requested or answered, the answer must be one of
// the requested names (the offer split at ",", compared without regard to case). Raises
// TqzvWSException "Protocol not supported <answer>." otherwise, so an answer without a protocol
// to a request with some fails too.
void CheckSubprotocol(std::string_view requested, std::string_view answered);

// The extension names of a Sec-WebSocket-Extensions value ("a; x=1, b" gives a and b): the
// list is split at commas outside quoted strings, parameters after ";" dropped.
std::vector<std::string> ExtensionNames(std::string_view list);

// The extension check (RFC 6455 4.1): every extension the answer names must have been offered
// in offeredLines (the request's extension offer lines, full "Sec-WebSocket-Extensions: ..."
// lines; names compared without regard to case). Raises TqzvWSException "Extension not
// supported <name>." for the first one that was not; with no offer, any answered extension
// fails.
void CheckExtensions(const std::vector<std::string>& offeredLines, std::string_view answered);

enum class TwsHandshakeOutcome : uint8_t { hsAccepted, hsRedirect };

struct TqzvWSHandshakeResult {
  TwsHandshakeOutcome Outcome = TwsHandshakeOutcome::hsAccepted;
  std::string Location;    // hsRedirect: where the server sends the client
  std::string Protocol;    // hsAccepted: the negotiated subprotocol as the server wrote it
  std::string Extensions;  // hsAccepted: the value to hand to the extensions object
};

// Checks a parsed answer against the key that was sent and the subprotocols that were offered.
// - A redirect (30x with a non-empty Location): with followRedirects the result is hsRedirect
//   and no further check runs (the caller decides with ResolveClientRedirect); without,
//   TqzvWSException "Redirect to: " + location.
// - Otherwise the accept value must equal GetWSAcceptKey(key) exactly, else TqzvWSException
//   "Handshake Error: Invalid Accept Key" (also for a missing status line, a missing accept
//   line, a redirect without Location); then CheckSubprotocol, then CheckExtensions against
//   offeredExtensionLines.
TqzvWSHandshakeResult CheckHandshakeAnswer(
    const TqzvWSHandShakeClient& answer, std::string_view key, std::string_view requestedProtocols,
    bool followRedirects, const std::vector<std::string>& offeredExtensionLines = {});

}  // namespace qzv
