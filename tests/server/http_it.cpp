// The server's plain HTTP side against curl: static files from the document root (types, HEAD,
// traversal attempts plain and percent-encoded, a symbolic link out of the root), application
// pages through OnCommandGet and OnCommandOther, and the body bounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Curl.h"
#include "EventRecorder.h"
#include "Files.h"
#include "Process.h"
#include "qzvBase_Helpers.h"
#include "qzvPlatform_Socket.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::Curl;
using test::CurlResult;
using test::FilesIn;
using test::ReadFile;

class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, so a machine without curl skips before anything is created; the derived
    // fixtures test IsSkipped() after calling this SetUp for the same reason.
    REQUIRE_CURL();
    base_ = fs::temp_directory_path() / ("qzv-http-" + std::to_string(::getpid()));
    // Clears anything an earlier run with the same process id left behind; otherwise
    // create_symlink below would fail on the existing link.
    fs::remove_all(base_);
    root_ = base_ / "www";
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "index.html") << "<p>home</p>";
    std::ofstream(root_ / "sub" / "data.json") << "{\"a\":1}";
    // The file lies outside the root. Its text, TOPSECRET, is what the traversal checks search
    // every answer body for.
    std::ofstream(base_ / "secret.txt") << "TOPSECRET";
    // The link sits inside the root but resolves outside it, so serving it would hand out
    // secret.txt.
    fs::create_symlink(base_ / "secret.txt", root_ / "escape.txt");
    server_.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
  }
  void TearDown() override {
    // The server stops before the tree is removed, so no request still in flight reads files that
    // are being deleted.
    server_.Stop();
    fs::remove_all(base_);
  }
  // Only meaningful after Start, since the binding asks for port 0.
  uint16_t Port() const { return server_.BoundPort(); }
  fs::path base_, root_;
  TqzvWSServer server_;
};

TEST_F(HttpServer, StaticFilesAndTraversalAttempts) {
  // Here the root is given with a trailing slash; the authentication tests give it without one.
  server_.SetDocumentRoot(root_.string() + "/");
  server_.Start();
  auto r = Curl(Port(), "/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>home</p>");
  // An .html file is expected to be sent as UTF-8 HTML.
  EXPECT_NE(r.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos)
      << r.headers;
  r = Curl(Port(), "/sub/data.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1}");
  // With -I, curl sends HEAD. Content-Length 11 is the length of "<p>home</p>", announced even
  // though no body follows.
  r = Curl(Port(), "/index.html", {"-I"});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Length: 11"), std::string::npos) << r.headers;
  EXPECT_EQ(Curl(Port(), "/missing.html").status, 404);
  // A directory that exists still answers 404; it is not served.
  EXPECT_EQ(Curl(Port(), "/sub").status, 404);
  {
    // Several requests on one kept-alive connection (curl reuses it: no new connect after the
    // first), a missing file among them; "Connection: close" is honoured.
    const std::string base = "http://127.0.0.1:" + std::to_string(Port());
    // Builds one curl command that fetches every path, each with its own "-o /dev/null", so only
    // the -w summaries reach stdout. argv is taken by value, so the base vector stays unchanged
    // for the second run.
    auto urls = [&](std::vector<std::string> argv, std::initializer_list<const char*> paths) {
      for (const char* path : paths) argv.insert(argv.end(), {"-o", "/dev/null", base + path});
      return argv;
    };
    // For each URL, -w prints the status and num_connects, the number of new connections curl
    // opened for that transfer: 1 for a fresh connect, 0 for a reused one.
    const std::vector<std::string> curl{"curl", "-s", "-w", "%{http_code}:%{num_connects} "};
    test::ChildProcess p;
    p.Start(urls(curl, {"/index.html", "/missing.html", "/sub/data.json", "/index.html"}));
    std::string out;
    for (const auto& l : p.ReadAll(20s)) out += l;
    // All four requests share the first connection, and the 404 for missing.html does not close
    // it: the two requests after it also show 0 connects.
    EXPECT_EQ(out, "200:1 404:0 200:0 200:0 ");
    test::ChildProcess closing;
    auto closeArgs = curl;
    closeArgs.insert(closeArgs.end(), {"-H", "Connection: close"});
    closing.Start(urls(closeArgs, {"/index.html", "/index.html"}));
    out.clear();
    for (const auto& l : closing.ReadAll(20s)) out += l;
    // With "Connection: close" the server ends each connection after its answer, so curl connects
    // anew and both requests report 1.
    EXPECT_EQ(out, "200:1 200:1 ");
  }
  // Each target tries a different way out of the root: plain "..", ".." after a real directory,
  // percent-encoded dots in either case, an encoded slash, an encoded backslash, the outbound
  // link, and an encoded NUL that would cut the name short.
  for (const char* target :
       {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
        "/sub/%2e%2e/%2e%2e/secret.txt", "/..%5csecret.txt", "/escape.txt", "/index.html%00"}) {
    SCOPED_TRACE(target);
    r = Curl(Port(), target);
    // Either refusal passes; what matters is that no answer carries the secret's text.
    EXPECT_TRUE(r.status == 403 || r.status == 404) << r.status;
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos);
  }
}

TEST_F(HttpServer, ApplicationPagesAndBodies) {
  // The bound is 16 bytes. The first POST below sends exactly 16 and is taken; the next sends 17
  // and gets 413.
  server_.SetMaxHTTPBodySize(16);
  server_.OnCommandGet = [](TqzvWSConnection*, const TqzvWSHTTPRequestInfo& req,
                            TqzvWSHTTPResponseInfo& res) {
    // Returning without setting ResponseNo leaves the request to the server's own handling, which
    // answers 404 for "/other" below because no document root is set.
    if (req.Document != "/hello") return;
    res.ResponseNo = 200;
    res.ContentType = "text/plain";
    // Query holds the text after "?" without the "?" itself: "/hello?x=1" gives "hello x=1".
    res.ContentText = "hello " + req.Query;
    res.CustomHeaders.push_back("X-Page: 1");
  };
  // This handler gets the methods that do not go to OnCommandGet. It echoes the method and the
  // body, so a POST of "0123456789abcdef" comes back as "POST:0123456789abcdef".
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

// A handler that answers itself: its answer is the only one, and the connection ends with it.
TEST_F(HttpServer, AHandlerAnsweringItselfIsTheOnlyAnswer) {
  server_.OnCommandGet = [](TqzvWSConnection* c, const TqzvWSHTTPRequestInfo&,
                            TqzvWSHTTPResponseInfo& res) {
    // The handler writes the whole response to the socket itself, before the server would send one
    // from res.
    static_cast<TqzvWSConnectionServer*>(c)->SendResponseHTTP("own answer", "text/plain");
    // The test expects this 500 never to be sent: the client receives one 200 response and nothing
    // more.
    res.ResponseNo = 500;  // unused once the handler answered
  };
  server_.Start();
  // A client that asks to keep the connection: everything it receives until the server closes.
  auto s =
      platform::TcpSocket::Connect({"127.0.0.1", Port(), platform::TIdIPVersion::Id_IPv4, 2000});
  // The request asks for keep-alive, yet the test expects the server to close the connection after
  // the handler's own answer.
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n";
  s->Send({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
  std::string got;
  try {
    // Receive appends to got and returns the byte count, so the loop reads until nothing more
    // comes. A graceful close by the server arrives as EIdConnClosedGracefully, and "<closed>"
    // records that it happened.
    while (s->Receive(got, 4096, 5000) > 0) {
    }
  } catch (const EIdConnClosedGracefully&) {
    got += "<closed>";
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  // The search starts at offset 1, past the first status line, so any further "HTTP/1.1" would
  // mean a second response was sent.
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("own answer<closed>")) << got;
}

// With Basic on, a scheme of the application's own reaches OnUnknownAuthentication, whose user
// and password then face the same user check as Basic credentials.
TEST_F(HttpServer, AnUnknownSchemeIsMappedToCredentialsByTheApplication) {
  server_.Authentication().Enabled = true;
  server_.Authentication().Basic.Enabled = true;
  // Each entry is "user=password".
  server_.Authentication().AuthUsers = {"ann=s3cret"};
  server_.OnUnknownAuthentication = [](TqzvWSConnection*, const std::string& scheme,
                                       const std::string& data, std::string& user,
                                       std::string& password, bool& ok) {
    // Other schemes are left alone and ok stays as it came, so "Authorization: Other good" ends in
    // 401.
    if (scheme != "Ticket") return;
    ok = true;
    user = "ann";
    // Every Ticket is accepted as a scheme, but a bad one is mapped to a wrong password. The later
    // check against AuthUsers then refuses "Ticket bad" with 401, not this handler.
    password = data == "good" ? "s3cret" : "wrong";
  };
  server_.OnCommandGet = [](TqzvWSConnection*, const TqzvWSHTTPRequestInfo&,
                            TqzvWSHTTPResponseInfo& res) {
    res.ResponseNo = 200;
    res.ContentText = "in";
  };
  server_.Start();
  EXPECT_EQ(Curl(Port(), "/", {"-H", "Authorization: Ticket good"}).status, 200);
  EXPECT_EQ(Curl(Port(), "/", {"-H", "Authorization: Ticket bad"}).status, 401);
  EXPECT_EQ(Curl(Port(), "/", {"-H", "Authorization: Other good"}).status, 401);
  EXPECT_EQ(Curl(Port(), "/", {"-u", "ann:s3cret"}).status, 200);
  // A request with no Authorization header at all is refused as well.
  EXPECT_EQ(Curl(Port(), "/").status, 401);
}

// With neither a document root nor page handlers, a plain HTTP request is answered 426, asking the
// client to upgrade.
TEST_F(HttpServer, WithoutPagesPlainRequestsStillGet426) {
  server_.Start();
  EXPECT_EQ(Curl(Port(), "/index.html").status, 426);
}

// A Node `ws` client's first answer: "OPEN ..." or "REFUSED <status>".
std::string NodeUpgrade(const std::string& url, const std::vector<std::string>& extra = {}) {
  // The Node client script runs from tests/peers with its working directory there. Extra
  // arguments, such as "--header" pairs, are appended after the URL.
  std::vector<std::string> argv{"node", test::SourceDir() + "/tests/peers/ws-client-peer.js", url};
  argv.insert(argv.end(), extra.begin(), extra.end());
  test::ChildProcess p;
  p.Start(argv, test::SourceDir() + "/tests/peers");
  // Only the client's first line decides the result.
  auto line = p.ReadLine(20s);
  // A refused client has exited already; only an open one waits for its command.
  if (line && line->rfind("OPEN", 0) == 0) p.WriteLine("close 1000");
  p.Wait(10s);
  // "(nothing)" stands for a client that printed no line within 20 s; no expectation in these
  // tests matches it.
  if (!line) return "(nothing)";
  // The first two words: "OPEN <protocol>" or "REFUSED <status>".
  const size_t first = line->find(' ');
  // The second find starts after the first blank and cuts before a third word: "OPEN - x" gives
  // "OPEN -". For a line of exactly two words it returns npos, and substr keeps the whole line.
  return first == std::string::npos ? *line : line->substr(0, line->find(' ', first + 1));
}

// HttpServer with authentication on and two users, one of them with a colon in the password.
// OnConnect records "connect <user> <AuthType as a number>", so a test can tell which method
// admitted a peer, and OnError records refusals such as "Authentication Denied".
class AuthServer : public HttpServer {
 protected:
  void SetUp() override {
    HttpServer::SetUp();
    // If the base SetUp skipped for lack of curl, the server is left unconfigured.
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
  // The WebSocket URL of the given path on this server's bound port.
  std::string Ws(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(Port()) + path;
  }
  test::EventRecorder ev_;
};

TEST_F(AuthServer, CredentialsInTheURL) {
  server_.Start();
  // "/qzv/auth/url/<user>/<password>" carries the credentials in the path itself.
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/alice/s3cret")), "OPEN -");
  // The trailing number is the AuthType as an int. These tests see 2 for URL credentials, 1 for a
  // session, 3 for Basic and 0 for a token mapped by OnUnknownAuthentication.
  EXPECT_TRUE(ev_.WaitCount("connect alice 2", 1));
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/alice/wrong")), "REFUSED 401");
  EXPECT_TRUE(ev_.WaitCount("error Authentication Denied", 1));
  // An unknown user is refused just like a wrong password.
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/mallory/s3cret")), "REFUSED 401");
  // A path with no credentials is refused too, while AllowNonAuth is off.
  EXPECT_EQ(NodeUpgrade(Ws("/plain")), "REFUSED 401");
  // The option is changed while the server is stopped, and the next Start picks it up.
  server_.Stop();
  server_.Authentication().AllowNonAuth = true;
  server_.Start();
  // With AllowNonAuth on, even wrong URL credentials no longer stop the upgrade.
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/alice/wrong")), "OPEN -");
}

TEST_F(AuthServer, ASessionOpensExactlyOneUpgrade) {
  server_.Start();
  // A session is asked for over plain HTTP under "/qzv/req/auth/session/<user>/<password>". Wrong
  // credentials get 404 rather than 401.
  EXPECT_EQ(Curl(Port(), "/qzv/req/auth/session/alice/wrong").status, 404);
  const CurlResult r = Curl(Port(), "/qzv/req/auth/session/alice/s3cret");
  ASSERT_EQ(r.status, 200);
  // The session id is the first line of the body and is expected to be 64 characters long.
  const std::string id = r.body.substr(0, r.body.find_first_of("\r\n"));
  EXPECT_EQ(id.size(), 64u) << r.body;
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/session/" + id)), "OPEN -");
  EXPECT_TRUE(ev_.WaitCount("connect alice 1", 1));
  // The same id a second time is refused, so a session admits exactly one upgrade.
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/session/" + id)), "REFUSED 401");
  // An id the server never issued is refused, and so is an empty one.
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/session/0000")), "REFUSED 401");
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/session/")), "REFUSED 401");
}

TEST_F(AuthServer, BasicCredentialsOnUpgradesAndPages) {
  server_.Authentication().Basic.Enabled = true;
  // This time the root is given without a trailing slash.
  server_.SetDocumentRoot(root_.string());
  server_.Start();
  auto basic = [](const std::string& cred) {
    return std::vector<std::string>{"--header",
                                    "Authorization: Basic " + EncodeBase64Text(cred, true)};
  };
  // The password holds a colon: split at the first one.
  EXPECT_EQ(NodeUpgrade(Ws("/"), basic("bob:pa:ss")), "OPEN -");
  EXPECT_TRUE(ev_.WaitCount("connect bob 3", 1));
  // "bob:pa" leaves bob with the wrong password "pa", and "bobpa:ss" names an unknown user; both
  // are refused.
  EXPECT_EQ(NodeUpgrade(Ws("/"), basic("bob:pa")), "REFUSED 401");
  EXPECT_EQ(NodeUpgrade(Ws("/"), basic("bobpa:ss")), "REFUSED 401");
  // Credentials without any colon cannot be split, and are refused.
  EXPECT_EQ(NodeUpgrade(Ws("/"), basic("nocolon")), "REFUSED 401");

  // curl's -u also splits at the first colon, so bob is sent with the password "pa:ss" and the
  // page is served.
  auto r = Curl(Port(), "/index.html", {"-u", "bob:pa:ss"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>home</p>");
  // A wrong password and no credentials at all are both expected to get 401 with a Basic
  // challenge, and none of the page.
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

// Authentication is not carried from one request to the next on a kept-alive connection. After an
// authorized request, the following one on the same connection without credentials is refused.
TEST_F(AuthServer, EachRequestOnAKeptConnectionProvesItself) {
  server_.Authentication().Basic.Enabled = true;
  server_.SetDocumentRoot(root_.string());
  server_.Start();
  auto s = platform::TcpSocket::Connect({"127.0.0.1", Port()});
  auto send = [&](const std::string& text) {
    // Send takes a byte span over the string's own buffer.
    s->Send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  // Reads one answer: the header block and the body its Content-Length announces.
  auto answer = [&] {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The loop stops once the header block is complete and the body that Content-Length
      // announces has arrived. The body starts at end + 4, and stoul reads the digits after the 16
      // characters of "Content-Length: ", stopping at the CR. With end 100 and a length of 11, got
      // needs at least 115 bytes.
      const size_t end = got.find("\r\n\r\n");
      const size_t cl = got.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos &&
          got.size() >= end + 4 + std::stoul(got.substr(cl + 16)))
        break;
      try {
        // Each read waits at most 1000 ms, so the loop checks the 10-second deadline often. An
        // answer without Content-Length is read until the deadline passes or the server closes.
        s->Receive(got, 4096, 1000);
      } catch (const std::exception&) {
        break;  // closed by the server
      }
    }
    return got;
  };
  send("GET /index.html HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
       EncodeBase64Text("alice:s3cret", true) + "\r\n\r\n");
  EXPECT_EQ(answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The same connection, no credentials: neither a page nor an upgrade gets through.
  send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer().rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
  auto s2 = platform::TcpSocket::Connect({"127.0.0.1", Port()});
  // send and answer capture s by reference, so the swap points them at the new connection; the
  // first connection stays open in s2.
  s.swap(s2);
  send("GET /index.html HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
       EncodeBase64Text("alice:s3cret", true) + "\r\n\r\n");
  EXPECT_EQ(answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The upgrade carries no credentials. Even after an authorized page on the same connection, it
  // must get 401, be reported through OnError, and never reach OnConnect.
  send(
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(answer().rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
  EXPECT_TRUE(ev_.WaitCount("error Authentication Denied", 1)) << ev_.Dump();
  EXPECT_EQ(ev_.Count("connect"), 0u);
}

TEST_F(AuthServer, ApplicationEventsDecide) {
  // URL credentials are off for this test, and the last check depends on it.
  server_.Authentication().URL.Enabled = false;
  server_.OnUnknownAuthentication = [](TqzvWSConnection*, const std::string& type,
                                       const std::string& data, std::string& user,
                                       std::string& password, bool& ok) {
    // Only "Token good" passes. The mapped user is given no password.
    ok = type == "Token" && data == "good";
    if (ok) user = "tokenuser";
  };
  server_.OnAuthentication = [](TqzvWSConnection*, const std::string& user, const std::string&,
                                bool& ok) {
    // OnAuthentication has the last word: it may set ok to false, as here for an empty user name,
    // and otherwise leaves ok as it came.
    if (user.empty()) ok = false;
  };
  server_.Start();
  EXPECT_EQ(NodeUpgrade(Ws("/"), {"--header", "Authorization: Token good"}), "OPEN -");
  // A peer admitted through the application's token check reports AuthType 0.
  EXPECT_TRUE(ev_.WaitCount("connect tokenuser 0", 1));
  EXPECT_EQ(NodeUpgrade(Ws("/"), {"--header", "Authorization: Token bad"}), "REFUSED 401");
  // URL credentials are off: the path is not read as credentials.
  EXPECT_EQ(NodeUpgrade(Ws("/qzv/auth/url/alice/s3cret")), "REFUSED 401");
}

TEST_F(HttpServer, UploadsKeepTheBaseNameOnlyAndStayWithinTheBound) {
  // up/ lies beside the document root inside base_. A file showing up in base_ or its parent would
  // mean a name escaped the save directory.
  const fs::path up = base_ / "up";
  fs::create_directories(up);
  std::ofstream(base_ / "one.txt") << "first file";
  std::ofstream(base_ / "two.bin") << std::string(3000, 'z');
  auto& u = server_.HTTPUploadFiles();
  // Streams uploaded files to disk under SaveDirectory.
  u.StreamType = TwsPostStreamType::pstFileStream;
  u.SaveDirectory = up.string();
  // On: each file part is stored as its own file. Off, as at the end of this test: the raw body is
  // kept in one file.
  u.RemoveBoundaries = true;
  // The bound is 2000 bytes; two.bin alone is 3000, so sending it must exceed it.
  server_.SetMaxHTTPBodySize(2000);
  test::EventRecorder saved;  // filled on the server's thread
  server_.OnHTTPUploadBeforeSaveFile = [](TqzvWSConnection*, const std::string& field,
                                          std::string& name, bool& accept) {
    if (field == "renamed") name = "../../evil";  // what a handler gives is a base name too
    // A part refused here leaves no file behind and raises no after-save event.
    if (field == "dropped") accept = false;
  };
  server_.OnHTTPUploadAfterSaveFile = [&](TqzvWSConnection*, const std::string& field,
                                          const std::string& path) {
    // Records the field and the base name of the stored file, in the order the server saves them.
    saved.Add(field + "=" + fs::path(path).filename().string());
  };
  server_.Start();
  const std::string one = "@" + (base_ / "one.txt").string();
  // "-F name=@file;filename=..." sends one.txt under the given file name, and a field without "@"
  // sends a plain value. The plain field is expected to be stored as no file at all.
  auto r = Curl(Port(), "/upload",
                {"-F", "a=" + one + ";filename=../../x", "-F", "b=" + one + ";filename=a/b\\c",
                 "-F", "renamed=" + one, "-F", "dropped=" + one, "-F", "field=plain value"});
  EXPECT_EQ(r.status, 200);
  // The answer lists the stored names, one per line, in the order of the parts.
  EXPECT_EQ(r.body, "x\nc\nevil\n");  // the lines as curl's output reader gives them
  // Three files. The dropped part and the plain field left none, and the three file names were
  // reduced to their base names.
  EXPECT_EQ(FilesIn(up), (std::vector<std::string>{"c", "evil", "x"}));
  EXPECT_EQ(ReadFile(up / "x"), "first file");
  EXPECT_EQ(ReadFile(up / "c"), "first file");
  EXPECT_EQ(saved.Events(), (std::vector<std::string>{"a=x", "b=c", "renamed=evil"}));
  // Nothing was written outside the save directory.
  EXPECT_FALSE(fs::exists(base_ / "x"));
  EXPECT_FALSE(fs::exists(base_ / "evil"));
  // base_'s parent is where "../../x" would land if it were resolved from up/.
  EXPECT_FALSE(fs::exists(fs::path(base_).parent_path() / "x"));
  // A name in use gets a number; an existing file is never written over.
  r = Curl(Port(), "/upload", {"-F", "a=@" + (base_ / "one.txt").string() + ";filename=x"});
  // "x" already exists, so the new file is stored as "x.1" and the old one keeps its content.
  EXPECT_EQ(r.body, "x.1\n");
  EXPECT_EQ(ReadFile(up / "x"), "first file");
  // Above the body bound: refused before anything is stored.
  r = Curl(Port(), "/upload", {"-F", "big=@" + (base_ / "two.bin").string()});
  // 3000 bytes plus the multipart framing exceed 2000, so the request is refused with 413. up/
  // still holds four files: x, c, evil and x.1.
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(FilesIn(up).size(), 4u);

  // Without RemoveBoundaries the raw body is kept, under a name of the time.
  server_.Stop();
  // Changed while the server is stopped, like every option set before Start.
  u.RemoveBoundaries = false;
  server_.Start();
  r = Curl(Port(), "/upload", {"-F", "a=@" + (base_ / "one.txt").string()});
  EXPECT_EQ(r.status, 200);
  // The raw body file joins the four earlier ones.
  ASSERT_EQ(FilesIn(up).size(), 5u);
  // The test takes the first listed name as the raw file.
  const std::string raw = FilesIn(up)[0];
  // A name of 17 characters followed by the 7 characters of ".qzv_ps".
  EXPECT_EQ(raw.size(), 17u + 7u) << raw;
  EXPECT_EQ(raw.substr(17), ".qzv_ps");
  // The raw file still holds the multipart framing, so the content is searched for inside it
  // rather than compared whole.
  EXPECT_NE(ReadFile(up / raw).find("first file"), std::string::npos);
}

class ForwardServer : public HttpServer {
 protected:
  void SetUp() override {
    HttpServer::SetUp();
    if (IsSkipped()) return;
    peer_.Start({"node", test::SourceDir() + "/tests/peers/http-server-peer.js"},
                test::SourceDir() + "/tests/peers");
    auto line = peer_.WaitForLine("LISTENING", 20s);
    ASSERT_TRUE(line);
    // "LISTENING " is 10 characters long, so what follows it is the peer's port.
    peerUrl_ = "http://127.0.0.1:" + line->substr(10);
    server_.OnBeforeForwardHTTP = [this](TqzvWSConnection*, const TqzvWSHTTPRequestInfo& req,
                                         TqzvWSServerForwardHTTP& f) {
      // Requests outside "/fwd/" leave f unchanged and take the server's usual way.
      if (req.Document.rfind("/fwd/", 0) != 0) return;
      f.Enabled = true;
      // substr(4) drops "/fwd" and keeps the slash. "/fwd/echo" with the query "q=1" becomes
      // "<peer>/echo?q=1".
      f.URL = (req.Document == "/fwd/dead" ? std::string("http://127.0.0.1:1") : peerUrl_) +
              req.Document.substr(4) + (req.Query.empty() ? "" : "?" + req.Query);
    };
    server_.OnAfterForwardHTTP = [this](TqzvWSConnection*, const TqzvWSHTTPRequestInfo&,
                                        const TqzvWSHTTPResponseInfo& res,
                                        const std::string& error) {
      // Records the final status, and " failed" when the forward reported an error, as "after 500
      // failed" for the dead target.
      ev_.Add("after " + std::to_string(res.ResponseNo) + (error.empty() ? "" : " failed"));
    };
  }
  test::ChildProcess peer_;
  std::string peerUrl_;
  test::EventRecorder ev_;
};

TEST_F(ForwardServer, RequestsGoToTheTargetAndItsAnswersBack) {
  server_.Start();
  auto r = Curl(Port(), "/fwd/echo?q=1",
                {"--data-binary", "payload", "-H", "Content-Type: text/x-test", "-H",
                 "X-Custom: c1", "-H", "X-Forwarded-For: 6.6.6.6"});
  EXPECT_EQ(r.status, 200);
  for (const char* part :
       {R"("method":"POST")", R"("url":"/echo?q=1")", R"("contentType":"text/x-test")",
        R"("custom":"c1")", R"("forwardedFor":"127.0.0.1")", R"("body":"payload")"})
    EXPECT_NE(r.body.find(part), std::string::npos) << part << " in " << r.body;
  EXPECT_NE(r.body.find(R"("forwardedHost":"127.0.0.1:)" + std::to_string(Port())),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.headers.find("X-Conn: "), std::string::npos) << r.headers;  // passed back
  EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
  // The target's own status and error body come back unchanged.
  r = Curl(Port(), "/fwd/status?code=418");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "error body 418");
  EXPECT_EQ(Curl(Port(), "/fwd/dead").status, 500);
  EXPECT_EQ(Curl(Port(), "/fwd/echo", {"-X", "TRACE"}).status, 501);  // never forwarded
  // Three forwards happened: echo, status and dead. The TRACE request added no event.
  EXPECT_TRUE(ev_.WaitCount("after ", 3));
  EXPECT_EQ(ev_.Count("after 500 failed"), 1u) << ev_.Dump();
  // Requests the handler does not forward take the usual way.
  EXPECT_EQ(Curl(Port(), "/elsewhere").status, 404);
}

// With authentication on, refused requests never reach the forward, so no "after" event appears.
// An admitted request reaches the target with an empty Authorization, as the echo shows.
TEST_F(ForwardServer, OnlyAuthenticatedRequestsAreForwardedWithoutTheirCredentials) {
  server_.Authentication().Enabled = true;
  server_.Authentication().Basic.Enabled = true;
  server_.Authentication().AuthUsers = {"alice=s3cret"};
  server_.Start();
  auto r = Curl(Port(), "/fwd/echo");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Curl(Port(), "/fwd/echo", {"-u", "alice:wrong"}).status, 401);
  EXPECT_EQ(ev_.Count("after"), 0u);
  r = Curl(Port(), "/fwd/echo", {"-u", "alice:s3cret"});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("authorization":"")"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace qzv
