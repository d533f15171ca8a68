// Token-authenticated connects of the WebSocket client against this project's own server, whose
// authentication hook admits only a bearer token it can check: a JWT whose HS256 signature it
// recomputes with the JWT signer, or the access token the OAuth2 authorization server issued to
// the component. And one JWT component shared between the client's connects and a thread that
// signs anew meanwhile, as a refresh does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "EventRecorder.h"
#include "Process.h"
#include "TlsPeers.h"
#include "TokenClient.h"
#include "qzvHTTP_JWT_Client.h"
#include "qzvHTTP_OAuth2_Client.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using Recorder = test::EventRecorder;
const std::string kSecret = "the shared secret";

// The subject of an HS256 JWT signed with secret and not expired, or "" when it is not one.
std::string VerifiedSubject(const std::string& token, const std::string& secret) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return {};
  const std::string input = token.substr(0, dot2);
  TqzvHTTP_JWT_HMAC hmac;
  const TBytes sig = hmac.SignHMAC256(AsBytes(input), TextToUTF8Bytes(secret));
  if (!SecretsEqual(EncodeBase64URLBytes(sig), token.substr(dot2 + 1))) return {};
  if (UTF8BytesToText(DecodeBase64URLBytes(token.substr(0, dot1))).find("\"alg\":\"HS256\"") ==
      std::string::npos)
    return {};
  const std::string payload =
      UTF8BytesToText(DecodeBase64URLBytes(token.substr(dot1 + 1, dot2 - dot1 - 1)));
  const size_t exp = payload.find("\"exp\":");
  if (exp == std::string::npos || std::stoll(payload.substr(exp + 6)) <= std::time(nullptr))
    return {};
  const size_t sub = payload.find("\"sub\":\"");
  if (sub == std::string::npos) return {};
  return payload.substr(sub + 7, payload.find('"', sub + 7) - sub - 7);
}

// Our server on 127.0.0.1 with authentication on and no user list: an upgrade gets in only
// when check admits its bearer token. Each admitted peer is answered "user:<name>" to "who".
struct TokenServer {
  Recorder ev;
  TqzvWSServer server;
  std::function<bool(const std::string& token, std::string& user)> check;  // set before Start

  TokenServer() {
    server.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server.Authentication().Enabled = true;
    server.OnUnknownAuthentication = [this](TqzvWSConnection*, const std::string& scheme,
                                            const std::string& token, std::string& user,
                                            std::string&, bool& ok) {
      ok = SameTextIgnoreCase(scheme, "Bearer") && check(token, user);
      ev.Add(ok ? "admitted " + user : "refused");
    };
    server.OnMessage = [](TqzvWSConnection* c, const std::string& text) {
      if (text == "who") c->WriteData("user:" + static_cast<TqzvWSConnectionServer*>(c)->User());
    };
  }
  ~TokenServer() { server.Stop(); }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/"; }
};

void SetUpJWT(TqzvHTTP_JWT_Client& jwt, const std::string& secret) {
  jwt.JWTOptions().Header.alg = TqzvHTTP_JWT_Algorithm::jwtHS256;
  jwt.JWTOptions().Algorithms.HS.Secret = secret;
  jwt.JWTOptions().Payload.sub = "jwt-user";
  jwt.JWTOptions().RefreshTokenAfter = 300;
}

TEST(OwnServerTokenAuthentication, JWTComponentIsAdmittedAndAForgedOneRefused) {
  TokenServer s;
  s.check = [](const std::string& token, std::string& user) {
    user = VerifiedSubject(token, kSecret);
    return !user.empty();
  };
  s.server.Start();
  struct Case {
    const char* secret;
    bool admitted;
  };
  for (const Case c : {Case{"the shared secret", true}, Case{"another secret", false}}) {
    SCOPED_TRACE(c.secret);
    TqzvHTTP_JWT_Client jwt;
    SetUpJWT(jwt, c.secret);
    Recorder r;  // outlives the client, whose threads report into it
    TqzvWebSocketClient client;
    test::RecordTokenClientEvents(client, r);
    client.SetURL(s.Url());
    client.SetAuthentication(test::TokenAuth());
    client.SetAuthTokenComponents(nullptr, &jwt);
    EXPECT_EQ(client.Connect(10000), c.admitted) << r.Dump();
    if (c.admitted) {
      client.WriteData("who");
      EXPECT_TRUE(r.WaitCount("message:user:jwt-user", 1)) << r.Dump();
    } else {
      EXPECT_TRUE(r.WaitCount("exception:", 1)) << r.Dump();
      EXPECT_EQ(r.Count("connect"), 0u) << r.Dump();
    }
    client.Disconnect(5000);
    client.SetAuthTokenComponents(nullptr, nullptr);
  }
  EXPECT_EQ(s.ev.Count("admitted jwt-user"), 1u) << s.ev.Dump();
  EXPECT_EQ(s.ev.Count("refused"), 1u) << s.ev.Dump();
}

TEST(OwnServerTokenAuthentication, OAuth2ComponentsIssuedTokenIsAdmitted) {
  if (!std::filesystem::exists(test::SourceDir() +
                               "/tests/peers/node_modules/oauth2-mock-server")) {
    if (test::PeersRequired()) FAIL() << "npm oauth2-mock-server is missing";
    GTEST_SKIP() << "npm oauth2-mock-server is not installed in tests/peers";
  }
  test::NodePeer mock("oauth2-peer.mjs",
                      {test::TestCerts::Path("server.key"), test::TestCerts::Path("server.crt")});
  TqzvHTTPComponentClient_OAuth2 oauth;
  oauth.OAuth2Options().GrantType = TqzvOAuth2GrantTypes::auth2ClientCredentials;
  oauth.OAuth2Options().ClientId = "qzv-client";
  oauth.OAuth2Options().ClientSecret = "qzv-secret";
  oauth.AuthorizationServerOptions().TokenURL =
      "https://localhost:" + std::to_string(mock.Port()) + "/token";
  oauth.HTTPClientOptions().TLSOptions.RootCertFile = test::TestCerts::Path("ca.crt");
  // The server admits exactly the token the authorization server issued.
  std::mutex m;
  std::string issued;  // guarded by m
  oauth.OnAfterAccessToken = [&](auto*, const std::string& token, auto&&...) {
    std::lock_guard l(m);
    issued = token;
  };
  TokenServer s;
  s.check = [&](const std::string& token, std::string& user) {
    std::lock_guard l(m);
    user = "oauth-client";
    return !issued.empty() && SecretsEqual(token, issued);
  };
  s.server.Start();
  Recorder r;
  {
    TqzvWebSocketClient client;
    test::RecordTokenClientEvents(client, r);
    client.SetURL(s.Url());
    client.SetAuthentication(test::TokenAuth());
    client.SetAuthTokenComponents(&oauth, nullptr);
    ASSERT_TRUE(client.Connect(10000)) << r.Dump();
    client.WriteData("who");
    EXPECT_TRUE(r.WaitCount("message:user:oauth-client", 1)) << r.Dump();
    client.Disconnect(5000);
    client.SetAuthTokenComponents(nullptr, nullptr);
  }
  oauth.Stop();
  EXPECT_EQ(s.ev.Count("admitted oauth-client"), 1u) << s.ev.Dump();
  EXPECT_EQ(s.ev.Count("refused"), 0u) << s.ev.Dump();
  auto req = mock.Process().WaitForLine("TOKENREQ", std::chrono::seconds(5));
  ASSERT_TRUE(req.has_value());
  EXPECT_NE(req->find("\"grant_type\":\"client_credentials\""), std::string::npos) << *req;
}

// One component, two threads: the client's connects set the component's events and sign on the
// connect thread while another thread signs anew and raises the token event into the client.
TEST(OwnServerTokenAuthentication, SharedJWTComponentSignedMeanwhile) {
  TokenServer s;
  s.check = [](const std::string& token, std::string& user) {
    user = VerifiedSubject(token, kSecret);
    return !user.empty();
  };
  s.server.Start();
  TqzvHTTP_JWT_Client jwt;
  SetUpJWT(jwt, kSecret);
  Recorder r;
  {
    TqzvWebSocketClient client;
    test::RecordTokenClientEvents(client, r);
    client.SetURL(s.Url());
    client.SetAuthentication(test::TokenAuth());
    client.SetAuthTokenComponents(nullptr, &jwt);
    std::atomic<bool> done{false};
    std::thread refresher([&] {
      while (!done.load()) jwt.Start();
    });
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(client.Connect(10000)) << r.Dump();
      client.Disconnect(5000);
    }
    done = true;
    refresher.join();
    client.Disconnect(5000);
    // The client lets the component go: its handlers are gone once this returns.
    client.SetAuthTokenComponents(nullptr, nullptr);
    EXPECT_FALSE(jwt.OnAuthToken);
  }
  EXPECT_GE(s.ev.Count("admitted jwt-user"), 4u) << s.ev.Dump();
  EXPECT_EQ(s.ev.Count("refused"), 0u) << s.ev.Dump();
  EXPECT_EQ(r.Count("exception:"), 0u) << r.Dump();
}

}  // namespace
}  // namespace qzv
