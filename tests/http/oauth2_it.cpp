// The OAuth2 component against npm oauth2-mock-server over https: the code grant driven by a
// test xdg-open (first on PATH) that fetches the authorization URL, client credentials, refresh,
// the redirect listener's checks and the error reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "Process.h"
#include "TlsPeers.h"
#include "qzvHTTP_Client.h"
#include "qzvHTTP_OAuth2_Client.h"

namespace qzv {
namespace {

// Integration tests of TqzvHTTPComponentClient_OAuth2 against a Node peer that runs
// oauth2-mock-server over https with the test certificates. SetUpTestSuite starts the peer once
// and puts a shell xdg-open script first on PATH. The script writes its argument count and first
// argument to record_, exits with 3 when the URL contains fail-browser, and otherwise fetches the
// URL with curl, following redirects to the component's loopback listener. Each test configures a
// client with Configure, gathers OnAuthToken and OnAuthTokenError through Reports, and blocks in
// WaitFor. NextTokenRequest reads the mock's TOKENREQ line to see what was posted.
bool MockAvailable() {
  return std::filesystem::exists(test::SourceDir() +
                                 "/tests/peers/node_modules/oauth2-mock-server");
}

// What a component reported, with a wait on the next report.
struct Reports {
  std::mutex m;
  std::condition_variable cv;
  int tokens = 0, errors = 0;
  std::string type, token, data, error, description;
  // Both handlers update the fields and notify while holding m; a later report overwrites type,
  // token and the texts.
  void Attach(TqzvHTTPComponentClient_OAuth2& c) {
    c.OnAuthToken = [this](auto*, const std::string& t, const std::string& tok,
                           const std::string& d) {
      std::lock_guard l(m);
      ++tokens;
      type = t;
      token = tok;
      data = d;
      cv.notify_all();
    };
    c.OnAuthTokenError = [this](auto*, const std::string& e, const std::string& d,
                                const std::string&) {
      std::lock_guard l(m);
      ++errors;
      error = e;
      description = d;
      cv.notify_all();
    };
  }
  // Waits up to 20 s until tokens plus errors reach count and returns false on timeout. The counts
  // only grow, so a second report needs WaitFor(2).
  bool WaitFor(int count) {
    std::unique_lock l(m);
    return cv.wait_until(l, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                         [&] { return tokens + errors >= count; });
  }
};

class OAuth2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the mock, mock_ stays null and bin_ empty, and SetUp skips or fails every test
    // before either is used.
    if (!MockAvailable()) return;
    mock_ = new test::NodePeer("oauth2-peer.mjs", {test::TestCerts::Path("server.key"),
                                                   test::TestCerts::Path("server.crt")});
    // A test xdg-open first on PATH: records its arguments, then fetches the URL the way a
    // browser would, following the authorization server's redirect to the local listener.
    bin_ = std::filesystem::temp_directory_path() / ("qzv-xdg-" + std::to_string(getpid()));
    // The directory name carries the process id, so concurrent runs do not share one script.
    std::filesystem::create_directories(bin_);
    record_ = (bin_ / "args").string();
    // printf writes $# and $1 on separate lines, which the code grant test reads back with two
    // getline calls.
    std::ofstream(bin_ / "xdg-open")
        << "#!/bin/sh\n"
           "printf '%s\\n' \"$#\" \"$1\" > \""
        << record_
        << "\"\n"
           "case \"$1\" in *fail-browser*) exit 3;; esac\n"
           "exec curl -s -L --max-redirs 2 --cacert \""
        << test::TestCerts::Path("ca.crt") << "\" -o /dev/null \"$1\"\n";
    // owner_all gives the owner execute permission, so the shell can run the script.
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    // Prepended with overwrite, so every later lookup of xdg-open in this process finds the script
    // first.
    setenv("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete mock_;
    mock_ = nullptr;
    std::error_code ec;
    // bin_ is empty when setup returned early, so nothing is removed then.
    if (!bin_.empty()) std::filesystem::remove_all(bin_, ec);
  }
  void SetUp() override {
    if (!MockAvailable()) {
      if (test::PeersRequired()) FAIL() << "npm oauth2-mock-server is missing in tests/peers";
      GTEST_SKIP() << "npm oauth2-mock-server is not installed in tests/peers";
    }
  }
  static std::string Base() { return "https://localhost:" + std::to_string(mock_->Port()); }
  void Configure(TqzvHTTPComponentClient_OAuth2& c, TqzvOAuth2GrantTypes grant) {
    c.OAuth2Options().GrantType = grant;
    c.OAuth2Options().ClientId = "qzv-client";
    c.AuthorizationServerOptions().AuthURL = Base() + "/authorize";
    c.AuthorizationServerOptions().TokenURL = Base() + "/token";
    // Port 0 lets the listener take any free port; LocalPort reports the one chosen, or 0 when no
    // listener runs.
    c.LocalServerOptions().Port = 0;
    // Trusts the test CA, so the https calls to the mock can verify its certificate.
    c.HTTPClientOptions().TLSOptions.RootCertFile = test::TestCerts::Path("ca.crt");
  }
  // The next token request the mock saw, as its JSON line.
  std::string NextTokenRequest() {
    // An empty string on timeout makes every find check on the result fail.
    auto line = mock_->Process().WaitForLine("TOKENREQ", std::chrono::seconds(20));
    return line ? *line : std::string();
  }
  static test::NodePeer* mock_;
  static std::filesystem::path bin_;
  static std::string record_;
};
test::NodePeer* OAuth2::mock_ = nullptr;
std::filesystem::path OAuth2::bin_;
std::string OAuth2::record_;

TEST_F(OAuth2, ClientCredentialsSendsEveryFormValueEncoded) {
  TqzvHTTPComponentClient_OAuth2 c;
  Configure(c, TqzvOAuth2GrantTypes::auth2ClientCredentials);
  // The secret contains "&", "=", a space, "+" and "%", each of which must be form-encoded to
  // arrive unchanged.
  c.OAuth2Options().ClientSecret = "s&c=r t+%";
  // Per the expected scope, entries are trimmed, the empty one is dropped and the rest are joined
  // with single spaces.
  c.AuthorizationServerOptions().Scope = {" read ", "write/all", "", "x:y"};
  Reports r;
  r.Attach(c);
  c.Start();
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.errors, 0) << r.description;
  EXPECT_EQ(r.type, "Bearer");
  // Two dots means the mock returned a token in JWT form.
  EXPECT_EQ(std::count(r.token.begin(), r.token.end(), '.'), 2) << r.token;
  const std::string req = NextTokenRequest();
  // The server decoded exactly the values that were given: nothing split at "&" or "=".
  EXPECT_NE(req.find(R"("grant_type":"client_credentials")"), std::string::npos) << req;
  EXPECT_NE(req.find(R"("client_secret":"s&c=r t+%")"), std::string::npos) << req;
  EXPECT_NE(req.find(R"("scope":"read write/all x:y")"), std::string::npos) << req;
  EXPECT_NE(req.find(R"("client_id":"qzv-client")"), std::string::npos) << req;
  // No refresh token with this grant: no refresh is armed; no redirect either: no listener.
  EXPECT_EQ(c.RefreshInterval(), 0);
  EXPECT_EQ(c.LocalPort(), 0);
  c.Stop();
}

TEST_F(OAuth2, CodeGrantThroughTheBrowserGivesATokenAndArmsTheRefresh) {
  TqzvHTTPComponentClient_OAuth2 c;
  Configure(c, TqzvOAuth2GrantTypes::auth2Code);
  c.AuthorizationServerOptions().Scope = {"openid", "profile"};
  std::string seenCode, seenState;
  c.OnAfterAuthorizeCode = [&](auto*, const std::string& code, const std::string& state,
                               const std::string&, const std::string&, bool&) {
    seenCode = code;
    seenState = state;
  };
  std::string authURL;
  // Receives the URL before the browser is opened; handled stays false, so the xdg-open script
  // runs.
  c.OnBeforeAuthorizeCode = [&](auto*, std::string& url, bool&) { authURL = url; };
  Reports r;
  r.Attach(c);
  c.Start();
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.errors, 0) << r.description;
  EXPECT_EQ(r.type, "Bearer");
  EXPECT_FALSE(r.token.empty());
  EXPECT_FALSE(seenCode.empty());
  EXPECT_EQ(seenState.size(), 32u);
  // xdg-open got the URL as its only argument, with the state and the loopback redirect in it.
  std::ifstream in(record_);
  std::string argc, arg;
  std::getline(in, argc);
  std::getline(in, arg);
  EXPECT_EQ(argc, "1");
  EXPECT_EQ(arg, authURL);
  EXPECT_NE(arg.find("&state=" + seenState), std::string::npos) << arg;
  // The redirect URI is percent-encoded and carries the listener's actual port.
  EXPECT_NE(arg.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(c.LocalPort())),
            std::string::npos)
      << arg;
  EXPECT_NE(arg.find("&scope=openid%20profile"), std::string::npos) << arg;
  const std::string req = NextTokenRequest();
  EXPECT_NE(req.find(R"("grant_type":"authorization_code")"), std::string::npos) << req;
  EXPECT_NE(req.find(R"("code":")" + seenCode + "\""), std::string::npos) << req;
  // 3600 s with a refresh token: the refresh comes at half the lifetime.
  EXPECT_EQ(c.RefreshInterval(), 1800);
  c.Stop();
  // Stop also disarms the refresh.
  EXPECT_EQ(c.RefreshInterval(), 0);
}

TEST_F(OAuth2, RefreshGivesANewTokenAndArmsTheWholeLifetime) {
  TqzvHTTPComponentClient_OAuth2 c;
  Configure(c, TqzvOAuth2GrantTypes::auth2Code);
  Reports r;
  r.Attach(c);
  // Refresh is called without Start, so no browser or listener is involved.
  c.Refresh("an old refresh token");
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.errors, 0) << r.description;
  EXPECT_FALSE(r.token.empty());
  const std::string req = NextTokenRequest();
  EXPECT_NE(req.find(R"("grant_type":"refresh_token")"), std::string::npos) << req;
  EXPECT_NE(req.find(R"("refresh_token":"an old refresh token")"), std::string::npos) << req;
  // Unlike the 1800 s after the code grant, a refresh arms the whole 3600 s lifetime.
  EXPECT_EQ(c.RefreshInterval(), 3600);
}

TEST_F(OAuth2, ShortLifetimeArmsNoRefresh) {
  TqzvHTTPComponentClient_OAuth2 c;
  Configure(c, TqzvOAuth2GrantTypes::auth2Code);
  // The test relies on the mock giving this client id a short-lived token.
  c.OAuth2Options().ClientId = "short-lived";
  Reports r;
  r.Attach(c);
  c.Start();
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.tokens, 1);
  EXPECT_EQ(c.RefreshInterval(), 0);
  // Drains this test's TOKENREQ line so the next test reads its own request.
  NextTokenRequest();
  c.Stop();
}

TEST_F(OAuth2, TokenEndpointErrorsAreReported) {
  struct Case {
    const char* clientId;
    const char* error;
    const char* description;
  } cases[] = {{"bad-client", "invalid_client", "Client authentication failed"},
               {"no-token", "invalid_request", "The answer holds no access token."}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.clientId);
    TqzvHTTPComponentClient_OAuth2 c;
    Configure(c, TqzvOAuth2GrantTypes::auth2ClientCredentials);
    c.OAuth2Options().ClientId = cs.clientId;
    std::string accessError;
    c.OnErrorAccessToken = [&](auto*, const std::string& e, const std::string&, const std::string&,
                               const std::string&) { accessError = e; };
    Reports r;
    r.Attach(c);
    c.Start();
    ASSERT_TRUE(r.WaitFor(1));
    EXPECT_EQ(r.tokens, 0);
    // OnErrorAccessToken and OnAuthTokenError carry the same error code.
    EXPECT_EQ(accessError, cs.error);
    EXPECT_EQ(r.error, cs.error);
    EXPECT_EQ(r.description, cs.description);
    NextTokenRequest();
    c.Stop();
  }
}

TEST_F(OAuth2, PlainHTTPTokenURLIsReportedNotSilentlySkipped) {
  TqzvHTTPComponentClient_OAuth2 c;
  Configure(c, TqzvOAuth2GrantTypes::auth2ClientCredentials);
  // The same mock on plain http: the URL is refused before any request is made.
  c.AuthorizationServerOptions().TokenURL =
      "http://127.0.0.1:" + std::to_string(mock_->Port()) + "/token";
  int accessErrors = 0;
  c.OnErrorAccessToken = [&](auto*, const std::string&, const std::string&, const std::string&,
                             const std::string&) { ++accessErrors; };
  Reports r;
  r.Attach(c);
  c.Start();
  // Checked without WaitFor, so the refusal must be reported before Start returns.
  EXPECT_EQ(accessErrors, 1);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.tokens, 0);
  EXPECT_EQ(r.description, "Token URL must use https.");
  c.Stop();
}

TEST_F(OAuth2, RedirectListenerChecksStateAndServesOnlyLoopback) {
  TqzvHTTPComponentClient_OAuth2 c;
  Configure(c, TqzvOAuth2GrantTypes::auth2Code);
  // The test plays the browser itself.
  c.OnBeforeAuthorizeCode = [](auto*, std::string&, bool& handled) { handled = true; };
  std::string authError;
  c.OnErrorAuthorizeCode = [&](auto*, const std::string&, const std::string& d, const std::string&,
                               const std::string&, const std::string&) { authError = d; };
  Reports r;
  r.Attach(c);
  c.Start();
  const uint16_t port = c.LocalPort();
  ASSERT_NE(port, 0);
  const std::string local = "http://127.0.0.1:" + std::to_string(port);
  // Bound to 127.0.0.1 only: another loopback address finds nobody.
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }
  TqzvIdHTTP http;
  // An unrelated path gets 404 and produces no report.
  EXPECT_EQ(http.Request("GET", local + "/favicon.ico").StatusCode, 404);
  EXPECT_EQ(r.errors + r.tokens, 0);
  const std::string state = c.State();
  // A wrong state gets a 500 and one error report whose text names both the received and the
  // expected state.
  EXPECT_EQ(http.Request("GET", local + "/?code=abc&state=WRONG").StatusCode, 500);
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.tokens, 0);
  EXPECT_EQ(authError, "State Value WRONG is different from request " + state);
  EXPECT_EQ(r.description, authError);
  c.Stop();
}

TEST_F(OAuth2, StateIsGoodForOneRedirectOnly) {
  TqzvHTTPComponentClient_OAuth2 c;
  Configure(c, TqzvOAuth2GrantTypes::auth2Code);
  c.OnBeforeAuthorizeCode = [](auto*, std::string&, bool& handled) { handled = true; };
  Reports r;
  r.Attach(c);
  c.Start();
  const std::string local = "http://127.0.0.1:" + std::to_string(c.LocalPort());
  const std::string state = c.State();
  TqzvIdHTTP http;
  // The right state is accepted with 200 and leads to one token.
  EXPECT_EQ(http.Request("GET", local + "/?code=abc&state=" + state).StatusCode, 200);
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ(r.tokens, 1);
  NextTokenRequest();
  // Neither the same state again nor a redirect without any state gets a token request.
  for (const std::string& query : {std::string("/?code=abc"), "/?code=abc&state=" + state}) {
    SCOPED_TRACE(query);
    TqzvIdHTTP again;
    try {
      EXPECT_EQ(again.Request("GET", local + query).StatusCode, 500);
    } catch (const EIdException&) {
      // the listener already stopped after the first refusal
    }
  }
  // At least one error report brings the total to two, while tokens stays at one.
  ASSERT_TRUE(r.WaitFor(2));
  EXPECT_EQ(r.tokens, 1);
  c.Stop();
}

TEST_F(OAuth2, MissingSettingsAndAMissingBrowserRaiseFromStart) {
  struct Case {
    const char* name;
    // Applied to an otherwise valid configuration to break exactly one setting.
    std::function<void(TqzvHTTPComponentClient_OAuth2&)> change;
    const char* message;
  } cases[] = {
      {"no auth URL", [](auto& c) { c.AuthorizationServerOptions().AuthURL.clear(); },
       "Authentication URL must not be empty."},
      {"no token URL", [](auto& c) { c.AuthorizationServerOptions().TokenURL.clear(); },
       "Token URL must not be empty."},
      {"no client id", [](auto& c) { c.OAuth2Options().ClientId.clear(); },
       "Client ID must not be empty."},
      {"browser fails",
       [](auto& c) {
         // The "fail-browser" marker makes the xdg-open script exit with 3.
         c.AuthorizationServerOptions().AuthURL = Base() + "/authorize?fail-browser=1";
       },
       "WebBrowser cannot be opened."},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    TqzvHTTPComponentClient_OAuth2 c;
    Configure(c, TqzvOAuth2GrantTypes::auth2Code);
    cs.change(c);
    // These problems surface as exceptions from Start itself, and the message is compared exactly.
    try {
      c.Start();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), cs.message);
    }
    EXPECT_EQ(c.LocalPort(), 0);  // the listener was stopped
  }
}

}  // namespace
}  // namespace qzv
