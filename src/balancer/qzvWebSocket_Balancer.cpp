/*
 * Answers GET requests on the balancer query path with a binding of the least-loaded live fleet
 * instance, learnt from announcements on a STOMP broker. A worker thread running Run keeps the
 * WebSocket client connected to the broker, and OnAnnouncement feeds each message into FTable and
 * FPending. FOptions, FTable, FPending, FNextAttempt and FStop are shared between the server's
 * request threads, the client's callbacks and the worker, so they are only touched under FLock;
 * FUp is read and swapped without it. Start launches everything and may be called again, Stop
 * joins the worker, and the destructor calls Stop.
 */
#include "qzvWebSocket_Balancer.h"

#include <algorithm>
#include <optional>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Protocol_STOMP_Client.h"
#include "qzvWebSocket_Server.h"

namespace qzv {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Wires the callbacks; the GET handler runs on the server's threads and Choose takes FLock there.
TqzvWSBalancer::TqzvWSBalancer()
    : FServer(std::make_unique<TqzvWebSocketHTTPServer>()),
      FStomp(std::make_unique<TqzvWSProtocol_STOMP_Client>()),
      FClient(std::make_unique<TqzvWebSocketClient>()) {
  FServer->OnCommandGet = [this](TqzvWSConnection*, const TqzvWSHTTPRequestInfo& request,
                                 TqzvWSHTTPResponseInfo& response) {
    if (request.Document != kBalancerQueryPath) return;  // 404
    const std::string binding = Choose();
    response.ContentType = "text/plain";
    // An empty binding means no instance currently lists any binding.
    if (binding.empty()) {
      response.ResponseNo = 503;
      response.ContentText = "no live instance\r\n";
    } else {
      response.ResponseNo = 200;
      response.ContentText = binding;
    }
  };
  FClient->OnException = [this](TqzvWSConnection*, const std::exception& e) {
    Log(R"({"event": "error", "params":{"text": ")" + std::string(e.what()) + "\"}}");
  };
  // A connection's failures reach the STOMP client once it speaks STOMP, the client before.
  FStomp->OnException = FClient->OnException;
  // The topic is read under FLock because Start may replace FOptions. FUp is set only after the
  // subscription succeeds, so a failed Subscribe leaves FUp false and Run drops the socket once
  // the connect timeout has passed.
  FStomp->OnSTOMPConnected = [this](TqzvWSConnection*, const std::string&, const std::string&,
                                    const std::string&, const std::string&, const std::string&) {
    std::string topic;
    {
      std::lock_guard g(FLock);
      topic = FOptions.Topic;
    }
    if (!FStomp->Subscribe("announce", FleetAnnounceDestination(topic))) return;
    FUp = true;
    Log(R"({"event": "broker", "params":{"state": "up"}})");
  };
  FStomp->OnSTOMPDisconnected = [this](TqzvWSConnection*, int32_t) {
    // The exchange makes only the change from up to down postpone the next attempt and log, so
    // repeated disconnect reports while already down do nothing.
    if (!FUp.exchange(false)) return;
    {
      std::lock_guard g(FLock);
      FNextAttempt = Clock::now() + std::chrono::milliseconds(FOptions.RestartInterval);
    }
    // Wakes Run so it recomputes its wait against the later FNextAttempt.
    FWake.notify_all();
    Log(R"({"event": "broker", "params":{"state": "down"}})");
  };
  FStomp->OnSTOMPError = [this](TqzvWSConnection*, const std::string& text, const std::string&,
                                int32_t, const std::string&, const std::string&) {
    Log(R"({"event": "error", "params":{"text": ")" + std::string(TrimText(text)) + "\"}}");
  };
  FStomp->OnSTOMPMessage = [this](TqzvWSConnection*, const std::string& text, const std::string&,
                                  const std::string&, const std::string&, const std::string&,
                                  const std::string&, const std::string&) { OnAnnouncement(text); };
  FStomp->SetClient(FClient.get());
}

// Stop joins the worker before any member is freed, and the STOMP client is detached from the
// WebSocket client before that client is reset.
TqzvWSBalancer::~TqzvWSBalancer() {
  Stop();
  FStomp->SetClient(nullptr);
  FClient.reset();
  FStomp.reset();
  FServer.reset();
}

void TqzvWSBalancer::Log(const std::string& line) {
  if (OnLog) OnLog(line);
}

// Stopping first means a second Start joins the old worker before reusing the members.
// FNextAttempt = now makes the worker's first pass connect at once.
void TqzvWSBalancer::Start(const TqzvWSBalancer_Options& options) {
  Stop();
  {
    std::lock_guard g(FLock);
    FOptions = options;
    FStop = false;
    FTable.Clear();
    FPending.clear();
    FNextAttempt = Clock::now();
  }
  std::string host = options.BrokerHost;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  FClient->SetURL("ws://" + host + ":" + std::to_string(options.BrokerPort) + options.BrokerPath);
  FClient->SetConnectTimeout(options.ConnectTimeout);
  TqzvWSSTOMPAuthentication_Options auth;
  // Authentication is on only when a login name was given.
  auth.SetEnabled(!options.UserName.empty());
  auth.SetUserName(options.UserName);
  auth.SetPassword(options.Password);
  FStomp->SetAuthentication(auth);
  TqzvWSSTOMP_Options so;
  so.SetVirtualHost(options.VirtualHost.empty() ? "/" : options.VirtualHost);
  FStomp->SetOptions(so);

  FServer->Bindings().clear();
  platform::ListenBinding b;
  b.ip = options.ListenIP;
  b.port = options.ListenPort;
  // A colon in the listen address is taken as IPv6.
  if (b.ip.find(':') != std::string::npos) b.ipVersion = platform::TIdIPVersion::Id_IPv6;
  FServer->Bindings().push_back(b);
  FServer->Start();
  FWorker = std::thread([this] { Run(); });
}

// FStop is set under FLock before the notify so the wait predicate cannot miss it. AbortConnect
// breaks a Connect the worker may be blocked in, so join returns. Disconnect comes after the join
// so the worker cannot reconnect, and ResetAbortConnect lets a later Start connect again.
void TqzvWSBalancer::Stop() {
  if (FWorker.joinable()) {
    {
      std::lock_guard g(FLock);
      FStop = true;
    }
    FWake.notify_all();
    FClient->AbortConnect();
    FWorker.join();
    FClient->Disconnect(5000);
    FClient->ResetAbortConnect();
  }
  FUp = false;
  FServer->Stop();
}

uint16_t TqzvWSBalancer::Port() const {
  return FServer->BoundPort(0);
}

// Each pass decides under FLock and then calls Connect or Disconnect outside it, since those calls
// can block and the client's callbacks take FLock themselves.
void TqzvWSBalancer::Run() {
  auto attemptAt = Clock::now();
  for (;;) {
    int32_t connectTimeout = 0;
    bool connect = false, drop = false;
    const bool active = FClient->Active();
    std::vector<std::string> gone;
    {
      TqzvUniqueLock l(FLock);
      if (FStop) return;
      const auto now = Clock::now();
      // The connect timeout is at least 100 ms.
      connectTimeout = std::max(100, FOptions.ConnectTimeout);
      // The wait is capped at 250 ms so expiry and the drop check run even without a wake-up.
      auto due = now + std::chrono::milliseconds(250);
      if (!active && now >= FNextAttempt) {
        connect = true;
        attemptAt = now;
        // Attempts are at least 50 ms apart; a RestartInterval of 0 still waits 50 ms.
        FNextAttempt = now + std::chrono::milliseconds(std::max(50, FOptions.RestartInterval));
      } else if (!active) {
        due = std::min(due, FNextAttempt);
      } else if (!FUp.load() && now - attemptAt > std::chrono::milliseconds(connectTimeout)) {
        drop = true;  // the socket opened but the broker never said CONNECTED
      }
      gone = ExpireLocked(now);
      // The worker only sleeps when this pass has nothing to connect, drop or log.
      if (!connect && !drop && gone.empty())
        l.WaitUntil(FWake, due, [&]() QZV_NO_THREAD_SAFETY_ANALYSIS { return FStop; });
    }
    LogGone(gone);
    if (connect) FClient->Connect(connectTimeout);
    if (drop) FClient->Disconnect(connectTimeout);
  }
}

// Callers hold FLock. Expired instances also lose their pending counts.
std::vector<std::string> TqzvWSBalancer::ExpireLocked(Clock::time_point now) {
  std::vector<std::string> gone = FTable.Expire(now, FOptions.InstanceTimeout);
  for (const auto& g : gone) FPending.erase(g);
  return gone;
}

void TqzvWSBalancer::LogGone(const std::vector<std::string>& gone) {
  for (const auto& g : gone)
    Log(R"({"event": "instance", "params":{"guid": ")" + g + R"(", "state": "timed out"}})");
}

// known is checked before Apply so only an instance's first accepted message logs "up". A "leave"
// drops its pending count, an "announce" sets it to 0, and each "connect" takes one off, never
// below zero. The line is logged after FLock is released.
void TqzvWSBalancer::OnAnnouncement(const std::string& body) {
  TqzvWSFleetFields f;
  if (!DecodeFleetMessage(body, f)) return;
  const std::string kind = FleetField(f, "kind");
  const std::string guid = FleetField(f, "instance");
  std::optional<std::string> line;
  {
    std::lock_guard g(FLock);
    const bool known = FTable.Instances().count(guid) != 0;
    if (!FTable.Apply(f, Clock::now())) return;
    if (kind == "leave") {
      FPending.erase(guid);
      if (known)
        line = R"({"event": "instance", "params":{"guid": ")" + guid + R"(", "state": "left"}})";
    } else {
      // operator[] creates a zero count for an unseen GUID.
      int64_t& pending = FPending[guid];
      if (kind == "announce") pending = 0;
      if (kind == "connect" && pending > 0) --pending;
      if (!known)
        line = R"({"event": "instance", "params":{"guid": ")" + guid +
               R"(", "state": "up", "bindings": ")" + FleetField(f, "bindings") + "\"}}";
    }
  }
  if (line) Log(*line);
}

// Expired instances are removed before choosing, so a timed-out instance is never handed out.
std::string TqzvWSBalancer::Choose() {
  std::vector<std::string> gone;
  std::string chosen;
  {
    std::lock_guard g(FLock);
    gone = ExpireLocked(Clock::now());
    chosen = ChooseLocked();
  }
  LogGone(gone);
  return chosen;
}

// The load is the announced connections plus answers given but not yet confirmed by a "connect".
// For example, A with 3 connections and 1 pending and B with 4 and 0 both have load 4, and the tie
// goes to the smaller GUID. The winner's pending count is raised so the next query sees it.
std::string TqzvWSBalancer::ChooseLocked() {
  const TqzvWSFleetInstance* best = nullptr;
  int64_t bestLoad = 0;
  for (const auto& [guid, i] : FTable.Instances()) {
    if (i.Bindings.empty()) continue;
    const int64_t load = i.Connections + FPending[guid];
    // Ties go to the smaller GUID, so that balancers side by side agree.
    if (!best || load < bestLoad || (load == bestLoad && guid < best->Guid)) {
      best = &i;
      bestLoad = load;
    }
  }
  if (!best) return {};
  ++FPending[best->Guid];
  return best->Bindings.front();
}

// Returns a copy made under FLock, sorted by GUID.
std::vector<TqzvWSFleetInstance> TqzvWSBalancer::Instances() {
  std::vector<TqzvWSFleetInstance> out;
  std::vector<std::string> gone;
  {
    std::lock_guard g(FLock);
    gone = ExpireLocked(Clock::now());
    for (const auto& [guid, i] : FTable.Instances()) out.push_back(i);
  }
  LogGone(gone);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Guid < b.Guid; });
  return out;
}

}  // namespace qzv
