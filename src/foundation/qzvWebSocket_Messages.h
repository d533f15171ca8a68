// Every fixed text of the system: error messages, close reasons and the like, spelled exactly
// as the system prints or sends them. Each subsystem keeps its texts in its own section.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qzv {

// The one formatter of these texts: each "%s" or "%d" marker of pattern, left to right, is
// replaced by the next argument (texts as they are, integers in decimal). Markers without an
// argument stay as they are; the arguments' own text is never scanned for markers.
namespace detail {
std::string FormatMessageList(std::string_view pattern,
                              std::initializer_list<std::string_view> args);
inline std::string_view MessageArg(std::string_view text) {
  return text;
}
inline std::string_view MessageArg(const std::string& text) {
  return text;
}
inline std::string_view MessageArg(const char* text) {
  return text ? text : "";
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) std::string MessageArg(T value) {
  return std::to_string(value);
}
template <typename T>
std::string_view MessageView(const T& converted) {
  return converted;
}
}  // namespace detail

template <typename... Args>
std::string FormatMessage(std::string_view pattern, const Args&... args) {
  // The converted arguments live until the list is formatted (integers become temporaries).
  return [&](const auto&... converted) {
    return detail::FormatMessageList(pattern, {detail::MessageView(converted)...});
  }(detail::MessageArg(args)...);
}

}  // namespace qzv

namespace qzv::msg {

// --- foundation (helpers, threads, timers, locks) ---
inline constexpr const char* kListDuplicates = "List does not allow duplicates ($0%x)";
inline constexpr const char* kListIndexOutOfBounds = "List index out of bounds";
// "%s" is the offending text.
inline constexpr const char* kNotValidInteger = "'%s' is not a valid integer value";
inline constexpr const char* kInvalidBase64 = "Invalid Base64 text";
inline constexpr const char* kSHA1NotAvailable = "SHA1 hashing is not available!";
inline constexpr const char* kSHA256NotAvailable = "SHA256 hashing is not available!";
inline constexpr const char* kSHA384NotAvailable = "SHA384 hashing is not available!";
inline constexpr const char* kSHA512NotAvailable = "SHA512 hashing is not available!";
inline constexpr const char* kMD5NotAvailable = "MD5 hashing is not available!";
inline constexpr const char* kRandomNotAvailable = "Random bytes are not available!";

// --- JSON ---
inline constexpr char kJSONInvalidNumber[] = "'%s' is not a valid floating point value";
inline constexpr char kJSONListIndexError[] = "List index out of bounds (%d)";

// --- transport (sockets, TCP client, TLS, proxies) ---
inline constexpr char kConnClosedGracefully[] = "Connection Closed Gracefully.";
inline constexpr char kClosedSocket[] = "Disconnected.";
inline constexpr char kNotConnected[] = "Not Connected";
inline constexpr char kConnectTimeout[] = "Connect timed out.";
inline constexpr char kConnectAborted[] = "Connect aborted.";
inline constexpr char kReadTimeout[] = "Read timed out.";
// Followed by the system's error number, a blank and its reason.
inline constexpr char kSocketError[] = "Socket Error # ";
inline constexpr char kResolveError[] = "Could not resolve host ";
inline constexpr char kBindPortInRange[] = "Could not bind socket in port range ";
inline constexpr char kHeaderTooLarge[] = "Header lines exceed the limit of octets: ";
inline constexpr char kLogConnected[] = "Connected.";
inline constexpr char kLogDisconnected[] = "Disconnected.";
// TLS (each prefix is followed by the library's reason, e.g. "certificate verify failed:
// self-signed certificate", or by a file name)
inline constexpr char kTLSHandshakeFailed[] = "TLS handshake failed: ";
inline constexpr char kTLSHandshakeTimeout[] = "TLS handshake timed out.";
inline constexpr char kTLSReadFailed[] = "TLS read failed: ";
inline constexpr char kTLSWriteFailed[] = "TLS write failed: ";
inline constexpr char kTLSNotStarted[] = "TLS session not started.";
inline constexpr char kTLSCertVerifyFailed[] = "certificate verify failed: ";
inline constexpr char kTLSPeerClosedInHandshake[] = "the peer closed the connection";
inline constexpr char kTLSContextFailed[] = "Could not set up the TLS context: ";
inline constexpr char kTLSCertLoadFailed[] = "Could not load the certificate file ";
inline constexpr char kTLSKeyLoadFailed[] = "Could not load the private key file ";
inline constexpr char kTLSKeyMismatch[] = "The private key does not match the certificate ";
inline constexpr char kTLSCALoadFailed[] = "Could not load the trusted certificates from ";
inline constexpr char kTLSServerNeedsCert[] = "A TLS server needs a certificate and a private key.";
inline constexpr char kTLSBadALPN[] = "Invalid ALPN protocol list.";
// The second TLS engine (a status follows as 8 upper-case hexadecimal digits unless noted).
inline constexpr char kSChannelInitError[] = "SChannel initialization error: ";
inline constexpr char kSChannelAcquireCredentials[] = "AcquireCredentialsHandle returns ";
inline constexpr char kSChannelFirstInitialize[] =
    "First call to InitializeSecurityContext returns ";
inline constexpr char kSChannelInitialize[] = "InitializeSecurityContext returns ";
inline constexpr char kSChannelSendReturns[] = "send returns ";  // + the socket error in decimal
inline constexpr char kSChannelRecvReturns[] = "recv returns ";
inline constexpr char kSChannelStreamSizes[] =
    "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns ";
inline constexpr char kSChannelContextExpired[] = "DecryptMessage returns SEC_I_CONTEXT_EXPIRED";
inline constexpr char kSChannelDecryptFailure[] = "DecryptMessage returns SEC_E_DECRYPT_FAILURE";
inline constexpr char kSChannelDecryptReturns[] = "DecryptMessage returns ";
inline constexpr char kSChannelEncryptReturns[] = "EncryptMessage returns ";
inline constexpr char kSChannelRemoteCert[] = "QueryCredentialsAttributes returns ";
inline constexpr char kSChannelChainPolicy[] = "CertVerifyCertificateChainPolicy.vStatus = ";
inline constexpr char kSChannelCannotOpenStore[] = "Cannot Open Certificate Store.";
inline constexpr char kSChannelInvalidHashLength[] = "Invalid Certificate Hash Length, must be %d.";
inline constexpr char kSChannelCryptStringToBinary[] = "Error calling method CryptStringToBinary.";
inline constexpr char kSChannelCertNotFound[] = "Certificate not found in Store %s with Hash %s";
inline constexpr char kSChannelCannotImport[] = "Cannot import the certificate.";
inline constexpr char kSChannelIssuerList[] =
    "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns ";
inline constexpr char kSChannelFindChain[] = "CertFindChainInStore returns nil";
inline constexpr char kSChannelALPN[] =
    "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns ";
// Proxy tunnels (HTTP CONNECT, SOCKS 4, 4A, 5). None of them ever holds a credential.
inline constexpr char kProxyClosed[] =
    "The proxy closed the connection before the tunnel was open.";
inline constexpr char kProxyTimeout[] = "The proxy did not answer in time.";
inline constexpr char kProxyAnswerTooLarge[] = "The proxy answer is larger than ";
inline constexpr char kProxyBadAnswer[] = "Invalid answer from the proxy: ";
// Followed by the proxy's status line.
inline constexpr char kProxyRefused[] = "The proxy refused the tunnel: ";
inline constexpr char kProxyAuthRequired[] = "The proxy requires authentication: ";
inline constexpr char kProxyAuthFailed[] = "The proxy refused the credentials: ";
inline constexpr char kProxyBadTarget[] = "The tunnel target cannot be sent to the proxy: ";
inline constexpr char kProxyBadCredentials[] =
    "The proxy user name or password cannot be sent to the proxy.";
inline constexpr char kProxyNoIPv4[] = "SOCKS 4 needs an IPv4 address for the target host ";
inline constexpr char kProxySocksVersion[] = "The proxy answered with an unknown SOCKS version ";
inline constexpr char kProxySocksAddressType[] =
    "The proxy answered with an unknown SOCKS address type ";
inline constexpr char kProxySocksNoMethod[] =
    "The proxy accepts none of the offered authentication methods.";
inline constexpr char kProxySocksMethod[] =
    "The proxy chose an authentication method that was not offered: ";
// Followed by the reply code and its meaning.
inline constexpr char kProxySocksFailed[] = "The SOCKS proxy refused the tunnel: ";

// --- frame codec and connection ---
inline constexpr char kWSUnfragmentedAfterContinuation[] =
    "Unfragmented message after continuation frame with FIN";
inline constexpr char kWSTextAfterContinuation[] =
    "OpCode error, received opText after Continuation not finished";
inline constexpr char kWSBinaryAfterContinuation[] =
    "OpCode error, received opBinary after Continuation not finished";
inline constexpr char kWSInvalidControlOpCode[] = "Invalid Control OptCode";
inline constexpr char kWSInvalidRSV[] = "Invalid value of RSV while no Extension Negotiated";
// RSV1 on a continuation or control frame, or RSV2/RSV3 at all (close code 1002).
inline constexpr char kWSInvalidRSVFrame[] = "Invalid value of RSV for this frame";
inline constexpr char kWSControlFragmented[] = "Control Message must not be fragmented";
inline constexpr char kWSNotMasked[] = "Message is not masked";
// A masked frame received by a client: servers never mask (close code 1002).
inline constexpr char kWSMasked[] = "Message is masked";
inline constexpr char kWSControlTooLong[] =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr char kWSInvalidClosePayloadLength[] = "Invalid Payload length for close code";
inline constexpr char kWSInvalidCloseCode[] = "Invalid close code";
inline constexpr char kWSInvalidUTF8[] = "Invalid UTF8 message";
inline constexpr char kWSPongDifferent[] = "Received Pong is different from Sent Ping";
inline constexpr char kWSErrorWriting[] = "Error writing message %s.";
inline constexpr char kWSErrorDeflating[] = "Error Deflating Frame: %s";
inline constexpr char kWSErrorInflating[] = "Error Inflating Frame: %s";
// A 64-bit length with its most significant bit set (close code 1002).
inline constexpr char kWSInvalidPayloadLength[] = "Invalid payload length";
// A frame or an assembled message above the connection's maximum (close code 1009).
inline constexpr char kWSMessageTooBig[] = "Message too big";
// The generator of masking keys failed.
inline constexpr char kWSRandomFailed[] = "Error generating masking key";

// --- component and event framework, queues ---
inline constexpr char kWSErrorAPINotSupported[] = "Error API: %s not supported.";
// Broker envelopes. The name of a text envelope has a three-digit length.
inline constexpr char kBrokerNameTooLong[] = "Broker envelope name longer than 999 characters.";
inline constexpr char kBrokerNameTruncated[] = "Broker envelope shorter than its name length.";
inline constexpr char kBrokerMessageError[] = "Error reading Broker Message: %s.";

// --- client (options, URL, handshake, lifecycle) ---
inline constexpr char kClientStatusNotSwitching[] = "Error Decoding Header: Switching Protocols";
inline constexpr char kClientUpgradeHeader[] = "Error Decoding Header: Upgrade";
inline constexpr char kClientRedirectTo[] = "Redirect to: ";
inline constexpr char kClientInvalidAcceptKey[] = "Handshake Error: Invalid Accept Key";
inline constexpr char kClientProtocolNotSupported[] = "Protocol not supported %s.";
// The server's answer names an extension that the request did not offer.
inline constexpr char kClientExtensionNotSupported[] = "Extension not supported %s.";
inline constexpr char kClientHeaderTooLarge[] = "Handshake Error: Header block too large";
inline constexpr char kClientInvalidHeaderChar[] = "Handshake Error: Invalid character in %s";
inline constexpr char kClientHixieKey[] = "Error decoding sec-webSocket-key.";
inline constexpr char kClientInvalidURL[] = "Invalid URL";
inline constexpr char kClientHeartBeatTimeout[] = "HeartBeat Timeout exceeded.";
inline constexpr char kClientProxyAddress[] = "The proxy host or port is not valid.";
// The side requests of the client (the session ticket) over HTTP.
inline constexpr char kHttpBadAnswer[] = "Invalid HTTP answer: ";
// Credentials of the URL and session methods travel in the request path.
inline constexpr char kClientAuthCredentialChars[] =
    "The user name or password holds a line break or NUL and cannot be sent in the path.";
inline constexpr char kClientOAuthError[] = "OAuth Error";
inline constexpr char kClientTokenEmpty[] = "Token is empty";
// The load balancer's answer to the client's query.
inline constexpr char kClientLoadBalancerBadAnswer[] =
    "Load balancer answer is not a server binding.";

// --- extensions (permessage-deflate, deflate-frame) ---
inline constexpr char kExtZLibError[] = "ZLib Error (%s)";
inline constexpr char kExtInvalidWindowBits[] = "Invalid Value for WindowBits %s";
// A client whose answer asks for what it cannot do or did not offer.
inline constexpr char kExtAnswerRefused[] = "Extension answer not acceptable: %s";

// --- server (opening handshake) ---
inline constexpr char kServerDecodingGet[] = "Error Decoding Header: GET";
inline constexpr char kServerDecodingWebSocket[] = "Error Decoding Header: WebSocket";
inline constexpr const char* kServerDecodingUpgrade = kClientUpgradeHeader;
inline constexpr char kServerDecodingKey[] = "Error Decoding Header: WebSocket-Key";
inline constexpr char kServerDecodingVersion[] = "Error Decoding Header: WebSocket-Version";
inline constexpr char kServerProtocolNotSupported[] = "Error Protocol: %s not supported.";
inline constexpr char kServerOriginNotAllowed[] = "Origin %s not allowed";
inline constexpr char kServerConnectionRejected[] = "Connection rejected by server.";
inline constexpr const char* kServerHixieKey = kClientHixieKey;
inline constexpr char kServerHeaderLine[] = "Server: qzvWebSockets 2023.2.0";

// --- STOMP ---
// The frame builders refuse a value that would break a frame's line structure (header or frame
// injection). %s is the header's name, never its value, which may be a secret.
inline constexpr char kSTOMPHeaderValueInvalid[] =
    "STOMP header \"%s\" must not contain CR, LF or NUL characters";
inline constexpr char kSTOMPCustomHeaderInvalid[] =
    "STOMP custom header lines must have the form name:value without CR, LF or NUL "
    "characters";
inline constexpr char kSTOMPACKModeInvalid[] = "Unknown STOMP ack mode";
// Header coding of a session (%s is the header's name).
inline constexpr char kSTOMPHeaderValueNul[] =
    "STOMP header \"%s\" must not contain NUL characters";
inline constexpr char kSTOMPHeaderValueBeforeConnected[] =
    "STOMP header \"%s\" must not contain a backslash, CR, LF or NUL character before the broker "
    "has named the STOMP version (CONNECTED)";
inline constexpr char kSTOMPHeaderNameInvalid[] =
    "STOMP header name \"%s\" cannot be sent in this STOMP session (a colon, backslash, CR, LF or "
    "NUL that its version cannot carry)";
inline constexpr char kSTOMPHeaderNameEmpty[] = "STOMP header names must not be empty";
// A received frame whose header escapes the session's version does not define (%s is its
// command); the connection is closed.
// The console's STOMP parameters (%s is the command word).
inline constexpr char kSTOMPConsoleACKModeInvalid[] =
    "subscribe: \"ack\" must be \"auto\", \"client\" or \"client-individual\"";
inline constexpr char kSTOMPConsoleHeadersInvalid[] =
    "%s: \"headers\" must be an object of header names and values (strings, numbers or "
    "Booleans)";
inline constexpr char kSTOMPUndefinedEscape[] =
    "STOMP protocol error: a header of the received %s frame holds an undefined escape sequence";
// The masked form of a passcode in loggable renderings of frames.
inline constexpr char kSTOMPMaskedSecret[] = "********";

// --- console ---
inline constexpr const char* kConsoleBanner[] = {
    "qzvSTOMPClient - STOMP over WebSocket console, by the qzvSTOMPClient developers",
    "version 2023.1.0",
    "Copyright (c) 2023 the qzvSTOMPClient developers. All rights reserved.",
    "   e-mail: support@example.invalid",
    "   web: https://example.invalid",
};
// The base usage text; the front ends append their own after two empty lines.
inline constexpr const char* kConsoleUsage[] = {
    "***TCP Server***", "***Start application using the following parameters***",
    "[enable server on port 8080] -server",
    "[enable server on port 4000] -server -server.port 4000",
    // clang-format off
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 -server.port 5000",
    // clang-format on
};
inline constexpr char kConsoleServerListening[] = "Server Listening on %s:%s";
inline constexpr char kConsoleClientConnected[] = "Client %s connected from %s";
inline constexpr char kConsoleClientDisconnected[] = "Client %s disconnected from %s";
// Printed by --help before the usage text.
inline constexpr const char* kConsoleStartSwitches[] = {
    // clang-format off
    "Usage: qzvSTOMPClient [-server [-server.ip ADDRESS] [-server.port PORT]] [--quiet] [--help] [--version]",
    // clang-format on
    "  -server              start the remote console server (port 8080 unless -server.port);",
    "                       with it, the end of the input leaves the server running until",
    "                       SIGINT or SIGTERM",
    "  -server.ip ADDRESS   the address the remote console server listens on (127.0.0.1; * or",
    "                       0.0.0.0 for every address)",
    "  -server.port PORT    the port the remote console server listens on",
    "  --quiet              no banner, and only JSON lines on standard output (notices go to",
    "                       standard error)",
    "  --help               print this text and the command usage, then exit",
    "  --version            print the version, then exit",
    "Then type one JSON command per line; HELP prints the usage, EXIT leaves. At EXIT, the end",
    "of the input, SIGINT or SIGTERM an open STOMP session is ended with DISCONNECT and the",
    "connection with a close frame (1000).",
    "Exit codes:",
    "  0  no connect was made, or the last connect (and its STOMP login) succeeded",
    "  1  the console could not start (a bad -server.port, an address it cannot listen on)",
    "  2  an unknown start parameter",
    "  3  the last connect failed (refused, timed out, a failed handshake, closed while opening)",
    "  4  the last connect's STOMP login was refused (an ERROR frame answered CONNECT)",
    "",
};
inline constexpr char kConsoleVersion[] = "qzvSTOMPClient version 2023.1.0";
// On standard error, with exit code 2.
inline constexpr char kConsoleUnknownParameter[] =
    "qzvSTOMPClient: unknown start parameter '%s' (qzvSTOMPClient --help lists them)";
// -server.ip given without an address.
inline constexpr char kConsoleServerIPEmpty[] =
    "-server.ip needs an address (\"*\" or \"0.0.0.0\" for every address)";
// A raw TCP console sent more than this without completing a command: the text is dropped.
inline constexpr char kConsoleRemoteCommandTooLong[] =
    "remote command longer than %s bytes: dropped";
// "open" while a connection is open or opening.
inline constexpr char kConsoleAlreadyOpen[] =
    "open: a connection is already open or opening; close it first";
// "open" with a URL whose port no TCP connection can use.
inline constexpr char kConsolePortOutOfRange[] = "open: port %s is out of range (1 to 65535)";
// The console's own limit on the opening handshake (and a subprotocol's login) ran out.
inline constexpr char kConsoleHandshakeTimeout[] =
    "open: the server did not complete the opening handshake within %s ms";
// Why a connect failed, in plain words (the error line before the disconnect line).
inline constexpr char kConsoleFailedHTTPAnswer[] =
    "open failed: the server answered \"%s\" instead of switching to WebSocket";
inline constexpr char kConsoleFailedNoSubprotocol[] =
    "open failed: the server accepted none of the offered subprotocols (v12.stomp, v11.stomp, "
    "v10.stomp)";
inline constexpr char kConsoleFailedOtherSubprotocol[] =
    "open failed: the server chose the subprotocol \"%s\", which was not offered";
inline constexpr char kConsoleFailedNotTLS[] =
    "open failed: the server did not answer in TLS (a ws:// port given a wss:// URL?)";
inline constexpr char kConsoleFailedUntrusted[] =
    "open failed: TLS: the server's certificate is not signed by a trusted CA";
inline constexpr char kConsoleFailedWrongName[] =
    "open failed: TLS: the server's certificate does not name the host of the URL";
inline constexpr char kConsoleFailedTLS[] = "open failed: TLS: %s";
inline constexpr char kConsoleFailedClosed[] =
    "open failed: the server closed the connection during the opening handshake (a TLS port "
    "given a ws:// URL?)";
// "tls" naming a CA file that cannot be read: nothing changes.
inline constexpr char kConsoleCAFileUnreadable[] = "tls: cannot read the CA file %s: %s";
// The WebSocket opened but the subprotocol's login (STOMP CONNECT) had no answer in time.
inline constexpr char kConsoleLoginTimeout[] =
    "open: the server did not answer the login within %s ms";
// "close" with a code RFC 6455 does not let an endpoint send.
inline constexpr char kConsoleCloseCodeInvalid[] =
    "close: %s is not a close code that may be sent (1000 to 1003, 1007 to 1014, 3000 to 4999)";
// A command that needs an open connection, given while none is open: nothing is sent.
inline constexpr char kConsoleNotConnected[] = "%s: no open connection, nothing sent";

}  // namespace qzv::msg
