// TLS over a byte stream against real peers: `openssl s_server` on loopback, and this layer's
// own server role over a socketpair.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "BlockWatch.h"
#include "TlsPeers.h"
#include "qzvPlatform_Socket.h"
#include "qzvPlatform_TLS.h"

namespace qzv::platform {
namespace {

using test::Bytes;
using test::ConnectLoopback;
using test::OpenSslServer;
using test::TestCerts;

// Sets the host and CA that verification uses. The host is checked against the server certificate
// and, unless it is an IP literal, is also sent as SNI. The CA is the test CA rather than the
// system bundle, and callers override single fields afterwards.
TlsConfig ClientConfig(const std::string& host = "localhost") {
  TlsConfig c;
  c.role = TlsRole::Client;
  c.host = host;
  c.caFile = TestCerts::Path("ca.crt");
  return c;
}

// Defaults to the CA-signed localhost pair. Tests pass another pair, such as selfsigned or
// wronghost, to provoke a particular verification result on the client.
TlsConfig ServerConfig(const std::string& cert = "server.crt",
                       const std::string& key = "server.key") {
  TlsConfig c;
  c.role = TlsRole::Server;
  c.certFile = TestCerts::Path(cert);
  c.keyFile = TestCerts::Path(key);
  return c;
}

// Reads until the text holds `until` (or the stream ends / 10 s pass).
std::string ReadUntil(ByteStream& s, const std::string& until) {
  std::string got;
  // Each Receive waits at most 200 ms, so the deadline is checked several times a second. Receive
  // appends to got, so the text accumulates across reads. Exceptions from Receive are not caught
  // here, and the close_notify checks rely on that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    s.Receive(got, 4096, 200);
  return got;
}

// Runs a handshake and returns "" or the exception's "ClassName: message".
std::string TryHandshake(TlsStream& s, int timeoutMs = 10000) {
  // Turning the exception into one string lets tests compare class and message exactly with
  // EXPECT_EQ. It also lets Connect run a handshake on a thread without an exception escaping that
  // thread.
  try {
    s.Handshake(timeoutMs);
    return "";
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
}

TEST(TlsStreamIt, EchoAgainstOpenSslServerWithVerification) {
  // -rev sends each received line back reversed, and -naccept 1 lets the server take just this one
  // connection.
  OpenSslServer srv({"-rev", "-naccept", "1"});
  auto tls = std::make_unique<TlsStream>(ConnectLoopback(srv.Port()),
                                         std::make_shared<TlsContext>(ClientConfig()));
  ASSERT_EQ(TryHandshake(*tls), "");
  // With no version limit on either side, the default range reaches TLS 1.3.
  EXPECT_EQ(tls->NegotiatedVersion(), TlsVersion::Tls1_3);
  EXPECT_EQ(tls->ProtocolName(), "TLSv1.3");
  EXPECT_FALSE(tls->CipherName().empty());
  EXPECT_GE(tls->CipherBits(), 128);
  EXPECT_EQ(tls->VerifyResult(), 0);
  ASSERT_TRUE(tls->PeerCertificate().has_value());
  EXPECT_EQ(tls->PeerCertificate()->Subject(), "CN=localhost");
  // The server presents server.crt alone, so the chain holds only the leaf.
  EXPECT_EQ(tls->PeerChain().size(), 1u);

  tls->Send(Bytes("hello tls\n"));
  std::string got = ReadUntil(*tls, "\n");
  EXPECT_NE(got.find("slt olleh"), std::string::npos) << got;

  // A large write (many records) comes back line by line.
  std::string big;
  // 200 lines of 1000 bytes each make 200,000 bytes, far more than one TLS record holds. Reversing
  // a line of 'a's leaves it unchanged, and "zyx" comes back as "xyz" to mark the end. Reversal
  // keeps every length, so the sizes must match.
  for (int i = 0; i < 200; ++i) big += std::string(999, 'a') + "\n";
  big += "zyx\n";
  tls->Send(Bytes(big));
  got = ReadUntil(*tls, "xyz\n");
  EXPECT_EQ(got.size(), big.size());

  // "CLOSE" makes the server end the session with close_notify.
  tls->Send(Bytes("CLOSE\n"));
  // The sentinel never arrives, so the loop can end only through the exception that Receive raises
  // on close_notify.
  EXPECT_THROW(ReadUntil(*tls, "never"), EIdConnClosedGracefully);
  tls->Close();
  EXPECT_FALSE(tls->IsOpen());
  // After a local Close, Send throws instead of writing.
  EXPECT_THROW(tls->Send(Bytes("x")), EIdClosedSocket);
}

struct VerifyCase {
  const char* name;
  const char* serverCert;
  const char* serverKey;
  std::string host;
  bool verify;
  // Paths are looked up in the test folder only when non-empty, and the empty C string leaves the
  // config field empty.
  const char* caFile;  // relative to the certificate folder; "" = system bundle
  const char* caPath;
  // The text expected after the fixed "TLS handshake failed: " prefix.
  const char* expectError;  // "" = the handshake succeeds
};

class TlsVerifyIt : public testing::TestWithParam<VerifyCase> {};

TEST_P(TlsVerifyIt, Handshake) {
  const VerifyCase& c = GetParam();
  // The server presents the case's certificate and key pair. The client always connects to
  // loopback whatever c.host says, so the host only drives the name check.
  OpenSslServer srv({"-naccept", "1"}, c.serverCert, c.serverKey);
  TlsConfig cfg = ClientConfig(c.host);
  cfg.verifyPeer = c.verify;
  // *c.caFile is false for an empty string, which leaves caFile empty and lets the system bundle
  // apply.
  cfg.caFile = *c.caFile ? TestCerts::Path(c.caFile) : "";
  cfg.caPath = *c.caPath ? TestCerts::Path(c.caPath) : "";
  TlsStream tls(ConnectLoopback(srv.Port()), std::make_shared<TlsContext>(cfg));
  std::string err = TryHandshake(tls);
  if (*c.expectError) {
    EXPECT_EQ(err, std::string("EIdOSSLError: TLS handshake failed: ") + c.expectError);
  } else {
    EXPECT_EQ(err, "");
    EXPECT_TRUE(tls.HandshakeDone());
  }
}

// The lambda names each instance after c.name, so names must stay valid gtest identifiers:
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerifyIt,
    testing::Values(
        VerifyCase{"ChainAndName", "server.crt", "server.key", "localhost", true, "ca.crt", "", ""},
        VerifyCase{"IPLiteralAsIPSAN", "server.crt", "server.key", "127.0.0.1", true, "ca.crt", "",
                   ""},
        VerifyCase{"IPLiteralNotInCert", "server.crt", "server.key", "127.0.0.2", true, "ca.crt",
                   "", "certificate verify failed: IP address mismatch"},
        VerifyCase{"CAFolder", "server-chain.pem", "server.key", "localhost", true, "", "cafolder",
                   ""},
        VerifyCase{"SelfSignedRefused", "selfsigned.crt", "selfsigned.key", "localhost", true,
                   "ca.crt", "", "certificate verify failed: self-signed certificate"},
        VerifyCase{"SelfSignedAcceptedWhenOff", "selfsigned.crt", "selfsigned.key", "localhost",
                   false, "ca.crt", "", ""},
        VerifyCase{"WrongHostRefused", "wronghost.crt", "wronghost.key", "localhost", true,
                   "ca.crt", "", "certificate verify failed: hostname mismatch"},
        VerifyCase{"ExpiredRefused", "expired.crt", "expired.key", "localhost", true, "ca.crt", "",
                   "certificate verify failed: certificate has expired"},
        VerifyCase{"TestCANotInSystemBundle", "server.crt", "server.key", "localhost", true, "", "",
                   "certificate verify failed: unable to get local issuer certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
  const char* name;
  TlsVersion client;
  std::vector<std::string> serverArgs;
  // Undefined in client means the default version range; in expect it means failure.
  TlsVersion expect;  // Undefined = the handshake fails
};

class TlsVersionIt : public testing::TestWithParam<VersionCase> {};

TEST_P(TlsVersionIt, Pinning) {
  const VersionCase& c = GetParam();
  std::vector<std::string> args{"-naccept", "1"};
  // Each case's server options are appended to the common "-naccept 1".
  args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
  OpenSslServer srv(args);
  TlsConfig cfg = ClientConfig();
  cfg.version = c.client;
  TlsStream tls(ConnectLoopback(srv.Port()), std::make_shared<TlsContext>(cfg));
  std::string err = TryHandshake(tls);
  if (c.expect == TlsVersion::Undefined) {
    // rfind(prefix, 0) == 0 is a starts-with test. Only the prefix and the word "protocol" are
    // checked, since the rest of the reason comes from the TLS library.
    EXPECT_EQ(err.rfind("EIdOSSLError: TLS handshake failed: ", 0), 0u) << err;
    EXPECT_NE(err.find("protocol"), std::string::npos)
        << err;  // the reason names the version clash
    EXPECT_FALSE(tls.HandshakeDone());
  } else {
    ASSERT_EQ(err, "");
    EXPECT_EQ(tls.NegotiatedVersion(), c.expect);
    EXPECT_EQ(tls.ProtocolName(), TlsVersionName(c.expect));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVersionIt,
    testing::Values(
        VersionCase{
            "Pinned13AgainstServer12", TlsVersion::Tls1_3, {"-tls1_2"}, TlsVersion::Undefined},
        VersionCase{"Pinned12AgainstServer12", TlsVersion::Tls1_2, {"-tls1_2"}, TlsVersion::Tls1_2},
        VersionCase{
            "Pinned12AgainstServer13", TlsVersion::Tls1_2, {"-tls1_3"}, TlsVersion::Undefined},
        VersionCase{"DefaultRangeGets13", TlsVersion::Undefined, {}, TlsVersion::Tls1_3},
        VersionCase{"DefaultRangeGets12", TlsVersion::Undefined, {"-tls1_2"}, TlsVersion::Tls1_2},
        VersionCase{"DefaultRangeRefuses11",
                    TlsVersion::Undefined,
                    {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
                    TlsVersion::Undefined},
        VersionCase{"Pinned11ByName",
                    TlsVersion::Tls1_1,
                    {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
                    TlsVersion::Tls1_1},
        VersionCase{"Pinned10ByName",
                    TlsVersion::Tls1_0,
                    {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"},
                    TlsVersion::Tls1_0}),
    [](const auto& info) { return std::string(info.param.name); });

// The server asks for a client certificate (-Verify: required, -verify: optional).
TEST(TlsStreamIt, ClientCertificateRequestedByServer) {
  struct Case {
    const char* name;
    const char* mode;  // s_server option
    const char* cert;  // "" = no client certificate
    const char* key;
    // The key needs the password callback to load.
    bool encrypted;
    bool expectEcho;
  } cases[] = {
      {"required, given", "-Verify", "client.crt", "client.key", false, true},
      {"required, key in one file", "-Verify", "client.pem", "", false, true},
      {"required, encrypted key", "-Verify", "client.crt", "client-enc.key", true, true},
      {"required, none", "-Verify", "", "", false, false},
      {"required, from another CA", "-Verify", "other-client.crt", "other-client.key", false,
       false},
      {"optional, none", "-verify", "", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "1" is the verify depth. -verify_return_error makes the server abort when the client
    // certificate fails. -CAfile is the only CA trusted for client certificates, which is why the
    // certificate from another CA is refused.
    OpenSslServer srv({"-rev", "-naccept", "1", c.mode, "1", "-verify_return_error", "-CAfile",
                       TestCerts::Path("ca.crt")});
    TlsConfig cfg = ClientConfig();
    if (*c.cert) cfg.certFile = TestCerts::Path(c.cert);
    // client.pem holds the certificate and the key together, so its case leaves keyFile unset.
    if (*c.key) cfg.keyFile = TestCerts::Path(c.key);
    int asked = 0;
    if (c.encrypted)
      cfg.password = [&] {
        ++asked;
        return std::string(test::kTestKeyPassword);
      };
    TlsStream tls(ConnectLoopback(srv.Port()), std::make_shared<TlsContext>(cfg));
    // The key is decrypted while TlsContext is built, before any handshake, and the callback runs
    // exactly once.
    if (c.encrypted) EXPECT_EQ(asked, 1);
    // With TLS 1.3 the client finishes first; a refusal arrives as an alert on the next read.
    std::string err = TryHandshake(tls);
    std::string got;
    // A refusal can surface in the handshake or in the first Send or read. Both are folded into
    // err so that one check covers either place.
    if (err.empty()) {
      try {
        tls.Send(Bytes("abc\n"));
        got = ReadUntil(tls, "\n");
      } catch (const Exception& e) {
        err = std::string(e.ClassName()) + ": " + e.Message();
      }
    }
    if (c.expectEcho) {
      EXPECT_EQ(err, "");
      EXPECT_NE(got.find("cba"), std::string::npos);
    } else {
      // Failing cases only need a TLS error that mentions an alert, wherever it was raised.
      EXPECT_NE(err.find("EIdOSSLError: TLS "), std::string::npos) << err;
      EXPECT_NE(err.find("alert"), std::string::npos) << err;
    }
  }
}

TEST(TlsStreamIt, KeyPasswordIsNeverInTheError) {
  TlsConfig cfg = ClientConfig();
  cfg.certFile = TestCerts::Path("client.crt");
  cfg.keyFile = TestCerts::Path("client-enc.key");
  const std::string wrong = "wrong-password-123";
  cfg.password = [&] { return wrong; };
  try {
    // Loading the key happens in the TlsContext constructor, so a bad key fails there rather than
    // at the handshake.
    TlsContext ctx(cfg);
    FAIL() << "a wrong password loaded the key";
  } catch (const EIdOSSLError& e) {
    std::string m = e.Message();
    EXPECT_EQ(m.rfind(std::string("Could not load the private key file ") + cfg.keyFile, 0), 0u)
        << m;
    // The error names the key file but must not contain the password text.
    EXPECT_EQ(m.find(wrong), std::string::npos);
  }
  // No callback: no prompt on the terminal, just a failure.
  cfg.password = nullptr;
  EXPECT_THROW(TlsContext{cfg}, EIdOSSLError);
  // A key that belongs to another certificate.
  cfg.keyFile = TestCerts::Path("server.key");
  EXPECT_THROW(TlsContext{cfg}, EIdOSSLError);
  // A server without a certificate.
  TlsConfig srv;
  srv.role = TlsRole::Server;
  // A server role with no certificate fails as soon as its context is built.
  EXPECT_THROW(TlsContext{srv}, EIdOSSLError);
}

// This layer's server role against its client role over a socketpair, both on threads.
struct Pair {
  std::unique_ptr<TlsStream> client, server;
  // Empty when the handshake succeeded, otherwise "ClassName: message" from TryHandshake.
  std::string clientErr, serverErr;
};

Pair Connect(TlsConfig clientCfg, TlsConfig serverCfg) {
  auto [a, b] = test::StreamPair();
  Pair p;
  // The contexts are built outside TryHandshake, so a bad config throws out of Connect itself
  // instead of landing in an error string.
  p.client = std::make_unique<TlsStream>(std::move(a), std::make_shared<TlsContext>(clientCfg));
  p.server = std::make_unique<TlsStream>(std::move(b), std::make_shared<TlsContext>(serverCfg));
  // Each side blocks until the other answers, so the server handshakes on a second thread. The
  // lambda captures p by reference, so join must come before return.
  std::thread t([&] { p.serverErr = TryHandshake(*p.server, 5000); });
  p.clientErr = TryHandshake(*p.client, 5000);
  if (!p.clientErr.empty()) p.client->Close();  // lets a waiting server see the end
  t.join();
  return p;
}

TEST(TlsStreamIt, OwnServerAlpnSniAndClientCertificate) {
  TlsConfig c = ClientConfig();
  c.alpn = {"h2", "stomp", "http/1.1"};
  c.certFile = TestCerts::Path("client.pem");
  TlsConfig s = ServerConfig();
  s.alpn = {"http/1.1", "stomp"};
  // Require plus caFile makes the server demand a client certificate and verify it against the
  // test CA.
  s.clientCertMode = TlsClientCertMode::Require;
  s.caFile = TestCerts::Path("ca.crt");
  Pair p = Connect(c, s);
  ASSERT_EQ(p.clientErr, "");
  ASSERT_EQ(p.serverErr, "");
  EXPECT_EQ(p.client->AlpnProtocol(), "http/1.1");  // the server's preference wins
  EXPECT_EQ(p.server->AlpnProtocol(), "http/1.1");
  EXPECT_EQ(p.server->RequestedServerName(), "localhost");
  ASSERT_TRUE(p.server->PeerCertificate().has_value());
  EXPECT_EQ(p.server->PeerCertificate()->Subject(), "CN=qzv test client");
  EXPECT_EQ(p.server->VerifyResult(), 0);

  // No ALPN in common: the connection goes on without one. An IP literal sends no SNI.
  c.alpn = {"h2"};
  c.host = "127.0.0.1";
  // Assigning p destroys the streams of the first connection.
  p = Connect(c, s);
  ASSERT_EQ(p.clientErr, "");
  EXPECT_EQ(p.client->AlpnProtocol(), "");
  EXPECT_EQ(p.server->RequestedServerName(), "");
}

TEST(TlsStreamIt, VerifyCallbackSeesChainAndMayOverrule) {
  TlsConfig c = ClientConfig();
  std::vector<TlsVerifyInfo> seen;
  c.onVerifyPeer = [&](const TlsVerifyInfo& i) {
    seen.push_back(i);
    // Returning true overrides a failure reported by the library.
    return true;  // accept whatever the library says
  };
  Pair p = Connect(c, ServerConfig("selfsigned.crt", "selfsigned.key"));
  ASSERT_EQ(p.clientErr, "");
  ASSERT_FALSE(seen.empty());
  // The first call reports the library's own verdict on the self-signed certificate, which is a
  // failure.
  EXPECT_FALSE(seen.front().ok);
  EXPECT_EQ(seen.front().errorText, "self-signed certificate");
  EXPECT_EQ(seen.front().certificate.Subject(), "CN=localhost");

  // Rejecting a certificate the library accepted fails the handshake.
  c.onVerifyPeer = [](const TlsVerifyInfo& i) { return i.depth != 0; };
  p = Connect(c, ServerConfig());
  EXPECT_NE(p.clientErr.find("TLS handshake failed: certificate verify failed"), std::string::npos)
      << p.clientErr;
}

TEST(TlsStreamIt, PendingBytesReadersAndWritersOnTwoThreads) {
  Pair p = Connect(ClientConfig(), ServerConfig());
  ASSERT_EQ(p.clientErr, "");
  ASSERT_EQ(p.serverErr, "");

  // Two records arrive in one read: a small Receive leaves the rest pending, so the reader
  // knows not to wait on the socket.
  p.server->Send(Bytes("first record"));
  p.server->Send(Bytes("second record"));
  std::string got;
  // The 5-byte limit caps this read, leaving the rest of the decrypted data buffered inside the
  // stream.
  EXPECT_EQ(p.client->Receive(got, 5, 2000), 5u);
  EXPECT_EQ(got, "first");
  EXPECT_TRUE(p.client->HasPending());
  while (p.client->HasPending()) p.client->Receive(got, 5, 0);
  EXPECT_EQ(got, "first recordsecond record");
  // A timeout returns 0 rather than throwing.
  EXPECT_EQ(p.client->Receive(got, 100, 50), 0u);  // nothing more: the time runs out

  // Full duplex: each side writes 2 MB from one thread while reading on another.
  const size_t total = 2 * 1024 * 1024;
  auto pump = [&](TlsStream& s, std::string& received, std::string& error) {
    std::thread writer([&] {
      try {
        std::string chunk(50000, 'x');
        for (size_t sent = 0; sent < total; sent += chunk.size())
          s.Send(Bytes(chunk.substr(0, std::min(chunk.size(), total - sent))));
      } catch (const Exception& e) {
        error = e.Message();
      }
    });
    try {
      while (received.size() < total) s.Receive(received, 65536, 5000);
    } catch (const Exception& e) {
      error = e.Message();
    }
    writer.join();
  };
  std::string rc, rs, ec, es;
  std::thread ts([&] { pump(*p.server, rs, es); });
  pump(*p.client, rc, ec);
  ts.join();
  EXPECT_EQ(ec, "");
  EXPECT_EQ(es, "");
  EXPECT_EQ(rc.size(), total);
  EXPECT_EQ(rs.size(), total);

  // Close sends close_notify: the peer sees a graceful end, then its own Close is clean.
  p.server->Close();
  std::string rest;
  EXPECT_THROW(p.client->Receive(rest, 100, 2000), EIdConnClosedGracefully);
  // The graceful-end state sticks: a second read throws the same exception.
  EXPECT_THROW(p.client->Receive(rest, 100, 2000), EIdConnClosedGracefully);
  p.client->Close();
}

TEST(TlsStreamIt, HandshakeTimeoutAndPeerThatCloses) {
  // A peer that never answers: the handshake runs out of time.
  {
    auto [a, b] = test::StreamPair();
    TlsStream tls(std::move(a), std::make_shared<TlsContext>(ClientConfig()));
    // b stays open but never answers, so only the 200 ms limit ends the handshake.
    EXPECT_EQ(TryHandshake(tls, 200), "EIdConnectTimeout: TLS handshake timed out.");
    EXPECT_THROW(tls.Send(Bytes("x")), EIdOSSLError);  // not started
  }
  // A peer that closes the TCP connection during the handshake.
  {
    auto [a, b] = test::StreamPair();
    TlsStream tls(std::move(a), std::make_shared<TlsContext>(ClientConfig()));
    std::thread t([&] {
      std::string hello;
      // Takes the ClientHello and then closes, so the client's wait ends with end of stream in the
      // middle of the handshake.
      b->Receive(hello, 4096, 5000);
      b->Close();
    });
    EXPECT_EQ(TryHandshake(tls, 5000),
              "EIdOSSLError: TLS handshake failed: the peer closed the connection");
    t.join();
  }
  // A peer that answers with something else than TLS.
  {
    auto [a, b] = test::StreamPair();
    TlsStream tls(std::move(a), std::make_shared<TlsContext>(ClientConfig()));
    std::thread t([&] {
      std::string hello;
      b->Receive(hello, 4096, 5000);
      b->SendRaw("HTTP/1.1 400 Bad Request\r\n\r\n");
    });
    // Only the prefix is checked, since the library's reason for rejecting non-TLS bytes can vary.
    std::string err = TryHandshake(tls, 5000);
    EXPECT_EQ(err.rfind("EIdOSSLError: TLS handshake failed: ", 0), 0u) << err;
    t.join();
  }
}

TEST(TlsStreamIt, CloseFromAnotherThreadWakesTheReader) {
  Pair p = Connect(ClientConfig(), ServerConfig());
  ASSERT_EQ(p.clientErr, "");
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string what;
  test::BlockWatch watch;
  std::thread reader([&] {
    std::string got;
    try {
      watch.Mark();
      // A timeout of -1 waits without limit, so only Close can end this Receive.
      p.client->Receive(got, 100, -1);
    } catch (const Exception& e) {
      // what is read by the main thread, so it is written under the mutex.
      std::lock_guard<std::mutex> l(m);
      what = e.ClassName();
    }
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  });
  // Waiting for WaitBlocked to return true makes Close land while Receive is waiting, not before
  // it starts.
  EXPECT_TRUE(watch.WaitBlocked(std::chrono::seconds(5)));
  p.client->Close();
  std::unique_lock<std::mutex> l(m);
  // The predicate bounds the wait at 5 s, so a reader that is never woken fails the check instead
  // of hanging in join.
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return done; }));
  l.unlock();
  reader.join();
  // The local reader sees a closed socket, while the peer sees a graceful end.
  EXPECT_EQ(what, "EIdClosedSocket");
  // The server saw close_notify.
  std::string rest;
  EXPECT_THROW(p.server->Receive(rest, 100, 2000), EIdConnClosedGracefully);
}

// Over the platform's own TCP socket, IPv6 loopback, the name checked against the IP SAN.
TEST(TlsStreamIt, OverTcpSocketOnIPv6LoopbackWithIPSAN) {
  OpenSslServer srv({"-rev", "-naccept", "1"}, "server.crt", "server.key", /*ipv6=*/true);
  ConnectOptions co;
  co.host = "::1";
  co.port = srv.Port();
  co.ipVersion = TIdIPVersion::Id_IPv6;
  co.connectTimeoutMs = 5000;
  // The config host is the bracketed form of the address that the socket connects to.
  TlsStream tls(TcpSocket::Connect(co), std::make_shared<TlsContext>(ClientConfig("[::1]")));
  ASSERT_EQ(TryHandshake(tls), "");
  tls.Send(Bytes("v6\n"));
  EXPECT_NE(ReadUntil(tls, "\n").find("6v"), std::string::npos);
}

TEST(TlsCertificates, LoadFilesFoldersAndPkcs12) {
  auto server = LoadCertificates(TestCerts::Path("server-chain.pem"));
  ASSERT_EQ(server.size(), 2u);
  EXPECT_EQ(server[0].Subject(), "CN=localhost");
  EXPECT_EQ(server[0].Issuer(), "CN=qzv throwaway ca");
  // A SHA-1 digest is 20 bytes, written as 40 hex characters.
  EXPECT_EQ(server[0].Sha1Thumbprint().size(), 40u);
  EXPECT_FALSE(server[0].HasPrivateKey());
  EXPECT_FALSE(server[0].Expired());
  EXPECT_TRUE(LoadCertificates(TestCerts::Path("expired.crt"))[0].Expired());

  auto pem = LoadCertificates(TestCerts::Path("client.pem"));
  ASSERT_EQ(pem.size(), 1u);
  EXPECT_TRUE(pem[0].HasPrivateKey());

  auto pw = [] { return std::string(test::kTestKeyPassword); };
  auto p12 = LoadCertificates(TestCerts::Path("client.p12"), pw);
  ASSERT_EQ(p12.size(), 1u);
  EXPECT_TRUE(p12[0].HasPrivateKey());
  // The PKCS#12 file and client.pem hold the same certificate.
  EXPECT_EQ(p12[0].Sha1Thumbprint(), pem[0].Sha1Thumbprint());
  EXPECT_THROW(LoadCertificates(TestCerts::Path("client.p12")), EIdOSSLError);  // no password

  // The whole folder: each .key file pairs with its certificate.
  auto all = LoadCertificates(TestCerts::Dir(), pw);
  int withKey = 0;
  for (auto& c : all) withKey += c.HasPrivateKey();
  // These are lower bounds, so more files in the folder do not break the test.
  EXPECT_GE(all.size(), 10u);
  EXPECT_GE(withKey, 8);
  EXPECT_THROW(LoadCertificates(TestCerts::Path("no-such-file.pem")), EIdOSSLError);
  // A key file alone holds no certificate, so loading it throws.
  EXPECT_THROW(LoadCertificates(TestCerts::Path("server.key")), EIdOSSLError);  // a key alone
}

}  // namespace
}  // namespace qzv::platform
