/*
 * Layers TLS over a lower ByteStream with OpenSSL, and loads certificates and keys from PEM, DER
 * or PKCS#12 files or whole folders. A TlsContext is built once from a TlsConfig, and a TlsStream
 * drives one session of it. The session never touches a socket: ciphertext read from the lower
 * layer goes into a memory BIO (rbio_), and what the session writes into the other memory BIO
 * (wbio_) leaves through the lower layer's Send. mu_ guards the session, and sendMu_ orders writes
 * to the lower layer. Handshake (or Start) must finish before Send or Receive, which throw
 * otherwise; Close sends close_notify when it can, then closes the lower layer.
 */
#include "qzvPlatform_TLS.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Largest TLS record on the wire: header + 2^14 plaintext + the largest expansion allowed.
constexpr size_t kMaxRecord = 5 + 16384 + 2048;
// Plaintext handed to the session per write call, so the outgoing BIO stays small.
constexpr size_t kWriteChunk = 64 * 1024;

// Deleter through which BioPtr frees its BIO with BIO_free on every exit path, the throwing ones
// included.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Copies the whole contents of a memory BIO; a BIO with nothing written (n 0) or an error
// (negative n) gives an empty string.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Prints the name in RFC 2253 form; clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F
// unescaped, so UTF-8 names stay readable. A null name gives an empty string.
std::string NameText(const X509_NAME* name) {
  if (!name) return {};
  BioPtr b(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(b.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return BioText(b.get());
}

// The time as ASN1_TIME_print writes it; empty for a null time.
std::string TimeText(const ASN1_TIME* t) {
  if (!t) return {};
  BioPtr b(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(b.get(), t);
  return BioText(b.get());
}

// The password callback of every key this layer loads: asks the configured callback, or
// answers with no password (never the library's terminal prompt).
int PasswordCb(char* buf, int size, int /*rwflag*/, void* user) {
  // user is the TlsPasswordCallback handed over as callback data, by ParseFile or by the context.
  auto* cb = static_cast<const TlsPasswordCallback*>(user);
  // No callback, an empty std::function or a buffer without room all answer with a password of
  // length 0.
  if (!cb || !*cb || size <= 0) return 0;
  std::string pw = (*cb)();
  // The answer is cut to the buffer, e.g. a 300-byte password into 256 bytes of room gives 256;
  // the library goes by the returned count, so no terminator is written.
  int n = static_cast<int>(std::min(pw.size(), static_cast<size_t>(size)));
  std::memcpy(buf, pw.data(), static_cast<size_t>(n));
  // Wipes the local copy so the password does not stay behind in freed heap memory.
  OPENSSL_cleanse(pw.data(), pw.size());
  return n;
}

// Reads the whole file as bytes; a file that cannot be opened throws EIdOSSLError naming the path,
// which LoadCertificates swallows for files inside a folder.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw EIdOSSLError(std::string(msg::kTLSCertLoadFailed) + path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Collects what ParseFile finds across one or more files, keys kept apart from certificates until
// PairKeys joins them.
struct Loaded {
  std::vector<Certificate> certs;
  std::vector<std::shared_ptr<EVP_PKEY>> keys;
};

// Takes over the one reference the caller holds; the last shared_ptr copy frees the key with
// EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Parses one file into certificates and keys. Returns false when the file holds neither.
bool ParseFile(const std::string& path, const TlsPasswordCallback& password, Loaded& into) {
  // Tries the formats in order: PEM when the text holds a BEGIN marker, else one DER certificate,
  // else PKCS#12. The PEM branch returns on its own, so PEM text is never tried as DER.
  std::string data = ReadFileBytes(path);
  bool found = false;
  if (data.find("-----BEGIN") != std::string::npos) {
    BioPtr b(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // Reads every certificate and key block of the text in one pass; the caller's callback goes to
    // PasswordCb as its user data.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(
        b.get(), nullptr, PasswordCb, const_cast<TlsPasswordCallback*>(&password));
    if (infos) {
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) {
          // Certificate takes its own reference, so freeing the stack below leaves the copy kept
          // here alive.
          into.certs.emplace_back(info->x509, nullptr, path);
          found = true;
        }
        if (info->x_pkey && info->x_pkey->dec_pkey) {
          // The key belongs to the X509_INFO freed below; the extra reference keeps it alive in
          // into.keys.
          EVP_PKEY_up_ref(info->x_pkey->dec_pkey);
          into.keys.push_back(OwnKey(info->x_pkey->dec_pkey));
          found = true;
        }
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    // PEM_X509_INFO_read_bio skips keys it could not decrypt without saying so; a key file
    // read on its own tells a wrong password apart.
    if (!found || data.find("ENCRYPTED") != std::string::npos) {
      // A fresh BIO over the same text, since the first one was consumed; PEM_read_bio_PrivateKey
      // returns the first key block it can read.
      BioPtr kb(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
      EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, PasswordCb,
                                            const_cast<TlsPasswordCallback*>(&password));
      if (k) {
        bool dup = false;
        // The same key may already have come from the first pass; a key equal to one already held
        // is freed rather than added twice.
        for (auto& have : into.keys) dup = dup || EVP_PKEY_eq(have.get(), k) == 1;
        if (dup)
          EVP_PKEY_free(k);
        else
          into.keys.push_back(OwnKey(k));
        found = true;
      }
    }
    // Clears the errors left by failed attempts, so they cannot turn up later as the reason for an
    // unrelated failure.
    ERR_clear_error();
    return found;
  }
  // DER certificate?
  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    // The whole buffer is parsed as one certificate; on success the reference d2i_X509 returned is
    // dropped once Certificate has taken its own.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
    if (x) {
      into.certs.emplace_back(x, nullptr, path);
      X509_free(x);
      return true;
    }
  }
  // PKCS#12? Tried with the password, then (when that is empty) with none at all.
  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
    if (p12) {
      std::string pw = password ? password() : std::string();
      EVP_PKEY* key = nullptr;
      X509* cert = nullptr;
      STACK_OF(X509)* ca = nullptr;
      // PKCS12_parse hands out new references to the key, the leaf and a stack of further
      // certificates; each is freed below after the Certificates have taken theirs.
      int ok = PKCS12_parse(p12, pw.c_str(), &key, &cert, &ca);
      // With an empty password a second attempt passes null, so a file made with no password opens
      // as well as one made with an empty password.
      if (!ok && pw.empty()) ok = PKCS12_parse(p12, nullptr, &key, &cert, &ca);
      OPENSSL_cleanse(pw.data(), pw.size());
      PKCS12_free(p12);
      if (ok) {
        // Only the leaf carries the key; the further certificates follow it without one.
        if (cert) into.certs.emplace_back(cert, key, path);
        for (int i = 0; ca && i < sk_X509_num(ca); ++i)
          into.certs.emplace_back(sk_X509_value(ca, i), nullptr, path);
        X509_free(cert);
        EVP_PKEY_free(key);
        sk_X509_pop_free(ca, X509_free);
        ERR_clear_error();
        // Success here means a leaf was found; a file without a leaf counts as not parsed.
        return cert != nullptr;
      }
    }
  }
  // Neither DER nor PKCS#12: the failed decodes leave errors behind, cleared here.
  ERR_clear_error();
  return false;
}

// Each certificate without a key gets the first loaded key that matches its public key; a
// certificate that matches none stays keyless. With n keys and m certificates this makes up to n×m
// checks.
void PairKeys(Loaded& l) {
  for (auto& k : l.keys)
    for (auto& c : l.certs)
      if (!c.HasPrivateKey() && X509_check_private_key(c.RawCert(), k.get()) == 1)
        c.SetPrivateKey(k.get());
  // X509_check_private_key leaves an error for every mismatch.
  ERR_clear_error();
}

// Adds the certificates of a file or folder to a trust store.
void AddToStore(X509_STORE* store, const std::string& path) {
  std::vector<Certificate> certs;
  // Any failure to load becomes the CA-specific message, with the path.
  try {
    certs = LoadCertificates(path);
  } catch (const Exception&) {
    throw EIdOSSLError(std::string(msg::kTLSCALoadFailed) + path);
  }
  // A file or folder without a single certificate is an error, not an empty addition to the store.
  if (certs.empty()) throw EIdOSSLError(std::string(msg::kTLSCALoadFailed) + path);
  for (auto& c : certs) X509_STORE_add_cert(store, c.RawCert());  // a duplicate is not an error
  ERR_clear_error();
}

// Undefined maps to 0, which the context constructor reads as "no fixed version".
int VersionConst(TlsVersion v) {
  switch (v) {
    case TlsVersion::Tls1_0:
      return TLS1_VERSION;
    case TlsVersion::Tls1_1:
      return TLS1_1_VERSION;
    case TlsVersion::Tls1_2:
      return TLS1_2_VERSION;
    case TlsVersion::Tls1_3:
      return TLS1_3_VERSION;
    case TlsVersion::Undefined:
      break;
  }
  return 0;
}

// Strips the brackets of an IPv6 literal as written in a URL, e.g. "[::1]" gives "::1"; any other
// text, a lone "[" included, comes back unchanged.
std::string Bracketless(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// OpenSSL calls this for each certificate of the peer's chain. The SSL comes from the store
// context's ex-data, and the TlsContext from the SSL_CTX app data set in the constructor.
int VerifyCb(int preverifyOk, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* ctx =
      ssl ? static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  // Without an onVerifyPeer callback the library's own verdict stands.
  if (!ctx || !ctx->Config().onVerifyPeer) return preverifyOk;
  TlsVerifyInfo info;
  info.certificate = Certificate(X509_STORE_CTX_get_current_cert(store), nullptr);
  info.ok = preverifyOk == 1;
  info.depth = X509_STORE_CTX_get_error_depth(store);
  info.error = X509_STORE_CTX_get_error(store);
  info.errorText = info.error ? X509_verify_cert_error_string(info.error) : "";
  bool accept = false;
  try {
    accept = ctx->Config().onVerifyPeer(info);
  } catch (...) {
    accept = false;  // an exception must not cross the library's C frames
  }
  // Accepting a certificate the library rejected resets the store error to X509_V_OK, so that
  // error is not kept as the chain's result. Returning 0 ends the handshake.
  if (accept && !preverifyOk) X509_STORE_CTX_set_error(store, X509_V_OK);
  return accept ? 1 : 0;
}

int AlpnSelectCb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void* arg) {
  // The client's list is a run of length-prefixed names, e.g. 2 'h' '2' 8 'http/1.1'. A zero
  // length, or a name that runs past inlen, rejects the handshake with a fatal alert.
  auto* ctx = static_cast<const TlsContext*>(arg);
  // The client's names, in its order, as views into `in` (the answer must point there).
  std::vector<std::string_view> offered;
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (len == 0 || i + 1 + len > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
    i += 1 + len;
  }
  std::string chosen;
  // A configured alpnSelect decides from a copy of the offered names; otherwise this side's order
  // of preference wins over the client's.
  if (const auto& select = ctx->Config().alpnSelect) {
    try {
      chosen = select(std::vector<std::string>(offered.begin(), offered.end()));
    } catch (...) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;  // an exception must not cross the library's C frames
    }
  } else {
    // The first of this side's own list that the client offered.
    for (const auto& mine : ctx->Config().alpn) {
      if (std::find(offered.begin(), offered.end(), mine) != offered.end()) {
        chosen = mine;
        break;
      }
    }
  }
  // The answer must point into `in`, so the chosen name is looked up among the views. An empty
  // choice, or one the client never offered, leaves out the ALPN answer without failing the
  // handshake.
  for (const auto& name : offered) {
    if (!chosen.empty() && name == chosen) {
      *out = reinterpret_cast<const unsigned char*>(name.data());
      *outlen = static_cast<unsigned char>(name.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// ---- helpers ----

const char* TlsVersionName(TlsVersion v) {
  // The names as SSL_get_version spells them; Undefined gives an empty string.
  switch (v) {
    case TlsVersion::Tls1_0:
      return "TLSv1";
    case TlsVersion::Tls1_1:
      return "TLSv1.1";
    case TlsVersion::Tls1_2:
      return "TLSv1.2";
    case TlsVersion::Tls1_3:
      return "TLSv1.3";
    case TlsVersion::Undefined:
      break;
  }
  return "";
}

// Accepts IPv4 or IPv6 text, bracketed or not; 16 bytes is room for an IPv6 address.
bool IsIPLiteral(const std::string& host) {
  std::string h = Bracketless(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Takes the newest error on the thread's queue, as its reason string or, when it has none, the
// fully formatted code, then empties the queue. The fallback comes back when nothing was queued,
// so TakeOpenSSLErrorText("") gives "" and the caller adds nothing.
std::string TakeOpenSSLErrorText(const std::string& fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e) {
    const char* r = ERR_reason_error_string(e);
    if (r)
      text = r;
    else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? fallback : text;
}

// ---- Certificate ----

Certificate::Certificate(X509* cert, EVP_PKEY* key, std::string sourceFile)
    : file_(std::move(sourceFile)) {
  // Takes its own references to cert and key, so the caller keeps and frees its own; a null cert
  // gives an empty Certificate whose queries return empty values.
  if (cert) {
    X509_up_ref(cert);
    cert_.reset(cert, X509_free);
  }
  SetPrivateKey(key);
}

// A null key leaves any key already held in place.
void Certificate::SetPrivateKey(EVP_PKEY* key) {
  if (!key) return;
  EVP_PKEY_up_ref(key);
  key_.reset(key, EVP_PKEY_free);
}

std::string Certificate::Subject() const {
  return cert_ ? NameText(X509_get_subject_name(cert_.get())) : "";
}
std::string Certificate::Issuer() const {
  return cert_ ? NameText(X509_get_issuer_name(cert_.get())) : "";
}

// 20 bytes is a SHA-1 digest; a missing certificate or a failed digest gives an empty vector.
std::vector<uint8_t> Certificate::Sha1() const {
  std::vector<uint8_t> md(20);
  unsigned int n = 0;
  if (!cert_ || !X509_digest(cert_.get(), EVP_sha1(), md.data(), &n)) return {};
  md.resize(n);
  return md;
}

// Upper-case hex without separators, two characters per byte: 40 characters for a full digest,
// empty when Sha1 is.
std::string Certificate::Sha1Thumbprint() const {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : Sha1()) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

std::string Certificate::NotBefore() const {
  return cert_ ? TimeText(X509_get0_notBefore(cert_.get())) : "";
}
std::string Certificate::NotAfter() const {
  return cert_ ? TimeText(X509_get0_notAfter(cert_.get())) : "";
}

// Also true before notBefore, so "not yet valid" counts as expired; an empty Certificate never
// does.
bool Certificate::Expired() const {
  if (!cert_) return false;
  return X509_cmp_current_time(X509_get0_notBefore(cert_.get())) > 0 ||
         X509_cmp_current_time(X509_get0_notAfter(cert_.get())) < 0;
}

std::string Certificate::Pem() const {
  if (!cert_) return {};
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert_.get());
  return BioText(b.get());
}

// The first call only measures and the second encodes into a buffer of exactly that size; i2d_X509
// advances p, which is why it gets a copy of out.data().
std::vector<uint8_t> Certificate::Der() const {
  if (!cert_) return {};
  int n = i2d_X509(cert_.get(), nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert_.get(), &p);
  return out;
}

// A folder is read file by file in sorted path order, so the result's order and which key pairs
// with which certificate do not depend on the listing order. A file in it that cannot be read or
// holds no certificate is skipped.
std::vector<Certificate> LoadCertificates(const std::string& path,
                                          const TlsPasswordCallback& password) {
  namespace fs = std::filesystem;
  Loaded l;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(path, ec))
      if (e.is_regular_file(ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      try {
        ParseFile(f.string(), password, l);
      } catch (const Exception&) {
        // an unreadable file in a folder is skipped like any other non-certificate file
      }
    }
    // An empty folder gives an empty result without throwing here; AddToStore treats that as an
    // error.
    if (ec) throw EIdOSSLError(std::string(msg::kTLSCertLoadFailed) + path);
  } else {
    // A single file must hold at least one certificate: a file with only a key throws.
    if (!ParseFile(path, password, l) || l.certs.empty())
      throw EIdOSSLError(std::string(msg::kTLSCertLoadFailed) + path);
  }
  PairKeys(l);
  return l.certs;
}

// ---- TlsContext ----

TlsContext::TlsContext(TlsConfig config) : config_(std::move(config)) {
  const bool server = config_.role == TlsRole::Server;
  // Clears stale errors, so a failure here reports its own reason.
  ERR_clear_error();
  ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx_) throw EIdOSSLError(std::string(msg::kTLSContextFailed) + TakeOpenSSLErrorText());
  try {
    // Lets VerifyCb find this context from any session; every TlsStream holds its context by
    // shared_ptr, so the context outlives its sessions.
    SSL_CTX_set_app_data(ctx_, this);
    // One record per write and no empty fragments before CBC records (TLS 1.0).
    SSL_CTX_set_options(ctx_, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    // With AUTO_RETRY, a read that processes a record without application data tries again instead
    // of returning at once to ask for a retry.
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_default_passwd_cb(ctx_, PasswordCb);
    // Keys loaded through the context use the same callback; the user data points into config_, so
    // it lives as long as the context.
    SSL_CTX_set_default_passwd_cb_userdata(ctx_, &config_.password);

    const int v = VersionConst(config_.version);
    if (v == 0) {
      // No version set: TLS 1.2 at the least, and a maximum of 0 lets the library go as high as it
      // supports.
      SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, 0);
    } else {
      // A set version pins both bounds, e.g. Tls1_3 allows TLS 1.3 only.
      SSL_CTX_set_min_proto_version(ctx_, v);
      SSL_CTX_set_max_proto_version(ctx_, v);
      if (v < TLS1_2_VERSION) {
        // These versions sign with SHA-1/MD5, which only security level 0 allows.
        SSL_CTX_set_security_level(ctx_, 0);
        SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
      }
    }
    // A cipher list from the config replaces the one set above; the security level stays as set
    // unless the list names its own.
    if (!config_.cipherList.empty() &&
        SSL_CTX_set_cipher_list(ctx_, config_.cipherList.c_str()) != 1)
      throw EIdOSSLError(std::string(msg::kTLSContextFailed) + TakeOpenSSLErrorText());

    // Own certificate and key.
    if (!config_.certFile.empty()) {
      // The chain file holds the leaf first, then any intermediates sent along to the peer.
      if (SSL_CTX_use_certificate_chain_file(ctx_, config_.certFile.c_str()) != 1) {
        ERR_clear_error();
        throw EIdOSSLError(std::string(msg::kTLSCertLoadFailed) + config_.certFile);
      }
      // Without a key file the key is looked for in the certificate file, e.g. one PEM that holds
      // both.
      const std::string& keyFile = config_.keyFile.empty() ? config_.certFile : config_.keyFile;
      if (SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::string reason = TakeOpenSSLErrorText("");  // never the password itself
        throw EIdOSSLError(std::string(msg::kTLSKeyLoadFailed) + keyFile +
                           (reason.empty() ? "" : ": " + reason));
      }
      // Makes sure the key belongs to the certificate's public key.
      if (SSL_CTX_check_private_key(ctx_) != 1) {
        ERR_clear_error();
        throw EIdOSSLError(std::string(msg::kTLSKeyMismatch) + config_.certFile);
      }
    } else if (server) {
      // A client may do without a certificate; a server cannot.
      throw EIdOSSLError(msg::kTLSServerNeedsCert);
    }

    // Verification of the peer and its trust store.
    const bool verify =
        server ? config_.clientCertMode != TlsClientCertMode::None : config_.verifyPeer;
    // For a server, verify means asking the client for a certificate; for a client, it means
    // checking the server's certificate.
    if (verify) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
      // With no CA configured, the file at kSystemCABundle is tried first, and the library's
      // default paths when that fails.
      if (config_.caFile.empty() && config_.caPath.empty()) {
        if (SSL_CTX_load_verify_file(ctx_, kSystemCABundle) != 1) {
          ERR_clear_error();
          SSL_CTX_set_default_verify_paths(ctx_);
        }
      }
      // Configured CAs go into the context's store; when either one is set, the system roots are
      // not loaded.
      if (!config_.caFile.empty()) AddToStore(store, config_.caFile);
      if (!config_.caPath.empty()) AddToStore(store, config_.caPath);
      int mode = SSL_VERIFY_PEER;
      if (server) {
        // Without Require, a client that sends no certificate is still let in.
        if (config_.clientCertMode == TlsClientCertMode::Require)
          mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        // Asks for the client certificate in the first handshake only, not again on renegotiation.
        if (config_.verifyClientOnce) mode |= SSL_VERIFY_CLIENT_ONCE;
        // The names of the acceptable issuers go into the certificate request.
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        // The CA files are loaded again here for their subject names; a subject already in the
        // list is skipped.
        for (const std::string& p : {config_.caFile, config_.caPath}) {
          if (p.empty()) continue;
          for (auto& c : LoadCertificates(p)) {
            bool dup = false;
            for (int i = 0; i < sk_X509_NAME_num(names); ++i)
              dup = dup || X509_NAME_cmp(sk_X509_NAME_value(names, i),
                                         X509_get_subject_name(c.RawCert())) == 0;
            if (!dup) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.RawCert())));
          }
        }
        // The context takes ownership of the list.
        SSL_CTX_set_client_CA_list(ctx_, names);
      }
      SSL_CTX_set_verify(ctx_, mode, VerifyCb);
      // A negative verifyDepth keeps the library's default depth.
      if (config_.verifyDepth >= 0) SSL_CTX_set_verify_depth(ctx_, config_.verifyDepth);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }

    // ALPN.
    if (server && config_.alpnSelect) {
      // A server installs the selection callback when alpnSelect or an alpn list is set;
      // AlpnSelectCb decides which of the two is used.
      SSL_CTX_set_alpn_select_cb(ctx_, AlpnSelectCb, this);
    } else if (!config_.alpn.empty()) {
      if (server) {
        SSL_CTX_set_alpn_select_cb(ctx_, AlpnSelectCb, this);
      } else {
        // The client's list goes on the wire as length-prefixed names, e.g. {"h2","http/1.1"}
        // gives 2 h 2 8 http/1.1, 12 bytes in all; each name must be 1 to 255 bytes long.
        std::string wire;
        for (const auto& p : config_.alpn) {
          if (p.empty() || p.size() > 255) throw EIdOSSLError(msg::kTLSBadALPN);
          wire += static_cast<char>(p.size());
          wire += p;
        }
        // SSL_CTX_set_alpn_protos returns 0 on success, unlike most calls here.
        if (wire.size() > 65535 ||
            SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size())) != 0)
          throw EIdOSSLError(msg::kTLSBadALPN);
      }
    }
  } catch (...) {
    // A constructor that throws never reaches its destructor, so the half-built context is freed
    // here before the exception moves on.
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    ERR_clear_error();
    throw;
  }
}

TlsContext::~TlsContext() {
  SSL_CTX_free(ctx_);
}

// ---- TlsStream ----

TlsStream::TlsStream(ByteStreamPtr lower, std::shared_ptr<const TlsContext> context,
                     std::string host)
    : lower_(std::move(lower)),
      context_(std::move(context)),
      host_(host.empty() ? context_->Config().host : std::move(host)) {
  // The session takes its settings from the shared context; host_ is the argument or, when that is
  // empty, the config's host.
  ssl_ = SSL_new(context_->Raw());
  if (!ssl_) throw EIdOSSLError(std::string(msg::kTLSContextFailed) + TakeOpenSSLErrorText());
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);  // an empty input BIO means "wait", not end of stream
  SSL_set_bio(ssl_, rbio_, wbio_);    // the session owns both now
  const TlsConfig& cfg = context_->Config();
  if (cfg.role == TlsRole::Server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    // SNI is sent only for a name, never for an IP literal; with verifyPeer, the certificate must
    // match the name or, for a literal, the address.
    const std::string name = Bracketless(host_);
    if (!name.empty()) {
      const bool ip = IsIPLiteral(name);
      if (!ip) SSL_set_tlsext_host_name(ssl_, name.c_str());
      if (cfg.verifyPeer) {
        if (ip)
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
        else
          SSL_set1_host(ssl_, name.c_str());
      }
    }
  }
  ERR_clear_error();
}

// Close can throw from the lower layer and a destructor must not, so the exception is swallowed
// before the session and both its BIOs are freed.
TlsStream::~TlsStream() {
  try {
    Close();
  } catch (...) {
  }
  SSL_free(ssl_);
}

// Builds a context used by this stream alone, then runs the handshake; if the handshake throws,
// the stream is destroyed, and the lower layer with it.
std::unique_ptr<TlsStream> TlsStream::Start(ByteStreamPtr lower, const TlsConfig& config,
                                            int handshakeTimeoutMs) {
  auto s =
      std::make_unique<TlsStream>(std::move(lower), std::make_shared<const TlsContext>(config));
  s->Handshake(handshakeTimeoutMs);
  return s;
}

// Moves all the session has written into wbio_ to the lower layer. sendMu_ is taken while mu_ is
// still held, and only then is mu_ released, so flushes leave in the order they drained wbio_
// while a reader can still use the session during a slow Send. When this returns or throws, mu_ is
// held again.
void TlsStream::FlushLocked(std::unique_lock<std::mutex>& lock) {
  size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return;
  std::string out(pending, '\0');
  int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::unique_lock<std::mutex> send(sendMu_);
  lock.unlock();
  try {
    lower_->Send(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  } catch (...) {
    send.unlock();
    lock.lock();
    throw;
  }
  send.unlock();
  lock.lock();
}

// Reads the record length from bytes 3 and 4 of the 5-byte header without consuming anything, e.g.
// header 17 03 03 00 20 gives 5 + 32 = 37, so 37 buffered bytes or more make a whole record.
bool TlsStream::WholeRecordBufferedLocked() const {
  char* p = nullptr;
  long n = BIO_get_mem_data(rbio_, &p);
  if (n < 5) return false;
  auto* u = reinterpret_cast<const unsigned char*>(p);
  size_t len = 5 + ((static_cast<size_t>(u[3]) << 8) | u[4]);
  return static_cast<size_t>(n) >= len;
}

// Marks the session failed so later calls throw at once, then picks the clearest reason: the
// certificate verification result, a peer gone without an alert (SYSCALL with an empty queue), or
// the newest library error.
void TlsStream::ThrowSslError(const char* prefix, int ret) {
  failed_ = true;
  int err = SSL_get_error(ssl_, ret);
  long vr = SSL_get_verify_result(ssl_);
  unsigned long e = ERR_peek_last_error();
  std::string reason;
  if (vr != X509_V_OK && (ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED || e == 0)) {
    reason = std::string(msg::kTLSCertVerifyFailed) + X509_verify_cert_error_string(vr);
    ERR_clear_error();
  } else if (err == SSL_ERROR_SYSCALL && e == 0) {
    reason = "unexpected end of the TLS stream";
  } else {
    reason = TakeOpenSSLErrorText();
  }
  throw EIdOSSLError(prefix + reason);
}

// Steps the handshake under mu_, sends each step's output, and reads from the lower layer between
// steps without the lock. timeoutMs covers the whole handshake rather than each read; a negative
// value waits without a limit.
void TlsStream::Handshake(int timeoutMs) {
  if (closed_) throw EIdClosedSocket(msg::kClosedSocket);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::string raw;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Another thread may have finished it already; a repeated call returns at once.
      if (handshakeDone_) return;
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Only WANT_READ leads to a wait; any other error ends the handshake.
      if (r != 1 && err != SSL_ERROR_WANT_READ) {
        // Tell the peer why (the alert is in the outgoing BIO), then report.
        try {
          FlushLocked(lock);
        } catch (const Exception&) {
        }
        ThrowSslError(msg::kTLSHandshakeFailed, r);
      }
      // Flushes on success too: the final flight of the handshake is still in wbio_.
      FlushLocked(lock);
      if (r == 1) {
        handshakeDone_ = true;
        return;
      }
    }
    int left = -1;
    if (timeoutMs >= 0) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // With timeoutMs 0 the deadline is already here, so the first wait throws.
      if (ms <= 0) throw EIdConnectTimeout(msg::kTLSHandshakeTimeout);
      left = static_cast<int>(ms);
    }
    raw.clear();
    size_t n = 0;
    try {
      n = lower_->Receive(raw, kMaxRecord, left);
    } catch (const EIdConnClosedGracefully&) {
      // A clean close during the handshake is reported as a failed handshake, not as a graceful
      // end.
      throw EIdOSSLError(std::string(msg::kTLSHandshakeFailed) + msg::kTLSPeerClosedInHandshake);
    }
    // The lower Receive timed out; the loop checks the deadline again.
    if (n == 0) continue;
    std::unique_lock<std::mutex> lock(mu_);
    // Whatever arrived goes into rbio_ in one write, whole records or not; the next step takes
    // what it can use.
    BIO_write(rbio_, raw.data(), static_cast<int>(raw.size()));
  }
}

// Encrypts in pieces of at most kWriteChunk and flushes after each, so wbio_ never holds much more
// than one piece's records; e.g. 150 KiB leaves as 64 + 64 + 22 KiB.
void TlsStream::Send(std::span<const uint8_t> data) {
  if (closed_) throw EIdClosedSocket(msg::kClosedSocket);
  if (!handshakeDone_) throw EIdOSSLError(msg::kTLSNotStarted);
  std::unique_lock<std::mutex> lock(mu_);
  size_t off = 0;
  while (off < data.size()) {
    // Checked for each piece, so a Close on another thread or a failed session ends a long send
    // between pieces.
    if (closed_) throw EIdClosedSocket(msg::kClosedSocket);
    if (failed_) throw EIdOSSLError(std::string(msg::kTLSWriteFailed) + "the session has failed");
    size_t chunk = std::min(kWriteChunk, data.size() - off);
    size_t written = 0;
    ERR_clear_error();
    // Partial writes are not enabled on the context, so SSL_write_ex takes the whole piece or
    // fails; off still advances by what was written.
    int r = SSL_write_ex(ssl_, data.data() + off, chunk, &written);
    if (r != 1) ThrowSslError(msg::kTLSWriteFailed, r);
    off += written;
    FlushLocked(lock);
  }
}

// First asks the session for bytes it has already decrypted. Only when it wants more input does it
// read up to one record from the lower layer, without the lock, then feed rbio_ and try again.
size_t TlsStream::Receive(std::string& out, size_t max, int timeoutMs) {
  if (closed_) throw EIdClosedSocket(msg::kClosedSocket);
  if (!handshakeDone_) throw EIdOSSLError(msg::kTLSNotStarted);
  if (max == 0) return 0;
  max = std::min<size_t>(max, 4 * 16384);  // one call hands out at most a record's worth anyway
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::string raw;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) throw EIdClosedSocket(msg::kClosedSocket);
      if (peerClosed_) throw EIdConnClosedGracefully(msg::kConnClosedGracefully);
      if (failed_) throw EIdOSSLError(std::string(msg::kTLSReadFailed) + "the session has failed");
      const size_t old = out.size();
      // Whatever room is made, out is cut back to old plus the bytes read, so a failed read
      // appends nothing.
      char* room = GrowUninitialised(out, max);
      size_t got = 0;
      ERR_clear_error();
      int r = SSL_read_ex(ssl_, room, max, &got);
      out.resize(old + (r == 1 ? got : 0));
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Reading may have produced bytes for the peer (a key update answer, an alert).
      try {
        FlushLocked(lock);
      } catch (const Exception&) {
        if (r == 1) return got;  // the data is good; the write side reports its own failure
        throw;
      }
      if (r == 1) return got;
      // The peer's close_notify is remembered, so every later Receive throws the same graceful end
      // without touching the session.
      if (err == SSL_ERROR_ZERO_RETURN) {
        peerClosed_ = true;
        throw EIdConnClosedGracefully(msg::kConnClosedGracefully);
      }
      if (err != SSL_ERROR_WANT_READ) ThrowSslError(msg::kTLSReadFailed, r);
    }
    // With timeoutMs 0 the lower read does not wait; a positive value waits what is left of its
    // deadline, or 0 once that has passed.
    int left = 0;
    if (timeoutMs < 0) {
      left = -1;
    } else if (timeoutMs > 0) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = ms > 0 ? static_cast<int>(ms) : 0;
    }
    raw.clear();
    // Nothing arrived in time: returns 0 for the time-out. Bytes that form no whole record loop
    // back for another try.
    if (lower_->Receive(raw, kMaxRecord, left) == 0) return 0;
    std::unique_lock<std::mutex> lock(mu_);
    BIO_write(rbio_, raw.data(), static_cast<int>(raw.size()));
  }
}

// True for decrypted bytes the session still holds, or for a whole record waiting undecrypted in
// rbio_; a partial record does not count, since reading it would block.
bool TlsStream::HasPending() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!handshakeDone_ || closed_) return false;
  return SSL_pending(ssl_) > 0 || WholeRecordBufferedLocked();
}

void TlsStream::Close() {
  // Only the first call does the work; later calls return at once.
  if (closed_.exchange(true)) return;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // close_notify is produced only for a session that finished its handshake and has not failed.
    if (handshakeDone_ && !failed_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // puts close_notify into the outgoing BIO
      ERR_clear_error();
      // A writer stuck in a send holds sendMu_: then the close_notify is dropped rather than
      // waiting behind it; closing the lower stream below releases that writer.
      std::unique_lock<std::mutex> send(sendMu_, std::try_to_lock);
      if (send.owns_lock()) {
        size_t pending = BIO_ctrl_pending(wbio_);
        std::string bytes(pending, '\0');
        int n = pending ? BIO_read(wbio_, bytes.data(), static_cast<int>(pending)) : 0;
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // mu_ is released before the send, but sendMu_ stays held until the block ends, so no
        // flush can overlap it.
        lock.unlock();
        try {
          if (!bytes.empty())
            lower_->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  bytes.size()));
        } catch (const Exception&) {
          // the peer may already be gone; closing goes on
        }
      }
    }
  }
  // The lower layer is closed in every case, which also wakes a Receive or Send blocked inside it.
  lower_->Close();
}

TlsVersion TlsStream::NegotiatedVersion() const {
  // Before the handshake, and for any version the enum lacks, the result is Undefined.
  if (!handshakeDone_) return TlsVersion::Undefined;
  std::lock_guard<std::mutex> lock(mu_);
  switch (SSL_version(ssl_)) {
    case TLS1_VERSION:
      return TlsVersion::Tls1_0;
    case TLS1_1_VERSION:
      return TlsVersion::Tls1_1;
    case TLS1_2_VERSION:
      return TlsVersion::Tls1_2;
    case TLS1_3_VERSION:
      return TlsVersion::Tls1_3;
    default:
      return TlsVersion::Undefined;
  }
}

std::string TlsStream::ProtocolName() const {
  if (!handshakeDone_) return {};
  std::lock_guard<std::mutex> lock(mu_);
  return SSL_get_version(ssl_);
}

std::string TlsStream::CipherName() const {
  if (!handshakeDone_) return {};
  std::lock_guard<std::mutex> lock(mu_);
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c ? SSL_CIPHER_get_name(c) : "";
}

// The cipher's secret bits; 0 before the handshake or without a current cipher.
int TlsStream::CipherBits() const {
  if (!handshakeDone_) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c ? SSL_CIPHER_get_bits(c, nullptr) : 0;
}

// Empty when no protocol was agreed; unlike the queries above, it does not check handshakeDone_.
std::string TlsStream::AlpnProtocol() const {
  std::lock_guard<std::mutex> lock(mu_);
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Certificate takes its own reference, so the result stays valid after the stream is gone.
std::optional<Certificate> TlsStream::PeerCertificate() const {
  std::lock_guard<std::mutex> lock(mu_);
  X509* x = SSL_get0_peer_certificate(ssl_);
  if (!x) return std::nullopt;
  return Certificate(x, nullptr);
}

std::vector<Certificate> TlsStream::PeerChain() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Certificate> out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  // A server's view of the client's chain lacks the leaf; put it first either way.
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  // The leaf is added unless the chain already starts with it, so a client's view of the chain,
  // which holds the leaf, is not doubled.
  if (leaf && (!chain || sk_X509_num(chain) == 0 || X509_cmp(sk_X509_value(chain, 0), leaf) != 0))
    out.emplace_back(leaf, nullptr);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i)
    out.emplace_back(sk_X509_value(chain, i), nullptr);
  return out;
}

// Also X509_V_OK when no peer certificate was presented, e.g. with verification off.
long TlsStream::VerifyResult() const {
  std::lock_guard<std::mutex> lock(mu_);
  return SSL_get_verify_result(ssl_);
}

std::string TlsStream::VerifyResultText() const {
  return X509_verify_cert_error_string(VerifyResult());
}

// The SNI name the client sent, as a server sees it; empty when the client sent none.
std::string TlsStream::RequestedServerName() const {
  std::lock_guard<std::mutex> lock(mu_);
  const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return n ? n : "";
}

}  // namespace qzv::platform
