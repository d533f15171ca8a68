// The security-support stand-in over real sockets: a small engine (SspiClientSession) against
// `openssl s_server` on loopback and against this layer's own TLS server role.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <condition_variable>
#include <thread>

#include "TlsPeers.h"
#include "qzvPlatform_SSPI.h"
#include "qzvPlatform_TLS.h"

namespace qzv::platform::sspi {
namespace {

using test::ConnectLoopback;
using test::OpenSslServer;
using test::SspiClientSession;
using test::TestCerts;

std::string ReadLine(SspiClientSession& s, SecStatus* end = nullptr) {
  std::string got;
  while (got.find('\n') == std::string::npos) {
    SecStatus st = s.Receive(got);
    if (st != SecStatus::Ok) {
      if (end) *end = st;
      break;
    }
  }
  return got;
}

TEST(SspiStreamIt, EchoAlpnVerificationAndCloseNotifyWithOpenSslServer) {
  OpenSslServer srv({"-rev", "-naccept", "1", "-alpn", "stomp,http/1.1"});
  auto io = ConnectLoopback(srv.Port());
  SspiClientSession s(*io);
  ASSERT_EQ(StatusHex(s.Handshake("localhost", {}, {"h2", "stomp"})), StatusHex(SecStatus::Ok));

  ApplicationProtocol ap;
  ASSERT_EQ(QueryApplicationProtocol(s.Context(), ap), SecStatus::Ok);
  EXPECT_EQ(ap.status, AlpnStatus::Success);
  EXPECT_EQ(ap.protocol, "stomp");
  ConnectionInfo ci;
  ASSERT_EQ(QueryConnectionInfo(s.Context(), ci), SecStatus::Ok);
  EXPECT_EQ(ci.protocol, kProtTls1_3Client);
  // The caller verifies (manual validation): against the test CA it passes, against the
  // system's roots it does not.
  Certificate peer;
  std::vector<Certificate> chain;
  ASSERT_EQ(QueryRemoteCertificate(s.Context(), peer, &chain), SecStatus::Ok);
  auto roots = CertStore::Open(TestCerts::Path("ca.crt"));
  EXPECT_EQ(VerifyServerCertificate(peer, chain, "localhost", roots.get()).status, kPolicyOk);
  EXPECT_EQ(VerifyServerCertificate(peer, chain, "localhost").status, kPolicyChaining);

  s.Send("hello sspi\n");
  EXPECT_EQ(ReadLine(s), "ipss olleh\n");
  std::string big;
  for (int i = 0; i < 50; ++i) big += std::string(1000, 'q') + "\n";
  s.Send(big + "zyx\n");  // several records, each up to the maximum message size
  std::string got;
  while (got.find("xyz\n") == std::string::npos) ASSERT_EQ(s.Receive(got), SecStatus::Ok);
  EXPECT_EQ(got.size(), big.size() + 4);

  // The server ends the session with close_notify.
  s.Send("CLOSE\n");
  SecStatus end = SecStatus::Ok;
  ReadLine(s, &end);
  EXPECT_EQ(StatusHex(end), StatusHex(SecStatus::ContextExpired));
}

TEST(SspiStreamIt, ClientCertificateFromStoreWhenTheServerAsks) {
  auto store =
      CertStore::Open(TestCerts::Dir(), [] { return std::string(test::kTestKeyPassword); });
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    bool byThumbprint;
    bool supply;
    bool expectEcho;
  } cases[] = {{"by issuer", false, true, true},
               {"by thumbprint", true, true, true},
               {"none", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSslServer srv({"-rev", "-naccept", "1", "-Verify", "1", "-verify_return_error", "-CAfile",
                       TestCerts::Path("ca.crt")});
    auto io = ConnectLoopback(srv.Port());
    SspiClientSession s(*io);
    bool asked = false;
    auto hook = [&](SecurityContext& ctx) -> SspiClientSession::CredentialsPtr {
      asked = true;
      CredentialsConfig cc;
      if (c.byThumbprint) {
        cc.certificate = store->FindByThumbprint(
            LoadCertificates(TestCerts::Path("client.crt"))[0].Sha1Thumbprint());
      } else if (c.supply) {
        std::vector<std::string> issuers;
        EXPECT_EQ(QueryIssuerList(ctx, issuers), SecStatus::Ok);
        auto found = store->FindClientCertificates(issuers);
        if (!found.empty()) cc.certificate = found[0];
      }
      std::shared_ptr<Credentials> cred;
      EXPECT_EQ(AcquireCredentialsHandle(cc, cred), SecStatus::Ok);
      return cred;
    };
    SecStatus hs = s.Handshake("localhost", {}, {}, hook);
    EXPECT_TRUE(asked);
    std::string line;
    SecStatus end = SecStatus::Ok;
    if (hs == SecStatus::Ok) {
      s.Send("abc\n");
      line = ReadLine(s, &end);
    }
    if (c.expectEcho) {
      EXPECT_EQ(hs, SecStatus::Ok);
      EXPECT_EQ(line, "cba\n");
    } else {
      // TLS 1.3: the client finishes first; the refusal comes as an alert on the next read.
      EXPECT_TRUE(IsError(hs) || IsError(end)) << StatusHex(hs) << " " << StatusHex(end);
      EXPECT_NE(LastErrorText(s.Context()).find("certificate required"), std::string::npos)
          << LastErrorText(s.Context());
    }
  }
}

TEST(SspiStreamIt, VersionPinningAgainstOpenSslServer) {
  struct Case {
    uint32_t protocols;
    const char* serverOption;
    SecStatus expect;
    TlsVersion version;
  } cases[] = {
      {kProtTls1_3Client, "-tls1_2", SecStatus::ErrorUnsupportedFunction, TlsVersion::Undefined},
      {kProtTls1_2Client, "-tls1_2", SecStatus::Ok, TlsVersion::Tls1_2},
      {kProtTls1_2Client | kProtTls1_3Client, "-tls1_3", SecStatus::Ok, TlsVersion::Tls1_3},
      {0, "-tls1_2", SecStatus::Ok, TlsVersion::Tls1_2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverOption);
    OpenSslServer srv({"-rev", "-naccept", "1", c.serverOption});
    auto io = ConnectLoopback(srv.Port());
    SspiClientSession s(*io);
    CredentialsConfig cc;
    cc.enabledProtocols = c.protocols;
    ASSERT_EQ(StatusHex(s.Handshake("localhost", cc)), StatusHex(c.expect))
        << LastErrorText(s.Context());
    if (c.expect != SecStatus::Ok) continue;
    ConnectionInfo ci;
    ASSERT_EQ(QueryConnectionInfo(s.Context(), ci), SecStatus::Ok);
    EXPECT_EQ(ci.version, c.version);
    s.Send("pinned\n");
    EXPECT_EQ(ReadLine(s), "dennip\n");
  }
}

// The server's lower stream; in split mode each write goes out as its first 3 bytes, then (once
// the reader has taken everything queued on its socket) the rest: a record in two pieces.
class SplittingStream final : public ByteStream {
 public:
  SplittingStream(std::unique_ptr<test::FdStream> inner, int readerFd)
      : inner_(std::move(inner)), readerFd_(readerFd) {}
  void Send(std::span<const uint8_t> data) override {
    if (!split || data.size() <= 3) return inner_->Send(data);
    inner_->Send(data.first(3));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int queued = 1;
    while (queued > 0 && std::chrono::steady_clock::now() < deadline) {
      ioctl(readerFd_, FIONREAD, &queued);
      if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    inner_->Send(data.subspan(3));
  }
  size_t Receive(std::string& out, size_t max, int timeoutMs) override {
    return inner_->Receive(out, max, timeoutMs);
  }
  void Close() override { inner_->Close(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  int Handle() const override { return inner_->Handle(); }
  std::atomic<bool> split{false};

 private:
  std::unique_ptr<test::FdStream> inner_;
  int readerFd_;
};

// This layer's TLS server writes two records before the client reads: both arrive in one
// socket read, and the second is decrypted from the extra buffer without another read. Then a
// record arrives in two pieces: "incomplete message", one more read, the whole record.
TEST(SspiStreamIt, TwoRecordsInOneReadAndASplitRecordFromOwnServer) {
  auto [a, b] = test::StreamPair();
  auto splitter = std::make_unique<SplittingStream>(std::move(b), a->Handle());
  SplittingStream* split = splitter.get();
  TlsConfig sc;
  sc.role = TlsRole::Server;
  sc.certFile = TestCerts::Path("server.crt");
  sc.keyFile = TestCerts::Path("server.key");
  TlsStream server(std::move(splitter), std::make_shared<TlsContext>(sc));
  std::string serverErr;
  std::thread t([&] {
    try {
      server.Handshake(5000);
      server.Send(test::Bytes("first record|"));
      server.Send(test::Bytes("second record|"));
    } catch (const Exception& e) {
      serverErr = e.Message();
    }
  });
  SspiClientSession s(*a);
  ASSERT_EQ(s.Handshake("localhost", {}), SecStatus::Ok);
  t.join();  // a socketpair write is in the reader's queue when it returns
  ASSERT_EQ(serverErr, "");
  std::string got;
  const int readsBefore = s.reads;
  ASSERT_EQ(s.Receive(got), SecStatus::Ok);
  EXPECT_EQ(got, "first record|");
  ASSERT_EQ(s.Receive(got), SecStatus::Ok);
  EXPECT_EQ(got, "first record|second record|");
  EXPECT_LE(s.reads - readsBefore, 1);  // the second came from the extra buffer

  split->split = true;
  std::thread t2([&] { server.Send(test::Bytes("split in two")); });
  got.clear();
  s.statuses.clear();
  ASSERT_EQ(s.Receive(got), SecStatus::Ok);
  t2.join();
  EXPECT_EQ(got, "split in two");
  EXPECT_EQ(s.statuses.front(), SecStatus::ErrorIncompleteMessage);
  EXPECT_EQ(s.statuses.back(), SecStatus::Ok);
  split->split = false;

  // The client closes with close_notify; the server sees a graceful end.
  s.Shutdown();
  std::string rest;
  EXPECT_THROW(server.Receive(rest, 100, 2000), EIdConnClosedGracefully);
}

}  // namespace
}  // namespace qzv::platform::sspi
