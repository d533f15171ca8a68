// The I/O handler of the second TLS engine: plugs a TSSLInfo record (qzvSSL_SChannel.h) into
// the TCP client as a layer over the connected stream. Reads hand out decrypted bytes (a record
// that arrived behind another in one receive is decrypted without a new receive), writes are
// encrypted in records of the session's maximum message size, Close sends close_notify.
//
// The handler is owned by the component that connects; the layer it builds is owned by the
// TCP client's I/O handler and may outlive it: the current record is reached through a
// reference-counted state that the layer clears when it goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qzvPlatform_SSPI.h"
#include "qzvSSL_SChannel.h"
#include "qzvTCP_Client.h"

namespace qzv {

class TqzvIdSSLIOHandlerSocketSChannel;

// Client certificate and verification settings of the handler.
class TqzvSChannelCertificate {
 public:
  // Password of CertFile; handed to the store import only, never logged.
  const std::string& CertFilePassword() const { return FCertFilePassword; }
  void SetCertFilePassword(const std::string& value) { FCertFilePassword = value; }
  // Thumbprint (40 hexadecimal digits) of a certificate in the store CertStoreName.
  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(const std::string& value) { FCertHash = value; }
  // A PKCS#12 (or PEM) file with the certificate and its key.
  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& value) { FCertFile = value; }
  platform::sspi::StoreName CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(platform::sspi::StoreName value) { FCertStoreName = value; }
  platform::sspi::StoreLocation CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(platform::sspi::StoreLocation value) { FCertStorePath = value; }
  // Verify the server certificate (chain and name). On by default: switching it off is an
  // explicit choice.
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool value) { FVerifyCertificate = value; }
  // Trusted roots for the verification (file or folder); empty: the "Root" system store.
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& value) { FRootCertFile = value; }

 private:
  std::string FCertFilePassword;
  std::string FCertHash;
  std::string FCertFile;
  platform::sspi::StoreName FCertStoreName = platform::sspi::StoreName::My;
  platform::sspi::StoreLocation FCertStorePath = platform::sspi::StoreLocation::CurrentUser;
  bool FVerifyCertificate = true;
  std::string FRootCertFile;
};

using TCredentialsEvent = std::function<void(TqzvIdSSLIOHandlerSocketSChannel* Sender)>;

class TqzvIdSSLIOHandlerSocketSChannel {
 public:
  TqzvIdSSLIOHandlerSocketSChannel();
  ~TqzvIdSSLIOHandlerSocketSChannel();
  TqzvIdSSLIOHandlerSocketSChannel(const TqzvIdSSLIOHandlerSocketSChannel&) = delete;
  TqzvIdSSLIOHandlerSocketSChannel& operator=(const TqzvIdSSLIOHandlerSocketSChannel&) = delete;

  // A new handler with the same settings and no session.
  std::unique_ptr<TqzvIdSSLIOHandlerSocketSChannel> Clone() const;

  // --- settings (taken by the next layer built) ---
  // Undefined: the library's default range (TLS 1.2 and 1.3); otherwise exactly that version.
  platform::TlsVersion TLSVersion() const { return FTLSVersion; }
  void SetTLSVersion(platform::TlsVersion value) { FTLSVersion = value; }
  TqzvSChannelCertificate& Certificate() { return FCertificate; }
  const TqzvSChannelCertificate& Certificate() const { return FCertificate; }
  // Colon-separated algorithm names ("CALG_AES_256:CALG_AES_128") restricting the bulk cipher of
  // TLS 1.2 and below; unknown names are skipped.
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(const std::string& value) { FCipherList = value; }
  std::vector<std::string>& ALPNProtocols() { return FALPNProtocols; }
  const std::vector<std::string>& ALPNProtocols() const { return FALPNProtocols; }
  void SetALPNProtocols(const std::vector<std::string>& value) { FALPNProtocols = value; }
  // PassThrough true: the layer adds nothing (plain bytes).
  bool PassThrough() const { return FPassThrough; }
  void SetPassThrough(bool value) { FPassThrough = value; }
  // When not empty, the host of this URI is the target name (a connection through a proxy).
  const std::string& URIToCheck() const { return FURIToCheck; }
  void SetURIToCheck(const std::string& value) { FURIToCheck = value; }
  // Milliseconds the handshake may take; -1 without limit.
  int HandshakeTimeout() const { return FHandshakeTimeout; }
  void SetHandshakeTimeout(int value) { FHandshakeTimeout = value; }

  // Raised on the connecting thread when the server asks for a client certificate and neither
  // CertHash nor CertFile names one (before the personal store is searched). Set before the
  // connect; the layer keeps a copy.
  TCredentialsEvent OnCredentials;

  // The layer for the TCP client: runs the handshake over the lower stream with host (or
  // URIToCheck's host) as the target name. Throws SChannelError ("SChannel initialization
  // error: " + the reason, CertStatus) when the start fails. The factory holds copies of the
  // settings and of OnCredentials; it may be called again for a reconnect.
  TqzvLayerFactory LayerFactory();

  // --- the current connection ---
  // A live TLS session exists (the layer is up and not closed).
  bool Connected() const;
  // The protocol agreed by ALPN, or "".
  std::string GetALPNProtocol() const;
  // A copy of the connection information; false when there is no session.
  bool GetInfo(TqzvSChannelConnectionInfo& out) const;

  struct Shared;  // the current record; shared with the layer

 private:
  platform::TlsVersion FTLSVersion = platform::TlsVersion::Undefined;
  TqzvSChannelCertificate FCertificate;
  std::string FCipherList;
  std::vector<std::string> FALPNProtocols;
  bool FPassThrough = false;
  std::string FURIToCheck;
  int FHandshakeTimeout = -1;
  std::shared_ptr<Shared> FShared;
};

}  // namespace qzv
