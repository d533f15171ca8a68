// The WebSocket server: listens on its bindings, classifies each accepted socket's first
// request (a WebSocket upgrade of RFC 6455 or of the legacy draft, a plain HTTP request, an
// event stream, or raw TCP that is not HTTP at all), runs the opening handshake, then reads
// frames and raises the events; broadcast and writes by GUID reach the open connections.
//
// TqzvWSServer is the facade: accept, classify, dispatch. Each other concern is a collaborator
// of its own file pair, owning its state and its lock:
// - the registry (qzvWebSocket_Server_Registry.h): the open connections, broadcast, find by
//   GUID, the channel index, the deferred release; FLock (the peer list), FParkLock, FTimerLock;
// - the authenticator (qzvWebSocket_Server_Auth.h): the one admission check of upgrades, event
//   streams and plain HTTP requests, the session ids; FSessionLock;
// - the HTTP responder (qzvWebSocket_Server_HTTP.h): static files, uploads, forwarding, pages;
//   its FLock (document root, character set);
// - the event streams (qzvWebSocket_Server_EventStreams.h): server-sent events, XHR posts; no
//   lock (the streams are the registry's peers);
// - the supervisor (qzvWebSocket_Server_Supervisor.h): start, stop, restart, heartbeat,
//   watchdog; FRestartLock, FActivationLock, FHeartBeatTimeoutLock;
// - the I/O back ends (qzvWebSocket_Server_Backend.h): a thread per connection, or the epoll
//   reactor and its workers, behind one interface; no state.
// The facade keeps the listener, the settings a new connection takes (FSettingsLock), the
// notification of events (Notify) and the write paths (Broadcast, WriteData, Ping).
//
// Threads and ownership:
// - One listener accept thread; one thread per accepted socket (the listener's context thread),
//   which owns that socket's connection: it creates it, reads it, and frees it after the
//   disconnect event. Events run on that thread. With the reactor back end, that thread runs
//   the handshake only, then the reactor's workers step the connection.
// - An XHR post's thread raises OnMessage of the event stream it names, holding a reference on
//   that peer like a writer. A subprotocol post's thread runs the answer of the registered
//   object it names, holding a use count on that object (see TqzvWSServerProtocolList).
// - A peer's thread sleeps until its socket is readable, its send queue has room to go, or it
//   is woken (a heartbeat verdict, a close sent by another thread, the socket closing); the
//   handshake's and the close handshake's deadlines bound that sleep. No thread wakes to look.
// - Any thread may Broadcast, WriteData, DisconnectAll. They take a reference on a peer under
//   the registry's lock (the peer list), let the lock go, and write outside it; the context
//   thread removes its peer from the registry and waits for those references to end before the
//   connection is freed. Their writes never wait on the peer: what its socket cannot take waits
//   in the socket's send queue (SendQueueLimit), and a peer whose queue passes the bound or
//   stalls for SendTimeout is dropped.
// - Lock order (the README's "Threads and locks" lists it with the rest): the supervisor's
//   FRestartLock alone; the supervisor's FActivationLock, the supervisor's
//   FHeartBeatTimeoutLock, the registry's FLock (the peer list), a peer's FUseLock,
//   FSettingsLock, a connection's FSubscriptionsLock (alone, or under the registry's lock);
//   the authenticator's FSessionLock and the HTTP responder's FLock are leaf locks. The
//   registry's lock and FUseLock are never held while writing or while an event runs.
// - Timers: the heartbeat and heartbeat-timeout timers run while listening; the watchdog timer
//   runs from Start to Stop (across restarts). Each has a thread of its own (TqzvTimer) and
//   works on referenced peers like any other writer. A restart runs on a thread of its own
//   (the supervisor's), so the watchdog or an event handler may ask for it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qzvBase_Classes.h"
#include "qzvHTTP_Client.h"
#include "qzvPlatform_Listener.h"
#include "qzvPlatform_TLS.h"
#include "qzvTCP_Client.h"
#include "qzvThreadSafety.h"
#include "qzvWebSocket_Classes_Indy.h"
#include "qzvWebSocket_Extensions.h"
#include "qzvWebSocket_HTTPResponse.h"
#include "qzvWebSocket_Server_Auth.h"
#include "qzvWebSocket_Server_Backend.h"
#include "qzvWebSocket_Server_EventStreams.h"
#include "qzvWebSocket_Server_Events.h"
#include "qzvWebSocket_Server_HTTP.h"
#include "qzvWebSocket_Server_LoadBalancer.h"
#include "qzvWebSocket_Server_Pages.h"
#include "qzvWebSocket_Server_Registry.h"
#include "qzvWebSocket_Server_Supervisor.h"

namespace qzv {

class TqzvWSServer;

// The server's side of one peer: unmasked frames out, masked frames required in.
class TqzvWSConnectionServer : public TqzvWSConnection_Indy,
                               public std::enable_shared_from_this<TqzvWSConnectionServer> {
 public:
  TqzvWSConnectionServer(platform::TcpContext& context, TqzvWSServer& server);
  // A connection freed while its socket's context still exists (one that never opened) takes
  // its intercepts off the socket first; a retired one has done so already.
  ~TqzvWSConnectionServer() override;
  platform::TcpContext& Context() { return FContext; }
  TqzvWSServer& Server() { return FServer; }

  // Channel subscriptions for broadcasts (names compared without regard to case), kept in the
  // server's channel index too. Any thread.
  void Subscribe(const std::string& channel);
  void UnSubscribe(const std::string& channel);
  // Whether any name of the comma list channels is subscribed; an empty list always is.
  bool Subscribed(std::string_view channels) const;
  std::vector<std::string> Subscriptions() const;

  // The last OnBeforeHeartBeat answered Handled: the application keeps this peer alive itself,
  // the server neither pings it nor times it out.
  bool CustomHeartBeat() const { return FCustomHeartBeat.load(); }

  // A content answer ("200 OK", Cache-Control: no-cache, the type, the body, then the
  // connection closes) in one write, on the peer's own thread: from OnCommandGet or
  // OnCommandOther, which then leave their response unused. Not on WebSocket or event-stream
  // connections (throws TqzvWSException).
  void SendResponseHTTP(std::string_view aContent, std::string_view aContentType);

  // Who the peer proved to be during its handshake; set and read on the peer's own thread.
  bool Authenticated() const { return FAuthenticated; }
  TwsAuthentication AuthType() const { return FAuthType; }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  const std::string& SessionID() const { return FSessionID; }
  // The verified payload (JSON) of the JWT that admitted the peer; "" for other methods.
  const std::string& TokenClaims() const { return FTokenClaims; }

  // A code other than 1000 closes the connection with it right after its opening handshake
  // (an authentication handler admits the peer only to tell it why it must go). Set before
  // the handshake, on the peer's own thread.
  void SetAuthenticationCloseCode(int32_t aCloseCode) { FAuthenticationCloseCode = aCloseCode; }
  int32_t AuthenticationCloseCode() const { return FAuthenticationCloseCode.load(); }

 private:
  friend class TqzvWSServer;
  friend class TqzvWSServerRegistry;
  friend class TqzvWSServerAuth;        // sets who the peer proved to be
  friend class TqzvWSServerSupervisor;  // the heartbeat time-out's verdict
  friend class TqzvWSServerHTTP;        // whether a handler answered itself
  // The connection's own list; true when it changed. REQUIRES the registry's lock held (the
  // channel index changes with it).
  bool AddSubscription(const std::string& channel);
  bool RemoveSubscription(const std::string& channel);
  std::atomic<int32_t> FAuthenticationCloseCode{1000};
  // This socket's intercepts (Throttle, LogFile), set at accept on the peer's thread and
  // taken off its I/O handler before the connection is retired.
  std::unique_ptr<TqzvIdInterceptThrottler> FThrottler;
  std::unique_ptr<TqzvIdLogFileBase> FLogFile;
  // Notifications queued to the main thread and not run yet (the deferred notify modes): the
  // peer's thread waits for them before its socket's context goes. A leaf lock.
  void BeginNotify();
  void EndNotify();
  void WaitNotified();
  TqzvMutex FNotifyLock;
  std::condition_variable FNotified;
  int FPendingNotify QZV_GUARDED_BY(FNotifyLock) = 0;
  // A write of another thread failed: the peer's own thread reports it before the disconnect
  // (OnError for a write by GUID, OnException for a broadcast or ping). The first one is kept.
  std::string FWriteFailure QZV_GUARDED_BY(FSubscriptionsLock);
  bool FWriteFailureIsError QZV_GUARDED_BY(FSubscriptionsLock) = false;
  bool FAuthenticated = false;
  TwsAuthentication FAuthType = TwsAuthentication::authNone;
  std::string FUser, FPassword, FSessionID, FTokenClaims;
  bool FAnsweredHTTP = false;  // SendResponseHTTP wrote the current request's answer
  platform::TcpContext& FContext;
  TqzvWSServer& FServer;
  mutable TqzvMutex FSubscriptionsLock;
  std::vector<std::string> FSubscriptions QZV_GUARDED_BY(FSubscriptionsLock);
  std::atomic<bool> FCustomHeartBeat{false};
  // Set by the heartbeat-timeout timer; the peer's own thread then reports it and closes.
  std::atomic<bool> FHeartBeatExpired{false};
  // Run by the reactor: a read takes what has arrived and never waits for the rest (the next
  // step goes on where this one stopped).
  std::atomic<bool> FNoWait{false};
  int ReadWaitMs() const override {
    return FNoWait.load() ? 0 : TqzvWSConnection_Indy::ReadWaitMs();
  }
};

// How accepted sockets are waited on. iohDefault: a thread per connection, asleep until its
// socket is readable, it has something to write, or it is woken. iohEPOLL (and iohIOCP, which
// this system runs the same way): an epoll reactor and a pool of workers; a connection has a
// thread only until its handshake is done.
enum class TqzvWSIOHandlerType { iohDefault, iohIOCP, iohEPOLL };

struct TqzvWSIOHandler_Options {
  TqzvWSIOHandlerType IOHandlerType = TqzvWSIOHandlerType::iohDefault;
};

// The reactor's workers: PoolSize of them, at most MaxThreads when that is above 0.
struct TqzvWSThreadPool_Options {
  int32_t MaxThreads = 0;
  int32_t PoolSize = 32;
};

using TqzvWSBeforeHeartBeatEvent = std::function<void(TqzvWSConnection* Connection, bool& Handled)>;

// What a plain HTTP request is answered with; the application fills it in OnCommandGet or
// OnCommandOther. A ResponseNo of 0 leaves the request unanswered (404).
struct TqzvWSHTTPResponseInfo {
  int ResponseNo = 0;
  std::string ContentType = "text/html";
  std::string ContentText;
  std::vector<std::string> CustomHeaders;  // whole header lines, "Name: value"
};

using TqzvWSHTTPCommandEvent =
    std::function<void(TqzvWSConnection* Connection, const TqzvWSHTTPRequestInfo& Request,
                       TqzvWSHTTPResponseInfo& Response)>;

// The server's TLS (set while stopped; used when SSL is on). Version Undefined negotiates
// TLS 1.2 or 1.3; a named version is that version only. With VerifyCertificate the client is
// asked for a certificate checked against RootCertFile (FailIfNoCertificate: one is required).
struct TqzvWSSSLServer_Options {
  // The port that speaks TLS: 0, every binding; else only sockets accepted on the binding of
  // that port, the others stay plain (one server for ws:// and wss://).
  uint16_t Port = 0;
  std::string CertFile;
  std::string KeyFile;   // empty: the key is in CertFile
  std::string Password;  // of an encrypted key
  std::string RootCertFile;
  bool VerifyCertificate = false;
  int VerifyDepth = -1;  // negative: the library's default
  platform::TlsVersion Version = platform::TlsVersion::Undefined;
  std::string CipherList;  // TLS 1.2 cipher list; empty keeps the library's default
  struct {
    bool FailIfNoCertificate = false;
    bool VerifyClientOnce = false;
  } VerifyCertificate_Options;
};

// Server-sent events for clients without WebSocket (set while stopped). With Enabled, a GET
// that accepts "text/event-stream" is kept open as a connection of its own: it gets a 200
// answer, "retry: <Retry>" (milliseconds the client waits before it reconnects), and one event
// whose id and data are its GUID; then every text the server writes to it (Broadcast,
// WriteData, the heartbeat's ping as event "Ping") arrives as an event. The client sends text
// back with a POST to "/qzv/xhr/<GUID>", raised as OnMessage of that connection. With
// Authentication.Enabled the event stream is admitted like an upgrade, and every post needs
// Basic credentials of the same user as the stream.
// Flash: with Enabled, a connection whose first bytes are "<policy-file-request/>" gets the
// policy document allowing Domain and Ports (followed by one NUL); the socket then stays open
// until the client closes it, at most for HandshakeTimeout. With Enabled, qzvWebSockets.js is
// also sent with its transport chooser in front (WebSocket, else the event stream).
struct TqzvWSFallBack_Options {
  struct {
    bool Enabled = false;
    std::string Domain = "*";
    std::string Ports = "*";
  } Flash;
  struct {
    bool Enabled = false;
    int32_t Retry = 3000;
  } ServerSentEvents;
};

// The built-in pages (set while stopped): with JavascriptFiles a GET of qzvWebSockets.js (a
// browser client of this server), qzvWebSocketsFlash.js or qzvWebSocketsEventSource.js (its
// fallback scripts), with HTMLFiles of qzvWebSockets.html (a demonstration page), at any path,
// is answered with that page, "{%host%}", "{%port%}" and "{%ssl%}" in it replaced for the
// address the client reached. Other names go on to the plain HTTP handling.
struct TqzvWSServer_Options {
  bool JavascriptFiles = true;
  bool HTMLFiles = false;
};

// Forwarding of a plain HTTP request to another server, decided per request in
// OnBeforeForwardHTTP: Enabled sends the request (method, body, the headers that
// ForwardHeaderAllowed passes, X-Forwarded-For and X-Forwarded-Host) to URL, and its answer
// (code, passed headers, body) goes back to the client; a failed forward is answered with the
// forward's code, or 500. Document is the request's path.
struct TqzvWSServerForwardHTTP {
  bool Enabled = false;
  std::string Document;
  std::string URL;
  TqzvIdHTTPTLS_Options TLSOptions;
};

using TqzvWSBeforeForwardHTTPEvent =
    std::function<void(TqzvWSConnection* Connection, const TqzvWSHTTPRequestInfo& Request,
                       TqzvWSServerForwardHTTP& aForward)>;
// After a forwarded request: the answer sent back, and the failure's text ("" when none).
using TqzvWSAfterForwardHTTPEvent =
    std::function<void(TqzvWSConnection* Connection, const TqzvWSHTTPRequestInfo& Request,
                       const TqzvWSHTTPResponseInfo& Response, const std::string& Error)>;
// Before an uploaded file is stored: the field and the base name it will be stored under; the
// handler may change the name (it is reduced to a base name again) or refuse the file.
using TqzvWSUploadBeforeSaveEvent =
    std::function<void(TqzvWSConnection* Connection, const std::string& FieldName,
                       std::string& FileName, bool& Accept)>;
// While a multipart body is read (and stored): the octets so far and the declared total.
using TqzvWSUploadReadInputEvent =
    std::function<void(TqzvWSConnection* Connection, uint64_t Read, uint64_t Total)>;
// After an uploaded file was stored at Path.
using TqzvWSUploadAfterSaveEvent = std::function<void(
    TqzvWSConnection* Connection, const std::string& FieldName, const std::string& Path)>;

using TqzvWSAuthenticationEvent =
    std::function<void(TqzvWSConnection* Connection, const std::string& aUser,
                       const std::string& aPassword, bool& Authenticated)>;
using TqzvWSUnknownAuthenticationEvent = std::function<void(
    TqzvWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
    std::string& aUser, std::string& aPassword, bool& Authenticated)>;

using TqzvWSServerAcceptEvent = std::function<void(TqzvWSConnection* Connection, bool& Accept)>;

// An API object for the server (RegisterAPI): besides the connection events of connections
// without a subprotocol, it is offered every plain HTTP request that passed the access check,
// before static files and OnCommandGet / OnCommandOther. It answers by filling Response and
// returning true (ResponseNo, ContentType, ContentText, CustomHeaders); false lets the request
// go on. Runs on the request's thread; several at once for several requests.
class TqzvWSServerAPI : public TqzvWSComponent_Base {
 public:
  virtual bool ProcessHTTPRequest(TqzvWSConnection* Connection,
                                  const TqzvWSHTTPRequestInfo& Request,
                                  TqzvWSHTTPResponseInfo& Response) {
    return false;
  }
};

// The server component base: the open connections (the registry: list, cache by GUID,
// channel index, deferred release) and the dispatch of the connection events (notify mode,
// routing to subprotocol and API objects).
class TqzvWSComponent_Server {
 public:
  TqzvWSComponent_Server(const TqzvWSComponent_Server&) = delete;
  TqzvWSComponent_Server& operator=(const TqzvWSComponent_Server&) = delete;

  // The look-up settings (set while stopped): the cache keyed by GUID (CacheSize, GroupLevel),
  // the channel index used by channel broadcasts, and the deferred release of connections
  // that have gone (ConnectionsFree: kept until the release timer's next tick, every Interval
  // seconds, or Stop).
  TqzvWSOptimization_Options Optimizations() const { return FRegistry.Optimizations(); }
  void SetOptimizations(const TqzvWSOptimization_Options& value) {
    FRegistry.SetOptimizations(value);
  }
  TqzvWSServerRegistry& Registry() { return FRegistry; }

  // Subprotocol objects (not owned; set while stopped): the events of a connection whose
  // negotiated subprotocol a registered object serves (SubProtocolName, compared without
  // regard to case) go to every such object instead of the server's own events (its
  // disconnect to the first one only). A connection whose subprotocol no object serves, or
  // that has none, raises the server's own events; an API object, when registered, takes
  // those of the connections without a subprotocol (with RawMessages, the server's own
  // events fire as well), and a TqzvWSServerAPI also plain HTTP requests.
  void AddProtocolObject(TqzvWSComponent_Base* aObject) { FEvents.AddProtocolObject(aObject); }
  void RemoveProtocolObject(TqzvWSComponent_Base* aObject) {
    FEvents.RemoveProtocolObject(aObject);
  }
  void RegisterAPI(TqzvWSComponent_Base* aAPI) { FEvents.RegisterAPI(aAPI); }
  void UnRegisterAPI() { FEvents.UnRegisterAPI(); }
  // Where the connection events (OnConnect, OnDisconnect, OnMessage, OnBinary, OnFragmented,
  // OnError, OnException, and the subprotocol objects' events) run (set while stopped):
  // neNoSync (the default) on the thread that serves the connection; neAsynchronous queued to
  // the main thread (the application pumps ProcessMainThreadQueue); neSynchronous on the main
  // thread while the connection's thread waits. In the deferred modes a connection that ends
  // waits, before its socket goes, until the main thread has run what was queued for it; Stop
  // on the main thread runs the queue itself meanwhile (from another thread it needs the
  // application to keep pumping). The accept, handshake, unknown-protocol and heartbeat
  // events always run at once on their own thread. The release timer (ConnectionsFree) takes
  // the same mode.
  TwsNotifyEvent NotifyEvents() const { return FEvents.NotifyEvents(); }
  void SetNotifyEvents(TwsNotifyEvent value) { FEvents.SetNotifyEvents(value); }

 protected:
  TqzvWSComponent_Server() = default;
  ~TqzvWSComponent_Server() = default;

  // Connections whose opening exchange completed (its lock is the server's peer-list lock).
  TqzvWSServerRegistry FRegistry;
  // The connection events' dispatch and routing.
  TqzvWSServerEvents FEvents;
};

// The WebSocket and HTTP server (see the top of this file). The published class is
// TqzvWebSocketHTTPServer; TqzvWSServer_Indy_Base names this one as well.
class TqzvWSServer : public TqzvWSComponent_Server {
 public:
  TqzvWSServer();
  // Stops: every connection is closed and every thread joined.
  virtual ~TqzvWSServer();
  TqzvWSServer(const TqzvWSServer&) = delete;
  TqzvWSServer& operator=(const TqzvWSServer&) = delete;

  // --- settings (while stopped) ----------------------------------------------------------
  std::vector<platform::ListenBinding>& Bindings() { return FListener.Bindings(); }
  // The port listened on when there is no binding (80 by default); a binding names its own
  // port, 0 for the system's choice.
  uint16_t Port() const { return FPort.load(); }
  void SetPort(uint16_t value) { FPort = value; }
  void SetDefaultPort(uint16_t port) { SetPort(port); }
  // TCP keep-alive probes on every accepted socket (Enabled false; Time 7,200,000 ms of
  // idleness, then every Interval 1000 ms), set at accept.
  TqzvTCPKeepAlive TCPKeepAlive() const;
  void SetTCPKeepAlive(const TqzvTCPKeepAlive& value);
  // A bit-rate limit on each accepted socket, both directions (Enabled false, BitsPerSec).
  TqzvWSThrottle Throttle() const;
  void SetThrottle(const TqzvWSThrottle& value);
  // The traffic log (Enabled false, FileName): every accepted socket's plain bytes ("Recv " /
  // "Sent " lines, "Stat Connected." / "Stat Disconnected."), appended to FileName, with the
  // values of "Authorization:", "Proxy-Authorization:" and "passcode:" replaced by
  // "********" as in the client's log. A file that cannot be opened leaves that socket unlogged.
  TqzvWSLogFile LogFile() const;
  void SetLogFile(const TqzvWSLogFile& value);
  // The character set named in the Content-Type of text files served from DocumentRoot
  // ("utf-8"; "" names none).
  std::string Charset() const;
  void SetCharset(const std::string& value);
  // The outgoing queues each new connection gets (every level qmNone by default: writes go at
  // once). With a level set, WriteData and Ping from any thread append to the connection's
  // queue, and the thread that serves the connection sends it, level 0 first.
  TqzvWSQueueServer_Options QueueOptions() const;
  void SetQueueOptions(const TqzvWSQueueServer_Options& value);
  // The port the i-th binding listens on (the system's choice for port 0).
  // 0 while not listening. Any thread, also while a restart runs.
  uint16_t BoundPort(size_t i = 0) const;
  // The subprotocols spoken, comma-separated; a client offering others is refused.
  std::string Protocols() const;
  void SetProtocols(const std::string& value);
  // Allowed origin masks, comma-separated ("" allows all).
  std::string OriginsAllowed() const;
  void SetOriginsAllowed(const std::string& value);
  // A browser's Origin must name this server's own host and port (for a server that runs
  // commands: no other site's page may drive it).
  bool SameOriginOnly() const { return FSameOriginOnly.load(); }
  void SetSameOriginOnly(bool value) { FSameOriginOnly = value; }
  // Host names a request's Host may name, comma-separated masks ("" allows every host). A
  // numeric address is always allowed. With SameOriginOnly this keeps a page of another site
  // out after its name was made to resolve to this server (DNS rebinding): its Origin and Host
  // then agree, but name that site. Refused with 403.
  std::string HostsAllowed() const;
  void SetHostsAllowed(const std::string& value);
  // How long a new peer may take to send its whole first request (ms).
  int HandshakeTimeout() const { return FHandshakeTimeout.load(); }
  void SetHandshakeTimeout(int ms) { FHandshakeTimeout = ms; }
  // A socket write that cannot finish in this time fails and drops the peer (ms).
  int SendTimeout() const { return FSendTimeout.load(); }
  void SetSendTimeout(int ms) { FSendTimeout = ms; }
  // Octets that may wait for one peer that reads slower than it is written to (broadcasts,
  // writes by GUID); a peer whose queue passes it, or makes no progress for SendTimeout, is
  // dropped. Takes effect at the next start.
  size_t SendQueueLimit() const { return FSendQueueLimit.load(); }
  void SetSendQueueLimit(size_t bytes) { FSendQueueLimit = bytes; }
  // ThreadPool, or an IOHandlerType other than iohDefault, runs the connections on the reactor
  // and its worker pool (ThreadPoolOptions). Take effect at the next start.
  bool ThreadPool() const { return FThreadPool.load(); }
  void SetThreadPool(bool value) { FThreadPool = value; }
  TqzvWSThreadPool_Options& ThreadPoolOptions() { return FThreadPoolOptions; }
  TqzvWSIOHandler_Options& IOHandlerOptions() { return FIOHandlerOptions; }
  // The back end the listener runs now (or will at the next start).
  bool ReactorMode() const;
  // The IOHandlerType that servers created from now on start with (iohDefault unless set), so
  // that an application, or a test run, chooses the back end of every server in one place.
  static void SetDefaultIOHandlerType(TqzvWSIOHandlerType value);
  // Nagle's algorithm on accepted sockets; off by default.
  bool UseNagle() const { return FListener.UseNagle(); }
  void SetUseNagle(bool value) { FListener.SetUseNagle(value); }
  // 0: no limit; a peer beyond the limit is closed at once.
  int MaxConnections() const { return FListener.MaxConnections(); }
  void SetMaxConnections(int value) { FListener.SetMaxConnections(value); }
  uint64_t MaxMessageSize() const { return FMaxMessageSize.load(); }
  void SetMaxMessageSize(uint64_t value) { FMaxMessageSize = value; }
  // Octets that received messages being assembled may hold on all connections together (their
  // gathered frames, and a compressed message's inflated octets as they are produced; the first
  // MiB a connection holds is not counted): a message that would pass it fails its connection
  // with 1009 ("Message too big"). 0 (the default) means twice MaxMessageSize: room for one
  // message of the largest size, compressed, and for others beside it (an inflated message may
  // briefly take up to twice its size while its buffer grows). Set while stopped.
  uint64_t MessageBudget() const;
  void SetMessageBudget(uint64_t value) { FMessageBudgetSetting = value; }
  // Octets taken from the budget now (for tests and monitoring).
  uint64_t MessageBudgetUsed() const { return FMessageBudget->Used(); }
  // Static files are served from this folder for GET and HEAD ("" serves none). Only regular
  // files whose real path lies under the folder's real path are served.
  std::string DocumentRoot() const;
  void SetDocumentRoot(const std::string& value);
  // The largest body a plain HTTP request may declare; a larger one is answered with 413.
  uint64_t MaxHTTPBodySize() const { return FHTTP.MaxBodySize(); }
  void SetMaxHTTPBodySize(uint64_t value) { FHTTP.SetMaxBodySize(value); }
  // Compression extensions this server accepts (both off until enabled); copied per peer.
  TqzvWSExtensions& Extensions() { return FExtensions; }

  // --- events (set while stopped; they run on the peer's thread) ---------------------------
  // A socket was accepted, before anything is read from it: Accept false (it is true on
  // entry) closes it, reported through OnError as "Connection rejected by server.".
  TqzvWSServerAcceptEvent OnTCPConnect;
  // A write of another thread (a broadcast, a ping) failed on this connection: reported on
  // the connection's own thread before its OnDisconnect; the connection is closed.
  TqzvExceptionEvent OnException;
  // The frames of a fragmented message as they arrive (with FragmentedMessages frgOnlyFragmented
  // or frgAll, copied to each connection; frgOnlyBuffer, the default, delivers whole messages
  // only).
  TqzvWSFragmentedEvent OnFragmented;
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages.load(); }
  void SetFragmentedMessages(TwsFragmentedMessages value) { FFragmentedMessages = value; }
  TqzvWSConnectEvent OnConnect;
  TqzvWSDisconnectEvent OnDisconnect;

  TqzvWSMessageEvent OnMessage;
  TqzvWSBinaryEvent OnBinary;
  TqzvWSErrorEvent OnError;
  // The answer's lines before they are written; the handler may change them.
  TqzvWSHandshakeEvent OnHandshake;
  // A peer whose first bytes are not HTTP: accepted as raw TCP when the handler says so (its
  // bytes then arrive through OnBinary). Without a handler such peers are dropped.
  TqzvWSServerAcceptEvent OnUnknownProtocol;
  // Plain HTTP requests (not upgrades; a client that keeps its connection sends the next one on
  // it, with HandshakeTimeout for each): GET and HEAD requests not answered
  // by a static file reach OnCommandGet, others OnCommandOther. Without either handler and
  // without a document root, such requests are answered 426 Upgrade Required.
  TqzvWSHTTPCommandEvent OnCommandGet;
  TqzvWSHTTPCommandEvent OnCommandOther;
  // After the built-in user check (with its answer, which the handler may change), and as the
  // last resort of an upgrade no other method admitted (empty user and password).
  TqzvWSAuthenticationEvent OnAuthentication;
  // An upgrade's "Authorization" header of a scheme the server does not handle: the scheme and
  // the rest of the value; the handler fills user and password when it admits the peer.
  TqzvWSUnknownAuthenticationEvent OnUnknownAuthentication;
  TqzvWSAuthenticationServer_Options& Authentication() { return FAuth.Options(); }
  // The session ids of Authentication.Session, on the thread of the request concerned:
  // OnCreateSession before an id is issued (the handler may give one of its own: at least 16
  // characters of letters, digits, "-" and "_", else the server's own is kept); OnSessionStart
  // once it is issued; OnSessionEnd when it is used by its upgrade, expires, or is dropped for
  // a newer one (MaxSessions; Connection is the one that used or displaced it); OnInvalidSession
  // when an upgrade names an id that is not (or no longer) issued.
  std::function<void(TqzvWSConnection* Connection, std::string& SessionID)> OnCreateSession;
  std::function<void(TqzvWSConnection* Connection, const std::string& SessionID)> OnSessionStart;
  std::function<void(TqzvWSConnection* Connection, const std::string& SessionID)> OnSessionEnd;
  std::function<void(TqzvWSConnection* Connection, const std::string& SessionID)> OnInvalidSession;
  // A session id (Authentication.Session) is good for one upgrade within this time of its
  // issue (ms); an unused one is dropped then.
  int SessionLifetime() const { return FAuth.SessionLifetime(); }
  void SetSessionLifetime(int ms) { FAuth.SetSessionLifetime(ms); }
  // Session ids held at once (at least 1): issuing one more drops the oldest, so ids asked
  // for and never used cannot pile up.
  size_t MaxSessions() const { return FAuth.MaxSessions(); }
  void SetMaxSessions(size_t value) { FAuth.SetMaxSessions(value); }
  TqzvWSFallBack_Options& FallBack() { return FFallBack; }
  TqzvWSServer_Options& Options() { return FOptions; }
  // Subprotocol objects answering posts to "/qzv/protocol/<name>/<path>" (not owned; any
  // thread). An object being unregistered is waited for until no post on another thread is
  // inside its answer.
  void RegisterProtocol(TqzvWSProtocol_Server* object) { FProtocolObjects.Register(object); }
  void UnRegisterProtocol(TqzvWSProtocol_Server* object) { FProtocolObjects.UnRegister(object); }
  TqzvHTTPUploadFilesServer& HTTPUploadFiles() { return FHTTP.UploadFiles(); }
  // Before any other handling of a plain HTTP request (after its access check).
  TqzvWSBeforeForwardHTTPEvent OnBeforeForwardHTTP;
  TqzvWSAfterForwardHTTPEvent OnAfterForwardHTTP;
  TqzvWSUploadBeforeSaveEvent OnHTTPUploadBeforeSaveFile;
  TqzvWSUploadAfterSaveEvent OnHTTPUploadAfterSaveFile;
  TqzvWSUploadReadInputEvent OnHTTPUploadReadInput;
  // TLS on every accepted socket (wss:// and https://): the handshake runs on the peer's
  // thread before its first request is read, bounded by HandshakeTimeout. Start throws
  // EIdOSSLError when the certificate or key cannot be loaded.
  // The TLS context every accepted socket uses, made at Start: OnSSLGetHandler may supply one
  // (used as it is); otherwise it is made from SSLOptions, after OnSSLAfterCreateHandler has
  // seen and may have changed the settings taken from them. OnSSLALPNSelect, when set, chooses
  // the application protocol among those a client offers ("" or a name not offered: none); it
  // runs on the peer's thread during its handshake.
  std::function<void(TqzvWSServer* Sender,
                     std::shared_ptr<const platform::TlsContext>& aSSLHandler)>
      OnSSLGetHandler;
  std::function<void(TqzvWSServer* Sender, platform::TlsConfig& aSSLHandler)>
      OnSSLAfterCreateHandler;
  std::function<void(TqzvWSServer* Sender, const std::vector<std::string>& aProtocols,
                     std::string& aProtocol)>
      OnSSLALPNSelect;
  bool SSL() const { return FSSL; }
  void SetSSL(bool value) { FSSL = value; }
  TqzvWSSSLServer_Options& SSLOptions() { return FSSLOptions; }

  // Listening has started (Start, or a restart), or stopped; on the thread that did it, while
  // it holds the activation lock: the handler must not call Start or Stop (ReStart is fine).
  std::function<void()> OnStartup;
  std::function<void()> OnShutdown;
  // After each probe of the watchdog's monitor, on the watchdog's thread: whether the probe
  // got its 101 answer, or was turned away at MaxConnections (false: a restart follows).
  std::function<void(bool Answered)> OnMonitor;
  // Asked before each heartbeat ping of one connection; Handled true: the application keeps
  // it alive itself (no ping, no time-out) until the next heartbeat asks again. Runs on the
  // heartbeat timer's thread.
  TqzvWSBeforeHeartBeatEvent OnBeforeHeartBeat;

  // Heartbeat (set while stopped): every Interval seconds each open WebSocket connection is
  // pinged; with Timeout of 1 or more, a connection whose pongs stop is reported through
  // OnError with "HeartBeat Timeout exceeded." and closed with 1011 once Timeout seconds have
  // passed since its first unanswered ping (or its last ping, when Interval >= Timeout).
  // Raw TCP and legacy-draft peers have no ping and are left alone.
  TqzvWSHeartBeat_Options& HeartBeat() { return FSupervisor.HeartBeat(); }
  TqzvWSWatchDogServer_Options& WatchDog() { return FSupervisor.WatchDog(); }

  // The load-balancer link (qzvWebSocket_Server_LoadBalancer.h; set while stopped): with
  // Enabled, this server joins the fleet on the broker at every start and leaves it at every
  // stop; Broadcast then reaches the fleet's connections too, and WriteData a GUID that lives
  // on another instance.
  TqzvWSLoadBalancerServer_Options LoadBalancer() const;
  void SetLoadBalancer(const TqzvWSLoadBalancerServer_Options& value);
  // The link (its state, the instances it knows); it exists for the server's whole life.
  TqzvWSServerLoadBalancer& LoadBalancerLink() { return *FClientLoadBalancer; }
  // The link came up (subscribed and announced) / went down (also at a stop, on the stopping
  // thread); a failure of the link (the broker refused or could not be reached). On the link's
  // threads otherwise, never on a peer's.
  TqzvWSServerLoadBalancerEvent OnLoadBalancerConnect;
  TqzvWSServerLoadBalancerEvent OnLoadBalancerDisconnect;
  TqzvWSServerLoadBalancerErrorEvent OnLoadBalancerError;

  // --- operations -------------------------------------------------------------------------
  // Binds and starts accepting, and starts the timers; throws EIdSocketError when a binding
  // fails.
  void Start();
  // Stops the timers and accepting, closes every connection and joins every thread (a restart
  // in progress included). Not from an event.
  void Stop();
  // Stops listening (every connection closed) and listens again on the same ports, on a thread
  // of its own: returns at once, and may be called from an event or a timer. A binding on
  // port 0 keeps the port the system chose. A restart asked for while one runs, or after Stop,
  // is dropped. The listener stays down when binding fails then; the watchdog, when enabled,
  // tries again on its next tick.
  void ReStart();
  bool Active() const { return FListener.Active(); }
  // Listening sessions started so far (each Start or restart that bound counts one).
  uint64_t StartCount() const { return FStartCount.load(); }

  // Sends a text message to the open connections (those whose opening exchange has completed)
  // whose subprotocol is protocol ("" : those that negotiated none); exclude: a GUID left out.
  // Returns how many it reached. A peer whose write fails is dropped (and reported through
  // OnException on its own thread).
  size_t Broadcast(const std::string& text, const std::string& protocol = {},
                   const std::string& exclude = {});
  // The same with every filter: aChannel a comma list of channel names, Exclude and Include
  // comma lists of GUIDs (TqzvWSBroadcastFilter).
  size_t Broadcast(const std::string& aMessage, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& Exclude,
                   const std::string& Include);
  // Text (raw UTF-8 bytes to raw TCP peers) or binary message to the open connections that
  // pass the filter; returns how many it reached.
  size_t Broadcast(const std::string& text, const TqzvWSBroadcastFilter& filter);
  size_t BroadcastBinary(std::string_view data, const TqzvWSBroadcastFilter& filter = {});
  // A binary message, or one piece of a streamed one, to the connections that pass the
  // filters: aSize and aStreaming go to each connection's binary write (fragments of aSize
  // octets; stmFirst, stmContinue, stmLast: one message across several calls, each call one
  // frame). Event streams carry no binary and are not reached.
  size_t Broadcast(std::span<const uint8_t> aStream, const std::string& aChannel,
                   const std::string& aProtocol, const std::string& Exclude,
                   const std::string& Include, int32_t aSize = 0,
                   TwsStreaming aStreaming = TwsStreaming::stmNone);
  // Sends to the connection with this GUID; false when there is none open, or the write
  // failed (then the connection is closed and its own thread reports OnError).
  bool WriteData(const std::string& guid, const std::string& text);
  bool WriteData(const std::string& aGuid, std::span<const uint8_t> aStream, int32_t aSize = 0,
                 TwsStreaming aStreaming = TwsStreaming::stmNone);
  // The open connection with this GUID, held until the returned reference is let go (its
  // peer's thread waits for that before the connection ends: hold it briefly); null when
  // there is none. Through the connection cache (Optimizations.Connections).
  TqzvWSServerConnectionRef GetConnectionByGuid(const std::string& aGuid);
  // The Index-th open connection, held the same way; null when Index is not below Count.
  TqzvWSServerConnectionRef GetConnectionByIndex(size_t Index);
  size_t Count() { return FRegistry.Count(); }
  // Every open connection, each held until UnLockList (or the list's end): an application
  // enumerates them between the two. Accepts and other writers go on meanwhile; a connection
  // that ends waits to be freed until the list is let go.
  TqzvWSServerRefs LockList() { return FRegistry.TakeAll(); }
  void UnLockList(TqzvWSServerRefs& aList) { aList.Release(); }
  // Subscribes or unsubscribes the open connection with this GUID; false when there is none.
  bool Subscribe(const std::string& guid, const std::string& channel);
  bool UnSubscribe(const std::string& guid, const std::string& channel);
  // Pings every open WebSocket connection (the heartbeat's step); an empty text becomes the
  // local time as yyyymmddhhnnsszzz.
  void Ping(const std::string& text = {});
  void DisconnectAll();
  // Starts the close handshake with aCode on every open RFC 6455 connection (other peers are
  // left to Stop); each peer's end follows as usual. Any thread.
  void CloseAll(int32_t aCode);
  size_t ConnectionCount() { return FRegistry.Count(); }

 private:
  using Peer = TqzvWSServerPeer;
  using PeerPtr = TqzvWSServerPeerPtr;

  // One accepted connection's life (qzvWebSocket_Server_Backend.h): Begin (handshake,
  // registration, OnConnect), passes over its input, End (deregistration, OnDisconnect), driven
  // by the back end the listener runs.
  using Session = TqzvWSServerSession;
  bool Begin(platform::TcpContext& context, Session& s);
  // One pass: wait (or, with wait false, only look) for input, then decode what arrived. False
  // when the connection is over. *more: input was there to decode.
  bool Pass(platform::TcpContext& context, Session& s, bool wait, bool* more);
  void End(platform::TcpContext& context, Session& s);
  // The back end of the listener's present mode.
  TqzvWSServerBackend& Backend();
  // Reads the first request; true when the connection is open for frames (or raw TCP).
  bool Handshake(platform::TcpContext& context, TqzvWSConnectionServer& conn);
  void Refuse(platform::TcpContext& context, const std::string& answer);
  // The 401 answer of an upgrade or event stream that the admission check refused (its
  // challenge lines), then "Authentication Denied".
  [[noreturn]] void DenyAuthentication(platform::TcpContext& context,
                                       const std::vector<std::string>& challenge);
  // The HTTP responder's way back to the facade: the built-in pages and the API object.
  TqzvWSServerHTTPHost HTTPHost();
  // The built-in answers (qzvWebSocket_Server_Pages.cpp): whether a request needs the plain
  // HTTP handling for a page or a subprotocol post; a page's whole answer, or nothing when the
  // request is no page request; a subprotocol post's answer; the Flash policy, after which
  // the connection ends.
  bool BuiltInHTTPRequest(const std::vector<std::string>& lines);
  TqzvWSPageSettings PageSettings() const;
  std::optional<std::string> PageAnswer(TqzvWSConnectionServer& conn,
                                        const TqzvWSHTTPRequestInfo& request, bool keepAlive);
  std::string ProtocolPostAnswer(TqzvWSConnectionServer& conn, const TqzvWSHTTPRequestInfo& request,
                                 bool keepAlive);
  void ServeFlashPolicy(platform::TcpContext& context, TqzvWSConnectionServer& conn,
                        const std::function<int()>& leftMs);
  // The accept step: OnTCPConnect, and the settings each new connection takes (events,
  // FragmentedMessages). Throws "Connection rejected by server." when the handler refuses.
  void AcceptConnection(TqzvWSConnectionServer& conn);
  // A connection whose authentication set a close code other than 1000 is closed with it now.
  void CloseAfterHandshake(TqzvWSConnectionServer& conn);
  // A write of another thread failed on conn: kept for its own thread, which reports it
  // (ReportWriteFailure, before OnDisconnect); the socket is closed, waking that thread.
  void WriteFailed(TqzvWSConnectionServer& conn, const std::exception& e, bool asError = false);
  void ReportWriteFailure(TqzvWSConnectionServer& conn);
  // Runs fn, which notifies an event of conn through FEvents; in a deferred mode, conn is kept
  // (and its thread waits) until the main thread has run what fn queued.
  void Notify(TqzvWSConnection* conn, const std::function<void()>& fn);
  // The connection's thread, before its context goes: until its queued notifications ran.
  void WaitNotified(TqzvWSConnectionServer& conn);
  // work on this thread; on the main thread in a deferred mode, on a helper thread while this
  // one runs the main-thread queue (work may wait for notifications queued there).
  void RunWhilePumping(const std::function<void()>& work);
  // A connection that has gone, after its disconnect event: to the deferred release.
  void Retire(std::shared_ptr<TqzvWSConnectionServer> conn);
  bool WriteTo(Peer& peer, const std::function<void(TqzvWSConnectionServer&)>& write);
  size_t DoBroadcast(const TqzvWSBroadcastFilter& filter,
                     const std::function<void(TqzvWSConnectionServer&)>& write);
  // What the load-balancer link hands in from the fleet: a broadcast or a write for this
  // instance's own connections only (never handed over again).
  friend class TqzvWSServerLoadBalancer;
  size_t BroadcastHere(const std::string& data, bool binary, const TqzvWSBroadcastFilter& filter,
                       int32_t aSize, TwsStreaming aStreaming);
  bool WriteHere(const std::string& guid, const std::string& data, bool binary, int32_t aSize,
                 TwsStreaming aStreaming);
  // The addresses the link announces (under the supervisor's activation lock, while
  // listening).
  std::vector<std::string> LoadBalancerBindings(const TqzvWSLoadBalancerServer_Options& options);
  // Listening (the listener, its TLS layer, the registry's release timer, the load-balancer
  // link), brought up and down by the supervisor under its activation lock.
  void StartListening();
  void StopListening();
  // The supervisor's way back to the facade: the listener brought up and down, probed.
  TqzvWSServerSupervisorHost SupervisorHost();
  static uint16_t LocalPortOf(platform::ByteStream& stream);
  std::string MonitorToken() const;

  std::atomic<uint64_t> FStartCount{0};

  // The I/O back ends (stateless) and the steps they drive; they outlive the listener that
  // calls them.
  TqzvWSServerSessionDriver FDriver;
  TqzvWSServerThreadBackend FThreadBackend{FDriver};
  TqzvWSServerReactorBackend FReactorBackend{FDriver};
  platform::TcpListener FListener;
  TqzvWSExtensions FExtensions;
  // Taken under the supervisor's activation lock (start, stop), else alone.
  mutable TqzvMutex FSettingsLock;
  std::string FProtocols QZV_GUARDED_BY(FSettingsLock);
  std::string FOriginsAllowed QZV_GUARDED_BY(FSettingsLock);
  std::string FHostsAllowed QZV_GUARDED_BY(FSettingsLock);
  std::string FMonitorToken QZV_GUARDED_BY(FSettingsLock);  // set while listening
  TqzvWSQueueServer_Options FQueueOptions QZV_GUARDED_BY(FSettingsLock);
  TqzvTCPKeepAlive FTCPKeepAlive QZV_GUARDED_BY(FSettingsLock);
  TqzvWSThrottle FThrottle QZV_GUARDED_BY(FSettingsLock);
  TqzvWSLogFile FLogFile QZV_GUARDED_BY(FSettingsLock);
  std::atomic<uint16_t> FPort{80};
  // The listener's, while listening.
  std::vector<uint16_t> FBoundPorts QZV_GUARDED_BY(FSettingsLock);
  std::atomic<bool> FSameOriginOnly{false};
  std::atomic<int> FHandshakeTimeout{10000};
  std::atomic<int> FSendTimeout{10000};
  std::atomic<size_t> FSendQueueLimit{8 * 1024 * 1024};
  std::atomic<bool> FThreadPool{false};
  TqzvWSThreadPool_Options FThreadPoolOptions;
  TqzvWSIOHandler_Options FIOHandlerOptions;
  std::atomic<uint64_t> FMaxMessageSize{256ull << 20};
  std::atomic<uint64_t> FMessageBudgetSetting{0};
  // Shared by every connection's reading thread; its limit is set at each start.
  std::shared_ptr<TqzvWSMessageBudget> FMessageBudget =
      std::make_shared<TqzvWSMessageBudget>(512ull << 20);
  TqzvWSFallBack_Options FFallBack;
  TqzvWSServer_Options FOptions;
  bool FSSL = false;  // set while stopped
  TqzvWSSSLServer_Options FSSLOptions;

  std::atomic<TwsFragmentedMessages> FFragmentedMessages{TwsFragmentedMessages::frgOnlyBuffer};
  TqzvWSServerProtocolList FProtocolObjects{*this};
  // The admission check and the session ids it issues.
  TqzvWSServerAuth FAuth{*this};
  // Server-sent events and the XHR posts to them.
  TqzvWSServerEventStreams FEventStreams;
  // The answers to plain HTTP requests (static files, uploads, forwarding, pages).
  TqzvWSServerHTTP FHTTP;
  TqzvWSLoadBalancerServer_Options FLoadBalancer QZV_GUARDED_BY(FSettingsLock);
  // Start, stop, restart, heartbeat and watchdog; its threads call into the members above
  // (Stop joins them all).
  TqzvWSServerSupervisor FSupervisor;
  // Last, so that it goes first: its threads call into the members above.
  std::unique_ptr<TqzvWSServerLoadBalancer> FClientLoadBalancer =
      std::make_unique<TqzvWSServerLoadBalancer>(*this);
};

// The names of the server's class chain: TqzvWebSocketHTTPServer (the published component)
// -> TqzvWSHTTPServer -> TqzvWSServer_Indy_Base (= TqzvWSServer, which holds the behaviour)
// -> TqzvWSComponent_Server.
using TqzvWSServer_Indy_Base = TqzvWSServer;
class TqzvWSHTTPServer : public TqzvWSServer {};
class TqzvWebSocketHTTPServer : public TqzvWSHTTPServer {};

}  // namespace qzv
