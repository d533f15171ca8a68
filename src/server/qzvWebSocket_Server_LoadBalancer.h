// The server's load-balancer link: several server instances form one fleet through a STOMP
// broker (RabbitMQ with web-STOMP), spoken to with this library's own STOMP client.
//
// What goes over the broker (topic destinations under LoadBalancer.Topic, "qzv.fleet" by
// default; every body is a fleet message, EncodeFleetMessage):
// - <topic>.announce: each instance says who it is every AnnounceInterval ms and at once on
//   every change: "announce" (its GUID, bindings, connection count and the GUIDs of its open
//   connections), "connect" / "disconnect" (one connection came or went), "leave" (it stops).
//   The instances learn from them which instance owns a GUID; the balancer program
//   (src/balancer) learns which instances live and how loaded they are.
// - <topic>.broadcast: a Broadcast of any instance. The instance that broadcasts delivers to
//   its own connections at once (so a Broadcast still reaches them while the link is down);
//   every other instance delivers the message to its own matching connections with the same
//   filters. A message an instance published itself is never delivered twice.
// - <topic>.write.<instance GUID>: a WriteData for a connection that instance owns (a queue per
//   instance: the broker keeps one per subscription); <topic>.write: one whose owner is not
//   known yet, tried by every instance.
//
// Threads:
// - the link's worker thread (Activate to Deactivate): connects (and, with AutoRestart,
//   connects again RestartInterval ms after the link went down), sends the announcements and
//   the queued connect / disconnect notes, and forgets instances whose announcements stopped;
// - the STOMP client's reading thread: CONNECTED (subscriptions, OnLoadBalancerConnect), the
//   fleet's messages (local broadcast and writes, the owner table), the end of the link
//   (OnLoadBalancerDisconnect), ERROR (OnLoadBalancerError);
// - any thread: Publish* and ForwardWrite (a server's Broadcast and WriteData), the
//   connection notes (a peer's own thread; they only queue and wake the worker).
// Lock: FLock is a leaf lock: nothing else is taken under it, no event runs under it, and no
// frame is written under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qzvThreadSafety.h"
#include "qzvWebSocket_Types.h"

namespace qzv {

class TqzvWSServer;
class TqzvWebSocketClient;
class TqzvWSProtocol_STOMP_Client;
struct TqzvWSBroadcastFilter;

// The link's settings (copied by the server's setter; they take effect at the next start).
class TqzvWSLoadBalancerServer_Options {
 public:
  void Assign(const TqzvWSLoadBalancerServer_Options& source) { *this = source; }

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  // The broker's web-STOMP endpoint: ws://Host:Port + Path.
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& value) { FHost = value; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t value) { FPort = value; }
  const std::string& Path() const { return FPath; }
  void SetPath(const std::string& value) { FPath = value; }
  // This instance's name in the fleet; empty: a fresh GUID at every start.
  const std::string& Guid() const { return FGuid; }
  void SetGuid(const std::string& value) { FGuid = value; }
  // Connect again after the broker went away (every RestartInterval ms until it answers).
  bool AutoRestart() const { return FAutoRestart; }
  void SetAutoRestart(bool value) { FAutoRestart = value; }
  // Announce the server's own listening addresses ("ws:<address>:<port>", wss with SSL; a
  // wildcard address is announced as this machine's host name) besides Bindings.
  bool AutoRegisterBindings() const { return FAutoRegisterBindings; }
  void SetAutoRegisterBindings(bool value) { FAutoRegisterBindings = value; }
  // Addresses clients reach this instance at, "scheme:host:port" (ParseServerAddress form).
  std::vector<std::string>& Bindings() { return FBindings; }
  const std::vector<std::string>& Bindings() const { return FBindings; }
  void SetBindings(const std::vector<std::string>& value) { FBindings = value; }
  // The broker login (STOMP login and passcode; nothing is sent when UserName is empty) and
  // virtual host. The passcode is never logged nor announced.
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& value) { FUserName = value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  const std::string& VirtualHost() const { return FVirtualHost; }
  void SetVirtualHost(const std::string& value) { FVirtualHost = value; }
  // The fleet's name: the prefix of its topics (letters, digits, "-", "_" and ".").
  const std::string& Topic() const { return FTopic; }
  void SetTopic(const std::string& value) { FTopic = value; }
  // Milliseconds between announcements; an instance silent for InstanceTimeout ms (0: three
  // of its own announcement intervals) is taken for gone.
  int32_t AnnounceInterval() const { return FAnnounceInterval; }
  void SetAnnounceInterval(int32_t ms) { FAnnounceInterval = ms; }
  int32_t InstanceTimeout() const { return FInstanceTimeout; }
  void SetInstanceTimeout(int32_t ms) { FInstanceTimeout = ms; }
  int32_t RestartInterval() const { return FRestartInterval; }
  void SetRestartInterval(int32_t ms) { FRestartInterval = ms; }
  // Bound of one connect to the broker (ms).
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t ms) { FConnectTimeout = ms; }
  // The link pings the broker every HeartBeatInterval seconds; one that has not answered for
  // HeartBeatTimeout seconds (a broker that hangs with its sockets open) is left, and the link
  // connects again. 0 for either: no pings.
  int32_t HeartBeatInterval() const { return FHeartBeatInterval; }
  void SetHeartBeatInterval(int32_t seconds) { FHeartBeatInterval = seconds; }
  int32_t HeartBeatTimeout() const { return FHeartBeatTimeout; }
  void SetHeartBeatTimeout(int32_t seconds) { FHeartBeatTimeout = seconds; }

 private:
  bool FEnabled = false;
  std::string FHost;
  int32_t FPort = 0;
  std::string FPath = "/ws";
  std::string FGuid;
  bool FAutoRestart = true;
  bool FAutoRegisterBindings = true;
  std::vector<std::string> FBindings;
  std::string FUserName;
  std::string FPassword;
  std::string FVirtualHost = "/";
  std::string FTopic = "qzv.fleet";
  int32_t FAnnounceInterval = 2000;
  int32_t FInstanceTimeout = 0;
  int32_t FRestartInterval = 1000;
  int32_t FConnectTimeout = 5000;
  int32_t FHeartBeatInterval = 10;
  int32_t FHeartBeatTimeout = 20;
};

// --- fleet messages (pure) ---------------------------------------------------------------------
// A body is the line "qzv-fleet 1", then fields, each "<name>:<decimal length>\n<value>\n",
// then an empty line.
// Values may hold any octets; the message travels as STOMP text, so binary payloads are
// carried in Base64 (field "encoding").
using TqzvWSFleetFields = std::vector<std::pair<std::string, std::string>>;
std::string EncodeFleetMessage(const TqzvWSFleetFields& fields);
// False (fields unspecified) for a body that is not a whole fleet message.
bool DecodeFleetMessage(std::string_view body, TqzvWSFleetFields& fields);
// The first field of that name, or "" .
std::string FleetField(const TqzvWSFleetFields& fields, std::string_view name);

// What one instance said of itself, as the instances and the balancer keep it.
struct TqzvWSFleetInstance {
  std::string Guid;
  std::vector<std::string> Bindings;
  int64_t Connections = 0;
  int32_t Interval = 0;  // its announcement interval (ms)
  std::chrono::steady_clock::time_point LastSeen;
  std::vector<std::string> Owned;  // its connections' GUIDs
};

// The table of the fleet's instances built from their announcements: the instances and the
// balancer keep one each, so its state is always rebuilt from what the broker carries. Not
// locked: its owner guards it.
class TqzvWSFleetTable {
 public:
  // Applies one announcement-kind message ("announce", "connect", "disconnect", "leave");
  // true when it was one.
  bool Apply(const TqzvWSFleetFields& fields, std::chrono::steady_clock::time_point now);
  // Drops the instances silent longer than timeoutMs (0: three of their intervals); their
  // GUIDs in order.
  std::vector<std::string> Expire(std::chrono::steady_clock::time_point now, int32_t timeoutMs);
  // The instance owning a connection GUID, or "".
  std::string OwnerOf(const std::string& connection) const;
  const std::unordered_map<std::string, TqzvWSFleetInstance>& Instances() const {
    return FInstances;
  }
  void Clear();

 private:
  void Forget(const std::string& instance);
  std::unordered_map<std::string, TqzvWSFleetInstance> FInstances;
  std::unordered_map<std::string, std::string> FOwner;  // connection GUID -> instance GUID
};

// The fleet's destinations for a topic prefix.
std::string FleetAnnounceDestination(const std::string& topic);
std::string FleetBroadcastDestination(const std::string& topic);
std::string FleetWriteDestination(const std::string& topic, const std::string& instance = {});

using TqzvWSServerLoadBalancerEvent = std::function<void(TqzvWSServer* Sender)>;
using TqzvWSServerLoadBalancerErrorEvent =
    std::function<void(TqzvWSServer* Sender, const std::string& Error)>;

// The link (see the top of this file). Owned by its server; Activate and Deactivate come from
// the server's start and stop (under its activation lock).
class TqzvWSServerLoadBalancer {
 public:
  explicit TqzvWSServerLoadBalancer(TqzvWSServer& server);
  ~TqzvWSServerLoadBalancer();
  TqzvWSServerLoadBalancer(const TqzvWSServerLoadBalancer&) = delete;
  TqzvWSServerLoadBalancer& operator=(const TqzvWSServerLoadBalancer&) = delete;

  // Starts the worker with these options and this instance's bindings; returns at once.
  void Activate(const TqzvWSLoadBalancerServer_Options& options, std::vector<std::string> bindings);
  // Says "leave" when the link is up, closes it and joins the worker.
  void Deactivate();

  // The link is up: subscribed, announced.
  bool Connected() const { return FUp.load(); }
  // This instance's GUID in the fleet (while active).
  std::string Guid() const;
  // The other instances known now.
  std::vector<std::string> Instances() const;
  std::string OwnerOf(const std::string& connection) const;
  // Broadcasts and writes this link has taken from the fleet so far, its own echoes included
  // (for tests and monitoring: once it has heard a message, its local delivery is done).
  uint64_t Heard() const { return FHeard.load(); }

  // A server's Broadcast: published for the other instances (the caller delivers locally).
  // False when the link is down.
  bool PublishBroadcast(std::string_view data, bool binary, const TqzvWSBroadcastFilter& filter,
                        int32_t aSize, TwsStreaming aStreaming);
  // A server's WriteData to a GUID it does not hold: to the owner's queue, or to every
  // instance while no owner is known. False when the link is down.
  bool ForwardWrite(const std::string& guid, std::string_view data, bool binary, int32_t aSize,
                    TwsStreaming aStreaming);
  // A connection opened / ended on this instance (its own thread): noted for the worker.
  void ConnectionAdded(const std::string& guid);
  void ConnectionRemoved(const std::string& guid);

 private:
  void Run();
  bool Publish(const std::string& destination, const TqzvWSFleetFields& fields);
  void Announce();
  // What an announcement says of this instance, read under FLock.
  struct Self {
    std::string topic, guid;
    std::vector<std::string> bindings;
    int32_t interval = 0;
  };
  Self Snapshot() const;
  void OnConnected();
  void OnEnded();
  void OnFleetMessage(const std::string& body);
  void Error(const std::string& text);

  TqzvWSServer& FServer;  // owns this link
  // Made at Activate, destroyed at Deactivate (after the client's reading thread is joined).
  std::unique_ptr<TqzvWSProtocol_STOMP_Client> FStomp;
  std::unique_ptr<TqzvWebSocketClient> FClient;
  std::thread FWorker;
  std::atomic<bool> FUp{false};
  std::atomic<uint64_t> FHeard{0};

  mutable TqzvMutex FLock;  // leaf
  std::condition_variable FWake;
  bool FStop QZV_GUARDED_BY(FLock) = true;    // inactive: connection notes are not kept
  bool FDirty QZV_GUARDED_BY(FLock) = false;  // announce at once
  bool FEverUp QZV_GUARDED_BY(FLock) = false;
  std::chrono::steady_clock::time_point FNextAttempt QZV_GUARDED_BY(FLock);
  TqzvWSLoadBalancerServer_Options FOptions QZV_GUARDED_BY(FLock);
  std::vector<std::string> FBindings QZV_GUARDED_BY(FLock);
  std::string FGuid QZV_GUARDED_BY(FLock);
  // Connection notes not yet published: (true: added, false: removed, GUID).
  std::vector<std::pair<bool, std::string>> FNotes QZV_GUARDED_BY(FLock);
  TqzvWSFleetTable FTable QZV_GUARDED_BY(FLock);
};

}  // namespace qzv
