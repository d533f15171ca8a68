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

// The part of a static file held in memory at a time while it is sent.
constexpr uint64_t kStaticFileChunk = 64 * 1024;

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

int64_t MillisecondsBetween(std::chrono::system_clock::time_point a,
                            std::chrono::system_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(a > b ? a - b : b - a).count();
}

// A timer thread running tick every seconds seconds (at least one millisecond).
std::unique_ptr<TqzvTimer> MakeTimer(int32_t seconds, std::function<void()> tick) {
  auto t = std::make_unique<TqzvTimer>();
  t->SetInterval(static_cast<int>(std::clamp<int64_t>(int64_t(seconds) * 1000, 1, INT32_MAX)));
  t->OnTimer = [tick = std::move(tick)](TqzvTimer*) { tick(); };
  t->SetEnabled(true);
  return t;
}

constexpr const char* kAuthenticationDenied = "Authentication Denied";
constexpr const char* kBasicRealmLine = "WWW-Authenticate: Basic realm=\"qzvWebSockets 2023.2.0\"";

// The "/"-separated parts of a request path (without its query), each percent-decoded; a part
// that does not decode stays as sent.
std::vector<std::string> PathParts(std::string_view target) {
  if (const size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = target.find('/', start);
    const std::string_view part = target.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string decoded;
    parts.push_back(PercentDecodePath(part, decoded) ? decoded : std::string(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    if (l.size() > name.size() && l[name.size()] == ':' && StartsTextIgnoreCase(l, name))
      return std::string(TrimText(l.substr(name.size() + 1)));
  }
  return {};
}

// A GET whose "Accept" asks for an event stream.
bool IsEventStreamRequest(const std::vector<std::string>& lines) {
  if (lines.empty() || lines[0].rfind("GET ", 0) != 0) return false;
  for (size_t i = 1; i < lines.size(); ++i)
    if (StartsTextIgnoreCase(lines[i], "Accept:") &&
        ContainsTextIgnoreCase(lines[i], "text/event-stream"))
      return true;
  return false;
}

// The request line's target ("GET <target> HTTP/1.1").
std::string RequestTarget(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  const std::string_view l = lines[0];
  const size_t a = l.find(' '), b = l.rfind(' ');
  return a == std::string_view::npos || b <= a ? std::string()
                                               : std::string(l.substr(a + 1, b - a - 1));
}

constexpr std::string_view kXHRPath = "/qzv/xhr/";

// Thrown by a broadcast's write for a peer the message does not suit.
struct SkipPeer {};

// The whole of data into the file; false when the disk refuses it.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A control octet other than the horizontal tab (what no header line may carry).
bool HasHeaderControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// A file descriptor this scope owns: closed on every way out, a thrown disconnect included.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : FFd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }
  void Reset(int fd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }

 private:
  int FFd;
};

// A file this scope made and removes again on every way out unless Keep was called: a body
// whose peer went away leaves nothing behind.
class RemovedUnlessKept {
 public:
  RemovedUnlessKept() = default;
  ~RemovedUnlessKept() {
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  RemovedUnlessKept(const RemovedUnlessKept&) = delete;
  RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
  void Set(std::string path) { FPath = std::move(path); }
  void Keep() { FPath.clear(); }

 private:
  std::string FPath;
};

// Names tried for one stored file ("name", "name.1", ...) before it is given up: a body of
// many parts of one name costs a bounded number of open() calls each.
constexpr int kUploadNameAttempts = 16;
// Parts one multipart body may hold; a body of more is refused whole (400), nothing stored.
constexpr size_t kMaxUploadParts = 64;

// A new file in dir, opened for writing, under base + suffix(i) for the first i in use by
// nobody; path is set to its name. Not open when every attempt is taken or dir takes no file.
template <typename Suffix>
UniqueFd CreateUploadFile(const std::string& dir, const std::string& base, Suffix suffix,
                          std::string& path) {
  for (int i = 0; i < kUploadNameAttempts; ++i) {
    path = dir + "/" + base + suffix(i);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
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

TqzvWSServer::TqzvWSServer() {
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
  FListener.OnExecute = [this](platform::TcpContext& c) { Serve(c); };
  // The reactor back end: the connection's thread runs Begin, the reactor's workers the rest.
  FListener.OnConnect = [this](platform::TcpContext& c) {
    if (!FListener.ReactorMode()) return;
    auto s = std::make_unique<Session>();
    if (Begin(c, *s)) c.SetData(s.release());
  };
  FListener.OnStep = [this](platform::TcpContext& c) { return Step(c); };
  // What the platform reports for a connection (a TLS accept that failed, a socket error the
  // serving steps did not catch) goes down the exception path, with the connection when the
  // context has one by then.
  FListener.OnException = [this](platform::TcpContext& c, const std::exception& e) {
    auto* s = static_cast<Session*>(c.Data());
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
  FListener.OnDisconnect = [this](platform::TcpContext& c) {
    std::unique_ptr<Session> s(static_cast<Session*>(c.Data()));
    c.SetData(nullptr);
    if (s) End(c, *s);
  };
}

void TqzvWSServer::SetDefaultIOHandlerType(TqzvWSIOHandlerType value) {
  gDefaultIOHandlerType = value;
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
          if (!TlsOnPort(sslPort, LocalPortOf(*lower))) return lower;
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
  if (FHeartBeat.Enabled())
    FHeartBeatTimer = MakeTimer(FHeartBeat.Interval(), [this] { DoHeartBeat(); });
}

void TqzvWSServer::StopListening() {
  // The heartbeat thread is joined first: it alone makes the timeout timer.
  DisposeThreadJoined(FHeartBeatTimer);
  std::unique_ptr<TqzvTimer> timeout;
  {
    std::lock_guard g(FHeartBeatTimeoutLock);
    timeout = std::move(FHeartBeatTimeoutTimer);
  }
  DisposeThreadJoined(timeout);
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

void TqzvWSServer::Start() {
  {
    std::lock_guard r(FRestartLock);
    FStopping = false;
  }
  std::lock_guard a(FActivationLock);
  StartListening();
  if (FWatchDog.Enabled && !FWatchDogTimer) {
    FWatchDogTicks = 0;
    FWatchDogTimer = MakeTimer(FWatchDog.Interval, [this] { DoWatchDog(); });
  }
}

void TqzvWSServer::Stop() {
  RunWhilePumping([this] { StopNow(); });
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

void TqzvWSServer::StopNow() {
  {
    // No watchdog tick may ask for a restart any more; then the one in progress ends.
    std::lock_guard a(FActivationLock);
    DisposeThreadJoined(FWatchDogTimer);
  }
  std::thread restart;
  {
    std::lock_guard r(FRestartLock);
    FStopping = true;
    restart = std::move(FRestartThread);
  }
  // Joined outside FRestartLock: the restart closes connections whose events may ask for
  // another restart (dropped now).
  if (restart.joinable()) restart.join();
  std::lock_guard a(FActivationLock);
  StopListening();
}

void TqzvWSServer::ReStart() {
  std::lock_guard r(FRestartLock);
  if (FStopping || FRestarting.exchange(true)) return;
  // The previous restart has cleared FRestarting as its last step: this join is short.
  if (FRestartThread.joinable()) FRestartThread.join();
  FRestartThread = std::thread([this] {
    try {
      std::lock_guard a(FActivationLock);
      // The same ports again, also those the system chose.
      auto& bindings = FListener.Bindings();
      for (size_t i = 0; i < bindings.size(); ++i)
        if (FListener.Active() && bindings[i].port == 0) bindings[i].port = FListener.BoundPort(i);
      StopListening();
      try {
        StartListening();
      } catch (const std::exception&) {
        // Left down (the port is taken, say); the watchdog's next tick tries again.
      }
    } catch (const std::exception&) {
      // Nothing else may leave this thread; the watchdog retries on its next tick.
    }
    FRestarting = false;
  });
}

void TqzvWSServer::Refuse(platform::TcpContext& context, const std::string& answer) {
  try {
    context.Connection().Write(answer);
  } catch (const std::exception&) {
    // The peer is gone already: nothing to tell it.
  }
}

TqzvWSQueueServer_Options TqzvWSServer::QueueOptions() const {
  std::lock_guard g(FSettingsLock);
  return FQueueOptions;
}

void TqzvWSServer::SetQueueOptions(const TqzvWSQueueServer_Options& value) {
  std::lock_guard g(FSettingsLock);
  FQueueOptions.Assign(value);
}

std::string TqzvWSServer::Charset() const {
  std::lock_guard g(FSettingsLock);
  return FCharset;
}

void TqzvWSServer::SetCharset(const std::string& value) {
  std::lock_guard g(FSettingsLock);
  FCharset = value;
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

std::string TqzvWSServer::DocumentRoot() const {
  std::lock_guard g(FSettingsLock);
  return FDocumentRoot;
}

void TqzvWSServer::SetDocumentRoot(const std::string& value) {
  std::lock_guard g(FSettingsLock);
  FDocumentRoot = value;
}

bool TqzvWSServer::ServeHTTP(platform::TcpContext& context, TqzvWSConnectionServer& conn,
                             const std::vector<std::string>& lines,
                             const std::function<int()>& leftMs) {
  platform::IOHandler& h = context.Connection();
  conn.SetTransport(trpHTTP);
  // Answers after which the connection ends (the request was refused, or its body not read).
  auto refuse = [&](int code, const std::vector<std::string>& extra = {}) {
    Refuse(context, HTTPStatusResponse(code, HTTPReason(code), extra));
    return false;
  };
  TqzvWSHTTPRequestInfo request;
  if (!ParseHTTPRequest(lines, request)) return refuse(400);
  conn.SetURL(request.Target);
  const TqzvWSHTTPBodyLength body = HTTPBodyLength(request, FMaxHTTPBodySize.load());
  if (body.Status != 0) return refuse(body.Status);
  const bool keep = HTTPKeepAlive(lines, request);
  auto answer = [&](int code) {
    Refuse(context, HTTPStatusResponse(code, HTTPReason(code), {}, keep));
    return keep;
  };

  // A session request carries its own credentials in its path: no other check applies to it.
  if (request.Method == "GET") {
    if (auto answerText = SessionRequest(conn, request.Target)) {
      Refuse(context, *answerText);
      return false;
    }
  }
  const bool xhr = request.Method == "POST" && request.Document.rfind(kXHRPath, 0) == 0;
  const bool protocolPost =
      request.Method == "POST" && request.Document.rfind(kProtocolPostPath, 0) == 0;
  // An OAuth2 component's token endpoint: its client authenticates in the request itself.
  TqzvWSServerOAuth2* const endpoint = FAuthentication.Enabled ? TokenEndpoint(request) : nullptr;
  // The access check comes before the body is read or stored, and before a forward: a client
  // without credentials gets nothing through. An XHR post always needs them when
  // authentication is on (it speaks for an authenticated event stream).
  if (FAuthentication.Enabled && !endpoint) {
    std::vector<std::string> challenge;
    if (const int status = TokenAccess(conn, request, challenge)) return refuse(status, challenge);
  }
  if (FAuthentication.Enabled && !endpoint && !conn.FAuthenticated &&
      (FAuthentication.Basic.Enabled || xhr)) {
    std::string decoded;
    conn.FAuthType = TwsAuthentication::authBasic;
    conn.FUser.clear();
    conn.FPassword.clear();
    const std::string authorization = request.Header("Authorization");
    bool given = DecodeBasicAuthorization(authorization, decoded) &&
                 SplitBasicCredentials(decoded, conn.FUser, conn.FPassword);
    // A scheme of the application's own: its handler turns it into the user and password
    // that the user check then decides on, as Basic credentials would be.
    const std::string_view scheme =
        std::string_view(authorization).substr(0, authorization.find(' '));
    if (!given && !scheme.empty() && !SameTextIgnoreCase(scheme, "Basic") &&
        !SameTextIgnoreCase(scheme, "Bearer")) {
      std::string user, password;
      given = UnknownAuthorization(conn, authorization, user, password);
      if (given) {
        conn.FUser = user;
        conn.FPassword = password;
      }
    }
    if (!given || !CheckUser(conn)) return refuse(401, {kBasicRealmLine});
  }

  // A client waiting for leave to send its body gets it now that the request passed.
  if (body.Length > 0 && ContainsTextIgnoreCase(request.Header("Expect"), "100-continue"))
    h.Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  const TqzvHTTPUploadFilesServer& up = FHTTPUploadFiles;
  const bool upload =
      !xhr && !protocolPost && !endpoint &&
      ContainsTextIgnoreCase(request.Header("Content-Type"), "multipart/form-data") &&
      (up.MinSize <= 0 || body.Length >= static_cast<uint64_t>(up.MinSize));
  if (upload && up.StreamType == TwsPostStreamType::pstFileStream && !up.SaveDirectory.empty()) {
    if (const int status = StoreUpload(context, conn, request, body.Length, leftMs))
      return refuse(status);
  } else {
    // The body: exactly the declared length, within the handshake's time.
    uint64_t reported = 0;
    auto progress = [&] {
      const uint64_t n = std::min<uint64_t>(h.InputBufferSize(), body.Length);
      if (upload && OnHTTPUploadReadInput && n != reported)
        OnHTTPUploadReadInput(&conn, reported = n, body.Length);
    };
    while (h.InputBufferSize() < body.Length) {
      if (leftMs() == 0) return refuse(400);
      h.CheckForDataOnSource(leftMs());
      h.CheckForDisconnect(true, true);
      progress();
    }
    progress();
    h.ReadBufferedBytes(request.Body, static_cast<size_t>(body.Length));
    if (upload && up.RemoveBoundaries && !up.SaveDirectory.empty()) {
      if (const int status = StoreParts(conn, request, request.Body)) return refuse(status);
      request.Body.clear();
    }
  }
  if (endpoint) {
    Refuse(context, TokenEndpointAnswer(*endpoint, request, keep));
    return keep;
  }

  if (auto page = PageAnswer(conn, request, keep)) {
    Refuse(context, *page);
    return keep;
  }
  if (OnBeforeForwardHTTP) {
    TqzvWSServerForwardHTTP forward;
    forward.Document = request.Document;
    OnBeforeForwardHTTP(&conn, request, forward);
    if (forward.Enabled) {
      // The methods a forward carries; TRACE is not among them (it would echo the client's
      // headers, cookies included, back to a page's script).
      static constexpr std::string_view kForwarded[] = {"GET",    "HEAD",    "POST", "PUT",
                                                        "DELETE", "OPTIONS", "PATCH"};
      if (std::find(std::begin(kForwarded), std::end(kForwarded), request.Method) ==
          std::end(kForwarded))
        return answer(501);
      Refuse(context, Forward(conn, request, forward, keep));
      return keep;
    }
  }
  if (xhr) return answer(XHRPost(conn, request)) && keep;
  if (protocolPost) {
    Refuse(context, ProtocolPostAnswer(conn, request, keep));
    return keep;
  }

  const bool getLike = request.Method == "GET" || request.Method == "HEAD";
  const bool headOnly = request.Method == "HEAD";
  if (auto* api = dynamic_cast<TqzvWSServerAPI*>(FEvents.API())) {
    TqzvWSHTTPResponseInfo response;
    if (api->ProcessHTTPRequest(&conn, request, response) && response.ResponseNo != 0) {
      Refuse(context, HTTPContentResponse(response.ResponseNo, HTTPReason(response.ResponseNo),
                                          response.ContentType, response.ContentText, headOnly,
                                          response.CustomHeaders, keep));
      return keep;
    }
  }
  const std::string root = DocumentRoot();
  if (getLike && !root.empty()) {
    const TqzvWSResolvedFile file = ResolveDocumentFile(root, request.Document);
    if (file.Status == 403) return answer(403);
    if (file.Status == 200) {
      std::string type = MimeTypeForFile(file.Path);
      const std::string charset = Charset();
      if (!charset.empty() && (type.rfind("text/", 0) == 0 || type == "application/json" ||
                               type == "application/xml" || type == "image/svg+xml"))
        type += "; charset=" + charset;
      // The file goes out in bounded chunks as the client takes them: a large file costs one
      // chunk of memory per request, however slowly it is read.
      // Not blocking: a FIFO put in the file's place meanwhile is not waited on (and refused).
      UniqueFd fd(::open(file.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      struct stat st {};
      if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return answer(404);
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      // The header goes with the first chunk: a small file leaves in one write.
      std::string out = HTTPContentHeader(200, "OK", type, size, {}, keep);
      if (headOnly) {
        h.Write(out);
        return keep;
      }
      const size_t head = out.size();
      for (uint64_t sent = 0; sent < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, kStaticFileChunk));
        const size_t at = sent == 0 ? head : 0;
        out.resize(at + want);
        const ssize_t n = ::pread(fd.Get(), out.data() + at, want, static_cast<off_t>(sent));
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank meanwhile would break the announced length: the connection ends.
        if (n <= 0) return false;
        h.Write(std::string_view(out.data(), at + static_cast<size_t>(n)));
        sent += static_cast<uint64_t>(n);
      }
      if (size == 0) h.Write(out);
      return keep;
    }
  }
  const TqzvWSHTTPCommandEvent& handler = getLike ? OnCommandGet : OnCommandOther;
  if (!handler) {
    if (!request.UploadedFiles.empty()) {
      std::string names;
      for (const auto& p : request.UploadedFiles)
        names += p.substr(p.find_last_of('/') + 1) + "\r\n";
      Refuse(context, HTTPContentResponse(200, "OK", "text/plain", names, false, {}, keep));
      return keep;
    }
    return answer(404);
  }
  TqzvWSHTTPResponseInfo response;
  conn.FAnsweredHTTP = false;
  handler(&conn, request, response);
  // The handler answered itself (SendResponseHTTP, "Connection: close"): nothing more is
  // written and the connection ends.
  if (conn.FAnsweredHTTP) return false;
  if (response.ResponseNo == 0) return answer(404);
  Refuse(context, HTTPContentResponse(response.ResponseNo, HTTPReason(response.ResponseNo),
                                      response.ContentType, response.ContentText, headOnly,
                                      response.CustomHeaders, keep));
  return keep;
}

void TqzvWSServer::StartEventStream(platform::IOHandler& h, TqzvWSConnectionServer& conn,
                                    const std::string& target) {
  conn.SetTransport(trpSSE);
  conn.SetURL(target);
  // The first spoken subprotocol named in the URL.
  std::string protocol;
  const std::string protocols = Protocols();  // the names below are views into it
  for (std::string_view name : SplitCommaList(protocols)) {
    name = TrimText(name);
    if (!name.empty() && ContainsTextIgnoreCase(target, name)) {
      protocol = std::string(name);
      break;
    }
  }
  conn.SetProtocol(protocol);
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
      "Cache-Control: no-cache\r\nConnection: keep-alive\r\n" +
      std::string(msg::kServerHeaderLine) + "\r\n\r\n";
  out += "retry: " + std::to_string(std::max(0, FFallBack.ServerSentEvents.Retry)) + "\n\n";
  // The client learns its GUID (the address of its posts) as the first event, and as the
  // event id a reconnecting client sends back.
  out += "id: " + conn.Guid() + "\n";
  AppendEventStreamText(out, {}, conn.Guid());
  h.Write(out);
  conn.SetEnabled(true);
}

int TqzvWSServer::XHRPost(TqzvWSConnectionServer& conn, const TqzvWSHTTPRequestInfo& request) {
  const std::string guid = request.Document.substr(kXHRPath.size());
  if (!IsValidUTF8Text(request.Body)) return 400;
  const auto peers = FRegistry.TakeGuid(guid);
  int status = 404;
  for (auto& p : peers.Peers()) {
    TqzvWSConnectionServer& target = *p->conn;
    // Only event streams take posts: a WebSocket or raw TCP peer is not reached this way.
    if (target.Transport() != trpSSE || target.IsDisconnected() || !target.Enabled() ||
        !SecretsEqual(target.Guid(), guid))
      continue;
    // With authentication, a post speaks only for its own user's stream.
    if (FAuthentication.Enabled && (!target.Authenticated() || target.User() != conn.User())) break;
    status = 200;
    try {
      Notify(&target, [&] { FEvents.DoNotifyMessage(&target, request.Body); });
    } catch (const std::exception& e) {
      Notify(&target, [&] { FEvents.NotifyError(&target, e.what()); });
    }
    break;
  }
  return status;
}

int TqzvWSServer::StoreUpload(platform::TcpContext& context, TqzvWSConnectionServer& conn,
                              TqzvWSHTTPRequestInfo& request, uint64_t length,
                              const std::function<int()>& leftMs) {
  platform::IOHandler& h = context.Connection();
  const std::string dir = FHTTPUploadFiles.SaveDirectory;
  // The raw body under a name of the time; O_EXCL takes another name while one is in use. A
  // peer that goes away mid-body throws out of the loop below: the descriptor closes and the
  // partial file goes with it.
  std::string rawPath;
  RemovedUnlessKept partial;
  {
    const std::string stamp = HeartBeatText();
    UniqueFd fd = CreateUploadFile(
        dir, stamp, [](int i) { return (i ? "_" + std::to_string(i) : "") + ".qzv_ps"; }, rawPath);
    if (!fd) return 500;  // the save directory cannot take a file
    partial.Set(rawPath);
    uint64_t stored = 0;
    std::string chunk;
    while (stored < length) {
      if (h.InputBufferIsEmpty()) {
        if (leftMs() == 0) return 400;  // the body did not arrive in time
        h.CheckForDataOnSource(leftMs());
        h.CheckForDisconnect(true, true);
        continue;
      }
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(h.InputBufferSize(), length - stored));
      chunk.clear();  // ReadBufferedBytes appends
      h.ReadBufferedBytes(chunk, n);
      if (!WriteAll(fd.Get(), chunk)) return 500;  // the disk failed
      stored += n;
      if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(&conn, stored, length);
    }
  }
  if (!FHTTPUploadFiles.RemoveBoundaries) {
    partial.Keep();
    request.UploadedFiles.push_back(rawPath);
    return 0;
  }
  // The file parts, from the raw file read back (no larger than the body bound); the raw file
  // goes when this returns.
  std::string raw;
  {
    std::ifstream in(rawPath, std::ios::binary);
    raw.assign(std::istreambuf_iterator<char>(in), {});
  }
  return StoreParts(conn, request, raw);
}

int TqzvWSServer::StoreParts(TqzvWSConnectionServer& conn, TqzvWSHTTPRequestInfo& request,
                             std::string_view raw) {
  const std::string dir = FHTTPUploadFiles.SaveDirectory;
  std::vector<TqzvWSMultipartPart> parts;
  if (!ParseMultipart(raw, MultipartBoundary(request.Header("Content-Type")), parts)) return 400;
  if (parts.size() > kMaxUploadParts) return 400;
  for (const auto& part : parts) {
    if (part.FileName.empty()) continue;
    std::string name = UploadFileName(part.FileName);
    bool accept = !name.empty();
    if (accept && OnHTTPUploadBeforeSaveFile) {
      OnHTTPUploadBeforeSaveFile(&conn, part.Name, name, accept);
      // Whatever the handler answers is a base name too.
      name = UploadFileName(name);
      accept = accept && !name.empty();
    }
    if (!accept) continue;
    std::string path;
    RemovedUnlessKept stored;
    {
      UniqueFd out = CreateUploadFile(
          dir, name, [](int i) { return i ? "." + std::to_string(i) : std::string(); }, path);
      if (!out) continue;
      stored.Set(path);
      if (!WriteAll(out.Get(), part.Data)) continue;
    }
    stored.Keep();
    request.UploadedFiles.push_back(path);
    if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(&conn, part.Name, path);
  }
  return 0;
}

std::string TqzvWSServer::Forward(TqzvWSConnectionServer& conn,
                                  const TqzvWSHTTPRequestInfo& request,
                                  const TqzvWSServerForwardHTTP& forward, bool keepAlive) {
  TqzvWSHTTPResponseInfo response;
  std::string error;
  std::string reason;
  try {
    TqzvIdHTTP http;
    http.SetTLSOptions(forward.TLSOptions);
    // Redirects go back to the client, as the forward target gave them.
    http.HandleRedirects = false;
    http.UserAgent = request.Header("User-Agent");
    http.Accept = request.Header("Accept");
    http.ContentType = request.Header("Content-Type");
    // These three go into the forwarded head as they are: a line end or NUL in one would add
    // headers of the client's choosing there.
    for (const std::string* v : {&http.UserAgent, &http.Accept, &http.ContentType})
      if (HasHeaderControl(*v))
        throw EIdHTTPProtocolException(400, std::string(HTTPReason(400)), {});
    // The credentials this server checked were meant for it, not for the forward target.
    const bool ownCredentials =
        FAuthentication.Enabled && (FAuthentication.Basic.Enabled || HasTokenComponents());
    for (const auto& [n, v] : request.Headers)
      if (ForwardHeaderAllowed(n) && !(ownCredentials && SameTextIgnoreCase(n, "Authorization")))
        http.CustomHeaders.emplace_back(n, v);
    http.CustomHeaders.emplace_back("X-Forwarded-For", conn.IP());
    http.CustomHeaders.emplace_back("X-Forwarded-Host", request.Header("Host"));
    TqzvHTTPResponse r = http.Request(request.Method, forward.URL, request.Body);
    // The target's header lines go back to the client as lines of this answer: one whose name
    // or value holds a control octet (a bare LF, CR or NUL would start a header or an answer
    // of the target's making) makes the whole answer unusable.
    for (const auto& [n, v] : r.Headers)
      if (HasHeaderControl(n) || HasHeaderControl(v))
        throw EIdHTTPProtocolException(502, std::string(HTTPReason(502)), {});
    response.ResponseNo = r.StatusCode;
    reason = r.StatusText;
    response.ContentType = r.Header("Content-Type");
    response.ContentText = std::move(r.Body);
    for (const auto& [n, v] : r.Headers)
      if (ForwardHeaderAllowed(n) && !SameTextIgnoreCase(n, "Set-Cookie2"))
        response.CustomHeaders.push_back(n + ": " + v);
  } catch (const std::exception& e) {
    error = e.what();
    const auto* p = dynamic_cast<const EIdHTTPProtocolException*>(&e);
    response.ResponseNo = p ? p->ErrorCode() : 500;
    response.ContentType = "text/plain";
    response.ContentText.clear();
    response.CustomHeaders.clear();
    reason.clear();
  }
  if (OnAfterForwardHTTP) OnAfterForwardHTTP(&conn, request, response, error);
  if (reason.empty() || reason.find_first_of("\r\n") != std::string::npos)
    reason = std::string(HTTPReason(response.ResponseNo));
  return HTTPContentResponse(
      response.ResponseNo, reason,
      response.ContentType.empty() ? "application/octet-stream" : response.ContentType,
      response.ContentText, request.Method == "HEAD", response.CustomHeaders, keepAlive);
}

void TqzvWSServer::DenyAuthentication(platform::TcpContext& context,
                                      const std::vector<std::string>& lines) {
  std::vector<std::string> extra;
  if (FAuthentication.Basic.Enabled) extra.push_back(kBasicRealmLine);
  for (auto& l : BearerChallenge(!BearerToken(HeaderValue(lines, "Authorization")).empty()))
    extra.push_back(l);
  Refuse(context, HTTPStatusResponse(401, "Unauthorized", extra));
  throw TqzvWSException(kAuthenticationDenied);
}

bool TqzvWSServer::UnknownAuthorization(TqzvWSConnectionServer& conn,
                                        const std::string& authorization, std::string& user,
                                        std::string& password) {
  if (!OnUnknownAuthentication) return false;
  const size_t blank = authorization.find(' ');
  const std::string scheme = authorization.substr(0, blank);
  const std::string data =
      blank == std::string::npos
          ? ""
          : std::string(TrimText(std::string_view(authorization).substr(blank + 1)));
  bool ok = false;
  OnUnknownAuthentication(&conn, scheme, data, user, password, ok);
  return ok;
}

bool TqzvWSServer::CheckUser(TqzvWSConnectionServer& conn) {
  bool ok = false;
  for (const auto& entry : FAuthentication.AuthUsers) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Every entry is compared, so the time does not tell which names exist.
    const bool match = std::string_view(entry).substr(0, eq) == conn.FUser &&
                       SecretsEqual(std::string_view(entry).substr(eq + 1), conn.FPassword);
    ok = ok || match;
  }
  if (OnAuthentication) OnAuthentication(&conn, conn.FUser, conn.FPassword, ok);
  conn.FAuthenticated = ok;
  if (ok && conn.FAuthType == TwsAuthentication::authSession) {
    std::string id = NewSecureToken();
    if (OnCreateSession) {
      std::string own = id;
      OnCreateSession(&conn, own);
      // An id of the application's own must be as hard to guess and as safe in a path.
      const bool plain = std::all_of(own.begin(), own.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
      });
      if (own.size() >= 16 && plain) id = own;
    }
    conn.FSessionID = id;
    const auto now = Clock::now();
    std::vector<std::string> ended;
    {
      std::lock_guard g(FSessionLock);
      DropExpiredSessions(now, &ended);
      const size_t cap = FMaxSessions.load();
      if (FSessions.size() >= cap) {
        const auto last =
            FSessions.begin() + static_cast<std::ptrdiff_t>(FSessions.size() - cap + 1);
        for (auto it = FSessions.begin(); it != last; ++it) ended.push_back(it->Id);
        FSessions.erase(FSessions.begin(), last);
      }
      FSessions.push_back({conn.FSessionID, conn.FUser, conn.FPassword,
                           now + std::chrono::milliseconds(std::max(0, FSessionLifetime.load()))});
    }
    // The events run with no lock held.
    for (const auto& e : ended)
      if (OnSessionEnd) OnSessionEnd(&conn, e);
    if (OnSessionStart) OnSessionStart(&conn, conn.FSessionID);
  }
  return ok;
}

void TqzvWSServer::DropExpiredSessions(std::chrono::steady_clock::time_point now,
                                       std::vector<std::string>* ended) {
  std::erase_if(FSessions, [&](const IssuedSession& s) {
    if (s.Expires > now) return false;
    if (ended) ended->push_back(s.Id);
    return true;
  });
}

bool TqzvWSServer::Authenticate(TqzvWSConnectionServer& conn, const std::vector<std::string>& lines,
                                const std::string& path) {
  const TqzvWSAuthenticationServer_Options& auth = FAuthentication;
  const std::string authorization = HeaderValue(lines, "Authorization");
  const std::vector<std::string> parts = PathParts(path);
  std::string decoded;
  if (TokenAuthenticate(conn, authorization)) {
    // A bearer token that a configured component accepts decides first.
  } else if (auth.Basic.Enabled && DecodeBasicAuthorization(authorization, decoded)) {
    conn.FAuthType = TwsAuthentication::authBasic;
    // Split at the first ":" only: the password may hold colons.
    if (SplitBasicCredentials(decoded, conn.FUser, conn.FPassword)) CheckUser(conn);
  } else if (auth.URL.Enabled && path.rfind("/qzv/auth/url/", 0) == 0) {
    if (parts.size() > 5) {
      conn.FAuthType = TwsAuthentication::authURL;
      conn.FUser = parts[4];
      conn.FPassword = parts[5];
      CheckUser(conn);
    }
  } else if (auth.Session.Enabled && path.rfind("/qzv/auth/session/", 0) == 0) {
    if (parts.size() > 4 && !parts[4].empty()) {
      std::vector<std::string> ended;
      bool used = false;
      {
        std::lock_guard g(FSessionLock);
        DropExpiredSessions(Clock::now(), &ended);
        auto found = FSessions.end();
        for (auto it = FSessions.begin(); it != FSessions.end(); ++it)
          if (SecretsEqual(it->Id, parts[4])) found = it;
        if (found != FSessions.end()) {
          conn.FAuthenticated = true;
          conn.FAuthType = TwsAuthentication::authSession;
          conn.FSessionID = found->Id;
          conn.FUser = found->User;
          conn.FPassword = found->Password;
          // Good for one upgrade.
          FSessions.erase(found);
          used = true;
        }
      }
      // The events run with no lock held.
      for (const auto& e : ended)
        if (OnSessionEnd) OnSessionEnd(&conn, e);
      if (used && OnSessionEnd) OnSessionEnd(&conn, conn.FSessionID);
      if (!used && OnInvalidSession) OnInvalidSession(&conn, parts[4]);
    }
  } else if (!authorization.empty()) {
    std::string user = conn.FUser, password = conn.FPassword;
    if (UnknownAuthorization(conn, authorization, user, password)) {
      conn.FAuthenticated = true;
      conn.FUser = user;
      conn.FPassword = password;
    }
  } else if (OnAuthentication) {
    bool ok = conn.FAuthenticated;
    OnAuthentication(&conn, {}, {}, ok);
    conn.FAuthenticated = ok;
  }
  return conn.FAuthenticated || auth.AllowNonAuth;
}

std::optional<std::string> TqzvWSServer::SessionRequest(TqzvWSConnectionServer& conn,
                                                        const std::string& path) {
  if (!FAuthentication.Enabled || !FAuthentication.Session.Enabled ||
      path.rfind("/qzv/req/auth/session/", 0) != 0)
    return std::nullopt;
  const std::vector<std::string> parts = PathParts(path);
  if (parts.size() <= 5) return HTTPStatusResponse(404, "Not Found");
  conn.FAuthType = TwsAuthentication::authSession;
  conn.FUser = parts[5];
  conn.FPassword = parts.size() > 6 ? parts[6] : std::string();
  if (!CheckUser(conn)) return HTTPStatusResponse(404, "Not Found");
  return HTTPContentResponse(200, "OK", "text/plain", conn.FSessionID + "\r\n\r\n\r\n");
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
    if (!HostAllowed(HeaderValue(lines, "Host"), HostsAllowed())) {
      Refuse(context, RefusalText({403, {}, {}}));
      return false;
    }
    conn.HeadersRequest() = lines;
    if (IsUpgradeRequest(lines)) break;
    if (FFallBack.ServerSentEvents.Enabled && IsEventStreamRequest(lines)) {
      const std::string target = RequestTarget(lines);
      if (FAuthentication.Enabled && !Authenticate(conn, lines, target))
        DenyAuthentication(context, lines);
      StartEventStream(h, conn, target);
      return true;
    }
    if (OnCommandGet || OnCommandOther || FEvents.API() || !DocumentRoot().empty() ||
        FAuthentication.Enabled || FFallBack.ServerSentEvents.Enabled || OnBeforeForwardHTTP ||
        FHTTPUploadFiles.StreamType == TwsPostStreamType::pstFileStream ||
        !FHTTPUploadFiles.SaveDirectory.empty() || BuiltInHTTPRequest(lines)) {
      if (!ServeHTTP(context, conn, lines, left)) return false;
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
  if (FWatchDog.Enabled && FWatchDog.Monitor.Enabled && !token.empty() &&
      hs.FGet.size() == token.size() + 1 && hs.FGet[0] == '/' &&
      SecretsEqual(std::string_view(hs.FGet).substr(1), token)) {
    // The watchdog's own probe: answered, then closed, without events.
    h.Write(ServerResponseText(BuildServerResponse(hs, {}, {}), HixieChallenge(hs)));
    return false;
  }
  // A handler that set a close code other than 1000 lets the handshake complete, so the peer
  // learns the code from the close that follows it (Serve sends it).
  if (FAuthentication.Enabled && !Authenticate(conn, lines, hs.FGet) &&
      conn.AuthenticationCloseCode() == TqzvWSConnection::kDefaultCloseCode)
    DenyAuthentication(context, lines);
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

void TqzvWSServer::Serve(platform::TcpContext& context) {
  Session s;
  if (!Begin(context, s)) return;
  bool more = false;
  while (Pass(context, s, /*wait=*/true, &more)) {
  }
  End(context, s);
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

platform::ReactorStepResult TqzvWSServer::Step(platform::TcpContext& context) {
  using Clock = platform::ReactorStepResult::Clock;
  platform::ReactorStepResult r;
  auto* s = static_cast<Session*>(context.Data());
  if (s == nullptr || !s->peer) {
    r.keep = false;
    return r;
  }
  // A bounded number of passes per turn, so that one busy peer does not hold a worker while
  // others wait; the rest is due at once.
  constexpr int kPassesPerTurn = 64;
  bool more = false;
  int passes = 0;
  do {
    if (!Pass(context, *s, /*wait=*/false, &more)) {
      r.keep = false;
      return r;
    }
  } while (more && ++passes < kPassesPerTurn);
  if (more) r.due = Clock::now();
  if (platform::TcpSocket* b = context.Binding()) {
    Clock::time_point stallAt{};
    r.wantWrite = b->FlushQueue(&stallAt);
    if (stallAt != Clock::time_point{} && (r.due == Clock::time_point{} || stallAt < r.due))
      r.due = stallAt;
  }
  if (const int closeWait = s->conn->CloseWaitMs(); closeWait >= 0) {
    const auto at = Clock::now() + std::chrono::milliseconds(closeWait);
    if (r.due == Clock::time_point{} || at < r.due) r.due = at;
  }
  if (!more) context.Connection().ShrinkIdle();
  return r;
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
                       if (c.Transport() == trpSSE) throw SkipPeer();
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
    if (c.Transport() == trpSSE) throw SkipPeer();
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
    if (c.Transport() == trpSSE) throw SkipPeer();
    c.WriteBinary(data);
  });
}

size_t TqzvWSServer::DoBroadcast(const TqzvWSBroadcastFilter& filter,
                                 const std::function<void(TqzvWSConnectionServer&)>& write) {
  // The lists are split once per broadcast.
  auto split = [](std::string_view list) {
    std::vector<std::string_view> names;
    for (std::string_view n : SplitCommaList(list))
      if (!TrimText(n).empty()) names.push_back(TrimText(n));
    return names;
  };
  const auto exclude = split(filter.Exclude);
  const auto include = split(filter.Include);
  auto holds = [](const std::vector<std::string_view>& names, std::string_view guid) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return SameTextIgnoreCase(n, guid); });
  };
  // A channel broadcast visits the channel's connections only (the channel index).
  const bool byChannel = !TrimText(filter.Channel).empty();
  const auto peers = byChannel ? FRegistry.TakeChannels(filter.Channel) : FRegistry.TakeAll();
  size_t reached = 0;
  for (auto& p : peers.Peers()) {
    TqzvWSConnectionServer& c = *p->conn;
    if (c.IsDisconnected() || !c.Enabled()) continue;
    const std::string& guid = p->guid;
    if (holds(exclude, guid)) continue;
    if (!filter.Include.empty() && !holds(include, guid)) continue;
    // An empty protocol reaches exactly the connections that negotiated none.
    if (!SameTextIgnoreCase(c.Protocol(), TrimText(filter.Protocol))) continue;
    try {
      write(c);
      ++reached;
    } catch (const SkipPeer&) {
    } catch (const std::exception& e) {
      // A peer that cannot take the message is dropped; its own thread reports it.
      WriteFailed(c, e);
    }
  }
  return reached;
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

void TqzvWSServer::DoHeartBeat() {
  Ping({});
  if (FHeartBeat.Timeout() < 1) return;
  std::lock_guard g(FHeartBeatTimeoutLock);
  // A running timeout timer keeps its phase.
  if (!FHeartBeatTimeoutTimer)
    FHeartBeatTimeoutTimer = MakeTimer(FHeartBeat.Timeout(), [this] { DoHeartBeatTimeout(); });
}

void TqzvWSServer::DoHeartBeatTimeout() {
  const int64_t timeout = int64_t(FHeartBeat.Timeout()) * 1000;
  const int64_t interval = int64_t(FHeartBeat.Interval()) * 1000;
  const auto now = std::chrono::system_clock::now();
  const std::chrono::system_clock::time_point never{};
  const auto peers = FRegistry.TakeAll();
  for (auto& p : peers.Peers()) {
    TqzvWSConnectionServer& c = *p->conn;
    if (c.IsDisconnected() || c.Transport() != trpRFC6455 || c.CustomHeartBeat()) continue;
    const auto lastPing = c.LastPing(), lastPong = c.LastPong(), firstPing = c.FirstPing();
    if (lastPing == never) continue;  // not pinged yet
    if (lastPong >= lastPing || MillisecondsBetween(lastPing, lastPong) < timeout) {
      c.SetFirstPing(never);  // answering
      continue;
    }
    const bool expired = (interval >= timeout && MillisecondsBetween(now, lastPing) >= timeout) ||
                         (timeout >= interval && firstPing != never &&
                          MillisecondsBetween(now, firstPing) >= timeout);
    // The peer's own thread reports it and closes: events stay on that thread, which is woken
    // for it.
    if (expired) {
      c.FHeartBeatExpired = true;
      c.Context().Connection().Wake();
    }
  }
}

void TqzvWSServer::DoWatchDog() {
  if (FWatchDog.Attempts > 0 && ++FWatchDogTicks > FWatchDog.Attempts) return;
  if (!Active()) {
    ReStart();
    return;
  }
  if (!FWatchDog.Monitor.Enabled) return;
  const std::optional<bool> answered = Probe();
  if (!answered) return;
  if (OnMonitor) OnMonitor(*answered);
  if (!*answered) ReStart();
}

bool TqzvWSServer::TlsOnPort(uint16_t sslPort, uint16_t port) {
  return sslPort == 0 || sslPort == port;
}

uint16_t TqzvWSServer::LocalPortOf(platform::ByteStream& stream) {
  auto* socket = dynamic_cast<platform::TcpSocket*>(&stream);
  return socket ? socket->LocalPort() : 0;
}

std::optional<bool> TqzvWSServer::Probe() {
  const std::string token = MonitorToken();
  if (token.empty()) return std::nullopt;
  platform::ConnectOptions o;
  {
    // A start, stop or restart in progress changes the bindings: this tick has nothing to
    // probe then.
    if (!FActivationLock.try_lock()) return std::nullopt;
    TqzvLockGuard a(FActivationLock, std::adopt_lock);
    if (!FListener.Active()) return std::nullopt;
    const auto& bindings = FListener.Bindings();
    o.host = bindings.empty() ? std::string() : bindings[0].ip;
    o.ipVersion = bindings.empty() ? platform::TIdIPVersion::Id_IPv4 : bindings[0].ipVersion;
    o.port = BoundPort(0);
  }
  if (o.host.empty() || o.host == "0.0.0.0" || o.host == "::" || o.host == "0:0:0:0:0:0:0:0")
    o.host = o.ipVersion == platform::TIdIPVersion::Id_IPv6 ? "::1" : "127.0.0.1";
  const int timeoutMs = static_cast<int>(
      std::clamp<int64_t>(int64_t(FWatchDog.Monitor.Timeout) * 1000, 1, INT32_MAX));
  o.connectTimeoutMs = timeoutMs;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  // At its connection limit the listener closes every new socket at once, the probe's too: a
  // probe turned away then shows a listener that accepts, not a dead one (restarting would
  // drop every client the limit is there for). A listener that accepts nothing lets the probe
  // wait instead, until its time runs out.
  auto atLimit = [this] {
    const int max = FListener.MaxConnections();
    return max > 0 && FListener.ContextCount() >= static_cast<size_t>(max);
  };
  const bool fullBefore = atLimit();
  bool connected = false;
  try {
    platform::ByteStreamPtr stream = platform::TcpSocket::Connect(o);
    connected = true;
    if (FSSL && TlsOnPort(FSSLOptions.Port, o.port)) {
      // The server speaks TLS on every socket: so does its probe. Whether the answer comes
      // from this server's listener, not who holds the certificate, is what the probe asks,
      // so the certificate is not verified.
      platform::TlsConfig config;
      config.role = platform::TlsRole::Client;
      config.version = FSSLOptions.Version;
      config.verifyPeer = false;
      auto tls = std::make_unique<platform::TlsStream>(
          std::move(stream), std::make_shared<const platform::TlsContext>(std::move(config)));
      tls->Handshake(std::max(1, left()));
      stream = std::move(tls);
    }
    const std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    const std::string request = "GET /" + token + " HTTP/1.1\r\nHost: " + host + ":" +
                                std::to_string(o.port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " +
                                EncodeBase64Text(NewGuidText().substr(0, 16), false) +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    stream->Send(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < 16384) {
      if (left() <= 0) return false;
      stream->Receive(answer, 4096, left());
    }
    stream->Close();
    return answer.rfind("HTTP/1.1 101 ", 0) == 0;
  } catch (const EIdConnectTimeout&) {
    return false;
  } catch (const std::exception&) {
    return connected && (fullBefore || atLimit());
  }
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
