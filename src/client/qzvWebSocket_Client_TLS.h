// How a client gets its TLS layer at every connect with TLS on: the application may hand in a
// handler of its own (OnSSLGetHandler); otherwise the TLS options choose and configure one of
// the two engines (the OpenSSL-based handler or the engine over the security-support
// interface), after which OnSSLAfterCreateHandler may adjust it. The handler then gives the TCP
// client its layer (TqzvLayerFactory).
//
// The rule object lives as long as its component (the WebSocket client); the handlers it makes
// are owned by the component (one per connect) and call back into the rule while they
// connect (certificate verification, the key password).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qzvPlatform_TLS.h"
#include "qzvSSL_SChannel_Indy.h"
#include "qzvTCP_Classes_Indy.h"
#include "qzvTCP_Client.h"
#include "qzvWebSocket_Client_Options.h"

namespace qzv {

class TqzvWebSocketClient;
using TqzvWSClient = TqzvWebSocketClient;

// What the handler is for; the client always asks for sslClient.
enum class TwsSSLHandler : uint8_t { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

// A TLS I/O handler of a connection: one of the two engines, or a layer of the application's
// own (Custom). Exactly one is set in a usable handler.
struct TqzvWSSSLIOHandler {
  std::unique_ptr<TqzvIdSSLIOHandlerSocketOpenSSL> OpenSSL;
  std::unique_ptr<TqzvIdSSLIOHandlerSocketSChannel> SChannel;
  TqzvLayerFactory Custom;

  bool Empty() const { return !OpenSSL && !SChannel && !Custom; }
  // The layer for the TCP client (a copy of the engine's settings as they are now).
  TqzvLayerFactory LayerFactory() const;
};

using TqzvWSOnSSLGetHandler = std::function<void(TqzvWSClient* Sender, TwsSSLHandler aType,
                                                 std::unique_ptr<TqzvWSSSLIOHandler>& aSSLHandler)>;
using TqzvWSOnSSLAfterCreateHandler =
    std::function<void(TqzvWSClient* Sender, TwsSSLHandler aType, TqzvWSSSLIOHandler& aSSLHandler)>;
using TqzvWSOnSSLVerifyPeer =
    std::function<void(TqzvWSClient* Sender, const platform::Certificate& Certificate, bool AOk,
                       int32_t ADepth, int32_t AError, bool& Accept)>;

// Settings of the connect that the handler depends on besides the TLS options.
struct TqzvWSTLSConnectInfo {
  std::string Host;            // the server's host (the name checked)
  bool ProxyEnabled = false;   // a tunnel is in front: the target host is named to the engine
  int32_t ConnectTimeout = 0;  // ms; 0 = none of its own
  int32_t ReadTimeout = -1;    // ms; -1 = without limit
};

class TqzvWSClientTLS {
 public:
  // Sender: the component reported in the events (not owned; outlives this object).
  explicit TqzvWSClientTLS(TqzvWSClient* Sender = nullptr) : FSender(Sender) {}
  TqzvWSClientTLS(const TqzvWSClientTLS&) = delete;
  TqzvWSClientTLS& operator=(const TqzvWSClientTLS&) = delete;

  void SetSender(TqzvWSClient* Sender) { FSender = Sender; }

  // Events (set before connecting; raised on the connecting thread).
  TqzvWSOnSSLGetHandler OnSSLGetHandler;
  TqzvWSOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
  TqzvWSOnSSLVerifyPeer OnSSLVerifyPeer;

  // Obtains the handler for one connect: OnSSLGetHandler's when it supplies one (used as it
  // is), else a new handler of the engine the options select, configured from them, then
  // OnSSLAfterCreateHandler. Throws nothing itself; files are loaded when the layer is built.
  std::unique_ptr<TqzvWSSSLIOHandler> ObtainHandler(const TqzvWSTLS_Options& options,
                                                    const TqzvWSTLSConnectInfo& info);

  // The verification hook of the OpenSSL handler: the library's verdict, or OnSSLVerifyPeer's.
  bool DoVerifyPeer(const platform::TlsVerifyInfo& info);

  // The option values in each engine's terms.
  static platform::TlsVersion EngineVersion(TwsTLSVersions v);
  static platform::sspi::StoreName EngineStoreName(TqzvSChannelCertStoreName n);
  static platform::sspi::StoreLocation EngineStorePath(TqzvSChannelCertStorePath p);
  // How long the handshake may take: the connect time-out when set, else the read time-out
  // when set, else kDefaultHandshakeTimeoutMs.
  static int HandshakeTimeout(const TqzvWSTLSConnectInfo& info);
  static constexpr int kDefaultHandshakeTimeoutMs = 30000;

 private:
  TqzvWSClient* FSender;
};

}  // namespace qzv
