// Both TLS handlers of the TCP client (the OpenSSL-based one and the engine over the
// security-support interface) against real peers on loopback: a Node `ws` server over HTTPS,
// `openssl s_server` limited to single versions or asking for client certificates, and the
// platform's own TLS server over a socket pair where the test must control record boundaries.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "BlockWatch.h"
#include "TlsPeers.h"
#include "qzvPlatform_Socket.h"
#include "qzvSSL_SChannel_Indy.h"
#include "qzvTCP_Classes_Indy.h"
#include "qzvTCP_Client.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using platform::ByteStream;
using platform::ByteStreamPtr;
using platform::TlsVersion;
using test::OpenSslServer;
using test::TestCerts;

enum class Engine { OpenSSL, SChannel };
const char* Name(Engine e) {
  return e == Engine::OpenSSL ? "OpenSSL" : "SChannel";
}

// The settings both handlers share in these tests.
struct TlsSetup {
  TlsVersion version = TlsVersion::Undefined;
  bool verify = true;
  std::string root = "ca.crt";  // relative to the test certificates; "" = the system bundle
  std::string certFile;         // OpenSSL: PEM certificate; SChannel: PKCS#12 or PEM file
  std::string keyFile;          // OpenSSL only
  std::string password;
  std::string certHash;  // SChannel only
  std::vector<std::string> alpn;
};

// One handler of either engine, configured from a TlsSetup.
class TlsHandler {
 public:
  TlsHandler(Engine e, const TlsSetup& s) : engine_(e) {
    if (e == Engine::OpenSSL) {
      ossl_ = std::make_unique<TqzvIdSSLIOHandlerSocketOpenSSL>();
      auto& st = ossl_->Settings();
      st.Version = s.version;
      st.VerifyPeer = s.verify;
      st.RootCertFile = s.root.empty() ? "" : TestCerts::Path(s.root);
      st.CertFile = s.certFile.empty() ? "" : TestCerts::Path(s.certFile);
      st.KeyFile = s.keyFile.empty() ? "" : TestCerts::Path(s.keyFile);
      st.ALPNProtocols = s.alpn;
      st.HandshakeTimeout = 10000;
      std::string pw = s.password;
      ossl_->OnGetPassword = [pw] { return pw; };
    } else {
      sch_ = std::make_unique<TqzvIdSSLIOHandlerSocketSChannel>();
      sch_->SetTLSVersion(s.version);
      sch_->Certificate().SetVerifyCertificate(s.verify);
      sch_->Certificate().SetRootCertFile(s.root.empty() ? "" : TestCerts::Path(s.root));
      sch_->Certificate().SetCertFile(s.certFile.empty() ? "" : TestCerts::Path(s.certFile));
      sch_->Certificate().SetCertFilePassword(s.password);
      sch_->Certificate().SetCertHash(s.certHash);
      sch_->SetALPNProtocols(s.alpn);
      sch_->SetHandshakeTimeout(10000);
    }
  }
  TqzvLayerFactory Factory() { return ossl_ ? ossl_->LayerFactory() : sch_->LayerFactory(); }
  TlsVersion Negotiated() const {
    if (ossl_) return ossl_->NegotiatedVersion();
    TqzvSChannelConnectionInfo info;
    return sch_->GetInfo(info) ? info.Protocol() : TlsVersion::Undefined;
  }
  std::string Alpn() const { return ossl_ ? ossl_->AlpnProtocol() : sch_->GetALPNProtocol(); }
  TqzvIdSSLIOHandlerSocketSChannel* SChannel() { return sch_.get(); }
  Engine engine() const { return engine_; }

 private:
  Engine engine_;
  std::unique_ptr<TqzvIdSSLIOHandlerSocketOpenSSL> ossl_;
  std::unique_ptr<TqzvIdSSLIOHandlerSocketSChannel> sch_;
};

ByteStreamPtr Open(TlsHandler& h, uint16_t port, const std::string& host = "127.0.0.1") {
  platform::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.connectTimeoutMs = 5000;
  return h.Factory()(platform::TcpSocket::Connect(o), host, port);
}

// The message of what Open throws, or "" when it connects.
std::string OpenError(TlsHandler& h, uint16_t port, const std::string& host = "127.0.0.1") {
  // Returns "" only if the handshake and a one-byte read with a 300 ms limit both pass without an
  // Exception; any byte read is discarded. A failure becomes "ClassName: message", so tests can
  // match on the class as well as the text.
  try {
    auto s = Open(h, port, host);
    // TLS 1.3: a refused client certificate shows only on the first read.
    std::string got;
    s->Receive(got, 1, 300);
    return "";
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.what();
  }
}

// ---- a small WebSocket client over a stream: enough to echo through a real server ----

void SendAll(ByteStream& s, const std::string& bytes) {
  // Hands the whole string to the stream in one Send, so a large frame reaches the TLS layer as a
  // single write that it must split into records.
  s.Send({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Keeps appending to buf until it holds at least n bytes, reading up to 1 MiB per call with a 200
// ms wait. After 10 s the assertion fails and returns from this helper only, leaving buf short for
// the caller.
void ReadAtLeast(ByteStream& s, std::string& buf, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (buf.size() < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "timed out with " << buf.size() << " of " << n;
    s.Receive(buf, 1 << 20, 200);
  }
}

// Sends the opening handshake; returns the status line of the answer (the rest of the answer
// is consumed).
std::string Upgrade(ByteStream& s, uint16_t port) {
  // The request uses a fixed key; the answer is only checked by its status line, not by its accept
  // header.
  SendAll(s,
          "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Stops at the blank line that ends the HTTP answer or after 10 s. If no CRLF arrived, find
  // gives npos and substr returns the whole buffer, or "" when nothing came.
  while (buf.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    s.Receive(buf, 4096, 200);
  return buf.substr(0, buf.find("\r\n"));
}

// Builds one final client frame, which must be masked: the first byte is FIN plus the opcode, and
// the second has the mask bit set. Length 5 fits in seven bits (0x85). 16384 takes the 126 form
// plus two bytes 0x40 0x00. 1<<20 takes the 127 form plus eight big-endian bytes. Then come the
// four key bytes and the payload, each byte XORed with key[i % 4].
std::string MaskedFrame(uint8_t opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// Reads one unmasked server frame; returns its payload.
std::string ReadFrame(ByteStream& s, std::string& buf) {
  // Expects an unmasked server frame, so bit 7 of the second byte is ignored and no key is read. A
  // 70000-byte payload takes the 127 form, giving hdr = 10.
  ReadAtLeast(s, buf, 2);
  size_t len = static_cast<uint8_t>(buf[1]) & 0x7F;
  size_t hdr = 2;
  if (len == 126) {
    ReadAtLeast(s, buf, 4);
    len = (static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]);
    hdr = 4;
  } else if (len == 127) {
    ReadAtLeast(s, buf, 10);
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buf[2 + i]);
    hdr = 10;
  }
  ReadAtLeast(s, buf, hdr + len);
  std::string payload = buf.substr(hdr, len);
  // Only this frame is removed, so bytes of the next frame already in buf stay there for the next
  // call.
  buf.erase(0, hdr + len);
  return payload;
}

std::string RandomText(size_t n) {
  // The generator is seeded with the length, so a given size always yields the same letters and
  // both engines send identical text.
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// One Node `ws` server over HTTPS for the whole file.
test::NodePeer& WsTlsPeer() {
  // A function-local static: the server starts on first use and is then shared by every test in
  // this file and by both engine instantiations.
  static test::NodePeer peer(
      "ws-peer.js", {"--tls", TestCerts::Path("server.crt"), TestCerts::Path("server.key")});
  return peer;
}

// Parameterised on the engine, so each TEST_P below runs once for OpenSSL and once for SChannel.
class TlsEngines : public ::testing::TestWithParam<Engine> {};

// The name generator makes the instance suffix the engine name, for example
// Both/TlsEngines.VersionPinning/OpenSSL.
INSTANTIATE_TEST_SUITE_P(Both, TlsEngines, ::testing::Values(Engine::OpenSSL, Engine::SChannel),
                         [](const auto& info) { return std::string(Name(info.param)); });

TEST_P(TlsEngines, EchoesSmallAndLargeMessagesThroughNodeWsOverHttps) {
  // Default settings: the handler's own version range and verification against the test CA.
  TlsHandler h(GetParam(), TlsSetup{});
  auto s = Open(h, WsTlsPeer().Port());
  EXPECT_EQ(Upgrade(*s, WsTlsPeer().Port()), "HTTP/1.1 101 Switching Protocols");
  // With no pinned version, both engines are expected to reach TLS 1.3 against the Node server.
  EXPECT_EQ(h.Negotiated(), TlsVersion::Tls1_3);
  std::string buf;
  // Sizes across one record, the maximum message size and many records in one write.
  for (size_t n : {size_t{5}, size_t{16384}, size_t{16385}, size_t{1 << 20}}) {
    const std::string text = RandomText(n);
    // 5 bytes fits one record. 16384 fills one record's maximum plaintext. 16385 spills one byte
    // into a second record. 1 MiB spans many records from one Send.
    SendAll(*s, MaskedFrame(0x1, text));
    EXPECT_EQ(ReadFrame(*s, buf), text) << n;
  }
}

TEST_P(TlsEngines, EchoThroughTheTcpClientAndItsReadThread) {
  TlsHandler h(GetParam(), TlsSetup{});
  TqzvIdTCPClient c;
  c.SetHost("127.0.0.1");
  c.SetPort(WsTlsPeer().Port());
  c.SetConnectTimeout(5000);
  c.AddLayer(h.Factory());
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  std::vector<std::string> errors;
  // Runs on the client's read thread; it drains everything buffered and wakes the test thread
  // under the mutex.
  c.OnRead = [&](TqzvIdTCPClient* s) {
    std::string more;
    s->IOHandler().ReadBufferedBytes(more, SIZE_MAX);
    std::lock_guard l(mu);
    got += more;
    cv.notify_all();
  };
  c.OnReadException = [&](TqzvIdTCPClient*, const std::exception& e) {
    std::lock_guard l(mu);
    errors.push_back(e.what());
    cv.notify_all();
  };
  // The upgrade request is written from the connect callback, so the answer arrives through
  // OnRead.
  c.OnConnected = [&](TqzvIdTCPClient* s) {
    s->IOHandler().Write(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  };
  c.Connect();
  std::unique_lock l(mu);
  // Waits under the lock until the whole HTTP answer has come, then drops it, so got holds only
  // frame bytes afterwards.
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return got.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u);
  got.erase(0, got.find("\r\n\r\n") + 4);
  l.unlock();
  // Writes from this thread while the read thread sits in its waits on the session.
  const std::string text = RandomText(70000);
  // Each 70000-byte binary frame carries a 14-byte client header. Each echo comes back with a
  // 10-byte server header, so three echoes make 3 × 70010 bytes, and the first payload starts at
  // offset 10.
  for (int i = 0; i < 3; ++i) c.IOHandler().Write(MaskedFrame(0x2, text));
  l.lock();
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return got.size() >= 3 * (text.size() + 10); }));
  EXPECT_EQ(got.substr(10, text.size()), text);
  EXPECT_TRUE(errors.empty());
  l.unlock();
  c.Disconnect();
  EXPECT_FALSE(c.Connected());
}

TEST_P(TlsEngines, ServerCertificateIsCheckedUnlessVerificationIsOff) {
  // Each case starts a server that accepts one connection and presents the given certificate. The
  // client checks it against root and connects under host.
  const Engine e = GetParam();
  struct Case {
    const char* what;
    std::string cert, key, root, host;
    bool verify;
    std::string openssl, schannel;  // what the error says; "" = connects
  } cases[] = {
      {"trusted, by address", "server.crt", "server.key", "ca.crt", "127.0.0.1", true, "", ""},
      {"trusted, by name", "server.crt", "server.key", "ca.crt", "localhost", true, "", ""},
      {"self-signed, verified", "selfsigned.crt", "selfsigned.key", "ca.crt", "127.0.0.1", true,
       "certificate verify failed",
       "SChannelError: SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = "
       "800B010"},
      {"self-signed, not verified", "selfsigned.crt", "selfsigned.key", "ca.crt", "127.0.0.1",
       false, "", ""},
      {"wrong host name", "wronghost.crt", "wronghost.key", "ca.crt", "127.0.0.1", true,
       "certificate verify failed", "CertVerifyCertificateChainPolicy.vStatus = 800B010F"},
      {"wrong host name, by name", "server.crt", "server.key", "ca.crt", "wrong.example", true,
       "certificate verify failed", "CertVerifyCertificateChainPolicy.vStatus = 800B010F"},
      {"expired", "expired.crt", "expired.key", "ca.crt", "127.0.0.1", true,
       "certificate verify failed", "CertVerifyCertificateChainPolicy.vStatus = 800B0101"},
      {"system roots do not know the test CA", "server.crt", "server.key", "", "127.0.0.1", true,
       "certificate verify failed", "CertVerifyCertificateChainPolicy.vStatus = 800B010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own server process and handler, so no session or state carries from one
    // case to the next.
    OpenSslServer srv({"-naccept", "1"}, c.cert, c.key);
    TlsSetup s;
    s.verify = c.verify;
    // An empty root means the system bundle, which does not hold the test CA, so the last case
    // must fail.
    s.root = c.root;
    TlsHandler h(e, s);
    // Each engine words its errors differently, so the expected text is chosen per engine and
    // matched as a substring of "ClassName: message".
    const std::string want = e == Engine::OpenSSL ? c.openssl : c.schannel;
    const std::string err = OpenError(h, srv.Port(), c.host);
    if (want.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(want), std::string::npos) << err;
  }
}

TEST_P(TlsEngines, VersionPinning) {
  struct Case {
    const char* what;
    std::vector<std::string> server;
    TlsVersion client;
    // In want, Undefined means the handshake must be refused. In client, Undefined means the
    // handler's default version range.
    TlsVersion want;  // Undefined: refused
  } cases[] = {
      {"default range meets 1.2 only", {"-tls1_2"}, TlsVersion::Undefined, TlsVersion::Tls1_2},
      {"default range meets 1.3 only", {"-tls1_3"}, TlsVersion::Undefined, TlsVersion::Tls1_3},
      {"1.3 pinned meets 1.3", {"-tls1_3"}, TlsVersion::Tls1_3, TlsVersion::Tls1_3},
      {"1.3 pinned meets 1.2 only", {"-tls1_2"}, TlsVersion::Tls1_3, TlsVersion::Undefined},
      {"1.2 pinned meets 1.3 only", {"-tls1_3"}, TlsVersion::Tls1_2, TlsVersion::Undefined},
      {"1.2 pinned meets any", {}, TlsVersion::Tls1_2, TlsVersion::Tls1_2},
      {"default range never falls to 1.1",
       {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
       TlsVersion::Undefined,
       TlsVersion::Undefined},
      {"1.1 only when asked by name",
       {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
       TlsVersion::Tls1_1,
       TlsVersion::Tls1_1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"-naccept", "1"};
    // The case's server flags go after the one-accept flag and are passed as given, including the
    // cipher string that lets the server offer TLS 1.1.
    args.insert(args.end(), c.server.begin(), c.server.end());
    OpenSslServer srv(args);
    TlsSetup s;
    s.version = c.client;
    TlsHandler h(GetParam(), s);
    if (c.want == TlsVersion::Undefined) {
      EXPECT_NE(OpenError(h, srv.Port()), "");
    } else {
      // The stream is kept until the end of the iteration, so the negotiated version is read from
      // a live session.
      auto stream = Open(h, srv.Port());
      EXPECT_EQ(h.Negotiated(), c.want);
    }
  }
}

TEST_P(TlsEngines, ClientCertificateWhenTheServerAsks) {
  const Engine e = GetParam();
  // The Node server refuses a client without a certificate from the test CA.
  test::NodePeer peer("ws-peer.js",
                      {"--tls", TestCerts::Path("server.crt"), TestCerts::Path("server.key"),
                       "--client-ca", TestCerts::Path("ca.crt")});
  // The two engines take the client certificate in different forms: OpenSSL takes a PEM
  // certificate with a separate encrypted key, while SChannel takes one PKCS#12 file.
  TlsSetup with;
  if (e == Engine::OpenSSL) {
    with.certFile = "client.crt";
    with.keyFile = "client-enc.key";  // encrypted: the password callback is asked
  } else {
    with.certFile = "client.p12";
  }
  with.password = test::kTestKeyPassword;
  {
    TlsHandler h(e, with);
    auto s = Open(h, peer.Port());
    EXPECT_EQ(Upgrade(*s, peer.Port()), "HTTP/1.1 101 Switching Protocols");
  }
  {
    // Without a certificate, the refusal may come as an exception from Open or from Upgrade, or as
    // an answer without a status line; in every case status must stay "".
    TlsHandler h(e, TlsSetup{});
    std::string status;
    try {
      auto s = Open(h, peer.Port());
      status = Upgrade(*s, peer.Port());
    } catch (const Exception&) {
    }
    EXPECT_EQ(status, "") << "a client without a certificate got in";
  }
  {
    TlsSetup wrongPassword = with;
    wrongPassword.password = "not the password";
    TlsHandler h(e, wrongPassword);
    const std::string err = OpenError(h, peer.Port());
    if (e == Engine::OpenSSL)
      EXPECT_NE(err.find("Could not load the private key file"), std::string::npos) << err;
    else
      EXPECT_EQ(err,
                "SChannelError: SChannel initialization error: Cannot import the certificate.");
    // The error text must not carry the key password in any form the engine produces.
    EXPECT_EQ(err.find(test::kTestKeyPassword), std::string::npos);
  }
}

TEST(SChannelHandler, ClientCertificateByThumbprintFromTheStore) {
  // The personal store of this process: the test client certificate with its key.
  platform::sspi::CertStore::RegisterSystemStore(platform::sspi::StoreName::My,
                                                 platform::sspi::StoreLocation::CurrentUser,
                                                 TestCerts::Path("client.pem"));
  // The thumbprint of the first certificate in that store is the value the cases below put into
  // certHash.
  auto store = platform::sspi::CertStore::OpenSystem(platform::sspi::StoreName::My);
  ASSERT_TRUE(store);
  const std::string thumb = store->Certificates().at(0).Sha1Thumbprint();
  test::NodePeer peer("ws-peer.js",
                      {"--tls", TestCerts::Path("server.crt"), TestCerts::Path("server.key"),
                       "--client-ca", TestCerts::Path("ca.crt")});
  struct Case {
    const char* what;
    std::string hash;
    std::string error;  // "" = connects
  } cases[] = {
      {"found", thumb, ""},
      {"found, lower case",
       [&] {
         std::string t = thumb;
         for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return t;
       }(),
       ""},
      {"39 digits", thumb.substr(1),
       "SChannel initialization error: Invalid Certificate Hash Length, must be 40."},
      {"not hexadecimal", "Z" + thumb.substr(1),
       "SChannel initialization error: Error calling method CryptStringToBinary."},
      {"not in the store", std::string(40, '0'),
       "SChannel initialization error: Certificate not found in Store MY with Hash " +
           std::string(40, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsSetup s;
    s.certHash = c.hash;
    TlsHandler h(Engine::SChannel, s);
    if (c.error.empty()) {
      auto stream = Open(h, peer.Port());
      EXPECT_EQ(Upgrade(*stream, peer.Port()), "HTTP/1.1 101 Switching Protocols");
    } else {
      try {
        Open(h, peer.Port());
        ADD_FAILURE() << "connected";
      } catch (const SChannelError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
        EXPECT_EQ(e.CertStatus(), 0u);
      }
    }
  }
  // Nothing configured: the certificate is found in the personal store by the issuers the
  // server names (and OnCredentials is raised first).
  {
    TlsHandler h(Engine::SChannel, TlsSetup{});
    int asked = 0;
    // The callback must receive this handler and run once per connection before the store lookup
    // by issuer.
    h.SChannel()->OnCredentials = [&](TqzvIdSSLIOHandlerSocketSChannel* sender) {
      EXPECT_EQ(sender, h.SChannel());
      ++asked;
    };
    auto stream = Open(h, peer.Port());
    EXPECT_EQ(Upgrade(*stream, peer.Port()), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(asked, 1);
  }
  // Registering an empty path leaves the personal store without the client certificate for the
  // last case.
  platform::sspi::CertStore::RegisterSystemStore(platform::sspi::StoreName::My,
                                                 platform::sspi::StoreLocation::CurrentUser, "");
  // A server that only asks: a client with no certificate anywhere goes on without one.
  {
    // "-verify 1" makes the server ask for a certificate without requiring one, and "-rev" makes
    // it echo each line reversed, so "abc\n" returns as "cba\n".
    OpenSslServer srv(
        {"-naccept", "1", "-verify", "1", "-CAfile", TestCerts::Path("ca.crt"), "-rev"});
    TlsHandler h(Engine::SChannel, TlsSetup{});
    auto stream = Open(h, srv.Port());
    SendAll(*stream, "abc\n");
    std::string got;
    ReadAtLeast(*stream, got, 4);
    EXPECT_EQ(got, "cba\n");
  }
}

TEST_P(TlsEngines, ServerKeyUpdateWithRequestIsAnsweredAndDataFlowsOn) {
  // The server asks for a key update (TLS 1.3); the client's answer comes out of a read, while
  // writes go on from another thread.
  OpenSslServer srv({"-naccept", "1", "-tls1_3"});
  TlsHandler h(GetParam(), TlsSetup{});
  // "localhost" is the name the TLS layer gets for this loopback server.
  auto s = Open(h, srv.Port(), "localhost");
  std::atomic<bool> stop{false};
  std::string writeError;
  // The writer sends a line every 5 ms until stop is set, so writes overlap with the reads that
  // process the key update. Any exception is kept for the check at the end.
  std::thread writer([&] {
    try {
      for (int i = 0; !stop; ++i) {
        SendAll(*s, "tick " + std::to_string(i) + "\n");
        std::this_thread::sleep_for(5ms);
      }
    } catch (const std::exception& e) {
      writeError = e.what();
    }
  });
  std::string got;
  // Polls the stream in 100 ms steps until want appears in everything read so far, or until 10 s
  // pass.
  auto readFor = [&](const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      s->Receive(got, 4096, 100);
    return got.find(want) != std::string::npos;
  };
  // Waits until the server has printed a few ticks, so data is flowing before the first key
  // update.
  ASSERT_TRUE(srv.WaitFor("tick 3"));
  for (int round = 0; round < 3; ++round) {
    // "K" asks s_server for a key update that requests one back. The line sent next can only be
    // read after the client has taken the new keys.
    srv.Process().WriteLine("K");
    // One command per read of the server's input: wait until it has sent the request.
    ASSERT_TRUE(srv.WaitFor("SSL_do_handshake -> 1"));
    srv.Process().WriteLine("line " + std::to_string(round));
    if (!readFor("line " + std::to_string(round))) {
      stop = true;
      // The writer must be joined before FAIL returns from the test; destroying a joinable
      // std::thread calls std::terminate.
      writer.join();
      FAIL() << "no line after key update " << round << ", got: " << got;
    }
  }
  // The server still reads what the client writes under its new keys.
  stop = true;
  writer.join();
  EXPECT_EQ(writeError, "");
  SendAll(*s, "after the updates\n");
  EXPECT_TRUE(srv.WaitFor("after the updates"));
}

TEST(SChannelHandler, AlpnAndConnectionInformation) {
  // The server offers stomp and http/1.1; the client offers h2 and http/1.1, so http/1.1 is the
  // only shared choice.
  OpenSslServer srv({"-naccept", "1", "-alpn", "stomp,http/1.1"});
  TlsSetup s;
  s.alpn = {"h2", "http/1.1"};
  TlsHandler h(Engine::SChannel, s);
  auto stream = Open(h, srv.Port(), "localhost");
  EXPECT_EQ(h.Alpn(), "http/1.1");
  TqzvSChannelConnectionInfo info;
  ASSERT_TRUE(h.SChannel()->GetInfo(info));
  EXPECT_EQ(info.Protocol(), TlsVersion::Tls1_3);
  EXPECT_FALSE(info.CipherSuite().empty());
  EXPECT_GT(info.CiperStrength(), 0);
  EXPECT_TRUE(h.SChannel()->Connected());
  // After Close, both Connected and GetInfo report no session; this is also why
  // TlsHandler::Negotiated gives Undefined then.
  stream->Close();
  EXPECT_FALSE(h.SChannel()->Connected());
  EXPECT_FALSE(h.SChannel()->GetInfo(info));
}

// ---- record boundaries and the end of the session, against the platform's TLS server ----

// Counts the receives that delivered bytes.
class CountingStream final : public ByteStream {
 public:
  // Wraps the client's raw stream. Each receive is capped at maxPerRead bytes, and the shared
  // counter goes up only when a receive returns bytes.
  CountingStream(ByteStreamPtr lower, std::atomic<int>& reads, size_t maxPerRead)
      : lower_(std::move(lower)), reads_(reads), maxPerRead_(maxPerRead) {}
  void Send(std::span<const uint8_t> d) override { lower_->Send(d); }
  size_t Receive(std::string& out, size_t max, int t) override {
    size_t n = lower_->Receive(out, std::min(max, maxPerRead_), t);
    if (n) ++reads_;
    return n;
  }
  void Close() override { lower_->Close(); }
  bool IsOpen() const override { return lower_->IsOpen(); }
  int Handle() const override { return lower_->Handle(); }

 private:
  ByteStreamPtr lower_;
  // A reference into the Pair that owns the counter; tests compare it before and after a read.
  std::atomic<int>& reads_;
  size_t maxPerRead_;
};

// The two ends of one TLS session over a socket pair: the handler's client stream, the platform's
// server stream, and the count of raw client receives that delivered bytes.
struct Pair {
  ByteStreamPtr client;
  std::unique_ptr<platform::TlsStream> server;
  std::atomic<int> reads{0};
};

// maxPerRead: the most bytes one receive of the client's stream delivers.
void Connect(Pair& p, TlsHandler& h, TlsVersion serverVersion = TlsVersion::Undefined,
             size_t maxPerRead = SIZE_MAX) {
  // The server handshake runs on its own thread, because both handshakes block until the other
  // side answers.
  auto [a, b] = test::StreamPair();
  platform::TlsConfig cfg;
  cfg.role = platform::TlsRole::Server;
  cfg.version = serverVersion;
  cfg.certFile = TestCerts::Path("server.crt");
  cfg.keyFile = TestCerts::Path("server.key");
  std::exception_ptr err;
  std::thread srv([&, b = std::move(b)]() mutable {
    try {
      // The server uses the test certificate, which the client checks under the name "localhost";
      // port 443 is only passed to the factory.
      p.server = platform::TlsStream::Start(std::move(b), cfg, 10000);
    } catch (...) {
      err = std::current_exception();
    }
  });
  try {
    p.client = h.Factory()(std::make_unique<CountingStream>(std::move(a), p.reads, maxPerRead),
                           "localhost", 443);
  } catch (...) {
    // The thread is joined before rethrowing; destroying a joinable std::thread calls
    // std::terminate.
    srv.join();
    throw;
  }
  srv.join();
  // A server-side failure is raised only after the client handshake succeeded, so the caller sees
  // the first error that happened.
  if (err) std::rethrow_exception(err);
}

TEST_P(TlsEngines, TwoRecordsInOneReadAreBothDelivered) {
  for (TlsVersion v : {TlsVersion::Tls1_2, TlsVersion::Tls1_3}) {
    SCOPED_TRACE(static_cast<int>(v));
    TlsHandler h(GetParam(), TlsSetup{});
    Pair p;
    Connect(p, h, v);
    // Both strings are 13 bytes long, so a 13-byte receive can take the first record exactly.
    p.server->Send(test::Bytes("first record|"));
    // A socketpair queues what one end sends in the other end's buffer before the send
    // returns: both records wait in the socket before the first read.
    p.server->Send(test::Bytes("second record"));
    std::string got;
    while (got.size() < std::strlen("first record|"))
      ASSERT_GT(p.client->Receive(got, 13, 2000), 0u);
    EXPECT_EQ(got, "first record|");
    const int readsBefore = p.reads.load();
    // The second record came with the first receive: it is decrypted without another one.
    EXPECT_EQ(p.client->Receive(got, 1000, 0), std::strlen("second record"));
    EXPECT_EQ(got, "first record|second record");
    EXPECT_EQ(p.reads.load(), readsBefore);
  }
}

TEST_P(TlsEngines, RecordSplitAcrossReadsWaitsForItsRest) {
  // The peer's bytes arrive one at a time: every partial record is kept until it is whole.
  TlsHandler h(GetParam(), TlsSetup{});
  Pair p;
  // A cap of 1 makes every raw receive hand over a single byte, so headers and bodies of records
  // arrive in pieces.
  Connect(p, h, TlsVersion::Undefined, 1);
  const std::string text = RandomText(3000);
  p.server->Send(test::Bytes(text));
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline)
    p.client->Receive(got, 1 << 16, 100);
  EXPECT_EQ(got, text);
  // 3000 plaintext bytes plus record headers and tags need more than 3000 one-byte receives.
  EXPECT_GT(p.reads.load(), 3000);
  // A short time-out with nothing on the way is "no bytes", not an error.
  EXPECT_EQ(p.client->Receive(got, 100, 20), 0u);
}

TEST_P(TlsEngines, PeerClosingTheSessionIsACleanClose) {
  TlsHandler h(GetParam(), TlsSetup{});
  Pair p;
  Connect(p, h);
  p.server->Send(test::Bytes("last words"));
  // Send the data record first, then close, so the client must deliver "last words" before it
  // reports the end.
  p.server->Close();  // close_notify, then the socket
  std::string got;
  // The loop only ends by throwing: a peer's close_notify must appear as EIdConnClosedGracefully
  // rather than as a timeout or another error.
  EXPECT_THROW(
      {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) p.client->Receive(got, 100, 200);
      },
      EIdConnClosedGracefully);
  EXPECT_EQ(got, "last words");
  // Closing this side afterwards is quiet, and later use says the socket is closed.
  p.client->Close();
  EXPECT_THROW(p.client->Send(test::Bytes("x")), EIdClosedSocket);
}

TEST_P(TlsEngines, ClosingSendsCloseNotifyAndWakesABlockedReader) {
  TlsHandler h(GetParam(), TlsSetup{});
  Pair p;
  Connect(p, h);
  std::exception_ptr readerEnd;
  test::BlockWatch watch;
  // The reader waits with no time limit (-1) and can only leave the loop through an exception.
  std::thread reader([&] {
    try {
      std::string got;
      watch.Mark();
      for (;;) p.client->Receive(got, 100, -1);
    } catch (...) {
      readerEnd = std::current_exception();
    }
  });
  // Close is called only after the watch reports the reader blocked, so the close lands while the
  // reader is inside Receive.
  EXPECT_TRUE(watch.WaitBlocked(5s));
  p.client->Close();
  reader.join();
  // A local close must end a blocked read with EIdClosedSocket.
  EXPECT_THROW(std::rethrow_exception(readerEnd), EIdClosedSocket);
  // The server sees close_notify: a clean end, not a truncated stream.
  std::string got;
  // The server's reads must end with a graceful close, which shows the client sent close_notify
  // before closing the socket.
  EXPECT_THROW(
      {
        for (;;) p.server->Receive(got, 100, 2000);
      },
      EIdConnClosedGracefully);
}

TEST_P(TlsEngines, APeerThatIsNotTlsOrLeavesFailsTheConnect) {
  const bool sch = GetParam() == Engine::SChannel;
  // Two peers that never complete a handshake: one closes its end before the client starts, the
  // other answers with plain HTTP bytes.
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "peer gone" : "peer answers plain HTTP");
    auto [a, b] = test::StreamPair();
    if (leave)
      b->Close();
    else
      b->SendRaw("HTTP/1.1 400 Bad Request\r\n\r\n");
    TlsHandler h(GetParam(), TlsSetup{});
    std::string err;
    try {
      h.Factory()(std::move(a), "localhost", 443);
    } catch (const Exception& e) {
      err = std::string(e.ClassName()) + ": " + e.what();
    }
    // rfind(prefix, 0) == 0 tests that err starts with the prefix. For OpenSSL with a closed peer,
    // only some error is required.
    if (!leave && sch)
      EXPECT_EQ(err.rfind("SChannelError: SChannel initialization error: InitializeSecurityContext "
                          "returns 8009",
                          0),
                0u)
          << err;
    else if (!leave)
      EXPECT_EQ(err.rfind("EIdOSSLError: TLS handshake failed: ", 0), 0u) << err;
    else if (sch)
      EXPECT_EQ(err.rfind("SChannelError: SChannel initialization error: send returns ", 0), 0u)
          << err;
    else
      EXPECT_NE(err, "");
  }
}

TEST_P(TlsEngines, ASilentPeerEndsTheHandshakeAtItsTimeLimit) {
  // b is kept alive but never read or written, so the handshake can only end through its own time
  // limit.
  auto [a, b] = test::StreamPair();  // b never answers
  TlsHandler h(GetParam(), TlsSetup{});
  if (auto* sc = h.SChannel()) sc->SetHandshakeTimeout(300);
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  try {
    if (GetParam() == Engine::OpenSSL) {
      // TlsHandler fixes OpenSSL's limit at 10000 in its constructor and does not expose those
      // settings, so a separate handler with a 300 limit is used instead.
      TqzvIdSSLIOHandlerSocketOpenSSL o;
      o.Settings().HandshakeTimeout = 300;
      o.LayerFactory()(std::move(a), "localhost", 443);
    } else {
      h.Factory()(std::move(a), "localhost", 443);
    }
  } catch (const Exception& e) {
    err = std::string(e.ClassName()) + ": " + e.what();
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // The lower bound of 250 ms checks that the handshake waited about as long as its 300 ms limit
  // before giving up.
  EXPECT_GE(ms, 250);
  if (GetParam() == Engine::OpenSSL)
    EXPECT_EQ(err, "EIdConnectTimeout: TLS handshake timed out.");
  else
    EXPECT_EQ(err, "SChannelError: SChannel initialization error: recv returns 0000274C");
}

}  // namespace
}  // namespace qzv
