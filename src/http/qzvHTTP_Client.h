// TqzvIdHTTP: the HTTP/1.1 client for side requests (session tickets, load-balancer queries,
// OAuth2 token requests). Plain or TLS over the platform's socket and TLS streams; keep-alive
// on one connection; fixed-length, chunked and close-delimited bodies; redirects followed up to
// a limit; an optional bearer token from a token component.
//
// Safety rules: certificates are verified unless the options switch it off; a redirect from
// https to http is refused, and the Authorization header never follows a redirect to another
// origin; the response head and body are bounded; header values with CR, LF or NUL are
// refused; tokens, passwords and bodies never reach the traffic log or an error text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvHTTP_Classes.h"
#include "qzvPlatform_Stream.h"

namespace qzv {

class TqzvHTTP_JWT_Client;
class TqzvIdLogFileClient;

// An HTTP error status (>= 400) from Get/Post. The message is the status line's code and text;
// the response body is kept apart (it may be long or hold the server's details).
class EIdHTTPProtocolException : public EIdException {
 public:
  EIdHTTPProtocolException(int code, const std::string& statusText, std::string body)
      : EIdException(std::to_string(code) + " " + statusText),
        FCode(code),
        FBody(std::move(body)) {}
  const char* ClassName() const noexcept override { return "EIdHTTPProtocolException"; }
  int ErrorCode() const { return FCode; }
  const std::string& ErrorMessage() const { return FBody; }

 private:
  int FCode;
  std::string FBody;
};

struct TqzvHTTPResponse {
  int StatusCode = 0;
  std::string StatusText;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The first header of that name (ASCII case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Reads one response from bytes fed in any pieces. Pure: no socket, no clock.
class TqzvHTTPResponseReader {
 public:
  TqzvHTTPResponseReader(size_t maxHeaderBytes, size_t maxBodyBytes, bool headRequest)
      : FMaxHeader(maxHeaderBytes), FMaxBody(maxBodyBytes), FHead(headRequest) {}
  // Consumes bytes of data up to the end of the response and returns how many it took.
  // Throws EIdException (msg::kHTTPBadResponse, kHTTPHeadersTooLarge, kHTTPBodyTooLarge).
  size_t Feed(std::string_view data);
  // The peer closed the stream: completes a body that runs to the close, else throws
  // EIdException(msg::kHTTPConnectionClosed).
  void FinishAtClose();
  bool Done() const { return FState == State::Done; }
  bool Started() const { return FStarted; }
  // The connection may carry another request after this response.
  bool KeepAlive() const { return FKeepAlive; }
  TqzvHTTPResponse& Response() { return FResponse; }

 private:
  enum class State { Head, Fixed, ChunkSize, ChunkData, ChunkDataEnd, Trailer, UntilClose, Done };
  void ParseHead(std::string_view head);
  void AppendBody(std::string_view data);
  size_t FMaxHeader, FMaxBody;
  bool FHead;
  State FState = State::Head;
  bool FStarted = false;
  bool FKeepAlive = true;
  std::string FLine;        // head, chunk-size or trailer bytes collected so far
  uint64_t FRemaining = 0;  // of a fixed body or the current chunk
  size_t FTrailerBytes = 0;
  TqzvHTTPResponse FResponse;
};

// Where a bearer token for every request comes from. The components are not owned.
class TqzvHTTPAuthentication_Token {
 public:
  TqzvHTTPComponentClientAuthToken_Base* OAuth = nullptr;  // not owned
  TqzvHTTP_JWT_Client* JWT = nullptr;                      // not owned
  int32_t ReadTimeout = 60000;                             // ms a request waits for a token
};

class TqzvIdHTTPAuthentication_Options {
 public:
  TqzvHTTPAuthentication_Token Token;
};

// Opens a tunnel to host:port through the proxy of the options and returns the stream that
// carries the request (TLS, when the URL asks for it, is layered on top of it).
using TqzvHTTPProxyConnector = std::function<platform::ByteStreamPtr(
    const TqzvHTTPProxy_Options& proxy, const std::string& host, uint16_t port,
    int connectTimeoutMs)>;

// Lays TLS over the stream to host:port (through a proxy tunnel when one is used) and checks
// the peer's certificate against host; throws to fail the request. A user that chooses its own
// TLS engine installs one (the WebSocket client passes the layer of its TLS rule).
using TqzvHTTPTLSConnector = std::function<platform::ByteStreamPtr(
    platform::ByteStreamPtr lower, const std::string& host, uint16_t port)>;

// One client serves one request at a time (REQUIRES: calls from one thread at a time). The
// token handlers may run on any thread; they touch only the token state, under its own lock.
class TqzvIdHTTP {
 public:
  TqzvIdHTTP();
  ~TqzvIdHTTP();
  TqzvIdHTTP(const TqzvIdHTTP&) = delete;
  TqzvIdHTTP& operator=(const TqzvIdHTTP&) = delete;

  static constexpr const char* Version() { return "2023.2.0"; }

  // The body of a 2xx answer; EIdHTTPProtocolException for an error status; EIdException
  // family for transport, TLS, time-out, size and redirect failures.
  std::string Get(const std::string& url);
  std::string Post(const std::string& url, const std::string& body);
  // Any method; returns the final answer whatever its status (redirects followed).
  TqzvHTTPResponse Request(const std::string& method, const std::string& url,
                           const std::string& body = {});
  int ResponseCode() const { return FLastCode; }

  // --- options ---
  TqzvIdHTTPTLS_Options& TLSOptions() { return FTLSOptions; }
  void SetTLSOptions(const TqzvIdHTTPTLS_Options& value) { FTLSOptions = value; }
  TqzvHTTPProxy_Options& Proxy() { return FProxy; }
  void SetProxy(const TqzvHTTPProxy_Options& value) { FProxy = value; }
  TqzvIdHTTPAuthentication_Options& Authentication() { return FAuthentication; }
  bool Log() const { return FLog; }
  void SetLog(bool value);
  TqzvHttpLogFile& LogOptions() { return FLogOptions; }

  std::string UserAgent = "Mozilla/5.0 (qzvWebSockets 2023.2.0)";
  std::string Accept = "*/*";
  std::string ContentType;
  // HTTP Basic credentials for every request when Username is not empty.
  std::string Username, Password;
  // Extra request headers, in order.
  std::vector<std::pair<std::string, std::string>> CustomHeaders;
  int ConnectTimeout = 10000;  // ms; 0 leaves it to the system
  int ReadTimeout = 60000;     // ms without progress on a response; -1 no limit
  bool HandleRedirects = true;
  int RedirectMaximum = 5;
  size_t MaxHeaderBytes = 64 * 1024;
  size_t MaxBodyBytes = 16 * 1024 * 1024;
  // The tunnel builder used when Proxy().Enabled; none installed means the platform's tunnel of
  // Proxy().ProxyType (HTTP CONNECT, SOCKS 4, 4A, 5).
  TqzvHTTPProxyConnector ProxyConnector;
  // The TLS layer of https requests; none installed means OpenSSL configured from TLSOptions().
  TqzvHTTPTLSConnector TLSConnector;

  // Sets the token directly: used as given until expiry (steady-clock ms since TickCount
  // epoch; 0 = never expires).
  void SetAuthToken(const std::string& token, const std::string& tokenType,
                    uint64_t expiryTick = 0);

 private:
  struct TokenState;
  struct Target;
  TqzvHTTPResponse RequestOnce(const std::string& method, const Target& t, const std::string& body,
                               bool withAuthorization);
  void SendAndRead(const std::string& method, const Target& t, const std::string& request,
                   TqzvHTTPResponse& out);
  platform::ByteStreamPtr Open(const Target& t);
  std::string TokenHeader();
  void LogText(bool sent, std::string_view text);
  void DropConnection();

  TqzvIdHTTPTLS_Options FTLSOptions;
  TqzvHTTPProxy_Options FProxy;
  TqzvIdHTTPAuthentication_Options FAuthentication;
  bool FLog = false;
  TqzvHttpLogFile FLogOptions;
  std::unique_ptr<TqzvIdLogFileClient> FLogIntercept;
  int FLastCode = 0;

  // Shared with the token handlers given to a component, so a late report finds it alive.
  std::shared_ptr<TokenState> FToken;

  // The kept-alive connection and the origin it leads to.
  platform::ByteStreamPtr FConnection;
  std::string FConnectionKey;
};

// Splits a URL into the parts a request needs; throws EIdException(msg::kHTTPInvalidURL or
// kHTTPUnsupportedScheme). Exposed for tests.
struct TqzvHTTPURL {
  bool TLS = false;
  std::string Host;  // IPv6 without brackets
  uint16_t Port = 0;
  std::string Resource;  // path and query, at least "/"
};
TqzvHTTPURL ParseHTTPURL(std::string_view url);
// Resolves a Location value against the URL it answered.
std::string ResolveLocation(const std::string& base, const std::string& location);
// RFC 3986 percent-encoding of every octet but the unreserved characters (A-Z a-z 0-9 - . _ ~):
// a path segment or a form value that carries any text.
std::string PercentEncodeSegment(std::string_view text);

}  // namespace qzv
