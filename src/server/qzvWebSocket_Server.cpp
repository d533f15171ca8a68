#include "qzvWebSocket_Server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvPlatform_Socket.h"
#include "qzvWebSocket_Codec.h"
#include "qzvWebSocket_Handshake.h"
#include "qzvWebSocket_Messages.h"
#include "qzvWebSocket_Server_Handshake.h"
#include "qzvWebSocket_Server_Tokens.h"

namespace qzv {

namespace {

using Clock = std::chrono::steady_clock;
using enum TwsTransport;

constexpr const char* kHeartBeatTimeoutText = "HeartBeat Timeout exceeded.";
constexpr int32_t kHeartBeatCloseCode = 1011;

// Whether the comma list (white space around names ignored) holds name, without regard to case.
bool ListHolds(std::string_view list, std::string_view name) {
  for (std::string_view item : SplitCommaList(list))
    if (SameTextIgnoreCase(TrimText(item), name)) return true;
  return false;
}

// The local time as yyyymmddhhnnsszzz.
std::string HeartBeatText() {
  return TimeStampText(std::chrono::system_clock::now());
}

constexpr const char* kAuthenticationDenied = "Authentication Denied";

// The request line's target ("GET <target> HTTP/1.1").
std::string RequestTarget(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  const std::string_view l = lines[0];
  const size_t a = l.find(' '), b = l.rfind(' ');
  return a == std::string_view::npos || b <= a ? std::string()
                                               : std::string(l.substr(a + 1, b - a - 1));
}

bool IsUpgradeRequest(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (StartsTextIgnoreCase(l, "Upgrade:") && ContainsTextIgnoreCase(l, "websocket")) return true;
  return false;
}

}  // namespace

TqzvWSConnectionServer::TqzvWSConnectionServer(platform::TcpContext& context, TqzvWSServer& server)
    : TqzvWSConnection_Indy(&context.Connection()), FContext(context), FServer(server) {
  SetMasked(false);
  // Owned by the server (shared pointers): no component's FreeConnection deletes it.
  SetFreed(true);
}

TqzvWSConnectionServer::~TqzvWSConnectionServer() {
  if (FThrottler || FLogFile) FContext.Connection().SetIntercept(nullptr);
}

void TqzvWSConnectionServer::SendResponseHTTP(std::string_view aContent,
                                              std::string_view aContentType) {
  const TwsTransport t = Transport();
  if (t == trpRFC6455 || t == trpHixie76 || t == trpSSE)
    throw TqzvWSException("SendResponseHTTP: not on a WebSocket or event-stream connection");
  WriteRaw(HTTPContentResponse(200, "OK", aContentType, aContent));
  FAnsweredHTTP = true;
}

void TqzvWSConnectionServer::Subscribe(const std::string& channel) {
  FServer.Registry().Subscribe(*this, channel);
}

void TqzvWSConnectionServer::UnSubscribe(const std::string& channel) {
  FServer.Registry().UnSubscribe(*this, channel);
}

void TqzvWSConnectionServer::BeginNotify() {
  std::lock_guard g(FNotifyLock);
  ++FPendingNotify;
}

void TqzvWSConnectionServer::EndNotify() {
  {
    std::lock_guard g(FNotifyLock);
    --FPendingNotify;
  }
  FNotified.notify_all();
}

void TqzvWSConnectionServer::WaitNotified() {
  TqzvUniqueLock l(FNotifyLock);
  while (FPendingNotify != 0) l.Wait(FNotified);
}

bool TqzvWSConnectionServer::AddSubscription(const std::string& channel) {
  std::lock_guard g(FSubscriptionsLock);
  for (const auto& c : FSubscriptions)
    if (SameTextIgnoreCase(c, channel)) return false;
  FSubscriptions.push_back(channel);
  return true;
}

bool TqzvWSConnectionServer::RemoveSubscription(const std::string& channel) {
  std::lock_guard g(FSubscriptionsLock);
  return std::erase_if(FSubscriptions,
                       [&](const std::string& c) { return SameTextIgnoreCase(c, channel); }) != 0;
}

bool TqzvWSConnectionServer::Subscribed(std::string_view channels) const {
  if (TrimText(channels).empty()) return true;
  std::lock_guard g(FSubscriptionsLock);
  for (const auto& c : FSubscriptions)
    if (ListHolds(channels, c)) return true;
  return false;
}

std::vector<std::string> TqzvWSConnectionServer::Subscriptions() const {
  std::lock_guard g(FSubscriptionsLock);
  return FSubscriptions;
}

namespace {
std::atomic<TqzvWSIOHandlerType> gDefaultIOHandlerType{TqzvWSIOHandlerType::iohDefault};
}  // namespace

TqzvWSServer::TqzvWSServer()
    : FEventStreams(
          *this, FRegistry,
          [this](TqzvWSConnectionServer& c, const std::string& t) {
            Notify(&c, [&] { FEvents.DoNotifyMessage(&c, t); });
          },
          [this](TqzvWSConnectionServer& c, const std::string& e) {
            Notify(&c, [&] { FEvents.NotifyError(&c, e); });
          }),
      FHTTP(*this, FAuth, FEventStreams, HTTPHost()),
      FSupervisor(*this, SupervisorHost()) {
  FIOHandlerOptions.IOHandlerType = gDefaultIOHandlerType.load();
  // The application's handlers are read when an event comes (they are set while stopped).
  FEvents.OnConnect = [this](TqzvWSConnection* c) {
    if (OnConnect) OnConnect(c);
  };
  FEvents.OnDisconnect = [this](TqzvWSConnection* c, int32_t code) {
    if (OnDisconnect) OnDisconnect(c, code);
  };
  FEvents.OnMessage = [this](TqzvWSConnection* c, const std::string& t) {
    if (OnMessage) OnMessage(c, t);
  };
  FEvents.OnBinary = [this](TqzvWSConnection* c, const std::string& d) {
    if (OnBinary) OnBinary(c, d);
  };
  FEvents.OnFragmented = [this](TqzvWSConnection* c, const std::string& d, TOpcode op, bool more) {
    if (OnFragmented) OnFragmented(c, d, op, more);
  };
  FEvents.OnError = [this](TqzvWSConnection* c, const std::string& e) {
    if (OnError) OnError(c, e);
  };
  FEvents.OnException = [this](TqzvWSConnection* c, const std::exception& e) {
    if (OnException) OnException(c, e);
  };
  FExtensions.SetMode(TwsApplicationMode::appServer);
  // Small messages and the tail of large ones go out at once, not after the peer's delayed
  // acknowledgement.
  FListener.SetUseNagle(false);
  FDriver.Begin = [this](platform::TcpContext& c, Session& s) { return Begin(c, s); };
  FDriver.Pass = [this](platform::TcpContext& c, Session& s, bool wait, bool* more) {
    return Pass(c, s, wait, more);
  };
  FDriver.End = [this](platform::TcpContext& c, Session& s) { End(c, s); };
  // The back end chosen at the start (SetReactorWorkers) drives every connection.
  FListener.OnConnect = [this](platform::TcpContext& c) { Backend().Connected(c); };
  FListener.OnExecute = [this](platform::TcpContext& c) { Backend().Execute(c); };
  FListener.OnStep = [this](platform::TcpContext& c) { return Backend().Step(c); };
  // What the platform reports for a connection (a TLS accept that failed, a socket error the
  // serving steps did not catch) goes down the exception path, with the connection when the
  // context has one by then.
  FListener.OnException = [this](platform::TcpContext& c, const std::exception& e) {
    Session* s = TqzvWSServerBackend::SessionOf(c);
    TqzvWSConnectionServer* conn = s ? s->conn.get() : nullptr;
    try {
      if (conn)
        Notify(conn, [&] { FEvents.NotifyException(conn, e.what(), CopyException(e)); });
      else
        FEvents.DoNotifyException(e.what(), &e);
    } catch (const std::exception&) {
      // A failing handler changes nothing: the connection ends anyway.
    }
  };
  FListener.OnDisconnect = [this](platform::TcpContext& c) { Backend().Disconnected(c); };
}

void TqzvWSServer::SetDefaultIOHandlerType(TqzvWSIOHandlerType value) {
  gDefaultIOHandlerType = value;
}

TqzvWSServerBackend& TqzvWSServer::Backend() {
  if (FListener.ReactorMode()) return FReactorBackend;
  return FThreadBackend;
}

bool TqzvWSServer::ReactorMode() const {
  return FThreadPool.load() || FIOHandlerOptions.IOHandlerType != TqzvWSIOHandlerType::iohDefault;
}

TqzvWSServer::~TqzvWSServer() {
  Stop();
  // The queued notifications name connections that the queued tokens keep: the lists go
  // first, then the tokens.
  FEvents.Shutdown();
  CancelMainThreadMethods(this);
}

uint16_t TqzvWSServer::BoundPort(size_t i) const {
  std::lock_guard g(FSettingsLock);
  return i < FBoundPorts.size() ? FBoundPorts[i] : 0;
}

std::string TqzvWSServer::MonitorToken() const {
  std::lock_guard g(FSettingsLock);
  return FMonitorToken;
}

std::string TqzvWSServer::Protocols() const {
  std::lock_guard g(FSettingsLock);
  return FProtocols;
}

void TqzvWSServer::SetProtocols(const std::string& value) {
  std::lock_guard g(FSettingsLock);
  FProtocols = value;
}

std::string TqzvWSServer::OriginsAllowed() const {
  std::lock_guard g(FSettingsLock);
  return FOriginsAllowed;
}

void TqzvWSServer::SetOriginsAllowed(const std::string& value) {
  std::lock_guard g(FSettingsLock);
  FOriginsAllowed = value;
}

std::string TqzvWSServer::HostsAllowed() const {
  std::lock_guard g(FSettingsLock);
  return FHostsAllowed;
}

void TqzvWSServer::SetHostsAllowed(const std::string& value) {
  std::lock_guard g(FSettingsLock);
  FHostsAllowed = value;
}

uint64_t TqzvWSServer::MessageBudget() const {
  const uint64_t set = FMessageBudgetSetting.load();
  if (set != 0) return set;
  const uint64_t max = std::min(FMaxMessageSize.load(), kWSMaxMessageSizeLimit);
  return 2 * max;
}

void TqzvWSServer::StartListening() {
  if (FListener.Active()) return;
  FMessageBudget->SetLimit(MessageBudget());
  {
    std::lock_guard g(FSettingsLock);
    FMonitorToken = NewGuidText();
  }
  if (FSSL) {
    platform::TlsConfig config;
    config.role = platform::TlsRole::Server;
    config.version = FSSLOptions.Version;
    config.certFile = FSSLOptions.CertFile;
    config.keyFile = FSSLOptions.KeyFile;
    config.cipherList = FSSLOptions.CipherList;
    config.verifyDepth = FSSLOptions.VerifyDepth;
    if (!FSSLOptions.Password.empty())
      config.password = [password = FSSLOptions.Password] { return password; };
    config.verifyPeer = FSSLOptions.VerifyCertificate;
    if (FSSLOptions.VerifyCertificate) {
      config.caFile = FSSLOptions.RootCertFile;
      config.clientCertMode = FSSLOptions.VerifyCertificate_Options.FailIfNoCertificate
                                  ? platform::TlsClientCertMode::Require
                                  : platform::TlsClientCertMode::Request;
      config.verifyClientOnce = FSSLOptions.VerifyCertificate_Options.VerifyClientOnce;
    }
    if (OnSSLALPNSelect) {
      config.alpnSelect = [this](const std::vector<std::string>& offered) {
        std::string chosen;
        OnSSLALPNSelect(this, offered, chosen);
        return chosen;
      };
    }
    // One context for every accepted socket; each peer's handshake runs on its own thread.
    std::shared_ptr<const platform::TlsContext> context;
    if (OnSSLGetHandler) OnSSLGetHandler(this, context);
    if (!context) {
      if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, config);
      context = std::make_shared<const platform::TlsContext>(std::move(config));
    }
    const uint16_t sslPort = FSSLOptions.Port;
    FListener.SetAcceptLayer(
        [this, context, sslPort](platform::ByteStreamPtr lower, platform::TcpContext&) {
          if (!TqzvWSServerSupervisor::TlsOnPort(sslPort, LocalPortOf(*lower))) return lower;
          auto tls = std::make_unique<platform::TlsStream>(std::move(lower), context);
          tls->Handshake(FHandshakeTimeout.load());
          return platform::ByteStreamPtr(std::move(tls));
        });
  } else {
    FListener.SetAcceptLayer(nullptr);
  }
  FListener.SetSendQueueLimit(FSendQueueLimit.load());
  if (ReactorMode()) {
    const int pool = std::max(1, FThreadPoolOptions.PoolSize);
    const int max = FThreadPoolOptions.MaxThreads;
    FListener.SetReactorWorkers(static_cast<size_t>(max > 0 ? std::min(pool, max) : pool));
  } else {
    FListener.SetReactorWorkers(0);
  }
  // Port is the listening port when there is no binding; a binding's own port 0 stays the
  // system's choice.
  FListener.SetDefaultPort(FListener.Bindings().empty() ? FPort.load() : 0);
  FListener.SetActive(true);
  {
    std::lock_guard g(FSettingsLock);
    FBoundPorts.clear();
    for (size_t i = 0; i < std::max<size_t>(1, FListener.Bindings().size()); ++i)
      FBoundPorts.push_back(FListener.BoundPort(i));
  }
  ++FStartCount;
  FRegistry.StartRelease(FEvents.NotifyEvents());
  if (OnStartup) OnStartup();
  if (const auto lb = LoadBalancer(); lb.Enabled())
    FClientLoadBalancer->Activate(lb, LoadBalancerBindings(lb));
}

void TqzvWSServer::StopListening() {
  // The fleet hears "leave" before the connections close, so that their clients are not sent
  // back here.
  FClientLoadBalancer->Deactivate();
  // Closing every socket ends every peer's loop; the listener joins their threads.
  if (!FListener.Active()) {
    FRegistry.StopRelease();
    return;
  }
  FListener.SetActive(false);
  FRegistry.StopRelease();  // after the peers' threads: they park what they free
  {
    std::lock_guard g(FSettingsLock);
    FMonitorToken.clear();
    FBoundPorts.clear();
  }
  if (OnShutdown) OnShutdown();
}

TqzvWSServerSupervisorHost TqzvWSServer::SupervisorHost() {
  TqzvWSServerSupervisorHost h;
  h.Listen = [this] { StartListening(); };
  h.Unlisten = [this] { StopListening(); };
  h.KeepChosenPorts = [this] {
    auto& bindings = FListener.Bindings();
    for (size_t i = 0; i < bindings.size(); ++i)
      if (FListener.Active() && bindings[i].port == 0) bindings[i].port = FListener.BoundPort(i);
  };
  h.Listening = [this] { return FListener.Active(); };
  h.ProbeTarget = [this]() -> std::optional<platform::ConnectOptions> {
    if (!FListener.Active()) return std::nullopt;
    platform::ConnectOptions o;
    const auto& bindings = FListener.Bindings();
    o.host = bindings.empty() ? std::string() : bindings[0].ip;
    o.ipVersion = bindings.empty() ? platform::TIdIPVersion::Id_IPv4 : bindings[0].ipVersion;
    o.port = BoundPort(0);
    return o;
  };
  h.MonitorToken = [this] { return MonitorToken(); };
  h.AtConnectionLimit = [this] {
    const int max = FListener.MaxConnections();
    return max > 0 && FListener.ContextCount() >= static_cast<size_t>(max);
  };
  return h;
}

void TqzvWSServer::Start() {
  FSupervisor.Start();
}

void TqzvWSServer::Stop() {
  RunWhilePumping([this] { FSupervisor.Stop(); });
}

void TqzvWSServer::ReStart() {
  FSupervisor.ReStart();
}

void TqzvWSServer::RunWhilePumping(const std::function<void()>& work) {
  if (FEvents.NotifyEvents() == TwsNotifyEvent::neNoSync || !IsMainThread()) {
    work();
    return;
  }
  // The connections that end wait for what they queued to the main thread, which is this
  // one: it runs the queue until the work is done (the helper's last post wakes it).
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread helper([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    QueueMethod([] {}, this);
  });
  while (!done.load()) {
    try {
      ProcessMainThreadQueue(60000);
    } catch (...) {
      // A handler's failure does not stop the stop.
    }
  }
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

void TqzvWSServer::Notify(TqzvWSConnection* conn, const std::function<void()>& fn) {
  if (FEvents.NotifyEvents() == TwsNotifyEvent::neNoSync || !conn) {
    fn();
    return;
  }
  // The token keeps the connection, and its thread waiting, until the main thread has run
  // everything queued before it (the queue runs in order); dropped unrun, it lets go as well.
  auto& c = static_cast<TqzvWSConnectionServer&>(*conn);
  struct Token {
    explicit Token(std::shared_ptr<TqzvWSConnectionServer> conn) : c(std::move(conn)) {
      c->BeginNotify();
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { c->EndNotify(); }
    std::shared_ptr<TqzvWSConnectionServer> c;
  };
  auto token = std::make_shared<Token>(c.shared_from_this());
  struct Post {
    TqzvWSServer* server;
    std::shared_ptr<Token>& token;
    ~Post() {
      QueueMethod([t = std::move(token)] {}, server);
    }
  } post{this, token};
  fn();
}

void TqzvWSServer::WaitNotified(TqzvWSConnectionServer& conn) {
  conn.WaitNotified();
}

void TqzvWSServer::Refuse(platform::TcpContext& context, const std::string& answer) {
  TqzvWSServerHTTP::Answer(context, answer);
}

std::string TqzvWSServer::Charset() const {
  return FHTTP.Charset();
}

void TqzvWSServer::SetCharset(const std::string& value) {
  FHTTP.SetCharset(value);
}

std::string TqzvWSServer::DocumentRoot() const {
  return FHTTP.DocumentRoot();
}

void TqzvWSServer::SetDocumentRoot(const std::string& value) {
  FHTTP.SetDocumentRoot(value);
}

TqzvWSServerHTTPHost TqzvWSServer::HTTPHost() {
  TqzvWSServerHTTPHost h;
  h.PageAnswer = [this](TqzvWSConnectionServer& conn, const TqzvWSHTTPRequestInfo& request,
                        bool keepAlive) { return PageAnswer(conn, request, keepAlive); };
  h.ProtocolPostAnswer = [this](TqzvWSConnectionServer& conn, const TqzvWSHTTPRequestInfo& request,
                                bool keepAlive) {
    return ProtocolPostAnswer(conn, request, keepAlive);
  };
  h.API = [this] { return FEvents.API(); };
  return h;
}

TqzvWSQueueServer_Options TqzvWSServer::QueueOptions() const {
  std::lock_guard g(FSettingsLock);
  return FQueueOptions;
}

void TqzvWSServer::SetQueueOptions(const TqzvWSQueueServer_Options& value) {
  std::lock_guard g(FSettingsLock);
  FQueueOptions.Assign(value);
}

TqzvWSThrottle TqzvWSServer::Throttle() const {
  std::lock_guard g(FSettingsLock);
  return FThrottle;
}

void TqzvWSServer::SetThrottle(const TqzvWSThrottle& value) {
  std::lock_guard g(FSettingsLock);
  FThrottle.Assign(value);
}

TqzvWSLogFile TqzvWSServer::LogFile() const {
  std::lock_guard g(FSettingsLock);
  return FLogFile;
}

void TqzvWSServer::SetLogFile(const TqzvWSLogFile& value) {
  std::lock_guard g(FSettingsLock);
  FLogFile.Assign(value);
}

TqzvTCPKeepAlive TqzvWSServer::TCPKeepAlive() const {
  std::lock_guard g(FSettingsLock);
  return FTCPKeepAlive;
}

void TqzvWSServer::SetTCPKeepAlive(const TqzvTCPKeepAlive& value) {
  std::lock_guard g(FSettingsLock);
  FTCPKeepAlive.Assign(value);
}

void TqzvWSServer::DenyAuthentication(platform::TcpContext& context,
                                      const std::vector<std::string>& challenge) {
  Refuse(context, TqzvWSServerAuth::RefusalText(challenge));
  throw TqzvWSException(kAuthenticationDenied);
}

bool TqzvWSServer::Handshake(platform::TcpContext& context, TqzvWSConnectionServer& conn) {
  platform::IOHandler& h = context.Connection();
  auto deadline = Clock::now() + std::chrono::milliseconds(FHandshakeTimeout.load());
  auto left = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  TqzvWSHandshakeReader reader;
  TqzvWSFirstBytes kind = TqzvWSFirstBytes::fbUndecided;
  // One pass per request: plain HTTP requests on a kept-alive connection come back here, each
  // with the whole handshake time for itself.
  for (bool first = true;; first = false) {
    reader = TqzvWSHandshakeReader(kMaxRequestHeaderBytes);
    reader.SetRequestMode();
    if (!first) {
      deadline = Clock::now() + std::chrono::milliseconds(FHandshakeTimeout.load());
      kind = TqzvWSFirstBytes::fbUndecided;
      // Each request proves itself: what an earlier one on this connection proved does not
      // carry over (a proxy may pool the requests of several clients on one connection).
      conn.FAuthenticated = false;
      conn.FAuthType = TwsAuthentication::authNone;
      conn.FUser.clear();
      conn.FPassword.clear();
    }
    for (;;) {
      if (kind == TqzvWSFirstBytes::fbUndecided) {
        // Only the first bytes decide, so only a bounded look at them is copied.
        const std::string seen = h.PeekInputBuffer(kMaxRequestLineBytes + 16);
        if (!seen.empty()) kind = ClassifyFirstBytes(seen);
        if (kind == TqzvWSFirstBytes::fbUndecided && seen.size() > kMaxRequestLineBytes)
          kind = TqzvWSFirstBytes::fbHTTP;  // a method that long is an over-long request line
      }
      if (kind == TqzvWSFirstBytes::fbOther) {
        if (!first) {
          Refuse(context, RefusalText({400, {}, {}}));
          return false;  // only a new connection may be raw TCP
        }
        if (FFallBack.Flash.Enabled) {
          const TqzvWSPolicyProbe policy = ProbePolicyRequest(h.PeekInputBuffer(256));
          if (policy == TqzvWSPolicyProbe::ppPolicy) {
            ServeFlashPolicy(context, conn, left);
            return false;
          }
          if (policy == TqzvWSPolicyProbe::ppUndecided && left() > 0) {
            h.CheckForDataOnSource(left());
            h.CheckForDisconnect(true, true);
            continue;
          }
        }
        conn.SetTransport(trpTCP);
        bool accept = false;
        if (OnUnknownProtocol) OnUnknownProtocol(&conn, accept);
        if (!accept) return false;
        conn.SetEnabled(true);
        return true;
      }
      if (kind == TqzvWSFirstBytes::fbHTTP) {
        // The reader takes the bytes of the header block out of the input buffer as they come
        // (each arrival is looked at once), and leaves what follows it (a body, frames).
        h.ConsumeBuffered([&](std::string_view bytes) { return reader.Feed(bytes); });
        if (reader.Status() != 0) {
          Refuse(context, RefusalText({reader.Status(), {}, {}}));
          return false;
        }
        if (reader.Complete()) break;
      }
      if (left() == 0) {
        if (first && OnUnknownProtocol && kind == TqzvWSFirstBytes::fbUndecided &&
            h.PeekInputBuffer(kMaxRequestLineBytes).find_first_not_of("\r\n") ==
                std::string::npos) {
          // A peer that says nothing first (or only line ends) is not an HTTP client.
          kind = TqzvWSFirstBytes::fbOther;
          continue;
        }
        return false;
      }
      h.CheckForDataOnSource(left());
      h.CheckForDisconnect(true, true);
    }
    const std::vector<std::string>& lines = reader.Lines();
    if (const int status = CheckRequestHead(lines); status != 0) {
      Refuse(context, RefusalText({status, {}, {}}));
      return false;
    }
    if (!HostAllowed(RequestHeaderValue(lines, "Host"), HostsAllowed())) {
      Refuse(context, RefusalText({403, {}, {}}));
      return false;
    }
    conn.HeadersRequest() = lines;
    if (IsUpgradeRequest(lines)) break;
    if (FFallBack.ServerSentEvents.Enabled && TqzvWSServerEventStreams::IsStreamRequest(lines)) {
      const std::string target = RequestTarget(lines);
      std::vector<std::string> challenge;
      if (FAuth.Enabled() &&
          FAuth.Admit(conn, TqzvWSAdmission::admEventStream, lines, target, nullptr, challenge))
        DenyAuthentication(context, challenge);
      FEventStreams.Open(h, conn, target);
      return true;
    }
    if (OnCommandGet || OnCommandOther || FEvents.API() || !DocumentRoot().empty() ||
        FAuth.Enabled() || FFallBack.ServerSentEvents.Enabled || OnBeforeForwardHTTP ||
        HTTPUploadFiles().StreamType == TwsPostStreamType::pstFileStream ||
        !HTTPUploadFiles().SaveDirectory.empty() || BuiltInHTTPRequest(lines)) {
      if (!FHTTP.Serve(context, conn, lines, left)) return false;
      continue;
    }
    break;
  }
  const std::vector<std::string>& lines = reader.Lines();
  if (!IsUpgradeRequest(lines)) {
    Refuse(context,
           "HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  std::string after;
  if (IsHixieRequest(lines)) {
    // The legacy draft's third key: the 8 octets after the header block.
    while (h.InputBufferSize() < 8 && left() > 0) {
      h.CheckForDataOnSource(left());
      h.CheckForDisconnect(true, true);
    }
    h.ReadBufferedBytes(after, 8);
  }
  TqzvWSHandShakeServer hs(lines, after);
  if (hs.Refusal().Status != 0) {
    Refuse(context, RefusalText(hs.Refusal()));
    throw TqzvWSException(hs.Refusal().Message);
  }
  const std::string token = MonitorToken();
  if (WatchDog().Enabled && WatchDog().Monitor.Enabled && !token.empty() &&
      hs.FGet.size() == token.size() + 1 && hs.FGet[0] == '/' &&
      SecretsEqual(std::string_view(hs.FGet).substr(1), token)) {
    // The watchdog's own probe: answered, then closed, without events.
    h.Write(ServerResponseText(BuildServerResponse(hs, {}, {}), HixieChallenge(hs)));
    return false;
  }
  // A handler that set a close code other than 1000 lets the handshake complete, so the peer
  // learns the code from the close that follows it (Serve sends it).
  std::vector<std::string> challenge;
  if (FAuth.Enabled() &&
      FAuth.Admit(conn, TqzvWSAdmission::admUpgrade, lines, hs.FGet, nullptr, challenge) != 0 &&
      conn.AuthenticationCloseCode() == TqzvWSConnection::kDefaultCloseCode)
    DenyAuthentication(context, challenge);
  std::string protocol;
  try {
    protocol = SelectServerProtocol(hs.FProtocols, Protocols());
    CheckOriginAllowed(hs.FOrigin, OriginsAllowed());
    if (FSameOriginOnly.load() && !OriginMatchesHost(hs.FOrigin, hs.FHost))
      throw TqzvWSException(FormatMessage(msg::kServerOriginNotAllowed, hs.FOrigin));
  } catch (const TqzvWSException& e) {
    const bool origin = std::string_view(e.what()).rfind("Origin ", 0) == 0;
    Refuse(context, RefusalText({origin ? 403 : 400, e.what(), {}}));
    throw;
  }
  conn.SetExtensions(FExtensions);
  std::vector<std::string> extensionLines;
  if (auto* set = dynamic_cast<TqzvWSExtensions*>(&conn.Extensions())) {
    set->SetMode(TwsApplicationMode::appServer);
    if (hs.Specification() == TwsSpecification::spRFC6455) set->DecodeExtensions(hs.FExtensions);
    set->WriteHeader(extensionLines);
  }
  std::vector<std::string> response = BuildServerResponse(hs, protocol, extensionLines);
  conn.SetSpecification(hs.Specification());
  conn.SetTransport(hs.Specification() == TwsSpecification::spHixie76 ? trpHixie76 : trpRFC6455);
  conn.SetProtocol(protocol);
  conn.SetURL(hs.FGet);
  if (OnHandshake) OnHandshake(&conn, response);
  h.Write(ServerResponseText(response, HixieChallenge(hs)));
  conn.SetEnabled(true);
  return true;
}

bool TqzvWSServer::Begin(platform::TcpContext& context, Session& s) {
  if (platform::TcpSocket* b = context.Binding()) b->SetSendTimeout(FSendTimeout.load());
  auto conn = std::make_shared<TqzvWSConnectionServer>(context, *this);
  s.conn = conn;
  conn->SetMaxMessageSize(FMaxMessageSize.load());
  conn->SetMessageBudget(FMessageBudget);
  conn->FNoWait = FListener.ReactorMode();
  conn->SetQueueOptions(QueueOptions());
  conn->OnMessage = [this](TqzvWSConnection* c, const std::string& t) {
    Notify(c, [&] { FEvents.DoNotifyMessage(c, t); });
  };
  conn->OnBinary = [this](TqzvWSConnection* c, const std::string&) {
    Notify(c, [&] { FEvents.DoNotifyBinary(c); });
  };
  bool open = false;
  try {
    AcceptConnection(*conn);  // the accept step: OnTCPConnect, before anything is read
    open = Handshake(context, *conn);
  } catch (const EIdSilentException&) {
  } catch (const EIdClosedSocket&) {
  } catch (const std::exception& e) {
    Notify(conn.get(), [&] { FEvents.NotifyError(conn.get(), e.what()); });
  }
  if (!open) {
    context.Disconnect();
    WaitNotified(*conn);  // deferred notify modes: the queued error has run
    return false;
  }
  s.peer = FRegistry.Add(conn);  // open: found by GUID, index and channel
  try {
    Notify(conn.get(), [&] { FEvents.DoNotifyConnect(conn.get()); });
    FClientLoadBalancer->ConnectionAdded(s.peer->guid);
    CloseAfterHandshake(*conn);  // the authentication's close code, when one was set
    return true;
  } catch (const EIdSilentException&) {
  } catch (const EIdClosedSocket&) {
  } catch (const std::exception& e) {
    Notify(conn.get(), [&] { FEvents.NotifyError(conn.get(), e.what()); });
  }
  End(context, s);
  return false;
}

bool TqzvWSServer::Pass(platform::TcpContext& context, Session& s, bool wait, bool* more) {
  platform::IOHandler& h = context.Connection();
  TqzvWSConnectionServer* conn = s.conn.get();
  *more = false;
  try {
    if (conn->IsDisconnected() || !h.Opened()) return false;
    // What other threads queued for this connection (its writes woke this thread).
    if (conn->QueueOptions().AnyQueued()) conn->SendQueued();
    if (conn->FHeartBeatExpired.load()) {
      // Reported down the exception path without an exception object.
      Notify(conn, [&] { FEvents.NotifyException(conn, kHeartBeatTimeoutText, nullptr); });
      conn->FailConnection({}, kHeartBeatCloseCode);
      return false;
    }
    if (h.InputBufferIsEmpty()) {
      // Asleep until input comes, the peer's send queue has room, or someone wakes this
      // thread (a heartbeat verdict, a close sent elsewhere, the socket closing); a pending
      // close handshake bounds the wait. The reactor's step only looks.
      const int closeWait = conn->CloseWaitMs();
      if (closeWait == 0) {
        conn->CheckCloseTimeout();
        *more = true;
        return true;
      }
      if (wait) h.ShrinkIdle();
      h.CheckForDataOnSource(wait ? closeWait : 0);
    }
    if (!h.InputBufferIsEmpty() && conn->Transport() == trpSSE) {
      // An event stream's client has nothing to say on it (it posts instead).
      h.DiscardBufferedBytes(h.InputBufferSize());
    } else if (!h.InputBufferIsEmpty()) {
      *more = true;
      try {
        conn->ReadData(/*RequireMasked=*/true);
      } catch (const EIdException&) {
        throw;
      } catch (const std::exception& e) {
        // A protocol failure: the connection has been closed with its code already.
        Notify(conn, [&] { FEvents.NotifyError(conn, e.what()); });
      }
    }
    h.CheckForDisconnect(true);
    return true;
  } catch (const EIdSilentException&) {
  } catch (const EIdClosedSocket&) {
  } catch (const std::exception& e) {
    Notify(conn, [&] { FEvents.NotifyError(conn, e.what()); });
  }
  return false;
}

void TqzvWSServer::End(platform::TcpContext& context, Session& s) {
  std::shared_ptr<TqzvWSConnectionServer> conn = s.conn;
  FRegistry.Remove(s.peer);
  FClientLoadBalancer->ConnectionRemoved(s.peer->guid);
  conn->SetDisconnected();
  // What was written last (a close frame) leaves first when no thread of the peer's own
  // drains it on close (the reactor's), bounded by the send time-out.
  if (FListener.ReactorMode())
    if (platform::TcpSocket* b = context.Binding()) b->Drain();
  // Closing the socket wakes a writer blocked on it; then nobody else uses the connection.
  context.Disconnect();
  TqzvWSServerRegistry::WaitUnused(*s.peer);
  ReportWriteFailure(*conn);  // a broadcast's failed write, through OnException
  Notify(conn.get(), [&] { FEvents.DoNotifyDisconnect(conn.get()); });
  WaitNotified(*conn);  // deferred notify modes: what was queued for it has run
  s.conn.reset();
  Retire(std::move(conn));
}

void TqzvWSServer::Retire(std::shared_ptr<TqzvWSConnectionServer> conn) {
  // The socket's context goes with the peer's thread: a late write through a pointer kept
  // from an event finds no socket. The compression state goes now (it is the bulk of a
  // connection); the object itself waits for the release timer.
  conn->Context().Connection().SetIntercept(nullptr);
  conn->FThrottler.reset();
  conn->FLogFile.reset();
  conn->SetIOHandler(nullptr);
  conn->SetExtensions(std::unique_ptr<TqzvWSExtensions_Base>());
  FRegistry.Park(std::move(conn));
}

void TqzvWSServer::AcceptConnection(TqzvWSConnectionServer& conn) {
  TqzvTCPKeepAlive keepAlive;
  TqzvWSThrottle throttle;
  TqzvWSLogFile log;
  {
    std::lock_guard g(FSettingsLock);
    keepAlive = FTCPKeepAlive;
    throttle = FThrottle;
    log = FLogFile;
  }
  // The intercepts: the log sees the bytes first, then the throttle paces them.
  platform::Intercept* head = nullptr;
  if (throttle.Enabled() && throttle.BitsPerSec() > 0) {
    conn.FThrottler = std::make_unique<TqzvIdInterceptThrottler>();
    conn.FThrottler->SetBitsPerSec(throttle.BitsPerSec());
    head = conn.FThrottler.get();
  }
  if (log.Enabled() && !log.FileName().empty()) {
    auto file = std::make_unique<TqzvIdLogFileBase>();
    file->SetFilename(log.FileName());
    try {
      file->SetActive(true);
      file->SetIntercept(head);
      conn.FLogFile = std::move(file);
      head = conn.FLogFile.get();
    } catch (const EIdException&) {
      // The file cannot be opened: this socket goes unlogged.
    }
  }
  if (head) {
    conn.Context().Connection().SetIntercept(head);
    head->ConnectChain();
  }
  if (keepAlive.Enabled())
    if (platform::TcpSocket* s = conn.Context().Binding())
      s->SetKeepAliveValues(true, keepAlive.Time(), keepAlive.Interval());
  conn.SetFragmentedMessages(FFragmentedMessages.load());
  conn.OnFragmented = [this](TqzvWSConnection* c, const std::string& d, TOpcode op, bool more) {
    Notify(c, [&] { FEvents.DoNotifyFragmented(c, d, op, more); });
  };
  if (!OnTCPConnect) return;
  bool accept = true;
  OnTCPConnect(&conn, accept);
  if (!accept) throw TqzvWSException(msg::kServerConnectionRejected);
}

void TqzvWSServer::CloseAfterHandshake(TqzvWSConnectionServer& conn) {
  const int32_t code = conn.AuthenticationCloseCode();
  if (code == TqzvWSConnection::kDefaultCloseCode) return;
  if (conn.Transport() == trpRFC6455)
    conn.Close(code);
  else
    conn.Context().Disconnect();  // no close frame to carry a code
}

void TqzvWSServer::WriteFailed(TqzvWSConnectionServer& conn, const std::exception& e,
                               bool asError) {
  {
    std::lock_guard g(conn.FSubscriptionsLock);
    if (conn.FWriteFailure.empty()) {
      conn.FWriteFailure = e.what()[0] ? e.what() : msg::kClosedSocket;
      conn.FWriteFailureIsError = asError;
    }
  }
  // The peer's own thread wakes on the closed socket and reports it.
  conn.Context().Disconnect();
}

void TqzvWSServer::ReportWriteFailure(TqzvWSConnectionServer& conn) {
  std::string text;
  bool asError = false;
  {
    std::lock_guard g(conn.FSubscriptionsLock);
    text.swap(conn.FWriteFailure);
    asError = conn.FWriteFailureIsError;
  }
  if (text.empty()) return;
  try {
    Notify(&conn, [&] {
      if (asError)
        FEvents.NotifyError(&conn, text);
      else
        FEvents.NotifyException(&conn, text, std::make_exception_ptr(TqzvWSException(text)));
    });
  } catch (const std::exception&) {
    // A failing handler changes nothing: the connection is closed already.
  }
}

bool TqzvWSServer::WriteTo(Peer& peer, const std::function<void(TqzvWSConnectionServer&)>& write) {
  if (peer.conn->IsDisconnected() || !peer.conn->Enabled()) return false;
  try {
    write(*peer.conn);
    return true;
  } catch (const std::exception& e) {
    // A peer that cannot take the message (it stopped reading, or went away) is dropped; its
    // own thread reports it.
    WriteFailed(*peer.conn, e, /*asError=*/true);
    return false;
  }
}

size_t TqzvWSServer::Broadcast(const std::string& text, const std::string& protocol,
                               const std::string& exclude) {
  return Broadcast(text, TqzvWSBroadcastFilter{{}, protocol, exclude, {}});
}

size_t TqzvWSServer::Broadcast(const std::string& aMessage, const std::string& aChannel,
                               const std::string& aProtocol, const std::string& Exclude,
                               const std::string& Include) {
  return Broadcast(aMessage, TqzvWSBroadcastFilter{aChannel, aProtocol, Exclude, Include});
}

size_t TqzvWSServer::Broadcast(std::span<const uint8_t> aStream, const std::string& aChannel,
                               const std::string& aProtocol, const std::string& Exclude,
                               const std::string& Include, int32_t aSize, TwsStreaming aStreaming) {
  FClientLoadBalancer->PublishBroadcast(
      std::string_view(reinterpret_cast<const char*>(aStream.data()), aStream.size()), true,
      TqzvWSBroadcastFilter{aChannel, aProtocol, Exclude, Include}, aSize, aStreaming);
  return DoBroadcast(TqzvWSBroadcastFilter{aChannel, aProtocol, Exclude, Include},
                     [&](TqzvWSConnectionServer& c) {
                       if (c.Transport() == trpSSE) throw TqzvWSServerSkipPeer();
                       c.WriteData(aStream, aSize, aStreaming);
                     });
}

size_t TqzvWSServer::Broadcast(const std::string& text, const TqzvWSBroadcastFilter& filter) {
  FClientLoadBalancer->PublishBroadcast(text, false, filter, 0, TwsStreaming::stmNone);
  return DoBroadcast(filter, [&](TqzvWSConnectionServer& c) { c.WriteData(text); });
}

size_t TqzvWSServer::BroadcastHere(const std::string& data, bool binary,
                                   const TqzvWSBroadcastFilter& filter, int32_t aSize,
                                   TwsStreaming aStreaming) {
  if (!binary) return DoBroadcast(filter, [&](TqzvWSConnectionServer& c) { c.WriteData(data); });
  return DoBroadcast(filter, [&](TqzvWSConnectionServer& c) {
    if (c.Transport() == trpSSE) throw TqzvWSServerSkipPeer();
    c.WriteBinary(data, aSize, aStreaming);
  });
}

bool TqzvWSServer::WriteHere(const std::string& guid, const std::string& data, bool binary,
                             int32_t aSize, TwsStreaming aStreaming) {
  const auto peers = FRegistry.TakeGuid(guid);
  return !peers.Empty() && WriteTo(*peers.Peers()[0], [&](TqzvWSConnectionServer& c) {
    if (!binary) {
      c.WriteData(data, aSize, aStreaming);
      return;
    }
    if (c.Transport() == trpSSE) throw TqzvWSException("WriteData: no binary on an event stream");
    c.WriteBinary(data, aSize, aStreaming);
  });
}

size_t TqzvWSServer::BroadcastBinary(std::string_view data, const TqzvWSBroadcastFilter& filter) {
  FClientLoadBalancer->PublishBroadcast(data, true, filter, 0, TwsStreaming::stmNone);
  // An event stream carries text only: it is not counted as reached.
  return DoBroadcast(filter, [&](TqzvWSConnectionServer& c) {
    if (c.Transport() == trpSSE) throw TqzvWSServerSkipPeer();
    c.WriteBinary(data);
  });
}

size_t TqzvWSServer::DoBroadcast(const TqzvWSBroadcastFilter& filter,
                                 const std::function<void(TqzvWSConnectionServer&)>& write) {
  // A peer that cannot take the message is dropped; its own thread reports it.
  return FRegistry.Broadcast(
      filter, write,
      [this](TqzvWSConnectionServer& c, const std::exception& e) { WriteFailed(c, e); });
}

bool TqzvWSServer::Subscribe(const std::string& guid, const std::string& channel) {
  const auto c = GetConnectionByGuid(guid);
  if (!c || c->IsDisconnected()) return false;
  c->Subscribe(channel);
  return true;
}

bool TqzvWSServer::UnSubscribe(const std::string& guid, const std::string& channel) {
  const auto c = GetConnectionByGuid(guid);
  if (!c || c->IsDisconnected()) return false;
  c->UnSubscribe(channel);
  return true;
}

TqzvWSServerConnectionRef TqzvWSServer::GetConnectionByGuid(const std::string& aGuid) {
  return TqzvWSServerConnectionRef(FRegistry.TakeGuid(aGuid));
}

TqzvWSServerConnectionRef TqzvWSServer::GetConnectionByIndex(size_t Index) {
  return TqzvWSServerConnectionRef(FRegistry.TakeIndex(Index));
}

void TqzvWSServer::Ping(const std::string& text) {
  const std::string payload = text.empty() ? HeartBeatText() : text;
  const auto peers = FRegistry.TakeAll();
  for (auto& p : peers.Peers()) {
    TqzvWSConnectionServer& c = *p->conn;
    // Only RFC 6455 has ping frames: raw TCP peers would get the text as data, and the legacy
    // draft could never answer (and would be timed out).
    // Event streams get the ping as an event of that name (no answer is expected).
    if (c.IsDisconnected() || !c.Enabled() ||
        (c.Transport() != trpRFC6455 && c.Transport() != trpSSE))
      continue;
    bool handled = false;
    if (OnBeforeHeartBeat) {
      try {
        OnBeforeHeartBeat(&c, handled);
      } catch (const std::exception&) {
        handled = false;
      }
    }
    c.FCustomHeartBeat = handled;
    if (handled) continue;
    try {
      c.Ping(payload);
    } catch (const std::exception& e) {
      WriteFailed(c, e);
    }
  }
}

uint16_t TqzvWSServer::LocalPortOf(platform::ByteStream& stream) {
  auto* socket = dynamic_cast<platform::TcpSocket*>(&stream);
  return socket ? socket->LocalPort() : 0;
}

bool TqzvWSServer::WriteData(const std::string& guid, const std::string& text) {
  const auto peers = FRegistry.TakeGuid(guid);
  // A GUID this server does not hold may live on another instance of the fleet.
  if (peers.Empty())
    return FClientLoadBalancer->ForwardWrite(guid, text, false, 0, TwsStreaming::stmNone);
  return WriteTo(*peers.Peers()[0], [&](TqzvWSConnectionServer& c) { c.WriteData(text); });
}

bool TqzvWSServer::WriteData(const std::string& aGuid, std::span<const uint8_t> aStream,
                             int32_t aSize, TwsStreaming aStreaming) {
  const auto peers = FRegistry.TakeGuid(aGuid);
  if (peers.Empty())
    return FClientLoadBalancer->ForwardWrite(
        aGuid, std::string_view(reinterpret_cast<const char*>(aStream.data()), aStream.size()),
        true, aSize, aStreaming);
  return WriteTo(*peers.Peers()[0], [&](TqzvWSConnectionServer& c) {
    // An event stream carries text only.
    if (c.Transport() == trpSSE) throw TqzvWSException("WriteData: no binary on an event stream");
    c.WriteData(aStream, aSize, aStreaming);
  });
}

void TqzvWSServer::DisconnectAll() {
  const auto peers = FRegistry.TakeAll();
  for (auto& p : peers.Peers()) p->conn->Context().Disconnect();
}

void TqzvWSServer::CloseAll(int32_t aCode) {
  const auto peers = FRegistry.TakeAll();
  for (auto& p : peers.Peers()) {
    TqzvWSConnectionServer& c = *p->conn;
    if (c.IsDisconnected() || !c.Enabled() || c.Transport() != TwsTransport::trpRFC6455) continue;
    try {
      c.Close(aCode);
    } catch (const std::exception&) {
      c.Context().Disconnect();
    }
  }
}

}  // namespace qzv
