// The server's built-in answers against real peers: curl for the pages and the subprotocol
// posts, the served browser client run in Node with the `ws` package and with the npm
// `eventsource` client as its transports, and a raw socket for the Flash policy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Curl.h"
#include "EventRecorder.h"
#include "Process.h"
#include "TlsPeers.h"
#include "qzvBase_Exceptions.h"
#include "qzvPlatform_Socket.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using test::Curl;

// Reads the whole resource file as raw bytes. If the file cannot be opened, the stream is in a
// failed state, the iterator range is empty and the result is "".
std::string ReadResource(const std::string& name) {
  std::ifstream in(test::SourceDir() + "/resources/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A GET whose body is kept byte for byte (the helper's output is read line by line).
test::CurlResult CurlExact(uint16_t port, const std::string& target,
                           std::vector<std::string> extra = {}) {
  // The counter keeps each call's file name distinct within one test process, and the pid keeps
  // names distinct between processes running at the same time.
  static int counter = 0;
  const std::string file =
      std::filesystem::temp_directory_path() /
      ("qzv-pages-body-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // With "-o", curl writes the body to the file instead of to its output, so the body the helper
  // collected is replaced from the file below.
  extra.insert(extra.end(), {"-o", file});
  test::CurlResult r = Curl(port, target, extra);
  std::ifstream in(file, std::ios::binary);
  r.body.assign(std::istreambuf_iterator<char>(in), {});
  in.close();
  // Removed after reading so that the many calls in a run leave no files behind.
  std::filesystem::remove(file);
  return r;
}

// True only when `node` starts and exits with status 0; its output is thrown away.
bool HaveNode() {
  return std::system("node --version >/dev/null 2>&1") == 0;
}

class Pages : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which Port() reads back after Start. Each callback
  // records a line (the transport as its integer value) for later checks. OnMessage answers every
  // text with "echo " plus the text, sent by the connection's GUID; the Node peers expect exactly
  // this answer.
  void SetUp() override {
    REQUIRE_CURL();
    server_.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server_.OnConnect = [this](TqzvWSConnection* c) {
      ev_.Add("connect " + std::to_string(static_cast<int>(c->Transport())));
    };
    server_.OnMessage = [this](TqzvWSConnection* c, const std::string& t) {
      ev_.Add("message " + t);
      server_.WriteData(c->Guid(), "echo " + t);
    };
    server_.OnError = [this](TqzvWSConnection* c, const std::string& e) {
      ev_.Add("error " + std::to_string(static_cast<int>(c->Transport())) + " " + e);
    };
  }
  void TearDown() override { server_.Stop(); }
  uint16_t Port() const { return server_.BoundPort(); }
  // A page as the server sends it to a client that reached 127.0.0.1 over plain TCP.
  std::string Expected(const std::string& name) const {
    // Replaces every occurrence of each marker. For example, with the server on port 40000 the
    // port marker becomes "40000" and the ssl marker disappears. The search restarts at 0 after
    // each replacement, and that ends because no value contains a marker. The page is then
    // followed by "\r\n", so a body made of several pages has a CRLF after each one.
    std::string page = ReadResource(name);
    const std::pair<std::string, std::string> markers[] = {
        {"{%ssl%}", ""}, {"{%host%}", "127.0.0.1"}, {"{%port%}", std::to_string(Port())}};
    for (const auto& [marker, value] : markers)
      for (size_t at; (at = page.find(marker)) != std::string::npos;)
        page.replace(at, marker.size(), value);
    return page + "\r\n";
  }
  test::EventRecorder ev_;  // outlives the server, whose peers' threads record into it
  TqzvWSServer server_;
};

TEST_F(Pages, EachPageByItsOptionWithTheFallbacksInFrontAndOthersFallThrough) {
  // js and html set Options().JavascriptFiles and HTMLFiles; flash and sse set the two fallbacks.
  // A status of 426 marks a target that is served as no page.
  struct Case {
    bool js, html, flash, sse;
    std::string target;
    int status;
    std::vector<std::string> pages;  // the body: these, in order
    std::string type;
  };
  const Case cases[] = {
      {true,
       false,
       false,
       false,
       "/qzvWebSockets.js",
       200,
       {"qzvWebSockets.js"},
       "text/javascript; charset=utf-8"},
      {true,
       false,
       false,
       false,
       "/app/x/QzvWebSockets.JS?v=2",
       200,
       {"qzvWebSockets.js"},
       "text/javascript"},
      {true,
       false,
       true,
       true,
       "/qzvWebSockets.js",
       200,
       {"qzvWebSocketsEventSource.js", "qzvWebSocketsFlash.js", "qzvWebSockets.js"},
       "text/javascript"},
      {true,
       false,
       false,
       true,
       "/qzvWebSockets.js",
       200,
       {"qzvWebSocketsEventSource.js", "qzvWebSockets.js"},
       "text/javascript"},
      {true,
       false,
       true,
       false,
       "/qzvWebSockets.js",
       200,
       {"qzvWebSocketsFlash.js", "qzvWebSockets.js"},
       "text/javascript"},
      {true,
       false,
       true,
       true,
       "/qzvWebSocketsEventSource.js",
       200,
       {"qzvWebSocketsEventSource.js"},
       "text/javascript"},
      {false, true, false, false, "/qzvWebSockets.js", 426, {}, ""},
      {true, false, false, false, "/qzvWebSockets.html", 426, {}, ""},
      {false,
       true,
       false,
       false,
       "/demo/qzvWebSockets.html",
       200,
       {"qzvWebSockets.html"},
       "text/html; charset=utf-8"},
      // A name list of the client's own making is no page; neither is an unknown name.
      {true, true, false, false, "/qzvWebSockets.html,qzvWebSockets.js", 426, {}, ""},
      {true, true, false, false, "/qzvWebSockets.html%2CqzvWebSockets.js", 426, {}, ""},
      {true, true, false, false, "/unknown.js", 426, {}, ""},
      // No Flash bridge is carried.
      {true, false, true, false, "/WebSocketMain.swf", 404, {}, ""},
  };
  // The options are set before each Start, and the server is stopped at the end of each case.
  // Because the port may change with every Start, Expected is called after Start so it uses that
  // case's port.
  for (const Case& c : cases) {
    server_.Options().JavascriptFiles = c.js;
    server_.Options().HTMLFiles = c.html;
    server_.FallBack().Flash.Enabled = c.flash;
    server_.FallBack().ServerSentEvents.Enabled = c.sse;
    server_.Start();
    // CurlExact is used because a page body must match byte for byte, including its CRLF endings.
    const auto r = CurlExact(Port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.pages.empty()) {
      std::string body;
      for (const auto& p : c.pages) body += Expected(p);
      EXPECT_EQ(r.body, body) << c.target;
      // The header is found by substring, so the expected "text/javascript" also matches a header
      // that goes on with "; charset=utf-8".
      EXPECT_NE(r.headers.find("Content-Type: " + c.type), std::string::npos) << r.headers;
    }
    server_.Stop();
  }
}

// The root holds a file with the built-in page's name. The test expects the built-in page back, so
// registered names are answered before the document root is consulted.
TEST_F(Pages, NamesNotRegisteredGoOnToTheDocumentRootAndPagesComeFirst) {
  const auto root =
      std::filesystem::temp_directory_path() / ("qzv-pages-root-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::ofstream(root / "other.js") << "var fromDisk = 1;\n";
  std::ofstream(root / "qzvWebSockets.js") << "var shadow = 1;\n";
  server_.SetDocumentRoot(root.string());
  server_.Start();
  // Plain Curl is enough here because the body is a single line.
  auto r = Curl(Port(), "/other.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "var fromDisk = 1;\n");
  r = CurlExact(Port(), "/qzvWebSockets.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Expected("qzvWebSockets.js"));
  // HEAD announces the page's length and sends no body.
  r = Curl(Port(), "/qzvWebSockets.js", {"-I"});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(
      r.headers.find("Content-Length: " + std::to_string(Expected("qzvWebSockets.js").size())),
      std::string::npos)
      << r.headers;
  // EXPECT failures do not return early, so the directory is removed even when a check fails.
  std::filesystem::remove_all(root);
}

TEST_F(Pages, HostInBracketsForIPv6) {
  // The IPv4 binding added in SetUp is dropped, so the server listens only on ::1.
  server_.Bindings().clear();
  server_.Bindings().push_back({"::1", 0, platform::TIdIPVersion::Id_IPv6});
  // Start throwing is taken to mean the machine has no IPv6 loopback, and the test is skipped
  // rather than failed.
  try {
    server_.Start();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  test::ChildProcess p;
  // "-g" turns off curl's globbing so the brackets in the URL reach the server as written. The
  // check looks for the script's URL with the host in brackets.
  p.Start({"curl", "-s", "-g", "--max-time", "20",
           "http://[::1]:" + std::to_string(Port()) + "/qzvWebSockets.js"});
  bool found = false;
  for (const auto& l : p.ReadAll(30s))
    found = found || l.find("'ws://[::1]:" + std::to_string(Port()) + "/'") != std::string::npos;
  p.Wait(30s);
  EXPECT_TRUE(found);
}

TEST_F(Pages, SslMarkerGivesWssOverTls) {
  // With TLS on, the ssl marker must yield "wss". Curl checks the server certificate against the
  // test CA.
  server_.SetSSL(true);
  server_.SSLOptions().CertFile = test::TestCerts::Path("server.crt");
  server_.SSLOptions().KeyFile = test::TestCerts::Path("server.key");
  server_.Start();
  test::ChildProcess p;
  p.Start({"curl", "-s", "--max-time", "20", "--cacert", test::TestCerts::Path("ca.crt"),
           "https://127.0.0.1:" + std::to_string(Port()) + "/qzvWebSockets.js"});
  bool found = false;
  for (const auto& l : p.ReadAll(30s))
    found =
        found || l.find("'wss://127.0.0.1:" + std::to_string(Port()) + "/'") != std::string::npos;
  p.Wait(30s);
  EXPECT_TRUE(found);
}

// The served client in Node: one text out, the server's echo back, the close.
class ServedClient {
 public:
  ServedClient(uint16_t port, const std::string& mode) {
    // The script is given the page's URL and a mode that picks which transports it offers, and it
    // runs from the peers directory.
    proc_.Start({"node", test::SourceDir() + "/tests/peers/pages-client-peer.mjs",
                 "http://127.0.0.1:" + std::to_string(port) + "/qzvWebSockets.js", mode},
                test::SourceDir() + "/tests/peers");
  }
  std::string Next() {
    // After 15 s without a line, Next returns "(nothing)", so a silent peer fails the comparison
    // instead of blocking.
    auto line = proc_.ReadLine(15s);
    return line ? *line : std::string("(nothing)");
  }

 private:
  test::ChildProcess proc_;
};

class PagesNode : public Pages {
 protected:
  void SetUp() override {
    Pages::SetUp();
    // The base SetUp may already have skipped (no curl). When peers are required, a missing node
    // is a failure; otherwise it is a skip.
    if (IsSkipped()) return;
    if (!HaveNode()) {
      if (test::PeersRequired()) FAIL() << "node is required";
      GTEST_SKIP() << "node not installed";
    }
  }
};

TEST_F(PagesNode, ServedClientTalksOverWebSocket) {
  server_.Start();
  ServedClient client(Port(), "ws");
  EXPECT_EQ(client.Next(),
            R"({"kind":"url","url":"ws://127.0.0.1:)" + std::to_string(Port()) + R"(/"})");
  EXPECT_EQ(client.Next(), R"({"kind":"open","protocol":""})");
  EXPECT_EQ(client.Next(), R"({"kind":"message","data":"echo hello"})");
  // rfind(x, 0) == 0 is a prefix test; only the start of the close line is checked, not the close
  // code.
  EXPECT_EQ(client.Next().rfind(R"({"kind":"close","code":)", 0), 0u);
  // The server records the connection as RFC 6455 WebSocket.
  EXPECT_TRUE(ev_.WaitCount("connect " + std::to_string(int(TwsTransport::trpRFC6455)), 1));
  EXPECT_EQ(ev_.Count("message hello"), 1u) << ev_.Dump();
}

// Each client runs in its own block so that one peer's run ends before the next mode starts.
TEST_F(PagesNode, WithBothFallbacksTheTransportIsWebSocketFirstElseTheEventStream) {
  server_.FallBack().Flash.Enabled = true;
  server_.FallBack().ServerSentEvents.Enabled = true;
  server_.Start();
  {
    // WebSocket present (EventSource too): WebSocket is taken.
    ServedClient client(Port(), "both");
    EXPECT_EQ(client.Next().rfind(R"({"kind":"url")", 0), 0u);
    EXPECT_EQ(client.Next(), R"({"kind":"open","protocol":""})");
    EXPECT_EQ(client.Next(), R"({"kind":"message","data":"echo hello"})");
    EXPECT_TRUE(ev_.WaitCount("connect " + std::to_string(int(TwsTransport::trpRFC6455)), 1));
  }
  {
    // No WebSocket: the event stream, with the text posted back by its GUID.
    ServedClient client(Port(), "es");
    EXPECT_EQ(client.Next().rfind(R"({"kind":"url")", 0), 0u);
    EXPECT_EQ(client.Next(), R"({"kind":"open","protocol":""})");
    EXPECT_EQ(client.Next(), R"({"kind":"message","data":"echo hello"})");
    // The event-stream close must carry code 1000, unlike the WebSocket case, where the code is
    // not checked.
    EXPECT_EQ(client.Next(), R"({"kind":"close","code":1000})");
    EXPECT_TRUE(ev_.WaitCount("connect " + std::to_string(int(TwsTransport::trpSSE)), 1));
  }
  {
    // With neither transport present, the served script throws, and the peer reports the message.
    ServedClient client(Port(), "none");
    EXPECT_EQ(client.Next().rfind(R"({"kind":"url")", 0), 0u);
    EXPECT_EQ(
        client.Next(),
        R"({"kind":"thrown","message":"qzvWebSockets: this browser has no WebSocket and no fallback"})");
  }
  // Two texts arrived: one over WebSocket and one posted for the event stream. The "none" client
  // sends nothing.
  EXPECT_EQ(ev_.Count("message hello"), 2u) << ev_.Dump();
  // No WebSocket or event-stream connection failed. (The post's kept-alive HTTP connection
  // may be reset by the exiting peer, which the server reports as an error of that request.)
  EXPECT_EQ(ev_.Count("error " + std::to_string(int(TwsTransport::trpRFC6455))), 0u) << ev_.Dump();
  EXPECT_EQ(ev_.Count("error " + std::to_string(int(TwsTransport::trpSSE))), 0u) << ev_.Dump();
}

// --- the Flash policy --------------------------------------------------------------------------

std::unique_ptr<platform::TcpSocket> Connect(uint16_t port) {
  return platform::TcpSocket::Connect({"127.0.0.1", port});
}

void Send(platform::TcpSocket& s, std::string_view bytes) {
  // Reinterprets the text as a span of bytes for the socket's Send.
  s.Send(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Everything the server sends until it closes, within 10 s; "(open)" appended when it did not
// close.
std::string ReadToEnd(platform::TcpSocket& s) {
  // Each Receive appends up to 4096 bytes and waits up to 200 ms. An EIdException is taken as the
  // server's close. Reaching the deadline without it adds "(open)", so expecting a plain "" or the
  // policy also asserts that the server closed.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  try {
    while (std::chrono::steady_clock::now() < deadline) s.Receive(got, 4096, 200);
  } catch (const EIdException&) {
    return got;
  }
  return got + "(open)";
}

TEST_F(Pages, FlashPolicyIsThePolicyAndOneNulThenTheSocketEndsWithTheHandshakeTime) {
  // The explicit length keeps the trailing NUL: 22 visible characters plus NUL make 23 bytes.
  // Without the length, the literal would stop at the NUL.
  const std::string request("<policy-file-request/>\0", 23);
  const std::string policy =
      std::string(
          "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" />"
          "</cross-domain-policy>") +
      '\0';
  // At 500 ms, the server's close of a client that stays connected comes well within ReadToEnd's
  // 10 s window.
  server_.SetHandshakeTimeout(500);
  // Without the fallback the request is not answered.
  server_.Start();
  {
    auto s = Connect(Port());
    Send(*s, request);
    // "" with no "(open)" means the request got no answer and the socket was closed.
    EXPECT_EQ(ReadToEnd(*s), "");
  }
  server_.Stop();
  server_.FallBack().Flash.Enabled = true;
  server_.Start();
  {
    // In one piece; the client stays: the server closes once the handshake time is up.
    auto s = Connect(Port());
    Send(*s, request);
    EXPECT_EQ(ReadToEnd(*s), policy);
  }
  {
    // In pieces: the server waits for the whole request line.
    auto s = Connect(Port());
    // The first 8 bytes of the request. The 100 ms read must find nothing, and substr(8) then
    // sends the rest.
    Send(*s, "<policy-");
    std::string early;
    s->Receive(early, 4096, 100);
    EXPECT_EQ(early, "");
    Send(*s, request.substr(8));
    EXPECT_EQ(ReadToEnd(*s), policy);
  }
  server_.Stop();
  // Flash stays enabled from the previous start; only the domain and ports of the policy change.
  server_.FallBack().Flash.Domain = "example.org";
  server_.FallBack().Flash.Ports = "843,8080";
  server_.Start();
  {
    auto s = Connect(Port());
    Send(*s, request);
    std::string got;
    while (got.find('\0') == std::string::npos) s->Receive(got, 4096, 5000);
    EXPECT_EQ(got, std::string("<cross-domain-policy><allow-access-from domain=\"example.org\" "
                               "to-ports=\"843,8080\" /></cross-domain-policy>") +
                       '\0');
    // The client that closes after reading ends it at once (no event, no error).
  }
  // Other first bytes still go on as before: not HTTP, no handler, dropped.
  {
    auto s = Connect(Port());
    // This shares the request's start but is not the request, so no policy is sent and the socket
    // is closed.
    Send(*s, "<policy-file-x");
    EXPECT_EQ(ReadToEnd(*s), "");
  }
  // The empty pattern checks that none of the sockets above produced a recorded connect, message
  // or error callback.
  EXPECT_EQ(ev_.Count(""), 0u) << ev_.Dump();
}

// --- subprotocol posts -------------------------------------------------------------------------

class EchoProtocol : public TqzvWSProtocol_Server {
 public:
  // The names are comma-separated. The test reaches both names, in any letter case, and with the
  // GUID as a "G1." prefix, also in any case.
  EchoProtocol() : TqzvWSProtocol_Server("echo,mirror") {}
  ~EchoProtocol() override {
    // Unregisters if still registered, so the server does not keep this object once it has left
    // scope.
    if (TqzvWSServer* s = Server()) s->UnRegisterProtocol(this);
  }
  std::string DoHTTPRequest(TqzvWSConnection* c, const std::string& path,
                            const std::string& body) override {
    // An exception from the answer is expected to reach the client as status 500.
    if (path == "fail") throw std::runtime_error("no");
    auto* conn = dynamic_cast<TqzvWSConnectionServer*>(c);
    // The user is empty without authentication and the Basic user name with it; "?" appears only
    // when the connection is not a server connection.
    return "path=" + path + " body=" + body + " user=" + (conn ? conn->User() : "?");
  }
};

TEST_F(Pages, ProtocolPostAnswersByNameAndIsBoundAndGuardedLikeOtherRequests) {
  EchoProtocol echo;
  echo.SetGuid("G1");
  server_.RegisterProtocol(&echo);
  server_.SetMaxHTTPBodySize(64);
  server_.Start();
  auto post = [&](const std::string& target, const std::string& body,
                  std::vector<std::string> extra = {}) {
    // "--data-binary" makes curl send a POST with the body bytes unchanged.
    extra.insert(extra.end(), {"--data-binary", body, "-H", "Content-Type: text/plain"});
    return Curl(Port(), target, extra);
  };
  // The rest of the path after the name is percent-decoded ("%20" becomes a space). A name with no
  // further path gives an empty path.
  auto r = post("/qzv/protocol/echo/a/b%20c", "hi there");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "path=a/b c body=hi there user=");
  EXPECT_NE(r.headers.find("Content-Type: text/html"), std::string::npos) << r.headers;
  EXPECT_EQ(post("/qzv/protocol/g1.MIRROR", "x").body, "path= body=x user=");
  EXPECT_EQ(post("/qzv/protocol/chat/a", "x").status, 404);
  // The GUID prefix must match the protocol's own GUID; "g2" does not, so no protocol is found.
  EXPECT_EQ(post("/qzv/protocol/g2.echo/a", "x").status, 404);
  EXPECT_EQ(post("/qzv/protocol/echo/fail", "x").status, 500);
  // The limit is 64 bytes: 65 bytes gets 413, and exactly 64 is accepted.
  EXPECT_EQ(post("/qzv/protocol/echo/a", std::string(65, 'x')).status, 413);
  EXPECT_EQ(post("/qzv/protocol/echo/a", std::string(64, 'x')).status, 200);
  // A GET of the endpoint is no post.
  EXPECT_EQ(Curl(Port(), "/qzv/protocol/echo/a").status, 426);
  server_.Stop();

  server_.Authentication().Enabled = true;
  server_.Authentication().Basic.Enabled = true;
  // Users are written as name=password. A missing or wrong password gets 401, and the accepted
  // user's name reaches DoHTTPRequest.
  server_.Authentication().AuthUsers = {"alice=pw"};
  server_.Start();
  r = post("/qzv/protocol/echo/a", "x");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(post("/qzv/protocol/echo/a", "x", {"-u", "alice:nope"}).status, 401);
  r = post("/qzv/protocol/echo/a", "x", {"-u", "alice:pw"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "path=a body=x user=alice");
  // The pages pass the same check.
  EXPECT_EQ(Curl(Port(), "/qzvWebSockets.js").status, 401);
  EXPECT_EQ(Curl(Port(), "/qzvWebSockets.js", {"-u", "alice:pw"}).status, 200);

  server_.UnRegisterProtocol(&echo);
  // After unregistering, the protocol's server link is cleared, and its name is no longer
  // answered.
  EXPECT_EQ(echo.Server(), nullptr);
  EXPECT_EQ(post("/qzv/protocol/echo/a", "x", {"-u", "alice:pw"}).status, 404);
}

// An answer that waits for the test: unregistering meanwhile waits for it to end.
class HeldProtocol : public TqzvWSProtocol_Server {
 public:
  HeldProtocol() : TqzvWSProtocol_Server("held") {}
  ~HeldProtocol() override {
    if (TqzvWSServer* s = Server()) s->UnRegisterProtocol(this);
  }
  std::string DoHTTPRequest(TqzvWSConnection*, const std::string&, const std::string&) override {
    // Tells the test the answer has started, then blocks until the test releases it.
    entered.set_value();
    leave.wait();
    answered = true;
    return "answered";
  }
  std::promise<void> entered;
  std::shared_future<void> leave;
  bool answered = false;  // set in the answer, read after UnRegister returned
};

TEST_F(Pages, UnRegisterWaitsForAPostInsideTheAnswer) {
  HeldProtocol held;
  std::promise<void> leave;
  // A shared future lets the answer wait on the test's own promise.
  held.leave = leave.get_future().share();
  server_.RegisterProtocol(&held);
  server_.Start();
  // Run on its own thread because the post blocks inside the answer until the test releases it.
  auto post = std::async(std::launch::async, [&] {
    return Curl(Port(), "/qzv/protocol/held", {"--data-binary", "x"});
  });
  held.entered.get_future().wait();
  auto unregister = std::async(std::launch::async, [&] { server_.UnRegisterProtocol(&held); });
  // Still blocked after 200 ms while the answer is held. Only then is the answer released, so that
  // unregister returns only after the answer ends.
  EXPECT_EQ(unregister.wait_for(200ms), std::future_status::timeout);
  leave.set_value();
  unregister.get();
  // Reading this after unregister returned relies on unregister having waited for the answer.
  EXPECT_TRUE(held.answered);
  const auto r = post.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "answered");
}

}  // namespace
}  // namespace qzv
