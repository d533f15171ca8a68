// The second TLS client engine, written against the platform's security-support interface
// (qzvPlatform_SSPI.h): one TSSLInfo record per TLS connection runs the token handshake over
// the connection's stream, verifies the server certificate itself, picks a client certificate
// when the server asks for one, and encrypts and decrypts records with the interface's
// header / data / trailer / extra buffers. The I/O handler that plugs a record into the TCP
// client is in qzvSSL_SChannel_Indy.h.
//
// Failures are reported through the record's last error text (and the process-wide last error
// text, last status and last certificate policy status); only the handler raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvPlatform_SSPI.h"
#include "qzvPlatform_Stream.h"
#include "qzvPlatform_TLS.h"

namespace qzv {

// Raised when a TLS connection cannot be started; CertStatus is the last certificate policy
// status (0 when the certificate was not the reason).
class SChannelError : public EIdException {
 public:
  SChannelError(const std::string& AMsg, uint32_t AStatus)
      : EIdException(AMsg), FCertStatus(AStatus) {}
  const char* ClassName() const noexcept override { return "SChannelError"; }
  uint32_t CertStatus() const { return FCertStatus; }

 private:
  uint32_t FCertStatus;
};

// The algorithm table: a name ("CALG_AES_256") to its identifier (0 when unknown; names are
// matched case-sensitively), and an identifier to the first name in table order that has it
// ("" when none).
uint32_t GetCipherId(const std::string& aCipher);
std::string GetCipherName(uint32_t aId);
// The identifiers of a colon-separated list of names; unknown names are skipped.
std::vector<uint32_t> CipherListIds(const std::string& aCipherList);

// The ALPN input of the first handshake step: a 32-bit size (list size + 6), the value 2
// (ALPN), a 16-bit list size, then each non-empty protocol as a length byte and its bytes. The
// list is at most 118 bytes: protocols that do not fit any more are left out. Empty when no
// protocol is given.
std::vector<uint8_t> BuildALPNInput(const std::vector<std::string>& protocols);

// Connection information of a live session.
class TqzvSChannelConnectionInfo {
 public:
  int32_t CiperStrength() const { return FCiperStrength; }
  const std::string& Cipher() const { return FCipher; }
  uint32_t CipherId() const { return FCipherId; }
  const std::string& Exchange() const { return FExchange; }
  uint32_t ExchangeId() const { return FExchangeId; }
  int32_t ExchangeStrength() const { return FExchangeStrength; }
  const std::string& Hash() const { return FHash; }
  uint32_t HashId() const { return FHashId; }
  int32_t HashStrength() const { return FHashStrength; }
  platform::TlsVersion Protocol() const { return FProtocol; }
  // The library's name of the cipher suite (e.g. "TLS_AES_256_GCM_SHA384").
  const std::string& CipherSuite() const { return FCipherSuite; }

  // Protocol bit (client or server side) to version: 0x80 TLS 1.0, 0x200 TLS 1.1, 0x800 TLS 1.2,
  // 0x2000 TLS 1.3, anything else Undefined.
  static platform::TlsVersion ProtocolFromBits(uint32_t bits);
  void Fill(const platform::sspi::ConnectionInfo& info);

 private:
  int32_t FCiperStrength = 0;
  std::string FCipher;
  uint32_t FCipherId = 0;
  std::string FExchange;
  uint32_t FExchangeId = 0;
  int32_t FExchangeStrength = 0;
  std::string FHash;
  uint32_t FHashId = 0;
  int32_t FHashStrength = 0;
  platform::TlsVersion FProtocol = platform::TlsVersion::Undefined;
  std::string FCipherSuite;
};

// What a connection start copies into its record.
struct TSSLStartOptions {
  // Sent as SNI (not for an IP literal) and checked against the server certificate.
  std::string Servername;
  // Undefined: the library's default range (TLS 1.2 and 1.3); otherwise exactly that version.
  platform::TlsVersion Version = platform::TlsVersion::Undefined;
  std::vector<std::string> ALPNProtocols;
  bool CertVerify = true;
  // Trusted roots for the verification (a file or folder); empty: the "Root" system store.
  std::string RootCertFile;
  // Client certificate: by thumbprint in a system store, or from a file (PKCS#12 or PEM) with
  // its password; neither: looked up in the personal store by the issuers the server names.
  std::string CertHash;
  std::string CertFile;
  std::string CertFilePassword;  // handed to the store import only; never logged
  platform::sspi::StoreLocation CertStorePath = platform::sspi::StoreLocation::CurrentUser;
  platform::sspi::StoreName CertStoreName = platform::sspi::StoreName::My;
  std::string CipherList;
  // Milliseconds the handshake may take; -1 without limit.
  int HandshakeTimeout = -1;
  // Called when the server asks for a client certificate and none is configured (before the
  // personal store is searched). Connecting thread.
  std::function<void()> CredentialsCallBack;
};

// One TLS connection. The handshake runs on the connecting thread; afterwards one reader
// (Readable/Decrypt) and one writer (Encrypt) may work at the same time: the reader's state
// (RecvBuffer, DataBuffer) is the reader's, SendBuffer the writer's, and every send on the
// stream (records, handshake tokens after a decrypt, close_notify) goes under SendLock, which
// the reader also holds from a decrypt to sending what that decrypt produced, so records and
// key updates leave in the order the session made them.
class TSSLInfo {
 public:
  // Results of Read besides a byte count: the peer closed the stream (0), a failure (-1),
  // nothing arrived in time (kWouldBlock; reported to the caller as 0 bytes).
  static constexpr int kWouldBlock = -10004;
  // Socket error codes used in the last error texts.
  static constexpr int kErrTimedOut = 10060;
  static constexpr int kErrFailed = 10054;

  explicit TSSLInfo(platform::ByteStream& socket) : Socket(&socket) {}
  ~TSSLInfo();
  TSSLInfo(const TSSLInfo&) = delete;
  TSSLInfo& operator=(const TSSLInfo&) = delete;

  // --- operations ---
  // Frees the context and the credentials; clears Init.
  void Clean();
  // Raw receive into RecvBuffer after RecvCount (up to its capacity), waiting at most
  // timeoutMs (-1: no limit).
  int Read(int timeoutMs);
  // The handshake loop; 0 when done, negative on failure (the last error text says why).
  int ReadLoop(bool aInitialRead, int timeoutMs = -1);
  bool InitBuffer();
  bool DoGetCertificateFromChainStore();
  bool DoGetCertificate();
  bool DoImportCertPFX(const std::string& aFileName, const std::string& aPassword);
  bool DoVerifyCertificate();
  // Decrypts until plaintext is available: its size, or 0 / -1 (see Read), or kWouldBlock.
  int Readable(int timeoutMs);
  // Hands out up to Size plaintext bytes; otherwise what Readable gave.
  int Decrypt(uint8_t* Data, int Size, int timeoutMs);
  // Encrypts Data in records of at most cbMaximumMessage bytes and sends them; returns Size,
  // or 0 / -1 on failure.
  int Encrypt(const uint8_t* Data, int Size);
  std::string GetALPN();
  // Created on first query and kept; null when the query fails.
  TqzvSChannelConnectionInfo* GetConnectionInfo();
  // Sends close_notify unless a writer holds the send lock for long; best effort.
  void SendCloseNotify();
  // True while decrypted bytes wait, or a whole record waits in RecvBuffer.
  bool HasPending() const;

  // The last failure of this connection; the exception a failed Read/send got from the stream
  // (so the handler passes on the stream's own error class).
  std::string LastErrorText() const;
  uint32_t CertStatus() const { return FCertStatus.load(); }
  std::exception_ptr ReadException() const { return FReadException; }
  std::exception_ptr SendException() const { return FSendException; }
  bool PeerClosed() const { return FPeerClosed.load(); }
  bool HandshakeDone() const { return FHandshakeDone; }

  // --- fields ---
  static constexpr uint8_t kInitCredentials = 1;
  static constexpr uint8_t kInitContext = 2;
  uint8_t Init = 0;
  std::atomic<uint32_t> Error{0};
  std::function<void()> CredentialsCallBack;
  platform::ByteStream* Socket;  // the connection's stream, not owned (the handler's layer owns it)
  std::string Servername;
  platform::sspi::CredentialsConfig Credentials;
  std::shared_ptr<platform::sspi::Credentials> CredentialsHandle;
  platform::sspi::SecurityContextPtr Context;
  std::vector<uint8_t> RecvBuffer;  // reader; capacity = its size
  int RecvCount = 0;
  std::vector<uint8_t> DataBuffer;  // reader
  int DataCount = 0;
  int DataStart = 0;
  platform::sspi::StreamSizes BuffSizes;
  std::vector<uint8_t> SendBuffer;  // writer, under SendLock
  platform::TlsVersion Version = platform::TlsVersion::Undefined;
  std::vector<std::string> ALPNProtocols;
  bool CertVerify = true;
  std::string RootCertFile;
  std::string CertHash;
  std::string CertFile;
  std::string CertFilePassword;
  platform::sspi::StoreLocation CertStorePath = platform::sspi::StoreLocation::CurrentUser;
  platform::sspi::StoreName CertStoreName = platform::sspi::StoreName::My;
  std::string CipherList;
  std::unique_ptr<TqzvSChannelConnectionInfo> ConnectionInfo;
  // Serialises everything sent on Socket after the handshake (see the class comment).
  mutable std::recursive_timed_mutex SendLock;

 private:
  friend std::unique_ptr<TSSLInfo> SChannelStart(platform::ByteStream&, const TSSLStartOptions&,
                                                 std::string*, uint32_t*);
  void SetError(platform::sspi::SecStatus status, const std::string& text);
  // Sends every byte; > 0 on success, -1 when the stream failed (text "send returns ...").
  int SendAll(const uint8_t* data, size_t size);
  int SendToken(platform::sspi::SecBuffer& token);
  bool AcquireWith(const platform::Certificate& cert);
  static constexpr uint32_t kRequestFlags = 0xC11C;
  // Room after the trailer of a record: the session may put a handshake message it owes the
  // peer (the answer to a key update request) in front of the record, and the call then
  // reports a longer trailer. Header, data and trailer are sent as one run in the order given,
  // so those bytes leave first, as they must.
  static constexpr size_t kTrailerSlack = 512;

  bool FIncomplete = false;  // reader: the last decrypt said "incomplete message"
  bool FHandshakeDone = false;
  std::atomic<bool> FPeerClosed{false};
  std::atomic<uint32_t> FCertStatus{0};
  std::exception_ptr FReadException;  // reader
  std::exception_ptr FSendException;  // under SendLock
  mutable std::mutex FErrorLock;
  std::string FLastErrorText;  // guarded by FErrorLock
};

// Starts a TLS connection over socket (connected, nothing sent yet): credentials, the
// handshake, the server certificate check (when CertVerify) and the record buffers. Null on
// failure; then lastError and certStatus (when given) receive this start's own reason and
// certificate policy status, and the process-wide values are updated too.
std::unique_ptr<TSSLInfo> SChannelStart(platform::ByteStream& socket,
                                        const TSSLStartOptions& options,
                                        std::string* lastError = nullptr,
                                        uint32_t* certStatus = nullptr);
// Ends a connection: close_notify (best effort), then the record is cleaned and released.
void SChannelEnd(std::unique_ptr<TSSLInfo>& info);

// Process-wide: the most recent failure of any connection (concurrent starts overwrite each
// other; a handler raises with its own connection's text instead).
std::string SChannelLastErrorText();
uint32_t SChannelLastStatus();
uint32_t SChannelLastCertStatus();

}  // namespace qzv
