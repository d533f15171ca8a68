// Proxy tunnels: HTTP CONNECT (with Basic proxy authentication), SOCKS 4, SOCKS 4A and SOCKS 5
// (RFC 1928, user name and password of RFC 1929). OpenProxyTunnel speaks to a proxy over a
// stream already connected to it and hands the stream back carrying the bytes of the target
// host:port, so that TLS and the WebSocket handshake (or any HTTP request) run through it.
//
// The request builders and answer parsers below are pure (no socket, thread or clock); the
// tunnel function drives them over a ByteStream on the calling thread.
//
// Credentials: they go to the proxy and nowhere else. No error text, and nothing this module
// gives back, holds the user name or the password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qzvPlatform_Stream.h"

namespace qzv::platform {

enum class ProxyKind : uint8_t { HTTP, Socks4, Socks4A, Socks5 };

struct ProxyTunnelOptions {
  ProxyKind kind = ProxyKind::HTTP;
  // An empty user name means no proxy authentication. SOCKS 4 and 4A send the user name as
  // their user id and have no password.
  std::string username;
  std::string password;
  // Milliseconds the whole negotiation may take; 0 or less: no limit.
  int timeoutMs = 0;
  // The most bytes an HTTP proxy's status line and header block may take.
  size_t maxAnswerBytes = 65536;
};

// Negotiates a tunnel to host:port over lower (connected to the proxy) and returns the stream
// to use from now on: lower itself, or lower behind a layer that first hands out bytes the
// proxy sent after its answer. Throws EIdProxyError for a refusal or an answer that breaks the
// protocol, EIdSocketError / EIdClosedSocket for failures of lower; lower is closed then.
ByteStreamPtr OpenProxyTunnel(ByteStreamPtr lower, const ProxyTunnelOptions& options,
                              const std::string& host, uint16_t port);

// --- pure parts ----------------------------------------------------------------------------

// "host:port" as an HTTP request target; an IPv6 literal in brackets. Throws EIdProxyError for a
// host with characters that cannot appear there (blanks, control characters, "/", "@", ...).
std::string HttpConnectAuthority(const std::string& host, uint16_t port);

// The CONNECT request with its header block, Proxy-Authorization when username is not empty.
std::string BuildHttpConnectRequest(const std::string& host, uint16_t port,
                                    const std::string& username, const std::string& password);

// Where an HTTP proxy's header block ends in data (the offset just after its empty line), or
// nullopt while it is incomplete. Throws EIdProxyError when the block (complete or not) is larger
// than maxBytes.
std::optional<size_t> FindHttpAnswerEnd(std::string_view data, size_t maxBytes);

// The status code of a proxy's header block; throws EIdProxyError when the first line is not
// an HTTP status line. statusLine receives that line (without line end, printable ASCII only).
int ParseHttpProxyStatus(std::string_view block, std::string& statusLine);

// SOCKS 4 / 4A CONNECT request. ipv4: the target address (network order) for SOCKS 4; for SOCKS
// 4A pass nullopt and the host name goes to the proxy. Throws EIdProxyError for a user id or
// host name holding NUL.
std::string BuildSocks4Request(std::optional<std::array<uint8_t, 4>> ipv4, const std::string& host,
                               uint16_t port, const std::string& userId);
// Checks the 8-byte SOCKS 4 answer; throws EIdProxyError unless the tunnel was granted.
void CheckSocks4Reply(std::string_view reply);

// SOCKS 5 greeting: method "no authentication", plus user name/password when withPassword.
std::string BuildSocks5Greeting(bool withPassword);
// The method the proxy chose (0 or 2); throws EIdProxyError for another version, "no
// acceptable method" or a method that was not offered.
uint8_t ParseSocks5Method(std::string_view reply, bool withPassword);
// RFC 1929 request; throws EIdProxyError when a name or password is longer than 255 bytes.
std::string BuildSocks5Auth(const std::string& username, const std::string& password);
// Throws EIdProxyError unless the RFC 1929 answer says success.
void CheckSocks5AuthReply(std::string_view reply);
// CONNECT request: an IPv4 or IPv6 literal goes as an address, a name as a domain name (the
// proxy resolves it). Throws EIdProxyError for a name longer than 255 bytes.
std::string BuildSocks5Connect(const std::string& host, uint16_t port);
// The length of the whole CONNECT answer given its first 5 bytes (version, reply, reserved,
// address type, first address byte); throws EIdProxyError for an unknown version or address
// type.
size_t Socks5ReplyLength(std::string_view head);
// Throws EIdProxyError unless the CONNECT answer granted the tunnel.
void CheckSocks5Reply(std::string_view reply);

}  // namespace qzv::platform
