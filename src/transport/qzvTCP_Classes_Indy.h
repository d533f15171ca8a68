// The OpenSSL-based TLS handler of the TCP client: builds a TLS session (the platform's
// TlsStream) over the stream the TCP client connected (a socket, or a proxy tunnel over one),
// as a layer of the client (TqzvLayerFactory), and serialises encrypted reads and writes of that
// session under its own lock FCS, so the read thread and writers on other threads never drive
// the OpenSSL session at the same time.
//
// The lock is held while the session works (decrypting what arrived, encrypting a write); it is
// let go while the session waits for bytes from the peer (and taken back afterwards) and when a
// write hands its first record to the socket (the rest of that write runs under the session's
// own lock), so a blocked read (a handshake answer read without time limit) never stalls a
// writer, and a writer stuck on a full socket never keeps the reader from emptying its own
// side. Records still leave in the order the session made them (the session orders its sends).
//
// The handler is owned by the component that connects (the WebSocket client); the layers it
// builds are owned by the TCP client's I/O handler and may outlive the handler: they share the
// lock and the current session with it through a reference-counted state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qzvPlatform_Stream.h"
#include "qzvPlatform_TLS.h"
#include "qzvTCP_Client.h"
#include "qzvWebSocket_Classes_SyncObjs.h"

namespace qzv {

// What the OpenSSL handler is built from (filled by the component's TLS rule).
struct TqzvOpenSSLHandlerSettings {
  // Undefined: the library's default range (TLS 1.2 and 1.3); otherwise exactly that version.
  platform::TlsVersion Version = platform::TlsVersion::Undefined;
  // Verify the server's chain against RootCertFile (empty: the system CA bundle) and its name
  // against the host being connected to (or URIToCheck's host).
  bool VerifyPeer = true;
  // Maximum chain depth; 0 or less keeps the library's default.
  int VerifyDepth = 0;
  std::string RootCertFile;
  // Client certificate and its key (KeyFile empty: the key is in CertFile).
  std::string CertFile;
  std::string KeyFile;
  // Optional OpenSSL cipher list (TLS 1.2 and below).
  std::string CipherList;
  // Application protocols to offer.
  std::vector<std::string> ALPNProtocols;
  // When not empty, the host of this URI (e.g. "http://server") is the name checked and sent as
  // SNI instead of the host the layer is built for (a connection through a proxy).
  std::string URIToCheck;
  // Milliseconds the TLS handshake may take; -1 without limit.
  int HandshakeTimeout = -1;
};

class TqzvIdSSLIOHandlerSocketOpenSSL {
 public:
  TqzvIdSSLIOHandlerSocketOpenSSL();
  ~TqzvIdSSLIOHandlerSocketOpenSSL();
  TqzvIdSSLIOHandlerSocketOpenSSL(const TqzvIdSSLIOHandlerSocketOpenSSL&) = delete;
  TqzvIdSSLIOHandlerSocketOpenSSL& operator=(const TqzvIdSSLIOHandlerSocketOpenSSL&) = delete;

  // Settings; taken by the next layer built (changing them later does not touch a live session).
  const TqzvOpenSSLHandlerSettings& Settings() const { return FSettings; }
  TqzvOpenSSLHandlerSettings& Settings() { return FSettings; }
  void SetSettings(const TqzvOpenSSLHandlerSettings& value) { FSettings = value; }

  // PassThrough true: the layer adds nothing (plain bytes); false: TLS from the first byte.
  bool PassThrough() const { return FPassThrough; }
  void SetPassThrough(bool value) { FPassThrough = value; }

  // Called for every certificate of the server's chain while verification is on; returns
  // whether to accept it (info.ok is the library's own verdict). Connecting thread.
  platform::TlsVerifyCallback OnVerifyPeer;
  // Asked for the private key's password when the key file is encrypted. The answer goes to
  // the library only; nothing here logs or keeps it.
  platform::TlsPasswordCallback OnGetPassword;

  // The layer for the TCP client (a copy of the settings and callbacks as they are now): wraps the
  // lower stream in a TLS session to host (the name checked and sent as SNI, unless URIToCheck says
  // otherwise) and runs the handshake. Throws EIdOSSLError (context or handshake failure, the
  // library's reason in the message) or EIdConnectTimeout (HandshakeTimeout ran out). The factory
  // keeps this handler's state alive by itself; it may be called again for a reconnect.
  TqzvLayerFactory LayerFactory();

  // --- the current session (empty / Undefined while there is none) ---
  bool HasSession() const;
  platform::TlsVersion NegotiatedVersion() const;
  std::string ProtocolName() const;
  std::string CipherName() const;
  std::string AlpnProtocol() const;
  std::optional<platform::Certificate> PeerCertificate() const;

  // The lock around encrypted reads and writes (exposed for tests).
  TqzvCriticalSection& CS();

  // The name checked for a connection to host: URIToCheck's host when set, else host.
  static std::string TargetName(const std::string& uriToCheck, const std::string& host);

  struct Shared;  // lock, holder, current session; shared with the layers

 private:
  // The session settings for the library, with the two callbacks as they are now.
  platform::TlsConfig Config() const;

  TqzvOpenSSLHandlerSettings FSettings;
  bool FPassThrough = false;
  std::shared_ptr<Shared> FShared;
};

}  // namespace qzv
