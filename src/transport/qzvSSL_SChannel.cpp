/*
 * Runs a TLS client over a byte stream through the platform's SSPI layer. SChannelStart acquires
 * credentials, offers ALPN names, drives the handshake in ReadLoop (fetching a client certificate
 * if the server asks for one), optionally verifies the server chain, sizes the buffers and returns
 * a TSSLInfo. After that, Decrypt/Readable turn received records into plaintext and Encrypt turns
 * plaintext into records. Both share RecvBuffer's leftover bytes and SendLock, so a key update
 * from a decrypt never interleaves with a write. SChannelEnd sends close_notify and frees the
 * context. Each failure is stored on the object and in a process-wide record.
 */
#include "qzvSSL_SChannel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace sspi = platform::sspi;
using sspi::BufferType;
using sspi::SecBuffer;
using sspi::SecStatus;

namespace {

// ---- the algorithm table (identifiers of the platform's constants of the same names) ----
struct AlgorithmName {
  const char* name;
  uint32_t id;
};
// Looked up linearly in both directions. CALG_SHA and CALG_SHA1 share one id, so GetCipherName
// always returns the first name, CALG_SHA, for it.
constexpr AlgorithmName kAlgorithms[] = {
    {"CALG_3DES", 0x6603},
    {"CALG_3DES_112", 0x6609},
    {"CALG_AES", 0x6611},
    {"CALG_AES_128", 0x660E},
    {"CALG_AES_192", 0x660F},
    {"CALG_AES_256", 0x6610},
    {"CALG_AGREEDKEY_ANY", 0xAA03},
    {"CALG_CYLINK_MEK", 0x660C},
    {"CALG_DES", 0x6601},
    {"CALG_DESX", 0x6604},
    {"CALG_DH_EPHEM", 0xAA02},
    {"CALG_DH_SF", 0xAA01},
    {"CALG_DSS_SIGN", 0x2200},
    {"CALG_ECDH", 0xAA05},
    {"CALG_ECDH_EPHEM", 0xAE06},
    {"CALG_ECDSA", 0x2203},
    {"CALG_ECMQV", 0xA001},
    {"CALG_HASH_REPLACE_OWF", 0x800B},
    {"CALG_HUGHES_MD5", 0xA003},
    {"CALG_HMAC", 0x8009},
    {"CALG_KEA_KEYX", 0xAA04},
    {"CALG_MAC", 0x8005},
    {"CALG_MD2", 0x8001},
    {"CALG_MD4", 0x8002},
    {"CALG_MD5", 0x8003},
    {"CALG_NO_SIGN", 0x2000},
    {"CALG_OID_INFO_CNG_ONLY", 0xFFFFFFFF},
    {"CALG_OID_INFO_PARAMETERS", 0xFFFFFFFE},
    {"CALG_PCT1_MASTER", 0x4C04},
    {"CALG_RC2", 0x6602},
    {"CALG_RC4", 0x6801},
    {"CALG_RC5", 0x660D},
    {"CALG_RSA_KEYX", 0xA400},
    {"CALG_RSA_SIGN", 0x2400},
    {"CALG_SCHANNEL_ENC_KEY", 0x4C07},
    {"CALG_SCHANNEL_MAC_KEY", 0x4C03},
    {"CALG_SCHANNEL_MASTER_HASH", 0x4C02},
    {"CALG_SEAL", 0x6802},
    {"CALG_SHA", 0x8004},
    {"CALG_SHA1", 0x8004},
    {"CALG_SHA_256", 0x800C},
    {"CALG_SHA_384", 0x800D},
    {"CALG_SHA_512", 0x800E},
    {"CALG_SKIPJACK", 0x660A},
    {"CALG_SSL2_MASTER", 0x4C05},
    {"CALG_SSL3_MASTER", 0x4C01},
    {"CALG_SSL3_SHAMD5", 0x8008},
    {"CALG_TEK", 0x660B},
    {"CALG_TLS1_MASTER", 0x4C06},
    {"CALG_TLS1PRF", 0x800A},
};
static_assert(std::size(kAlgorithms) == 50);

// ---- process-wide last failure ----
std::mutex gLastLock;
// The last failure of any connection in the process, not of a particular one. SetError writes the
// text and status and DoVerifyCertificate writes the cert status; each SChannelStart clears all
// three.
std::string gLastErrorText;    // guarded by gLastLock
uint32_t gLastStatus = 0;      // guarded by gLastLock
uint32_t gLastCertStatus = 0;  // guarded by gLastLock

// Zero-padded uppercase hex of eight digits, e.g. 255 gives "000000FF".
std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Replaces only the first "%d"; a format without one comes back unchanged.
std::string FormatD(const char* fmt, int value) {
  std::string s(fmt);
  auto p = s.find("%d");
  if (p != std::string::npos) s.replace(p, 2, std::to_string(value));
  return s;
}

// Fills the first two "%s" in order. The second search starts past the inserted text, so an a that
// itself contains "%s" is not filled with b; e.g. "in %s: %s" with "MY" and "AB" gives "in MY:
// AB".
std::string FormatSS(const char* fmt, const std::string& a, const std::string& b) {
  std::string s(fmt);
  auto p = s.find("%s");
  if (p != std::string::npos) {
    s.replace(p, 2, a);
    p = s.find("%s", p + a.size());
    if (p != std::string::npos) s.replace(p, 2, b);
  }
  return s;
}

// Any value outside the four cases also names "MY".
const char* StoreNameText(sspi::StoreName n) {
  switch (n) {
    case sspi::StoreName::My:
      return "MY";
    case sspi::StoreName::Root:
      return "Root";
    case sspi::StoreName::Trust:
      return "Trust";
    case sspi::StoreName::CA:
      return "CA";
  }
  return "MY";
}

// The socket error number of a stream failure ("Socket Error # 104 ..."), or a generic one.
int SocketErrorOf(const std::exception& e) {
  // Takes the digits right after the first "# ", e.g. "Socket Error # 104 Connection reset" gives
  // 104. Without that marker or without digits after it, the result is kErrFailed.
  const std::string text = e.what();
  auto p = text.find("# ");
  if (p != std::string::npos) {
    int v = 0;
    bool any = false;
    for (size_t i = p + 2; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      v = v * 10 + (text[i] - '0');
      any = true;
    }
    if (any) return v;
  }
  return TSSLInfo::kErrFailed;
}

// Each version sets the client and server bits of that version alone, so choosing one restricts
// the handshake to exactly it rather than setting a minimum.
uint32_t EnabledProtocols(platform::TlsVersion v) {
  switch (v) {
    case platform::TlsVersion::Undefined:
      return 0;  // the library's default range
    case platform::TlsVersion::Tls1_0:
      return sspi::kProtTls1_0Client | sspi::kProtTls1_0Server;
    case platform::TlsVersion::Tls1_1:
      return sspi::kProtTls1_1Client | sspi::kProtTls1_1Server;
    case platform::TlsVersion::Tls1_2:
      return sspi::kProtTls1_2Client | sspi::kProtTls1_2Server;
    case platform::TlsVersion::Tls1_3:
      return sspi::kProtTls1_3Client | sspi::kProtTls1_3Server;
  }
  return 0;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline (-1 stays -1: no limit).
int Left(int timeoutMs, Clock::time_point deadline) {
  // The deadline is fixed once per loop, so each read only gets what is left of the whole timeout;
  // a negative timeout stays unlimited on every call.
  if (timeoutMs < 0) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

}  // namespace

// ---- free helpers ----

uint32_t GetCipherId(const std::string& aCipher) {
  // Exact, case-sensitive match against the table; an unknown name gives 0, which CipherListIds
  // skips.
  for (const auto& a : kAlgorithms)
    if (aCipher == a.name) return a.id;
  return 0;
}

std::string GetCipherName(uint32_t aId) {
  // Id 0 never matches a name.
  if (aId == 0) return "";
  for (const auto& a : kAlgorithms)
    if (a.id == aId) return a.name;
  return "";
}

std::vector<uint32_t> CipherListIds(const std::string& aCipherList) {
  std::vector<uint32_t> ids;
  size_t start = 0;
  // Splits on ':' and keeps only known names, e.g. "CALG_AES_128:foo::CALG_SHA_256" gives two ids.
  // The <= bound also visits the piece after the last colon, and an empty list yields no ids.
  while (start <= aCipherList.size()) {
    size_t end = aCipherList.find(':', start);
    if (end == std::string::npos) end = aCipherList.size();
    if (uint32_t id = GetCipherId(aCipherList.substr(start, end - start))) ids.push_back(id);
    start = end + 1;
  }
  return ids;
}

std::vector<uint8_t> BuildALPNInput(const std::vector<std::string>& protocols) {
  // Names are packed as a one-byte length followed by the bytes, so empty names and names over 255
  // bytes are skipped. Packing stops at the first name that would push the list past 118 bytes;
  // later names are dropped even if they would fit.
  constexpr size_t kMaxList = 118;
  std::vector<uint8_t> list;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    if (list.size() + 1 + p.size() > kMaxList) break;
    list.push_back(static_cast<uint8_t>(p.size()));
    list.insert(list.end(), p.begin(), p.end());
  }
  if (list.empty()) return {};
  // Layout: bytes 0-3 hold the little-endian list length plus 6, bytes 5-7 stay zero, bytes 8-9
  // hold the little-endian list length, and the list follows. E.g. {"http/1.1"} gives a 9-byte
  // list, 19 bytes in all and a size field of 15.
  std::vector<uint8_t> out(10 + list.size(), 0);
  const uint32_t size = static_cast<uint32_t>(list.size()) + 6;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(size >> (8 * i));
  out[4] = 2;  // ALPN
  out[8] = static_cast<uint8_t>(list.size());
  out[9] = static_cast<uint8_t>(list.size() >> 8);
  std::copy(list.begin(), list.end(), out.begin() + 10);
  return out;
}

platform::TlsVersion TqzvSChannelConnectionInfo::ProtocolFromBits(uint32_t bits) {
  // Only an exact single bit maps to a version; any combination of bits gives Undefined.
  switch (bits) {
    case sspi::kProtTls1_0Client:
    case sspi::kProtTls1_0Server:
      return platform::TlsVersion::Tls1_0;
    case sspi::kProtTls1_1Client:
    case sspi::kProtTls1_1Server:
      return platform::TlsVersion::Tls1_1;
    case sspi::kProtTls1_2Client:
    case sspi::kProtTls1_2Server:
      return platform::TlsVersion::Tls1_2;
    case sspi::kProtTls1_3Client:
    case sspi::kProtTls1_3Server:
      return platform::TlsVersion::Tls1_3;
  }
  return platform::TlsVersion::Undefined;
}

void TqzvSChannelConnectionInfo::Fill(const sspi::ConnectionInfo& info) {
  // Names come from the algorithm table; an id it lacks keeps its number with an empty name.
  FProtocol = ProtocolFromBits(info.protocol);
  FCipherId = info.cipher;
  FCipher = GetCipherName(info.cipher);
  FCiperStrength = static_cast<int32_t>(info.cipherStrength);
  FHashId = info.hash;
  FHash = GetCipherName(info.hash);
  FHashStrength = static_cast<int32_t>(info.hashStrength);
  FExchangeId = info.exchange;
  FExchange = GetCipherName(info.exchange);
  FExchangeStrength = static_cast<int32_t>(info.exchangeStrength);
  FCipherSuite = info.cipherSuite;
}

// These read the process-wide record, which a later start or failure on another connection may
// already have replaced.
std::string SChannelLastErrorText() {
  std::lock_guard g(gLastLock);
  return gLastErrorText;
}
uint32_t SChannelLastStatus() {
  std::lock_guard g(gLastLock);
  return gLastStatus;
}
uint32_t SChannelLastCertStatus() {
  std::lock_guard g(gLastLock);
  return gLastCertStatus;
}

// ---- TSSLInfo ----

TSSLInfo::~TSSLInfo() {
  Clean();
}

void TSSLInfo::Clean() {
  // Only a context that SChannelStart created is deleted. Init is then zeroed, so the second Clean
  // from the destructor after SChannelEnd deletes nothing again.
  if (Init & kInitContext) sspi::DeleteSecurityContext(Context);
  Context.reset();
  CredentialsHandle.reset();
  Init = 0;
  ConnectionInfo.reset();
}

void TSSLInfo::SetError(SecStatus status, const std::string& text) {
  {
    std::lock_guard g(FErrorLock);
    FLastErrorText = text;
  }
  std::lock_guard g(gLastLock);
  gLastStatus = static_cast<uint32_t>(status);
  gLastErrorText = text;
}

std::string TSSLInfo::LastErrorText() const {
  std::lock_guard g(FErrorLock);
  return FLastErrorText;
}

// Appends received bytes after RecvCount. Returns 0 when the peer closed gracefully, -1 on a
// stream failure with Error set to its socket number, and kWouldBlock when nothing came in time;
// otherwise the count appended.
int TSSLInfo::Read(int timeoutMs) {
  if (static_cast<size_t>(RecvCount) >= RecvBuffer.size()) {
    // A record larger than the buffer: make room rather than reading nothing for ever.
    RecvBuffer.resize(std::max<size_t>(RecvBuffer.size() * 2, 4096));
  }
  // One reusable scratch string per thread, cleared before each receive; the free room of
  // RecvBuffer is passed as the receive limit.
  static thread_local std::string chunk;
  chunk.clear();
  size_t n = 0;
  try {
    n = Socket->Receive(chunk, RecvBuffer.size() - static_cast<size_t>(RecvCount), timeoutMs);
  } catch (const EIdConnClosedGracefully&) {
    FReadException = std::current_exception();
    Error = 0;
    SetError(SecStatus::Ok, msg::kSChannelRecvReturns + Hex8(0));
    return 0;
  } catch (const std::exception& e) {
    FReadException = std::current_exception();
    Error = static_cast<uint32_t>(SocketErrorOf(e));
    SetError(SecStatus::Ok, msg::kSChannelRecvReturns + Hex8(Error));
    return -1;
  }
  if (n == 0) {
    // Nothing within the time: reported to the caller as "no bytes yet" (the handshake, for
    // which it is a failure, sets the text).
    Error = kErrTimedOut;
    return kWouldBlock;
  }
  std::memcpy(RecvBuffer.data() + RecvCount, chunk.data(), n);
  RecvCount += static_cast<int>(n);
  return static_cast<int>(n);
}

int TSSLInfo::SendAll(const uint8_t* data, size_t size) {
  // An empty send counts as success (1) so that callers testing for r < 0 or r <= 0 go on.
  if (size == 0) return 1;
  try {
    Socket->Send({data, size});
    return static_cast<int>(size);
  } catch (const std::exception& e) {
    FSendException = std::current_exception();
    Error = static_cast<uint32_t>(SocketErrorOf(e));
    SetError(SecStatus::Ok, msg::kSChannelSendReturns + std::to_string(Error));
    return -1;
  }
}

int TSSLInfo::SendToken(SecBuffer& token) {
  int r = 1;
  if (token.size > 0 && token.data) r = SendAll(token.data, token.size);
  // The token is emptied whether or not sending worked, so a later call never sends it twice.
  token.allocated.clear();  // "freeing the context buffer"
  token.data = nullptr;
  token.size = 0;
  return r;
}

// Drives the client handshake until the library reports Ok (0) or something fails (-1).
// aInitialRead false means the bytes already in RecvBuffer are offered before reading.
int TSSLInfo::ReadLoop(bool aInitialRead, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  bool doRead = aInitialRead;
  for (;;) {
    if (doRead) {
      int r = Read(Left(timeoutMs, deadline));
      if (r == kWouldBlock) SetError(SecStatus::Ok, msg::kSChannelRecvReturns + Hex8(kErrTimedOut));
      if (r <= 0) return -1;  // the peer left, the stream failed or the time ran out
    }
    // The second, empty buffer can come back as Extra: bytes of the next message that arrived with
    // this one.
    SecBuffer in[2] = {
        SecBuffer::Of(BufferType::Token, RecvBuffer.data(), static_cast<size_t>(RecvCount)),
        SecBuffer::Of(BufferType::Empty)};
    SecBuffer out[1] = {SecBuffer::Of(BufferType::Token)};
    SecStatus s = sspi::InitializeSecurityContext(CredentialsHandle, Context, Servername,
                                                  kRequestFlags, in, out);
    if (SendToken(out[0]) < 0) return -1;
    // The extra bytes are the tail of RecvBuffer; moving them to the front lets the next round
    // offer them first.
    if (in[1].type == BufferType::Extra && in[1].size > 0) {
      std::memmove(RecvBuffer.data(),
                   RecvBuffer.data() + (RecvCount - static_cast<int>(in[1].size)), in[1].size);
      RecvCount = static_cast<int>(in[1].size);
    } else if (s != SecStatus::ErrorIncompleteMessage) {
      RecvCount = 0;
    }
    if (s == SecStatus::Ok) return 0;
    if (s == SecStatus::ContinueNeeded || s == SecStatus::ErrorIncompleteMessage) {
      doRead = true;
      continue;
    }
    // The server asked for a client certificate. A configured hash selects from a named store,
    // else a PFX file is imported, else a matching one is sought in the user's store.
    if (s == SecStatus::IncompleteCredentials) {
      bool ok;
      if (CertHash.empty()) {
        ok = CertFile.empty() ? DoGetCertificateFromChainStore()
                              : DoImportCertPFX(CertFile, CertFilePassword);
      } else {
        ok = DoGetCertificate();
      }
      if (!ok) return -1;
      // Retry at once with what is buffered; the certificate changed, not the input.
      doRead = false;
      continue;
    }
    if (sspi::IsError(s)) {
      std::string text = msg::kSChannelInitialize + sspi::StatusHex(s);
      if (Context) {
        std::string reason = sspi::LastErrorText(*Context);
        if (!reason.empty()) text += " (" + reason + ")";
      }
      SetError(s, text);
      return -1;
    }
    // Other non-error statuses repeat the call without reading.
    doRead = false;
  }
}

// Must follow the handshake: the record sizes come from the established context. Decrypted data
// left over from before is discarded.
bool TSSLInfo::InitBuffer() {
  SecStatus s = sspi::QueryStreamSizes(*Context, BuffSizes);
  if (s != SecStatus::Ok) {
    SetError(s, msg::kSChannelStreamSizes + sspi::StatusHex(s));
    return false;
  }
  const size_t record =
      static_cast<size_t>(BuffSizes.header) + BuffSizes.maximumMessage + BuffSizes.trailer;
  // Keep the bytes that arrived behind the handshake, and room for the largest record a peer
  // may send (2^14 + 2048 octets of ciphertext and its header).
  RecvBuffer.resize(std::max({record, static_cast<size_t>(RecvCount), size_t{5 + 16384 + 2048}}));
  // Header, one maximum message, trailer and slack: exactly one record built by Encrypt.
  SendBuffer.assign(record + kTrailerSlack, 0);
  DataBuffer.clear();
  DataCount = 0;
  DataStart = 0;
  return true;
}

// Works on a copy, so a failed acquire leaves the current credentials and handle as they were.
bool TSSLInfo::AcquireWith(const platform::Certificate& cert) {
  sspi::CredentialsConfig cfg = Credentials;
  cfg.certificate = cert;
  std::shared_ptr<sspi::Credentials> handle;
  SecStatus s = sspi::AcquireCredentialsHandle(cfg, handle);
  if (s != SecStatus::Ok) {
    SetError(s, msg::kSChannelAcquireCredentials + sspi::StatusHex(s));
    return false;
  }
  Credentials = cfg;
  CredentialsHandle = std::move(handle);  // the old handle is freed with its last user
  return true;
}

// The first certificate in the current user's MY store that matches the server's issuer list and
// yields credentials is used.
bool TSSLInfo::DoGetCertificateFromChainStore() {
  if (CredentialsCallBack) CredentialsCallBack();
  std::vector<std::string> issuers;
  SecStatus s = sspi::QueryIssuerList(*Context, issuers);
  if (s != SecStatus::Ok) {
    SetError(s, msg::kSChannelIssuerList + sspi::StatusHex(s));
    return false;
  }
  if (auto store =
          sspi::CertStore::OpenSystem(sspi::StoreName::My, sspi::StoreLocation::CurrentUser)) {
    for (const auto& cert : store->FindClientCertificates(issuers)) {
      if (AcquireWith(cert)) return true;
    }
  }
  // No certificate of ours fits: go on without one and let the server decide (a server that
  // only asks for a certificate accepts the connection).
  SetError(SecStatus::Ok, msg::kSChannelFindChain);
  return true;
}

bool TSSLInfo::DoGetCertificate() {
  auto store = sspi::CertStore::OpenSystem(CertStoreName, CertStorePath);
  if (!store) {
    SetError(SecStatus::Ok, msg::kSChannelCannotOpenStore);
    return false;
  }
  // The thumbprint must be 40 hex digits, giving 20 bytes; e.g. "0A…" starts with byte 10. Any
  // other character fails before the search.
  if (CertHash.size() != 40) {
    SetError(SecStatus::Ok, FormatD(msg::kSChannelInvalidHashLength, 40));
    return false;
  }
  std::vector<uint8_t> hash;
  for (size_t i = 0; i < 40; i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(CertHash[i]), lo = nib(CertHash[i + 1]);
    if (hi < 0 || lo < 0) {
      SetError(SecStatus::Ok, msg::kSChannelCryptStringToBinary);
      return false;
    }
    hash.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  auto cert = store->FindByThumbprint(hash);
  if (!cert) {
    SetError(SecStatus::Ok,
             FormatSS(msg::kSChannelCertNotFound, StoreNameText(CertStoreName), CertHash));
    return false;
  }
  return AcquireWith(*cert);
}

bool TSSLInfo::DoImportCertPFX(const std::string& aFileName, const std::string& aPassword) {
  // The store import tries the password, and with an empty one also no password at all.
  auto store = sspi::CertStore::Open(aFileName, [aPassword] { return aPassword; });
  if (store) {
    const auto& certs = store->Certificates();
    // Only a certificate with a private key can serve as a client certificate; the first such one
    // is tried.
    auto it =
        std::find_if(certs.begin(), certs.end(), [](const auto& c) { return c.HasPrivateKey(); });
    if (it != certs.end() && AcquireWith(*it)) return true;
  }
  SetError(SecStatus::Ok, msg::kSChannelCannotImport);
  return false;
}

// Returns false, with text and cert status recorded, when the server certificate cannot be read or
// its chain fails policy for Servername.
bool TSSLInfo::DoVerifyCertificate() {
  platform::Certificate leaf;
  std::vector<platform::Certificate> chain;
  SecStatus s = sspi::QueryRemoteCertificate(*Context, leaf, &chain);
  if (s != SecStatus::Ok || leaf.Empty()) {
    SetError(s, msg::kSChannelRemoteCert + sspi::StatusHex(s));
    return false;
  }
  std::shared_ptr<sspi::CertStore> roots;
  // With RootCertFile set, that file is the root store for the check; a file that cannot be opened
  // counts as an untrusted root without checking at all.
  if (!RootCertFile.empty()) {
    roots = sspi::CertStore::Open(RootCertFile);
    if (!roots) {
      FCertStatus = sspi::kPolicyUntrustedRoot;
      SetError(SecStatus::Ok, msg::kSChannelChainPolicy + Hex8(sspi::kPolicyUntrustedRoot));
      std::lock_guard g(gLastLock);
      gLastCertStatus = sspi::kPolicyUntrustedRoot;
      return false;
    }
  }
  sspi::ChainPolicyStatus policy =
      sspi::VerifyServerCertificate(leaf, chain, Servername, roots.get());
  // The status is recorded before the check, so a successful verify leaves the policy-ok status in
  // both places.
  FCertStatus = policy.status;
  {
    std::lock_guard g(gLastLock);
    gLastCertStatus = policy.status;
  }
  if (policy.status != sspi::kPolicyOk) {
    std::string text = msg::kSChannelChainPolicy + Hex8(policy.status);
    if (!policy.errorText.empty()) text += " (" + policy.errorText + ")";
    SetError(SecStatus::Ok, text);
    return false;
  }
  return true;
}

// Returns how many decrypted bytes are ready, reading and decrypting records only when none are
// left. A result of 0 or below is Read's code or -1 from a decrypt failure.
int TSSLInfo::Readable(int timeoutMs) {
  if (DataStart != DataCount) return DataCount - DataStart;
  DataStart = 0;
  DataCount = 0;
  DataBuffer.clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    Error = 0;
    SecStatus s;
    SecBuffer bufs[4];
    std::unique_lock send(SendLock, std::defer_lock);
    for (;;) {
      // FIncomplete survives between calls: after an incomplete record, more bytes must come
      // before decrypting again.
      if (RecvCount == 0 || FIncomplete) {
        int r = Read(Left(timeoutMs, deadline));
        if (r < 1) return r;
      }
      bufs[0] = SecBuffer::Of(BufferType::Data, RecvBuffer.data(), static_cast<size_t>(RecvCount));
      bufs[1] = bufs[2] = bufs[3] = SecBuffer::Of(BufferType::Empty);
      // From the decrypt to sending what it produced (a key update), nothing else is sent.
      send.lock();
      s = sspi::DecryptMessage(*Context, bufs);
      FIncomplete = s == SecStatus::ErrorIncompleteMessage;
      if (!FIncomplete) break;
      send.unlock();
    }
    Error = static_cast<uint32_t>(s);
    // The peer ended the session; marking it skips close_notify in SendCloseNotify.
    if (s == SecStatus::ContextExpired) {
      FPeerClosed = true;
      SetError(s, msg::kSChannelContextExpired);
      return -1;
    }
    if (s == SecStatus::ErrorDecryptFailure) {
      SetError(s, msg::kSChannelDecryptFailure);
      return -1;
    }
    if (sspi::IsError(s)) {  // the buffers stay as they were
      SetError(s, msg::kSChannelDecryptReturns + sspi::StatusHex(s));
      return -1;
    }
    RecvCount = 0;
    // The plaintext first (it lies in RecvBuffer), then the bytes of the next record.
    for (int i = 1; i < 4; ++i) {
      if (bufs[i].type == BufferType::Data && bufs[i].size > 0) {
        DataBuffer.insert(DataBuffer.end(), bufs[i].data, bufs[i].data + bufs[i].size);
        DataCount += static_cast<int>(bufs[i].size);
      }
    }
    // Runs after the plaintext copy, because moving the extra bytes first could overwrite
    // plaintext that still lies in RecvBuffer.
    for (int i = 1; i < 4; ++i) {
      if (bufs[i].type == BufferType::Extra && bufs[i].size > 0) {
        std::memmove(RecvBuffer.data(), bufs[i].data, bufs[i].size);
        RecvCount = static_cast<int>(bufs[i].size);
      }
    }
    // The new handshake runs under SendLock on the extra bytes just kept, so no record is
    // encrypted with the old keys meanwhile.
    if (s == SecStatus::Renegotiate) {
      if (ReadLoop(false) < 0) return -1;
      s = SecStatus::Ok;
    }
    send.unlock();
    if (s != SecStatus::Ok) {
      SetError(s, msg::kSChannelDecryptReturns + sspi::StatusHex(s));
      return -1;
    }
    // A record that yields no plaintext starts another round instead of returning 0, which would
    // read as a closed peer.
    if (DataCount > 0) return DataCount;
  }
}

// Copies at most Size bytes and keeps the rest for later calls; e.g. 100 ready with Size 40
// returns 40, 40 and then 20 before reading again.
int TSSLInfo::Decrypt(uint8_t* Data, int Size, int timeoutMs) {
  int n = Readable(timeoutMs);
  if (n <= 0) return n;
  int take = std::min(n, Size);
  std::memcpy(Data, DataBuffer.data() + DataStart, static_cast<size_t>(take));
  DataStart += take;
  return take;
}

// Holds SendLock for the whole buffer so its records go out in order and between no
// decrypt-triggered token. Returns Size, or the failing code even after some records went out.
int TSSLInfo::Encrypt(const uint8_t* Data, int Size) {
  std::lock_guard send(SendLock);
  const size_t header = BuffSizes.header;
  const size_t maxMsg = BuffSizes.maximumMessage;
  const size_t trailer = BuffSizes.trailer;
  int done = 0;
  while (done < Size) {
    // One record per maximumMessage bytes; e.g. 40000 bytes with a maximum of 16384 become records
    // of 16384, 16384 and 7232.
    const size_t n = std::min(maxMsg, static_cast<size_t>(Size - done));
    std::memcpy(SendBuffer.data() + header, Data + done, n);
    SecBuffer bufs[4] = {SecBuffer::Of(BufferType::StreamHeader, SendBuffer.data(), header),
                         SecBuffer::Of(BufferType::Data, SendBuffer.data() + header, n),
                         SecBuffer::Of(BufferType::StreamTrailer, SendBuffer.data() + header + n,
                                       trailer + kTrailerSlack),
                         SecBuffer::Of(BufferType::Empty)};
    SecStatus s = sspi::EncryptMessage(*Context, bufs);
    if (sspi::IsError(s)) {
      Error = static_cast<uint32_t>(s);
      SetError(s, msg::kSChannelEncryptReturns + sspi::StatusHex(s));
      return -1;
    }
    // Header, data and trailer as the call reported them, as one run.
    size_t total = bufs[0].size;
    // The call may shrink or move the pieces, so header, data and trailer are closed up into one
    // run before sending.
    if (bufs[1].data != SendBuffer.data() + total)
      std::memmove(SendBuffer.data() + total, bufs[1].data, bufs[1].size);
    total += bufs[1].size;
    if (bufs[2].data != SendBuffer.data() + total)
      std::memmove(SendBuffer.data() + total, bufs[2].data, bufs[2].size);
    total += bufs[2].size;
    int r = SendAll(SendBuffer.data(), total);
    if (r <= 0) return r;
    done += static_cast<int>(n);
  }
  return done;
}

std::string TSSLInfo::GetALPN() {
  sspi::ApplicationProtocol alpn;
  SecStatus s = sspi::QueryApplicationProtocol(*Context, alpn);
  if (s != SecStatus::Ok) {
    SetError(s, msg::kSChannelALPN + sspi::StatusHex(s));
    return "";
  }
  // Accepted only when ALPN succeeded and the extension type is ALPN (the 2 written by
  // BuildALPNInput); otherwise the result is empty.
  if (alpn.status == sspi::AlpnStatus::Success && alpn.extension == 2) return alpn.protocol;
  return "";
}

// Queried once and cached; without a context or after a failed query it returns null and tries
// again next call.
TqzvSChannelConnectionInfo* TSSLInfo::GetConnectionInfo() {
  if (!ConnectionInfo) {
    sspi::ConnectionInfo info;
    if (!Context || sspi::QueryConnectionInfo(*Context, info) != SecStatus::Ok) return nullptr;
    ConnectionInfo = std::make_unique<TqzvSChannelConnectionInfo>();
    ConnectionInfo->Fill(info);
  }
  return ConnectionInfo.get();
}

// Sends the TLS close_notify only for a finished handshake whose peer has not ended the session.
// It waits at most 200 ms for SendLock.
void TSSLInfo::SendCloseNotify() {
  if (!FHandshakeDone || FPeerClosed || !Context) return;
  // A writer stuck on a full socket keeps the lock: then no close_notify (closing the stream
  // below releases that writer).
  // A deadline on the system clock: the timed lock then maps onto pthread_mutex_timedlock,
  // which ThreadSanitizer follows (the steady-clock variant it does not see, and it would
  // report every unlock as one of an unlocked mutex).
  std::unique_lock send(SendLock,
                        std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  if (!send.owns_lock()) return;
  if (sspi::ApplyControlToken(*Context, sspi::ControlToken::Shutdown) != SecStatus::Ok) return;
  SecBuffer in[2] = {SecBuffer::Of(BufferType::Token), SecBuffer::Of(BufferType::Empty)};
  SecBuffer out[1] = {SecBuffer::Of(BufferType::Token)};
  // After the shutdown token, this call produces the alert in out.
  sspi::InitializeSecurityContext(CredentialsHandle, Context, Servername, kRequestFlags, in, out);
  if (out[0].size > 0 && out[0].data) {
    try {
      // Sent directly, not through SendAll, so a failure here leaves Error and the recorded text
      // as they are.
      Socket->Send({out[0].data, out[0].size});
    } catch (const std::exception&) {
      // the peer may be gone already; closing goes on
    }
  }
}

// True when decrypted bytes remain or a whole record is buffered: a 5-byte header whose bytes 3-4
// give the big-endian body length. E.g. bytes 3-4 of 01 00 need 261 buffered bytes.
bool TSSLInfo::HasPending() const {
  if (DataStart != DataCount) return true;
  if (RecvCount < 5 || FIncomplete) return false;
  const size_t len = 5 + (static_cast<size_t>(RecvBuffer[3]) << 8 | RecvBuffer[4]);
  return static_cast<size_t>(RecvCount) >= len;
}

// ---- start and end ----

std::unique_ptr<TSSLInfo> SChannelStart(platform::ByteStream& socket,
                                        const TSSLStartOptions& options, std::string* lastError,
                                        uint32_t* certStatus) {
  // Returns a ready session, or null with lastError and certStatus filled (when given) from the
  // object before it is cleaned.
  auto info = std::make_unique<TSSLInfo>(socket);
  info->Servername = options.Servername;
  info->Version = options.Version;
  info->ALPNProtocols = options.ALPNProtocols;
  info->CertVerify = options.CertVerify;
  info->RootCertFile = options.RootCertFile;
  info->CertHash = options.CertHash;
  info->CertFile = options.CertFile;
  info->CertFilePassword = options.CertFilePassword;
  info->CertStorePath = options.CertStorePath;
  info->CertStoreName = options.CertStoreName;
  info->CipherList = options.CipherList;
  info->CredentialsCallBack = options.CredentialsCallBack;
  {
    // A start clears the process-wide record, so afterwards it shows this start's failure or
    // nothing.
    std::lock_guard g(gLastLock);
    gLastErrorText.clear();
    gLastStatus = 0;
    gLastCertStatus = 0;
  }

  // Every failure path copies the error out before Clean, which frees what was acquired so far.
  auto fail = [&]() -> std::unique_ptr<TSSLInfo> {
    if (lastError) *lastError = info->LastErrorText();
    if (certStatus) *certStatus = info->CertStatus();
    info->Clean();
    return nullptr;
  };

  // Credentials: outbound, manual validation, no default credentials; the version range and
  // the cipher restriction.
  info->Credentials.use = sspi::CredentialUse::Outbound;
  info->Credentials.flags = sspi::kCredManualValidation | sspi::kCredNoDefaultCreds;
  info->Credentials.enabledProtocols = EnabledProtocols(info->Version);
  if (!info->CipherList.empty())
    info->Credentials.supportedAlgorithms = CipherListIds(info->CipherList);
  SecStatus s = sspi::AcquireCredentialsHandle(info->Credentials, info->CredentialsHandle);
  if (s != SecStatus::Ok) {
    info->SetError(s, msg::kSChannelAcquireCredentials + sspi::StatusHex(s));
    return fail();
  }
  info->Init |= TSSLInfo::kInitCredentials;

  std::vector<uint8_t> alpn = BuildALPNInput(info->ALPNProtocols);
  std::vector<SecBuffer> in;
  if (!alpn.empty())
    in.push_back(SecBuffer::Of(BufferType::ApplicationProtocols, alpn.data(), alpn.size()));
  SecBuffer out[1] = {SecBuffer::Of(BufferType::Token)};
  s = sspi::InitializeSecurityContext(info->CredentialsHandle, info->Context, info->Servername,
                                      TSSLInfo::kRequestFlags, in, out);
  // The first call must ask to continue; any other status means no handshake began.
  if (s != SecStatus::ContinueNeeded) {
    info->SetError(s, msg::kSChannelFirstInitialize + sspi::StatusHex(s));
    return fail();
  }
  // The flag is set only now, so a failure before this point never deletes a context that was not
  // made.
  info->Init |= TSSLInfo::kInitContext;
  if (info->SendToken(out[0]) < 0) return fail();
  // Room for the server's handshake messages; InitBuffer resizes it later and keeps any bytes left
  // after the handshake.
  info->RecvBuffer.assign(65536, 0);
  info->RecvCount = 0;
  if (info->ReadLoop(true, options.HandshakeTimeout) < 0) return fail();
  if (info->CertVerify && !info->DoVerifyCertificate()) return fail();
  if (!info->InitBuffer()) return fail();
  // Set last, so close_notify is only ever sent for a session that fully started.
  info->FHandshakeDone = true;
  return info;
}

// Accepts null. The close_notify goes out before Clean because it needs the live context.
void SChannelEnd(std::unique_ptr<TSSLInfo>& info) {
  if (!info) return;
  info->SendCloseNotify();
  info->Clean();
  info.reset();
}

}  // namespace qzv
