/*
 * Supplies the layers under a client connection and sets up the HTTP client of its side requests.
 * ProxyTunnelLayer turns the proxy options into a tunnel factory. TqzvWSClientLayers keeps the
 * proxy settings and the optional builders under FLock. Install copies these out under the lock
 * and calls the builders after releasing it, stacking the tunnel first and TLS on top of it. The
 * TLS handler of a connect stays in FHandlerSSL until the next Install replaces or drops it.
 * PrepareSideRequest carries the same proxy and TLS choices over to a TqzvIdHTTP, with a handler
 * of its own that the caller owns.
 */
#include "qzvWebSocket_Client_Layers.h"

#include <mutex>
#include <utility>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvHTTP_Client.h"
#include "qzvPlatform_Proxy.h"
#include "qzvWebSocket_Handshake.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

TqzvLayerFactory ProxyTunnelLayer(const TqzvWSProxy_Options& proxy, int connectTimeoutMs,
                                  int readTimeoutMs) {
  platform::ProxyTunnelOptions o;
  switch (proxy.ProxyType()) {
    case TwsProxy::pxyHTTP:
      o.kind = platform::ProxyKind::HTTP;
      break;
    case TwsProxy::pxySocks4:
      o.kind = platform::ProxyKind::Socks4;
      break;
    case TwsProxy::pxySocks4A:
      o.kind = platform::ProxyKind::Socks4A;
      break;
    case TwsProxy::pxySocks5:
      o.kind = platform::ProxyKind::Socks5;
      break;
  }
  o.username = proxy.Username();
  o.password = proxy.Password();
  // A proxy that accepts the connection and then says nothing must not hold the connect
  // forever: the negotiation is bounded by the connect time-out, else the read time-out, else
  // by kProxyNegotiationMs.
  o.timeoutMs = connectTimeoutMs > 0 ? connectTimeoutMs
                : readTimeoutMs > 0  ? readTimeoutMs
                                     : kProxyNegotiationMs;
  // A proxy's answer is bounded like a handshake header block.
  o.maxAnswerBytes = kMaxHandshakeHeaderBytes;
  // The options are captured by copy, so the factory does not depend on proxy staying alive.
  return [o](platform::ByteStreamPtr lower, const std::string& host, uint16_t port) {
    return platform::OpenProxyTunnel(std::move(lower), o, host, port);
  };
}

TqzvWSProxy_Options TqzvWSClientLayers::Proxy() const {
  std::lock_guard l(FLock);
  // Returns a copy, so callers read the settings without holding the lock.
  return FProxy;
}

void TqzvWSClientLayers::SetProxy(const TqzvWSProxy_Options& value) {
  std::lock_guard l(FLock);
  FProxy.Assign(value);
}

void TqzvWSClientLayers::SetTLSLayerBuilder(TqzvTLSLayerBuilder builder) {
  std::lock_guard l(FLock);
  FTLSLayerBuilder = std::move(builder);
}

void TqzvWSClientLayers::SetProxyLayerBuilder(TqzvProxyLayerBuilder builder) {
  std::lock_guard l(FLock);
  FProxyLayerBuilder = std::move(builder);
}

void TqzvWSClientLayers::Install(TqzvIdTCPClient& t, const TqzvWSLayerTarget& target) {
  std::vector<TqzvLayerFactory> layers;
  TqzvTLSLayerBuilder tlsBuilder;
  TqzvProxyLayerBuilder proxyBuilder;
  TqzvWSProxy_Options proxy;
  {
    std::lock_guard l(FLock);
    tlsBuilder = FTLSLayerBuilder;
    proxyBuilder = FProxyLayerBuilder;
    proxy = FProxy;
  }
  if (proxy.Enabled()) {
    if (proxy.Host().empty() || proxy.Port() <= 0 || proxy.Port() > 65535)
      throw EIdProxyError(msg::kClientProxyAddress);
    t.SetProxyAddress(proxy.Host(), static_cast<uint16_t>(proxy.Port()));
    // The tunnel goes first, so the TLS layer pushed after it runs through the tunnel to the
    // target host.
    layers.push_back(proxyBuilder
                         ? proxyBuilder(proxy)
                         : ProxyTunnelLayer(proxy, target.ConnectTimeout, target.ReadTimeout));
  } else {
    // Clears a proxy address left from an earlier connect.
    t.SetProxyAddress({}, 0);
  }
  if (target.TLS) {
    if (tlsBuilder) {
      layers.push_back(tlsBuilder(target.TLSOptions, t.Host()));
    } else {
      TqzvWSTLSConnectInfo info;
      info.Host = t.Host();
      info.ProxyEnabled = proxy.Enabled();
      info.ConnectTimeout = target.ConnectTimeout;
      info.ReadTimeout = target.ReadTimeout;
      // Assigning FHandlerSSL releases the previous connect's handler; the new one must live as
      // long as the layers built from it.
      FHandlerSSL = FTLSRule.ObtainHandler(target.TLSOptions, info);
      TqzvLayerFactory layer = FHandlerSSL ? FHandlerSSL->LayerFactory() : TqzvLayerFactory{};
      if (!layer) throw EIdOSSLError(std::string(msg::kTLSContextFailed) + "no TLS handler");
      layers.push_back(std::move(layer));
    }
  } else {
    // Without TLS, the previous connect's handler is released here.
    FHandlerSSL.reset();
  }
  t.SetLayers(std::move(layers));
}

void TqzvWSClientLayers::PrepareSideRequest(TqzvIdHTTP& http, const std::string& host,
                                            const TqzvWSLayerTarget& target,
                                            std::unique_ptr<TqzvWSSSLIOHandler>& tlsHandler) {
  // Side requests always have a 10 s read bound, whatever the connection's own read time-out is.
  http.ReadTimeout = 10000;
  http.ConnectTimeout = target.ConnectTimeout > 0 ? target.ConnectTimeout : 10000;
  const TqzvWSTLS_Options& o = target.TLSOptions;
  // These options serve an https URL the request is redirected to from http.
  TqzvIdHTTPTLS_Options& t = http.TLSOptions();
  // The TLS options are copied even for an http target, so a redirect to https checks certificates
  // the same way.
  t.CertFile = o.CertFile();
  t.KeyFile = o.KeyFile();
  t.Password = o.Password();
  t.RootCertFile = o.RootCertFile();
  t.VerifyCertificate = o.VerifyCertificate();
  t.Version = static_cast<TqzvHTTPTLSVersion>(o.Version());
  const TqzvWSProxy_Options proxy = Proxy();
  if (proxy.Enabled()) {
    http.Proxy().Enabled = true;
    http.Proxy().Host = proxy.Host();
    http.Proxy().Port = proxy.Port();
    http.Proxy().Username = proxy.Username();
    http.Proxy().Password = proxy.Password();
    switch (proxy.ProxyType()) {
      case TwsProxy::pxyHTTP:
        http.Proxy().ProxyType = TqzvHTTPProxyType::pxyHTTP;
        break;
      case TwsProxy::pxySocks4:
        http.Proxy().ProxyType = TqzvHTTPProxyType::pxySocks4;
        break;
      case TwsProxy::pxySocks4A:
        http.Proxy().ProxyType = TqzvHTTPProxyType::pxySocks4A;
        break;
      case TwsProxy::pxySocks5:
        http.Proxy().ProxyType = TqzvHTTPProxyType::pxySocks5;
        break;
    }
  }
  if (!target.TLS) return;
  // The engine the TLS options choose, as for the connection, with a handler of its own (the
  // connection's is made at its connect) and without the connection's TLS events.
  TqzvWSClientTLS rule(FSender);
  TqzvWSTLSConnectInfo info;
  info.Host = host;
  info.ProxyEnabled = proxy.Enabled();
  info.ConnectTimeout = http.ConnectTimeout;
  info.ReadTimeout = http.ReadTimeout;
  // The handler goes into the caller's tlsHandler, which keeps it alive while http.TLSConnector
  // uses its layer factory.
  tlsHandler = rule.ObtainHandler(o, info);
  TqzvLayerFactory layer = tlsHandler ? tlsHandler->LayerFactory() : TqzvLayerFactory{};
  if (!layer) throw EIdOSSLError(std::string(msg::kTLSContextFailed) + "no TLS handler");
  http.TLSConnector = std::move(layer);
}

}  // namespace qzv
