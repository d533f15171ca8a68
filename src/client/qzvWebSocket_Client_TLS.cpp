#include "qzvWebSocket_Client_TLS.h"

namespace qzv {

TqzvLayerFactory TqzvWSSSLIOHandler::LayerFactory() const {
  if (Custom) return Custom;
  if (OpenSSL) return OpenSSL->LayerFactory();
  if (SChannel) return SChannel->LayerFactory();
  return {};
}

platform::TlsVersion TqzvWSClientTLS::EngineVersion(TwsTLSVersions v) {
  switch (v) {
    case TwsTLSVersions::tlsUndefined:
      return platform::TlsVersion::Undefined;
    case TwsTLSVersions::tls1_0:
      return platform::TlsVersion::Tls1_0;
    case TwsTLSVersions::tls1_1:
      return platform::TlsVersion::Tls1_1;
    case TwsTLSVersions::tls1_2:
      return platform::TlsVersion::Tls1_2;
    case TwsTLSVersions::tls1_3:
      return platform::TlsVersion::Tls1_3;
  }
  return platform::TlsVersion::Undefined;
}

platform::sspi::StoreName TqzvWSClientTLS::EngineStoreName(TqzvSChannelCertStoreName n) {
  switch (n) {
    case TqzvSChannelCertStoreName::scsnMY:
      return platform::sspi::StoreName::My;
    case TqzvSChannelCertStoreName::scsnRoot:
      return platform::sspi::StoreName::Root;
    case TqzvSChannelCertStoreName::scsnTrust:
      return platform::sspi::StoreName::Trust;
    case TqzvSChannelCertStoreName::scsnCA:
      return platform::sspi::StoreName::CA;
  }
  return platform::sspi::StoreName::My;
}

platform::sspi::StoreLocation TqzvWSClientTLS::EngineStorePath(TqzvSChannelCertStorePath p) {
  return p == TqzvSChannelCertStorePath::scspStoreLocalMachine
             ? platform::sspi::StoreLocation::LocalMachine
             : platform::sspi::StoreLocation::CurrentUser;
}

int TqzvWSClientTLS::HandshakeTimeout(const TqzvWSTLSConnectInfo& info) {
  if (info.ConnectTimeout > 0) return info.ConnectTimeout;
  if (info.ReadTimeout > 0) return info.ReadTimeout;
  // Never without limit: a peer that accepts TCP and then stays silent would hold the connect
  // (and the client's main lock, and a disconnect or destruction waiting for it) for ever.
  return kDefaultHandshakeTimeoutMs;
}

bool TqzvWSClientTLS::DoVerifyPeer(const platform::TlsVerifyInfo& info) {
  bool accept = info.ok;
  if (OnSSLVerifyPeer)
    OnSSLVerifyPeer(FSender, info.certificate, info.ok, info.depth, info.error, accept);
  return accept;
}

std::unique_ptr<TqzvWSSSLIOHandler> TqzvWSClientTLS::ObtainHandler(
    const TqzvWSTLS_Options& options, const TqzvWSTLSConnectInfo& info) {
  // 1. The application's own handler, used as it is.
  std::unique_ptr<TqzvWSSSLIOHandler> handler;
  if (OnSSLGetHandler) {
    OnSSLGetHandler(FSender, TwsSSLHandler::sslClient, handler);
    if (handler && !handler->Empty()) return handler;
    handler.reset();
  }
  handler = std::make_unique<TqzvWSSSLIOHandler>();
  // With a proxy in front, the target host (not the proxy) is the name checked.
  const std::string uriToCheck =
      info.ProxyEnabled && options.VerifyCertificate() && !info.Host.empty() ? "http://" + info.Host
                                                                             : "";
  const int timeout = HandshakeTimeout(info);

  if (options.IOHandler() == TwsTLSIOHandler::iohSChannel) {
    // 2. The engine over the security-support interface.
    auto h = std::make_unique<TqzvIdSSLIOHandlerSocketSChannel>();
    h->SetPassThrough(false);
    h->SetTLSVersion(EngineVersion(options.Version()));
    h->Certificate().SetVerifyCertificate(options.VerifyCertificate());
    h->Certificate().SetRootCertFile(options.RootCertFile());
    h->Certificate().SetCertHash(options.SChannel_Options().CertHash());
    h->Certificate().SetCertStorePath(EngineStorePath(options.SChannel_Options().CertStorePath()));
    h->Certificate().SetCertStoreName(EngineStoreName(options.SChannel_Options().CertStoreName()));
    h->SetCipherList(options.SChannel_Options().CipherList());
    h->SetALPNProtocols(options.ALPNProtocols());
    h->Certificate().SetCertFile(options.CertFile());
    h->Certificate().SetCertFilePassword(options.Password());
    h->SetURIToCheck(uriToCheck);
    h->SetHandshakeTimeout(timeout);
    handler->SChannel = std::move(h);
  } else {
    // 3. The OpenSSL-based handler. The library is linked into the program: the library path
    // options have nothing to locate.
    auto h = std::make_unique<TqzvIdSSLIOHandlerSocketOpenSSL>();
    h->SetPassThrough(false);
    TqzvOpenSSLHandlerSettings& s = h->Settings();
    s.Version = EngineVersion(options.Version());
    s.RootCertFile = options.RootCertFile();
    s.CertFile = options.CertFile();
    s.KeyFile = options.KeyFile();
    s.VerifyPeer = options.VerifyCertificate();
    s.VerifyDepth = options.VerifyDepth();
    s.URIToCheck = uriToCheck;
    s.HandshakeTimeout = timeout;
    if (options.VerifyCertificate()) {
      h->OnVerifyPeer = [this](const platform::TlsVerifyInfo& i) { return DoVerifyPeer(i); };
    }
    // The key's password goes to the library only, never into a message or a log.
    h->OnGetPassword = [password = options.Password()] { return password; };
    handler->OpenSSL = std::move(h);
  }
  // 4. The application may adjust the engine's own settings.
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(FSender, TwsSSLHandler::sslClient, *handler);
  return handler;
}

}  // namespace qzv
