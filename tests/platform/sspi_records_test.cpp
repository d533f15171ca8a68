// The security-support stand-in, client and server contexts talking in memory: handshake
// tokens, records with header/data/trailer/extra buffers, partial records, client certificates,
// shutdown, failures, certificate stores and chain checks.
#include <gtest/gtest.h>

#include <cstring>

#include "TlsPeers.h"
#include "qzvPlatform_SSPI.h"

namespace qzv::platform::sspi {
namespace {

using test::TestCerts;

constexpr uint32_t kClientFlags = 0xC11C;

std::shared_ptr<CertStore> Roots() {
  return CertStore::Open(TestCerts::Path("ca.crt"));
}

// Loads the named certificate, then every certificate in the directory, and returns the directory
// entry with the same SHA-1 thumbprint that carries a private key. Matching by thumbprint keeps
// another key in the directory from being picked. Throws when no entry matches.
Certificate CertWithKey(const std::string& name) {
  auto certs = LoadCertificates(TestCerts::Path(name + ".crt"));
  auto keys = LoadCertificates(TestCerts::Dir());  // pairs name.key with name.crt
  for (auto& c : keys)
    if (c.Sha1Thumbprint() == certs[0].Sha1Thumbprint() && c.HasPrivateKey()) return c;
  throw std::runtime_error("no key for " + name);
}

// Turns a non-Ok status into an exception carrying the hex status, so a setup failure stops the
// test with its code.
std::shared_ptr<Credentials> Acquire(const CredentialsConfig& cfg) {
  std::shared_ptr<Credentials> c;
  SecStatus s = AcquireCredentialsHandle(cfg, c);
  if (s != SecStatus::Ok)
    throw std::runtime_error("AcquireCredentialsHandle returns " + StatusHex(s));
  return c;
}

// A `protocols` of 0 leaves `enabledProtocols` at 0. With 0 on both sides the handshake in
// HandshakeQueriesAndTwoRecordsInOneBuffer reaches TLS 1.3.
CredentialsConfig ServerCreds(const std::string& cert = "server", uint32_t protocols = 0) {
  CredentialsConfig c;
  c.use = CredentialUse::Inbound;
  c.certificate = CertWithKey(cert);
  c.enabledProtocols = protocols;
  c.trustedRoots = Roots();
  return c;
}

// One side of an in-memory connection. `wire` holds bytes sent to it and not yet read; a read
// moves at most `chunk` bytes into `recv`, as a socket read would.
struct Side {
  // Picks AcceptSecurityContext over InitializeSecurityContext in Step. Handshake sets it for both
  // sides before the first call.
  bool server = false;
  // Replaced during Handshake when the client asks for more credentials.
  std::shared_ptr<Credentials> cred;
  // Filled by the first Step; Handshake and the tests dereference it only after that.
  SecurityContextPtr ctx;
  // Sent only with the first Step, through the `started` check.
  std::vector<uint8_t> alpn;
  std::string wire, recv;
  // Starting at ContinueNeeded lets Handshake treat an unstarted side as neither done nor failed.
  SecStatus last = SecStatus::ContinueNeeded;
  bool started = false;
  // SIZE_MAX hands over the whole of `wire` at once. With chunk 5, 12 pending bytes arrive as 5, 5
  // and 2 over three reads.
  size_t chunk = SIZE_MAX;

  bool Read() {
    // Returns false with nothing pending; Handshake reads that as no progress.
    if (wire.empty()) return false;
    size_t n = std::min(chunk, wire.size());
    recv += wire.substr(0, n);
    wire.erase(0, n);
    return true;
  }
};

// Runs one handshake call for `me` and passes its output token to `peer.wire`, as if it had been
// sent. Afterwards `recv` keeps only what is still unread. Extra bytes are its tail. An incomplete
// message keeps all of it, so the next Read appends the rest of the record. Anything else empties
// it.
SecStatus Step(Side& me, Side& peer, const std::string& target, uint32_t flags) {
  // The second, empty buffer gives the provider room to report unconsumed input as Extra.
  std::vector<SecBuffer> in{SecBuffer::Of(BufferType::Token, me.recv.data(), me.recv.size()),
                            SecBuffer::Of(BufferType::Empty)};
  if (!me.started && !me.alpn.empty())
    in.push_back(SecBuffer::Of(BufferType::ApplicationProtocols, me.alpn.data(), me.alpn.size()));
  me.started = true;
  std::vector<SecBuffer> out{SecBuffer::Of(BufferType::Token)};
  SecStatus s = me.server ? AcceptSecurityContext(me.cred, me.ctx, flags, in, out)
                          : InitializeSecurityContext(me.cred, me.ctx, target, flags, in, out);
  if (out[0].size) peer.wire.append(reinterpret_cast<char*>(out[0].data), out[0].size);
  if (in[1].type == BufferType::Extra) {
    // Extra must point at the last `size` bytes of `recv`. For example, 100 bytes received with 30
    // extra keeps bytes 70 to 99 for the next step.
    EXPECT_EQ(in[1].data, reinterpret_cast<uint8_t*>(me.recv.data()) + me.recv.size() - in[1].size);
    me.recv = me.recv.substr(me.recv.size() - in[1].size);
  } else if (s != SecStatus::ErrorIncompleteMessage) {
    me.recv.clear();
  }
  me.last = s;
  return s;
}

struct Conn {
  Side client, server;
  std::string target = "localhost";
  uint32_t serverFlags = 0;
  // Called when the client reports IncompleteCredentials. It returns the credentials for the
  // retry. When unset, the same credentials are used again.
  std::function<std::shared_ptr<Credentials>(SecurityContext&)> onIncomplete;
  // Holds the status of every client call, the first one included.
  std::vector<SecStatus> clientStatuses;

  // Runs both handshakes to their end; returns false when a side failed.
  bool Handshake() {
    client.server = false;
    server.server = true;
    // The client speaks first, with an empty `recv`.
    clientStatuses.push_back(Step(client, server, target, kClientFlags));
    // Caps the exchange so a looping provider cannot hang the test.
    for (int turns = 0; turns < 10000; ++turns) {
      bool clientDone = client.last == SecStatus::Ok, serverDone = server.last == SecStatus::Ok;
      // IsError counts ErrorIncompleteMessage as an error, but it only means more input is needed,
      // so it is excluded here.
      if (IsError(client.last) && client.last != SecStatus::ErrorIncompleteMessage) return false;
      if (IsError(server.last) && server.last != SecStatus::ErrorIncompleteMessage) return false;
      if (clientDone && serverDone) return true;
      bool progressed = false;
      if (!serverDone && server.Read()) {
        Step(server, client, "", serverFlags);
        progressed = true;
      }
      if (!clientDone) {
        // The retry needs no new input: the client answers the same server message with its new
        // credentials.
        if (client.last == SecStatus::IncompleteCredentials) {
          client.cred = onIncomplete ? onIncomplete(*client.ctx) : client.cred;
          clientStatuses.push_back(Step(client, server, target, kClientFlags));
          progressed = true;
        } else if (client.Read()) {
          clientStatuses.push_back(Step(client, server, target, kClientFlags));
          progressed = true;
        }
      }
      // Neither side had input or a retry, so the handshake has stalled.
      if (!progressed) return false;
    }
    return false;
  }
};

// The default server configuration is built anew for each call, so each connection gets fresh
// server credentials.
Conn MakeConn(CredentialsConfig clientCfg = {}, CredentialsConfig serverCfg = ServerCreds()) {
  Conn c;
  c.client.cred = Acquire(clientCfg);
  c.server.cred = Acquire(serverCfg);
  return c;
}

// Encrypts text in one record the way an engine does: header | data | trailer in one buffer.
std::string Encrypt(SecurityContext& ctx, const std::string& text) {
  StreamSizes sz;
  EXPECT_EQ(QueryStreamSizes(ctx, sz), SecStatus::Ok);
  // Room for a full record, so any text up to `maximumMessage` fits behind the header.
  std::vector<uint8_t> buf(sz.header + sz.maximumMessage + sz.trailer);
  std::memcpy(buf.data() + sz.header, text.data(), text.size());
  // The fourth, empty buffer takes the place the decrypt side uses for Extra.
  std::vector<SecBuffer> m{
      SecBuffer::Of(BufferType::StreamHeader, buf.data(), sz.header),
      SecBuffer::Of(BufferType::Data, buf.data() + sz.header, text.size()),
      SecBuffer::Of(BufferType::StreamTrailer, buf.data() + sz.header + text.size(), sz.trailer),
      SecBuffer::Of(BufferType::Empty)};
  SecStatus s = EncryptMessage(ctx, m);
  EXPECT_EQ(s, SecStatus::Ok) << StatusHex(s);
  EXPECT_EQ(m[1].size, text.size());
  // Uses the sizes after the call, so the returned record is as long as the provider wrote, not as
  // long as the reserved room.
  return std::string(reinterpret_cast<char*>(buf.data()), m[0].size + m[1].size + m[2].size);
}

// Decrypts records from `in` until plaintext appears (post-handshake messages give none);
// leaves the unused bytes in `in`. Returns the last status.
SecStatus DecryptNext(SecurityContext& ctx, std::string& in, std::string& plain) {
  for (;;) {
    // A single Data buffer spans all input. On Ok the provider splits it in place into header,
    // data and trailer, with any following record as Extra.
    std::vector<SecBuffer> m{SecBuffer::Of(BufferType::Data, in.data(), in.size()),
                             SecBuffer::Of(BufferType::Empty), SecBuffer::Of(BufferType::Empty),
                             SecBuffer::Of(BufferType::Empty)};
    SecStatus s = DecryptMessage(ctx, m);
    // On failure `in` is left as it was, so a caller can append more bytes and try again.
    if (s != SecStatus::Ok) return s;
    EXPECT_EQ(m[0].type, BufferType::StreamHeader);
    EXPECT_EQ(m[1].type, BufferType::Data);
    EXPECT_EQ(m[2].type, BufferType::StreamTrailer);
    plain.assign(reinterpret_cast<char*>(m[1].data), m[1].size);
    in = m[3].type == BufferType::Extra ? std::string(reinterpret_cast<char*>(m[3].data), m[3].size)
                                        : "";
    // A session ticket record yields empty plaintext. If more bytes follow, the loop decrypts the
    // next record.
    if (!plain.empty() || in.empty()) return s;
  }
}

TEST(SspiRecords, HandshakeQueriesAndTwoRecordsInOneBuffer) {
  Conn c = MakeConn();
  // The two lists name the same protocols in opposite orders, so the result shows whose preference
  // wins.
  c.client.alpn = BuildApplicationProtocolsBuffer({"h2", "stomp"});
  c.server.alpn = BuildApplicationProtocolsBuffer({"stomp", "h2"});
  ASSERT_TRUE(c.Handshake());
  ASSERT_GE(c.clientStatuses.size(), 2u);
  EXPECT_EQ(c.clientStatuses.front(), SecStatus::ContinueNeeded);
  EXPECT_EQ(c.clientStatuses.back(), SecStatus::Ok);

  ApplicationProtocol ap;
  ASSERT_EQ(QueryApplicationProtocol(*c.client.ctx, ap), SecStatus::Ok);
  EXPECT_EQ(ap.status, AlpnStatus::Success);
  EXPECT_EQ(ap.extension, 2u);
  EXPECT_EQ(ap.protocol, "stomp");  // the server's preference

  ConnectionInfo ci;
  ASSERT_EQ(QueryConnectionInfo(*c.client.ctx, ci), SecStatus::Ok);
  EXPECT_EQ(ci.version, TlsVersion::Tls1_3);
  EXPECT_EQ(ci.protocol, kProtTls1_3Client);
  EXPECT_EQ(ci.cipherSuite, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(ci.cipher, kAlgAES256);
  EXPECT_EQ(ci.cipherStrength, 256u);
  EXPECT_EQ(ci.hash, kAlgSHA384);
  EXPECT_EQ(ci.exchange, kAlgECDHEphem);
  ASSERT_EQ(QueryConnectionInfo(*c.server.ctx, ci), SecStatus::Ok);
  EXPECT_EQ(ci.protocol, kProtTls1_3Server);

  StreamSizes sz;
  ASSERT_EQ(QueryStreamSizes(*c.client.ctx, sz), SecStatus::Ok);
  // A 5-byte record header and the 16384-byte TLS record limit. The trailer holds at least the TLS
  // 1.3 inner content-type byte plus a 16-byte tag.
  EXPECT_EQ(sz.header, 5u);
  EXPECT_EQ(sz.maximumMessage, 16384u);
  EXPECT_EQ(sz.buffers, 4u);
  EXPECT_GE(sz.trailer, 17u);

  Certificate peer;
  std::vector<Certificate> chain;
  ASSERT_EQ(QueryRemoteCertificate(*c.client.ctx, peer, &chain), SecStatus::Ok);
  EXPECT_EQ(peer.Subject(), "CN=localhost");
  EXPECT_EQ(VerifyServerCertificate(peer, chain, "localhost", Roots().get()).status, kPolicyOk);

  // The server's session tickets wait in the client's input; then two records in one buffer:
  // the first decrypts with the second coming back as the extra buffer.
  std::string wire = c.client.wire;
  wire += Encrypt(*c.server.ctx, "first");  // one statement each: the records' order matters
  wire += Encrypt(*c.server.ctx, "second!");
  std::string plain;
  // This call first works through the pending post-handshake records, which give no plaintext, and
  // stops at "first" with "second!" left as Extra.
  ASSERT_EQ(DecryptNext(*c.client.ctx, wire, plain), SecStatus::Ok) << LastErrorText(*c.client.ctx);
  EXPECT_EQ(plain, "first");
  ASSERT_FALSE(wire.empty());  // the second record, untouched
  ASSERT_EQ(DecryptNext(*c.client.ctx, wire, plain), SecStatus::Ok);
  EXPECT_EQ(plain, "second!");
  EXPECT_TRUE(wire.empty());

  // And the other way.
  std::string up = Encrypt(*c.client.ctx, std::string(16384, 'u'));
  ASSERT_EQ(DecryptNext(*c.server.ctx, up, plain), SecStatus::Ok);
  EXPECT_EQ(plain, std::string(16384, 'u'));
}

TEST(SspiRecords, PartialRecordAtEveryOffsetIsIncomplete) {
  Conn c = MakeConn();
  ASSERT_TRUE(c.Handshake());
  std::string tickets = c.client.wire, plain;
  while (!tickets.empty()) ASSERT_EQ(DecryptNext(*c.client.ctx, tickets, plain), SecStatus::Ok);
  const std::string record = Encrypt(*c.server.ctx, "hello, partial world");
  for (size_t cut = 0; cut < record.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string part = record.substr(0, cut);
    std::vector<SecBuffer> m{SecBuffer::Of(BufferType::Data, part.data(), part.size()),
                             SecBuffer::Of(BufferType::Empty), SecBuffer::Of(BufferType::Empty),
                             SecBuffer::Of(BufferType::Empty)};
    ASSERT_EQ(DecryptMessage(*c.client.ctx, m), SecStatus::ErrorIncompleteMessage);
    EXPECT_EQ(m[0].type, BufferType::Data);
    EXPECT_EQ(m[0].size, cut);
    EXPECT_EQ(m[1].type, BufferType::Missing);
    // Below 5 bytes the header is incomplete, so only the missing header bytes are reported: a cut
    // of 2 gives 3. From 5 bytes on, the header gives the record length, so the rest of the record
    // is reported: a 42-byte record cut at 10 gives 32.
    EXPECT_EQ(m[1].size, cut < 5 ? 5 - cut : record.size() - cut);
    // A failed decrypt leaves the input bytes as they were.
    EXPECT_EQ(part, record.substr(0, cut));
  }
  std::string whole = record;
  ASSERT_EQ(DecryptNext(*c.client.ctx, whole, plain), SecStatus::Ok);
  EXPECT_EQ(plain, "hello, partial world");
}

TEST(SspiRecords, HandshakeWithInputArrivingInPieces) {
  // Sizes around the 5-byte header, and reads large enough to carry whole messages.
  for (size_t chunk : {1, 4, 5, 6, 100, 1000}) {
    SCOPED_TRACE(chunk);
    Conn c = MakeConn();
    c.client.chunk = chunk;
    c.server.chunk = chunk;
    ASSERT_TRUE(c.Handshake());
    bool sawIncomplete = false;
    for (auto s : c.clientStatuses)
      sawIncomplete = sawIncomplete || s == SecStatus::ErrorIncompleteMessage;
    // The test expects reads of 1000 bytes to never split a record the client needs, and every
    // smaller size to split at least one.
    EXPECT_EQ(sawIncomplete, chunk < 1000);
    // `recv` can still hold a partial record the client read but did not use. It comes before the
    // unread `wire` to keep the byte order.
    std::string wire = c.client.recv + c.client.wire, plain;
    wire += Encrypt(*c.server.ctx, "after pieces");
    ASSERT_EQ(DecryptNext(*c.client.ctx, wire, plain), SecStatus::Ok);
    EXPECT_EQ(plain, "after pieces");
  }
}

TEST(SspiRecords, RoundTripAtEachVersion) {
  struct V {
    uint32_t bits;
    TlsVersion expect;
  } versions[] = {{kProtTls1_0Client | kProtTls1_0Server, TlsVersion::Tls1_0},
                  {kProtTls1_1Client | kProtTls1_1Server, TlsVersion::Tls1_1},
                  {kProtTls1_2Client | kProtTls1_2Server, TlsVersion::Tls1_2},
                  {kProtTls1_3Client | kProtTls1_3Server, TlsVersion::Tls1_3}};
  for (const auto& v : versions) {
    SCOPED_TRACE(TlsVersionName(v.expect));
    CredentialsConfig cc;
    cc.enabledProtocols = v.bits;
    Conn c = MakeConn(cc, ServerCreds("server", v.bits));
    ASSERT_TRUE(c.Handshake());
    ConnectionInfo ci;
    ASSERT_EQ(QueryConnectionInfo(*c.client.ctx, ci), SecStatus::Ok);
    EXPECT_EQ(ci.version, v.expect);
    std::string wire = c.client.wire, plain;
    // Lengths from 1 byte up to a full record, with several around 16.
    for (size_t n : {1, 15, 16, 17, 1000, 16384}) {
      std::string text(n, static_cast<char>('a' + n % 26));
      wire += Encrypt(*c.server.ctx, text);
      ASSERT_EQ(DecryptNext(*c.client.ctx, wire, plain), SecStatus::Ok);
      EXPECT_EQ(plain, text);
    }
  }
}

TEST(SspiRecords, ClientCertificateOnRequest) {
  auto store =
      CertStore::Open(TestCerts::Dir(), [] { return std::string(test::kTestKeyPassword); });
  ASSERT_TRUE(store);
  // Picked by the issuers the server names.
  {
    Conn c = MakeConn();
    c.serverFlags = kReqMutualAuth;
    std::vector<std::string> issuers;
    // Reads the issuers the server named and picks a matching certificate for the retry.
    c.onIncomplete = [&](SecurityContext& ctx) {
      EXPECT_EQ(QueryIssuerList(ctx, issuers), SecStatus::Ok);
      auto found = store->FindClientCertificates(issuers);
      EXPECT_FALSE(found.empty());
      CredentialsConfig cc;
      cc.certificate = found.at(0);
      return Acquire(cc);
    };
    ASSERT_TRUE(c.Handshake());
    EXPECT_EQ(issuers, std::vector<std::string>{"CN=qzv throwaway ca"});
    EXPECT_NE(std::find(c.clientStatuses.begin(), c.clientStatuses.end(),
                        SecStatus::IncompleteCredentials),
              c.clientStatuses.end());
    Certificate peer;
    ASSERT_EQ(QueryRemoteCertificate(*c.server.ctx, peer), SecStatus::Ok);
    EXPECT_EQ(peer.Subject(), "CN=qzv test client");
  }
  // Going on with the same credentials: no certificate is sent.
  {
    Conn c = MakeConn();
    c.serverFlags = kReqMutualAuth;
    ASSERT_TRUE(c.Handshake());
    Certificate peer;
    EXPECT_EQ(QueryRemoteCertificate(*c.server.ctx, peer), SecStatus::ErrorNoCredentials);
  }
  // Credentials that carry a certificate from the start are used without asking.
  {
    CredentialsConfig cc;
    cc.certificate = store->FindByThumbprint(CertWithKey("client").Sha1Thumbprint());
    ASSERT_TRUE(cc.certificate && cc.certificate->HasPrivateKey());
    Conn c = MakeConn(cc);
    c.serverFlags = kReqMutualAuth;
    ASSERT_TRUE(c.Handshake());
    EXPECT_EQ(std::find(c.clientStatuses.begin(), c.clientStatuses.end(),
                        SecStatus::IncompleteCredentials),
              c.clientStatuses.end());
  }
}

TEST(SspiRecords, ShutdownSendsCloseNotify) {
  Conn c = MakeConn();
  ASSERT_TRUE(c.Handshake());
  // The shutdown token only marks the context. The next AcceptSecurityContext call, with empty
  // input, produces the close message.
  ASSERT_EQ(ApplyControlToken(*c.server.ctx, ControlToken::Shutdown), SecStatus::Ok);
  std::vector<SecBuffer> in{SecBuffer::Of(BufferType::Token), SecBuffer::Of(BufferType::Empty)};
  std::vector<SecBuffer> out{SecBuffer::Of(BufferType::Token)};
  ASSERT_EQ(AcceptSecurityContext(c.server.cred, c.server.ctx, 0, in, out), SecStatus::Ok);
  ASSERT_GT(out[0].size, 0u);
  std::string wire = c.client.wire + std::string(reinterpret_cast<char*>(out[0].data), out[0].size),
              plain;
  // The second call shows the expired state persists, rather than being reported once.
  EXPECT_EQ(DecryptNext(*c.client.ctx, wire, plain), SecStatus::ContextExpired);
  EXPECT_EQ(DecryptNext(*c.client.ctx, wire, plain), SecStatus::ContextExpired);
  // The shut-down side encrypts nothing more.
  StreamSizes sz;
  ASSERT_EQ(QueryStreamSizes(*c.server.ctx, sz), SecStatus::Ok);
  std::vector<uint8_t> buf(sz.header + 10 + sz.trailer);
  std::vector<SecBuffer> m{
      SecBuffer::Of(BufferType::StreamHeader, buf.data(), sz.header),
      SecBuffer::Of(BufferType::Data, buf.data() + sz.header, 10),
      SecBuffer::Of(BufferType::StreamTrailer, buf.data() + sz.header + 10, sz.trailer),
      SecBuffer::Of(BufferType::Empty)};
  EXPECT_EQ(EncryptMessage(*c.server.ctx, m), SecStatus::ErrorContextExpired);
}

TEST(SspiRecords, Failures) {
  struct Case {
    const char* name;
    uint32_t clientProtocols, serverProtocols;
    // Automatic cases set kCredNoDefaultCreds and give the client the test roots.
    bool automatic;  // validation by the provider instead of by the caller
    const char* serverCert;
    const char* target;
    SecStatus expect;
    const char* text;  // expected LastErrorText of the client, "" = not checked
  } cases[] = {
      {"version clash", kProtTls1_3Client, kProtTls1_2Server, false, "server", "localhost",
       SecStatus::ErrorUnsupportedFunction, ""},
      {"self-signed", 0, 0, true, "selfsigned", "localhost", SecStatus::ErrorUntrustedRoot,
       "certificate verify failed: self-signed certificate"},
      {"wrong host", 0, 0, true, "wronghost", "localhost", SecStatus::ErrorWrongPrincipal,
       "certificate verify failed: hostname mismatch"},
      {"wrong IP", 0, 0, true, "server", "127.0.0.9", SecStatus::ErrorWrongPrincipal,
       "certificate verify failed: IP address mismatch"},
      {"expired", 0, 0, true, "expired", "localhost", SecStatus::ErrorCertExpired,
       "certificate verify failed: certificate has expired"},
      {"manual validation leaves it to the caller", 0, 0, false, "selfsigned", "localhost",
       SecStatus::Ok, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CredentialsConfig cc;
    cc.enabledProtocols = k.clientProtocols;
    if (k.automatic) {
      cc.flags = kCredNoDefaultCreds;
      cc.trustedRoots = Roots();
    }
    Conn c = MakeConn(cc, ServerCreds(k.serverCert, k.serverProtocols));
    c.target = k.target;
    bool ok = c.Handshake();
    if (k.expect == SecStatus::Ok) {
      EXPECT_TRUE(ok);
      continue;
    }
    EXPECT_FALSE(ok);
    // Takes the client's status if it failed for real, and otherwise the server's. For example, a
    // version clash may fail on the server's side first.
    SecStatus got = IsError(c.client.last) && c.client.last != SecStatus::ErrorIncompleteMessage
                        ? c.client.last
                        : c.server.last;
    // Comparing hex strings shows both codes in readable form when they differ.
    EXPECT_EQ(StatusHex(got), StatusHex(k.expect));
    if (*k.text) EXPECT_EQ(LastErrorText(*c.client.ctx), k.text);
  }

  // A server without a certificate; a record altered on the way.
  CredentialsConfig bare;
  bare.use = CredentialUse::Inbound;
  std::shared_ptr<Credentials> none;
  // Inbound credentials without a certificate are refused.
  EXPECT_EQ(AcquireCredentialsHandle(bare, none), SecStatus::ErrorNoCredentials);

  Conn c = MakeConn();
  ASSERT_TRUE(c.Handshake());
  std::string tickets = c.client.wire, plain;
  while (!tickets.empty()) ASSERT_EQ(DecryptNext(*c.client.ctx, tickets, plain), SecStatus::Ok);
  std::string rec = Encrypt(*c.server.ctx, "tamper with me");
  // Flips a bit 3 bytes from the end. That lies inside the trailer, which is at least 17 bytes.
  rec[rec.size() - 3] ^= 1;
  const std::string before = rec;
  std::vector<SecBuffer> m{SecBuffer::Of(BufferType::Data, rec.data(), rec.size()),
                           SecBuffer::Of(BufferType::Empty), SecBuffer::Of(BufferType::Empty),
                           SecBuffer::Of(BufferType::Empty)};
  EXPECT_EQ(DecryptMessage(*c.client.ctx, m), SecStatus::ErrorDecryptFailure);
  // A failed decrypt neither splits the buffers nor changes the bytes.
  EXPECT_EQ(m[0].type, BufferType::Data);
  EXPECT_EQ(m[1].type, BufferType::Empty);
  EXPECT_EQ(rec, before);
  EXPECT_FALSE(LastErrorText(*c.client.ctx).empty());
  // Oversized plaintext.
  StreamSizes sz;
  ASSERT_EQ(QueryStreamSizes(*c.server.ctx, sz), SecStatus::Ok);
  // One byte more than `maximumMessage`.
  std::vector<uint8_t> buf(sz.header + sz.maximumMessage + 1 + sz.trailer);
  std::vector<SecBuffer> e{
      SecBuffer::Of(BufferType::StreamHeader, buf.data(), sz.header),
      SecBuffer::Of(BufferType::Data, buf.data() + sz.header, sz.maximumMessage + 1),
      SecBuffer::Of(BufferType::StreamTrailer, buf.data() + sz.header + sz.maximumMessage + 1,
                    sz.trailer),
      SecBuffer::Of(BufferType::Empty)};
  EXPECT_EQ(EncryptMessage(*c.server.ctx, e), SecStatus::ErrorInvalidParameter);
}

TEST(SspiStores, ChainPolicyAndLookups) {
  auto roots = Roots();
  auto leaf = [](const char* f) { return LoadCertificates(TestCerts::Path(f))[0]; };
  struct Case {
    const char* cert;
    const char* name;
    bool systemRoots;
    uint32_t expect;
  } cases[] = {
      {"server.crt", "localhost", false, kPolicyOk},
      {"server.crt", "127.0.0.1", false, kPolicyOk},
      {"server.crt", "::1", false, kPolicyOk},
      {"server.crt", "example.invalid", false, kPolicyNameMismatch},
      {"server.crt", "localhost", true, kPolicyChaining},
      {"selfsigned.crt", "localhost", false, kPolicyUntrustedRoot},
      {"expired.crt", "localhost", false, kPolicyCertExpired},
      {"client.crt", "", false, kPolicyWrongUsage},
      {"other-client.crt", "", false, kPolicyChaining},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.name);
    auto r =
        VerifyServerCertificate(leaf(c.cert), {}, c.name, c.systemRoots ? nullptr : roots.get());
    EXPECT_EQ(r.status, c.expect) << r.errorText;
    // The error text is empty exactly when the policy check passes.
    EXPECT_EQ(r.errorText.empty(), c.expect == kPolicyOk);
  }

  // Thumbprints: 40 hex digits in either case, or 20 bytes.
  auto store =
      CertStore::Open(TestCerts::Dir(), [] { return std::string(test::kTestKeyPassword); });
  ASSERT_TRUE(store);
  const Certificate client = leaf("client.crt");
  std::string hex = client.Sha1Thumbprint();
  std::string lower = hex;
  // Lowercases the hex digits to show that lookup ignores case.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(store->FindByThumbprint(hex));
  EXPECT_TRUE(store->FindByThumbprint(hex)->HasPrivateKey());
  EXPECT_TRUE(store->FindByThumbprint(lower));
  EXPECT_TRUE(store->FindByThumbprint(std::span<const uint8_t>(client.Sha1())));
  // A thumbprint of 39 digits, or one with a non-hex digit, finds nothing.
  EXPECT_FALSE(store->FindByThumbprint(hex.substr(0, 39)));
  EXPECT_FALSE(store->FindByThumbprint(std::string(40, '0')));
  EXPECT_FALSE(store->FindByThumbprint(std::string(39, '0') + "g"));

  // The system stores: "Root" is the CA bundle; "MY" exists once registered.
  auto sysRoot = CertStore::OpenSystem(StoreName::Root);
  ASSERT_TRUE(sysRoot);
  // The bundle should hold far more than the test certificates.
  EXPECT_GT(sysRoot->Certificates().size(), 50u);
  EXPECT_FALSE(CertStore::OpenSystem(StoreName::My));
  CertStore::RegisterSystemStore(StoreName::My, StoreLocation::CurrentUser,
                                 TestCerts::Path("client.pem"));
  auto my = CertStore::OpenSystem(StoreName::My);
  ASSERT_TRUE(my);
  EXPECT_TRUE(my->FindByThumbprint(hex));
  EXPECT_FALSE(CertStore::OpenSystem(StoreName::My, StoreLocation::LocalMachine));
  // Registering an empty path removes the store again, so later tests see it absent.
  CertStore::RegisterSystemStore(StoreName::My, StoreLocation::CurrentUser, "");
  EXPECT_FALSE(CertStore::OpenSystem(StoreName::My));
  EXPECT_FALSE(CertStore::Open(TestCerts::Path("missing.pem")));

  // The ALPN input layout: two protocols of 2 and 8 bytes give a 12-byte list, 22 bytes in all.
  auto alpn = BuildApplicationProtocolsBuffer({"h2", "http/1.1"});
  // The list is 12 bytes: 1+2 for "h2" and 1+8 for "http/1.1". The value 18 is the 22 bytes minus
  // the 4 before it. At offset 10, 2 is the length byte of "h2".
  ASSERT_EQ(alpn.size(), 22u);
  EXPECT_EQ(alpn[0], 18);
  EXPECT_EQ(alpn[4], 2);
  EXPECT_EQ(alpn[8], 12);
  EXPECT_EQ(alpn[10], 2);
  EXPECT_EQ(StatusHex(SecStatus::ContinueNeeded), "00090312");
  // Incomplete input counts as an error here, which is why Handshake and Failures exclude it by
  // name. ContextExpired does not count as an error.
  EXPECT_TRUE(IsError(SecStatus::ErrorIncompleteMessage));
  EXPECT_FALSE(IsError(SecStatus::ContextExpired));
}

}  // namespace
}  // namespace qzv::platform::sspi
