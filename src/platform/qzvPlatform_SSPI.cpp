/*
 * Implements a TLS security layer on OpenSSL in which the caller moves every byte: a session's SSL
 * object reads from and writes to two memory BIOs. AcquireCredentialsHandle builds an SSL_CTX from
 * a CredentialsConfig. Repeated InitializeSecurityContext or AcceptSecurityContext calls feed
 * whole records from the input token and drain what the session wrote into the output token, until
 * one returns Ok. After that, EncryptMessage and DecryptMessage convert one record at a time
 * inside the caller's header, data and trailer buffers, and the Query functions report on the
 * session. A shutdown is ApplyControlToken(Shutdown) followed by one more Initialize/Accept call,
 * whose token carries the close alert.
 */
#include "qzvPlatform_SSPI.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "qzvBase_Exceptions.h"

namespace qzv::platform::sspi {

// ---- credentials and context objects ----

class Credentials {
 public:
  // Holds the configuration copied at acquisition and the SSL_CTX built from it; every session
  // created from these credentials is built on this ctx.
  ~Credentials() { SSL_CTX_free(ctx); }
  CredentialsConfig config;
  SSL_CTX* ctx = nullptr;  // owned
};

// One TLS session; every entry point below takes mu before it touches the session, so calls from
// several threads are serialized.
class SecurityContext {
 public:
  ~SecurityContext() { SSL_free(ssl); }
  mutable std::mutex mu;                     // guards everything below
  // Step replaces this on each call, and ClientCertCb reads the certificate through it, so
  // credentials passed on a later call take effect in the same handshake.
  std::shared_ptr<Credentials> credentials;  // the current ones (may be replaced mid-handshake)
  bool server = false;
  // SSL_set_bio hands both memory BIOs to the SSL object, so the two pointers below are borrowed
  // and are never freed on their own.
  SSL* ssl = nullptr;  // owned; owns rbio and wbio
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  bool handshakeDone = false;
  bool clientCertAsked = false;  // the certificate request was reported once already
  // Set by ApplyControlToken; from then on EncryptMessage refuses, and the next handshake-step
  // call emits the close alert and sets shutdownSent.
  bool shutdownRequested = false;
  bool shutdownSent = false;
  // Set when DecryptMessage meets the peer's close alert; every later DecryptMessage returns
  // ContextExpired at once.
  bool peerClosed = false;
  // Sticky: once set, every handshake step, encrypt and decrypt call returns ErrorInvalidHandle.
  bool failed = false;
  std::string lastError;
  // Length-prefixed entries back to back, e.g. {2,'h','2'} followed by
  // {8,'h','t','t','p','/','1','.','1'}; ServerAlpnCb walks it.
  std::string serverAlpn;  // server: its protocols in preference order, wire form
};

// Defined here, where SecurityContext is a complete type, so that the smart pointer can delete it.
void SecurityContextDeleter::operator()(SecurityContext* c) const {
  delete c;
}

namespace {

// The TLS limits: 2^14 bytes of plaintext per record and at most 2048 bytes of expansion, so a
// record longer than 5 + 16384 + 2048 = 18437 bytes is rejected as illegal.
constexpr size_t kMaxPlain = 16384;
constexpr size_t kMaxCipherExpansion = 2048;
// Room in the trailer for a short post-handshake message (a key update, an alert) that the
// session sends ahead of the record.
constexpr uint32_t kTrailerSlack = 64;

// Renders a distinguished name in RFC 2253 order through a memory BIO; clearing
// ASN1_STRFLGS_ESC_MSB keeps UTF-8 bytes as they are instead of escaping them.
std::string NameText(const X509_NAME* name) {
  if (!name) return {};
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s = n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
  BIO_free(b);
  return s;
}

// The table runs from the oldest version to the newest and merges the client and server bits. With
// highest false the first match, the lowest version, returns; with highest true later matches
// overwrite found. Example: TLS 1.2 client plus TLS 1.3 server bits give TLS1_2_VERSION and
// TLS1_3_VERSION. No known bit gives 0.
int VersionOfBit(uint32_t bits, bool highest) {
  struct B {
    uint32_t mask;
    int v;
  } table[] = {{kProtTls1_0Client | kProtTls1_0Server, TLS1_VERSION},
               {kProtTls1_1Client | kProtTls1_1Server, TLS1_1_VERSION},
               {kProtTls1_2Client | kProtTls1_2Server, TLS1_2_VERSION},
               {kProtTls1_3Client | kProtTls1_3Server, TLS1_3_VERSION}};
  int found = 0;
  for (const auto& b : table)
    if (bits & b.mask) {
      if (!highest) return b.v;
      found = b.v;
    }
  return found;
}

// Strips one pair of enclosing brackets, so "[::1]" becomes "::1"; anything else, including a lone
// "[", comes back unchanged.
std::string Bracketless(const std::string& h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// The client's certificate hook: offers the current credentials' certificate; without one,
// suspends the handshake once so that the caller can supply credentials with a certificate.
int ClientCertCb(SSL* ssl, void*) {
  // App data is set in Step right after SSL_new; without it the handshake goes on with no
  // certificate.
  auto* ctx = static_cast<SecurityContext*>(SSL_get_app_data(ssl));
  if (!ctx) return 1;
  const auto& cert = ctx->credentials->config.certificate;
  if (cert && cert->HasPrivateKey()) {
    // Returning 0 makes OpenSSL abort the handshake, which FailLocked then reports.
    if (SSL_use_certificate(ssl, cert->RawCert()) != 1 ||
        SSL_use_PrivateKey(ssl, cert->RawKey()) != 1)
      return 0;
    return 1;
  }
  // Returning -1 makes SSL_do_handshake report SSL_ERROR_WANT_X509_LOOKUP, which Step turns into
  // IncompleteCredentials; the caller may call again with credentials that carry a certificate.
  // Because of the flag, a second call that still has none goes on without one.
  if (!ctx->clientCertAsked) {
    ctx->clientCertAsked = true;
    return -1;  // SSL_ERROR_WANT_X509_LOOKUP
  }
  return 1;  // go on without a certificate
}

// Used on the server under manual validation: a client certificate is requested and any chain is
// accepted, leaving its checking to the caller through QueryRemoteCertificate.
int AcceptAnyCb(int, X509_STORE_CTX*) {
  return 1;
}

// The server picks the first of its own protocols that the client offered.
int ServerAlpnCb(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                 const unsigned char* in, unsigned int inlen, void*) {
  auto* ctx = static_cast<SecurityContext*>(SSL_get_app_data(ssl));
  if (!ctx) return SSL_TLSEXT_ERR_NOACK;
  const std::string& mine = ctx->serverAlpn;
  // The outer loop follows the server's own order, so its preference wins: server list h2,
  // http/1.1 against a client offering http/1.1, h2 selects h2.
  for (size_t m = 0; m < mine.size(); m += 1 + static_cast<uint8_t>(mine[m])) {
    size_t mlen = static_cast<uint8_t>(mine[m]);
    for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
      // Stops at a client entry whose length runs past the end of the offered list.
      if (i + 1 + in[i] > inlen) break;
      if (in[i] == mlen && std::memcmp(in + i + 1, mine.data() + m + 1, mlen) == 0) {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  // NOACK: no protocol is selected and the handshake goes on without ALPN.
  return SSL_TLSEXT_ERR_NOACK;
}

// Maps a certificate verification result to the status a failed handshake returns; chaining errors
// count as an untrusted root here, unlike PolicyOfVerifyError.
SecStatus MapVerifyError(long vr) {
  switch (vr) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return SecStatus::ErrorWrongPrincipal;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return SecStatus::ErrorCertExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return SecStatus::ErrorUntrustedRoot;
    default:
      return SecStatus::ErrorCertUnknown;
  }
}

// Maps a verification result to the policy status that VerifyServerCertificate reports; unlisted
// codes become kPolicyFail.
uint32_t PolicyOfVerifyError(int e) {
  switch (e) {
    case X509_V_OK:
      return kPolicyOk;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kPolicyCertExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kPolicyUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return kPolicyChaining;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kPolicyNameMismatch;
    case X509_V_ERR_INVALID_PURPOSE:
      return kPolicyWrongUsage;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return kPolicySignature;
    case X509_V_ERR_CERT_REVOKED:
      return kPolicyRevoked;
    default:
      return kPolicyFail;
  }
}

// REQUIRES: ctx->mu held. After a failed library call: records the reason, returns the status.
SecStatus FailLocked(SecurityContext& ctx, bool inHandshake) {
  // Marks the session failed for good, so no later call drives it further.
  ctx.failed = true;
  unsigned long e = ERR_peek_last_error();
  int reason = ERR_GET_REASON(e);
  long vr = SSL_get_verify_result(ctx.ssl);
  // A verification failure reports the verify result, which is more specific than the generic SSL
  // reason, and then clears the error queue.
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && vr != X509_V_OK) {
    ctx.lastError = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
    ERR_clear_error();
    return MapVerifyError(vr);
  }
  ctx.lastError = TakeOpenSSLErrorText("unexpected end of the TLS stream");
  switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
      return SecStatus::ErrorUnsupportedFunction;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
      return SecStatus::ErrorAlgorithmMismatch;
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      return SecStatus::ErrorCertUnknown;
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
      return SecStatus::ErrorDecryptFailure;
    default:
      // Unlisted reasons count as a malformed message during the handshake and as a decryption
      // failure afterwards.
      return inHandshake ? SecStatus::ErrorIllegalMessage : SecStatus::ErrorDecryptFailure;
  }
}

// REQUIRES: ctx->mu held. Moves what the session wrote into an output token buffer.
void DrainToToken(SecurityContext& ctx, SecBuffer* token) {
  // The pending count is taken before the null check: without a token the bytes stay in wbio and
  // go out with a later drain.
  size_t n = BIO_ctrl_pending(ctx.wbio);
  if (!token) return;
  // The token owns its bytes in allocated; data and size point at them, and data is null when
  // nothing was written.
  token->allocated.resize(n);
  if (n) BIO_read(ctx.wbio, token->allocated.data(), static_cast<int>(n));
  token->data = n ? token->allocated.data() : nullptr;
  token->size = n;
}

// Returns the first buffer of that type, or null.
SecBuffer* FindBuffer(std::span<SecBuffer> bufs, BufferType t) {
  for (auto& b : bufs)
    if (b.type == t) return &b;
  return nullptr;
}

// Length of the whole record at p (n bytes available), 0 when its header is incomplete.
size_t RecordLength(const uint8_t* p, size_t n) {
  // A TLS record header is 5 bytes with the big-endian body length in bytes 3 and 4; header 17 03
  // 03 00 20 gives 5 + 32 = 37.
  if (n < 5) return 0;
  return 5 + ((static_cast<size_t>(p[3]) << 8) | p[4]);
}

// Applies the ALPN input buffer (layout of BuildApplicationProtocolsBuffer) to the session.
bool ApplyAlpn(SecurityContext& ctx, const SecBuffer& b) {
  // Layout: bytes 0 to 3 hold the size, 4 to 7 the extension type (2 for ALPN), 8 and 9 the list
  // length, all little-endian; the list follows at offset 10.
  if (!b.data || b.size < 10) return false;
  const uint8_t* p = b.data;
  uint32_t ext = p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24);
  size_t list = p[8] | (p[9] << 8);
  if (ext != 2 || list == 0 || 10 + list > b.size) return false;
  // Example: list 3 with bytes {2,'h','2'}: i goes from 0 to 3, which equals list, so the list is
  // accepted; a zero-length entry or one that ends past list is refused.
  for (size_t i = 0; i < list;) {  // every entry non-empty and inside the list
    if (p[10 + i] == 0) return false;
    i += 1 + p[10 + i];
    if (i > list) return false;
  }
  // The server keeps the list for ServerAlpnCb; a client hands it to OpenSSL, whose
  // SSL_set_alpn_protos returns 0 on success.
  if (ctx.server) {
    ctx.serverAlpn.assign(reinterpret_cast<const char*>(p + 10), list);
    return true;
  }
  return SSL_set_alpn_protos(ctx.ssl, p + 10, static_cast<unsigned>(list)) == 0;
}

// Loads the system CA bundle once, on first use, under its own lock; a failed load leaves bundle
// null, so the next call tries again.
std::shared_ptr<CertStore> SystemBundle() {
  static std::mutex mu;
  static std::shared_ptr<CertStore> bundle;
  std::lock_guard<std::mutex> lock(mu);
  if (!bundle) bundle = CertStore::Open(kSystemCABundle);
  return bundle;
}

// Guards RegisteredStores, which maps a store name and location to a file registered by
// RegisterSystemStore.
std::mutex gStoresMu;
std::map<std::pair<StoreName, StoreLocation>, std::string>& RegisteredStores() {
  static std::map<std::pair<StoreName, StoreLocation>, std::string> m;
  return m;
}

void AddRootsToStore(X509_STORE* store, const CertStore* roots) {
  std::shared_ptr<CertStore> sys;
  // Without explicit roots the system Root store is used: a registered file if there is one, else
  // the system bundle.
  if (!roots) {
    sys = CertStore::OpenSystem(StoreName::Root);
    roots = sys.get();
  }
  if (!roots) return;
  for (const auto& c : roots->Certificates()) X509_STORE_add_cert(store, c.RawCert());
  // Adding a certificate that is already in the store queues an error; it is cleared so that it
  // cannot mislead a later FailLocked.
  ERR_clear_error();
}

// The handshake engine shared by both sides; context starts null and is created on the first call,
// then reused on each later one.
SecStatus Step(bool server, const std::shared_ptr<Credentials>& credentials,
               SecurityContextPtr& context, const std::string& targetName, uint32_t requestFlags,
               std::span<SecBuffer> input, std::span<SecBuffer> output,
               uint32_t* contextAttributes) {
  // The credentials' direction must match the side: inbound credentials only for
  // AcceptSecurityContext, outbound only for InitializeSecurityContext.
  if (!credentials) return SecStatus::ErrorInvalidHandle;
  if ((credentials->config.use == CredentialUse::Inbound) != server)
    return SecStatus::ErrorUnknownCredentials;
  // Reports back the requested flags that fall in this set; it does not reflect what the handshake
  // negotiated.
  if (contextAttributes)
    *contextAttributes =
        requestFlags & (kReqReplayDetect | kReqSequenceDetect | kReqConfidentiality |
                        kReqAllocateMemory | kReqExtendedError | kReqStream | kReqMutualAuth);
  SecBuffer* token = FindBuffer(output, BufferType::Token);
  // The token is reset first so that every return leaves it either empty or holding exactly what
  // this call produced.
  if (token) {
    token->allocated.clear();
    token->data = nullptr;
    token->size = 0;
  }
  // Clears errors left by earlier calls so that FailLocked reads only the ones raised here.
  ERR_clear_error();

  if (!context) {
    SecurityContextPtr ctx(new SecurityContext());
    ctx->server = server;
    ctx->credentials = credentials;
    ctx->ssl = SSL_new(credentials->ctx);
    // Returning here drops ctx, so context stays null and the next call starts over.
    if (!ctx->ssl) return SecStatus::ErrorInternalError;
    ctx->rbio = BIO_new(BIO_s_mem());
    ctx->wbio = BIO_new(BIO_s_mem());
    // An empty read BIO then reports retry, which surfaces as SSL_ERROR_WANT_READ, instead of end
    // of file.
    BIO_set_mem_eof_return(ctx->rbio, -1);
    SSL_set_bio(ctx->ssl, ctx->rbio, ctx->wbio);
    SSL_set_app_data(ctx->ssl, ctx.get());
    if (SecBuffer* alpn = FindBuffer(input, BufferType::ApplicationProtocols)) {
      // An invalid list fails before context is assigned, so the session is discarded.
      if (!ApplyAlpn(*ctx, *alpn)) {
        ctx->lastError = "invalid application protocol list";
        return SecStatus::ErrorInvalidToken;
      }
    }
    if (server) {
      SSL_set_accept_state(ctx->ssl);
      // A client certificate is requested only when mutual authentication is asked for; without
      // manual validation OpenSSL checks it against the ctx store.
      if (requestFlags & kReqMutualAuth) {
        const bool manual = credentials->config.flags & kCredManualValidation;
        SSL_set_verify(ctx->ssl, SSL_VERIFY_PEER, manual ? AcceptAnyCb : nullptr);
      }
    } else {
      SSL_set_connect_state(ctx->ssl);
      const std::string name = Bracketless(targetName);
      if (!name.empty()) {
        const bool ip = IsIPLiteral(name);
        // Server Name Indication carries host names only, so an IP literal is not sent there.
        if (!ip) SSL_set_tlsext_host_name(ctx->ssl, name.c_str());
        // Under manual validation no host or address check is set; otherwise the peer certificate
        // must match the name or the address.
        if (!(credentials->config.flags & kCredManualValidation)) {
          if (ip)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ctx->ssl), name.c_str());
          else
            SSL_set1_host(ctx->ssl, name.c_str());
        }
      }
    }
    context = std::move(ctx);
  }
  SecurityContext& ctx = *context;
  std::lock_guard<std::mutex> lock(ctx.mu);
  // A context created by the other side is refused.
  if (ctx.server != server) return SecStatus::ErrorInvalidHandle;
  ctx.credentials = credentials;  // new credentials (e.g. with a client certificate) take over
  SecBuffer* in = FindBuffer(input, BufferType::Token);
  const uint8_t* inData = in ? in->data : nullptr;
  // A token buffer with null data counts as empty.
  const size_t inSize = in && in->data ? in->size : 0;
  // The buffer after the token reports Extra / Missing.
  SecBuffer* report = nullptr;
  // The buffer right after the input token, when the array has one, receives the Extra or Missing
  // report.
  if (in && in + 1 < input.data() + input.size()) report = in + 1;
  // Bytes past used (a following record, or application data sent right after the handshake) are
  // reported as Extra pointing into the caller's own input buffer.
  auto setExtra = [&](size_t used) {
    if (!report) return;
    if (used < inSize) {
      report->type = BufferType::Extra;
      report->data = const_cast<uint8_t*>(inData + used);
      report->size = inSize - used;
    } else {
      report->type = BufferType::Empty;
      report->data = nullptr;
      report->size = 0;
    }
  };

  if (ctx.failed) return SecStatus::ErrorInvalidHandle;
  // After the handshake, a call only produces output: the close alert when a shutdown is pending,
  // or what DecryptMessage left pending (e.g. a key update reply); the whole input is reported as
  // Extra.
  if (ctx.handshakeDone) {
    // After the handshake: the shutdown token, or whatever the session still has to send.
    if (ctx.shutdownRequested && !ctx.shutdownSent) {
      SSL_shutdown(ctx.ssl);
      ERR_clear_error();
      ctx.shutdownSent = true;
    }
    DrainToToken(ctx, token);
    setExtra(0);
    return SecStatus::Ok;
  }

  size_t used = 0;
  bool fed = false;
  SecStatus status = SecStatus::ContinueNeeded;
  // Each pass runs the handshake; when it wants input, exactly one whole record is fed and the
  // loop retries, so bytes beyond the record that finishes the handshake stay unconsumed.
  for (;;) {
    int r = SSL_do_handshake(ctx.ssl);
    if (r == 1) {
      ctx.handshakeDone = true;
      status = SecStatus::Ok;
      break;
    }
    int err = SSL_get_error(ctx.ssl, r);
    if (err == SSL_ERROR_WANT_X509_LOOKUP) {
      status = SecStatus::IncompleteCredentials;
      break;
    }
    if (err != SSL_ERROR_WANT_READ) {
      status = FailLocked(ctx, true);
      // The alert OpenSSL wrote is put into the token so that the caller can still send it to the
      // peer.
      DrainToToken(ctx, token);  // the alert for the peer
      return status;
    }
    size_t len = RecordLength(inData + used, inSize - used);
    if (len == 0 || len > 5 + kMaxPlain + kMaxCipherExpansion || used + len > inSize) {
      if (len > 5 + kMaxPlain + kMaxCipherExpansion) {
        ctx.failed = true;
        ctx.lastError = "record too long";
        return SecStatus::ErrorIllegalMessage;
      }
      // No whole record left: done for this call.
      if (!fed && BIO_ctrl_pending(ctx.wbio) == 0) {
        if (report) {
          size_t need = len ? used + len - inSize : 5 - (inSize - used);
          report->type = BufferType::Missing;
          report->data = nullptr;
          report->size = need;
        }
        return SecStatus::ErrorIncompleteMessage;
      }
      // Some records were fed or output is waiting: the partial rest is reported as Extra for the
      // next call.
      status = SecStatus::ContinueNeeded;
      break;
    }
    BIO_write(ctx.rbio, inData + used, static_cast<int>(len));
    used += len;
    fed = true;
  }
  DrainToToken(ctx, token);
  setExtra(used);
  return status;
}

}  // namespace

// Formats the status as 8 uppercase hex digits.
std::string StatusHex(SecStatus s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(s));
  return buf;
}

// ---- stores ----

std::shared_ptr<CertStore> CertStore::Open(const std::string& path,
                                           const TlsPasswordCallback& password) {
  // A load that throws or yields no certificate gives null, not an empty store.
  try {
    auto certs = LoadCertificates(path, password);
    if (certs.empty()) return nullptr;
    return std::make_shared<CertStore>(std::move(certs));
  } catch (const Exception&) {
    return nullptr;
  }
}

std::shared_ptr<CertStore> CertStore::OpenSystem(StoreName name, StoreLocation location) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(gStoresMu);
    auto it = RegisteredStores().find({name, location});
    // The path is copied under the lock and loaded after it, so a slow load does not hold
    // gStoresMu; each call loads the file again.
    if (it != RegisteredStores().end()) path = it->second;
  }
  if (!path.empty()) return Open(path);
  // Only Root falls back to the system bundle; any other unregistered store gives null.
  if (name == StoreName::Root) return SystemBundle();
  return nullptr;
}

void CertStore::RegisterSystemStore(StoreName name, StoreLocation location,
                                    const std::string& path) {
  // An empty path removes the registration, restoring the default.
  std::lock_guard<std::mutex> lock(gStoresMu);
  if (path.empty())
    RegisteredStores().erase({name, location});
  else
    RegisteredStores()[{name, location}] = path;
}

std::optional<Certificate> CertStore::FindByThumbprint(std::span<const uint8_t> sha1) const {
  // A SHA-1 thumbprint is exactly 20 bytes; the store is searched linearly and the first match is
  // returned.
  if (sha1.size() != 20) return std::nullopt;
  for (const auto& c : certs_) {
    auto d = c.Sha1();
    if (d.size() == 20 && std::equal(d.begin(), d.end(), sha1.begin())) return c;
  }
  return std::nullopt;
}

std::optional<Certificate> CertStore::FindByThumbprint(const std::string& hex) const {
  // Exactly 40 hex digits in either case; "0A" gives byte 10, and any other character gives
  // nullopt.
  if (hex.size() != 40) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < 40; i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return FindByThumbprint(std::span<const uint8_t>(bytes));
}

// Keeps certificates that have a private key and are valid for TLS client use. An empty issuer
// list accepts all of them; otherwise the issuer chain is followed upward through this store for
// up to 8 levels, stopping at a match, at a self-signed certificate, or at an issuer the store
// lacks.
std::vector<Certificate> CertStore::FindClientCertificates(
    const std::vector<std::string>& issuers) const {
  std::vector<Certificate> out;
  for (const auto& c : certs_) {
    if (!c.HasPrivateKey() || X509_check_purpose(c.RawCert(), X509_PURPOSE_SSL_CLIENT, 0) != 1)
      continue;
    bool match = issuers.empty();
    const Certificate* cur = &c;
    for (int depth = 0; !match && cur && depth < 8; ++depth) {
      std::string issuer = cur->Issuer();
      match = std::find(issuers.begin(), issuers.end(), issuer) != issuers.end();
      if (match || issuer == cur->Subject()) break;
      const Certificate* up = nullptr;
      for (const auto& o : certs_)
        if (o.Subject() == issuer) up = &o;
      cur = up;
    }
    if (match) out.push_back(c);
  }
  ERR_clear_error();
  return out;
}

ChainPolicyStatus VerifyServerCertificate(const Certificate& leaf,
                                          const std::vector<Certificate>& intermediates,
                                          const std::string& serverName, const CertStore* roots) {
  ChainPolicyStatus result;
  if (leaf.Empty()) {
    result.status = kPolicyFail;
    result.errorText = "no certificate";
    return result;
  }
  // A fresh store is built on each call from the given roots, or the system Root store.
  X509_STORE* store = X509_STORE_new();
  AddRootsToStore(store, roots);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The intermediates only help to build the path; they are not trusted as anchors.
  for (const auto& c : intermediates) sk_X509_push(untrusted, c.RawCert());
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(sctx, store, leaf.RawCert(), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  std::string name = Bracketless(serverName);
  if (!name.empty()) {
    if (IsIPLiteral(name))
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  int ok = X509_verify_cert(sctx);
  result.error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(sctx);
  // A failed verification that left no error code is reported as unspecified, so its status can
  // never read as ok.
  if (ok != 1 && result.error == X509_V_OK) result.error = X509_V_ERR_UNSPECIFIED;
  result.status = PolicyOfVerifyError(result.error);
  result.errorText = result.error ? X509_verify_cert_error_string(result.error) : "";
  X509_STORE_CTX_free(sctx);
  // Only the stack is freed, since its certificates belong to the callers' objects.
  sk_X509_free(untrusted);  // the certificates belong to the callers' objects
  X509_STORE_free(store);
  ERR_clear_error();
  return result;
}

// ---- credentials ----

SecStatus AcquireCredentialsHandle(const CredentialsConfig& config,
                                   std::shared_ptr<Credentials>& out) {
  ERR_clear_error();
  const bool server = config.use == CredentialUse::Inbound;
  // A server needs a certificate with its private key; a client certificate is optional but must
  // carry its key when given.
  if (server && (!config.certificate || !config.certificate->HasPrivateKey()))
    return SecStatus::ErrorNoCredentials;
  if (config.certificate && !config.certificate->HasPrivateKey())
    return SecStatus::ErrorNoCredentials;
  auto cred = std::make_shared<Credentials>();
  cred->config = config;
  cred->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!cred->ctx) return SecStatus::ErrorInternalError;
  SSL_CTX* ctx = cred->ctx;
  SSL_CTX_set_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_RENEGOTIATION);

  int lo = VersionOfBit(config.enabledProtocols, false),
      hi = VersionOfBit(config.enabledProtocols, true);
  // Protocol bits that name no known version are refused rather than treated as the default.
  if (config.enabledProtocols != 0 && lo == 0) return SecStatus::ErrorUnsupportedFunction;
  // Default range: at least TLS 1.2, and a maximum of 0, which means the newest version the
  // library supports.
  if (lo == 0) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, 0);
  } else {
    SSL_CTX_set_min_proto_version(ctx, lo);
    SSL_CTX_set_max_proto_version(ctx, hi);
  }
  // Versions below TLS 1.2 need security level 0, or the library's default level refuses them and
  // their cipher suites.
  std::string ciphers = lo != 0 && lo < TLS1_2_VERSION ? "DEFAULT:@SECLEVEL=0" : "DEFAULT";
  if (!config.supportedAlgorithms.empty()) {
    std::string bulk;
    // Unknown algorithm ids are skipped; {AES128, AES256} gives "AES128:AES256". The cipher list
    // governs TLS 1.2 and below only, not TLS 1.3 suites.
    for (uint32_t a : config.supportedAlgorithms) {
      const char* name = a == kAlgAES128   ? "AES128"
                         : a == kAlgAES256 ? "AES256"
                         : a == kAlg3DES   ? "3DES"
                                           : nullptr;
      if (name) bulk += std::string(bulk.empty() ? "" : ":") + name;
    }
    if (bulk.empty()) return SecStatus::ErrorAlgorithmMismatch;
    ciphers = bulk + (lo != 0 && lo < TLS1_2_VERSION ? ":@SECLEVEL=0" : "");
  }
  if (lo != 0 && lo < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    ERR_clear_error();
    return SecStatus::ErrorAlgorithmMismatch;
  }

  const bool manual = config.flags & kCredManualValidation;
  if (server) {
    if (SSL_CTX_use_certificate(ctx, config.certificate->RawCert()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, config.certificate->RawKey()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return SecStatus::ErrorUnknownCredentials;
    }
    if (config.trustedRoots) {
      // The trusted roots' subjects are advertised in the certificate request; the client may pick
      // a matching certificate with them.
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (const auto& c : config.trustedRoots->Certificates())
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.RawCert())));
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    // The server's verification store is filled only without manual validation; whether a client
    // certificate is requested is decided per session in Step.
    if (!manual) AddRootsToStore(SSL_CTX_get_cert_store(ctx), config.trustedRoots.get());
    SSL_CTX_set_alpn_select_cb(ctx, ServerAlpnCb, nullptr);
  } else {
    SSL_CTX_set_cert_cb(ctx, ClientCertCb, nullptr);
    if (manual) {
      // Under manual validation the server certificate is not checked during the handshake; the
      // caller checks it, e.g. with VerifyServerCertificate.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      AddRootsToStore(SSL_CTX_get_cert_store(ctx), config.trustedRoots.get());
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
  }
  ERR_clear_error();
  out = std::move(cred);
  return SecStatus::Ok;
}

std::vector<uint8_t> BuildApplicationProtocolsBuffer(const std::vector<std::string>& protocols) {
  std::vector<uint8_t> list;
  for (const auto& p : protocols) {
    // Empty or over-long names (above 255 bytes) are skipped, since each entry has a one-byte
    // length.
    if (p.empty() || p.size() > 255) continue;
    list.push_back(static_cast<uint8_t>(p.size()));
    list.insert(list.end(), p.begin(), p.end());
  }
  // Example: {"h2"} gives a 3-byte list and a 13-byte buffer: size 9 (list plus 6), type 2, list
  // length 3, then 2,'h','2'. An empty input gives a list of length 0, which ApplyAlpn refuses.
  const uint32_t size = static_cast<uint32_t>(list.size() + 6);
  std::vector<uint8_t> out(10 + list.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(size >> (8 * i));
  out[4] = 2;  // ALPN
  out[8] = static_cast<uint8_t>(list.size());
  out[9] = static_cast<uint8_t>(list.size() >> 8);
  if (!list.empty()) std::memcpy(out.data() + 10, list.data(), list.size());
  return out;
}

SecStatus InitializeSecurityContext(const std::shared_ptr<Credentials>& credentials,
                                    SecurityContextPtr& context, const std::string& targetName,
                                    uint32_t requestFlags, std::span<SecBuffer> input,
                                    std::span<SecBuffer> output, uint32_t* contextAttributes) {
  return Step(false, credentials, context, targetName, requestFlags, input, output,
              contextAttributes);
}

SecStatus AcceptSecurityContext(const std::shared_ptr<Credentials>& credentials,
                                SecurityContextPtr& context, uint32_t requestFlags,
                                std::span<SecBuffer> input, std::span<SecBuffer> output,
                                uint32_t* contextAttributes) {
  // A server checks no target name.
  return Step(true, credentials, context, "", requestFlags, input, output, contextAttributes);
}

void DeleteSecurityContext(SecurityContextPtr& context) {
  context.reset();
}

// ---- records ----

namespace {

// REQUIRES: ctx.mu held, handshake done.
uint32_t TrailerSizeLocked(const SecurityContext& ctx) {
  const SSL_CIPHER* c = SSL_get_current_cipher(ctx.ssl);
  // Upper bounds for the bytes after the plaintext, as QueryStreamSizes reports: TLS 1.3 gives 1 +
  // 16 + 64 = 81, AEAD in TLS 1.2 gives 88, other suites 160.
  if (SSL_version(ctx.ssl) == TLS1_3_VERSION) return 1 + 16 + kTrailerSlack;  // content type + tag
  if (c && SSL_CIPHER_is_aead(c)) return 8 + 16 + kTrailerSlack;  // explicit nonce + tag
  return 16 + 64 + 16 + kTrailerSlack;                            // explicit IV + MAC + padding
}

uint32_t BlockSizeLocked(const SecurityContext& ctx) {
  const SSL_CIPHER* c = SSL_get_current_cipher(ctx.ssl);
  // No cipher gives 0; a cipher the library cannot look up gives 1; AES-GCM gives 1, AES-CBC 16.
  if (!c) return 0;
  const EVP_CIPHER* e = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(c));
  return e ? static_cast<uint32_t>(EVP_CIPHER_get_block_size(e)) : 1;
}

}  // namespace

SecStatus EncryptMessage(SecurityContext& ctx, std::span<SecBuffer> message) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (!ctx.handshakeDone || ctx.failed) return SecStatus::ErrorInvalidHandle;
  if (ctx.shutdownRequested) return SecStatus::ErrorContextExpired;
  SecBuffer* header = FindBuffer(message, BufferType::StreamHeader);
  SecBuffer* data = FindBuffer(message, BufferType::Data);
  SecBuffer* trailer = FindBuffer(message, BufferType::StreamTrailer);
  if (!header || !data || !trailer || !header->data || (!data->data && data->size) ||
      !trailer->data)
    return SecStatus::ErrorInvalidToken;
  // One call makes at most one record, so the plaintext may not exceed 16384 bytes.
  if (data->size > kMaxPlain) return SecStatus::ErrorInvalidParameter;
  if (header->size < 5) return SecStatus::ErrorBufferTooSmall;
  ERR_clear_error();
  size_t written = 0;
  if (data->size > 0 && SSL_write_ex(ctx.ssl, data->data, data->size, &written) != 1)
    return FailLocked(ctx, false);
  // Everything waiting in wbio must be exactly one header, data-sized ciphertext and a tail that
  // fits the trailer; e.g. 100 bytes in TLS 1.3 with AES-GCM give 5 + 100 + 17, trailer 17.
  size_t total = BIO_ctrl_pending(ctx.wbio);
  if (total < 5 + data->size || total - 5 - data->size > trailer->size) {
    ctx.failed = true;  // the record cannot be handed out; the session's sequence is lost
    ctx.lastError = "the trailer buffer is too small for the record";
    return SecStatus::ErrorBufferTooSmall;
  }
  // The record goes out as header | data | trailer, split over the three buffers.
  std::string rec(total, '\0');
  BIO_read(ctx.wbio, rec.data(), static_cast<int>(total));
  std::memcpy(header->data, rec.data(), 5);
  header->size = 5;
  // The caller's plaintext is overwritten in place with the ciphertext of the same length.
  if (data->size) std::memcpy(data->data, rec.data() + 5, data->size);
  trailer->size = total - 5 - data->size;
  std::memcpy(trailer->data, rec.data() + 5 + data->size, trailer->size);
  return SecStatus::Ok;
}

SecStatus DecryptMessage(SecurityContext& ctx, std::span<SecBuffer> message) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (!ctx.handshakeDone || ctx.failed) return SecStatus::ErrorInvalidHandle;
  // At least 4 buffers are needed, since the result is laid out in message[0] to message[3].
  if (message.size() < 4) return SecStatus::ErrorInvalidToken;
  SecBuffer* dataBuf = FindBuffer(message, BufferType::Data);
  if (!dataBuf || (!dataBuf->data && dataBuf->size)) return SecStatus::ErrorInvalidToken;
  if (ctx.peerClosed) return SecStatus::ContextExpired;
  uint8_t* base = dataBuf->data;
  const size_t avail = dataBuf->size;
  size_t len = RecordLength(base, avail);
  if (len > 5 + kMaxPlain + kMaxCipherExpansion) {
    ctx.failed = true;
    ctx.lastError = "record too long";
    return SecStatus::ErrorIllegalMessage;
  }
  // Example: 3 bytes give Missing 2; a header declaring 37 with 20 bytes available gives 17. Only
  // the first Empty buffer is changed.
  if (len == 0 || len > avail) {
    // A partial record: nothing is used; one empty buffer says how much is missing.
    for (auto& b : message)
      if (b.type == BufferType::Empty) {
        b.type = BufferType::Missing;
        b.size = len ? len - avail : 5 - avail;
        break;
      }
    return SecStatus::ErrorIncompleteMessage;
  }
  ERR_clear_error();
  // Exactly one record is fed; the following bytes stay in the caller's buffer as Extra.
  BIO_write(ctx.rbio, base, static_cast<int>(len));
  std::vector<uint8_t> plain;
  SecStatus status = SecStatus::Ok;
  // Reads until the session wants more input; a record that holds no application data, such as a
  // post-handshake message, leaves plain empty.
  for (;;) {
    uint8_t buf[kMaxPlain + 256];
    size_t got = 0;
    int r = SSL_read_ex(ctx.ssl, buf, sizeof buf, &got);
    if (r == 1) {
      plain.insert(plain.end(), buf, buf + got);
      continue;
    }
    int err = SSL_get_error(ctx.ssl, r);
    if (err == SSL_ERROR_WANT_READ) break;
    // The peer's close alert: plaintext already read is still returned, with ContextExpired.
    if (err == SSL_ERROR_ZERO_RETURN) {
      ctx.peerClosed = true;
      status = SecStatus::ContextExpired;
      break;
    }
    return FailLocked(ctx, false);  // buffers stay as they were
  }
  if (plain.size() > len - 5) {  // cannot happen with a real cipher; never write past the record
    ctx.failed = true;
    ctx.lastError = "plaintext longer than its record";
    return SecStatus::ErrorInternalError;
  }
  // A key update the peer asked for goes out now, ahead of any later record.
  if (status == SecStatus::Ok && SSL_get_key_update_type(ctx.ssl) != SSL_KEY_UPDATE_NONE) {
    SSL_do_handshake(ctx.ssl);
    ERR_clear_error();
  }
  // Bytes waiting in wbio (e.g. the key update reply) are signalled as Renegotiate, so the caller
  // runs one more handshake step, which drains them into a token.
  if (status == SecStatus::Ok && BIO_ctrl_pending(ctx.wbio) > 0) status = SecStatus::Renegotiate;
  // The plaintext is moved into the record's own bytes, just after its 5-byte header.
  if (!plain.empty()) std::memmove(base + 5, plain.data(), plain.size());
  message[0] = SecBuffer::Of(BufferType::StreamHeader, base, 5);
  message[1] = SecBuffer::Of(BufferType::Data, base + 5, plain.size());
  message[2] =
      SecBuffer::Of(BufferType::StreamTrailer, base + 5 + plain.size(), len - 5 - plain.size());
  // Example: 60 bytes holding a 37-byte record with 16 plaintext bytes give header 5, data 16,
  // trailer 16, and Extra 23 starting at offset 37.
  message[3] = len < avail ? SecBuffer::Of(BufferType::Extra, base + len, avail - len)
                           : SecBuffer::Of(BufferType::Empty);
  for (size_t i = 4; i < message.size(); ++i) message[i] = SecBuffer::Of(BufferType::Empty);
  return status;
}

SecStatus ApplyControlToken(SecurityContext& ctx, ControlToken token) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  // Only Shutdown is known; the close alert itself is produced by the next Initialize/Accept call.
  if (token != ControlToken::Shutdown) return SecStatus::ErrorInvalidToken;
  ctx.shutdownRequested = true;
  return SecStatus::Ok;
}

// ---- queries ----

SecStatus QueryStreamSizes(const SecurityContext& ctx, StreamSizes& out) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (!ctx.handshakeDone) return SecStatus::ErrorInvalidHandle;
  out.header = 5;
  out.trailer = TrailerSizeLocked(ctx);
  out.maximumMessage = kMaxPlain;
  // Four buffers: header, data, trailer and one for Extra or Missing, matching DecryptMessage's
  // layout.
  out.buffers = 4;
  out.blockSize = BlockSizeLocked(ctx);
  return SecStatus::Ok;
}

SecStatus QueryConnectionInfo(const SecurityContext& ctx, ConnectionInfo& out) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (!ctx.handshakeDone) return SecStatus::ErrorInvalidHandle;
  out = ConnectionInfo{};
  // A version outside this list leaves version and protocol at their defaults.
  switch (SSL_version(ctx.ssl)) {
    case TLS1_VERSION:
      out.version = TlsVersion::Tls1_0;
      out.protocol = ctx.server ? kProtTls1_0Server : kProtTls1_0Client;
      break;
    case TLS1_1_VERSION:
      out.version = TlsVersion::Tls1_1;
      out.protocol = ctx.server ? kProtTls1_1Server : kProtTls1_1Client;
      break;
    case TLS1_2_VERSION:
      out.version = TlsVersion::Tls1_2;
      out.protocol = ctx.server ? kProtTls1_2Server : kProtTls1_2Client;
      break;
    case TLS1_3_VERSION:
      out.version = TlsVersion::Tls1_3;
      out.protocol = ctx.server ? kProtTls1_3Server : kProtTls1_3Client;
      break;
  }
  const SSL_CIPHER* c = SSL_get_current_cipher(ctx.ssl);
  if (!c) return SecStatus::Ok;
  out.cipherSuite = SSL_CIPHER_get_name(c);
  out.cipherStrength = static_cast<uint32_t>(SSL_CIPHER_get_bits(c, nullptr));
  // Ciphers that are not listed, such as ChaCha20, leave cipher at its default.
  switch (SSL_CIPHER_get_cipher_nid(c)) {
    case NID_aes_128_gcm:
    case NID_aes_128_cbc:
    case NID_aes_128_ccm:
      out.cipher = kAlgAES128;
      break;
    case NID_aes_256_gcm:
    case NID_aes_256_cbc:
    case NID_aes_256_ccm:
      out.cipher = kAlgAES256;
      break;
    case NID_des_ede3_cbc:
      out.cipher = kAlg3DES;
      break;
  }
  if (const EVP_MD* md = SSL_CIPHER_get_handshake_digest(c)) {
    switch (EVP_MD_get_type(md)) {
      case NID_sha256:
        out.hash = kAlgSHA256;
        break;
      case NID_sha384:
        out.hash = kAlgSHA384;
        break;
      case NID_sha512:
        out.hash = kAlgSHA512;
        break;
      case NID_sha1:
        out.hash = kAlgSHA1;
        break;
      case NID_md5:
        out.hash = kAlgMD5;
        break;
      // The combined MD5+SHA-1 digest of old TLS versions is reported as SHA-1.
      case NID_md5_sha1:
        out.hash = kAlgSHA1;
        break;
    }
    // The digest size in bits: 32 bytes for SHA-256 give 256.
    out.hashStrength = static_cast<uint32_t>(EVP_MD_get_size(md) * 8);
  }
  switch (SSL_CIPHER_get_kx_nid(c)) {
    case NID_kx_rsa:
      out.exchange = kAlgRSAKeyX;
      break;
    case NID_kx_dhe:
      out.exchange = kAlgDHEphem;
      break;
    // Covers ECDHE and TLS 1.3 suites, whose key exchange is not fixed by the suite.
    default:
      out.exchange = kAlgECDHEphem;
      break;  // ECDHE, and TLS 1.3's groups as used here
  }
  EVP_PKEY* tmp = nullptr;
  // The peer's ephemeral key is a reference that has to be freed after its size is read.
  if (SSL_get_peer_tmp_key(ctx.ssl, &tmp) == 1 && tmp) {
    out.exchangeStrength = static_cast<uint32_t>(EVP_PKEY_get_bits(tmp));
    EVP_PKEY_free(tmp);
  }
  ERR_clear_error();
  return SecStatus::Ok;
}

SecStatus QueryRemoteCertificate(const SecurityContext& ctx, Certificate& out,
                                 std::vector<Certificate>* intermediates) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  // This works without a finished handshake; no peer certificate gives ErrorNoCredentials.
  X509* leaf = SSL_get0_peer_certificate(ctx.ssl);
  if (!leaf) return SecStatus::ErrorNoCredentials;
  out = Certificate(leaf, nullptr);
  if (intermediates) {
    intermediates->clear();
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ctx.ssl);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      // The peer chain may contain the leaf itself; it is left out so that intermediates holds
      // only the others.
      if (X509_cmp(x, leaf) != 0) intermediates->emplace_back(x, nullptr);
    }
  }
  return SecStatus::Ok;
}

SecStatus QueryApplicationProtocol(const SecurityContext& ctx, ApplicationProtocol& out) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  if (!ctx.handshakeDone) return SecStatus::ErrorInvalidHandle;
  out = ApplicationProtocol{};
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ctx.ssl, &p, &n);
  // Without a selected protocol out keeps its defaults, and the call still returns Ok.
  if (p && n) {
    out.status = AlpnStatus::Success;
    out.extension = 2;
    out.protocol.assign(reinterpret_cast<const char*>(p), n);
  }
  return SecStatus::Ok;
}

SecStatus QueryIssuerList(const SecurityContext& ctx, std::vector<std::string>& out) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  out.clear();
  // On a client, the CA names the server sent in its certificate request, as RFC 2253 text; they
  // can serve as the issuer filter of FindClientCertificates.
  STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ctx.ssl);
  for (int i = 0; names && i < sk_X509_NAME_num(names); ++i)
    out.push_back(NameText(sk_X509_NAME_value(names, i)));
  return SecStatus::Ok;
}

std::string LastErrorText(const SecurityContext& ctx) {
  std::lock_guard<std::mutex> lock(ctx.mu);
  // A copy taken under the lock; it keeps the reason of the last failure until another one
  // replaces it.
  return ctx.lastError;
}

}  // namespace qzv::platform::sspi
