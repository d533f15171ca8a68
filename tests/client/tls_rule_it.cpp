// The rule that gives a client its TLS handler at every connect: which engine the options
// choose, what each engine is given, the application's own handler, and the verification and
// password hooks, checked by connecting through the handler to real TLS servers on loopback.
#include <gtest/gtest.h>

#include "TlsPeers.h"
#include "qzvPlatform_Socket.h"
#include "qzvWebSocket_Client_TLS.h"

namespace qzv {
namespace {

using platform::TlsVersion;
using test::OpenSslServer;
using test::TestCerts;

platform::ByteStreamPtr Connect(TqzvWSSSLIOHandler& h, uint16_t port,
                                const std::string& host = "127.0.0.1") {
  platform::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.connectTimeoutMs = 5000;
  return h.LayerFactory()(platform::TcpSocket::Connect(o), host, port);
}

// ConnectTimeout 5000 with no ReadTimeout; the first test expects this 5000 back as
// HandshakeTimeout.
TqzvWSTLSConnectInfo Info() {
  TqzvWSTLSConnectInfo i;
  i.Host = "127.0.0.1";
  i.ConnectTimeout = 5000;
  return i;
}

TEST(ClientTLSRule, TheOptionsChooseAndConfigureTheEngine) {
  TqzvWSClientTLS rule;
  TqzvWSTLS_Options o;
  // Defaults: the OpenSSL-based handler, verifying, the library's default version range.
  auto h = rule.ObtainHandler(o, Info());
  ASSERT_TRUE(h->OpenSSL);
  EXPECT_FALSE(h->SChannel);
  // Three defaults are checked: verification is on, the version is Undefined (the engine's own
  // range), and the handshake time-out is taken from Info's 5000 ms connect time-out.
  EXPECT_TRUE(h->OpenSSL->Settings().VerifyPeer);
  EXPECT_EQ(h->OpenSSL->Settings().Version, TlsVersion::Undefined);
  EXPECT_EQ(h->OpenSSL->Settings().HandshakeTimeout, 5000);
  EXPECT_FALSE(h->OpenSSL->PassThrough());

  o.SetVersion(TwsTLSVersions::tls1_3);
  o.SetRootCertFile("roots.pem");
  o.SetCertFile("c.pem");
  o.SetKeyFile("k.pem");
  o.SetPassword("secret");
  o.SetVerifyDepth(4);
  o.SetALPNProtocols({"h2"});
  h = rule.ObtainHandler(o, Info());
  const auto& s = h->OpenSSL->Settings();
  EXPECT_EQ(s.Version, TlsVersion::Tls1_3);
  EXPECT_EQ(s.RootCertFile, "roots.pem");
  EXPECT_EQ(s.CertFile, "c.pem");
  EXPECT_EQ(s.KeyFile, "k.pem");
  EXPECT_EQ(s.VerifyDepth, 4);
  EXPECT_TRUE(s.ALPNProtocols.empty());  // ALPN goes to the second engine only
  // The password is not stored in the settings. It is handed over as a callback that returns the
  // option's value.
  ASSERT_TRUE(h->OpenSSL->OnGetPassword);
  EXPECT_EQ(h->OpenSSL->OnGetPassword(), "secret");
  // Without a proxy no host name is set for checking.
  EXPECT_TRUE(s.URIToCheck.empty());

  // Through a proxy the target host is the name checked.
  TqzvWSTLSConnectInfo viaProxy = Info();
  viaProxy.Host = "server.example";
  viaProxy.ProxyEnabled = true;
  EXPECT_EQ(rule.ObtainHandler(o, viaProxy)->OpenSSL->Settings().URIToCheck,
            "http://server.example");

  // The same options object is reused, so the root file, certificate, key, and password set above
  // carry over to SChannel, as the checks below confirm.
  o.SetIOHandler(TwsTLSIOHandler::iohSChannel);
  o.SetVersion(TwsTLSVersions::tls1_2);
  o.SChannel_Options().SetCertHash("AB");
  o.SChannel_Options().SetCertStoreName(TqzvSChannelCertStoreName::scsnCA);
  o.SChannel_Options().SetCertStorePath(TqzvSChannelCertStorePath::scspStoreLocalMachine);
  o.SChannel_Options().SetCipherList("CALG_AES_256");
  h = rule.ObtainHandler(o, Info());
  ASSERT_TRUE(h->SChannel);
  EXPECT_FALSE(h->OpenSSL);
  auto* sc = h->SChannel.get();
  EXPECT_EQ(sc->TLSVersion(), TlsVersion::Tls1_2);
  // Verification defaulted to on and is still on for the second engine.
  EXPECT_TRUE(sc->Certificate().VerifyCertificate());
  EXPECT_EQ(sc->Certificate().RootCertFile(), "roots.pem");
  EXPECT_EQ(sc->Certificate().CertHash(), "AB");
  EXPECT_EQ(sc->Certificate().CertStoreName(), platform::sspi::StoreName::CA);
  EXPECT_EQ(sc->Certificate().CertStorePath(), platform::sspi::StoreLocation::LocalMachine);
  EXPECT_EQ(sc->CipherList(), "CALG_AES_256");
  EXPECT_EQ(sc->ALPNProtocols(), (std::vector<std::string>{"h2"}));
  EXPECT_EQ(sc->Certificate().CertFile(), "c.pem");
  EXPECT_EQ(sc->Certificate().CertFilePassword(), "secret");
  EXPECT_FALSE(sc->PassThrough());
}

TEST(ClientTLSRule, VersionMapping) {
  EXPECT_EQ(TqzvWSClientTLS::EngineVersion(TwsTLSVersions::tlsUndefined), TlsVersion::Undefined);
  EXPECT_EQ(TqzvWSClientTLS::EngineVersion(TwsTLSVersions::tls1_0), TlsVersion::Tls1_0);
  EXPECT_EQ(TqzvWSClientTLS::EngineVersion(TwsTLSVersions::tls1_1), TlsVersion::Tls1_1);
  EXPECT_EQ(TqzvWSClientTLS::EngineVersion(TwsTLSVersions::tls1_2), TlsVersion::Tls1_2);
  EXPECT_EQ(TqzvWSClientTLS::EngineVersion(TwsTLSVersions::tls1_3), TlsVersion::Tls1_3);
  TqzvWSTLSConnectInfo i;
  // Neither time-out set: still bounded.
  EXPECT_EQ(TqzvWSClientTLS::HandshakeTimeout(i), TqzvWSClientTLS::kDefaultHandshakeTimeoutMs);
  EXPECT_GT(TqzvWSClientTLS::HandshakeTimeout(i), 0);
  i.ReadTimeout = 700;
  EXPECT_EQ(TqzvWSClientTLS::HandshakeTimeout(i), 700);
  i.ConnectTimeout = 300;
  EXPECT_EQ(TqzvWSClientTLS::HandshakeTimeout(i), 300);
}

// When OnSSLGetHandler fills the slot, that handler is returned as it is, even though the options
// ask for OpenSSL. OnSSLAfterCreateHandler runs only for handlers the rule builds itself, so after
// goes from 0 to 1 only in the second call.
TEST(ClientTLSRule, AnApplicationHandlerIsUsedAsItIs) {
  TqzvWSClientTLS rule;
  int after = 0;
  rule.OnSSLAfterCreateHandler = [&](TqzvWSClient*, TwsSSLHandler t, TqzvWSSSLIOHandler&) {
    EXPECT_EQ(t, TwsSSLHandler::sslClient);
    ++after;
  };
  bool custom = true;
  rule.OnSSLGetHandler = [&](TqzvWSClient*, TwsSSLHandler t,
                             std::unique_ptr<TqzvWSSSLIOHandler>& h) {
    EXPECT_EQ(t, TwsSSLHandler::sslClient);
    // The slot arrives empty at each call.
    EXPECT_FALSE(h);
    if (!custom) return;
    h = std::make_unique<TqzvWSSSLIOHandler>();
    h->SChannel = std::make_unique<TqzvIdSSLIOHandlerSocketSChannel>();
    h->SChannel->SetCipherList("mine");
  };
  TqzvWSTLS_Options o;  // asks for OpenSSL
  auto h = rule.ObtainHandler(o, Info());
  ASSERT_TRUE(h->SChannel);
  EXPECT_EQ(h->SChannel->CipherList(), "mine");
  EXPECT_EQ(after, 0);
  custom = false;  // the event leaves the slot empty: the options decide
  h = rule.ObtainHandler(o, Info());
  EXPECT_TRUE(h->OpenSSL);
  EXPECT_EQ(after, 1);
}

TEST(ClientTLSRule, VerifyPeerEventDecidesForTheOpenSSLHandler) {
  // openssl s_server with a self-signed certificate, accepting at most three connections, one for
  // each Connect below.
  OpenSslServer srv({"-naccept", "3"}, "selfsigned.crt", "selfsigned.key");
  TqzvWSClientTLS rule;
  TqzvWSTLS_Options o;
  o.SetRootCertFile(TestCerts::Path("ca.crt"));
  // Without the event the library's verdict stands: refused.
  auto h = rule.ObtainHandler(o, Info());
  // The self-signed certificate does not chain to ca.crt, so the library's verdict is a refusal
  // and the handshake throws.
  EXPECT_THROW(Connect(*h, srv.Port()), EIdOSSLError);
  // The event sees the verdict and may overrule it.
  std::vector<std::string> seen;
  rule.OnSSLVerifyPeer = [&](TqzvWSClient*, const platform::Certificate& c, bool ok, int32_t depth,
                             int32_t err, bool& accept) {
    // accept starts out equal to the library's verdict.
    EXPECT_EQ(accept, ok);
    seen.push_back(c.Subject() + (ok ? " ok" : " refused") + " depth " + std::to_string(depth));
    // Only checks that reported an error are overruled, so a check the library passed is left as
    // it was.
    if (err != 0) accept = true;
  };
  h = rule.ObtainHandler(o, Info());
  EXPECT_NO_THROW(Connect(*h, srv.Port()));
  ASSERT_FALSE(seen.empty());
  // The first call is for the leaf at depth 0, which the library refused.
  EXPECT_NE(seen[0].find("refused depth 0"), std::string::npos) << seen[0];
  // Verification off: the event is not asked at all.
  seen.clear();
  o.SetVerifyCertificate(false);
  h = rule.ObtainHandler(o, Info());
  EXPECT_NO_THROW(Connect(*h, srv.Port()));
  EXPECT_TRUE(seen.empty());
}

TEST(ClientTLSRule, EncryptedKeyIsOpenedWithThePasswordOption) {
  // The server requires a client certificate issued by ca.crt, forces TLS 1.2, and allows up to
  // two connections.
  OpenSslServer srv(
      {"-naccept", "2", "-Verify", "1", "-CAfile", TestCerts::Path("ca.crt"), "-tls1_2"});
  TqzvWSClientTLS rule;
  for (bool right : {false, true}) {
    TqzvWSTLS_Options o;
    o.SetRootCertFile(TestCerts::Path("ca.crt"));
    o.SetCertFile(TestCerts::Path("client.crt"));
    o.SetKeyFile(TestCerts::Path("client-enc.key"));
    // client-enc.key is encrypted; only test::kTestKeyPassword opens it.
    o.SetPassword(right ? test::kTestKeyPassword : "wrong");
    auto h = rule.ObtainHandler(o, Info());
    if (right) {
      EXPECT_NO_THROW(Connect(*h, srv.Port()));
      // The server's output names the client certificate, showing the decrypted key was used.
      EXPECT_TRUE(srv.WaitFor("qzv test client"));
    } else {
      try {
        Connect(*h, srv.Port());
        ADD_FAILURE() << "connected with a wrong password";
      } catch (const EIdOSSLError& e) {
        // The error for the wrong password must not contain the password text "wrong".
        EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos)
            << "the password is in the message";
      }
    }
  }
}

}  // namespace
}  // namespace qzv
