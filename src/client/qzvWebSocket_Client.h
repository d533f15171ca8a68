// The WebSocket client component: its connection (the client side of the opening handshake on
// top of the engine's connection), the component level that carries host, port, TLS and the
// throttle, and TqzvWebSocketClient (also named TqzvWSClient) with its lifecycle: connect,
// read, heartbeat, watchdog, redirect, disconnect.
//
// The client is composed of parts, each in its own file pair and owning its state:
// - TqzvWSClientLayers (_Layers): the proxy and TLS layers under the connection and under the
//   side requests; the proxy options, the layer builders, the TLS rule and handler.
// - TqzvWSClientBalancer (_Balancer): the load balancer options and the choice of server.
// - TqzvWSClientAuth (_Auth): the authentication options, the session ticket, the token
//   components.
// - TqzvWSClientRedirects (_Redirects): the redirects followed in a row.
// - TqzvWSClientThreads (_Threads): the helper threads (a typed action each).
// - the component's TqzvWSTimers: the three timers; the client's ticks are in _Timers.
// The connect sequence, the read side and the disconnect stay here: they tie the parts to the
// TCP client and to the connection.
//
// Threads and lifetimes (the rules every path below keeps):
// - Active := true runs the whole connect on the calling thread (TCP, layers, the handshake
//   request). Called on the client's own read thread, or from inside a disconnect that this
//   thread is running, it is handed to a helper thread instead, so no thread ever waits for
//   itself or replaces the socket it is reading.
// - Active := false from another thread stops the heartbeat timers, terminates the read thread
//   and waits until it has ended (however long its current handler runs) before it clears the
//   buffers and closes the socket. From the read thread itself it never waits.
// - The current connection is taken with an atomic exchange by the one path that reports its
//   end, so every connection gets exactly one disconnect notification.
// - A disconnected connection stays allocated until the next disconnect (neNoSync) or the
//   client's destruction: a read thread or a timer still inside a handler never touches freed
//   memory.
// - Destroying the client deactivates it, then joins its helper threads, its timers and its
//   read thread before anything its events reach may go. REQUIRES: not destroyed from one of its
//   own threads (a handler).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "qzvTCP_Client.h"
#include "qzvWebSocket_Classes.h"
#include "qzvWebSocket_Classes_Indy.h"
#include "qzvWebSocket_Client_Auth.h"
#include "qzvWebSocket_Client_Balancer.h"
#include "qzvWebSocket_Client_Handshake.h"
#include "qzvWebSocket_Client_Layers.h"
#include "qzvWebSocket_Client_Options.h"
#include "qzvWebSocket_Client_Redirects.h"
#include "qzvWebSocket_Client_TLS.h"
#include "qzvWebSocket_Client_Threads.h"
#include "qzvWebSocket_Client_Timers.h"
#include "qzvWebSocket_Client_URL.h"
#include "qzvWebSocket_Extensions.h"

namespace qzv {

class TqzvIdHTTP;
class TqzvWebSocketClient;
// The client's other name (the events name their sender so).
using TqzvWSClient = TqzvWebSocketClient;

// Event types of the client.
using TqzvWSOnBeforeConnectEvent = std::function<void(TqzvWSClient* Sender)>;
using TqzvWSOnBeforeHeartBeatEvent =
    std::function<void(TqzvWSClient* Sender, TqzvWSConnection* Connection, bool& Handled)>;
using TqzvWSOnBeforeWatchDogEvent = std::function<void(TqzvWSClient* Sender, bool& Handled)>;
using TqzvWSLoadBalancerErrorEvent =
    std::function<void(TqzvWSClient* Sender, const std::string& Error)>;
using TqzvWSOnRedirect =
    std::function<void(TqzvWSConnection* Sender, const std::string& aLocation)>;

// A subprotocol or API object attached to a client may implement this to send a keep-alive of
// its own when the client's heartbeat fires: true means it sent one, so the client sends no
// ping. Objects that do not implement it count as answering false.
class IqzvWSKeepAlive {
 public:
  virtual ~IqzvWSKeepAlive() = default;
  virtual bool DoKeepAlive() = 0;
};

class TqzvWSComponent_WSClient;

// A subprotocol object that keeps the client it is attached to. The client's RegisterProtocol
// and UnRegisterProtocol go through SetClient, so the object's client and the client's list
// agree; a client being destroyed calls DoClientDestroyed for every object still attached, so
// no object ever reaches a freed client. Objects without this interface are only listed.
class IqzvWSProtocolClient {
 public:
  virtual ~IqzvWSProtocolClient() = default;
  virtual TqzvWSComponent_WSClient* Client() const = 0;
  // Attaches to aValue (adding the object to its list), or detaches (null).
  virtual void SetClient(TqzvWSComponent_WSClient* aValue) = 0;
  // aClient is going: forget it without calling it again; returns once no call of this
  // object into aClient runs on another thread.
  virtual void DoClientDestroyed(TqzvWSComponent_WSClient* aClient) = 0;
  // The object's match rule: does the negotiated subprotocol name aName serve it.
  virtual bool IsProtocolName(const std::string& aName) const = 0;
  // The object's subprotocol name (or comma list) as its class sets it, without the Guid.
  virtual std::string ProtocolName() const = 0;
};

// The subprotocol of the broker envelope: one connection carries the messages of several
// subprotocol objects, each message naming the object it belongs to.
inline constexpr char kBrokerSubProtocol[] = "broker.qzv.dev";

// ---------------------------------------------------------------------------------------------
// The client's connection. Settings are copied into it at connect time (connecting thread,
// before the read thread runs); DoHandshake runs on the read thread only.
class TqzvWSConnectionClient : public TqzvWSConnection_Indy {
 public:
  TqzvWSConnectionClient();
  ~TqzvWSConnectionClient() override;

  // The connection's URL is its resource (Options.Parameters).
  std::string URL() const override { return FOptions.Parameters(); }

  // --- copied at connect ---
  std::string FHost;
  int32_t FPort = 80;
  TqzvWSOptionsClient FOptions;
  TqzvWSAuthenticationClient_Options FAuthentication;
  // The subprotocols offered in the request ("a,b,c"); empty offers none.
  std::string FRequestedProtocols;
  // The extension offer lines written into the request ("Sec-WebSocket-Extensions: ...").
  std::vector<std::string> FExtensionOffer;

  // The Sec-WebSocket-Key sent (set by SendHandshakeRequest).
  const std::string& Key() const { return FKey; }

  // Builds the request, raises OnHandshake (through the connection's OnHandshake event, which
  // the client wires to its DoNotifyHandshake) with the lines in HeadersResponse(), and writes
  // the (possibly changed) lines in one write. Connecting thread. Throws TqzvWSException for a
  // value holding CR, LF or NUL; the transport's errors pass through.
  void SendHandshakeRequest();

  // The answer, fed from the input buffer as it arrives (read thread). The header block is
  // bounded; bytes after it stay buffered for the frame decoder. On a complete answer: a
  // redirect calls OnRedirect (when set) and stops; otherwise the checks run, the protocol is
  // set, OnAcceptExtensions gets the extension answer, the connection is enabled and OnEnabled
  // runs. Failures are raised (TqzvWSException, or Exception for a bad status line).
  void DoHandshake() override;

  // Read thread: the connection became open.
  std::function<void(TqzvWSConnectionClient* Sender)> OnEnabled;
  // Read thread: the server redirects; without a handler a redirect is an error.
  TqzvWSOnRedirect OnRedirect;
  // Read thread: the negotiated Sec-WebSocket-Extensions value ("" when none).
  std::function<void(TqzvWSConnectionClient* Sender, const std::string& aExtensions)>
      OnAcceptExtensions;

 private:
  std::string FKey;
  TqzvWSHandshakeReader FReader;
  bool FAnswerHandled = false;  // read thread: the answer was checked (bytes after it wait)
};

// ---------------------------------------------------------------------------------------------
// The component level between the engine's client component and the WebSocket client.

// Host, port and TLS of the server, the TLS options, the throttle, and what the subprotocol
// objects ask of their client (writing, the watchdog and heartbeat state of the lifecycle).
class TqzvWSComponent_WSClient : public TqzvWSComponent_Client {
 public:
  TqzvWSComponent_WSClient() = default;
  ~TqzvWSComponent_WSClient() override;

  std::string Host() const;
  void SetHost(const std::string& value);
  int32_t Port() const { return FPort.load(); }
  void SetPort(int32_t value) { FPort = value; }
  bool TLS() const { return FTLS.load(); }
  void SetTLS(bool value) { FTLS = value; }
  // The TLS settings (kept as data; the TLS layer is built from them at every connect).
  TqzvWSTLS_Options TLSOptions() const;
  void SetTLSOptions(const TqzvWSTLS_Options& value);

  virtual bool Active() = 0;
  virtual void SetActive(bool value) = 0;
  // Writing through the current connection; nothing without one. Never raise: a failure goes
  // to the error path (OnError, then the connection is dropped).
  virtual void WriteData(const std::string& aText, int32_t aSize = 0,
                         TwsStreaming aStreaming = TwsStreaming::stmNone) = 0;
  virtual void WriteData(std::span<const uint8_t> aStream, int32_t aSize = 0,
                         TwsStreaming aStreaming = TwsStreaming::stmNone) = 0;
  virtual std::string WriteAndWaitData(const std::string& aText, int32_t aTimeout) = 0;

  // The watchdog snapshot taken at every connect (FWatchDogEnabled) and the attempt counter
  // (FWatchDogAttempts), for the subprotocol objects' connect and disconnect steps.
  bool WatchDogEnabled() const { return FWatchDogEnabled.load(); }
  void SetWatchDogEnabled(bool value) { FWatchDogEnabled = value; }
  void SetWatchDogAttempts(int32_t value) { FWatchDogAttempts = value; }
  // True in neNoSync: disconnected connections are freed late (FreeConnection keeps the last).
  bool FreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy.load(); }

  // Raised by the subprotocol objects' event operations for the steps the client performs
  // around its own OnConnect/OnDisconnect (they bypass the client's events).
  virtual void DoProtocolConnected(TqzvWSConnection* Connection);
  virtual void DoProtocolDisconnected(TqzvWSConnection* Connection);

  // Subprotocol objects (not owned). Registering an object that keeps its client
  // (IqzvWSProtocolClient) sets its Client to this client; unregistering clears it when it is
  // this client. Other objects are only added to or removed from the list.
  void RegisterProtocol(TqzvWSComponent_Base* aObject);
  void UnRegisterProtocol(TqzvWSComponent_Base* aObject);
  // By name: adds a plain object that serves aName (the client owns it), unless a registered
  // object already serves that name; the client then offers the name, and the events of a
  // connection that negotiated it go to that object, which has no handlers.
  void RegisterProtocol(const std::string& aName);
  // Takes every object that serves aName out of the list: objects the client made by name are
  // freed, the application's objects are detached (their Client cleared).
  void UnRegisterProtocol(const std::string& aName);

  // An API object: only client API objects (TqzvWSAPI_Client) are accepted; any other class
  // raises Exception "Error API: <class name> not supported.". Not owned.
  void RegisterAPI(TqzvWSComponent_Base* aAPI) override;
  void UnRegisterAPI() override { TqzvWSComponent::UnRegisterAPI(); }
  // The same check for the object being detached; detaches only that object.
  void UnRegisterAPI(TqzvWSComponent_Base* aAPI);

  // The watchdog options: the setter copies (the client never keeps the argument).
  void SetWatchDog(const TqzvTCPWatchDog_Options& aValue) { WatchDog().Assign(aValue); }

  // The throttle settings, taken at every connect.
  TqzvWSThrottle& Throttle() { return FThrottle; }
  void SetThrottle(const TqzvWSThrottle& value) { FThrottle = value; }

 protected:
  // Detaches every registered object (each forgets this client) and frees the objects made by
  // name. The most derived client calls it once its threads have ended; safe to call again.
  void DetachProtocolObjects();
  // Does aObject serve aName: by its own rule when it has one, else when its SubProtocolName
  // (or one of its comma items) equals aName, letter case ignored.
  static bool ServesName(TqzvWSComponent_Base* aObject, const std::string& aName);

  std::atomic<bool> FWatchDogEnabled{false};

 private:
  mutable std::mutex FHostLock;
  std::string FHost;  // guarded by FHostLock
  std::atomic<int32_t> FPort{80};
  std::atomic<bool> FTLS{false};
  TqzvWSTLS_Options FTLSOptions;  // guarded by FHostLock
  TqzvWSThrottle FThrottle;
  // The plain objects made by RegisterProtocol(name); owned, listed in FProtocolObjectList too.
  std::mutex FNamedLock;
  std::vector<std::unique_ptr<TqzvWSComponent_Base>> FNamedProtocols;  // guarded by FNamedLock
};

// The base of the client API objects, the only API objects a client accepts.
class TqzvWSAPI_Client : public TqzvWSComponent_Base {};

// The name the component level with the throttle also goes by; it adds nothing.
using TqzvWSComponent_Client_Indy = TqzvWSComponent_WSClient;

// The WebSocket client's traffic log: the TCP client's log, nothing added.
class TqzvWSIdLogFileClient : public TqzvIdLogFileClient {};

// The TCP client of the WebSocket client; its traffic log is a TqzvWSIdLogFileClient.
class TqzvWSCustomClient : public TqzvIdTCPClient {
 protected:
  std::unique_ptr<TqzvIdLogFileClient> NewLogFile() const override {
    return std::make_unique<TqzvWSIdLogFileClient>();
  }
};

// ---------------------------------------------------------------------------------------------
// The WebSocket client (also named TqzvWSClient). Final: the threads it runs (the read
// thread, timer ticks, helpers, token components' answers) call its virtual operations, so it
// must be the most derived object, and its destructor stops them all (Shutdown) before any of
// its parts or bases go. An application adds behaviour through the events and the
// subprotocol and API objects, never by deriving.
class TqzvWebSocketClient final : public TqzvWSComponent_WSClient {
 public:
  TqzvWebSocketClient();
  // Shutdown, then the parts go: the token components are let go, the subprotocol objects
  // detached, then the members in the reverse order of their declaration.
  ~TqzvWebSocketClient() override;

  // Deactivates the client for good: disconnects, then joins its timers, helper threads and
  // read thread. Afterwards no event, tick or helper runs and every operation does nothing,
  // but the object stays valid, so subprotocol objects can still detach themselves before it
  // is destroyed. Safe to call more than once. REQUIRES: not on one of the client's threads.
  void Shutdown();

  // --- state ---
  // True exactly while a connection object exists.
  bool Active() override { return FWSConnection.load() != nullptr; }
  // Connects (true) or disconnects (false) as described at the top; never raises.
  void SetActive(bool value) override;
  // True while a connection exists whose opening handshake has completed and that has not
  // been disconnected: what is written now goes out.
  bool Opened();
  // Active := true, then waits up to aTimeout ms for the connection to open. False at once when
  // nothing connects or is connected afterwards, or when aTimeout <= 0.
  bool Connect(int32_t aTimeout);
  // Active := false, then waits up to aTimeout ms until no connection exists.
  bool Disconnect(int32_t aTimeout);
  // The TCP client's connected test.
  bool Connected();
  // The traffic log interceptor while it is active (a connect with LogFile enabled turns it
  // on), else null. Owned by the TCP client, which lives as long as this client.
  TqzvWSIdLogFileClient* InterceptLogFile();
  // Connect / disconnect on a helper thread.
  void Start();
  void Stop();
  // Ends a connect under way on another thread at once (the TCP connect, a proxy or TLS
  // negotiation fail then), and any connect begun before ResetAbortConnect; what is already
  // connected is left to SetActive(false). Any thread; takes no lock a connect holds.
  void AbortConnect();
  void ResetAbortConnect();
  // The current connection or null. Valid until the next disconnect notification after the
  // one that ends it (see the lifetime rules above).
  TqzvWSConnectionClient* Connection() const { return FWSConnection.load(); }

  // --- operations on the current connection (nothing without one; never raise) ---
  // Empty text sends the local time as "yyyymmddhhnnsszzz".
  void Ping(const std::string& aText = {});
  bool Ping(int32_t aTimeout, const std::string& aText);
  void WriteData(const std::string& aText, int32_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone) override;
  void WriteData(std::span<const uint8_t> aStream, int32_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone) override;
  std::string WriteAndWaitData(const std::string& aText, int32_t aTimeout) override;
  // Starts the close handshake with aCode on the current connection; the disconnect
  // notification follows when the peer answers (or the close time-out runs out).
  void Close(int32_t aCode);

  // --- settings (option groups are copied by their setters) ---
  // The URL rule: sets Host, Port, TLS, Specifications.RFC6455 and Options.Parameters. Raises
  // EConvertError for a bad port; nothing changes then.
  void SetURL(const std::string& aURL);
  int32_t ConnectTimeout() const { return FConnectTimeout.load(); }
  void SetConnectTimeout(int32_t ms) { FConnectTimeout = ms; }
  int32_t ReadTimeout() const { return FReadTimeout.load(); }
  void SetReadTimeout(int32_t ms) { FReadTimeout = ms; }
  int32_t WriteTimeout() const { return FWriteTimeout.load(); }
  void SetWriteTimeout(int32_t ms) { FWriteTimeout = ms; }
  platform::TIdIPVersion IPVersion() const { return FIPVersion.load(); }
  void SetIPVersion(platform::TIdIPVersion v) { FIPVersion = v; }
  bool UseNagle() const { return FUseNagle.load(); }
  void SetUseNagle(bool v) { FUseNagle = v; }
  uint16_t BoundPortMin() const { return FBoundPortMin.load(); }
  void SetBoundPortMin(uint16_t v) { FBoundPortMin = v; }
  uint16_t BoundPortMax() const { return FBoundPortMax.load(); }
  void SetBoundPortMax(uint16_t v) { FBoundPortMax = v; }
  int32_t LingerState() const { return FLingerState; }
  void SetLingerState(int32_t v) { FLingerState = v; }

  TqzvWSOptionsClient Options() const;
  void SetOptions(const TqzvWSOptionsClient& value);
  TqzvWSProxy_Options Proxy() const;
  void SetProxy(const TqzvWSProxy_Options& value);
  TqzvWSAuthenticationClient_Options Authentication() const;
  void SetAuthentication(const TqzvWSAuthenticationClient_Options& value);
  // The token components of Authentication.Token (not owned). Copying the options never copies
  // them, so they are set here. A component that is replaced, and both at this client's
  // destruction, lose the event handlers this client gave them; a component must not be in the
  // middle of raising one then (stop it first).
  void SetAuthTokenComponents(TqzvWSAuthTokenSource* aOAuth, TqzvWSAuthTokenSource* aJWT);
  // What the last session answer held (ticket, extensions, protocols), which copies of the
  // options leave out.
  TqzvWSAuthenticationClient_Session AuthenticationSession() const;
  TqzvWSLoadBalancerClient_Options LoadBalancer() const;
  void SetLoadBalancer(const TqzvWSLoadBalancerClient_Options& value);
  TqzvWSQueueClient_Options QueueOptions() const;
  void SetQueueOptions(const TqzvWSQueueClient_Options& value);
  // The client never speaks Hixie-76: reading clears Drafts.Hixie76.
  TqzvWSSpecifications& Specifications();

  // --- the layers under the connection ---
  // The TLS rule: its OnSSLGetHandler, OnSSLAfterCreateHandler and OnSSLVerifyPeer are the
  // client's TLS events. At every connect with TLS on it gives the handler (one of the two
  // engines, chosen and configured by TLSOptions, the server verified unless VerifyCertificate
  // is off), which the client keeps until the next connect.
  TqzvWSClientTLS& SSL() { return FLayers.TLSRule(); }
  // Replaces the TLS rule with a builder of the layer (tests, applications with a layer of
  // their own). Empty: the TLS rule above.
  using TqzvTLSLayerBuilder = qzv::TqzvTLSLayerBuilder;
  void SetTLSLayerBuilder(TqzvTLSLayerBuilder builder) {
    FLayers.SetTLSLayerBuilder(std::move(builder));
  }
  // Builds the proxy tunnel layer from the proxy options (tests, applications with a tunnel of
  // their own). Empty (the default): ProxyTunnelLayer.
  using TqzvProxyLayerBuilder = qzv::TqzvProxyLayerBuilder;
  void SetProxyLayerBuilder(TqzvProxyLayerBuilder builder) {
    FLayers.SetProxyLayerBuilder(std::move(builder));
  }
  // The names offered in the handshake: the broker token first, once, when a registered
  // object's protocol is that token; then every other registered subprotocol object's names (a
  // comma-separated SubProtocolName gives several), in registration order.
  virtual std::string OfferedProtocols();
  // A connection carries the names it offered until its handshake ends, then the name the
  // server accepted. A registered object serves a negotiated name by its match rule (with a
  // Guid G and protocol P: "G.P" and "P"; see ServesName); it serves an offered list when it
  // serves any name in it, so the end of a failed handshake reaches the object that offered,
  // and a raw TCP connection (whose offer no handshake narrows) reaches every object in it.
  bool IsProtocolMatch(const std::string& aProtocol, TqzvWSComponent_Base* aObject) override;

  // The compression extensions this client offers (both disabled until enabled here); every
  // connection works on its own copy.
  TqzvWSExtensions& Extensions();
  // The largest message a connection accepts, compressed or not (default 256 MiB, at most
  // 2147483647): beyond it the connection ends with 1009. Taken at the next connect.
  uint64_t MaxMessageSize() const { return FMaxMessageSize.load(); }
  void SetMaxMessageSize(uint64_t value) { FMaxMessageSize = value; }

  // --- events of the client ---
  TqzvWSOnBeforeConnectEvent OnBeforeConnect;
  TqzvWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
  TqzvWSOnBeforeWatchDogEvent OnBeforeWatchDog;
  TqzvWSLoadBalancerErrorEvent OnLoadBalancerError;

  // Held by a helper thread while it changes Active.
  TqzvRecursiveMutex& MainLock() QZV_RETURN_CAPABILITY(FMainLock) { return FMainLock; }

  void DoProtocolConnected(TqzvWSConnection* Connection) override;
  void DoProtocolDisconnected(TqzvWSConnection* Connection) override;

 protected:
  void DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) override;
  void DoHeartBeatTimer(TqzvTimer* Sender) override;
  void DoHeartBeatTimeoutTimer(TqzvTimer* Sender) override;
  void DoWatchDogTimer(TqzvTimer* Sender) override;
  void DoTimerException(TqzvTimer* Sender, const std::exception& E) override;
  void FreeConnection(TqzvWSConnection* Connection) override;
  // The watchdog starts only while the snapshot FWatchDogEnabled is on and attempts remain.
  bool WatchDogArmed() override;
  // The negotiated extension answer; the base accepts none (no extension is offered yet).
  // The server's Sec-WebSocket-Extensions answer: activates what it agreed on the connection's
  // own copy of the set. An answer a client must refuse raises, and the handshake fails.
  virtual void DoAcceptExtensions(TqzvWSConnectionClient* Connection, const std::string& aValue);
  // The extension offer lines for a new connection: permessage-deflate, then deflate-frame,
  // each when enabled in Extensions().
  virtual std::vector<std::string> ExtensionOfferLines();

 private:
  std::atomic<uint64_t> FMaxMessageSize{256ull << 20};

  void DoConnect() QZV_REQUIRES(FMainLock);
  // A helper thread's action, under the main lock.
  void RunHelper(TClientThreadAction aAction, const std::string& aURL);
  // The authentication step of a connect: rewrites Options.Parameters for the URL and session
  // methods; false when a token component was started and will connect later.
  bool ApplyAuthentication();
  // What the layers need of this client's settings now.
  TqzvWSLayerTarget LayerTarget();
  // Sets up the HTTP client of a side request to host (the session ticket, the load balancer
  // query) through the layers.
  void PrepareSideRequest(TqzvIdHTTP& http, const std::string& host,
                          std::unique_ptr<TqzvWSSSLIOHandler>& tlsHandler);
  // The connect from the settings on: layers, intercepts, the TCP connect.
  void ConnectTransport() QZV_REQUIRES(FMainLock);
  // A token component's answers, on its thread.
  void DoAuthToken(const std::string& aTokenType, const std::string& aToken);
  void DoAuthTokenError(const std::string& aError, const std::string& aDescription);
  // The local disconnect. keepWatchDog: the snapshot stays (a reconnect that found a stale
  // connection), else it is cleared (a local disconnect never reconnects).
  void DoDisconnect(bool keepWatchDog);
  void StopReading(TqzvWSConnectionClient* c);
  // Takes the current connection (atomic exchange) and reports its end; exactly once.
  void NotifyDisconnectOnce();
  bool OnReadThread() const;
  void ChooseServer();
  void FollowRedirect(const std::string& aLocation);
  uint64_t StateGeneration();
  void SignalState();
  // Waits until the generation moves past seen or the deadline passes.
  void WaitStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline);

  // Handlers of the TCP client and the connection.
  void OnTCPConnected();
  void OnTCPStatus(platform::TIdStatus status);
  void OnTCPRead();
  void OnTCPThread();
  void OnTCPReadException(const std::exception& E);
  void OnConnectionEnabled(TqzvWSConnectionClient* c);

  // The parts. Each owns its state (and its lock); the threads that call into them (helpers,
  // token components, the read thread, timer ticks) are joined by Shutdown before any part goes.
  TqzvWSClientLayers FLayers{this};
  TqzvWSClientBalancer FBalancer;
  TqzvWSClientAuth FAuth{
      {[this](const std::string& type, const std::string& token) { DoAuthToken(type, token); },
       [this](const std::string& error, const std::string& description) {
         DoAuthTokenError(error, description);
       }}};
  TqzvWSClientRedirects FRedirects;
  std::unique_ptr<TqzvWSCustomClient> FTCPClient;  // created once, reused by every connect
  std::atomic<TqzvWSConnectionClient*> FWSConnection{nullptr};  // owned until notified
  std::atomic<bool> FConnecting{false};
  // Connect(timeout) and Disconnect(timeout) wait on FStateChanged for FStateGen to move: it
  // moves whenever a connect ends, a connection opens or its end is reported. FStateMutex is a
  // leaf lock (the waiters check the state without holding it).
  TqzvMutex FStateMutex;
  std::condition_variable FStateChanged;
  uint64_t FStateGen QZV_GUARDED_BY(FStateMutex) = 0;
  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FReadingThread{false};
  std::atomic<bool> FThreadStart{false};
  // The status event saw the socket go down on the read thread: the notification is made by
  // the read thread once it has reported the error that caused it (errors come first).
  std::atomic<bool> FNotifyPending{false};

  TqzvRecursiveMutex FMainLock;  // serialises connect and disconnect (the helpers' too)
  TqzvMutex FShutdownLock;       // serialises Shutdown
  // Held while another thread uses the connection; taken after FMainLock, never before (a
  // tick that holds it hands a connect or disconnect to a helper thread instead).
  TqzvRecursiveMutex FConnectionUseLock QZV_ACQUIRED_AFTER(FMainLock);
  // Runs op on the current connection under FConnectionUseLock, so the connection cannot be
  // freed meanwhile; a failure is reported with DoError. Without a connection, or while the
  // client is being destroyed, answers the result type's empty value (false, "", nothing).
  template <class Op, class R = std::invoke_result_t<Op, TqzvWSConnectionClient*>>
  R WithConnection(Op&& op);
  // The helper threads (a connect or disconnect that must not run on the asking thread).
  TqzvWSClientThreads FHelpers{
      [this](TClientThreadAction a, const std::string& url) { RunHelper(a, url); }};

  mutable TqzvMutex FSettingsLock;  // guards the option groups below (a leaf lock)
  TqzvWSOptionsClient FOptions QZV_GUARDED_BY(FSettingsLock);
  TqzvWSQueueClient_Options FQueueOptions QZV_GUARDED_BY(FSettingsLock);

  std::atomic<int32_t> FConnectTimeout{0};
  std::atomic<int32_t> FReadTimeout{-1};
  std::atomic<int32_t> FWriteTimeout{0};
  std::atomic<platform::TIdIPVersion> FIPVersion{platform::TIdIPVersion::Id_IPv4};
  std::atomic<bool> FUseNagle{false};
  std::atomic<uint16_t> FBoundPortMin{0};
  std::atomic<uint16_t> FBoundPortMax{0};
  int32_t FLingerState = -1;
};

// The ping payload for an empty ping text: the local time as "yyyymmddhhnnsszzz".
std::string PingTimeStampText(std::chrono::system_clock::time_point moment);

}  // namespace qzv
