// The HTTP client against a scripted Node http/https server: keep-alive, body framings,
// redirects and their limits, TLS verification, bounds, time-outs, the bearer token from a
// token component and the traffic log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Process.h"
#include "ProxyPeers.h"
#include "TlsPeers.h"
#include "qzvHTTP_Client.h"
#include "qzvHTTP_JWT_Client.h"
#include "qzvHTTP_Messages.h"

namespace qzv {
namespace {

// Runs f and returns the text of any std::exception, or the marker "(no error)". Tests can then
// compare messages directly or only check that some error occurred.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Asserts a 200 and returns the peer's X-Conn header, which serves as the connection's identity:
// equal values mean the same kept-alive connection.
std::string Conn(TqzvIdHTTP& c, const std::string& url) {
  TqzvHTTPResponse r = c.Request("GET", url);
  EXPECT_EQ(r.StatusCode, 200);
  return r.Header("X-Conn");
}

class HTTPClient : public ::testing::Test {
 protected:
  // Two peers shared by every test in the suite, one plain and one TLS with the test server
  // certificate and key; both are deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    plain_ = new test::NodePeer("http-server-peer.js");
    tls_ = new test::NodePeer("http-server-peer.js", {"--tls", test::TestCerts::Path("server.crt"),
                                                      test::TestCerts::Path("server.key")});
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    plain_ = tls_ = nullptr;
  }
  static std::string Plain(const std::string& path) { return plain_->Url(path, "http"); }
  static std::string Secure(const std::string& path) {
    return "https://localhost:" + std::to_string(tls_->Port()) + path;
  }
  static void TrustTestCA(TqzvIdHTTP& c) {
    // Makes the test CA the trust root, so the TLS peer's certificate verifies; without it
    // verification fails.
    c.TLSOptions().RootCertFile = test::TestCerts::Path("ca.crt");
  }
  static test::NodePeer* plain_;
  static test::NodePeer* tls_;
};
test::NodePeer* HTTPClient::plain_ = nullptr;
test::NodePeer* HTTPClient::tls_ = nullptr;

TEST_F(HTTPClient, KeepAliveCarriesRequestsOnOneConnection) {
  // Each pass uses a fresh client, so no connection carries over between http and https.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    TqzvIdHTTP c;
    TrustTestCA(c);
    auto url = [&](const char* p) { return secure ? Secure(p) : Plain(p); };
    // This Get opens the connection, and the three requests after it, the chunked one included,
    // must reuse it.
    EXPECT_EQ(c.Get(url("/hello")), "hello");
    const std::string first = Conn(c, url("/hello"));
    EXPECT_EQ(Conn(c, url("/chunked")), first);
    EXPECT_EQ(Conn(c, url("/hello")), first);
  }
}

TEST_F(HTTPClient, ServerClosingAKeptConnectionIsRetriedOnANewOne) {
  TqzvIdHTTP c;
  // The peer closes after answering, so the next request is retried on a new connection, seen as a
  // different X-Conn.
  const std::string first = Conn(c, Plain("/hello-then-close"));
  const std::string second = Conn(c, Plain("/hello"));
  EXPECT_NE(first, second);
}

TEST_F(HTTPClient, BodyFramings) {
  TqzvIdHTTP c;
  EXPECT_EQ(c.Get(Plain("/chunked")), "hello chunks");
  EXPECT_EQ(c.Get(Plain("/until-close")), "until the close");
  EXPECT_EQ(c.Get(Plain("/big-chunked?n=200000")), std::string(200000, 'c'));
  EXPECT_EQ(c.Get(Plain("/big?n=300000")), std::string(300000, 'b'));
}

TEST_F(HTTPClient, ErrorStatusRaisesWithCodeAndBody) {
  TqzvIdHTTP c;
  try {
    c.Get(Plain("/status?code=404"));
    FAIL() << "no error";
  } catch (const EIdHTTPProtocolException& e) {
    // The exception keeps both the status and the response body.
    EXPECT_EQ(e.ErrorCode(), 404);
    EXPECT_EQ(e.ErrorMessage(), "error body 404");
  }
  // Request does not throw on an error status; it returns the response.
  EXPECT_EQ(c.Request("GET", Plain("/status?code=500")).StatusCode, 500);
}

TEST_F(HTTPClient, RedirectsFollowedKeepingOrDroppingTheBodyAsTheirCodeSays) {
  TqzvIdHTTP c;
  c.ContentType = "text/plain";
  EXPECT_EQ(c.Get(Plain("/redirect?code=302&to=/hello")), "hello");
  // 303 turns a POST into a GET without body; 307 and 308 repeat the POST with its body.
  std::string r = c.Post(Plain("/redirect?code=303&to=/echo"), "data");
  EXPECT_NE(r.find(R"("method":"GET")"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("body":"")"), std::string::npos) << r;
  for (const char* code : {"307", "308"}) {
    r = c.Post(Plain(std::string("/redirect?code=") + code + "&to=/echo"), "data");
    EXPECT_NE(r.find(R"("method":"POST")"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("body":"data")"), std::string::npos) << r;
  }
}

TEST_F(HTTPClient, RedirectLimits) {
  TqzvIdHTTP c;
  TrustTestCA(c);
  // /loop answers 302 every time, so following it ends at the redirect limit.
  EXPECT_EQ(ErrorOf([&] { c.Get(Plain("/loop")); }), msg::kHTTPTooManyRedirects);
  // With one redirect allowed, a single 302 still succeeds.
  c.RedirectMaximum = 1;
  EXPECT_EQ(c.Get(Plain("/redirect?code=302&to=/hello")), "hello");
  // https never hands over to http, not even to the same host.
  EXPECT_EQ(ErrorOf([&] { c.Get(Secure("/redirect?code=302&to=" + Plain("/hello"))); }),
            msg::kHTTPRedirectToPlain);
  // With redirects off, the 302 is returned as it is.
  c.HandleRedirects = false;
  EXPECT_EQ(c.Request("GET", Plain("/loop")).StatusCode, 302);
}

TEST_F(HTTPClient, CertificatesAreVerifiedByDefault) {
  {
    TqzvIdHTTP c;  // the system's CA bundle does not know the test CA
    EXPECT_NE(ErrorOf([&] { c.Get(Secure("/hello")); }).find("certificate verify failed"),
              std::string::npos);
  }
  {
    TqzvIdHTTP c;  // trusted CA, but the name asked for is not in the certificate
    TrustTestCA(c);
    const std::string wrong = "https://127.0.0.2:" + std::to_string(tls_->Port()) + "/hello";
    // Any error counts here; the test does not depend on how the name mismatch is worded.
    EXPECT_NE(ErrorOf([&] { c.Get(wrong); }), "(no error)");
  }
  {
    TqzvIdHTTP c;
    c.TLSOptions().VerifyCertificate = false;  // an explicit choice
    EXPECT_EQ(c.Get(Secure("/hello")), "hello");
  }
}

TEST_F(HTTPClient, ResponsesAreBounded) {
  TqzvIdHTTP c;
  // 100001 bytes and 150000 chunked bytes are refused, while exactly 100000 passes, so the bound
  // is inclusive.
  c.MaxBodyBytes = 100000;
  EXPECT_EQ(ErrorOf([&] { c.Get(Plain("/big?n=100001")); }), msg::kHTTPBodyTooLarge);
  EXPECT_EQ(ErrorOf([&] { c.Get(Plain("/big-chunked?n=150000")); }), msg::kHTTPBodyTooLarge);
  EXPECT_EQ(c.Get(Plain("/big?n=100000")).size(), 100000u);
  EXPECT_EQ(ErrorOf([&] { c.Get(Plain("/big-header")); }), msg::kHTTPHeadersTooLarge);
  // The client still works after refusing.
  EXPECT_EQ(c.Get(Plain("/hello")), "hello");
}

TEST_F(HTTPClient, SilentServerTimesOut) {
  TqzvIdHTTP c;
  // A 300 ms read time-out against a peer that never answers.
  c.ReadTimeout = 300;
  EXPECT_EQ(ErrorOf([&] { c.Get(Plain("/silent")); }), msg::kHTTPReadTimeout);
}

TEST_F(HTTPClient, HeaderInjectionIsRefused) {
  TqzvIdHTTP c;
  // CR LF inside a value would start a new header line, and the client refuses the request.
  c.CustomHeaders = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_NE(ErrorOf([&] { c.Get(Plain("/echo")); }), "(no error)");
}

TEST_F(HTTPClient, BearerTokenFromJWTReplacesOnlyTheAuthorizationHeader) {
  TqzvHTTP_JWT_Client jwt;
  jwt.JWTOptions().Header.alg = TqzvHTTP_JWT_Algorithm::jwtHS256;
  jwt.JWTOptions().Algorithms.HS.Secret = "k";
  jwt.JWTOptions().Payload.sub = "s";
  const std::string token = jwt.Sign();
  TqzvIdHTTP c;
  // The token is taken from the JWT component. The lower-case authorization header is replaced,
  // while Authorization-Extra, which only shares the prefix, is kept.
  c.Authentication().Token.JWT = &jwt;
  c.CustomHeaders = {{"authorization", "Basic old"}, {"Authorization-Extra", "kept"}};
  std::string r = c.Get(Plain("/echo"));
  EXPECT_NE(r.find(R"("authorization":"Bearer )" + token + "\""), std::string::npos) << r;
  EXPECT_NE(r.find(R"("extra":"kept")"), std::string::npos) << r;
  EXPECT_NE(r.find(R"x("userAgent":"Mozilla/5.0 (qzvWebSockets 2023.2.0)")x"), std::string::npos)
      << r;
  // The token never follows a redirect to another origin.
  r = c.Get(Plain("/redirect?code=302&to=") + "http://localhost:" + std::to_string(plain_->Port()) +
            "/echo");
  EXPECT_NE(r.find(R"("authorization":"")"), std::string::npos) << r;
}

TEST_F(HTTPClient, TokenErrorFailsTheRequestAtOnce) {
  TqzvHTTP_JWT_Client jwt;  // jwtNone: reports "JWT Token cannot be empty."
  TqzvIdHTTP c;
  c.Authentication().Token.JWT = &jwt;
  EXPECT_EQ(ErrorOf([&] { c.Get(Plain("/echo")); }), "Error JWT Error. JWT Token cannot be empty.");
}

TEST_F(HTTPClient, TrafficLogHoldsNoSecrets) {
  const std::string file =
      test::BinaryDir() + "/http-client-log-" + std::to_string(getpid()) + ".txt";
  std::filesystem::remove(file);
  {
    // The client's life ends with the block, before the file is read.
    TqzvIdHTTP c;
    c.SetLog(true);
    c.LogOptions().FileName = file;
    c.Username = "user";
    c.Password = "pa55word-secret";
    c.SetAuthToken("tok-secret-123", "Bearer");
    c.ContentType = "application/x-www-form-urlencoded";
    c.Post(Plain("/echo"), "client_secret=form-secret-456");
  }
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  std::filesystem::remove(file);
  EXPECT_NE(log.find("POST /echo HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("200"), std::string::npos) << log;
  // None of these four strings may appear anywhere in the log.
  for (const char* secret :
       {"tok-secret-123", "form-secret-456", "pa55word-secret", "dXMtrakaYTU4y63zAC1pCDDkXXB="})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

TEST_F(HTTPClient, RequestsGoThroughEveryProxyKind) {
  using Kind = test::ProxyPeer::Kind;
  struct Case {
    Kind kind;
    TqzvHTTPProxyType type;
    const char* user;
    const char* password;
  };
  // Covers an HTTP proxy with and without credentials, SOCKS5 with credentials and SOCKS4 without.
  const Case cases[] = {
      {Kind::Tinyproxy, TqzvHTTPProxyType::pxyHTTP, "", ""},
      {Kind::Tinyproxy, TqzvHTTPProxyType::pxyHTTP, "pu", "p-w"},
      {Kind::Microsocks, TqzvHTTPProxyType::pxySocks5, "su", "s-pw"},
      {Kind::Dante, TqzvHTTPProxyType::pxySocks4, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(test::ProxyPeer::Program(k.kind)) + " user '" + k.user + "'");
    // A missing proxy program skips its case, unless QZV_REQUIRE_PEERS is set, which turns the
    // skip into a failure.
    if (!test::HaveProgram(test::ProxyPeer::Program(k.kind))) {
      if (std::getenv("QZV_REQUIRE_PEERS")) ADD_FAILURE() << "missing proxy program";
      continue;
    }
    test::ProxyPeer proxy(k.kind, k.user, k.password);
    for (bool secure : {false, true}) {
      SCOPED_TRACE(secure ? "https" : "http");
      TqzvIdHTTP c;
      TrustTestCA(c);
      c.Proxy().Enabled = true;
      c.Proxy().Host = "127.0.0.1";
      c.Proxy().Port = proxy.Port();
      c.Proxy().ProxyType = k.type;
      c.Proxy().Username = k.user;
      c.Proxy().Password = k.password;
      EXPECT_EQ(c.Get(secure ? Secure("/hello") : Plain("/hello")), "hello");
    }
    // Only cases with a user test that a wrong password is refused.
    if (*k.user) {
      // A wrong password is refused, and its text reaches no error.
      TqzvIdHTTP c;
      c.Proxy().Enabled = true;
      c.Proxy().Host = "127.0.0.1";
      c.Proxy().Port = proxy.Port();
      c.Proxy().ProxyType = k.type;
      c.Proxy().Username = k.user;
      c.Proxy().Password = "wrong-secret";
      const std::string e = ErrorOf([&] { c.Get(Plain("/hello")); });
      EXPECT_FALSE(e.empty());
      EXPECT_EQ(e.find("wrong-secret"), std::string::npos) << e;
    }
  }
}

TEST_F(HTTPClient, ProxyWithoutAnAddressFailsClearly) {
  // Enabled with no host set.
  TqzvIdHTTP c;
  c.Proxy().Enabled = true;
  EXPECT_EQ(ErrorOf([&] { c.Get(Plain("/hello")); }), msg::kHTTPProxyAddress);
}

}  // namespace
}  // namespace qzv
