/*
 * Checks bearer tokens for the WebSocket server. A token is cut out of an Authorization header and
 * then either verified as a signed JWT (an HMAC secret or a configured public key), or looked up
 * among the tokens an OAuth2 client-credentials endpoint has issued. The OAuth2 side keeps issued
 * tokens only as SHA-256 digests with a steady-clock expiry in FTokens, under FLock, shared by
 * IssueToken, CheckToken, RevokeAll and TokenCount. TqzvWSServerAuth joins the parts: TokenAccess
 * tries the configured components and answers 401 with a Bearer challenge when a token is required
 * or fails, and TokenEndpoint routes a request to an endpoint only when SSL is on.
 */
#include "qzvWebSocket_Server_Tokens.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_Messages.h"
#include "qzvHTTP_OAuth2_Client.h"
#include "qzvJSON.h"
#include "qzvWebSocket_HTTPResponse.h"

namespace qzv {

namespace {

using enum TqzvHTTP_JWT_Algorithm;

// Challenge header for a 401 from TokenAccess; BearerChallenge appends error="invalid_token" when
// a token was sent.
constexpr std::string_view kBearerRealm =
    "WWW-Authenticate: Bearer realm=\"qzvWebSockets 2023.2.0\"";

// RFC 6750's b64token: letters, digits, "-._~+/", then "=" padding only.
bool IsBearerTokenText(std::string_view t) {
  // The first loop stops at the first character outside the token alphabet. Anything after it must
  // be "=" padding: "abc==" passes, "ab=c" fails, and "=" alone fails because i stays 0.
  size_t i = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    if (!ok) break;
  }
  if (i == 0) return false;
  for (; i < t.size(); ++i)
    if (t[i] != '=') return false;
  return true;
}

bool IsBase64URLText(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// One base64url segment of a token as text; false when it does not decode, or is not the one
// spelling of its octets (the unused low bits of the last letter set would give a second token
// with the same signature).
bool DecodeSegment(std::string_view segment, std::string& out) {
  // Re-encoding must give back the segment exactly, so only the canonical spelling of the decoded
  // bytes is accepted.
  if (!IsBase64URLText(segment)) return false;
  try {
    const TBytes bytes = DecodeBase64URLBytes(segment);
    if (EncodeBase64URLBytes(bytes) != segment) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A JSON object's members by name; false when the text is no object or repeats a name that
// the check reads (a second "exp" must not hide behind the first).
bool ReadObject(std::string_view text, TqzvJSON& doc,
                std::initializer_list<std::string_view> once) {
  const std::string_view t = TrimText(text);
  // Cheap shape test before parsing, so arrays, strings and numbers are turned away without
  // reading them.
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
  doc.Read(t);
  if (doc.IsArray()) return false;
  // Only the listed names are counted; other repeated members are let through.
  for (std::string_view name : once) {
    int n = 0;
    for (int i = 0; i < doc.Count(); ++i)
      if (doc.GetItem(i)->Name() == name) ++n;
    if (n > 1) return false;
  }
  return true;
}

// A member's string value (as written between its quotes), or nothing.
std::optional<std::string> StringMember(const TqzvJSON& doc, std::string_view name) {
  auto node = doc.GetNode(name);
  // A member of another JSON type, such as "alg":123, counts as absent.
  if (!node || node->JSONType() != TqzvJSONtype::qzvJSONString) return std::nullopt;
  return node->RawValue().AsString();
}

// A NumericDate member (seconds, possibly with a fraction), or nothing; present and not a
// number is an error (bad).
std::optional<double> DateMember(const TqzvJSON& doc, std::string_view name, bool& bad) {
  auto node = doc.GetNode(name);
  if (!node) return std::nullopt;
  const std::string text = node->RawValue().AsString();
  double v = 0;
  // The raw text must parse completely as a finite number and the node must be a JSON number.
  // "exp":"100" sets bad. The same bad flag is shared by the exp and nbf calls in Verify.
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (node->JSONType() != TqzvJSONtype::qzvJSONNumber || ec != std::errc() ||
      p != text.data() + text.size() || !std::isfinite(v)) {
    bad = true;
    return std::nullopt;
  }
  return v;
}

// Digest size in bytes, used by Prepare as the minimum HMAC secret length: 32 for HS256. The
// default branch covers the 512-bit variants and any other value.
size_t DigestBytes(TqzvHTTP_JWT_Algorithm alg) {
  switch (alg) {
    case jwtHS256:
    case jwtRS256:
    case jwtES256:
      return 32;
    case jwtHS384:
    case jwtRS384:
    case jwtES384:
      return 48;
    default:
      return 64;
  }
}

bool IsHMAC(TqzvHTTP_JWT_Algorithm alg) {
  return alg == jwtHS256 || alg == jwtHS384 || alg == jwtHS512;
}

const char* CurveOf(TqzvHTTP_JWT_Algorithm alg) {
  // Compared with the group name the loaded key reports; anything other than ES256 or ES384
  // expects secp521r1.
  return alg == jwtES256 ? "prime256v1" : alg == jwtES384 ? "secp384r1" : "secp521r1";
}

// Only this hex digest is stored, so the token table never holds an issued token's text.
std::string TokenDigest(std::string_view token) {
  return BytesToHex(HashSHA256Text(token));
}

// Both values are escaped so that a description cannot break the JSON body.
std::string OAuthError(std::string_view error, std::string_view description) {
  return "{\"error\":\"" + EscapeJSONString(error) + "\",\"error_description\":\"" +
         EscapeJSONString(description) + "\"}";
}

}  // namespace

std::string BearerToken(std::string_view authorization) {
  const std::string_view v = TrimText(authorization);
  constexpr std::string_view kScheme = "Bearer";
  // "Bearer" must be matched case-insensitively and followed by a space, with something after it.
  // "Bearer" alone is rejected because its size is not above 7. Extra spaces before the token are
  // trimmed away.
  if (v.size() <= kScheme.size() + 1 || !StartsTextIgnoreCase(v, kScheme) ||
      v[kScheme.size()] != ' ')
    return {};
  const std::string_view token = TrimText(v.substr(kScheme.size() + 1));
  // A token with characters outside the b64token alphabet yields an empty string, which callers
  // treat as no token at all.
  return IsBearerTokenText(token) ? std::string(token) : std::string();
}

// --- JWT -----------------------------------------------------------------------------------

void TqzvWSServerJWT::Prepare() const {
  // HMAC algorithms need no key object, only a secret at least as long as the digest.
  if (IsHMAC(Algorithm)) {
    if (Secret.size() < DigestBytes(Algorithm)) throw Exception(msg::kJWTSecretTooShort);
    return;
  }
  if (Algorithm == jwtNone) throw Exception(msg::kJWTUnsupportedAlgorithm);
  std::lock_guard g(FKeyLock);
  // The parsed key is reused while the PEM text is unchanged.
  if (FKey && FKeyPem == PublicKey) return;
  auto key = std::make_shared<const TqzvJWTPublicKey>(PublicKey);
  const bool rsa = Algorithm == jwtRS256 || Algorithm == jwtRS384 || Algorithm == jwtRS512;
  // RSA algorithms need an RSA key of at least 2048 bits.
  if (rsa && (key->Type() != EVP_PKEY_RSA || key->Bits() < 2048))
    throw Exception(msg::kJWTUnableToLoadPublicKey);
  if (!rsa) {
    char group[64] = {};
    size_t glen = 0;
    // Elliptic-curve algorithms need an EC key on the curve that matches the algorithm.
    if (key->Type() != EVP_PKEY_EC ||
        EVP_PKEY_get_group_name(key->Key(), group, sizeof group, &glen) != 1 ||
        std::string_view(group, glen) != CurveOf(Algorithm))
      throw Exception(msg::kJWTKeyCurveMismatch);
  }
  // The cache is filled only after every check passes, so a rejected key is parsed again and
  // throws again on each call.
  FKey = std::move(key);
  FKeyPem = PublicKey;
}

TqzvWSTokenCheck TqzvWSServerJWT::Verify(std::string_view token) const {
  // Uses the wall clock in whole seconds, the unit of the exp and nbf claims.
  return Verify(token, static_cast<int64_t>(std::time(nullptr)));
}

TqzvWSTokenCheck TqzvWSServerJWT::Verify(std::string_view token, int64_t now) const {
  TqzvWSTokenCheck out;
  // Given is set before the size limit is applied, so an oversized token counts as given but not
  // valid.
  out.Given = !token.empty();
  if (token.empty() || token.size() > MaxTokenSize) return out;
  // A token must contain exactly two dots, giving three parts.
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return out;
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view payloadPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signaturePart = token.substr(dot2 + 1);
  std::string headerText, payloadText, signature;
  // An empty part rejects the token, including the unsigned form with an empty signature.
  if (headerPart.empty() || payloadPart.empty() || signaturePart.empty() ||
      !DecodeSegment(headerPart, headerText) || !DecodeSegment(payloadPart, payloadText) ||
      !DecodeSegment(signaturePart, signature))
    return out;

  // The header must name the configured algorithm, and nothing this check does not know.
  TqzvJSON header;
  // Any "crit" member rejects the token, since no critical extension is understood here.
  if (!ReadObject(headerText, header, {"alg", "crit"}) || header.GetNode("crit")) return out;
  const auto alg = StringMember(header, "alg");
  // The configured algorithm decides. The header can only agree with it, never choose a different
  // one.
  if (!alg || *alg != JWTAlgorithmName(Algorithm) || Algorithm == jwtNone) return out;

  std::shared_ptr<const TqzvJWTPublicKey> key;
  // Prepare throws on bad configuration; for HMAC algorithms the key read here stays null.
  try {
    Prepare();
    std::lock_guard g(FKeyLock);
    key = FKey;
  } catch (const std::exception&) {
    return out;  // a configuration that cannot work admits nobody
  }
  // The signed input is the header and payload exactly as sent, up to the second dot.
  if (!VerifyJWTSignature(Algorithm, AsBytes(token.substr(0, dot2)), AsBytes(signature),
                          AsBytes(Secret), key.get()))
    return out;

  // The claims, now that they are known to come from the key's holder.
  TqzvJSON payload;
  // exp, nbf, iss, aud and sub may each appear only once in the payload.
  if (!ReadObject(payloadText, payload, {"exp", "nbf", "iss", "aud", "sub"})) return out;
  bool bad = false;
  const auto exp = DateMember(payload, "exp", bad);
  const auto nbf = DateMember(payload, "nbf", bad);
  // A negative Leeway counts as 0.
  const double leeway = static_cast<double>(std::max<int64_t>(0, Leeway));
  const double t = static_cast<double>(now);
  // Leeway widens the window at both ends. With exp=1000 and a leeway of 30, tokens pass while now
  // < 1030; with nbf=1000, they pass from now = 970.
  if (bad || (RequireExpiry && !exp) || (exp && t >= *exp + leeway) || (nbf && t + leeway < *nbf))
    return out;
  // A missing or non-string iss compares unequal to a configured Issuer and fails.
  if (!Issuer.empty() && StringMember(payload, "iss") != Issuer) return out;
  if (!Audience.empty()) {
    bool found = StringMember(payload, "aud") == Audience;
    auto aud = payload.GetNode("aud");
    // aud matches either as a single string or as an array holding the Audience string.
    if (!found && aud && aud->JSONType() == TqzvJSONtype::qzvJSONList && aud->HasJSONObject()) {
      const auto list = aud->JSONObject();
      for (int i = 0; i < list->Count() && !found; ++i) {
        auto item = list->GetItem(i);
        found = item->JSONType() == TqzvJSONtype::qzvJSONString &&
                item->RawValue().AsString() == Audience;
      }
    }
    if (!found) return out;
  }
  // A sub member that is present but not a string rejects the token; an absent sub leaves User
  // empty.
  if (payload.GetNode("sub") && !StringMember(payload, "sub")) return out;
  out.Valid = true;
  out.User = StringMember(payload, "sub").value_or(std::string());
  // Claims carries the raw payload JSON on to the connection.
  out.Claims = payloadText;
  return out;
}

TqzvWSTokenCheck TqzvWSServerJWT::CheckToken(std::string_view authorization) const {
  const std::string token = BearerToken(authorization);
  if (token.empty()) return {};
  return Verify(token);
}

// --- OAuth2 --------------------------------------------------------------------------------

bool TqzvWSServerOAuth2::ProcessRequest(const TqzvWSHTTPRequestInfo& request,
                                        TqzvWSHTTPResponseInfo& response) {
  // Only an exact match on TokenPath is handled here; an empty document is never matched.
  if (request.Document.empty() || request.Document != TokenPath) return false;
  response.ContentType = "application/json; charset=utf-8";
  response.CustomHeaders = {"Cache-Control: no-store", "Pragma: no-cache"};
  auto fail = [&](int code, std::string_view error, std::string_view description) {
    response.ResponseNo = code;
    response.ContentText = OAuthError(error, description);
    return true;
  };
  if (request.Method != "POST") {
    response.CustomHeaders.push_back("Allow: POST");
    return fail(405, "invalid_request", "The token endpoint takes POST only.");
  }
  const std::string type = request.Header("Content-Type");
  // Parameters after ";" and letter case are ignored, so "application/x-www-form-urlencoded;
  // charset=utf-8" is accepted.
  if (!SameTextIgnoreCase(TrimText(std::string_view(type).substr(0, type.find(';'))),
                          "application/x-www-form-urlencoded"))
    return fail(400, "invalid_request", "The body must be a form.");

  // The form: no parameter may appear twice.
  std::vector<std::pair<std::string, std::string>> form;
  for (std::string_view rest = request.Body; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped. A pair without "=" gets an empty value.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name = FormDecode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
    // Names are compared after decoding, so "a=1&%61=2" counts as a repeat.
    for (const auto& [n, v] : form)
      if (n == name) return fail(400, "invalid_request", "A parameter is repeated.");
    form.emplace_back(std::move(name), std::move(value));
  }
  auto param = [&](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : form)
      if (n == name) return &v;
    return nullptr;
  };

  // The client: Basic credentials (each half form-encoded) or the body's, never both.
  std::string id, secret;
  bool haveClient = false;
  const std::string authorization = request.Header("Authorization");
  const std::string* formId = param("client_id");
  const std::string* formSecret = param("client_secret");
  std::vector<std::string> challenge = {"WWW-Authenticate: Basic realm=\"qzvWebSockets 2023.2.0\""};
  if (!authorization.empty()) {
    std::string decoded, user, password;
    // A client_secret in the body alongside a Basic header is rejected.
    if (formSecret)
      return fail(400, "invalid_request", "More than one client authentication was used.");
    if (DecodeBasicAuthorization(authorization, decoded) &&
        SplitBasicCredentials(decoded, user, password)) {
      id = FormDecode(user);
      secret = FormDecode(password);
      // A client_id in the body is allowed only when it equals the Basic user; a Basic header that
      // fails to decode leaves haveClient false and leads to a 401.
      haveClient = !formId || *formId == id;
    }
  } else if (formId && formSecret) {
    id = *formId;
    secret = *formSecret;
    haveClient = true;
  }
  bool known = false;
  for (const auto& entry : Clients) {
    const size_t eq = entry.find('=');
    // Entries have the form "id=secret"; an entry with no "=" or an empty secret never matches.
    if (eq == std::string::npos || eq + 1 == entry.size()) continue;
    // Every entry is compared, so the time does not tell which ids exist.
    const bool match = std::string_view(entry).substr(0, eq) == id &&
                       SecretsEqual(std::string_view(entry).substr(eq + 1), secret);
    known = known || match;
  }
  if (!haveClient || !known) {
    // The Basic challenge is added only to this 401.
    response.CustomHeaders.insert(response.CustomHeaders.end(), challenge.begin(), challenge.end());
    return fail(401, "invalid_client", "Client authentication failed.");
  }
  const std::string* grant = param("grant_type");
  // grant_type is examined only after the client has authenticated.
  if (!grant) return fail(400, "invalid_request", "grant_type is missing.");
  if (*grant != "client_credentials")
    return fail(400, "unsupported_grant_type", "Only client_credentials is granted.");
  // expires_in is never below 1 second, matching the expiry IssueToken stores.
  const std::string token = IssueToken(id);
  response.ResponseNo = 200;
  response.ContentText =
      "{\"access_token\":\"" + token +
      "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(std::max(1, ExpiresIn)) + "}";
  return true;
}

std::string TqzvWSServerOAuth2::IssueToken(const std::string& clientId) {
  const std::string token = NewSecureToken();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(FLock);
  // Expired entries are purged on every issue.
  std::erase_if(FTokens, [&](const auto& e) { return e.second.expires <= now; });
  // At the MaxTokens cap (at least 1), the entry with the lowest serial, the earliest issued, is
  // evicted. For example, with MaxTokens 2 and two live tokens, one is dropped before the new one
  // is added.
  while (!FTokens.empty() && FTokens.size() >= std::max<size_t>(1, MaxTokens)) {
    auto oldest = std::min_element(
        FTokens.begin(), FTokens.end(),
        [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
    FTokens.erase(oldest);
  }
  // Steady-clock expiry is unaffected by changes to the wall clock.
  FTokens[TokenDigest(token)] = {clientId, now + std::chrono::seconds(std::max(1, ExpiresIn)),
                                 ++FSerial};
  return token;
}

TqzvWSTokenCheck TqzvWSServerOAuth2::CheckToken(std::string_view authorization) {
  TqzvWSTokenCheck out;
  const std::string token = BearerToken(authorization);
  out.Given = !token.empty();
  // Tokens longer than 1024 characters are refused without hashing.
  if (token.empty() || token.size() > 1024) return out;
  const std::string digest = TokenDigest(token);
  std::lock_guard g(FLock);
  const auto it = FTokens.find(digest);
  if (it == FTokens.end()) return out;
  // An expired token is removed when it is looked up, as well as at the next issue.
  if (it->second.expires <= std::chrono::steady_clock::now()) {
    FTokens.erase(it);
    return out;
  }
  out.Valid = true;
  out.User = it->second.client;
  return out;
}

bool TqzvWSServerOAuth2::IsPrivateEndpoint(std::string_view document) const {
  for (const auto& e : PrivateEndpoints) {
    if (e.empty()) continue;
    // An endpoint ending in "/" covers every document under it ("/api/" covers "/api/x"); any
    // other endpoint must match exactly.
    if (e.back() == '/' ? document.starts_with(e) : document == e) return true;
  }
  return false;
}

void TqzvWSServerOAuth2::RevokeAll() {
  std::lock_guard g(FLock);
  FTokens.clear();
}

size_t TqzvWSServerOAuth2::TokenCount() {
  std::lock_guard g(FLock);
  return FTokens.size();
}

// --- the server's use of them ---------------------------------------------------------------

bool TqzvWSServerAuth::TokenAuthenticate(TqzvWSConnectionServer& conn,
                                         const std::string& authorization) {
  const auto& oauth = FOptions.OAuth;
  const auto& jwt = FOptions.JWT.JWT;
  // Returns false when no component is configured or the header holds no usable token.
  if (!HasTokenComponents() || BearerToken(authorization).empty()) return false;
  auto admit = [&](const TqzvWSTokenCheck& r, TwsAuthentication type) {
    if (!r.Valid) return false;
    conn.FAuthenticated = true;
    conn.FAuthType = type;
    conn.FUser = r.User;
    // A token login carries no password, so any earlier one is cleared.
    conn.FPassword.clear();
    conn.FTokenClaims = r.Claims;
    return true;
  };
  using enum TwsAuthentication;
  // The first component that accepts wins, in the order OAuth2, provider, JWT.
  return (oauth.OAuth2 && admit(oauth.OAuth2->CheckToken(authorization), authOAuth2)) ||
         (oauth.OAuth2Provider &&
          admit(oauth.OAuth2Provider->CheckToken(authorization), authOAuth2Provider)) ||
         (jwt && admit(jwt->CheckToken(authorization), authJWT));
}

int TqzvWSServerAuth::TokenAccess(TqzvWSConnectionServer& conn,
                                  const TqzvWSHTTPRequestInfo& request,
                                  std::vector<std::string>& extra) {
  const auto& oauth = FOptions.OAuth;
  const auto& jwt = FOptions.JWT.JWT;
  // Claims are cleared first so that a failed check leaves none from an earlier request.
  conn.FTokenClaims.clear();
  if (!HasTokenComponents()) return 0;
  const std::string authorization = request.Header("Authorization");
  const bool given = !BearerToken(authorization).empty();
  // 0 lets the request go on; any other value is the status to answer with.
  if (given && TokenAuthenticate(conn, authorization)) return 0;
  // OAuth2 or JWT require a token on every document; the provider requires one only on its private
  // endpoints.
  const bool required =
      oauth.OAuth2 || jwt ||
      (oauth.OAuth2Provider && oauth.OAuth2Provider->IsPrivateEndpoint(request.Document));
  // A token that was sent but failed always gives a 401, even on a public document.
  if (!given && !required) return 0;
  extra = BearerChallenge(given);
  return 401;
}

TqzvWSServerOAuth2* TqzvWSServerAuth::TokenEndpoint(const TqzvWSHTTPRequestInfo& request) const {
  // Without SSL no endpoint is served, and the request is handled as an ordinary one.
  if (!FServer.SSL()) return nullptr;
  for (const auto& c : {FOptions.OAuth.OAuth2, FOptions.OAuth.OAuth2Provider})
    if (c && !request.Document.empty() && request.Document == c->TokenPath) return c.get();
  return nullptr;
}

std::string TqzvWSServerAuth::TokenEndpointAnswer(TqzvWSServerOAuth2& endpoint,
                                                  const TqzvWSHTTPRequestInfo& request,
                                                  bool keepAlive) const {
  TqzvWSHTTPResponseInfo response;
  // The return value is not needed: TokenEndpoint has already matched the path, so the response is
  // always filled.
  endpoint.ProcessRequest(request, response);
  return HTTPContentResponse(response.ResponseNo, HTTPReason(response.ResponseNo),
                             response.ContentType, response.ContentText, request.Method == "HEAD",
                             response.CustomHeaders, keepAlive);
}

bool TqzvWSServerAuth::HasTokenComponents() const {
  const auto& oauth = FOptions.OAuth;
  return oauth.OAuth2 || oauth.OAuth2Provider || FOptions.JWT.JWT;
}

std::vector<std::string> TqzvWSServerAuth::BearerChallenge(bool tokenGiven) const {
  if (!HasTokenComponents()) return {};
  // error="invalid_token" is added only when a token was sent; a missing token gets the bare
  // challenge.
  return {std::string(kBearerRealm) + (tokenGiven ? ", error=\"invalid_token\"" : "")};
}

}  // namespace qzv
