// The server's admission of peers: one check for WebSocket upgrades, event streams and plain
// HTTP requests (bearer tokens, Basic credentials, credentials in the URL, session ids, a
// scheme of the application's own, the user list and OnAuthentication), the session ids it
// issues, and the 401 answers of a refusal.
//
// Threads and ownership:
// - Every peer thread of the server calls Admit and SessionRequest at once, each for its own
//   connection (whose credentials only that thread reads and writes).
// - The settings (Options) are set while the server is stopped and only read afterwards.
// - FSessionLock guards the issued session ids; it is a leaf of the server's locks in practice
//   (taken alone, by a peer thread) and never held while an event runs.
// - The application's handlers (OnAuthentication, OnUnknownAuthentication and the session
//   events) are the server's public members, read through the server reference.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qzvThreadSafety.h"
#include "qzvWebSocket_HTTPResponse.h"

namespace qzv {

class TqzvWSServer;
class TqzvWSConnectionServer;
class TqzvWSServerOAuth2;
class TqzvWSServerJWT;

// How a connection proved who it is.
enum class TwsAuthentication : uint8_t {
  authNone,
  authSession,
  authURL,
  authBasic,
  authOAuth2,
  authJWT,
  authOAuth2Provider
};

// Authentication of upgrade requests and of plain HTTP requests (set while stopped).
// AuthUsers: "user=password" entries (split at the first "="; names and passwords compared
// with regard to case, passwords in constant time).
// - Basic: "Authorization: Basic" credentials, split at their first ":".
// - URL: the upgrade path "/qzv/auth/url/<user>/<password>" (percent-decoded).
// - Session: a plain GET of "/qzv/req/auth/session/<user>/<password>" answers a fresh session
//   id (text/plain, then two more lines: extensions and subprotocol, empty), good for exactly
//   one upgrade to "/qzv/auth/session/<id>"; wrong credentials get 404.
// - Bearer tokens (qzvWebSocket_Server_Tokens.h), tried first, in this order: OAuth.OAuth2,
//   OAuth.OAuth2Provider, JWT.JWT; the peer's user is the client id or the JWT's subject.
// An upgrade that none of them admits is answered 401 and reported as "Authentication Denied",
// unless AllowNonAuth. Plain HTTP requests: with OAuth.OAuth2 or JWT.JWT set, each needs a
// bearer token one of the components accepts; with OAuth.OAuth2Provider, its private endpoints
// do; a bearer token given and refused is always answered 401 (with a Bearer challenge). Else,
// with Basic enabled, they need valid Basic credentials (401 with the realm otherwise). Over
// TLS the OAuth2 components also answer their token endpoint.
struct TqzvWSAuthenticationServer_Options {
  bool Enabled = false;
  bool AllowNonAuth = false;
  std::vector<std::string> AuthUsers;
  struct {
    bool Enabled = true;
  } URL;
  struct {
    bool Enabled = true;
  } Session;
  struct {
    bool Enabled = false;
  } Basic;
  struct {
    std::shared_ptr<TqzvWSServerOAuth2> OAuth2;
    std::shared_ptr<TqzvWSServerOAuth2> OAuth2Provider;
  } OAuth;
  struct {
    std::shared_ptr<TqzvWSServerJWT> JWT;
  } JWT;
};

// What a request asks to be admitted to.
enum class TqzvWSAdmission : uint8_t {
  admUpgrade,      // a WebSocket upgrade (either protocol version)
  admEventStream,  // a server-sent-events stream
  admHTTP,         // a plain HTTP request
  admXHRPost       // a post to an event stream (always needs credentials)
};

class TqzvWSServerAuth {
 public:
  explicit TqzvWSServerAuth(TqzvWSServer& server) : FServer(server) {}
  TqzvWSServerAuth(const TqzvWSServerAuth&) = delete;
  TqzvWSServerAuth& operator=(const TqzvWSServerAuth&) = delete;

  TqzvWSAuthenticationServer_Options& Options() { return FOptions; }
  const TqzvWSAuthenticationServer_Options& Options() const { return FOptions; }
  bool Enabled() const { return FOptions.Enabled; }
  int SessionLifetime() const { return FSessionLifetime.load(); }
  void SetSessionLifetime(int ms) { FSessionLifetime = ms; }
  size_t MaxSessions() const { return FMaxSessions.load(); }
  void SetMaxSessions(size_t value) { FMaxSessions = std::max<size_t>(1, value); }

  // The one admission check (only with Options().Enabled). lines: the request's header block;
  // target: the path an upgrade or event stream asked for; request: the parsed plain HTTP
  // request (admHTTP, admXHRPost). 0 when the peer may go on (conn then holds who it proved
  // to be; an upgrade or event stream also goes on with AllowNonAuth), else 401 with the
  // challenge lines of the answer in challenge.
  int Admit(TqzvWSConnectionServer& conn, TqzvWSAdmission kind,
            const std::vector<std::string>& lines, const std::string& target,
            const TqzvWSHTTPRequestInfo* request, std::vector<std::string>& challenge);
  // The whole 401 answer of a refusal with these challenge lines.
  static std::string RefusalText(const std::vector<std::string>& challenge);
  // A session request's answer, or nothing when the path is no session request.
  std::optional<std::string> SessionRequest(TqzvWSConnectionServer& conn, const std::string& path);
  // The configured OAuth2 component whose endpoint the request is for (over TLS only), or
  // null; its answer, once the body is read, as a whole response text.
  TqzvWSServerOAuth2* TokenEndpoint(const TqzvWSHTTPRequestInfo& request) const;
  std::string TokenEndpointAnswer(TqzvWSServerOAuth2& endpoint,
                                  const TqzvWSHTTPRequestInfo& request, bool keepAlive) const;
  // Credentials that this server checks itself (Basic or a bearer token): a forward does not
  // pass them on.
  bool ChecksOwnCredentials() const;

 private:
  // The steps of an upgrade's or event stream's admission: true when the peer may go on.
  bool Authenticate(TqzvWSConnectionServer& conn, const std::vector<std::string>& lines,
                    const std::string& path);
  // The steps of a plain HTTP request's admission: 0, or 401 with the challenge.
  int AdmitHTTP(TqzvWSConnectionServer& conn, const TqzvWSHTTPRequestInfo& request, bool xhr,
                std::vector<std::string>& challenge);
  // The user and password of "Authorization: Basic" credentials, set on conn (authBasic);
  // false when the value holds none.
  bool BasicCredentials(TqzvWSConnectionServer& conn, const std::string& authorization);
  // The bearer-token steps (qzvWebSocket_Server_Tokens.cpp): true when a configured component
  // admitted the peer.
  bool TokenAuthenticate(TqzvWSConnectionServer& conn, const std::string& authorization);
  // The token part of a plain HTTP request's check: 0 when the request may go on (conn
  // authenticated when a token admitted it), else 401 with the challenge lines in extra.
  int TokenAccess(TqzvWSConnectionServer& conn, const TqzvWSHTTPRequestInfo& request,
                  std::vector<std::string>& extra);
  // The Bearer challenge of a refusal (with error="invalid_token" when one was given), or
  // nothing when no token component is set.
  std::vector<std::string> BearerChallenge(bool tokenGiven) const;
  // An OAuth2 component, an OAuth2 provider or a JWT component is set.
  bool HasTokenComponents() const;
  // An "Authorization" header of a scheme the server does not handle, through
  // OnUnknownAuthentication (scheme, the rest of the value); user and password go in as the
  // connection's and come out as the handler left them. False without a handler.
  bool UnknownAuthorization(TqzvWSConnectionServer& conn, const std::string& authorization,
                            std::string& user, std::string& password);
  // AuthUsers and OnAuthentication; a session id is issued for authSession. Sets the flag.
  bool CheckUser(TqzvWSConnectionServer& conn);

  struct IssuedSession {
    std::string Id, User, Password;
    std::chrono::steady_clock::time_point Expires;
  };
  // Drops the ids whose time has passed.
  // ended: the ids dropped are added to it (their OnSessionEnd comes once the lock is let go).
  void DropExpiredSessions(std::chrono::steady_clock::time_point now,
                           std::vector<std::string>* ended = nullptr) QZV_REQUIRES(FSessionLock);

  TqzvWSServer& FServer;  // its public event handlers and SSL setting
  TqzvWSAuthenticationServer_Options FOptions;
  TqzvMutex FSessionLock;
  // Issued session ids, oldest first; at most FMaxSessions.
  std::vector<IssuedSession> FSessions QZV_GUARDED_BY(FSessionLock);
  std::atomic<int> FSessionLifetime{30000};
  std::atomic<size_t> FMaxSessions{1024};
};

}  // namespace qzv
