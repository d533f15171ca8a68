// TLS over a byte stream: an OpenSSL session (client or server) that reads and writes its
// records through the ByteStream below it (a TCP socket, or a proxy tunnel over one), with
// memory BIOs between the two so that any lower layer will do.
//
// Also the certificate helpers that both TLS engines share: a certificate with its optional
// private key, and loading certificates from PEM/DER/PKCS#12 files and from folders.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qzvPlatform_Stream.h"

// OpenSSL's object types, declared by their structure tags so that users of this header do not
// pull in the OpenSSL headers.
struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;
struct bio_st;

namespace qzv::platform {

// The system's trusted root certificates: the trust store used when no CA file or folder is
// given (and the "Root" certificate store of the security-support interface).
inline constexpr char kSystemCABundle[] = "/etc/ssl/certs/ca-certificates.crt";

enum class TlsRole { Client, Server };

// Undefined: the library's default range, TLS 1.2 to TLS 1.3. Any other value pins exactly
// that version. TLS 1.0 and 1.1 are enabled only when pinned by name (they also lower the
// library's security level to 0, which these old versions need).
enum class TlsVersion { Undefined, Tls1_0, Tls1_1, Tls1_2, Tls1_3 };

// "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"; "" for Undefined.
const char* TlsVersionName(TlsVersion v);

// Server side: whether the server asks the client for a certificate.
enum class TlsClientCertMode {
  None,     // no certificate request
  Request,  // ask; a client without one is accepted, a client with an untrusted one is refused
  Require,  // ask and refuse a client that sends none
};

// Asked for the password of an encrypted private key. The password is handed to the TLS
// library only; this layer never logs, prints or keeps it.
using TlsPasswordCallback = std::function<std::string()>;

// One X.509 certificate, optionally with its private key. Cheap to copy (shares the OpenSSL
// objects, which are reference-counted and read-only here). Safe to use from any thread.
class Certificate {
 public:
  Certificate() = default;
  // Takes a new reference of cert and of key (which may be null); the caller keeps its own.
  Certificate(x509_st* cert, evp_pkey_st* key, std::string sourceFile = "");

  bool Empty() const { return !cert_; }
  // Distinguished names in RFC 2253 form, e.g. "CN=localhost".
  std::string Subject() const;
  std::string Issuer() const;
  // The SHA-1 digest of the DER form (the "thumbprint"): 20 bytes, or 40 upper-case hex digits.
  std::vector<uint8_t> Sha1() const;
  std::string Sha1Thumbprint() const;
  // Validity bounds as the library prints them, e.g. "Jan  1 00:00:00 2020 GMT".
  std::string NotBefore() const;
  std::string NotAfter() const;
  bool Expired() const;  // true when now lies outside the validity bounds
  std::string Pem() const;
  std::vector<uint8_t> Der() const;
  bool HasPrivateKey() const { return static_cast<bool>(key_); }
  // The file the certificate was loaded from, or "".
  const std::string& SourceFile() const { return file_; }

  // The OpenSSL objects (not owned by the caller; valid while this object lives).
  x509_st* RawCert() const { return cert_.get(); }
  evp_pkey_st* RawKey() const { return key_.get(); }
  // Attaches a private key (a new reference is taken).
  void SetPrivateKey(evp_pkey_st* key);

 private:
  std::shared_ptr<x509_st> cert_;
  std::shared_ptr<evp_pkey_st> key_;
  std::string file_;
};

// Loads every certificate from path: a PEM file (any number of certificates and private keys),
// a DER certificate, a PKCS#12 file, or a folder (every regular file in it, in name order; files
// that hold no certificate or key are skipped). Each private key found is attached to the
// certificate whose public key it matches (for a folder: in any file of that folder), so
// "client.crt" + "client.key" side by side load as one certificate with its key. Encrypted keys
// and PKCS#12 files ask the password callback (no callback: an empty password; never a prompt).
// Throws EIdOSSLError when path cannot be read, or when a single file holds no certificate.
std::vector<Certificate> LoadCertificates(const std::string& path,
                                          const TlsPasswordCallback& password = {});

// Called for each certificate of the peer's chain while it is verified (leaf last, as the
// library walks the chain); returns whether to accept it. ok is the library's own verdict.
struct TlsVerifyInfo {
  Certificate certificate;
  bool ok = false;
  int depth = 0;
  int error = 0;          // the library's verify error code (0 = none)
  std::string errorText;  // e.g. "self-signed certificate"
};
using TlsVerifyCallback = std::function<bool(const TlsVerifyInfo&)>;

struct TlsConfig {
  TlsRole role = TlsRole::Client;
  TlsVersion version = TlsVersion::Undefined;

  // Client: verify the server's chain and host name (on by default; turning it off is an
  // explicit choice). The server's side of this is clientCertMode.
  bool verifyPeer = true;
  // Maximum chain depth; negative keeps the library's default.
  int verifyDepth = -1;
  // Trusted roots for verifying the peer: a file (PEM bundle) and/or a folder of certificate
  // files. Both empty: the system CA bundle (kSystemCABundle).
  std::string caFile;
  std::string caPath;
  // Client: the name checked against the server certificate (an IP literal is checked against
  // the IP addresses of the certificate) and sent as SNI (not for an IP literal). Empty: no SNI
  // and only the chain is verified. TlsStream's constructor may override it per connection.
  std::string host;
  // Application protocols: the client offers them in order; the server picks the first of its
  // own list that the client offered (no match: no ALPN).
  std::vector<std::string> alpn;
  // Server: chooses among the names the client offered (in its order); an answer that is not
  // one of them, or "", selects none. Runs on the handshaking thread. Takes the place of alpn.
  std::function<std::string(const std::vector<std::string>& offered)> alpnSelect;
  // Own certificate (client certificate, or the server's): certFile may hold the chain and
  // the key; keyFile empty means the key is in certFile. The password callback decrypts the key.
  std::string certFile;
  std::string keyFile;
  TlsPasswordCallback password;
  // Server only.
  TlsClientCertMode clientCertMode = TlsClientCertMode::None;
  bool verifyClientOnce = false;
  // Optional: an OpenSSL cipher list (TLS 1.2 and below); empty keeps the default.
  std::string cipherList;
  // Optional verify hook (see TlsVerifyInfo); only consulted while verification is on.
  TlsVerifyCallback onVerifyPeer;
};

// A configured OpenSSL context: certificates, keys and trust store are loaded once here, so one
// context may serve many connections (e.g. every socket a server accepts). Immutable after
// construction; safe to share between threads.
class TlsContext {
 public:
  // Throws EIdOSSLError when a certificate, key or CA file cannot be loaded, a key does not
  // match its certificate, or a server has no certificate.
  explicit TlsContext(TlsConfig config);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const TlsConfig& Config() const { return config_; }
  ssl_ctx_st* Raw() const { return ctx_; }

 private:
  TlsConfig config_;
  ssl_ctx_st* ctx_ = nullptr;  // owned
};

// One TLS session over a lower ByteStream, which it owns.
//
// Threads: one reader and one writer may work at the same time (the read thread and a frame
// writer); the OpenSSL session is touched only under an internal lock, which is never held
// while waiting for the lower layer to deliver bytes. Close may come from any thread.
class TlsStream final : public ByteStream {
 public:
  // No byte moves until Handshake. host, when not empty, replaces the context's host.
  TlsStream(ByteStreamPtr lower, std::shared_ptr<const TlsContext> context, std::string host = "");
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Builds a context from config, wraps lower and runs the handshake.
  static std::unique_ptr<TlsStream> Start(ByteStreamPtr lower, const TlsConfig& config,
                                          int handshakeTimeoutMs);

  // Runs the TLS handshake (client or server, as configured) within timeoutMs (-1: no limit).
  // Throws EIdOSSLError with the reason ("TLS handshake failed: certificate verify failed:
  // self-signed certificate", "...: tlsv1 alert protocol version", ...), EIdConnectTimeout when
  // the time runs out, or the lower layer's error. The lower stream is left open on failure;
  // the caller closes (or destroys) this stream.
  void Handshake(int timeoutMs);
  bool HandshakeDone() const { return handshakeDone_.load(); }

  // ByteStream. Receive returns decrypted bytes; the peer's close_notify raises
  // EIdConnClosedGracefully (so does a lower stream that ends without one); a TLS failure raises
  // EIdOSSLError. Send encrypts; both throw EIdOSSLError("TLS session not started.") before the
  // handshake. Close sends close_notify (when the session is up and no send is stuck), then
  // closes the lower stream.
  void Send(std::span<const uint8_t> data) override;
  size_t Receive(std::string& out, size_t max, int timeoutMs) override;
  bool HasPending() const override;
  void Close() override;
  bool IsOpen() const override { return !closed_.load(); }
  int Handle() const override { return lower_->Handle(); }

  // What the handshake negotiated (empty / Undefined before it).
  TlsVersion NegotiatedVersion() const;
  std::string ProtocolName() const;  // "TLSv1.3"
  std::string CipherName() const;    // "TLS_AES_256_GCM_SHA384"
  int CipherBits() const;
  std::string AlpnProtocol() const;  // "" when none was agreed
  // The peer's certificate, and its chain as the peer sent it (leaf first).
  std::optional<Certificate> PeerCertificate() const;
  std::vector<Certificate> PeerChain() const;
  // The library's verification result (0 = ok) and its text.
  long VerifyResult() const;
  std::string VerifyResultText() const;
  // The server name the client asked for (SNI), as a server saw it; "" when none.
  std::string RequestedServerName() const;

  ByteStream& Lower() { return *lower_; }

 private:
  // REQUIRES: lock holds mu_. Sends whatever the session wrote to its outgoing BIO, in order:
  // takes sendMu_ before letting go of mu_, and holds mu_ again on return.
  void FlushLocked(std::unique_lock<std::mutex>& lock);
  // REQUIRES: mu_ held. True when the incoming BIO holds at least one whole record.
  bool WholeRecordBufferedLocked() const;
  [[noreturn]] void ThrowSslError(const char* prefix, int ret);

  ByteStreamPtr lower_;                        // owned
  std::shared_ptr<const TlsContext> context_;  // shared with other streams
  std::string host_;
  mutable std::mutex mu_;    // guards ssl_, rbio_, wbio_, failed_, peerClosed_
  std::mutex sendMu_;        // serialises writes to the lower stream, in the order mu_ saw them
  ssl_st* ssl_ = nullptr;    // owned; owns rbio_ and wbio_
  bio_st* rbio_ = nullptr;   // bytes from the peer, not yet taken by the session
  bio_st* wbio_ = nullptr;   // bytes for the peer, not yet sent
  bool failed_ = false;      // a fatal TLS error happened: no close_notify any more
  bool peerClosed_ = false;  // the peer's close_notify arrived
  std::atomic<bool> handshakeDone_{false};
  std::atomic<bool> closed_{false};
};

// True when host is an IPv4 or IPv6 literal (brackets allowed).
bool IsIPLiteral(const std::string& host);

// The first error on OpenSSL's error queue of this thread as a readable reason ("unsupported
// protocol"), or fallback when the queue is empty. Clears the queue.
std::string TakeOpenSSLErrorText(const std::string& fallback = "unknown error");

}  // namespace qzv::platform
