// The WebSocket client with the HTTP library's pieces: the load balancer query against a
// scripted balancer, and connects authenticated by a JWT and by an OAuth2 token, checked by a
// Node `ws` server that verifies the bearer token with npm jose.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ClientEvents.h"
#include "EventRecorder.h"
#include "LoopbackServer.h"
#include "Process.h"
#include "ProxyPeers.h"
#include "TlsPeers.h"
#include "qzvHTTP_Client.h"
#include "qzvHTTP_JWT_Client.h"
#include "qzvHTTP_OAuth2_Client.h"
#include "qzvWebSocket_Client.h"

namespace qzv {
namespace {

using Recorder = test::EventRecorder;

// Load balancer errors are added as "lberror:" events. The tests count them and expect one at
// index 0.
void Wire(TqzvWSClient& c, Recorder& r) {
  test::WireClient(c, r);
  c.OnLoadBalancerError = [&r](TqzvWSClient*, const std::string& e) { r.Add("lberror:" + e); };
}

// npm packages are looked for under tests/peers/node_modules. The tests that need them skip when
// they are absent, unless peers are required.
bool NodeModule(const char* name) {
  return std::filesystem::exists(test::SourceDir() + "/tests/peers/node_modules/" + name);
}

// The URL points at a closed port, so the connect can succeed only at the server the balancer
// names. Port() then reports the ws peer's port.
TEST(LoadBalancer, TheBalancersAnswerChoosesTheServer) {
  test::NodePeer ws("ws-peer.js");
  test::NodePeer lb("balancer-peer.js",
                    {"--answer", "ws:127.0.0.1:" + std::to_string(ws.Port()) + "\n"});
  test::ClosedPort nowhere;
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  client.SetURL("ws://127.0.0.1:" + std::to_string(nowhere.Port()) + "/");
  TqzvWSLoadBalancerClient_Options o;
  o.SetEnabled(true);
  o.SetHost("127.0.0.1");
  o.SetPort(lb.Port());
  client.SetLoadBalancer(o);
  ASSERT_TRUE(client.Connect(10000)) << r.Dump();
  EXPECT_EQ(client.Port(), ws.Port());
  // The balancer peer prints the request line it got, which must be the client's binding query.
  auto q = lb.Process().WaitForLine("QUERY", std::chrono::seconds(10));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, "QUERY GET /qzv@lb@client@get@binding");
  EXPECT_EQ(r.Count("lberror"), 0u) << r.Dump();
  client.Disconnect(5000);
}

// The query goes through the configured proxy kind: a SOCKS proxy is spoken to as SOCKS, and the
// connect to the chosen server then takes the same proxy.
TEST(LoadBalancer, TheQueryGoesThroughTheConfiguredSocksProxy) {
  // This test reads QZV_REQUIRE_PEERS from the environment directly to decide between failing and
  // skipping.
  if (!test::HaveProgram("microsocks")) {
    if (std::getenv("QZV_REQUIRE_PEERS")) FAIL() << "microsocks is missing";
    GTEST_SKIP() << "microsocks is missing";
  }
  // microsocks with credentials. Both the balancer query and the later connect must log in with
  // them to get through.
  test::ProxyPeer proxy(test::ProxyPeer::Kind::Microsocks, "lbuser", "lb-secret");
  test::NodePeer ws("ws-peer.js");
  test::NodePeer lb("balancer-peer.js",
                    {"--answer", "ws:127.0.0.1:" + std::to_string(ws.Port()) + "\n"});
  test::ClosedPort nowhere;
  Recorder r;
  TqzvWebSocketClient client;
  Wire(client, r);
  client.SetURL("ws://127.0.0.1:" + std::to_string(nowhere.Port()) + "/");
  TqzvWSProxy_Options p;
  p.SetEnabled(true);
  p.SetHost("127.0.0.1");
  p.SetPort(proxy.Port());
  p.SetProxyType(TwsProxy::pxySocks5);
  p.SetUsername("lbuser");
  p.SetPassword("lb-secret");
  client.SetProxy(p);
  TqzvWSLoadBalancerClient_Options o;
  o.SetEnabled(true);
  o.SetHost("127.0.0.1");
  o.SetPort(lb.Port());
  client.SetLoadBalancer(o);
  ASSERT_TRUE(client.Connect(10000)) << r.Dump();
  EXPECT_EQ(client.Port(), ws.Port());
  EXPECT_EQ(r.Count("lberror"), 0u) << r.Dump();
  client.Disconnect(5000);
}

// Each case spoils the balancer's answer in a different way. The client must report exactly one
// lberror and fall back to the SetServers list.
TEST(LoadBalancer, AFailedQueryIsReportedAndTheListDecides) {
  test::NodePeer ws("ws-peer.js");
  test::ClosedPort nowhere;
  const std::string listed = "ws:127.0.0.1:" + std::to_string(ws.Port());
  struct Case {
    const char* name;
    std::vector<std::string> balancerArgs;  // empty: no balancer listening
    std::string error;                      // the start of the reported error
  } cases[] = {
      {"answer is no binding",
       {"--answer", "somewhere else"},
       "Load balancer answer is not a server binding."},
      {"error status", {"--status", "503", "--answer", listed}, "503"},
      {"balancer down", {}, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::unique_ptr<test::NodePeer> lb;
    if (!cs.balancerArgs.empty())
      lb = std::make_unique<test::NodePeer>("balancer-peer.js", cs.balancerArgs);
    Recorder r;
    TqzvWebSocketClient client;
    Wire(client, r);
    client.SetURL("ws://127.0.0.1:" + std::to_string(nowhere.Port()) + "/");
    TqzvWSLoadBalancerClient_Options o;
    o.SetEnabled(true);
    o.SetHost("127.0.0.1");
    o.SetPort(lb ? lb->Port() : nowhere.Port());
    // The listed server has no trailing newline, unlike the balancer's answer.
    o.SetServers({listed});
    client.SetLoadBalancer(o);
    ASSERT_TRUE(client.Connect(10000)) << r.Dump();
    EXPECT_EQ(client.Port(), ws.Port());
    ASSERT_EQ(r.Count("lberror:"), 1u) << r.Dump();
    // rfind with position 0 is a prefix test. The first event must be the lberror, before any
    // connect event.
    EXPECT_EQ(r.Events()[0].rfind("lberror:" + cs.error, 0), 0u) << r.Dump();
    client.Disconnect(5000);
  }
}

// The token a component reports goes into the client's token header; the server admits only a
// token that jose verifies.
void ConnectWithToken(TqzvHTTPComponentClientAuthToken_Base& component, test::NodePeer& server,
                      const std::string& expectedSub,
                      const std::function<void()>& afterStart = {}) {
  Recorder r;  // outlives the client, whose threads report into it
  TqzvWebSocketClient client;
  Wire(client, r);
  TqzvWSAuthenticationClient_Options auth;
  auth.SetEnabled(true);
  // URL authentication is off, so only the token header carries the credential.
  auth.URL().SetEnabled(false);
  auth.Token().SetEnabled(true);
  auth.Token().SetJWT(&component);
  std::mutex m;
  std::condition_variable cv;
  // Written from the component's callbacks and read here, all under m.
  std::string type, token, error;
  // Keeps the token type and value; the last argument is ignored.
  component.OnAuthToken = [&](auto*, const std::string& t, const std::string& tok,
                              const std::string&) {
    std::lock_guard l(m);
    type = t;
    token = tok;
    cv.notify_all();
  };
  component.OnAuthTokenError = [&](auto*, const std::string& e, const std::string& d,
                                   const std::string&) {
    std::lock_guard l(m);
    error = e + " " + d;
    cv.notify_all();
  };
  // afterStart runs after Start, so for OAuth2 the simulated browser is used once the component
  // has begun its flow.
  component.Start();
  if (afterStart) afterStart();
  {
    std::unique_lock l(m);
    // Waits up to 20 s for either a token or an error. The predicate guards against spurious
    // wake-ups.
    ASSERT_TRUE(
        cv.wait_for(l, std::chrono::seconds(20), [&] { return !token.empty() || !error.empty(); }));
  }
  ASSERT_EQ(error, "");
  // The reported type becomes the header's auth name, and the token its value.
  auth.Token().SetAuthName(type);
  auth.Token().SetAuthToken(token);
  client.SetAuthentication(auth);
  client.SetURL(server.Url("/"));
  ASSERT_TRUE(client.Connect(10000)) << r.Dump();
  // After admitting the client the server sends "sub:<subject>". IndexOf finds the first such
  // event.
  ASSERT_TRUE(r.WaitCount("message:sub:", 1)) << r.Dump();
  EXPECT_EQ(r.Events()[r.IndexOf("message:sub:")], "message:sub:" + expectedSub);
  auto line = server.Process().WaitForLine("AUTH", std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value());
  // The server logs the verdict and subject on its own line.
  EXPECT_EQ(*line, "AUTH OK " + expectedSub);
  client.Disconnect(5000);
}

TEST(TokenAuthentication, WebSocketConnectWithAJWT) {
  if (!NodeModule("jose")) {
    if (test::PeersRequired()) FAIL() << "npm jose is missing";
    GTEST_SKIP() << "npm jose is not installed in tests/peers";
  }
  test::NodePeer server("ws-auth-peer.mjs", {"--hs256", "the shared secret"});
  TqzvHTTP_JWT_Client jwt;
  jwt.JWTOptions().Header.alg = TqzvHTTP_JWT_Algorithm::jwtHS256;
  jwt.JWTOptions().Algorithms.HS.Secret = "the shared secret";
  jwt.JWTOptions().Payload.sub = "jwt-user";
  jwt.JWTOptions().RefreshTokenAfter = 300;
  ConnectWithToken(jwt, server, "jwt-user");

  // A token signed with another secret is turned away.
  TqzvHTTP_JWT_Client wrong;
  wrong.JWTOptions().Header.alg = TqzvHTTP_JWT_Algorithm::jwtHS256;
  wrong.JWTOptions().Algorithms.HS.Secret = "another secret";
  Recorder r;  // outlives the client, whose threads report into it
  TqzvWebSocketClient client;
  Wire(client, r);
  TqzvWSAuthenticationClient_Options auth;
  auth.SetEnabled(true);
  auth.URL().SetEnabled(false);
  auth.Token().SetEnabled(true);
  // Sign makes the token at once, without Start or a callback.
  auth.Token().SetAuthToken(wrong.Sign());
  client.SetAuthentication(auth);
  client.SetURL(server.Url("/"));
  EXPECT_FALSE(client.Connect(5000));
  ASSERT_TRUE(r.WaitCount("exception:", 1)) << r.Dump();
  // The refused connection's end is reported before the client goes.
  ASSERT_TRUE(r.WaitCount("disconnect:", 1)) << r.Dump();
  // The refused upgrade must produce no connect event.
  EXPECT_EQ(r.Count("connect"), 0u);
  auto line = server.Process().WaitForLine("AUTH FAIL", std::chrono::seconds(10));
  EXPECT_TRUE(line.has_value());
}

TEST(TokenAuthentication, WebSocketConnectWithAnOAuth2Token) {
  if (!NodeModule("jose") || !NodeModule("oauth2-mock-server")) {
    if (test::PeersRequired()) FAIL() << "npm jose or oauth2-mock-server is missing";
    GTEST_SKIP() << "npm jose or oauth2-mock-server is not installed in tests/peers";
  }
  // The mock authorization server is given the test key and certificate, so it is reached over
  // https.
  test::NodePeer mock("oauth2-peer.mjs",
                      {test::TestCerts::Path("server.key"), test::TestCerts::Path("server.crt")});
  const std::string base = "https://localhost:" + std::to_string(mock.Port());
  // The ws server gets its verification keys from the mock's /jwks, trusting ca.crt.
  test::NodePeer server("ws-auth-peer.mjs",
                        {"--jwks", base + "/jwks", "--ca", test::TestCerts::Path("ca.crt")});
  TqzvHTTPComponentClient_OAuth2 oauth;
  oauth.OAuth2Options().GrantType = TqzvOAuth2GrantTypes::auth2Code;
  oauth.OAuth2Options().ClientId = "qzv-client";
  oauth.AuthorizationServerOptions().AuthURL = base + "/authorize";
  oauth.AuthorizationServerOptions().TokenURL = base + "/token";
  // Port 0 lets the redirect listener take a free port.
  oauth.LocalServerOptions().Port = 0;
  oauth.HTTPClientOptions().TLSOptions.RootCertFile = test::TestCerts::Path("ca.crt");
  std::string authURL;
  // The authorization URL is marked handled and kept for browse.
  oauth.OnBeforeAuthorizeCode = [&](auto*, std::string& url, bool& handled) {
    handled = true;
    authURL = url;
  };
  // Plays the browser: the authorization server redirects to the local listener, which answers
  // once the code is exchanged for a token.
  auto browse = [&] {
    // (This client refuses to follow https to http by itself; a browser goes there.)
    TqzvIdHTTP browser;
    browser.TLSOptions().RootCertFile = test::TestCerts::Path("ca.crt");
    // Redirects are off so that the 302 and its Location can be read.
    browser.HandleRedirects = false;
    const TqzvHTTPResponse r = browser.Request("GET", authURL);
    ASSERT_EQ(r.StatusCode, 302);
    TqzvIdHTTP local;
    // The Location leads to the local listener, whose answer text is returned once the code has
    // been exchanged.
    EXPECT_EQ(local.Get(r.Header("Location")),
              "The operation was successful, you can close your browser now.");
  };
  // johndoe is the subject the ws server must report for the mock's token.
  ConnectWithToken(oauth, server, "johndoe", browse);
  oauth.Stop();
}

}  // namespace
}  // namespace qzv
