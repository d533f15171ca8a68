// The balancer: follows the fleet's announcements on the broker
// (qzvWebSocket_Server_LoadBalancer.h) and answers a client's "GET /qzv@lb@client@get@binding" with
// the binding of the live instance that has the fewest connections ("ws:127.0.0.1:8080"; 503 while
// no instance is known).
//
// Its whole state is rebuilt from the announcements, so several balancers may run side by
// side, and one that starts late knows the fleet after one announcement interval. An instance
// that says "leave" is dropped at once; one whose announcements stop, after InstanceTimeout ms
// (0: three of its own announcement intervals). Between announcements it counts the clients
// it sent to each instance, so a burst of clients is spread instead of all sent to the
// instance that was the least loaded at the last announcement.
//
// Threads: the HTTP server's peer threads answer queries; the STOMP client's reading thread
// applies announcements; a worker thread connects to the broker (again RestartInterval ms after
// it went away) and drops silent instances. FLock is a leaf lock guarding the table.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qzvThreadSafety.h"
#include "qzvWebSocket_Server_LoadBalancer.h"

namespace qzv {

class TqzvWebSocketClient;
class TqzvWSProtocol_STOMP_Client;
class TqzvWebSocketHTTPServer;

// The path a client asks at every connect with LoadBalancer.Enabled.
inline constexpr char kBalancerQueryPath[] = "/qzv@lb@client@get@binding";

struct TqzvWSBalancer_Options {
  // The broker's web-STOMP endpoint and login (the passcode is never logged).
  std::string BrokerHost = "127.0.0.1";
  int32_t BrokerPort = 15674;
  std::string BrokerPath = "/ws";
  std::string UserName;
  std::string Password;
  std::string VirtualHost = "/";
  std::string Topic = "qzv.fleet";
  // Where clients ask (port 0: the system's choice, see Port()).
  std::string ListenIP = "127.0.0.1";
  uint16_t ListenPort = 0;
  int32_t InstanceTimeout = 0;
  int32_t RestartInterval = 1000;
  int32_t ConnectTimeout = 5000;
};

class TqzvWSBalancer {
 public:
  TqzvWSBalancer();
  ~TqzvWSBalancer();
  TqzvWSBalancer(const TqzvWSBalancer&) = delete;
  TqzvWSBalancer& operator=(const TqzvWSBalancer&) = delete;

  // Listens and follows the broker; throws when the listening address cannot be bound.
  void Start(const TqzvWSBalancer_Options& options);
  void Stop();
  // The port clients ask at (0 while stopped).
  uint16_t Port() const;
  // Subscribed to the announcements now.
  bool Connected() const { return FUp.load(); }
  // The binding the next query gets ("" when no instance is live); counts it as handed out.
  std::string Choose();
  // The live instances, by GUID.
  std::vector<TqzvWSFleetInstance> Instances();

  // One line per change: an instance came, went or timed out, the broker link came or went,
  // an error of the link. On the thread that saw the change.
  std::function<void(const std::string& Line)> OnLog;

 private:
  void Run();
  void OnAnnouncement(const std::string& body);
  void Log(const std::string& line);
  // Drops silent instances; their GUIDs, for LogGone once FLock is let go.
  std::vector<std::string> ExpireLocked(std::chrono::steady_clock::time_point now)
      QZV_REQUIRES(FLock);
  void LogGone(const std::vector<std::string>& gone);
  std::string ChooseLocked() QZV_REQUIRES(FLock);

  std::unique_ptr<TqzvWebSocketHTTPServer> FServer;
  std::unique_ptr<TqzvWSProtocol_STOMP_Client> FStomp;
  std::unique_ptr<TqzvWebSocketClient> FClient;
  std::thread FWorker;
  std::atomic<bool> FUp{false};

  mutable TqzvMutex FLock;  // leaf
  std::condition_variable FWake;
  bool FStop QZV_GUARDED_BY(FLock) = true;
  TqzvWSBalancer_Options FOptions QZV_GUARDED_BY(FLock);
  TqzvWSFleetTable FTable QZV_GUARDED_BY(FLock);
  // Clients sent to an instance since its last full announcement.
  std::unordered_map<std::string, int64_t> FPending QZV_GUARDED_BY(FLock);
  std::chrono::steady_clock::time_point FNextAttempt QZV_GUARDED_BY(FLock);
};

}  // namespace qzv
