// ws:// and wss:// through every proxy kind against real proxies on loopback: tinyproxy (HTTP
// CONNECT, with and without Basic authentication), microsocks (SOCKS 5, with and without user
// name and password), danted (SOCKS 4) and a scripted Node SOCKS 4A proxy (no packaged one
// speaks 4A). Also refused credentials and the certificate of the wrong host through a tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientEvents.h"
#include "EventRecorder.h"
#include "Process.h"
#include "ProxyPeers.h"
#include "TlsPeers.h"
#include "qzvWebSocket_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using test::ProxyPeer;
using test::TestCerts;

using Events = test::EventRecorder;

// A function-local static, so one plain echo peer is started on first use and then shared by every
// test in this process. The credential tests also use it as their target.
test::NodePeer& PlainPeer() {
  static test::NodePeer peer("ws-peer.js");
  return peer;
}
// The echo peer for wss serves server.crt. Configure installs ca.crt as the root for every route,
// so this certificate is checked at the far end of the tunnel.
test::NodePeer& TlsPeer() {
  static test::NodePeer peer(
      "ws-peer.js", {"--tls", TestCerts::Path("server.crt"), TestCerts::Path("server.key")});
  return peer;
}
// This peer serves the wronghost certificate. The tunnel itself comes up, and only the client's
// certificate check can fail the connect.
test::NodePeer& WrongHostPeer() {
  static test::NodePeer peer(
      "ws-peer.js", {"--tls", TestCerts::Path("wronghost.crt"), TestCerts::Path("wronghost.key")});
  return peer;
}
// The Node script acts as the SOCKS 4A proxy itself. It is started with the user id qzv that the
// Socks4A route sends. Its output lines show which user and host each CONNECT named.
test::NodePeer& Socks4aPeer() {
  static test::NodePeer peer("socks4a-peer.js", {"--user", "qzv"});
  return peer;
}

// One value per proxy process. TinyAuth and MicroAuth run the same programs as their NoAuth
// neighbours but are started with credentials, so each gets a process of its own.
enum class Via { TinyNoAuth, TinyAuth, MicroNoAuth, MicroAuth, Dante, Socks4A };

// One parameter of the ProxyRoutes suite. name becomes the test name suffix, type is the protocol
// the client speaks, and user/password are what the client offers.
struct Route {
  const char* name;
  Via via;
  TwsProxy type;
  const char* user;
  const char* password;
};

// The same password is given both to the authenticated proxies ProxyFor starts and to the routes
// that must present it.
constexpr char kPassword[] = "pr0xy-s3cret";

// The SOCKS 4A route sends a user id but an empty password, since a SOCKS 4 request carries a user
// id field and no password.
const Route kRoutes[] = {
    {"HttpConnect", Via::TinyNoAuth, TwsProxy::pxyHTTP, "", ""},
    {"HttpConnectBasic", Via::TinyAuth, TwsProxy::pxyHTTP, "qzv", kPassword},
    {"Socks5", Via::MicroNoAuth, TwsProxy::pxySocks5, "", ""},
    {"Socks5UserPassword", Via::MicroAuth, TwsProxy::pxySocks5, "qzv", kPassword},
    {"Socks4", Via::Dante, TwsProxy::pxySocks4, "", ""},
    {"Socks4A", Via::Socks4A, TwsProxy::pxySocks4A, "qzv", ""},
};

// The proxy of a route, started once per test process; nullptr when its program is missing.
ProxyPeer* ProxyFor(Via via) {
  // Proxies are created lazily, one per Via, and live until the process ends; the mutex serialises
  // the look-up-and-create.
  static std::mutex m;
  static std::map<Via, std::unique_ptr<ProxyPeer>> peers;
  std::lock_guard l(m);
  // operator[] inserts an empty pointer on the first ask. When the program is missing the slot
  // stays empty, so every later call checks HaveProgram again and again returns nullptr.
  auto& p = peers[via];
  if (!p) {
    ProxyPeer::Kind kind = via == Via::Dante ? ProxyPeer::Kind::Dante
                           : (via == Via::TinyNoAuth || via == Via::TinyAuth)
                               ? ProxyPeer::Kind::Tinyproxy
                               : ProxyPeer::Kind::Microsocks;
    if (!test::HaveProgram(ProxyPeer::Program(kind))) return nullptr;
    // Only the two Auth values start their proxy with credentials; the others get empty strings.
    const bool auth = via == Via::TinyAuth || via == Via::MicroAuth;
    p = std::make_unique<ProxyPeer>(kind, auth ? "qzv" : "", auth ? kPassword : "");
  }
  return p.get();
}

// The proxy port of a route, or 0 when the proxy is missing.
uint16_t ProxyPort(Via via) {
  // The SOCKS 4A route never goes through ProxyFor, because its proxy is the Node peer rather than
  // an installed program.
  if (via == Via::Socks4A) return Socks4aPeer().Port();
  ProxyPeer* p = ProxyFor(via);
  return p ? p->Port() : 0;
}

// Used only in skip and failure messages. The final return covers an enum value outside the listed
// cases.
std::string ProgramOf(Via via) {
  switch (via) {
    case Via::TinyNoAuth:
    case Via::TinyAuth:
      return "tinyproxy";
    case Via::MicroNoAuth:
    case Via::MicroAuth:
      return "microsocks";
    case Via::Dante:
      return "danted";
    case Via::Socks4A:
      return "node";
  }
  return "";
}

// The password is passed apart from the Route, so the credential tests can send a wrong one under
// the route's user. ca.crt is set as root for both ws and wss.
void Configure(TqzvWebSocketClient& client, const Route& r, uint16_t proxyPort,
               const std::string& password) {
  TqzvWSProxy_Options p;
  p.SetEnabled(true);
  p.SetHost("127.0.0.1");
  p.SetPort(proxyPort);
  p.SetProxyType(r.type);
  p.SetUsername(r.user);
  p.SetPassword(password);
  client.SetProxy(p);
  // auto deduces a value here, so tls is a copy; SetTLSOptions is what makes the changed root file
  // take effect.
  auto tls = client.TLSOptions();
  tls.SetRootCertFile(TestCerts::Path("ca.crt"));
  client.SetTLSOptions(tls);
}

class ProxyRoutes : public ::testing::TestWithParam<Route> {
 protected:
  // Returns 0 when the route's proxy program is missing.
  uint16_t Port() { return ProxyPort(GetParam().via); }
};

// The generator names each instance by its route, for example
// Each/ProxyRoutes.EchoOverWsAndWss/Socks5.
INSTANTIATE_TEST_SUITE_P(Each, ProxyRoutes, ::testing::ValuesIn(kRoutes),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_P(ProxyRoutes, EchoOverWsAndWss) {
  const Route& r = GetParam();
  const uint16_t proxyPort = Port();
  // A missing proxy skips the test, unless PeersRequired is set, in which case the ASSERT turns
  // the skip into a failure.
  if (proxyPort == 0) {
    ASSERT_FALSE(test::PeersRequired()) << ProgramOf(r.via) << " is missing";
    GTEST_SKIP() << ProgramOf(r.via) << " is not installed";
  }
  // SOCKS 4A sends the name for the proxy to resolve; the others get the address.
  const std::string host = r.via == Via::Socks4A ? "localhost" : "127.0.0.1";
  // Each route is run twice, first ws and then wss, each time with a fresh client and recorder so
  // events from one round can't satisfy the other.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Events ev;
    TqzvWebSocketClient client;
    test::WireClient(client, ev);
    test::NodePeer& peer = tls ? TlsPeer() : PlainPeer();
    client.SetURL(std::string(tls ? "wss" : "ws") + "://" + host + ":" +
                  std::to_string(peer.Port()) + "/");
    Configure(client, r, proxyPort, r.password);
    ASSERT_TRUE(client.Connect(10000)) << ev.Dump();
    // At 70000 bytes the payload is above 65535, so its frame needs the 64-bit length field, and
    // the proxy must carry a message larger than one small write.
    const std::string big(70000, 'p');
    client.WriteData("through the proxy");
    client.WriteData(big);
    EXPECT_TRUE(ev.WaitFor("message:through the proxy")) << ev.Dump();
    EXPECT_TRUE(ev.WaitFor("message:" + big)) << ev.Dump();
    client.SetActive(false);
    EXPECT_TRUE(ev.WaitFor("disconnect")) << ev.Dump();
    // Only the 4A peer reports what it was asked for. Finding "CONNECT qzv localhost:<port>" shows
    // the user id and the host name, not an address, crossed the proxy.
    if (r.via == Via::Socks4A) {
      auto line = Socks4aPeer().Process().WaitForLine(
          "CONNECT qzv localhost:" + std::to_string(peer.Port()), 10s);
      EXPECT_TRUE(line.has_value()) << "the SOCKS 4A proxy did not get the host name";
    }
  }
}

TEST_P(ProxyRoutes, CertificateOfAnotherHostIsRefusedThroughTheTunnel) {
  const Route& r = GetParam();
  const uint16_t proxyPort = Port();
  // Unlike the echo test, a missing proxy is skipped here even when peers are required.
  if (proxyPort == 0) GTEST_SKIP() << ProgramOf(r.via) << " is not installed";
  const std::string host = r.via == Via::Socks4A ? "localhost" : "127.0.0.1";
  Events ev;
  TqzvWebSocketClient client;
  test::WireClient(client, ev);
  client.SetURL("wss://" + host + ":" + std::to_string(WrongHostPeer().Port()) + "/");
  Configure(client, r, proxyPort, r.password);
  // The tunnel is built but the TLS handshake inside it fails on the host name, so Connect returns
  // false and the exception text is matched.
  EXPECT_FALSE(client.Connect(10000)) << ev.Dump();
  EXPECT_TRUE(ev.WaitFor("exception:TLS handshake failed")) << ev.Dump();
  client.SetActive(false);
}

TEST(ProxyCredentials, WrongPasswordIsRefusedAndNeverShown) {
  // error is a prefix. "HTTP/1.0 40" matches any 40x status line and "status 0x" matches any
  // status byte, so the exact code the proxy picks doesn't matter.
  struct Case {
    Via via;
    TwsProxy type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Via::TinyAuth, TwsProxy::pxyHTTP,
       "exception:The proxy refused the credentials: HTTP/1.0 40"},
      {Via::MicroAuth, TwsProxy::pxySocks5,
       "exception:The proxy refused the credentials: status 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ProgramOf(c.via));
    ProxyPeer* p = ProxyFor(c.via);
    // A missing program skips only its own case; continue lets the other proxy still be tried.
    if (!p) {
      ASSERT_FALSE(test::PeersRequired()) << ProgramOf(c.via) << " is missing";
      continue;
    }
    Events ev;
    TqzvWebSocketClient client;
    test::WireClient(client, ev);
    client.SetURL(PlainPeer().Url());
    // Configure reads only type and user from this Route; the name stays empty.
    const Route r{"", c.via, c.type, "qzv", ""};
    // The wrong password contains "Pa55word", which is then searched for in the whole event dump.
    // The refusal must be reported without echoing what was sent.
    Configure(client, r, p->Port(), "not-the-Pa55word");
    EXPECT_FALSE(client.Connect(10000)) << ev.Dump();
    EXPECT_TRUE(ev.WaitFor(c.error)) << ev.Dump();
    EXPECT_EQ(ev.Dump().find("Pa55word"), std::string::npos) << ev.Dump();
    client.SetActive(false);
  }
}

// microsocks is started with credentials while the client offers none, so the SOCKS 5 method
// negotiation fails before any connect request.
TEST(ProxyCredentials, NoCredentialsForAProxyThatWantsThem) {
  ProxyPeer* p = ProxyFor(Via::MicroAuth);
  if (!p) GTEST_SKIP() << "microsocks is not installed";
  Events ev;
  TqzvWebSocketClient client;
  test::WireClient(client, ev);
  client.SetURL(PlainPeer().Url());
  const Route r{"", Via::MicroAuth, TwsProxy::pxySocks5, "", ""};
  Configure(client, r, p->Port(), "");
  EXPECT_FALSE(client.Connect(10000)) << ev.Dump();
  EXPECT_TRUE(ev.WaitFor("exception:The proxy accepts none of the offered authentication methods."))
      << ev.Dump();
  client.SetActive(false);
}

}  // namespace
}  // namespace qzv
