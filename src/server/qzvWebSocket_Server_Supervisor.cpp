#include "qzvWebSocket_Server_Supervisor.h"

#include <algorithm>
#include <chrono>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvPlatform_TLS.h"
#include "qzvWebSocket_Server.h"

namespace qzv {

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

TqzvWSServerSupervisor::TqzvWSServerSupervisor(TqzvWSServer& server,
                                               TqzvWSServerSupervisorHost host)
    : FServer(server), FHost(std::move(host)) {}

void TqzvWSServerSupervisor::Listen() {
  FHost.Listen();
  if (FHeartBeat.Enabled())
    FHeartBeatTimer = MakeTimer(FHeartBeat.Interval(), [this] { DoHeartBeat(); });
}

void TqzvWSServerSupervisor::Unlisten() {
  // The heartbeat thread is joined first: it alone makes the timeout timer.
  DisposeThreadJoined(FHeartBeatTimer);
  std::unique_ptr<TqzvTimer> timeout;
  {
    std::lock_guard g(FHeartBeatTimeoutLock);
    timeout = std::move(FHeartBeatTimeoutTimer);
  }
  DisposeThreadJoined(timeout);
  FHost.Unlisten();
}

void TqzvWSServerSupervisor::Start() {
  {
    std::lock_guard r(FRestartLock);
    FStopping = false;
  }
  std::lock_guard a(FActivationLock);
  Listen();
  if (FWatchDog.Enabled && !FWatchDogTimer) {
    FWatchDogTicks = 0;
    FWatchDogTimer = MakeTimer(FWatchDog.Interval, [this] { DoWatchDog(); });
  }
}

void TqzvWSServerSupervisor::Stop() {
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
  Unlisten();
}

void TqzvWSServerSupervisor::ReStart() {
  std::lock_guard r(FRestartLock);
  if (FStopping || FRestarting.exchange(true)) return;
  // The previous restart has cleared FRestarting as its last step: this join is short.
  if (FRestartThread.joinable()) FRestartThread.join();
  FRestartThread = std::thread([this] {
    try {
      std::lock_guard a(FActivationLock);
      // The same ports again, also those the system chose.
      FHost.KeepChosenPorts();
      Unlisten();
      try {
        Listen();
      } catch (const std::exception&) {
        // Left down (the port is taken, say); the watchdog's next tick tries again.
      }
    } catch (const std::exception&) {
      // Nothing else may leave this thread; the watchdog retries on its next tick.
    }
    FRestarting = false;
  });
}

void TqzvWSServerSupervisor::DoHeartBeat() {
  FServer.Ping({});
  if (FHeartBeat.Timeout() < 1) return;
  std::lock_guard g(FHeartBeatTimeoutLock);
  // A running timeout timer keeps its phase.
  if (!FHeartBeatTimeoutTimer)
    FHeartBeatTimeoutTimer = MakeTimer(FHeartBeat.Timeout(), [this] { DoHeartBeatTimeout(); });
}

void TqzvWSServerSupervisor::DoHeartBeatTimeout() {
  const int64_t timeout = int64_t(FHeartBeat.Timeout()) * 1000;
  const int64_t interval = int64_t(FHeartBeat.Interval()) * 1000;
  const auto now = std::chrono::system_clock::now();
  const std::chrono::system_clock::time_point never{};
  const auto peers = FServer.Registry().TakeAll();
  for (auto& p : peers.Peers()) {
    TqzvWSConnectionServer& c = *p->conn;
    if (c.IsDisconnected() || c.Transport() != TwsTransport::trpRFC6455 || c.CustomHeartBeat())
      continue;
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

void TqzvWSServerSupervisor::DoWatchDog() {
  if (FWatchDog.Attempts > 0 && ++FWatchDogTicks > FWatchDog.Attempts) return;
  if (!FHost.Listening()) {
    ReStart();
    return;
  }
  if (!FWatchDog.Monitor.Enabled) return;
  const std::optional<bool> answered = Probe();
  if (!answered) return;
  if (FServer.OnMonitor) FServer.OnMonitor(*answered);
  if (!*answered) ReStart();
}

std::optional<bool> TqzvWSServerSupervisor::Probe() {
  const std::string token = FHost.MonitorToken();
  if (token.empty()) return std::nullopt;
  platform::ConnectOptions o;
  {
    // A start, stop or restart in progress changes the bindings: this tick has nothing to
    // probe then.
    if (!FActivationLock.try_lock()) return std::nullopt;
    TqzvLockGuard a(FActivationLock, std::adopt_lock);
    const std::optional<platform::ConnectOptions> target = FHost.ProbeTarget();
    if (!target) return std::nullopt;
    o = *target;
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
  const bool fullBefore = FHost.AtConnectionLimit();
  bool connected = false;
  try {
    platform::ByteStreamPtr stream = platform::TcpSocket::Connect(o);
    connected = true;
    if (FServer.SSL() && TlsOnPort(FServer.SSLOptions().Port, o.port)) {
      // The server speaks TLS on every socket: so does its probe. Whether the answer comes
      // from this server's listener, not who holds the certificate, is what the probe asks,
      // so the certificate is not verified.
      platform::TlsConfig config;
      config.role = platform::TlsRole::Client;
      config.version = FServer.SSLOptions().Version;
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
    return connected && (fullBefore || FHost.AtConnectionLimit());
  }
}

}  // namespace qzv
