// The server's own bearer-token components against real peers: Node `ws` clients with JWTs
// signed by `jose` (right and wrong keys, expiry, alg none, algorithm confusion, issuer and
// audience) on upgrades, the same tokens by curl on plain HTTP requests; curl against the
// OAuth2 token endpoint over TLS, then its tokens on HTTP requests; this library's own client
// with its JWT and OAuth2 components against this server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../http/JwtKeys.h"
#include "Curl.h"
#include "EventRecorder.h"
#include "Files.h"
#include "Process.h"
#include "TlsPeers.h"
#include "TokenClient.h"
#include "qzvHTTP_JWT_Client.h"
#include "qzvHTTP_OAuth2_Client.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Server.h"
#include "qzvWebSocket_Server_Tokens.h"

namespace qzv {
namespace {

namespace fs = std::filesystem;
using test::CurlUrl;

// The issuer and audience the server demands; the peer gets the same values, and its wrong-issuer
// and wrong-audience cases depart from them.
const char* kIssuer = "https://issuer.test";
const char* kAudience = "qzv-api";

// The jose peer needs both the npm package installed under tests/peers and a node that runs.
bool HaveJose() {
  return fs::exists(test::SourceDir() + "/tests/peers/node_modules/jose") &&
         std::system("node --version >/dev/null 2>&1") == 0;
}

// A macro rather than a function because FAIL and GTEST_SKIP return from the test body that uses
// them. When peers are required, a missing tool fails the test instead of skipping it.
#define REQUIRE_JOSE()                                                       \
  do {                                                                       \
    if (!HaveJose()) {                                                       \
      if (test::PeersRequired()) FAIL() << "node with npm jose is required"; \
      GTEST_SKIP() << "node or npm jose is not installed in tests/peers";    \
    }                                                                        \
  } while (0)

// A server on 127.0.0.1 with authentication on; a peer admitted by a token answers "who" with
// "<user>|<how>|<sub claim seen>", and plain GETs get "hello <user>".
struct TokenServer {
  // Not started here: each test attaches its token components first and then calls Start itself.
  TqzvWSServer server;
  explicit TokenServer(bool tls = false) {
    server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server.Authentication().Enabled = true;
    if (tls) {
      server.SetSSL(true);
      server.SSLOptions().CertFile = test::TestCerts::Path("server.crt");
      server.SSLOptions().KeyFile = test::TestCerts::Path("server.key");
    }
    server.OnMessage = [](TqzvWSConnection* c, const std::string& text) {
      // The cast relies on the connections this server passes to its handlers being server
      // connections, which carry the authentication state.
      auto* s = static_cast<TqzvWSConnectionServer*>(c);
      const char* how = s->AuthType() == TwsAuthentication::authJWT      ? "jwt"
                        : s->AuthType() == TwsAuthentication::authOAuth2 ? "oauth2"
                                                                         : "other";
      // Searches the raw claims text for that exact member, so the third field reads "sub" only
      // for a token with that subject. OAuth2 tokens answer "-".
      const bool sub = s->TokenClaims().find("\"sub\":\"alice\"") != std::string::npos;
      // Only "who" is answered; any other message gets no reply.
      if (text == "who") c->WriteData(s->User() + "|" + how + "|" + (sub ? "sub" : "-"));
    };
    server.OnCommandGet = [](TqzvWSConnection* c, const TqzvWSHTTPRequestInfo&,
                             TqzvWSHTTPResponseInfo& r) {
      r.ResponseNo = 200;
      r.ContentType = "text/plain";
      // User is the name the accepted token gave: the sub claim for JWTs, and the client id for
      // OAuth2 tokens, as the tests below expect.
      r.ContentText = "hello " + static_cast<TqzvWSConnectionServer*>(c)->User();
    };
  }
  ~TokenServer() { server.Stop(); }
  // Scheme, host and bound port with no trailing slash; valid only after Start.
  std::string Base(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.BoundPort());
  }
};

// Every line gets a trailing newline, so {"a","b"} gives "a\nb\n"; used to write PEM key lines
// back to a file.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct JoseCase {
  std::string token, outcome;
};

// Runs the jose peer against the server: case name -> token and outcome.
std::map<std::string, JoseCase> RunJosePeer(const std::vector<std::string>& args) {
  test::ChildProcess p;
  std::vector<std::string> argv{"node", test::SourceDir() + "/tests/peers/jwt-client-peer.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  p.Start(argv, test::SourceDir() + "/tests/peers");
  std::map<std::string, JoseCase> out;
  // Only lines starting "CASE " count, each as "CASE <name> <token> <outcome>". The outcome may
  // hold spaces, so everything after the token is taken whole and trimmed. A later line with the
  // same name replaces an earlier one.
  for (const auto& l : p.ReadAll(std::chrono::seconds(60))) {
    if (l.rfind("CASE ", 0) != 0) continue;
    std::istringstream in(l.substr(5));
    std::string name, token, rest;
    in >> name >> token;
    std::getline(in, rest);
    out[name] = {token, std::string(TrimText(rest))};
  }
  p.Wait(std::chrono::seconds(10));
  return out;
}

struct AlgorithmCase {
  TqzvHTTP_JWT_Algorithm alg;
  const char* name;
  const char* keyType;  // "" (HS), "RSA", or the EC curve
};

class ServerJWT : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(ServerJWT, JoseTokensAreJudgedAlikeOnUpgradesAndHTTPRequests) {
  REQUIRE_JOSE();
  REQUIRE_CURL();
  const AlgorithmCase a = GetParam();
  test::TempDir dir("qzv-token");
  // An empty key type marks an HMAC algorithm.
  const bool hs = std::string(a.keyType).empty();
  auto jwt = std::make_shared<TqzvWSServerJWT>();
  jwt->Algorithm = a.alg;
  jwt->Issuer = kIssuer;
  jwt->Audience = kAudience;
  std::vector<std::string> args;
  // The peer always gets an RSA private key through --rsa. It is made once here and reused as the
  // right key when the server itself checks RSA.
  const auto rsa = test::MakeJwtKey("RSA");
  if (hs) {
    // The other secret shares the same 64-character prefix and differs only after it.
    jwt->Secret = std::string(64, 'k') + "-the-right-secret";
    args = {"--key",    dir.Write("key", jwt->Secret),
            "--other",  dir.Write("other", std::string(64, 'k') + "-another-secret"),
            "--public", dir.Write("public", "unused")};
  } else {
    const bool isRsa = std::string(a.keyType) == "RSA";
    // For RSA the right key is the shared one and the other is fresh; for EC both are fresh keys
    // on the named curve.
    const auto right = isRsa ? rsa : test::MakeJwtKey("EC", a.keyType);
    const auto other = isRsa ? test::MakeJwtKey("RSA") : test::MakeJwtKey("EC", a.keyType);
    jwt->PublicKey = right.publicPem;
    args = {"--key",    dir.Write("key", Joined(right.privateLines)),
            "--other",  dir.Write("other", Joined(other.privateLines)),
            "--public", dir.Write("public", right.publicPem)};
  }
  TokenServer s;
  // The JWT component must be attached before Start.
  s.server.Authentication().JWT.JWT = jwt;
  s.server.Start();
  args.insert(args.end(),
              {"--url", s.Base("ws") + "/", "--alg", a.name, "--rsa",
               dir.Write("rsa", Joined(rsa.privateLines)), "--iss", kIssuer, "--aud", kAudience});
  // The peer tries an upgrade to the ws URL for each of its cases and reports each token with its
  // outcome.
  const auto cases = RunJosePeer(args);
  // Eleven cases; only good, within-leeway and audience-list are admitted.
  const std::map<std::string, bool> admitted = {{"good", true},          {"within-leeway", true},
                                                {"audience-list", true}, {"wrong-key", false},
                                                {"expired", false},      {"not-yet-valid", false},
                                                {"no-expiry", false},    {"alg-none", false},
                                                {"wrong-issuer", false}, {"wrong-audience", false},
                                                {"alg-switched", false}};
  // Equal sizes plus the lookups below mean the peer reported exactly these cases, no more and no
  // fewer.
  ASSERT_EQ(cases.size(), admitted.size());
  for (const auto& [name, ok] : admitted) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cases.count(name));
    const JoseCase& c = cases.at(name);
    // An admitted upgrade answers "who" with user, "jwt" and "sub"; a refused one ends with status
    // 401.
    EXPECT_EQ(c.outcome, ok ? "open alice|jwt|sub" : "refused 401");
    // The same token on a plain HTTP request.
    const auto r = CurlUrl(s.Base("http") + "/doc", {"-H", "Authorization: Bearer " + c.token});
    EXPECT_EQ(r.status, ok ? 200 : 401);
    if (ok) {
      EXPECT_EQ(r.body, "hello alice");
    } else {
      // A refused token earns a Bearer challenge carrying error invalid_token.
      EXPECT_NE(r.headers.find("WWW-Authenticate: Bearer realm=\"qzvWebSockets 2023.2.0\", "
                               "error=\"invalid_token\""),
                std::string::npos)
          << r.headers;
      // The refused token is never echoed.
      EXPECT_EQ(r.headers.find(c.token), std::string::npos);
      EXPECT_EQ(r.body.find(c.token), std::string::npos);
    }
  }
  // No token at all: a challenge without an error.
  const auto r = CurlUrl(s.Base("http") + "/doc");
  EXPECT_EQ(r.status, 401);
  // The match ends at the carriage return, so it proves that no error attribute follows the realm.
  EXPECT_NE(r.headers.find("WWW-Authenticate: Bearer realm=\"qzvWebSockets 2023.2.0\"\r"),
            std::string::npos)
      << r.headers;
}

// Each instance is named after its algorithm, such as HS256.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, ServerJWT,
    ::testing::Values(AlgorithmCase{TqzvHTTP_JWT_Algorithm::jwtHS256, "HS256", ""},
                      AlgorithmCase{TqzvHTTP_JWT_Algorithm::jwtHS512, "HS512", ""},
                      AlgorithmCase{TqzvHTTP_JWT_Algorithm::jwtRS256, "RS256", "RSA"},
                      AlgorithmCase{TqzvHTTP_JWT_Algorithm::jwtES256, "ES256", "P-256"},
                      AlgorithmCase{TqzvHTTP_JWT_Algorithm::jwtES512, "ES512", "P-521"}),
    [](const auto& info) { return std::string(info.param.name); });

// A request admitted by its bearer token and forwarded: the token was for this server only.
TEST(ServerJWTForward, TheTokenDoesNotTravelOn) {
  REQUIRE_CURL();
  test::NodePeer target("http-server-peer.js");
  auto jwt = std::make_shared<TqzvWSServerJWT>();
  // A 32-byte secret. Expiry is not required because the token built by hand has no exp claim.
  jwt->Secret = std::string(32, 'f');
  jwt->RequireExpiry = false;
  TqzvHTTP_JWT_HMAC hmac;
  // Builds an HS256 token by hand: base64url header and payload joined by a dot, then a second dot
  // and the base64url HMAC-SHA256 of that text under the secret.
  const std::string input = EncodeBase64URLBytes(AsBytes(R"({"alg":"HS256"})")) + "." +
                            EncodeBase64URLBytes(AsBytes(R"({"sub":"alice"})"));
  const std::string token =
      input + "." + EncodeBase64URLBytes(hmac.SignHMAC256(AsBytes(input), AsBytes(jwt->Secret)));
  TokenServer s;
  s.server.Authentication().JWT.JWT = jwt;
  s.server.OnBeforeForwardHTTP = [&](TqzvWSConnection*, const TqzvWSHTTPRequestInfo&,
                                     TqzvWSServerForwardHTTP& f) {
    // Every admitted request is forwarded to the peer's /echo, and what the peer received comes
    // back in the body.
    f.Enabled = true;
    f.URL = target.Url("/echo", "http");
  };
  s.server.Start();
  const auto r = CurlUrl(s.Base("http") + "/x", {"-H", "Authorization: Bearer " + token});
  EXPECT_EQ(r.status, 200);
  // The forwarded request still reached the target with an authorization member, but the client's
  // token appears nowhere in it.
  EXPECT_NE(r.body.find("\"authorization\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(token), std::string::npos) << r.body;
}

// --- OAuth2 -----------------------------------------------------------------------------------

std::vector<std::string> CaArgs() {
  return {"--cacert", test::TestCerts::Path("ca.crt")};
}

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A minimal lookup for flat JSON with no space after the colon. A string value comes back without
// its quotes, any other value runs up to the next comma or brace, and an absent member gives "".
// For {"expires_in":3600,"token_type":"Bearer"}, expires_in gives "3600".
std::string JsonMember(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t p = body.find(key);
  if (p == std::string::npos) return {};
  size_t b = p + key.size();
  if (body[b] == '"') return body.substr(b + 1, body.find('"', b + 1) - b - 1);
  return body.substr(b, body.find_first_of(",}", b) - b);
}

TEST(ServerOAuth2, TokenEndpointAnswersPerRfcAndItsTokensOpenHttpRequests) {
  REQUIRE_CURL();
  auto oauth = std::make_shared<TqzvWSServerOAuth2>();
  // Clients are "id=secret" pairs.
  oauth->Clients = {"qzv-client=qzv-secret", "other=other-secret"};
  // TLS is on because the endpoint is not served without it, as the next test shows.
  TokenServer s(/*tls=*/true);
  s.server.Authentication().OAuth.OAuth2 = oauth;
  s.server.Start();
  const std::string endpoint = s.Base("https") + "/oauth2/token";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"basic", {"-u", "qzv-client:qzv-secret", "-d", "grant_type=client_credentials"}, 200, ""},
      {"form",
       {"-d", "grant_type=client_credentials&client_id=qzv-client&client_secret=qzv-secret"},
       200,
       ""},
      {"wrong secret",
       {"-u", "qzv-client:nope", "-d", "grant_type=client_credentials"},
       401,
       "invalid_client"},
      {"secret of another client",
       {"-u", "qzv-client:other-secret", "-d", "grant_type=client_credentials"},
       401,
       "invalid_client"},
      {"no client", {"-d", "grant_type=client_credentials"}, 401, "invalid_client"},
      {"two methods",
       {"-u", "qzv-client:qzv-secret", "-d", "grant_type=client_credentials&client_secret=x"},
       400,
       "invalid_request"},
      {"password grant",
       {"-u", "qzv-client:qzv-secret", "-d", "grant_type=password"},
       400,
       "unsupported_grant_type"},
      {"no grant", {"-u", "qzv-client:qzv-secret", "-d", "scope=x"}, 400, "invalid_request"},
      {"repeated grant",
       {"-u", "qzv-client:qzv-secret", "-d",
        "grant_type=client_credentials&grant_type=client_credentials"},
       400,
       "invalid_request"},
      {"json body",
       {"-u", "qzv-client:qzv-secret", "-H", "Content-Type: application/json", "-d", "{}"},
       400,
       "invalid_request"},
      {"GET", {"-u", "qzv-client:qzv-secret"}, 405, "invalid_request"},
  };
  std::string token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = CurlUrl(endpoint, With(CaArgs(), c.args));
    EXPECT_EQ(r.status, c.status) << r.body;
    // Every answer from the endpoint, granted or refused, must forbid caching.
    EXPECT_NE(r.headers.find("Cache-Control: no-store"), std::string::npos) << r.headers;
    // Successful cases expect "", which is what JsonMember returns when there is no error member.
    EXPECT_EQ(JsonMember(r.body, "error"), c.error) << r.body;
    if (c.status == 401) {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic"), std::string::npos) << r.headers;
    }
    if (c.status == 200) {
      EXPECT_EQ(JsonMember(r.body, "token_type"), "Bearer");
      EXPECT_EQ(JsonMember(r.body, "expires_in"), "3600");
      const std::string t = JsonMember(r.body, "access_token");
      // At least 43 characters, the unpadded base64url length of 32 bytes.
      EXPECT_GE(t.size(), 43u);
      EXPECT_NE(t, token);  // every grant issues a fresh token
      token = t;
    }
  }
  EXPECT_EQ(oauth->TokenCount(), 2u);  // refusals issue nothing
  // Every other request needs a live token of this server.
  struct Access {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // The last case shows that client credentials the token endpoint accepts do not open any other
  // document.
  for (const Access& a : std::vector<Access>{
           {"issued token", {"-H", "Authorization: Bearer " + token}, 200},
           {"no token", {}, 401},
           {"unknown token", {"-H", "Authorization: Bearer " + std::string(64, 'A')}, 401},
           {"Basic instead", {"-u", "qzv-client:qzv-secret"}, 401}}) {
    SCOPED_TRACE(a.name);
    const auto r = CurlUrl(s.Base("https") + "/doc", With(CaArgs(), a.args));
    EXPECT_EQ(r.status, a.status);
    if (a.status == 200) {
      // A request admitted by an OAuth2 token runs as the client id.
      EXPECT_EQ(r.body, "hello qzv-client");
    } else {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Bearer"), std::string::npos);
    }
  }
  // After revocation, the token that just opened /doc is refused.
  oauth->RevokeAll();
  EXPECT_EQ(
      CurlUrl(s.Base("https") + "/doc", With(CaArgs(), {"-H", "Authorization: Bearer " + token}))
          .status,
      401);
}

TEST(ServerOAuth2, EndpointIsNotServedWithoutTls) {
  REQUIRE_CURL();
  auto oauth = std::make_shared<TqzvWSServerOAuth2>();
  oauth->Clients = {"qzv-client=qzv-secret"};
  TokenServer s;
  s.server.Authentication().OAuth.OAuth2 = oauth;
  s.server.Start();
  // Plain HTTP with correct credentials is still refused with 401, and no token is issued.
  const auto r = CurlUrl(s.Base("http") + "/oauth2/token",
                         {"-u", "qzv-client:qzv-secret", "-d", "grant_type=client_credentials"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body.find("access_token"), std::string::npos);
  EXPECT_EQ(oauth->TokenCount(), 0u);
}

TEST(ServerOAuth2, ProviderGuardsOnlyItsPrivateEndpoints) {
  REQUIRE_CURL();
  auto provider = std::make_shared<TqzvWSServerOAuth2>();
  provider->Clients = {"qzv-client=qzv-secret"};
  // Guarding follows the cases below: "/private/x" falls under "/private/", "/account" is guarded
  // itself, and "/accounts" is not.
  provider->PrivateEndpoints = {"/private/", "/account"};
  TokenServer s(/*tls=*/true);
  // Set as the provider rather than as OAuth2, so only the listed endpoints demand a token.
  s.server.Authentication().OAuth.OAuth2Provider = provider;
  s.server.Start();
  const auto issued = CurlUrl(
      s.Base("https") + "/oauth2/token",
      With(CaArgs(), {"-u", "qzv-client:qzv-secret", "-d", "grant_type=client_credentials"}));
  ASSERT_EQ(issued.status, 200);
  const std::string bearer = "Authorization: Bearer " + JsonMember(issued.body, "access_token");
  struct Case {
    const char* doc;
    bool withToken;
    int status;
  };
  for (const Case c : {Case{"/public", false, 200}, Case{"/private/x", false, 401},
                       Case{"/account", false, 401}, Case{"/accounts", false, 200},
                       Case{"/private/x", true, 200}, Case{"/account", true, 200}}) {
    SCOPED_TRACE(std::string(c.doc) + (c.withToken ? " with token" : ""));
    const auto r = CurlUrl(s.Base("https") + c.doc,
                           With(CaArgs(), c.withToken ? std::vector<std::string>{"-H", bearer}
                                                      : std::vector<std::string>{}));
    EXPECT_EQ(r.status, c.status);
  }
  // A token given and refused is refused on a public document too.
  EXPECT_EQ(CurlUrl(s.Base("https") + "/public",
                    With(CaArgs(), {"-H", "Authorization: Bearer not-issued"}))
                .status,
            401);
}

// --- this library's own client ------------------------------------------------------------

// One connect with the components; whether it opened, and the "who" answer.
std::string ConnectWith(const std::string& url, TqzvHTTPComponentClient_OAuth2* oauth,
                        TqzvHTTP_JWT_Client* jwt) {
  test::EventRecorder r;  // outlives the client, whose threads report into it
  TqzvWebSocketClient client;
  // Client events are recorded as text, received messages as "message:<text>".
  test::RecordTokenClientEvents(client, r);
  client.SetURL(url);
  client.SetAuthentication(test::TokenAuth());
  if (url.rfind("wss", 0) == 0) {
    // The options are taken as a copy, changed to verify against the test CA, and set back.
    auto tls = client.TLSOptions();
    tls.SetVerifyCertificate(true);
    tls.SetRootCertFile(test::TestCerts::Path("ca.crt"));
    client.SetTLSOptions(tls);
  }
  client.SetAuthTokenComponents(oauth, jwt);
  std::string answer = "refused";
  // Connect returns false on a refused upgrade, which leaves "refused" as the answer.
  if (client.Connect(10000)) {
    client.WriteData("who");
    // substr(8) drops the "message:" prefix: "message:x|jwt|sub" gives "x|jwt|sub".
    answer = r.WaitCount("message:", 1) ? r.Events().back().substr(8) : "no answer";
  }
  client.Disconnect(5000);
  // The components belong to the caller, so they are detached before the client is destroyed.
  client.SetAuthTokenComponents(nullptr, nullptr);
  return answer;
}

TEST(OwnClientOwnTokenServer, JWTComponentSignsWhatTheServerVerifies) {
  // One P-256 key pair: the server checks with its public half and the client signs with its
  // private lines.
  const auto ec = test::MakeJwtKey("EC", "P-256");
  struct Case {
    const char* name;
    TqzvHTTP_JWT_Algorithm serverAlg, clientAlg;
    bool rightKey;
    const char* answer;
  };
  using enum TqzvHTTP_JWT_Algorithm;
  for (const Case c :
       {Case{"HS256", jwtHS256, jwtHS256, true, "alice|jwt|sub"},
        Case{"HS256 wrong secret", jwtHS256, jwtHS256, false, "refused"},
        Case{"ES256", jwtES256, jwtES256, true, "alice|jwt|sub"},
        Case{"HS384 token for an HS256 server", jwtHS256, jwtHS384, true, "refused"}}) {
    SCOPED_TRACE(c.name);
    // The wrong key in the case below is the same length, 48 characters of 'x'.
    const std::string secret = std::string(48, 's');
    auto check = std::make_shared<TqzvWSServerJWT>();
    check->Algorithm = c.serverAlg;
    check->Secret = secret;
    // The server gets both a secret and a public key; which one applies follows the server's
    // algorithm.
    check->PublicKey = ec.publicPem;
    TokenServer s;
    s.server.Authentication().JWT.JWT = check;
    s.server.Start();
    TqzvHTTP_JWT_Client jwt;
    jwt.JWTOptions().Header.alg = c.clientAlg;
    jwt.JWTOptions().Algorithms.HS.Secret = c.rightKey ? secret : std::string(48, 'x');
    jwt.JWTOptions().Algorithms.ES.PrivateKey = ec.privateLines;
    jwt.JWTOptions().Payload.sub = "alice";
    jwt.JWTOptions().RefreshTokenAfter = 300;
    EXPECT_EQ(ConnectWith(s.Base("ws") + "/", nullptr, &jwt), c.answer);
  }
}

TEST(OwnClientOwnTokenServer, OAuth2ComponentGetsItsTokenFromThisServer) {
  auto issuer = std::make_shared<TqzvWSServerOAuth2>();
  issuer->Clients = {"qzv-client=qzv-secret"};
  TokenServer s(/*tls=*/true);
  s.server.Authentication().OAuth.OAuth2 = issuer;
  s.server.Start();
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right secret" : "wrong secret");
    TqzvHTTPComponentClient_OAuth2 oauth;
    oauth.OAuth2Options().GrantType = TqzvOAuth2GrantTypes::auth2ClientCredentials;
    oauth.OAuth2Options().ClientId = "qzv-client";
    oauth.OAuth2Options().ClientSecret = right ? "qzv-secret" : "wrong";
    // The component fetches its token from this server's own endpoint over TLS, checked against
    // the test CA.
    oauth.AuthorizationServerOptions().TokenURL =
        "https://localhost:" + std::to_string(s.server.BoundPort()) + "/oauth2/token";
    oauth.HTTPClientOptions().TLSOptions.RootCertFile = test::TestCerts::Path("ca.crt");
    const std::string url = "wss://localhost:" + std::to_string(s.server.BoundPort()) + "/";
    // With the right secret the component first obtains a token and then opens wss with it. The
    // user is the client id, and no sub claim is seen. With the wrong secret it gets no token, so
    // the upgrade is refused.
    EXPECT_EQ(ConnectWith(url, &oauth, nullptr), right ? "qzv-client|oauth2|-" : "refused");
    oauth.Stop();
  }
  // Only the right-secret round had a token issued.
  EXPECT_EQ(issuer->TokenCount(), 1u);
}

}  // namespace
}  // namespace qzv
