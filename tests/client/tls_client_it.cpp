// wss:// through the WebSocket client with each TLS engine against a Node `ws` server over
// HTTPS on loopback: echo, verification on and off, and the TLS handler events at connect.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ClientEvents.h"
#include "EventRecorder.h"
#include "Process.h"
#include "TlsPeers.h"
#include "qzvWebSocket_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using test::TestCerts;

using Events = test::EventRecorder;

// A function-local static: one TLS echo peer with server.crt, started on first use and shared by
// all tests in this file.
test::NodePeer& Peer() {
  static test::NodePeer peer(
      "ws-peer.js", {"--tls", TestCerts::Path("server.crt"), TestCerts::Path("server.key")});
  return peer;
}

// Each TEST_P below runs once per TLS I/O handler listed in the instantiation.
class ClientTLSEngines : public ::testing::TestWithParam<TwsTLSIOHandler> {};
INSTANTIATE_TEST_SUITE_P(Both, ClientTLSEngines,
                         ::testing::Values(TwsTLSIOHandler::iohOpenSSL,
                                           TwsTLSIOHandler::iohSChannel),
                         [](const auto& i) {
                           // The generator names the instances OpenSSL and SChannel.
                           return std::string(i.param == TwsTLSIOHandler::iohOpenSSL ? "OpenSSL"
                                                                                     : "SChannel");
                         });

TEST_P(ClientTLSEngines, EchoOverWssWithTheTestCA) {
  // tlsUndefined leaves the version range to the engine, while tls1_2 pins a single version. Both
  // must carry the echo.
  for (TwsTLSVersions v : {TwsTLSVersions::tlsUndefined, TwsTLSVersions::tls1_2}) {
    Events ev;
    TqzvWebSocketClient client;
    test::WireClient(client, ev);
    auto tls = client.TLSOptions();
    tls.SetIOHandler(GetParam());
    tls.SetVersion(v);
    tls.SetRootCertFile(TestCerts::Path("ca.crt"));
    client.SetTLSOptions(tls);
    client.SetURL(Peer().Url("/", "wss"));
    // TLS() already reports true from the wss scheme, before any connect.
    ASSERT_TRUE(client.TLS());
    ASSERT_TRUE(client.Connect(10000)) << ev.Dump();
    // A 100000-byte payload needs the 64-bit frame length and spans many TLS records.
    const std::string big(100000, 'x');
    client.WriteData("hello over tls");
    client.WriteData(big);
    EXPECT_TRUE(ev.WaitFor("message:hello over tls")) << ev.Dump();
    EXPECT_TRUE(ev.WaitFor("message:" + big)) << ev.Dump();
    client.SetActive(false);
    EXPECT_TRUE(ev.WaitFor("disconnect")) << ev.Dump();
  }
}

TEST_P(ClientTLSEngines, UntrustedServerIsRefusedUnlessVerificationIsOff) {
  for (bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "verify" : "no verify");
    Events ev;
    TqzvWebSocketClient client;
    test::WireClient(client, ev);
    auto tls = client.TLSOptions();
    tls.SetIOHandler(GetParam());
    tls.SetVerifyCertificate(verify);  // the test CA is not among the system's roots
    client.SetTLSOptions(tls);
    client.SetURL(Peer().Url("/", "wss"));
    // No root file is set here. With verification on, Connect must fail; with it off, it must
    // succeed.
    const bool up = client.Connect(10000);
    EXPECT_EQ(up, !verify) << ev.Dump();
    if (verify) {
      EXPECT_TRUE(ev.WaitFor("exception:")) << ev.Dump();
      // Each engine words its failure differently, and both strings are matched as prefixes. The
      // 1s wait is short because an exception event has already arrived.
      const std::string want = GetParam() == TwsTLSIOHandler::iohOpenSSL
                                   ? "exception:TLS handshake failed: certificate verify failed"
                                   : "exception:SChannel initialization error: "
                                     "CertVerifyCertificateChainPolicy.vStatus = ";
      EXPECT_TRUE(ev.WaitFor(want, 1s)) << ev.Dump();
    } else {
      client.WriteData("unchecked");
      EXPECT_TRUE(ev.WaitFor("message:unchecked")) << ev.Dump();
    }
    client.SetActive(false);
  }
}

TEST(ClientTLSEvents, GetHandlerAfterCreateAndVerifyPeerAtEveryConnect) {
  Events ev;
  TqzvWebSocketClient client;
  test::WireClient(client, ev);
  int gets = 0, afters = 0, verifies = 0;
  // The handler leaves the slot empty, so the options build the default handler. gets counts one
  // call per TLS connect.
  client.SSL().OnSSLGetHandler = [&](TqzvWSClient* s, TwsSSLHandler t,
                                     std::unique_ptr<TqzvWSSSLIOHandler>&) {
    EXPECT_EQ(s, &client);
    EXPECT_EQ(t, TwsSSLHandler::sslClient);
    ++gets;
  };
  // Called after the handler is built from the options; the handler holds the OpenSSL engine
  // because the options keep their default.
  client.SSL().OnSSLAfterCreateHandler = [&](TqzvWSClient*, TwsSSLHandler, TqzvWSSSLIOHandler& h) {
    ++afters;
    ASSERT_TRUE(h.OpenSSL);
  };
  // No root file is set, so verification fails on its own. Setting accept to true lets the connect
  // through anyway.
  client.SSL().OnSSLVerifyPeer = [&](TqzvWSClient*, const platform::Certificate&, bool ok, int32_t,
                                     int32_t, bool& accept) {
    ++verifies;
    accept = true;  // the application trusts this server itself
    (void)ok;
  };
  client.SetURL(Peer().Url("/", "wss"));  // default roots: only the event lets it in
  // Two rounds on one client show the handler is obtained afresh at every connect, so gets and
  // afters equal the round number.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(client.Connect(10000)) << ev.Dump();
    EXPECT_EQ(gets, round);
    EXPECT_EQ(afters, round);
    // Only "more than zero" is checked, as the hook may be called for each certificate in the
    // chain.
    EXPECT_GT(verifies, 0);
    client.SetActive(false);
    ASSERT_TRUE(client.Disconnect(5000));
  }
  // Back to plain ws:// on the same client: no TLS handler is asked for.
  test::NodePeer plain("ws-peer.js");
  client.SetURL(plain.Url("/"));
  ASSERT_TRUE(client.Connect(10000)) << ev.Dump();
  EXPECT_EQ(gets, 2);
  client.SetActive(false);
}

}  // namespace
}  // namespace qzv
