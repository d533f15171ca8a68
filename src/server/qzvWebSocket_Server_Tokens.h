// The server's own bearer-token components: a JWT checker and a minimal OAuth 2.0
// authorization server (its token endpoint and the check of the tokens it issued). The server
// holds them in Authentication().OAuth and Authentication().JWT; it asks a component only to
// check the "Authorization" value of a request, to answer its endpoint requests, and whether
// a document is one of its private endpoints.
//
// Threads: every peer thread of the server calls these at once. Settings are set before the
// server starts and only read afterwards; the OAuth2 component's issued tokens and the JWT
// component's key are guarded by their own locks, leaf locks held for a lookup only.
// Tokens are never logged, echoed or put into an exception text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qzvHTTP_JWT_Classes.h"
#include "qzvWebSocket_Server.h"

namespace qzv {

// A token check's outcome. Given: the value was a "Bearer" credential at all; Valid: the
// token was accepted; User: the subject it speaks for (a JWT's "sub", the OAuth2 client id);
// Claims: a JWT's verified payload (JSON text).
struct TqzvWSTokenCheck {
  bool Given = false;
  bool Valid = false;
  std::string User;
  std::string Claims;
};

// The token of an "Authorization: Bearer <token>" value (scheme without regard to case, the
// token of RFC 6750's characters only), or "" when the value is no such credential.
std::string BearerToken(std::string_view authorization);

// Checks compact JWS tokens (header.payload.signature) signed with one configured key.
// The algorithm is the configured one only: a token whose header names another ("none", or
// HS256 on a key meant for RS256) is refused before any key is used; a header with "crit" is
// refused (no extension is understood). Signatures are compared in constant time (HMAC) or
// checked by the library (RSA PKCS#1 v1.5, ECDSA r||s). "exp" (required unless RequireExpiry
// is false) and "nbf" are checked against the clock with Leeway seconds of slack; Issuer and
// Audience, when set, must be the token's "iss" and one of its "aud".
class TqzvWSServerJWT {
 public:
  TqzvHTTP_JWT_Algorithm Algorithm = TqzvHTTP_JWT_Algorithm::jwtHS256;
  // HS: the shared secret, at least as many bytes as the digest (32, 48, 64); never logged.
  std::string Secret;
  // RS, ES: the signer's public key or certificate (PEM). RSA keys below 2048 bits are refused.
  std::string PublicKey;
  std::string Issuer;
  std::string Audience;
  int64_t Leeway = 30;
  bool RequireExpiry = true;
  // Tokens longer than this are refused unread.
  size_t MaxTokenSize = 16384;

  // Checks the key settings; raises qzv::Exception with the reason when they cannot work.
  // The server's checks call it themselves (a failing configuration refuses every token).
  void Prepare() const;
  // The check of one compact token at the time now (seconds since 1970, UTC).
  TqzvWSTokenCheck Verify(std::string_view token, int64_t now) const;
  TqzvWSTokenCheck Verify(std::string_view token) const;
  // The server's token check: the value of a request's "Authorization" header.
  TqzvWSTokenCheck CheckToken(std::string_view authorization) const;

 private:
  mutable std::mutex FKeyLock;
  mutable std::shared_ptr<const TqzvJWTPublicKey> FKey;  // guarded by FKeyLock; read once
  mutable std::string FKeyPem;                           // guarded by FKeyLock: what FKey read
};

// A minimal OAuth 2.0 authorization server (RFC 6749) for the client-credentials grant: its
// token endpoint (POST TokenPath, a form body; the client authenticates with HTTP Basic or
// with client_id and client_secret in the body, never both) issues random access tokens of
// ExpiresIn seconds, and its token check accepts a live one as "Bearer". Issued tokens are
// kept only as their SHA-256 digests (at most MaxTokens; the oldest goes first).
// As the provider variant the same component also names PrivateEndpoints: documents (exact,
// or every document under one ending in "/") that need one of its tokens.
// The server answers the endpoint only over TLS: client secrets travel on no plain connection.
class TqzvWSServerOAuth2 {
 public:
  std::string TokenPath = "/oauth2/token";
  // "client id=secret" entries (split at the first "="; secrets compared in constant time).
  std::vector<std::string> Clients;
  int32_t ExpiresIn = 3600;
  size_t MaxTokens = 10000;
  std::vector<std::string> PrivateEndpoints;

  // Whether request is for one of its endpoints; when it is, response holds the answer:
  // 200 with {"access_token","token_type":"Bearer","expires_in"}; 400 invalid_request,
  // unsupported_grant_type; 401 invalid_client (with a Basic challenge); 405 for a method other
  // than POST. Every answer carries "Cache-Control: no-store".
  bool ProcessRequest(const TqzvWSHTTPRequestInfo& request, TqzvWSHTTPResponseInfo& response);
  // The token check: a live token it issued, as "Bearer".
  TqzvWSTokenCheck CheckToken(std::string_view authorization);
  bool IsPrivateEndpoint(std::string_view document) const;
  // Issues a token for a client (the endpoint's step, also for the application's own use).
  std::string IssueToken(const std::string& clientId);
  // Forgets every issued token.
  void RevokeAll();
  size_t TokenCount();

 private:
  struct Issued {
    std::string client;
    std::chrono::steady_clock::time_point expires;
    uint64_t serial = 0;
  };
  std::mutex FLock;
  std::unordered_map<std::string, Issued> FTokens;  // guarded by FLock; key: the token's digest
  uint64_t FSerial = 0;                             // guarded by FLock
};

}  // namespace qzv
