// The layers under a client's connection and under its side requests (the session ticket, the
// load balancer query): the proxy tunnel (HTTP CONNECT, SOCKS 4, 4A, 5) and the TLS layer.
//
// TqzvWSClientLayers owns the proxy options, the two layer builders an application may put in
// place of the rules, the TLS rule with its events, and the TLS handler of the current connect.
// FLock guards the settings; it is a leaf lock (the builders are called with it released).
// Install and the handler it keeps belong to the connecting thread, which holds the client's
// main lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qzvTCP_Client.h"
#include "qzvThreadSafety.h"
#include "qzvWebSocket_Client_Options.h"
#include "qzvWebSocket_Client_TLS.h"

namespace qzv {

class TqzvIdHTTP;

// How long a proxy may take to open a tunnel when neither the connect nor the read time-out is
// set, in milliseconds.
inline constexpr int kProxyNegotiationMs = 30000;

// The tunnel layer for Proxy: HTTP CONNECT, SOCKS 4, 4A or 5 towards the host and port the TCP
// client connects to, authenticating with Username/Password when Username is not empty. The
// negotiation is bounded by connectTimeoutMs, else readTimeoutMs, else kProxyNegotiationMs.
TqzvLayerFactory ProxyTunnelLayer(const TqzvWSProxy_Options& proxy, int connectTimeoutMs,
                                  int readTimeoutMs);

// Builds the TLS layer in place of the TLS rule (tests, applications with a layer of their own).
using TqzvTLSLayerBuilder =
    std::function<TqzvLayerFactory(const TqzvWSTLS_Options& options, const std::string& host)>;
// Builds the proxy tunnel layer in place of ProxyTunnelLayer.
using TqzvProxyLayerBuilder = std::function<TqzvLayerFactory(const TqzvWSProxy_Options& options)>;

// What one connect or side request asks of the layers besides the proxy options.
struct TqzvWSLayerTarget {
  bool TLS = false;
  TqzvWSTLS_Options TLSOptions;
  int32_t ConnectTimeout = 0;  // ms; 0 = none of its own
  int32_t ReadTimeout = -1;    // ms; -1 = without limit
};

class TqzvWSClientLayers {
 public:
  // Sender: the client reported in the TLS events (not owned; outlives this object).
  explicit TqzvWSClientLayers(TqzvWSClient* aSender) : FSender(aSender), FTLSRule(aSender) {}
  TqzvWSClientLayers(const TqzvWSClientLayers&) = delete;
  TqzvWSClientLayers& operator=(const TqzvWSClientLayers&) = delete;

  TqzvWSProxy_Options Proxy() const;
  void SetProxy(const TqzvWSProxy_Options& value);
  void SetTLSLayerBuilder(TqzvTLSLayerBuilder builder);
  void SetProxyLayerBuilder(TqzvProxyLayerBuilder builder);
  TqzvWSClientTLS& TLSRule() { return FTLSRule; }

  // Gives the TCP client its proxy address and its layers for one connect: the tunnel when the
  // proxy is enabled, then TLS when target.TLS. The handler of the previous connect goes now
  // (its layers were built during that connect). Raises EIdProxyError for a proxy without a
  // usable address, EIdOSSLError when no TLS handler can be had.
  // REQUIRES: the connecting thread (the client's main lock held).
  void Install(TqzvIdTCPClient& t, const TqzvWSLayerTarget& target);

  // Sets up the HTTP client of a side request to host: the proxy in its own kind, the TLS engine
  // and certificate check of the TLS options (tlsHandler keeps the engine's handler for the
  // request's time), bounded waits (target.ConnectTimeout when set, else 10 s; reads 10 s).
  void PrepareSideRequest(TqzvIdHTTP& http, const std::string& host,
                          const TqzvWSLayerTarget& target,
                          std::unique_ptr<TqzvWSSSLIOHandler>& tlsHandler);

 private:
  TqzvWSClient* const FSender;
  mutable TqzvMutex FLock;
  TqzvWSProxy_Options FProxy QZV_GUARDED_BY(FLock);
  TqzvTLSLayerBuilder FTLSLayerBuilder QZV_GUARDED_BY(FLock);
  TqzvProxyLayerBuilder FProxyLayerBuilder QZV_GUARDED_BY(FLock);
  TqzvWSClientTLS FTLSRule;
  std::unique_ptr<TqzvWSSSLIOHandler> FHandlerSSL;  // the current connect's; connecting thread
};

}  // namespace qzv
