// The client's handshake functions against real servers on loopback: a Node `ws` server (accept
// key, subprotocol choice, extension answer, what its HTTP parser makes of our request) and a
// scripted HTTP peer (status errors, redirects, wrong keys, a header block without end).
// A plain socket carries the bytes; the request text and every decision come from the client's
// pure functions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Client_Handshake.h"
#include "qzvWebSocket_Client_URL.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

class Socket {
 public:
  Socket(const std::string& ip, uint16_t port) {
    bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) throw std::runtime_error("connect");
  }
  ~Socket() { ::close(fd_); }
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      off += static_cast<size_t>(n);
    }
  }
  // Some received bytes; empty at the peer's close or at the deadline.
  std::string Receive(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

// What the read thread does with the answer: feeds received bytes to the reader until the
// header block is complete; returns the bytes that followed it (the first frames).
struct Answer {
  TqzvWSHandshakeReader reader;
  std::string after;
  size_t received = 0;
};

void ReadAnswer(Socket& s, Answer& a) {
  while (!a.reader.Complete()) {
    std::string bytes = s.Receive();
    if (bytes.empty()) throw std::runtime_error("no complete answer");
    a.received += bytes.size();
    size_t used = a.reader.Feed(bytes);
    a.after += bytes.substr(used);
  }
}

struct Request {
  std::string host = "127.0.0.1";
  int port = 0;
  TqzvWSOptionsClient options;
  TqzvWSAuthenticationClient_Options auth;
  std::string protocols;
  std::vector<std::string> extensions;
  std::string key = NewClientKey();

  std::string Text() const {
    return HandshakeRequestText(
        BuildHandshakeRequest(host, port, options, auth, protocols, extensions, key));
  }
};

// One masked text frame with a zero masking key (the payload goes as it is).
std::string MaskedText(const std::string& text) {
  std::string f = "\x81";
  f += static_cast<char>(0x80 | text.size());
  f += std::string(4, '\0');
  return f + text;
}

// The payload of the first unmasked text frame in bytes (reading more when needed).
std::string ReadTextFrame(Socket& s, std::string bytes) {
  for (;;) {
    if (bytes.size() >= 2) {
      size_t len = static_cast<uint8_t>(bytes[1]) & 0x7F, head = 2;
      if (len == 126 && bytes.size() >= 4) {
        len = (static_cast<uint8_t>(bytes[2]) << 8) | static_cast<uint8_t>(bytes[3]);
        head = 4;
      }
      if (len < 126 || head == 4)
        if (bytes.size() >= head + len) return bytes.substr(head, len);
    }
    std::string more = s.Receive();
    if (more.empty()) return {};
    bytes += more;
  }
}

// Starts a Node peer; without Node (and unless peers are required) the test is skipped.
bool StartPeer(std::optional<test::NodePeer>& peer, const std::string& script,
               const std::vector<std::string>& args = {}) {
  try {
    peer.emplace(script, args);
    return true;
  } catch (const std::exception&) {
    if (test::PeersRequired()) throw;
    return false;
  }
}

#define START_PEER(peer, ...)                  \
  std::optional<test::NodePeer> peer;          \
  if (!StartPeer(peer, __VA_ARGS__))           \
    GTEST_SKIP() << "node peer not available"; \
  else                                         \
    (void)0

TEST(HandshakeWithNodeWs, AcceptsAnswerWithChosenSubprotocolAndDeflate) {
  START_PEER(peer, "ws-peer.js", {"--protocols", "v11.stomp,chat", "--deflate"});
  Request req;
  req.port = peer->Port();
  req.protocols = "v12.stomp,v11.stomp,v10.stomp";
  req.extensions = {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"};
  Socket s("127.0.0.1", peer->Port());
  s.Send(req.Text());
  Answer a;
  ReadAnswer(s, a);
  TqzvWSHandShakeClient hs(a.reader.Lines());
  auto r = CheckHandshakeAnswer(hs, req.key, req.protocols, false, req.extensions);
  EXPECT_EQ(r.Outcome, TwsHandshakeOutcome::hsAccepted);
  EXPECT_EQ(r.Protocol, "v11.stomp");
  EXPECT_EQ(r.Extensions.rfind("permessage-deflate", 0), 0u) << r.Extensions;
  EXPECT_EQ(a.after, "");
  // The same answer to a request that offered nothing is refused.
  EXPECT_THROW(CheckHandshakeAnswer(hs, req.key, req.protocols, false), TqzvWSException);
}

TEST(HandshakeWithNodeWs, ServerParsesOurHeadersAsWritten) {
  START_PEER(peer, "ws-peer.js", {"--protocols", "v10.stomp"});
  Request req;
  req.port = peer->Port();
  req.options.SetParameters("/chat?room=1");
  req.options.SetOrigin("http://app.example");
  req.protocols = "v12.stomp,v11.stomp,v10.stomp";
  req.auth.SetEnabled(true);
  req.auth.SetUser("Aladdin");
  req.auth.SetPassword("open sesame");
  req.auth.Basic().SetEnabled(true);
  Socket s("127.0.0.1", peer->Port());
  s.Send(req.Text());
  Answer a;
  ReadAnswer(s, a);
  auto r =
      CheckHandshakeAnswer(TqzvWSHandShakeClient(a.reader.Lines()), req.key, req.protocols, false);
  EXPECT_EQ(r.Protocol, "v10.stomp");
  s.Send(MaskedText("!headers"));
  std::string headers = ReadTextFrame(s, a.after);
  EXPECT_NE(headers.find("\"host\":\"127.0.0.1:" + std::to_string(peer->Port()) + "\""),
            std::string::npos)
      << headers;
  EXPECT_NE(headers.find("\"origin\":\"http://app.example\""), std::string::npos) << headers;
  EXPECT_NE(headers.find("\"authorization\":\"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\""),
            std::string::npos)
      << headers;
  EXPECT_NE(headers.find("\"sec-websocket-protocol\":\"v12.stomp,v11.stomp,v10.stomp\""),
            std::string::npos)
      << headers;
}

TEST(HandshakeWithNodeWs, IPv6HostLineInBrackets) {
  START_PEER(peer, "ws-peer.js", {"--host", "::1"});
  Request req;
  req.host = "::1";
  req.port = peer->Port();
  req.auth.SetEnabled(true);
  req.auth.URL().SetEnabled(false);
  req.auth.Token().SetEnabled(true);
  req.auth.Token().SetAuthToken("abc.def");
  std::unique_ptr<Socket> s;
  try {
    s = std::make_unique<Socket>("::1", peer->Port());
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  s->Send(req.Text());
  Answer a;
  ReadAnswer(*s, a);
  CheckHandshakeAnswer(TqzvWSHandShakeClient(a.reader.Lines()), req.key, "", false);
  s->Send(MaskedText("!headers"));
  std::string headers = ReadTextFrame(*s, a.after);
  EXPECT_NE(headers.find("\"host\":\"[::1]:" + std::to_string(peer->Port()) + "\""),
            std::string::npos)
      << headers;
  EXPECT_NE(headers.find("\"origin\":\"[::1]\""), std::string::npos) << headers;
  EXPECT_NE(headers.find("\"authorization\":\"Bearer abc.def\""), std::string::npos) << headers;
}

// ---- the scripted peer ----

class ScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!StartPeer(peer_, "http-peer.js")) GTEST_SKIP() << "node peer not available";
  }
  // Sends the request for path and returns the parsed answer's check, or throws its error.
  TqzvWSHandshakeResult Run(const std::string& path, const std::string& protocols = "",
                            bool follow = false) {
    Request req;
    req.port = peer_->Port();
    req.options.SetParameters(path);
    req.protocols = protocols;
    Socket s("127.0.0.1", peer_->Port());
    s.Send(req.Text());
    Answer a;
    ReadAnswer(s, a);
    return CheckHandshakeAnswer(TqzvWSHandShakeClient(a.reader.Lines()), req.key, protocols,
                                follow);
  }
  std::string ErrorOf(const std::string& path, const std::string& protocols = "") {
    try {
      Run(path, protocols);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(accepted)";
  }
  std::optional<test::NodePeer> peer_;
};

TEST_F(ScriptedPeer, CorrectUpgradeIsAccepted) {
  EXPECT_EQ(Run("/proto?name=V11.STOMP", "v12.stomp,v11.stomp").Protocol, "V11.STOMP");
  EXPECT_EQ(Run("/echo").Outcome, TwsHandshakeOutcome::hsAccepted);
}

TEST_F(ScriptedPeer, FailuresWithTheirMessages) {
  EXPECT_EQ(ErrorOf("/ok"), "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]");
  EXPECT_EQ(ErrorOf("/nothing"),
            "Error Decoding Header: Switching Protocols [HTTP/1.1 404 Not Found]");
  EXPECT_EQ(ErrorOf("/bad-accept"), "Handshake Error: Invalid Accept Key");
  EXPECT_EQ(ErrorOf("/no-proto", "v12.stomp"), "Protocol not supported .");
  EXPECT_EQ(ErrorOf("/proto?name=mqtt", "v12.stomp"), "Protocol not supported mqtt.");
  EXPECT_EQ(ErrorOf("/302?to=ws://127.0.0.1:1/x"), "Redirect to: ws://127.0.0.1:1/x");
}

TEST_F(ScriptedPeer, RedirectsAreFollowedUnlessTheyDowngrade) {
  for (const char* code : {"301", "302", "307"}) {
    auto r = Run(std::string("/") + code + "?to=ws://127.0.0.1:1/next", "", true);
    EXPECT_EQ(r.Outcome, TwsHandshakeOutcome::hsRedirect) << code;
    EXPECT_EQ(r.Location, "ws://127.0.0.1:1/next") << code;
    // From a plaintext connection the client goes on; from a TLS one it refuses.
    EXPECT_EQ(ResolveClientRedirect({"127.0.0.1", 80, false, true}, r.Location, 0), r.Location);
    EXPECT_THROW(ResolveClientRedirect({"127.0.0.1", 443, true, true}, r.Location, 0),
                 TqzvWSException);
  }
}

TEST_F(ScriptedPeer, EndlessHeaderBlockStopsAtTheBound) {
  Request req;
  req.port = peer_->Port();
  req.options.SetParameters("/huge");
  Socket s("127.0.0.1", peer_->Port());
  s.Send(req.Text());
  Answer a;
  try {
    ReadAnswer(s, a);
    FAIL() << "header block accepted";
  } catch (const TqzvWSException& e) {
    EXPECT_EQ(e.Message(), "Handshake Error: Header block too large");
  }
  // The reader gave up within one receive of the bound, long before the 3 MB the peer sends.
  EXPECT_LT(a.received, kMaxHandshakeHeaderBytes + 16384 * 2);
}

}  // namespace
}  // namespace qzv
