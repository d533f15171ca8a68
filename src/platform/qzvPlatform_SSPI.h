// The security-support interface the second TLS engine is written against: the token-in /
// token-out TLS handshake, record encryption and decryption with header / data / trailer /
// extra buffers, stream sizes, context attributes, and certificate stores. OpenSSL with memory
// BIOs does the work; no byte crosses a socket here: the
// engine above sends the output tokens and records itself and hands in what it received.
//
// Status codes carry the interface's numeric values, so an engine can print them as 8 hex
// digits. Buffers describe caller memory; decryption works in place, as the interface does.
//
// Threads: every call on one context takes that context's lock, so a reader and a writer may
// use one context at the same time. Credentials are immutable once acquired and may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qzvPlatform_TLS.h"

namespace qzv::platform::sspi {

enum class SecStatus : uint32_t {
  Ok = 0x00000000,
  ContinueNeeded = 0x00090312,         // send the output token, then read and call again
  ContextExpired = 0x00090317,         // the peer closed the TLS session (close_notify)
  IncompleteCredentials = 0x00090320,  // the server asks for a client certificate
  Renegotiate = 0x00090321,            // post-handshake bytes to send: call the handshake step
  ErrorInsufficientMemory = 0x80090300,
  ErrorInvalidHandle = 0x80090301,
  ErrorUnsupportedFunction = 0x80090302,  // also: no protocol version in common
  ErrorTargetUnknown = 0x80090303,
  ErrorInternalError = 0x80090304,
  ErrorInvalidToken = 0x80090308,
  ErrorUnknownCredentials = 0x8009030D,
  ErrorNoCredentials = 0x8009030E,
  ErrorMessageAltered = 0x8009030F,
  ErrorContextExpired = 0x80090317,     // the session was shut down: no more records
  ErrorIncompleteMessage = 0x80090318,  // a partial record: read more, call again with all of it
  ErrorBufferTooSmall = 0x80090321,
  ErrorWrongPrincipal = 0x80090322,  // certificate name does not match the target
  ErrorUntrustedRoot = 0x80090325,
  ErrorIllegalMessage = 0x80090326,
  ErrorCertUnknown = 0x80090327,
  ErrorCertExpired = 0x80090328,
  ErrorDecryptFailure = 0x80090330,
  ErrorAlgorithmMismatch = 0x80090331,
  ErrorInvalidParameter = 0x8009035D,
};

// Failures have the top bit set (negative as a signed 32-bit value).
inline bool IsError(SecStatus s) {
  return (static_cast<uint32_t>(s) & 0x80000000u) != 0;
}
// The status as 8 upper-case hexadecimal digits, e.g. "80090318".
std::string StatusHex(SecStatus s);

enum class BufferType : uint32_t {
  Empty = 0,
  Data = 1,
  Token = 2,
  Missing = 4,  // set by a call that needs more input: size = how many bytes are missing
  Extra = 5,    // input bytes the call did not use (the start of the next record)
  StreamTrailer = 6,
  StreamHeader = 7,
  Alert = 17,
  ApplicationProtocols = 18,  // ALPN input, see BuildApplicationProtocolsBuffer
};

struct SecBuffer {
  BufferType type = BufferType::Empty;
  uint8_t* data = nullptr;  // not owned: the caller's memory, or `allocated` below
  size_t size = 0;
  // Output tokens are allocated by the provider (the interface's "allocate memory" mode):
  // data points into this vector. Clearing it is "freeing the context buffer".
  std::vector<uint8_t> allocated;

  static SecBuffer Of(BufferType t, void* p = nullptr, size_t n = 0) {
    SecBuffer b;
    b.type = t;
    b.data = static_cast<uint8_t*>(p);
    b.size = n;
    return b;
  }
};

// Protocol bits (enabled protocols of credentials, and the protocol of a connection).
inline constexpr uint32_t kProtTls1_0Server = 0x40;
inline constexpr uint32_t kProtTls1_0Client = 0x80;
inline constexpr uint32_t kProtTls1_1Server = 0x100;
inline constexpr uint32_t kProtTls1_1Client = 0x200;
inline constexpr uint32_t kProtTls1_2Server = 0x400;
inline constexpr uint32_t kProtTls1_2Client = 0x800;
inline constexpr uint32_t kProtTls1_3Server = 0x1000;
inline constexpr uint32_t kProtTls1_3Client = 0x2000;

// Credential flags.
inline constexpr uint32_t kCredManualValidation = 0x08;  // the caller verifies the server itself
inline constexpr uint32_t kCredNoDefaultCreds =
    0x10;  // no client certificate picked for the caller

// Request flags of the handshake steps (accepted; the stream/confidentiality set is implied).
inline constexpr uint32_t kReqMutualAuth = 0x2;  // server: ask the client for a certificate
inline constexpr uint32_t kReqReplayDetect = 0x4;
inline constexpr uint32_t kReqSequenceDetect = 0x8;
inline constexpr uint32_t kReqConfidentiality = 0x10;
inline constexpr uint32_t kReqAllocateMemory = 0x100;
inline constexpr uint32_t kReqExtendedError = 0x4000;
inline constexpr uint32_t kReqStream = 0x8000;

// Algorithm identifiers reported in the connection information.
inline constexpr uint32_t kAlg3DES = 0x6603;
inline constexpr uint32_t kAlgAES128 = 0x660E;
inline constexpr uint32_t kAlgAES256 = 0x6610;
inline constexpr uint32_t kAlgMD5 = 0x8003;
inline constexpr uint32_t kAlgSHA1 = 0x8004;
inline constexpr uint32_t kAlgSHA256 = 0x800C;
inline constexpr uint32_t kAlgSHA384 = 0x800D;
inline constexpr uint32_t kAlgSHA512 = 0x800E;
inline constexpr uint32_t kAlgRSAKeyX = 0xA400;
inline constexpr uint32_t kAlgDHEphem = 0xAA02;
inline constexpr uint32_t kAlgECDHEphem = 0xAE06;

// ---- certificate stores ----

enum class StoreName { My, Root, Trust, CA };
enum class StoreLocation { CurrentUser, LocalMachine };

// A set of certificates loaded from a PEM/DER/PKCS#12 file or a folder (LoadCertificates).
// Immutable once opened; share it freely.
class CertStore {
 public:
  explicit CertStore(std::vector<Certificate> certs) : certs_(std::move(certs)) {}

  // A file: PEM (certificates and keys), DER, or PKCS#12 (tried with the password, then, when
  // that is empty, with none). A folder: every file in it. Null when nothing could be loaded.
  static std::shared_ptr<CertStore> Open(const std::string& path,
                                         const TlsPasswordCallback& password = {});
  // A named system store. "Root" is the system CA bundle (kSystemCABundle) unless a path was
  // registered for it; the other names exist only once registered. Null when there is none.
  static std::shared_ptr<CertStore> OpenSystem(StoreName name,
                                               StoreLocation location = StoreLocation::CurrentUser);
  // Maps a system store to a file or folder for this process (empty path: back to the default).
  static void RegisterSystemStore(StoreName name, StoreLocation location, const std::string& path);

  const std::vector<Certificate>& Certificates() const { return certs_; }
  // By SHA-1 thumbprint: 20 bytes, or 40 hexadecimal digits (either case).
  std::optional<Certificate> FindByThumbprint(std::span<const uint8_t> sha1) const;
  std::optional<Certificate> FindByThumbprint(const std::string& hex) const;
  // Certificates with a private key usable for client authentication whose chain (within this
  // store) is issued by one of the given issuer names (RFC 2253 form as QueryIssuerList gives
  // them); an empty list accepts any issuer. In store order.
  std::vector<Certificate> FindClientCertificates(const std::vector<std::string>& issuers) const;

 private:
  std::vector<Certificate> certs_;
};

// Result of checking a server certificate chain for TLS server use.
inline constexpr uint32_t kPolicyOk = 0;
inline constexpr uint32_t kPolicyCertExpired = 0x800B0101;
inline constexpr uint32_t kPolicyUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kPolicyChaining = 0x800B010A;
inline constexpr uint32_t kPolicyFail = 0x800B010B;
inline constexpr uint32_t kPolicyRevoked = 0x800B010C;
inline constexpr uint32_t kPolicyNameMismatch = 0x800B010F;
inline constexpr uint32_t kPolicyWrongUsage = 0x800B0110;
inline constexpr uint32_t kPolicySignature = 0x80096004;

struct ChainPolicyStatus {
  uint32_t status = kPolicyOk;  // one of the kPolicy values
  int error = 0;                // the library's verify error code
  std::string errorText;        // e.g. "self-signed certificate"
};

// Builds the chain of leaf (with the peer's intermediates) up to a root of roots (null: the
// "Root" system store), and checks validity dates, server-authentication usage and, when
// serverName is not empty, the name (an IP literal against the certificate's IP addresses).
ChainPolicyStatus VerifyServerCertificate(const Certificate& leaf,
                                          const std::vector<Certificate>& intermediates,
                                          const std::string& serverName,
                                          const CertStore* roots = nullptr);

// ---- credentials and contexts ----

enum class CredentialUse { Inbound = 1, Outbound = 2 };  // server, client

struct CredentialsConfig {
  CredentialUse use = CredentialUse::Outbound;
  // kProt bits; 0 = the default range TLS 1.2 to 1.3. The lowest and highest enabled version
  // bound the range (client and server bits count alike). TLS 1.0/1.1 lower the security level.
  uint32_t enabledProtocols = 0;
  uint32_t flags = kCredManualValidation | kCredNoDefaultCreds;
  // Own certificate (it needs its private key). A server must have one; a client offers it
  // when the server asks.
  std::optional<Certificate> certificate;
  // Client: roots for automatic validation (without kCredManualValidation); null = "Root".
  // Server: the issuers named in a certificate request and the roots the client is checked
  // against (the client certificate is checked only without kCredManualValidation).
  std::shared_ptr<CertStore> trustedRoots;
  // Bulk cipher restriction by algorithm identifier (kAlgAES128, kAlgAES256, kAlg3DES) for
  // TLS 1.2 and below; empty = the default list.
  std::vector<uint32_t> supportedAlgorithms;
};

class Credentials;
class SecurityContext;
struct SecurityContextDeleter {
  void operator()(SecurityContext* c) const;
};
// A security context; null until the first handshake step creates it.
using SecurityContextPtr = std::unique_ptr<SecurityContext, SecurityContextDeleter>;

// Fills out; ErrorNoCredentials when a server has no certificate or a certificate has no key,
// ErrorUnknownCredentials when the library refuses a setting.
SecStatus AcquireCredentialsHandle(const CredentialsConfig& config,
                                   std::shared_ptr<Credentials>& out);

// Builds the ALPN input buffer's bytes: a 32-bit little-endian size (list size + 6), the
// 32-bit value 2 (ALPN), the 16-bit list size, then each protocol as a length byte and its
// bytes. Pass it as a buffer of type ApplicationProtocols in the first handshake call.
std::vector<uint8_t> BuildApplicationProtocolsBuffer(const std::vector<std::string>& protocols);

// One handshake step of a client. context null: a new context is created (first call); pass
// the same context on every later call. targetName: SNI (not for an IP literal) and, with
// automatic validation, the name checked.
// input: a Token buffer over the received bytes, followed by an Empty buffer that comes back
// as Extra (size = unused bytes at the end of the input; data points at them) or Missing; the
// first call may pass no input or only an ApplicationProtocols buffer.
// output: a Token buffer that receives the bytes to send (its `allocated` holds them), even
// with a failure (a fatal alert for the peer).
// Returns ContinueNeeded, Ok (done; with Extra: bytes of the first records after the
// handshake), ErrorIncompleteMessage (nothing used: read more), IncompleteCredentials (call
// again, with credentials holding a certificate or the same ones to go on without), or an error.
// Calling again after the handshake (e.g. after Renegotiate, or after ApplyControlToken):
// output gets the pending bytes (close_notify after a shutdown request), input comes back Extra.
SecStatus InitializeSecurityContext(const std::shared_ptr<Credentials>& credentials,
                                    SecurityContextPtr& context, const std::string& targetName,
                                    uint32_t requestFlags, std::span<SecBuffer> input,
                                    std::span<SecBuffer> output,
                                    uint32_t* contextAttributes = nullptr);

// The server's handshake step; the same rules. kReqMutualAuth asks for a client certificate.
// An ApplicationProtocols buffer in the first call's input gives the server's protocols in its
// order of preference; it picks the first one the client offered (none in common: no ALPN).
SecStatus AcceptSecurityContext(const std::shared_ptr<Credentials>& credentials,
                                SecurityContextPtr& context, uint32_t requestFlags,
                                std::span<SecBuffer> input, std::span<SecBuffer> output,
                                uint32_t* contextAttributes = nullptr);

void DeleteSecurityContext(SecurityContextPtr& context);

// Encrypts one record in place. message: StreamHeader (QueryStreamSizes().header bytes), Data
// (at most maximumMessage bytes), StreamTrailer (trailer bytes), Empty. The record is
// header.size + data.size + trailer.size bytes as they come back (contiguous when the three
// buffers are). ErrorContextExpired after a shutdown.
SecStatus EncryptMessage(SecurityContext& context, std::span<SecBuffer> message);

// Decrypts the first record in place. message: a Data buffer over the received bytes and three
// Empty buffers (four in all). Ok: StreamHeader, Data (the plaintext, possibly 0 bytes when
// the record was a post-handshake message), StreamTrailer, and Extra for the bytes after the
// record. ErrorIncompleteMessage: a partial record; nothing changed but one Missing buffer.
// ContextExpired: close_notify. Renegotiate: the record made the session produce bytes for the
// peer; call the handshake step to get them. Failures leave the buffers as they were.
SecStatus DecryptMessage(SecurityContext& context, std::span<SecBuffer> message);

enum class ControlToken { Shutdown };
// Shutdown: the next handshake step returns close_notify as its output token.
SecStatus ApplyControlToken(SecurityContext& context, ControlToken token);

struct StreamSizes {
  uint32_t header = 0;
  uint32_t trailer = 0;
  uint32_t maximumMessage = 0;
  uint32_t buffers = 4;
  uint32_t blockSize = 0;
};
struct ConnectionInfo {
  uint32_t protocol = 0;  // one kProt bit (client or server side)
  TlsVersion version = TlsVersion::Undefined;
  uint32_t cipher = 0;  // kAlg value, 0 when the cipher has none (ChaCha20)
  uint32_t cipherStrength = 0;
  uint32_t hash = 0;
  uint32_t hashStrength = 0;
  uint32_t exchange = 0;
  uint32_t exchangeStrength = 0;
  std::string cipherSuite;  // the library's name of the suite
};
enum class AlpnStatus : uint32_t { None = 0, Success = 1, SelectedClientOnly = 2 };
struct ApplicationProtocol {
  AlpnStatus status = AlpnStatus::None;
  uint32_t extension = 0;  // 2 = ALPN
  std::string protocol;
};

// The queries fail with ErrorInvalidHandle before the handshake is done.
SecStatus QueryStreamSizes(const SecurityContext& context, StreamSizes& out);
SecStatus QueryConnectionInfo(const SecurityContext& context, ConnectionInfo& out);
// The peer's certificate and the other certificates it sent (its chain, leaf excluded).
SecStatus QueryRemoteCertificate(const SecurityContext& context, Certificate& out,
                                 std::vector<Certificate>* intermediates = nullptr);
SecStatus QueryApplicationProtocol(const SecurityContext& context, ApplicationProtocol& out);
// Client, during or after the handshake: the issuer names of the server's certificate request.
SecStatus QueryIssuerList(const SecurityContext& context, std::vector<std::string>& out);
// The library's reason for the context's last failure ("" when none).
std::string LastErrorText(const SecurityContext& context);

}  // namespace qzv::platform::sspi
