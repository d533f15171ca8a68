#include "qzvWebSocket_Client.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <typeinfo>
#include <utility>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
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
struct DisconnectScope {
  const TqzvWSClient* prev;
  explicit DisconnectScope(const TqzvWSClient* c) : prev(tlDisconnecting) { tlDisconnecting = c; }
  ~DisconnectScope() { tlDisconnecting = prev; }
};

// How long the close frame of a local disconnect may wait for room in the socket.
constexpr int kCloseSendMs = 1000;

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
// TqzvWSClient

TqzvWebSocketClient::TqzvWebSocketClient() : FTCPClient(std::make_unique<TqzvWSCustomClient>()) {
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

TqzvWSExtensions& TqzvWebSocketClient::Extensions() {
  if (auto* set = dynamic_cast<TqzvWSExtensions*>(&TqzvWSComponent::Extensions())) return *set;
  // A plain set was put in its place: start again from a client set.
  auto extensions = std::make_unique<TqzvWSExtensions>();
  extensions->SetMode(TwsApplicationMode::appClient);
  TqzvWSExtensions& ref = *extensions;
  SetExtensions(std::move(extensions));
  return ref;
}

std::vector<std::string> TqzvWebSocketClient::ExtensionOfferLines() {
  std::vector<std::string> lines;
  Extensions().WriteHeader(lines);
  return lines;
}

void TqzvWebSocketClient::DoAcceptExtensions(TqzvWSConnectionClient* Connection,
                                             const std::string& aValue) {
  if (auto* set = dynamic_cast<TqzvWSExtensions*>(&Connection->Extensions()))
    set->DecodeExtensions(aValue);
}

TqzvWebSocketClient::~TqzvWebSocketClient() {
  Shutdown();
  // The token components outlive this client: they must not call into it any more.
  SetAuthTokenComponents(nullptr, nullptr);
  // No event runs any more: the objects still attached forget this client before it goes.
  DetachProtocolObjects();
  FTCPClient.reset();
}

void TqzvWebSocketClient::Shutdown() {
  std::lock_guard once(FShutdownLock);
  BeginDestroy();
  CancelMainThreadMethods(this);
  // No tick starts from now on (one may be running: it is joined below); then the helper
  // threads end.
  TerminateTimers();
  FHelpers.Close();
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

TqzvWSSpecifications& TqzvWebSocketClient::Specifications() {
  FSpecifications.Drafts().SetHixie76(false);
  return FSpecifications;
}

TqzvWSOptionsClient TqzvWebSocketClient::Options() const {
  std::lock_guard l(FSettingsLock);
  return FOptions;
}
void TqzvWebSocketClient::SetOptions(const TqzvWSOptionsClient& value) {
  std::lock_guard l(FSettingsLock);
  FOptions.Assign(value);
}
TqzvWSProxy_Options TqzvWebSocketClient::Proxy() const {
  return FLayers.Proxy();
}
void TqzvWebSocketClient::SetProxy(const TqzvWSProxy_Options& value) {
  FLayers.SetProxy(value);
}
TqzvWSAuthenticationClient_Options TqzvWebSocketClient::Authentication() const {
  return FAuth.Options();
}
void TqzvWebSocketClient::SetAuthentication(const TqzvWSAuthenticationClient_Options& value) {
  FAuth.SetOptions(value);
}
TqzvWSLoadBalancerClient_Options TqzvWebSocketClient::LoadBalancer() const {
  return FBalancer.Options();
}
void TqzvWebSocketClient::SetLoadBalancer(const TqzvWSLoadBalancerClient_Options& value) {
  FBalancer.SetOptions(value);
}
TqzvWSQueueClient_Options TqzvWebSocketClient::QueueOptions() const {
  std::lock_guard l(FSettingsLock);
  return FQueueOptions;
}
void TqzvWebSocketClient::SetQueueOptions(const TqzvWSQueueClient_Options& value) {
  std::lock_guard l(FSettingsLock);
  FQueueOptions.Assign(value);
}

void TqzvWebSocketClient::SetURL(const std::string& aURL) {
  const TqzvWSClientURL u = ApplyURLRule(aURL);  // raises before anything changes
  SetHost(u.Host);
  SetPort(u.Port);
  SetTLS(u.TLS);
  Specifications().SetRFC6455(u.RFC6455);
  std::lock_guard l(FSettingsLock);
  FOptions.SetParameters(u.Parameters);
}

std::string TqzvWebSocketClient::OfferedProtocols() {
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

bool TqzvWebSocketClient::IsProtocolMatch(const std::string& aProtocol,
                                          TqzvWSComponent_Base* aObject) {
  if (aObject == nullptr || aProtocol.empty()) return false;
  // A subprotocol name is a token and holds no comma: a comma means the offered list of a
  // connection whose handshake has not ended.
  if (aProtocol.find(',') == std::string::npos) return ServesName(aObject, aProtocol);
  for (const auto item : SplitCommaList(aProtocol))
    if (ServesName(aObject, std::string(item))) return true;
  return false;
}

// --- state ------------------------------------------------------------------------------------

bool TqzvWebSocketClient::OnReadThread() const {
  TqzvTCPReadThread* t = FTCPClient ? FTCPClient->TCPRead() : nullptr;
  return t != nullptr && t->IsCurrentThread();
}

void TqzvWebSocketClient::SetActive(bool value) {
  if (IsDestroying()) return;
  if (value) {
    // Never connect on the thread that reads the socket being replaced, nor from inside a
    // disconnect this thread is running.
    if (OnReadThread() || tlDisconnecting == this || TqzvWSClientTickScope::InTickOf(this)) {
      Start();
      return;
    }
    std::lock_guard lock(FMainLock);
    DoConnect();
  } else {
    // Outside the main lock: the component may be waiting for it to deliver a token.
    if (TqzvWSAuthTokenSource* oauth = FAuth.OAuthInUse()) oauth->Stop();
    if (TqzvWSClientTickScope::InTickOf(this)) {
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

bool TqzvWebSocketClient::Connect(int32_t aTimeout) {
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

bool TqzvWebSocketClient::Disconnect(int32_t aTimeout) {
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

uint64_t TqzvWebSocketClient::StateGeneration() {
  std::lock_guard l(FStateMutex);
  return FStateGen;
}

void TqzvWebSocketClient::SignalState() {
  {
    std::lock_guard l(FStateMutex);
    ++FStateGen;
  }
  FStateChanged.notify_all();
}

void TqzvWebSocketClient::WaitStateChange(uint64_t seen,
                                          std::chrono::steady_clock::time_point deadline) {
  TqzvUniqueLock l(FStateMutex);
  l.WaitUntil(FStateChanged, deadline,
              [&]() QZV_NO_THREAD_SAFETY_ANALYSIS { return FStateGen != seen; });
}

bool TqzvWebSocketClient::Opened() {
  std::lock_guard use(FConnectionUseLock);
  const TqzvWSConnectionClient* c = FWSConnection.load();
  return c != nullptr && c->Enabled() && !c->IsDisconnected();
}

TqzvWSIdLogFileClient* TqzvWebSocketClient::InterceptLogFile() {
  if (!FTCPClient) return nullptr;
  return dynamic_cast<TqzvWSIdLogFileClient*>(FTCPClient->ActiveLogFile());
}

bool TqzvWebSocketClient::Connected() {
  return FTCPClient && FTCPClient->Connected();
}

void TqzvWebSocketClient::Start() {
  if (IsDestroying()) return;
  FThreadStart = true;
  FHelpers.Spawn(TClientThreadAction::ctaConnect);
}

void TqzvWebSocketClient::AbortConnect() {
  if (FTCPClient) FTCPClient->AbortConnect();
}

void TqzvWebSocketClient::ResetAbortConnect() {
  if (FTCPClient) FTCPClient->ResetAbortConnect();
}

void TqzvWebSocketClient::Stop() {
  if (IsDestroying()) return;
  FHelpers.Spawn(TClientThreadAction::ctaDisconnect);
}

void TqzvWebSocketClient::RunHelper(TClientThreadAction aAction, const std::string& aURL) {
  if (IsDestroying()) return;
  std::lock_guard lock(FMainLock);
  if (IsDestroying()) return;
  switch (aAction) {
    case TClientThreadAction::ctaConnect:
      DoConnect();
      break;
    case TClientThreadAction::ctaDisconnect:
      DoDisconnect(false);
      break;
    case TClientThreadAction::ctaRedirect: {
      DoDisconnect(false);
      std::exception_ptr failed;
      try {
        SetURL(aURL);
      } catch (...) {
        failed = std::current_exception();
      }
      DoConnect();
      if (failed) {
        try {
          std::rethrow_exception(failed);
        } catch (const std::exception& e) {
          DoException(Connection(), e.what(), &e);
        }
      }
      break;
    }
  }
}

// --- reading
// ------------------------------------------------------------------------------------

void TqzvWebSocketClient::OnTCPRead() {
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

void TqzvWebSocketClient::OnTCPThread() {
  TqzvWSConnectionClient* c = FWSConnection.load();
  if (c == nullptr) return;
  try {
    if (c->Enabled() && c->QueueOptions().AnyQueued()) DoQueueFlushConnection(c);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
  c->CheckCloseTimeout();
}

void TqzvWebSocketClient::OnTCPReadException(const std::exception& E) {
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

void TqzvWebSocketClient::OnTCPStatus(TIdStatus status) {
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

void TqzvWebSocketClient::NotifyDisconnectOnce() {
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

void TqzvWebSocketClient::StopReading(TqzvWSConnectionClient* c) {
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

void TqzvWebSocketClient::DoDisconnect(bool keepWatchDog) {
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

void TqzvWebSocketClient::FreeConnection(TqzvWSConnection* Connection) {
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

void TqzvWebSocketClient::DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) {
  if (IsDestroying()) return;
  StopHeartBeat();
  TqzvWSComponent_Client::DoEventDisconnect(Connection, Code);
  if (FWatchDogEnabled.load()) StartWatchDog();
}

void TqzvWebSocketClient::DoProtocolConnected(TqzvWSConnection* Connection) {
  TqzvWSComponent_WSClient::DoProtocolConnected(Connection);
}

void TqzvWebSocketClient::DoProtocolDisconnected(TqzvWSConnection* Connection) {
  TqzvWSComponent_WSClient::DoProtocolDisconnected(Connection);
}

// --- operations
// ---------------------------------------------------------------------------------

template <class Op, class R>
R TqzvWebSocketClient::WithConnection(Op&& op) {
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

void TqzvWebSocketClient::Ping(const std::string& aText) {
  WithConnection([&](TqzvWSConnectionClient* c) {
    c->Ping(aText.empty() ? PingTimeStampText(std::chrono::system_clock::now()) : aText);
  });
}

bool TqzvWebSocketClient::Ping(int32_t aTimeout, const std::string& aText) {
  return WithConnection([&](TqzvWSConnectionClient* c) {
    return c->Ping(aText.empty() ? PingTimeStampText(std::chrono::system_clock::now()) : aText,
                   aTimeout);
  });
}

void TqzvWebSocketClient::WriteData(const std::string& aText, int32_t aSize,
                                    TwsStreaming aStreaming) {
  WithConnection([&](TqzvWSConnectionClient* c) { c->WriteData(aText, aSize, aStreaming); });
}

void TqzvWebSocketClient::WriteData(std::span<const uint8_t> aStream, int32_t aSize,
                                    TwsStreaming aStreaming) {
  WithConnection([&](TqzvWSConnectionClient* c) { c->WriteData(aStream, aSize, aStreaming); });
}

std::string TqzvWebSocketClient::WriteAndWaitData(const std::string& aText, int32_t aTimeout) {
  return WithConnection(
      [&](TqzvWSConnectionClient* c) { return c->WriteAndWaitData(aText, aTimeout); });
}

void TqzvWebSocketClient::Close(int32_t aCode) {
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

void TqzvWebSocketClient::DoTimerException(TqzvTimer*, const std::exception& E) {
  DoException(FWSConnection.load(), E.what(), &E);
}

}  // namespace qzv
