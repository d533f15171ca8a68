// Server-sent events against a real EventSource client (npm `eventsource`) and curl for the
// posts: the stream's opening, broadcasts, writes by GUID and pings reaching it as events,
// posts delivered to exactly the event stream they name, and both guarded by authentication.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Curl.h"
#include "EventRecorder.h"
#include "Process.h"
#include "qzvPlatform_Socket.h"
#include "qzvWebSocket_Server.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using test::Curl;

// The EventSource peer; each line is one JSON object.
class SseClient {
 public:
  explicit SseClient(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"node", test::SourceDir() + "/tests/peers/sse-client-peer.mjs",
                                  url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.Start(argv, test::SourceDir() + "/tests/peers");
  }
  std::string Next(std::chrono::milliseconds t = 10s) {
    auto line = proc_.ReadLine(t);
    return line ? *line : std::string("(nothing)");
  }
  // The GUID the server sent as the first message (data and event id alike).
  std::string Guid() {
    EXPECT_EQ(Next(), R"({"kind":"open"})");
    const std::string line = Next();
    const std::string key = R"("data":")";
    const size_t a = line.find(key);
    if (a == std::string::npos) return "(none: " + line + ")";
    const std::string guid = line.substr(a + key.size(), 32);
    EXPECT_EQ(line, R"({"kind":"message","data":")" + guid + R"(","id":")" + guid + R"("})");
    return guid;
  }

 private:
  test::ChildProcess proc_;
};

bool HaveNode() {
  return std::system("node --version >/dev/null 2>&1") == 0;
}

class Sse : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_CURL();
    if (!HaveNode()) {
      if (test::PeersRequired()) FAIL() << "node is required";
      GTEST_SKIP() << "node not installed";
    }
    server_.Bindings().push_back({"127.0.0.1", 0, platform::TIdIPVersion::Id_IPv4});
    server_.SetProtocols("chat");
    server_.FallBack().ServerSentEvents.Enabled = true;
    server_.OnConnect = [this](TqzvWSConnection* c) {
      ev_.Add("connect " + c->Guid() + " " + c->Protocol());
    };
    server_.OnDisconnect = [this](TqzvWSConnection* c, int32_t) {
      ev_.Add("disconnect " + c->Guid());
    };
    server_.OnMessage = [this](TqzvWSConnection* c, const std::string& t) {
      ev_.Add("message " + c->Guid() + " " + t);
    };
    server_.OnError = [this](TqzvWSConnection*, const std::string& e) { ev_.Add("error " + e); };
  }
  void TearDown() override { server_.Stop(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.BoundPort()) + path;
  }
  test::CurlResult Post(const std::string& guid, const std::string& body,
                        std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--data-binary", body, "-H", "Content-Type: text/plain"});
    return Curl(server_.BoundPort(), "/qzv/xhr/" + guid, extra);
  }
  test::EventRecorder ev_;
  TqzvWSServer server_;
};

TEST_F(Sse, StreamGetsBroadcastsWritesAndPingsAndPostsReachOnlyIt) {
  server_.Start();
  auto owned = std::make_unique<SseClient>(Url("/app/chat/events"));
  SseClient& client = *owned;
  const std::string guid = client.Guid();
  // The protocol is the spoken subprotocol the URL names.
  ASSERT_TRUE(ev_.WaitCount("connect " + guid + " chat", 1)) << ev_.Dump();

  // A WebSocket peer beside it: broadcasts reach both, posts only the stream.
  test::ChildProcess ws;
  ws.Start({"node", test::SourceDir() + "/tests/peers/ws-client-peer.js",
            "ws://127.0.0.1:" + std::to_string(server_.BoundPort()) + "/", "--protocols", "chat"},
           test::SourceDir() + "/tests/peers");
  ASSERT_TRUE(ws.WaitForLine("OPEN", 10s));
  ASSERT_TRUE(ev_.WaitCount("connect ", 2)) << ev_.Dump();
  std::string wsGuid;
  for (const auto& e : ev_.Events())
    if (e.rfind("connect ", 0) == 0 && e.find(guid) == std::string::npos) wsGuid = e.substr(8, 32);

  // Line ends inside a text become data lines: the client sees the text whole, no field of
  // the sender's making.
  // Both negotiated "chat": a broadcast names it.
  EXPECT_EQ(server_.Broadcast("two\nlines\r\nevent: forged\rend", "chat"), 2u);
  EXPECT_EQ(client.Next(), R"({"kind":"message","data":"two\nlines\nevent: forged\nend","id":""})");
  EXPECT_EQ(server_.BroadcastBinary("bytes", {"", "chat", "", ""}), 1u);  // not to the stream
  EXPECT_TRUE(server_.WriteData(guid, "to you"));
  EXPECT_EQ(client.Next(), R"({"kind":"message","data":"to you","id":""})");
  server_.Ping("p1");
  EXPECT_EQ(client.Next(), R"({"kind":"Ping","data":"p1"})");

  auto r = Post(guid, "from the page \xC3\xA9");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(ev_.WaitCount("message " + guid + " from the page \xC3\xA9", 1)) << ev_.Dump();
  // Refused: a WebSocket peer's GUID, an unknown one, a body that is no UTF-8 text.
  EXPECT_EQ(Post(wsGuid, "not for you").status, 404);
  EXPECT_EQ(Post(std::string(32, 'A'), "nobody").status, 404);
  EXPECT_EQ(Post(guid, "\xC3(").status, 400);
  EXPECT_EQ(ev_.Count("message "), 1u) << ev_.Dump();

  // The client's end is the connection's end.
  owned.reset();  // stops the client's process
  EXPECT_TRUE(ev_.WaitCount("disconnect " + guid, 1, 10s)) << ev_.Dump();
}

TEST_F(Sse, RetryAndGuidAreTheStreamsFirstBytes) {
  server_.FallBack().ServerSentEvents.Retry = 2500;
  server_.Start();
  auto s = platform::TcpSocket::Connect({"127.0.0.1", server_.BoundPort()});
  const std::string req = "GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n";
  s->Send(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.find("data: ") == std::string::npos || got.back() != '\n' ||
         got.substr(got.size() - 2) != "\n\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << got;
    s->Receive(got, 4096, 1000);
  }
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
  const std::string stream = got.substr(body + 4);
  ASSERT_EQ(stream.size(), std::string("retry: 2500\n\nid: \ndata: \n\n").size() + 64) << stream;
  const std::string guid = stream.substr(17, 32);
  EXPECT_EQ(stream, "retry: 2500\n\nid: " + guid + "\ndata: " + guid + "\n\n");
}

TEST_F(Sse, AuthenticationGuardsTheStreamAndEveryPost) {
  auto& auth = server_.Authentication();
  auth.Enabled = true;
  auth.AuthUsers = {"alice=pw:1", "bob=pw2"};
  server_.Start();
  {
    SseClient refused(Url("/events"));
    EXPECT_EQ(refused.Next(), R"({"kind":"error","code":401})");
    SseClient wrong(Url("/qzv/auth/url/alice/nope/events"));
    EXPECT_EQ(wrong.Next(), R"({"kind":"error","code":401})");
  }
  SseClient client(Url("/qzv/auth/url/alice/pw%3A1/events"));
  const std::string guid = client.Guid();
  ASSERT_TRUE(ev_.WaitCount("connect " + guid, 1)) << ev_.Dump();

  // No credentials, a wrong password, and another user's good credentials are all refused.
  auto r = Post(guid, "anonymous");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm="), std::string::npos) << r.headers;
  EXPECT_EQ(Post(guid, "wrong", {"-u", "alice:pw:2"}).status, 401);
  EXPECT_EQ(Post(guid, "not hers", {"-u", "bob:pw2"}).status, 404);
  EXPECT_EQ(Post(guid, "hello", {"-u", "alice:pw:1"}).status, 200);
  EXPECT_TRUE(ev_.WaitCount("message " + guid + " hello", 1)) << ev_.Dump();
  EXPECT_EQ(ev_.Count("message "), 1u) << ev_.Dump();
}

}  // namespace
}  // namespace qzv
