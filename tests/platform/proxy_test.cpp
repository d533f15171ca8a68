// The proxy tunnel negotiation: the request bytes of each kind, the answers a proxy may give
// (refusals, malformed and oversized answers, unknown SOCKS versions and address types), and the
// tunnel over a socketpair against a scripted proxy that writes canned answers.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvPlatform_Proxy.h"
#include "qzvPlatform_Socket.h"

namespace qzv::platform {
namespace {

using namespace std::string_literals;

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EIdProxyError& e) {
    return e.what();
  }
  return "(no EIdProxyError)";
}

TEST(ProxyRequest, HttpConnectCarriesTheTargetAndBasicProxyAuthorization) {
  EXPECT_EQ(BuildHttpConnectRequest("example.org", 443, "", ""),
            "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
  EXPECT_EQ(BuildHttpConnectRequest("::1", 8080, "Aladdin", "open sesame"),
            "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_EQ(HttpConnectAuthority("[::1]", 80), "[::1]:80");
}

TEST(ProxyRequest, TargetsAndCredentialsThatCannotBeSentAreRefusedWithoutEchoingSecrets) {
  for (const std::string& host :
       {"a b"s, "a\r\nX: y"s, "evil/"s, "user@host"s, ""s, "a:b"s, "h\xC3\xA9"s}) {
    SCOPED_TRACE(host);
    EXPECT_THROW(HttpConnectAuthority(host, 80), EIdProxyError);
  }
  const std::string e1 = ErrorOf([] { BuildHttpConnectRequest("h", 1, "us:er", "s3cret-pw"); });
  EXPECT_NE(e1.find("user name or password"), std::string::npos) << e1;
  const std::string e2 = ErrorOf([] { BuildSocks5Auth("user", std::string(256, 'p')); });
  EXPECT_EQ(e2.find("ppp"), std::string::npos) << e2;
  EXPECT_THROW(BuildSocks5Auth(std::string(256, 'u'), "pw"), EIdProxyError);
  EXPECT_THROW(BuildSocks4Request(std::nullopt, "host", 80, "us\0er"s), EIdProxyError);
  EXPECT_THROW(BuildSocks5Connect(std::string(256, 'h'), 80), EIdProxyError);
}

TEST(ProxyRequest, SocksRequestBytes) {
  EXPECT_EQ(BuildSocks4Request(std::array<uint8_t, 4>{127, 0, 0, 1}, "ignored", 0x1F90, "bob"),
            "\x04\x01\x1F\x90\x7F\x00\x00\x01"s
            "bob\0"s);
  EXPECT_EQ(BuildSocks4Request(std::nullopt, "example.org", 80, ""),
            "\x04\x01\x00\x50\x00\x00\x00\x01\x00"s
            "example.org\0"s);
  EXPECT_EQ(BuildSocks5Greeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(BuildSocks5Greeting(true), "\x05\x02\x00\x02"s);
  EXPECT_EQ(BuildSocks5Auth("u", "pw"), "\x01\x01u\x02pw"s);
  EXPECT_EQ(BuildSocks5Connect("10.1.2.3", 443), "\x05\x01\x00\x01\x0A\x01\x02\x03\x01\xBB"s);
  EXPECT_EQ(BuildSocks5Connect("[::1]", 80),
            "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s);
  EXPECT_EQ(BuildSocks5Connect("ab.c", 80),
            "\x05\x01\x00\x03\x04"
            "ab.c\x00\x50"s);
}

TEST(ProxyAnswer, HttpHeaderBlockEndAndBound) {
  struct Case {
    std::string data;
    size_t max;
    std::optional<size_t> end;  // nullopt: incomplete
    bool throws;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", 100, 19, false},
      {"HTTP/1.1 200 OK\r\n\r\nXYZ", 100, 19, false},
      {"HTTP/1.0 200 OK\n\n", 100, 17, false},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", 100, std::nullopt, false},
      {"HTTP/1.1 200 OK\r\n\r", 100, std::nullopt, false},
      {"HTTP/1.1 200 OK\r\n\r\n", 19, 19, false},
      {"HTTP/1.1 200 OK\r\n\r\n", 18, std::nullopt, true},
      {std::string(70000, 'x'), 65536, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40));
    if (c.throws) {
      const std::string e = ErrorOf([&] { FindHttpAnswerEnd(c.data, c.max); });
      EXPECT_EQ(e, "The proxy answer is larger than " + std::to_string(c.max) + " bytes.");
    } else {
      EXPECT_EQ(FindHttpAnswerEnd(c.data, c.max), c.end);
    }
  }
}

TEST(ProxyAnswer, HttpStatusLine) {
  std::string line;
  EXPECT_EQ(ParseHttpProxyStatus("HTTP/1.1 200 Connection established\r\n\r\n", line), 200);
  EXPECT_EQ(line, "HTTP/1.1 200 Connection established");
  EXPECT_EQ(ParseHttpProxyStatus("HTTP/1.0 407\r\n\r\n", line), 407);
  for (const char* bad : {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n",
                          "HTTP/2 200\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseHttpProxyStatus(bad, line), EIdProxyError);
  }
}

TEST(ProxyAnswer, SocksRepliesTable) {
  struct Case {
    std::function<void()> check;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {[] { CheckSocks4Reply("\x00\x5A\x00\x00\x00\x00\x00\x00"s); }, ""},
      {[] { CheckSocks4Reply("\x00\x5B\x00\x00\x00\x00\x00\x00"s); },
       "The SOCKS proxy refused the tunnel: 0x5B (request rejected or failed)."},
      {[] { CheckSocks4Reply("\x05\x5A\x00\x00\x00\x00\x00\x00"s); },
       "The proxy answered with an unknown SOCKS version 0x05."},
      {[] { ParseSocks5Method("\x05\xFF"s, true); },
       "The proxy accepts none of the offered authentication methods."},
      {[] { ParseSocks5Method("\x05\x02"s, false); },
       "The proxy chose an authentication method that was not offered: 0x02."},
      {[] { ParseSocks5Method("\x04\x00"s, false); },
       "The proxy answered with an unknown SOCKS version 0x04."},
      {[] { CheckSocks5AuthReply("\x01\x01"s); },
       "The proxy refused the credentials: status 0x01."},
      {[] { CheckSocks5AuthReply("\x01\x00"s); }, ""},
      {[] { Socks5ReplyLength("\x04\x00\x00\x01\x00"s); },
       "The proxy answered with an unknown SOCKS version 0x04."},
      {[] { Socks5ReplyLength("\x05\x00\x00\x07\x00"s); },
       "The proxy answered with an unknown SOCKS address type 0x07."},
      {[] { Socks5ReplyLength("\x05\x05\x00\x00\x00"s); },
       "The SOCKS proxy refused the tunnel: 0x05 (connection refused)."},
      {[] { CheckSocks5Reply("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s); },
       "The SOCKS proxy refused the tunnel: 0x02 (connection not allowed by ruleset)."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string e = ErrorOf(cases[i].check);
    EXPECT_EQ(e, cases[i].error.empty() ? "(no EIdProxyError)" : cases[i].error);
  }
  EXPECT_EQ(Socks5ReplyLength("\x05\x00\x00\x01\x7F"s), 10u);
  EXPECT_EQ(Socks5ReplyLength("\x05\x00\x00\x04\x00"s), 22u);
  EXPECT_EQ(Socks5ReplyLength("\x05\x00\x00\x03\x09"s), 16u);
}

// A scripted proxy on the other end of a socketpair: reads the expected request (in whatever
// pieces it comes), writes each answer after the request part it belongs to, records what it
// received, and closes its end when the script is done, as a proxy that gives up.
class ScriptedProxy {
 public:
  struct Step {
    size_t expect;       // bytes of request to read first
    std::string answer;  // then written
  };
  ScriptedProxy(std::unique_ptr<TcpSocket> s, std::vector<Step> steps, bool closeAtEnd = true)
      : sock_(std::move(s)), thread_([this, steps, closeAtEnd] {
          try {
            for (const auto& step : steps) {
              const size_t want = received_.size() + step.expect;
              while (received_.size() < want)
                sock_->Receive(received_, want - received_.size(), 10000);
              if (!step.answer.empty())
                sock_->Send(
                    {reinterpret_cast<const uint8_t*>(step.answer.data()), step.answer.size()});
            }
          } catch (const std::exception&) {
          }
          if (closeAtEnd) sock_->Close();
        }) {}
  ~ScriptedProxy() { Join(); }
  // What the proxy received; waits for the script to end.
  const std::string& Received() {
    Join();
    return received_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<TcpSocket> sock_;
  std::string received_;  // written by the script thread only, read after Join
  std::thread thread_;
};

std::string Drain(ByteStream& s, size_t n) {
  std::string out;
  while (out.size() < n) s.Receive(out, n - out.size(), 10000);
  return out;
}

TEST(ProxyTunnel, HttpBytesAfterTheAnswerReachTheReaderOfTheTunnel) {
  auto [a, b] = SocketPair();
  const std::string req = BuildHttpConnectRequest("t.example", 81, "u", "p");
  ScriptedProxy proxy(std::move(b), {{req.size(), "HTTP/1.1 200 OK\r\nVia: x\r\n\r\nEARLY"}},
                      false);
  ProxyTunnelOptions o;
  o.username = "u";
  o.password = "p";
  o.timeoutMs = 10000;
  ByteStreamPtr tunnel = OpenProxyTunnel(std::move(a), o, "t.example", 81);
  EXPECT_TRUE(tunnel->HasPending());
  EXPECT_EQ(Drain(*tunnel, 5), "EARLY");
  EXPECT_EQ(proxy.Received(), req);
}

TEST(ProxyTunnel, RefusalsAndBrokenAnswersFailTheTunnel) {
  struct Case {
    const char* name;
    ProxyKind kind;
    bool withUser;
    std::vector<ScriptedProxy::Step> steps;
    std::string error;
  };
  const std::string http = BuildHttpConnectRequest("127.0.0.1", 1, "", "");
  const std::string httpAuth = BuildHttpConnectRequest("127.0.0.1", 1, "user", "pa55word");
  const std::string s4 = BuildSocks4Request(std::array<uint8_t, 4>{127, 0, 0, 1}, "", 1, "");
  const std::string s5g = BuildSocks5Greeting(false);
  const std::string s5c = BuildSocks5Connect("127.0.0.1", 1);
  const std::vector<Case> cases = {
      {"http 403",
       ProxyKind::HTTP,
       false,
       {{http.size(), "HTTP/1.1 403 Forbidden\r\n\r\n"}},
       "The proxy refused the tunnel: HTTP/1.1 403 Forbidden"},
      {"http 407 no user",
       ProxyKind::HTTP,
       false,
       {{http.size(), "HTTP/1.1 407 Proxy Auth\r\n\r\n"}},
       "The proxy requires authentication: HTTP/1.1 407 Proxy Auth"},
      {"http 407 with user",
       ProxyKind::HTTP,
       true,
       {{httpAuth.size(), "HTTP/1.1 407 Proxy Auth\r\n\r\n"}},
       "The proxy refused the credentials: HTTP/1.1 407 Proxy Auth"},
      {"http endless header",
       ProxyKind::HTTP,
       false,
       {{http.size(), "HTTP/1.1 200 OK\r\n" + std::string(2000, 'h')}},
       "The proxy answer is larger than 1024 bytes."},
      {"http closes",
       ProxyKind::HTTP,
       false,
       {{http.size(), ""}},
       "The proxy closed the connection before the tunnel was open."},
      {"socks4 unknown version",
       ProxyKind::Socks4,
       false,
       {{s4.size(), "\x07\x5A\0\0\0\0\0\0"s}},
       "The proxy answered with an unknown SOCKS version 0x07."},
      {"socks5 unknown address type",
       ProxyKind::Socks5,
       false,
       {{s5g.size(), "\x05\x00"s}, {s5c.size(), "\x05\x00\x00\x09\x00\x00\x00\x00\x00\x00"s}},
       "The proxy answered with an unknown SOCKS address type 0x09."},
      {"socks5 host unreachable",
       ProxyKind::Socks5,
       false,
       {{s5g.size(), "\x05\x00"s}, {s5c.size(), "\x05\x04\x00\x01\0\0\0\0\0\0"s}},
       "The SOCKS proxy refused the tunnel: 0x04 (host unreachable)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    ScriptedProxy proxy(std::move(b), c.steps);
    ProxyTunnelOptions o;
    o.kind = c.kind;
    o.maxAnswerBytes = 1024;
    o.timeoutMs = 10000;
    if (c.withUser) {
      o.username = "user";
      o.password = "pa55word";
    }
    const std::string e = ErrorOf([&] { OpenProxyTunnel(std::move(a), o, "127.0.0.1", 1); });
    EXPECT_EQ(e, c.error);
    EXPECT_EQ(e.find("pa55word"), std::string::npos);
  }
}

TEST(ProxyTunnel, SilentProxyFailsAtTheDeadline) {
  auto [a, b] = SocketPair();
  ProxyTunnelOptions o;
  o.kind = ProxyKind::Socks5;
  o.timeoutMs = 50;
  EXPECT_EQ(ErrorOf([&] { OpenProxyTunnel(std::move(a), o, "t", 1); }),
            "The proxy did not answer in time.");
}

}  // namespace
}  // namespace qzv::platform
