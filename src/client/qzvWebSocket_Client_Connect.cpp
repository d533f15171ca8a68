// The connect sequence of the client: the OnBeforeConnect event, the load balancer's choice,
// the authentication step, the TCP client's settings and layers, the TCP connect, and the new
// connection wired to the client's events; the token component's connect; a redirect handed to
// a helper thread. Runs on the connecting thread under the client's main lock (a token's
// connect on the component's thread, under the same lock).
#include <arpa/inet.h>

#include <exception>
#include <mutex>
#include <string>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_Client.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

using enum TwsTransport;

// --- connect ----------------------------------------------------------------------------------

void TqzvWebSocketClient::ChooseServer() {
  const auto chosen = FBalancer.Choose(
      TLS(),
      [this](TqzvIdHTTP& http, const std::string& host,
             std::unique_ptr<TqzvWSSSLIOHandler>& tlsHandler) {
        PrepareSideRequest(http, host, tlsHandler);
      },
      [this](const std::string& error) {
        if (OnLoadBalancerError) OnLoadBalancerError(this, error);
      });
  if (!chosen) return;
  SetHost(chosen->Host);
  SetPort(chosen->Port);
  SetTLS(chosen->TLS);
}

TqzvWSLayerTarget TqzvWebSocketClient::LayerTarget() {
  TqzvWSLayerTarget target;
  target.TLS = TLS();
  target.TLSOptions = TLSOptions();
  target.ConnectTimeout = ConnectTimeout();
  target.ReadTimeout = ReadTimeout();
  return target;
}

void TqzvWebSocketClient::PrepareSideRequest(TqzvIdHTTP& http, const std::string& host,
                                             std::unique_ptr<TqzvWSSSLIOHandler>& tlsHandler) {
  FLayers.PrepareSideRequest(http, host, LayerTarget(), tlsHandler);
}

void TqzvWebSocketClient::DoConnect() {
  if (IsDestroying()) return;
  if (FWSConnection.load() != nullptr) {
    if (FTCPClient->Connected()) return;
    // A connection whose socket went down without its end being reported yet: report it now.
    DoDisconnect(true);
  } else if (FTCPClient->Connected()) {
    return;
  }
  try {
    FWatchDogEnabled = WatchDog().Enabled();
    StopHeartBeat();
    if (OnBeforeConnect) OnBeforeConnect(this);
    if (IsDestroying()) return;
    ChooseServer();
    if (!ApplyAuthentication()) return;  // a token component connects when its token comes
    ConnectTransport();
  } catch (const std::exception& e) {
    FConnecting = false;
    SignalState();
    DoException(FWSConnection.load(), e.what(), &e);
    if (FWatchDogEnabled.load()) StartWatchDog();
  }
}

// --- authentication ---------------------------------------------------------------------------

void TqzvWebSocketClient::SetAuthTokenComponents(TqzvWSAuthTokenSource* aOAuth,
                                                 TqzvWSAuthTokenSource* aJWT) {
  FAuth.SetTokenComponents(aOAuth, aJWT);
}

TqzvWSAuthenticationClient_Session TqzvWebSocketClient::AuthenticationSession() const {
  return FAuth.Session();
}

bool TqzvWebSocketClient::ApplyAuthentication() {
  TqzvWSAuthServer server;
  server.Host = Host();
  server.Port = Port();
  server.TLS = TLS();
  const TqzvWSAuthStep step =
      FAuth.Prepare(server, [this](TqzvIdHTTP& http, const std::string& host,
                                   std::unique_ptr<TqzvWSSSLIOHandler>& tlsHandler) {
        PrepareSideRequest(http, host, tlsHandler);
      });
  if (step.TokenSource != nullptr) {
    // Connect waits for the token's connect or its error, which may come at once.
    FConnecting = true;
    step.TokenSource->Start();
    return false;
  }
  if (!step.Parameters.empty()) {
    std::lock_guard l(FSettingsLock);
    FOptions.SetParameters(step.Parameters);
  }
  return true;
}

void TqzvWebSocketClient::DoAuthToken(const std::string& aTokenType, const std::string& aToken) {
  if (IsDestroying()) return;
  if (aToken.empty()) {
    DoAuthTokenError(msg::kClientOAuthError, msg::kClientTokenEmpty);
    return;
  }
  FAuth.StoreToken(aTokenType, aToken);
  std::lock_guard lock(FMainLock);
  // The client's end may have begun while this waited for the lock: it connects nothing more.
  if (IsDestroying() || FTCPClient->Connected()) return;
  try {
    ConnectTransport();
  } catch (const std::exception& e) {
    FConnecting = false;
    SignalState();
    DoException(FWSConnection.load(), e.what(), &e);
    if (FWatchDogEnabled.load()) StartWatchDog();
  }
}

void TqzvWebSocketClient::DoAuthTokenError(const std::string& aError,
                                           const std::string& aDescription) {
  if (IsDestroying()) return;
  FConnecting = false;
  SignalState();
  DoException(nullptr, std::string(TrimText(aError + " " + aDescription)), nullptr);
}

// REQUIRES: FMainLock held. Throws; the caller reports.
void TqzvWebSocketClient::ConnectTransport() {
  {
    TqzvWSCustomClient& t = *FTCPClient;
    const int32_t port = Port();
    if (port < 0 || port > 65535) throw EConvertError(msg::kClientInvalidURL);
    t.SetHost(Host());
    t.SetPort(static_cast<uint16_t>(port));
    t.SetUseNagle(UseNagle());
    // An IPv6 literal (from ws://[::1]/ or set as Host) is reachable over IPv6 only, whatever
    // IPVersion says; a name or an IPv4 address follows IPVersion.
    // Through a proxy, the socket goes to the proxy: its address decides.
    in6_addr literal{};
    const TqzvWSProxy_Options proxy = Proxy();
    const std::string& dialled = proxy.Enabled() ? proxy.Host() : t.Host();
    const bool ipv6Literal = inet_pton(AF_INET6, dialled.c_str(), &literal) == 1;
    t.SetIPVersion(ipv6Literal ? platform::TIdIPVersion::Id_IPv6 : IPVersion());
    t.SetConnectTimeout(ConnectTimeout());
    int32_t readTimeout = ReadTimeout();
    if (!Specifications().RFC6455() && readTimeout == -1 &&
        TLSOptions().Version() == TwsTLSVersions::tls1_3)
      readTimeout = 100;
    t.SetReadTimeout(readTimeout);
    t.SetBoundPortMin(BoundPortMin());
    t.SetBoundPortMax(BoundPortMax());
    FLayers.Install(t, LayerTarget());
    TqzvTCPLogFile log;
    log.SetEnabled(LogFile().Enabled());
    log.SetFileName(LogFile().FileName());
    TqzvTCPThrottle throttle;
    throttle.SetEnabled(Throttle().Enabled());
    throttle.SetBitsPerSec(Throttle().BitsPerSec());
    t.ApplyIntercepts(log, throttle);
    FConnecting = true;
    t.Connect();
    FConnecting = false;
    SignalState();
  }
}

void TqzvWebSocketClient::OnTCPConnected() {
  FNotifyPending = false;
  if (platform::TcpSocket* s = FTCPClient->Socket()) {
    try {
      if (WriteTimeout() > 0) s->SetSendTimeout(WriteTimeout());
      if (TCPKeepAlive().Enabled())
        s->SetKeepAliveValues(true, TCPKeepAlive().Time(), TCPKeepAlive().Interval());
    } catch (const std::exception&) {
      // Socket options are advice; the connection works without them.
    }
  }
  auto* c = new TqzvWSConnectionClient;
  c->SetIOHandler(&FTCPClient->IOHandler());
  TwsTransport transport = ClientTransport(Specifications());
  // No HTTP/2 is negotiated here: RFC 8441 falls back to the RFC 6455 handshake.
  if (transport == trpRFC8441 || transport == trpHixie76) transport = trpRFC6455;
  c->SetTransport(transport);
  c->SetMaxMessageSize(FMaxMessageSize.load());
  c->SetExtensions(Extensions());
  c->FRequestedProtocols = transport == trpTCP ? std::string() : OfferedProtocols();
  // Until the handshake ends the connection carries the names it offers, so its events (the
  // end of a refused handshake) go to the objects that offered them; the answer replaces it.
  // Raw TCP has no handshake to narrow the offer: the connection keeps the whole list.
  c->SetProtocol(transport == trpTCP ? OfferedProtocols() : c->FRequestedProtocols);
  c->FHost = FTCPClient->Host();
  c->FPort = FTCPClient->Port();
  c->FOptions = Options();
  c->SetValidateUTF8(c->FOptions.ValidateUTF8());
  c->SetCleanDisconnect(c->FOptions.CleanDisconnect());
  c->SetRaiseDisconnectExceptions(c->FOptions.RaiseDisconnectExceptions());
  c->SetFragmentedMessages(c->FOptions.FragmentedMessages());
  c->SetQueueOptions(QueueOptions());
  c->FAuthentication = Authentication();
  c->FExtensionOffer = ExtensionOfferLines();

  // The text the event carries is the connection's own (the reading thread, which runs this,
  // is its only writer): handed on as it is, never read again under the connection's lock.
  c->OnMessage = [this](TqzvWSConnection* k, const std::string& text) {
    try {
      DoNotifyMessage(k, text);
    } catch (const std::exception& e) {
      DoError(k, e.what());
    }
  };
  c->OnBinary = [this](TqzvWSConnection* k, const std::string&) {
    try {
      DoNotifyBinary(k);
    } catch (const std::exception& e) {
      DoError(k, e.what());
    }
  };
  c->OnFragmented = [this](TqzvWSConnection* k, const std::string& d, TOpcode op, bool more) {
    try {
      DoNotifyFragmented(k, d, op, more);
    } catch (const std::exception& e) {
      DoError(k, e.what());
    }
  };
  c->OnHandshake = [this](TqzvWSConnection* k, std::vector<std::string>&) { DoNotifyHandshake(k); };
  c->OnBeforeDisconnect = [this](TqzvWSConnection* k, int32_t) {
    StopReading(static_cast<TqzvWSConnectionClient*>(k));
  };
  c->OnEnabled = [this](TqzvWSConnectionClient* k) { OnConnectionEnabled(k); };
  c->OnRedirect = [this](TqzvWSConnection* k, const std::string& location) {
    FollowRedirect(location);
    // Its end is expected now: the server closing it is not an error to report.
    static_cast<TqzvWSConnectionClient*>(k)->SetMustDisconnect(true);
  };
  c->OnAcceptExtensions = [this](TqzvWSConnectionClient* k, const std::string& v) {
    DoAcceptExtensions(k, v);
  };
  if (TqzvIdLogFileClient* log = FTCPClient->ActiveLogFile(); log && LogFile().UnMaskFrames()) {
    // The log lives as long as the TCP client, which outlives every connection.
    c->OnLogSuspend = [log](bool suspend) { suspend ? log->Suspend() : log->Resume(); };
    c->OnLogSent = [log](const std::string& line) { log->LogSent(line); };
  }

  if (TqzvWSConnectionClient* stale = FWSConnection.exchange(c)) {
    // Not reachable: a connect first reports the previous connection's end.
    stale->SetIOHandler(nullptr);
    FreeConnection(stale);
  }
  // The connect in progress ends only once its connection is reachable: a Connect waiting on
  // another thread (a token component connects on its own thread) must always find one or
  // the other.
  FConnecting = false;
  try {
    if (transport == trpTCP) {
      c->SetEnabled(true);
      OnConnectionEnabled(c);
    } else {
      c->SendHandshakeRequest();
    }
    StartHeartBeat();
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TqzvWebSocketClient::OnConnectionEnabled(TqzvWSConnectionClient* c) {
  FRedirects.Reset();
  SignalState();
  try {
    DoNotifyConnect(c);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TqzvWebSocketClient::FollowRedirect(const std::string& aLocation) {
  TqzvWSRedirectFrom from;
  from.Host = Host();
  from.Port = Port();
  from.TLS = TLS();
  from.RFC6455 = Specifications().RFC6455();
  // Raises (the cap, a TLS-to-plaintext location, a bad one): the handshake fails with it.
  const std::string next = FRedirects.Next(from, aLocation);
  // The reconnect replaces the socket this read thread reads: a helper thread does it.
  FHelpers.Spawn(TClientThreadAction::ctaRedirect, next);
}

}  // namespace qzv
