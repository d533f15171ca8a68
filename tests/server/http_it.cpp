// The server's plain HTTP side against curl: static files from the document root (types, HEAD,
// traversal attempts plain and percent-encoded, a symbolic link out of the root), application
// pages through OnCommandGet and OnCommandOther, and the body bounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "Process.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool HaveCurl() {
  return std::system("curl --version >/dev/null 2>&1") == 0;
}

#define REQUIRE_CURL()                                                           \
  do {                                                                           \
    if (!HaveCurl()) {                                                           \
      if (test::PeersRequired()) FAIL() << "curl is required but not installed"; \
      GTEST_SKIP() << "curl not installed";                                      \
    }                                                                            \
  } while (0)

struct CurlResult {
  int status = -1;
  std::string headers;
  std::string body;
};

// One curl request; the target is sent as given (no dot-segment clean-up).
CurlResult Curl(uint16_t port, const std::string& target,
                const std::vector<std::string>& extra = {}) {
  const std::string headerFile =
      fs::temp_directory_path() /
      ("qzv-curl-h-" + std::to_string(::getpid()) + "-" + std::to_string(port));
  std::vector<std::string> argv{"curl", "-s",       "--path-as-is", "--max-time",    "20",
                                "-D",   headerFile, "-w",           "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  test::ChildProcess p;
  p.Start(argv);
  std::string out;
  for (const auto& l : p.ReadAll(30s)) out += l + "\n";
  p.Wait(30s);
  CurlResult r;
  if (!out.empty()) out.pop_back();
  const size_t nl = out.rfind('\n');
  r.status = std::atoi(out.substr(nl == std::string::npos ? 0 : nl + 1).c_str());
  r.body = nl == std::string::npos ? "" : out.substr(0, nl);
  std::ifstream h(headerFile);
  r.headers.assign(std::istreambuf_iterator<char>(h), {});
  fs::remove(headerFile);
  return r;
}

class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_CURL();
    base_ = fs::temp_directory_path() / ("qzv-http-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "www";
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "index.html") << "<p>home</p>";
    std::ofstream(root_ / "sub" / "data.json") << "{\"a\":1}";
    std::ofstream(base_ / "secret.txt") << "TOPSECRET";
    fs::create_symlink(base_ / "secret.txt", root_ / "escape.txt");
    server_.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(base_);
  }
  uint16_t Port() const { return server_.BoundPort(); }
  fs::path base_, root_;
  TqzvWSServer server_;
};

TEST_F(HttpServer, StaticFilesAndTraversalAttempts) {
  server_.SetDocumentRoot(root_.string() + "/");
  server_.Start();
  auto r = Curl(Port(), "/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>home</p>");
  EXPECT_NE(r.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos)
      << r.headers;
  r = Curl(Port(), "/sub/data.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1}");
  r = Curl(Port(), "/index.html", {"-I"});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Length: 11"), std::string::npos) << r.headers;
  EXPECT_EQ(Curl(Port(), "/missing.html").status, 404);
  EXPECT_EQ(Curl(Port(), "/sub").status, 404);
  for (const char* target :
       {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
        "/sub/%2e%2e/%2e%2e/secret.txt", "/..%5csecret.txt", "/escape.txt", "/index.html%00"}) {
    SCOPED_TRACE(target);
    r = Curl(Port(), target);
    EXPECT_TRUE(r.status == 403 || r.status == 404) << r.status;
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos);
  }
}

TEST_F(HttpServer, ApplicationPagesAndBodies) {
  server_.SetMaxHTTPBodySize(16);
  server_.OnCommandGet = [](TqzvWSConnection*, const TqzvWSHTTPRequestInfo& req,
                            TqzvWSHTTPResponseInfo& res) {
    if (req.Document != "/hello") return;
    res.ResponseNo = 200;
    res.ContentType = "text/plain";
    res.ContentText = "hello " + req.Query;
    res.CustomHeaders.push_back("X-Page: 1");
  };
  server_.OnCommandOther = [](TqzvWSConnection*, const TqzvWSHTTPRequestInfo& req,
                              TqzvWSHTTPResponseInfo& res) {
    res.ResponseNo = 200;
    res.ContentType = "text/plain";
    res.ContentText = req.Method + ":" + req.Body;
  };
  server_.Start();
  auto r = Curl(Port(), "/hello?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello x=1");
  EXPECT_NE(r.headers.find("X-Page: 1"), std::string::npos);
  EXPECT_EQ(Curl(Port(), "/other").status, 404);
  r = Curl(Port(), "/post", {"--data-binary", "0123456789abcdef"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST:0123456789abcdef");
  // Above the bound: refused before the body is read.
  EXPECT_EQ(Curl(Port(), "/post", {"--data-binary", "0123456789abcdefX"}).status, 413);
  // A chunked body is not taken.
  EXPECT_EQ(
      Curl(Port(), "/post", {"-H", "Transfer-Encoding: chunked", "--data-binary", "abc"}).status,
      411);
}

TEST_F(HttpServer, WithoutPagesPlainRequestsStillGet426) {
  server_.Start();
  EXPECT_EQ(Curl(Port(), "/index.html").status, 426);
}

// A Node `ws` client's first answer: "OPEN ..." or "REFUSED <status>".
std::string NodeUpgrade(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"node", test::SourceDir() + "/tests/peers/ws-client-peer.js", url};
  argv.insert(argv.end(), extra.begin(), extra.end());
  test::ChildProcess p;
  p.Start(argv, test::SourceDir() + "/tests/peers");
  auto line = p.ReadLine(20s);
  // A refused client has exited already; only an open one waits for its command.
  if (line && line->rfind("OPEN", 0) == 0) p.WriteLine("close 1000");
  p.Wait(10s);
  if (!line) return "(nothing)";
  // The first two words: "OPEN <protocol>" or "REFUSED <status>".
  const size_t first = line->find(' ');
  return first == std::string::npos ? *line : line->substr(0, line->find(' ', first + 1));
}

class AuthServer : public HttpServer {
 protected:
  void SetUp() override {
    HttpServer::SetUp();
    if (IsSkipped()) return;
    auto& a = server_.Authentication();
    a.Enabled = true;
    a.AuthUsers = {"alice=s3cret", "bob=pa:ss"};
    server_.OnError = [this](TqzvWSConnection*, const std::string& e) { ev_.Add("error " + e); };
    server_.OnConnect = [this](TqzvWSConnection* c) {
      auto* s = static_cast<TqzvWSConnectionServer*>(c);
      ev_.Add("connect " + s->User() + " " + std::to_string(static_cast<int>(s->AuthType())));
    };
  }
  std::string Ws(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(Port()) + path;
  }
  test::EventRecorder ev_;
};

TEST_F(AuthServer, CredentialsInTheURL) {
  server_.Start();
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/alice/s3cret")), "OPEN -");
  EXPECT_TRUE(ev_.WaitCount("connect alice 2", 1));
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/alice/wrong")), "REFUSED 401");
  EXPECT_TRUE(ev_.WaitCount("error Authentication Denied", 1));
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/mallory/s3cret")), "REFUSED 401");
  EXPECT_EQ(NodeUpgrade(Ws("/plain")), "REFUSED 401");
  server_.Stop();
  server_.Authentication().AllowNonAuth = true;
  server_.Start();
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/alice/wrong")), "OPEN -");
}

TEST_F(AuthServer, ASessionOpensExactlyOneUpgrade) {
  server_.Start();
  EXPECT_EQ(Curl(Port(), "/qzv/req/auth/session/alice/wrong").status, 404);
  const CurlResult r = Curl(Port(), "/qzv/req/auth/session/alice/s3cret");
  ASSERT_EQ(r.status, 200);
  const std::string id = r.body.substr(0, r.body.find_first_of("\r\n"));
  EXPECT_EQ(id.size(), 64u) << r.body;
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/session/" + id)), "OPEN -");
  EXPECT_TRUE(ev_.WaitCount("connect alice 1", 1));
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/session/" + id)), "REFUSED 401");
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/session/0000")), "REFUSED 401");
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/session/")), "REFUSED 401");
}

TEST_F(AuthServer, BasicCredentialsOnUpgradesAndPages) {
  server_.Authentication().Basic.Enabled = true;
  server_.SetDocumentRoot(root_.string());
  server_.Start();
  auto basic = [](const std::string& cred) {
    return std::vector<std::string>{"--header",
                                    "Authorization: Basic " + EncodeBase64Text(cred, true)};
  };
  // The password holds a colon: split at the first one.
  EXPECT_EQ(NodeUpgrade(Ws("/"), basic("bob:pa:ss")), "OPEN -");
  EXPECT_TRUE(ev_.WaitCount("connect bob 3", 1));
  EXPECT_EQ(NodeUpgrade(Ws("/"), basic("bob:pa")), "REFUSED 401");
  EXPECT_EQ(NodeUpgrade(Ws("/"), basic("bobpa:ss")), "REFUSED 401");
  EXPECT_EQ(NodeUpgrade(Ws("/"), basic("nocolon")), "REFUSED 401");

  auto r = Curl(Port(), "/index.html", {"-u", "bob:pa:ss"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>home</p>");
  for (const std::vector<std::string>& creds :
       {std::vector<std::string>{"-u", "bob:wrong"}, std::vector<std::string>{}}) {
    r = Curl(Port(), "/index.html", creds);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"qzvWebSockets 2023.2.0\""),
              std::string::npos)
        << r.headers;
    EXPECT_EQ(r.body.find("home"), std::string::npos);
  }
}

TEST_F(AuthServer, ApplicationEventsDecide) {
  server_.Authentication().URL.Enabled = false;
  server_.OnUnknownAuthentication = [](TqzvWSConnection*, const std::string& type,
                                       const std::string& data, std::string& user,
                                       std::string& password, bool& ok) {
    ok = type == "Token" && data == "good";
    if (ok) user = "tokenuser";
  };
  server_.OnAuthentication = [](TqzvWSConnection*, const std::string& user, const std::string&,
                                bool& ok) {
    if (user.empty()) ok = false;
  };
  server_.Start();
  EXPECT_EQ(NodeUpgrade(Ws("/"), {"--header", "Authorization: Token good"}), "OPEN -");
  EXPECT_TRUE(ev_.WaitCount("connect tokenuser 0", 1));
  EXPECT_EQ(NodeUpgrade(Ws("/"), {"--header", "Authorization: Token bad"}), "REFUSED 401");
  // URL credentials are off: the path is not read as credentials.
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/alice/s3cret")), "REFUSED 401");
}

}  // namespace
}  // namespace qzv
