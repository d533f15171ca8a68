#include "qzvWebSocket_Client.h"

#include <arpa/inet.h>
#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>
#include <typeinfo>
#include <utility>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvHTTP_Client.h"
#include "qzvPlatform_Proxy.h"
#include "qzvWebSocket_Handshake.h"
#include "qzvWebSocket_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

using enum TwsTransport;
using enum TwsNotifyEvent;
using platform::TIdStatus;

namespace {

// The client whose disconnect the current thread is running: a connect asked for from inside
// it (an OnDisconnect handler) goes to a helper thread, never into the middle of the socket's
// closing.
thread_local const TqzvWSClient* tlDisconnecting = nullptr;
// The client whose timer tick runs a handler on this thread while it holds the client's
// connection-use lock (OnBeforeHeartBeat, the heartbeat time-out's exception). A connect or
// disconnect asked for there takes the main lock, which a disconnect on another thread holds
// while it waits for the use lock: it is handed to a helper thread instead.
thread_local const TqzvWSClient* tlInTick = nullptr;
struct TickScope {
  const TqzvWSClient* prev;
  explicit TickScope(const TqzvWSClient* c) : prev(tlInTick) { tlInTick = c; }
  ~TickScope() { tlInTick = prev; }
};

struct DisconnectScope {
  const TqzvWSClient* prev;
  explicit DisconnectScope(const TqzvWSClient* c) : prev(tlDisconnecting) { tlDisconnecting = c; }
  ~DisconnectScope() { tlDisconnecting = prev; }
};

// How long the close frame of a local disconnect may wait for room in the socket.
constexpr int kCloseSendMs = 1000;

int64_t WholeSeconds(std::chrono::system_clock::duration d) {
  // Whole seconds, fractions dropped.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::string PingTimeStampText(std::chrono::system_clock::time_point moment) {
  return TimeStampText(moment);
}

// =============================================================================================
// TqzvWSConnectionClient

TqzvWSConnectionClient::TqzvWSConnectionClient() {
  SetMasked(true);
  SetSpecification(TwsSpecification::spRFC6455);
}

TqzvWSConnectionClient::~TqzvWSConnectionClient() = default;

void TqzvWSConnectionClient::SendHandshakeRequest() {
  FKey = NewClientKey();
  FReader.Reset();
  FAnswerHandled = false;
  HeadersResponse() = BuildHandshakeRequest(FHost, FPort, FOptions, FAuthentication,
                                            FRequestedProtocols, FExtensionOffer, FKey);
  if (OnHandshake) OnHandshake(this, HeadersResponse());
  const std::string text = HandshakeRequestText(HeadersResponse());
  std::lock_guard g(FWriteCS);
  WriteBytes(text);
}

void TqzvWSConnectionClient::DoHandshake() {
  if (Enabled()) return;
  platform::IOHandler* h = IOHandler();
  if (h == nullptr || IsDisconnected()) return;
  if (FAnswerHandled) {
    // A redirect answer was handled; its body and anything after it are not ours to read.
    h->DiscardBufferedBytes(h->InputBufferSize());
    return;
  }
  // The reader takes the answer's bytes where they lie; frames that arrived behind it stay in
  // the buffer, never copied. Feed raises when the block grows past its bound.
  const size_t used = h->ConsumeBuffered(
      [this](std::string_view bytes) { return bytes.empty() ? size_t{0} : FReader.Feed(bytes); });
  if (used == 0) return;
  AddRecBytes(static_cast<int64_t>(used));
  if (!FReader.Complete()) return;
  FAnswerHandled = true;
  HeadersRequest() = FReader.Lines();
  const TqzvWSHandShakeClient answer(FReader.Lines());
  const TqzvWSHandshakeResult r = CheckHandshakeAnswer(
      answer, FKey, FRequestedProtocols, static_cast<bool>(OnRedirect), FExtensionOffer);
  if (r.Outcome == TwsHandshakeOutcome::hsRedirect) {
    OnRedirect(this, r.Location);
    return;
  }
  SetProtocol(r.Protocol);
  if (OnAcceptExtensions) OnAcceptExtensions(this, r.Extensions);
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

// =============================================================================================
// TqzvWSComponent_WSClient

namespace {

// A plain object registered by name: it serves that name and has no handlers.
class TqzvWSNamedProtocol : public TqzvWSComponent_Base {
 public:
  explicit TqzvWSNamedProtocol(std::string aName) : FName(std::move(aName)) {}
  std::string SubProtocolName() const override { return FName; }

 private:
  const std::string FName;
};

// The class name shown in the API error: the C++ name without its namespaces.
std::string ObjectClassName(const TqzvWSComponent_Base& aObject) {
  const char* mangled = typeid(aObject).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && plain ? plain.get() : mangled;
  if (const size_t colons = name.rfind("::"); colons != std::string::npos)
    name.erase(0, colons + 2);
  return name;
}

}  // namespace

TqzvWSComponent_WSClient::~TqzvWSComponent_WSClient() {
  DetachProtocolObjects();
}

bool TqzvWSComponent_WSClient::ServesName(TqzvWSComponent_Base* aObject, const std::string& aName) {
  if (aObject == nullptr) return false;
  if (auto* p = dynamic_cast<IqzvWSProtocolClient*>(aObject)) return p->IsProtocolName(aName);
  const std::string names = aObject->SubProtocolName();
  for (const auto item : SplitCommaList(names))
    if (SameTextIgnoreCase(item, aName)) return true;
  return SameTextIgnoreCase(names, aName);
}

void TqzvWSComponent_WSClient::RegisterProtocol(TqzvWSComponent_Base* aObject) {
  if (aObject == nullptr) return;
  if (auto* p = dynamic_cast<IqzvWSProtocolClient*>(aObject)) {
    p->SetClient(this);
    return;
  }
  AddProtocolObject(aObject);
}

void TqzvWSComponent_WSClient::UnRegisterProtocol(TqzvWSComponent_Base* aObject) {
  if (aObject == nullptr) return;
  if (auto* p = dynamic_cast<IqzvWSProtocolClient*>(aObject); p && p->Client() == this) {
    p->SetClient(nullptr);
    return;
  }
  RemoveProtocolObject(aObject);
}

void TqzvWSComponent_WSClient::RegisterProtocol(const std::string& aName) {
  if (aName.empty()) return;
  std::lock_guard named(FNamedLock);
  for (auto* o : ProtocolObjects())
    if (ServesName(o, aName)) return;
  auto object = std::make_unique<TqzvWSNamedProtocol>(aName);
  AddProtocolObject(object.get());
  FNamedProtocols.push_back(std::move(object));
}

void TqzvWSComponent_WSClient::UnRegisterProtocol(const std::string& aName) {
  std::vector<std::unique_ptr<TqzvWSComponent_Base>> freed;
  std::lock_guard named(FNamedLock);
  for (auto* o : ProtocolObjects()) {
    if (!ServesName(o, aName)) continue;
    const auto own = std::find_if(FNamedProtocols.begin(), FNamedProtocols.end(),
                                  [o](const auto& n) { return n.get() == o; });
    if (own != FNamedProtocols.end()) {
      RemoveProtocolObject(o);
      freed.push_back(std::move(*own));
      FNamedProtocols.erase(own);
    } else {
      UnRegisterProtocol(o);
    }
  }
}

void TqzvWSComponent_WSClient::RegisterAPI(TqzvWSComponent_Base* aAPI) {
  if (aAPI != nullptr && dynamic_cast<TqzvWSAPI_Client*>(aAPI) == nullptr)
    throw Exception(FormatMessage(msg::kWSErrorAPINotSupported, ObjectClassName(*aAPI)));
  TqzvWSComponent::RegisterAPI(aAPI);
}

void TqzvWSComponent_WSClient::UnRegisterAPI(TqzvWSComponent_Base* aAPI) {
  if (aAPI != nullptr && dynamic_cast<TqzvWSAPI_Client*>(aAPI) == nullptr)
    throw Exception(FormatMessage(msg::kWSErrorAPINotSupported, ObjectClassName(*aAPI)));
  TqzvWSComponent_Base* expected = aAPI;
  FAPI.compare_exchange_strong(expected, nullptr);
}

void TqzvWSComponent_WSClient::DetachProtocolObjects() {
  std::vector<TqzvWSComponent_Base*> objects;
  {
    std::lock_guard l(FProtocolLock);
    objects.swap(FProtocolObjectList);
  }
  for (auto* o : objects)
    if (auto* p = dynamic_cast<IqzvWSProtocolClient*>(o)) p->DoClientDestroyed(this);
  std::lock_guard named(FNamedLock);
  FNamedProtocols.clear();
}

std::string TqzvWSComponent_WSClient::Host() const {
  std::lock_guard l(FHostLock);
  return FHost;
}

void TqzvWSComponent_WSClient::SetHost(const std::string& value) {
  std::lock_guard l(FHostLock);
  FHost = value;
}

TqzvWSTLS_Options TqzvWSComponent_WSClient::TLSOptions() const {
  std::lock_guard l(FHostLock);
  return FTLSOptions;
}

void TqzvWSComponent_WSClient::SetTLSOptions(const TqzvWSTLS_Options& value) {
  std::lock_guard l(FHostLock);
  FTLSOptions.Assign(value);
}

void TqzvWSComponent_WSClient::DoProtocolConnected(TqzvWSConnection*) {
  if (IsDestroying()) return;
  StopWatchDog();
  FWatchDogAttempts = 0;
}

void TqzvWSComponent_WSClient::DoProtocolDisconnected(TqzvWSConnection*) {
  if (IsDestroying()) return;
  StopHeartBeat();
  const int32_t attempts = WatchDog().Attempts();
  if (FWatchDogEnabled.load() && (attempts <= 0 || FWatchDogAttempts.load() < attempts))
    StartWatchDog();
}

// =============================================================================================
// TClientThread

TClientThread::TClientThread(TqzvWSClient* aClient, std::string aMethod, std::string aURL)
    : TqzvIdThread(false), FClient(aClient), FMethod(std::move(aMethod)), FURL(std::move(aURL)) {
  SetDebugName("TClientThread");
}

TClientThread::~TClientThread() {
  TerminateAndWaitFor();
}

void TClientThread::Run() {
  if (FClient == nullptr || FClient->IsDestroying()) return;
  std::lock_guard lock(FClient->MainLock());
  if (FClient->IsDestroying()) return;
  try {
    if (FMethod == "start") {
      FClient->DoConnect();
    } else if (FMethod == "stop") {
      FClient->DoDisconnect(false);
    } else if (FMethod == "redirect") {
      FClient->DoDisconnect(false);
      std::exception_ptr failed;
      try {
        FClient->SetURL(FURL);
      } catch (...) {
        failed = std::current_exception();
      }
      FClient->DoConnect();
      if (failed) {
        try {
          std::rethrow_exception(failed);
        } catch (const std::exception& e) {
          FClient->DoException(FClient->Connection(), e.what(), &e);
        }
      }
    }
  } catch (...) {
    // Nothing escapes a helper thread; the client reports its own failures.
  }
}

// =============================================================================================
// TqzvWSClient

TqzvWSClient::TqzvWSClient() : FTCPClient(std::make_unique<TqzvWSCustomClient>()) {
  SetNotifyEvents(neNoSync);
  auto extensions = std::make_unique<TqzvWSExtensions>();
  extensions->SetMode(TwsApplicationMode::appClient);
  SetExtensions(std::move(extensions));
  FSpecifications.Drafts().SetHixie76(false);
  FTCPClient->OnConnected = [this](TqzvIdTCPClient*) { OnTCPConnected(); };
  FTCPClient->OnStatus = [this](TqzvIdTCPClient*, TIdStatus s) { OnTCPStatus(s); };
  FTCPClient->OnRead = [this](TqzvIdTCPClient*) { OnTCPRead(); };
  FTCPClient->OnThread = [this](TqzvIdTCPClient*) { OnTCPThread(); };
  // The read thread sleeps until input comes or it is woken, and no later than a close
  // handshake's deadline.
  FTCPClient->OnWaitLimit = [this](TqzvIdTCPClient*) {
    TqzvWSConnectionClient* c = FWSConnection.load();
    return c != nullptr ? c->CloseWaitMs() : -1;
  };
  FTCPClient->OnReadException = [this](TqzvIdTCPClient*, const std::exception& e) {
    OnTCPReadException(e);
  };
}

TqzvWSExtensions& TqzvWSClient::Extensions() {
  if (auto* set = dynamic_cast<TqzvWSExtensions*>(&TqzvWSComponent::Extensions())) return *set;
  // A plain set was put in its place: start again from a client set.
  auto extensions = std::make_unique<TqzvWSExtensions>();
  extensions->SetMode(TwsApplicationMode::appClient);
  TqzvWSExtensions& ref = *extensions;
  SetExtensions(std::move(extensions));
  return ref;
}

std::vector<std::string> TqzvWSClient::ExtensionOfferLines() {
  std::vector<std::string> lines;
  Extensions().WriteHeader(lines);
  return lines;
}

void TqzvWSClient::DoAcceptExtensions(TqzvWSConnectionClient* Connection,
                                      const std::string& aValue) {
  if (auto* set = dynamic_cast<TqzvWSExtensions*>(&Connection->Extensions()))
    set->DecodeExtensions(aValue);
}

TqzvWSClient::~TqzvWSClient() {
  Shutdown();
  // The token components outlive this client: they must not call into it any more.
  SetAuthTokenComponents(nullptr, nullptr);
  // No event runs any more: the objects still attached forget this client before it goes.
  DetachProtocolObjects();
  FTCPClient.reset();
}

void TqzvWSClient::Shutdown() {
  std::lock_guard once(FShutdownLock);
  BeginDestroy();
  CancelMainThreadMethods(this);
  // No tick starts from now on (one may be running: it is joined below); then the helper
  // threads end.
  TerminateTimers();
  JoinClientThreads();
  {
    // Bounded whatever the peer does: the socket is shut down before anything waits for the
    // read thread, which also releases a tick or writer blocked on the socket.
    std::lock_guard lock(FMainLock);
    DoDisconnect(false);
  }
  // The read thread is joined also when no connection is left (one that reported its end may
  // still be running the last handler): the socket goes down under it first.
  if (FTCPClient) {
    FTCPClient->IOHandler().Shutdown();
    FTCPClient->Disconnect(false);
  }
  // Running ticks use this client and its connection: joined before either goes.
  StopTimers();
  // The notification is not delivered while destroying: the connection is freed here, after
  // its read thread and timers have ended and any call still using it (a writer whose send the
  // shutdown ended) has left.
  std::lock_guard use(FConnectionUseLock);
  if (TqzvWSConnectionClient* c = FWSConnection.exchange(nullptr)) {
    c->SetIOHandler(nullptr);
    c->SetFreed(true);
    delete c;
  }
}

// --- settings ---------------------------------------------------------------------------------

TqzvWSSpecifications& TqzvWSClient::Specifications() {
  FSpecifications.Drafts().SetHixie76(false);
  return FSpecifications;
}

TqzvWSOptionsClient TqzvWSClient::Options() const {
  std::lock_guard l(FSettingsLock);
  return FOptions;
}
void TqzvWSClient::SetOptions(const TqzvWSOptionsClient& value) {
  std::lock_guard l(FSettingsLock);
  FOptions.Assign(value);
}
TqzvWSProxy_Options TqzvWSClient::Proxy() const {
  std::lock_guard l(FSettingsLock);
  return FProxy;
}
void TqzvWSClient::SetProxy(const TqzvWSProxy_Options& value) {
  std::lock_guard l(FSettingsLock);
  FProxy.Assign(value);
}
TqzvWSAuthenticationClient_Options TqzvWSClient::Authentication() const {
  std::lock_guard l(FSettingsLock);
  return FAuthentication;
}
void TqzvWSClient::SetAuthentication(const TqzvWSAuthenticationClient_Options& value) {
  std::lock_guard l(FSettingsLock);
  FAuthentication.Assign(value);
}
TqzvWSLoadBalancerClient_Options TqzvWSClient::LoadBalancer() const {
  std::lock_guard l(FSettingsLock);
  return FLoadBalancer;
}
void TqzvWSClient::SetLoadBalancer(const TqzvWSLoadBalancerClient_Options& value) {
  std::lock_guard l(FSettingsLock);
  FLoadBalancer.Assign(value);
}
TqzvWSQueueClient_Options TqzvWSClient::QueueOptions() const {
  std::lock_guard l(FSettingsLock);
  return FQueueOptions;
}
void TqzvWSClient::SetQueueOptions(const TqzvWSQueueClient_Options& value) {
  std::lock_guard l(FSettingsLock);
  FQueueOptions.Assign(value);
}
void TqzvWSClient::SetTLSLayerBuilder(TqzvTLSLayerBuilder builder) {
  std::lock_guard l(FSettingsLock);
  FTLSLayerBuilder = std::move(builder);
}
void TqzvWSClient::SetProxyLayerBuilder(TqzvProxyLayerBuilder builder) {
  std::lock_guard l(FSettingsLock);
  FProxyLayerBuilder = std::move(builder);
}

void TqzvWSClient::SetURL(const std::string& aURL) {
  const TqzvWSClientURL u = ApplyURLRule(aURL);  // raises before anything changes
  SetHost(u.Host);
  SetPort(u.Port);
  SetTLS(u.TLS);
  Specifications().SetRFC6455(u.RFC6455);
  std::lock_guard l(FSettingsLock);
  FOptions.SetParameters(u.Parameters);
}

std::string TqzvWSClient::OfferedProtocols() {
  const auto isBroker = [](TqzvWSComponent_Base* o) {
    auto* p = dynamic_cast<IqzvWSProtocolClient*>(o);
    return p != nullptr && p->ProtocolName() == kBrokerSubProtocol;
  };
  const auto objects = ProtocolObjects();
  std::string out;
  if (std::any_of(objects.begin(), objects.end(), isBroker)) out = kBrokerSubProtocol;
  for (auto* o : objects) {
    if (o == nullptr || isBroker(o)) continue;
    const std::string names = o->SubProtocolName();
    for (const auto name : SplitCommaList(names)) {
      if (!out.empty()) out += ',';
      out += name;
    }
  }
  return out;
}

bool TqzvWSClient::IsProtocolMatch(const std::string& aProtocol, TqzvWSComponent_Base* aObject) {
  if (aObject == nullptr || aProtocol.empty()) return false;
  // A subprotocol name is a token and holds no comma: a comma means the offered list of a
  // connection whose handshake has not ended.
  if (aProtocol.find(',') == std::string::npos) return ServesName(aObject, aProtocol);
  for (const auto item : SplitCommaList(aProtocol))
    if (ServesName(aObject, std::string(item))) return true;
  return false;
}

// --- state ------------------------------------------------------------------------------------

bool TqzvWSClient::OnReadThread() const {
  TqzvTCPReadThread* t = FTCPClient ? FTCPClient->TCPRead() : nullptr;
  return t != nullptr && t->IsCurrentThread();
}

void TqzvWSClient::SetActive(bool value) {
  if (IsDestroying()) return;
  if (value) {
    // Never connect on the thread that reads the socket being replaced, nor from inside a
    // disconnect this thread is running.
    if (OnReadThread() || tlDisconnecting == this || tlInTick == this) {
      Start();
      return;
    }
    std::lock_guard lock(FMainLock);
    DoConnect();
  } else {
    // Outside the main lock: the component may be waiting for it to deliver a token.
    TqzvWSAuthTokenSource* oauth = nullptr;
    {
      std::lock_guard l(FSettingsLock);
      if (FAuthentication.Enabled() && FAuthentication.Token().Enabled())
        oauth = FAuthentication.Token().OAuth();
    }
    if (oauth != nullptr) oauth->Stop();
    if (tlInTick == this) {
      Stop();
      return;
    }
    if (OnReadThread()) {
      // A thread that may be joined by another thread's disconnect never waits for its lock.
      DoDisconnect(false);
      return;
    }
    std::lock_guard lock(FMainLock);
    DoDisconnect(false);
  }
}

bool TqzvWSClient::Connect(int32_t aTimeout) {
  SetActive(true);
  if (!FConnecting.load() && FWSConnection.load() == nullptr) return false;
  if (aTimeout <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeout);
  for (;;) {
    const uint64_t seen = StateGeneration();
    {
      std::lock_guard use(FConnectionUseLock);
      TqzvWSConnectionClient* c = FWSConnection.load();
      if (c != nullptr && c->Enabled()) return true;
      if (c == nullptr && !FConnecting.load()) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    WaitStateChange(seen, deadline);
  }
}

bool TqzvWSClient::Disconnect(int32_t aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeout);
  for (;;) {
    const uint64_t seen = StateGeneration();
    if (FWSConnection.load() == nullptr) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    WaitStateChange(seen, deadline);
  }
}

uint64_t TqzvWSClient::StateGeneration() {
  std::lock_guard l(FStateMutex);
  return FStateGen;
}

void TqzvWSClient::SignalState() {
  {
    std::lock_guard l(FStateMutex);
    ++FStateGen;
  }
  FStateChanged.notify_all();
}

void TqzvWSClient::WaitStateChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  TqzvUniqueLock l(FStateMutex);
  l.WaitUntil(FStateChanged, deadline,
              [&]() QZV_NO_THREAD_SAFETY_ANALYSIS { return FStateGen != seen; });
}

bool TqzvWSClient::Opened() {
  std::lock_guard use(FConnectionUseLock);
  const TqzvWSConnectionClient* c = FWSConnection.load();
  return c != nullptr && c->Enabled() && !c->IsDisconnected();
}

TqzvWSIdLogFileClient* TqzvWSClient::InterceptLogFile() {
  if (!FTCPClient) return nullptr;
  return dynamic_cast<TqzvWSIdLogFileClient*>(FTCPClient->ActiveLogFile());
}

bool TqzvWSClient::Connected() {
  return FTCPClient && FTCPClient->Connected();
}

void TqzvWSClient::Start() {
  if (IsDestroying()) return;
  FThreadStart = true;
  SpawnClientThread("start");
}

void TqzvWSClient::AbortConnect() {
  if (FTCPClient) FTCPClient->AbortConnect();
}

void TqzvWSClient::ResetAbortConnect() {
  if (FTCPClient) FTCPClient->ResetAbortConnect();
}

void TqzvWSClient::Stop() {
  if (IsDestroying()) return;
  SpawnClientThread("stop");
}

void TqzvWSClient::SpawnClientThread(const std::string& method, const std::string& url) {
  std::vector<std::unique_ptr<TClientThread>> done;
  std::lock_guard l(FThreadsLock);
  // Finished helpers are reaped here (their join returns at once).
  for (auto& t : FClientThreads)
    if (t && t->Finished()) done.push_back(std::move(t));
  std::erase(FClientThreads, nullptr);
  if (IsDestroying()) return;
  auto t = std::make_unique<TClientThread>(this, method, url);
  t->Start();
  FClientThreads.push_back(std::move(t));
}

void TqzvWSClient::JoinClientThreads() {
  std::vector<std::unique_ptr<TClientThread>> all;
  {
    std::lock_guard l(FThreadsLock);
    all = std::move(FClientThreads);
    FClientThreads.clear();
  }
  for (auto& t : all) t->WaitFor();
  all.clear();
}

// --- connect ----------------------------------------------------------------------------------

void TqzvWSClient::ChooseServer() {
  const TqzvWSLoadBalancerClient_Options lb = LoadBalancer();
  if (!lb.Enabled()) return;
  if (!lb.Host().empty() && QueryLoadBalancer(lb)) return;
  const auto& servers = lb.Servers();
  if (servers.empty()) return;
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, servers.size() - 1);
  for (int i = 0; i < 10; ++i) {
    bool tls = false;
    std::string host;
    int port = 0;
    try {
      if (!ParseServerAddress(servers[pick(rng)], tls, host, port)) continue;
    } catch (const EConvertError&) {
      continue;
    }
    SetHost(host);
    SetPort(port);
    SetTLS(tls);
    return;
  }
}

// Asks the balancing service which server to use: GET <scheme>://<host>:<port>/
// qzv@lb@client@get@binding, answered with one "scheme:host:port" binding. Returns true when
// the answer chose the server; any failure is reported through OnLoadBalancerError.
bool TqzvWSClient::QueryLoadBalancer(const TqzvWSLoadBalancerClient_Options& lb) {
  std::string error;
  try {
    TqzvIdHTTP http;
    std::unique_ptr<TqzvWSSSLIOHandler> tlsHandler;
    PrepareSideRequest(http, lb.Host(), tlsHandler);
    // A binding is one short line.
    http.MaxBodyBytes = 4096;
    std::string host = lb.Host();
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const std::string url = std::string(TLS() ? "https" : "http") + "://" + host + ":" +
                            std::to_string(lb.Port()) + "/qzv@lb@client@get@binding";
    const std::string answer(TrimText(http.Get(url)));
    if (answer.empty()) return false;
    bool tls = false;
    std::string chosenHost;
    int port = 0;
    if (!ParseServerAddress(answer, tls, chosenHost, port) || chosenHost.empty() || port <= 0 ||
        port > 65535)
      throw TqzvWSException(msg::kClientLoadBalancerBadAnswer);
    SetHost(chosenHost);
    SetPort(port);
    SetTLS(tls);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (OnLoadBalancerError) OnLoadBalancerError(this, error);
  return false;
}

void TqzvWSClient::PrepareSideRequest(TqzvIdHTTP& http, const std::string& host,
                                      std::unique_ptr<TqzvWSSSLIOHandler>& tlsHandler) {
  http.ReadTimeout = 10000;
  http.ConnectTimeout = ConnectTimeout() > 0 ? ConnectTimeout() : 10000;
  const TqzvWSTLS_Options o = TLSOptions();
  // These options serve an https URL the request is redirected to from http.
  TqzvIdHTTPTLS_Options& t = http.TLSOptions();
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
  if (!TLS()) return;
  // The engine the TLS options choose, as for the connection, with a handler of its own: the
  // connection's is made at its connect.
  TqzvWSClientTLS rule(this);
  TqzvWSTLSConnectInfo info;
  info.Host = host;
  info.ProxyEnabled = proxy.Enabled();
  info.ConnectTimeout = http.ConnectTimeout;
  info.ReadTimeout = http.ReadTimeout;
  tlsHandler = rule.ObtainHandler(o, info);
  TqzvLayerFactory layer = tlsHandler ? tlsHandler->LayerFactory() : TqzvLayerFactory{};
  if (!layer) throw EIdOSSLError(std::string(msg::kTLSContextFailed) + "no TLS handler");
  http.TLSConnector = std::move(layer);
}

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
  o.maxAnswerBytes = kMaxHandshakeHeaderBytes;
  return [o](platform::ByteStreamPtr lower, const std::string& host, uint16_t port) {
    return platform::OpenProxyTunnel(std::move(lower), o, host, port);
  };
}

void TqzvWSClient::InstallLayers() {
  TqzvWSCustomClient& t = *FTCPClient;
  std::vector<TqzvLayerFactory> layers;
  TqzvTLSLayerBuilder tlsBuilder;
  TqzvProxyLayerBuilder proxyBuilder;
  TqzvWSProxy_Options proxy;
  {
    std::lock_guard l(FSettingsLock);
    tlsBuilder = FTLSLayerBuilder;
    proxyBuilder = FProxyLayerBuilder;
    proxy = FProxy;
  }
  if (proxy.Enabled()) {
    if (proxy.Host().empty() || proxy.Port() <= 0 || proxy.Port() > 65535)
      throw EIdProxyError(msg::kClientProxyAddress);
    t.SetProxyAddress(proxy.Host(), static_cast<uint16_t>(proxy.Port()));
    layers.push_back(proxyBuilder ? proxyBuilder(proxy)
                                  : ProxyTunnelLayer(proxy, ConnectTimeout(), ReadTimeout()));
  } else {
    t.SetProxyAddress({}, 0);
  }
  if (TLS()) {
    const TqzvWSTLS_Options o = TLSOptions();
    if (tlsBuilder) {
      layers.push_back(tlsBuilder(o, t.Host()));
    } else {
      TqzvWSTLSConnectInfo info;
      info.Host = t.Host();
      info.ProxyEnabled = proxy.Enabled();
      info.ConnectTimeout = ConnectTimeout();
      info.ReadTimeout = ReadTimeout();
      // The previous connect's handler goes now: its layers were built during that connect.
      FHandlerSSL = FTLSRule.ObtainHandler(o, info);
      TqzvLayerFactory layer = FHandlerSSL ? FHandlerSSL->LayerFactory() : TqzvLayerFactory{};
      if (!layer) throw EIdOSSLError(std::string(msg::kTLSContextFailed) + "no TLS handler");
      layers.push_back(std::move(layer));
    }
  } else {
    FHandlerSSL.reset();
  }
  t.SetLayers(std::move(layers));
}

void TqzvWSClient::DoConnect() {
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

namespace {
void RefuseLineBreaks(const std::string& text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw TqzvWSException(msg::kClientAuthCredentialChars);
}
}  // namespace

std::string AuthenticationPath(const std::string& prefix, const std::string& user,
                               const std::string& password) {
  RefuseLineBreaks(user);
  RefuseLineBreaks(password);
  return prefix + PercentEncodeSegment(user) + "/" + PercentEncodeSegment(password);
}

void TqzvWSClient::SetAuthTokenComponents(TqzvWSAuthTokenSource* aOAuth,
                                          TqzvWSAuthTokenSource* aJWT) {
  std::vector<TqzvWSAuthTokenSource*> released;
  {
    std::lock_guard l(FSettingsLock);
    for (TqzvWSAuthTokenSource* old :
         {FAuthentication.Token().OAuth(), FAuthentication.Token().JWT()}) {
      if (old == nullptr || old == aOAuth || old == aJWT) continue;
      released.push_back(old);
    }
    FAuthentication.Token().SetOAuth(aOAuth);
    FAuthentication.Token().SetJWT(aJWT);
  }
  // A component that is let go forgets this client's event handlers, and a handler still
  // running on the component's thread ends first (outside FSettingsLock, which it takes).
  for (TqzvWSAuthTokenSource* old : released) {
    old->OnAuthToken.Release();
    old->OnAuthTokenError.Release();
  }
}

TqzvWSAuthenticationClient_Session TqzvWSClient::AuthenticationSession() const {
  std::lock_guard l(FSettingsLock);
  TqzvWSAuthenticationClient_Session out = FAuthentication.Session();
  out.SetID(FAuthentication.Session().ID());
  out.SetExtensions(FAuthentication.Session().Extensions());
  out.SetProtocols(FAuthentication.Session().Protocols());
  return out;
}

bool TqzvWSClient::ApplyAuthentication() {
  TqzvWSAuthenticationClient_Options a;
  TqzvWSAuthTokenSource* source = nullptr;
  {
    std::lock_guard l(FSettingsLock);
    a = FAuthentication;
    source = FAuthentication.Token().OAuth() ? FAuthentication.Token().OAuth()
                                             : FAuthentication.Token().JWT();
  }
  if (!a.Enabled()) return true;
  if (a.Token().Enabled()) {
    if (source == nullptr) return true;
    source->OnAuthToken = [this](TqzvWSAuthTokenSource*, const std::string& type,
                                 const std::string& token,
                                 const std::string&) { DoAuthToken(type, token); };
    source->OnAuthTokenError = [this](TqzvWSAuthTokenSource*, const std::string& error,
                                      const std::string& description,
                                      const std::string&) { DoAuthTokenError(error, description); };
    // Connect waits for the token's connect or its error.
    FConnecting = true;
    source->Start();
    return false;
  }
  std::string parameters;
  if (a.Session().Enabled()) {
    const std::string ticket = FetchSessionTicket(a);
    if (ticket.empty()) return true;
    parameters = "/qzv/auth/session/" + PercentEncodeSegment(ticket);
  } else if (a.URL().Enabled()) {
    parameters = AuthenticationPath("/qzv/auth/url/", a.User(), a.Password());
  } else {
    return true;
  }
  std::lock_guard l(FSettingsLock);
  FOptions.SetParameters(parameters);
  return true;
}

std::string TqzvWSClient::FetchSessionTicket(const TqzvWSAuthenticationClient_Options& a) {
  const int32_t port = Port();
  if (port < 0 || port > 65535) throw EConvertError(msg::kClientInvalidURL);
  std::string host = Host();
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string url = std::string(TLS() ? "https" : "http") + "://" + host + ":" +
                          std::to_string(port) +
                          AuthenticationPath("/qzv/req/auth/session/", a.User(), a.Password());
  TqzvIdHTTP http;
  std::unique_ptr<TqzvWSSSLIOHandler> tlsHandler;
  PrepareSideRequest(http, Host(), tlsHandler);
  // A ticket is three short lines.
  http.MaxBodyBytes = 64 * 1024;
  const TqzvHTTPResponse answer = http.Request("GET", url);
  // Only a success carries a ticket: anything else (an error, a redirect not followed) ends
  // the connect attempt.
  if (answer.StatusCode < 200 || answer.StatusCode > 299)
    throw EIdHTTPProtocolException(answer.StatusCode, answer.StatusText, answer.Body);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos <= answer.Body.size();) {
    size_t lf = answer.Body.find('\n', pos);
    if (lf == std::string::npos) lf = answer.Body.size();
    std::string line = answer.Body.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = lf + 1;
  }
  if (!answer.Body.empty() && answer.Body.back() == '\n') lines.pop_back();
  if (lines.size() < 3) return {};
  std::lock_guard l(FSettingsLock);
  FAuthentication.Session().SetID(lines[0]);
  FAuthentication.Session().SetExtensions(lines[1]);
  FAuthentication.Session().SetProtocols(lines[2]);
  return lines[0];
}

void TqzvWSClient::DoAuthToken(const std::string& aTokenType, const std::string& aToken) {
  if (IsDestroying()) return;
  if (aToken.empty()) {
    DoAuthTokenError(msg::kClientOAuthError, msg::kClientTokenEmpty);
    return;
  }
  {
    std::lock_guard l(FSettingsLock);
    FAuthentication.Token().SetAuthName(aTokenType);
    FAuthentication.Token().SetAuthToken(aToken);
  }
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

void TqzvWSClient::DoAuthTokenError(const std::string& aError, const std::string& aDescription) {
  if (IsDestroying()) return;
  FConnecting = false;
  SignalState();
  DoException(nullptr, std::string(TrimText(aError + " " + aDescription)), nullptr);
}

// REQUIRES: FMainLock held. Throws; the caller reports.
void TqzvWSClient::ConnectTransport() {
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
    InstallLayers();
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

void TqzvWSClient::OnTCPConnected() {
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

void TqzvWSClient::OnConnectionEnabled(TqzvWSConnectionClient* c) {
  FRedirects = 0;
  SignalState();
  try {
    DoNotifyConnect(c);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TqzvWSClient::FollowRedirect(const std::string& aLocation) {
  TqzvWSRedirectFrom from;
  from.Host = Host();
  from.Port = Port();
  from.TLS = TLS();
  from.RFC6455 = Specifications().RFC6455();
  // Raises (the cap, a TLS-to-plaintext location, a bad one): the handshake fails with it.
  const std::string next = ResolveClientRedirect(from, aLocation, FRedirects.fetch_add(1));
  // The reconnect replaces the socket this read thread reads: a helper thread does it.
  SpawnClientThread("redirect", next);
}

// --- reading
// ------------------------------------------------------------------------------------

void TqzvWSClient::OnTCPRead() {
  TqzvWSConnectionClient* c = FWSConnection.load();
  if (c != nullptr && !c->IsDisconnected()) {
    FReadingThread = true;
    try {
      c->ReadData(false);
    } catch (const std::exception& e) {
      DoException(c, e.what(), &e);
    }
    FReadingThread = false;
  }
  if (FNotifyPending.load()) {
    // The socket went down during this read: report the end once what was buffered is used.
    c = FWSConnection.load();
    if (c == nullptr || c->IsDisconnected() || FTCPClient->IOHandler().InputBufferIsEmpty())
      NotifyDisconnectOnce();
  }
}

void TqzvWSClient::OnTCPThread() {
  TqzvWSConnectionClient* c = FWSConnection.load();
  if (c == nullptr) return;
  try {
    if (c->Enabled() && c->QueueOptions().AnyQueued()) DoQueueFlushConnection(c);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
  c->CheckCloseTimeout();
}

void TqzvWSClient::OnTCPReadException(const std::exception& E) {
  TqzvWSConnectionClient* c = FWSConnection.load();
  const bool silent = dynamic_cast<const EIdSilentException*>(&E) != nullptr;
  const bool closedHere = dynamic_cast<const EIdClosedSocket*>(&E) != nullptr;
  // A connection this side is ending (a disconnect or a redirect under way) expects the socket
  // to go; its loss is not news.
  if (c != nullptr && !c->IsDisconnected() && !c->MustDisconnect() && !closedHere) {
    if (!silent || c->FOptions.RaiseDisconnectExceptions()) DoException(c, E.what(), &E);
  }
  if (c != nullptr) {
    platform::IOHandler& io = FTCPClient->IOHandler();
    io.ClearInputBuffer();
    if (io.Opened()) io.Close();
  }
  NotifyDisconnectOnce();
}

void TqzvWSClient::OnTCPStatus(TIdStatus status) {
  if (status != TIdStatus::hsDisconnected || IsDestroying()) return;
  if (OnReadThread()) {
    // The read thread reports the end itself after the error that caused it, if any.
    FNotifyPending = true;
    return;
  }
  NotifyDisconnectOnce();
}

// --- disconnect
// ---------------------------------------------------------------------------------

void TqzvWSClient::NotifyDisconnectOnce() {
  if (IsDestroying()) return;
  FNotifyPending = false;
  TqzvWSConnectionClient* c = FWSConnection.exchange(nullptr);
  if (c == nullptr) return;
  SignalState();
  // Its socket is closed by now; from here on it cannot touch the handler that the next
  // connection will use.
  c->SetIOHandler(nullptr);
  FDisconnecting = true;
  try {
    DoNotifyDisconnect(c);
  } catch (...) {
  }
  FDisconnecting = false;
  // A client whose end began after the exchange above dropped the event, and with it the
  // hand-over of the connection: it is kept with the delayed one, which the end frees after
  // every thread is joined.
  if (IsDestroying()) FreeConnection(c);
}

void TqzvWSClient::StopReading(TqzvWSConnectionClient* c) {
  // Disabled now (no tick starts); a running tick is joined at destruction at the latest.
  DisableHeartBeat();
  if (c != nullptr) c->SetMustDisconnect(true);
  TqzvTCPReadThread* t = FTCPClient->TCPRead();  // never creates one
  if (t == nullptr) return;
  t->ForceTerminate();
  if (t->IsCurrentThread()) return;
  // The socket is shut down first: a writer blocked on a peer that stopped reading holds the
  // connection's write lock, and the read thread may wait for that lock (to answer a ping), so
  // joining first could wait for ever. After the shutdown every socket call returns at once.
  FTCPClient->IOHandler().Shutdown();
  // Joined, however long its current handler runs: nothing below may pull the buffers or the
  // socket from under it.
  t->WaitFor();
  if (FNotifyPending.load()) NotifyDisconnectOnce();
}

void TqzvWSClient::DoDisconnect(bool keepWatchDog) {
  DisconnectScope scope(this);
  if (!keepWatchDog) {
    FWatchDogEnabled = false;
    StopWatchDog();
  }
  TqzvWSConnectionClient* c = FWSConnection.load();
  if (c == nullptr || FDisconnecting.load()) return;
  if (c->FOptions.CleanDisconnect()) {
    try {
      // Bounded: the close frame goes only when no writer is stuck on the socket, and its own
      // send may stall at most kCloseSendMs on a peer that stopped reading.
      if (platform::TcpSocket* sock = FTCPClient->Socket()) sock->SetSendTimeout(kCloseSendMs);
      c->TryClose(TqzvWSConnection::kDefaultCloseCode);
    } catch (const std::exception&) {
    }
  }
  StopReading(c);
  platform::IOHandler& io = FTCPClient->IOHandler();
  io.WriteBufferClear();
  io.ClearInputBuffer();
  FTCPClient->Disconnect(false);
  NotifyDisconnectOnce();
  StopHeartBeat();
}

void TqzvWSClient::FreeConnection(TqzvWSConnection* Connection) {
  if (Connection == nullptr || Connection->Freed()) return;
  std::lock_guard use(FConnectionUseLock);
  // In every notify mode, not only neNoSync: the deferred modes run this from the main-thread
  // drain while the connection's read thread may still be inside it (its disconnect was
  // reported from another thread). Kept until the next disconnect, by when the next connect has
  // joined that read thread, or until the client's end, after every thread is joined.
  TqzvWSConnection* previous;
  {
    std::lock_guard g(FCS);
    previous = FDelayedFreeConnection;
    FDelayedFreeConnection = Connection;
  }
  if (previous != nullptr && previous != Connection) TqzvWSComponent::FreeConnection(previous);
}

void TqzvWSClient::DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) {
  if (IsDestroying()) return;
  StopHeartBeat();
  TqzvWSComponent_Client::DoEventDisconnect(Connection, Code);
  if (FWatchDogEnabled.load()) StartWatchDog();
}

void TqzvWSClient::DoProtocolConnected(TqzvWSConnection* Connection) {
  TqzvWSComponent_WSClient::DoProtocolConnected(Connection);
}

void TqzvWSClient::DoProtocolDisconnected(TqzvWSConnection* Connection) {
  TqzvWSComponent_WSClient::DoProtocolDisconnected(Connection);
}

// --- operations
// ---------------------------------------------------------------------------------

template <class Op, class R>
R TqzvWSClient::WithConnection(Op&& op) {
  if (IsDestroying()) return R();
  std::lock_guard use(FConnectionUseLock);
  TqzvWSConnectionClient* c = FWSConnection.load();
  if (c == nullptr) return R();
  try {
    return op(c);
  } catch (const std::exception& e) {
    DoError(c, e.what());
    return R();
  }
}

void TqzvWSClient::Ping(const std::string& aText) {
  WithConnection([&](TqzvWSConnectionClient* c) {
    c->Ping(aText.empty() ? PingTimeStampText(std::chrono::system_clock::now()) : aText);
  });
}

bool TqzvWSClient::Ping(int32_t aTimeout, const std::string& aText) {
  return WithConnection([&](TqzvWSConnectionClient* c) {
    return c->Ping(aText.empty() ? PingTimeStampText(std::chrono::system_clock::now()) : aText,
                   aTimeout);
  });
}

void TqzvWSClient::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  WithConnection([&](TqzvWSConnectionClient* c) { c->WriteData(aText, aSize, aStreaming); });
}

void TqzvWSClient::WriteData(std::span<const uint8_t> aStream, int32_t aSize,
                             TwsStreaming aStreaming) {
  WithConnection([&](TqzvWSConnectionClient* c) { c->WriteData(aStream, aSize, aStreaming); });
}

std::string TqzvWSClient::WriteAndWaitData(const std::string& aText, int32_t aTimeout) {
  return WithConnection(
      [&](TqzvWSConnectionClient* c) { return c->WriteAndWaitData(aText, aTimeout); });
}

void TqzvWSClient::Close(int32_t aCode) {
  if (!OnReadThread() && !IsDestroying()) {
    bool plain = false;
    {
      std::lock_guard use(FConnectionUseLock);
      if (TqzvWSConnectionClient* c = FWSConnection.load())
        plain = c->Transport() == TwsTransport::trpTCP;
    }
    if (plain) {
      // Plain TCP has no close handshake: its close is a disconnect, which joins the read
      // thread, and that thread's report of the end takes FConnectionUseLock (FreeConnection).
      // So it runs under the main lock, as every disconnect does (the connection cannot be
      // freed meanwhile: that needs the next connect), never under FConnectionUseLock.
      std::lock_guard lock(FMainLock);
      TqzvWSConnectionClient* c = FWSConnection.load();
      if (c == nullptr) return;
      try {
        c->Close(aCode);
      } catch (const std::exception& e) {
        DoError(c, e.what());
      }
      return;
    }
  }
  WithConnection([&](TqzvWSConnectionClient* c) { c->Close(aCode); });
}

// --- timers
// -------------------------------------------------------------------------------------

bool TqzvWSClient::WatchDogArmed() {
  if (!FWatchDogEnabled.load()) return false;
  const int32_t attempts = WatchDog().Attempts();
  return attempts <= 0 || FWatchDogAttempts.load() < attempts;
}

void TqzvWSClient::DoHeartBeatTimer(TqzvTimer*) {
  if (IsDestroying()) return;
  std::lock_guard use(FConnectionUseLock);
  TickScope tick(this);  // the handlers below run under the use lock
  TqzvWSConnectionClient* c = FWSConnection.load();
  if (c == nullptr || c->IsDisconnected() || c->MustDisconnect()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, c, handled);
    if (handled) return;
    bool sent = false;
    const std::string protocol = c->Protocol();
    if (!protocol.empty()) {
      for (auto* o : ProtocolObjects()) {
        if (!IsProtocolMatch(protocol, o)) continue;
        if (auto* k = dynamic_cast<IqzvWSKeepAlive*>(o)) sent = k->DoKeepAlive() || sent;
      }
    } else if (auto* k = dynamic_cast<IqzvWSKeepAlive*>(API())) {
      sent = k->DoKeepAlive();
    }
    if (!sent) c->Ping(PingTimeStampText(std::chrono::system_clock::now()));
    StartHeartBeatTimeout();
  } catch (const std::exception& e) {
    DoException(c, e.what(), &e);
  }
}

void TqzvWSClient::DoHeartBeatTimeoutTimer(TqzvTimer* Sender) {
  if (IsDestroying()) return;
  // The connection is used under the use lock, as every other user does, so that a disconnect
  // cannot free it meanwhile.
  std::lock_guard use(FConnectionUseLock);
  TqzvWSConnectionClient* c = FWSConnection.load();
  if (c == nullptr || c->IsDisconnected()) return;
  const int64_t timeout = HeartBeat().Timeout();
  // The peer is judged by its oldest unanswered ping: a pong that arrived after it means the
  // peer is alive, whatever the heartbeat sent since (comparing the newest ping with an older
  // pong would call a live peer dead whenever a ping is on its way).
  const auto lastPing = c->LastPing();
  const auto lastPong = c->LastPong();
  const auto firstPing = c->FirstPing();
  const auto now = std::chrono::system_clock::now();
  constexpr std::chrono::system_clock::time_point unset{};
  if (firstPing == unset) return;  // nothing waits for an answer
  if (lastPong >= firstPing) {
    // Answered. The newest ping, when it is still on its way, is the one to watch now.
    c->SetFirstPing(lastPong >= lastPing ? unset : lastPing);
    return;
  }
  if (WholeSeconds(now - firstPing) < timeout) return;
  if (Sender != nullptr) Sender->SetEnabled(false);
  TickScope tick(this);
  DoException(c, msg::kClientHeartBeatTimeout, nullptr);
}

void TqzvWSClient::DoWatchDogTimer(TqzvTimer*) {
  if (IsDestroying() || FConnecting.load()) return;
  const int32_t attempts = WatchDog().Attempts();
  if (attempts > 0 && FWatchDogAttempts.load() >= attempts) {
    StopWatchDog();
    return;
  }
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (!handled) {
    if (NotifyEvents() == neNoSync || FThreadStart.load()) {
      if (FWSConnection.load() == nullptr) Start();
    } else if (!Active()) {
      QueueMethod(
          [this] {
            try {
              SetActive(true);
            } catch (const std::exception& e) {
              DoException(FWSConnection.load(), e.what(), &e);
            }
          },
          this);
    }
  }
  DoWatchDogAttempt();
}

void TqzvWSClient::DoTimerException(TqzvTimer*, const std::exception& E) {
  DoException(FWSConnection.load(), E.what(), &E);
}

}  // namespace qzv
