// The server's open connections: the list, the connection cache keyed by GUID, the channel
// index, the references writers hold on a peer, and the deferred release of connections that
// have gone.
//
// Threads and ownership:
// - A peer's own thread adds its connection once the opening exchange is done (Add) and
//   removes it when the connection ends (Remove), then waits until nobody holds a reference
//   (WaitUnused) before the socket's context is freed.
// - Any thread takes references (TakeAll, TakeGuid, TakeIndex, TakeChannels): each returned
//   peer stays usable until the TqzvWSServerRefs that holds it is released. FLock is held only
//   while the references are taken, never while a peer is written to or an event runs.
// - Broadcast filters and writes on references, outside FLock.
// - Lock order: FLock (the server's peer-list lock) before a peer's FUseLock and before a
//   connection's FSubscriptionsLock (Subscribe and UnSubscribe take both, so the channel index
//   and the connection's own list never disagree). FParkLock and FTimerLock are leaf locks;
//   the release timer is never joined under a lock its tick takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qzvBase_Classes.h"
#include "qzvThreadSafety.h"
#include "qzvWebSocket_Classes.h"

namespace qzv {

class TqzvWSConnectionServer;

// One open connection in the registry, and the count of the references taken on it.
struct TqzvWSServerPeer {
  std::shared_ptr<TqzvWSConnectionServer> conn;
  std::string guid;  // the connection's, fixed at Add
  TqzvMutex FUseLock;
  std::condition_variable FUnused;
  int FUsers QZV_GUARDED_BY(FUseLock) = 0;
  bool FRemoved QZV_GUARDED_BY(FUseLock) = false;
};
using TqzvWSServerPeerPtr = std::shared_ptr<TqzvWSServerPeer>;

// Peers with a reference taken on each, given back when this object is released or destroyed.
// Move-only; use it on one thread at a time.
class TqzvWSServerRefs {
 public:
  TqzvWSServerRefs() = default;
  explicit TqzvWSServerRefs(std::vector<TqzvWSServerPeerPtr> peers) : FPeers(std::move(peers)) {}
  TqzvWSServerRefs(TqzvWSServerRefs&& o) noexcept : FPeers(std::move(o.FPeers)) {
    o.FPeers.clear();
  }
  TqzvWSServerRefs& operator=(TqzvWSServerRefs&& o) noexcept;
  TqzvWSServerRefs(const TqzvWSServerRefs&) = delete;
  TqzvWSServerRefs& operator=(const TqzvWSServerRefs&) = delete;
  ~TqzvWSServerRefs() { Release(); }

  size_t Count() const { return FPeers.size(); }
  bool Empty() const { return FPeers.empty(); }
  // The connection of the i-th peer, or null past the end.
  TqzvWSConnectionServer* Connection(size_t i) const;
  const std::vector<TqzvWSServerPeerPtr>& Peers() const { return FPeers; }
  // Gives every reference back (a peer that is leaving may then be freed).
  void Release();

 private:
  std::vector<TqzvWSServerPeerPtr> FPeers;
};

// One connection, held by a reference (see TqzvWSServerRefs): null when there was none.
class TqzvWSServerConnectionRef {
 public:
  TqzvWSServerConnectionRef() = default;
  explicit TqzvWSServerConnectionRef(TqzvWSServerRefs refs) : FRefs(std::move(refs)) {}
  TqzvWSConnectionServer* get() const { return FRefs.Connection(0); }
  TqzvWSConnectionServer* operator->() const { return get(); }
  TqzvWSConnectionServer& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  void Release() { FRefs.Release(); }

 private:
  TqzvWSServerRefs FRefs;
};

// Which open connections a broadcast reaches. Exclude and Include are comma lists of GUIDs
// (Include empty: everybody); Channel is a comma list of channel names, one subscription
// suffices (empty: no channel condition); Protocol must equal the connection's negotiated
// subprotocol without regard to case, so an empty Protocol reaches only the connections that
// negotiated none (raw TCP peers and event streams among them).
struct TqzvWSBroadcastFilter {
  std::string Channel;
  std::string Protocol;
  std::string Exclude;
  std::string Include;
};

// Thrown by a broadcast's write for a peer the message does not suit: not counted as reached,
// and not a failure.
struct TqzvWSServerSkipPeer {};

class TqzvWSServerRegistry {
 public:
  TqzvWSServerRegistry();
  ~TqzvWSServerRegistry();
  TqzvWSServerRegistry(const TqzvWSServerRegistry&) = delete;
  TqzvWSServerRegistry& operator=(const TqzvWSServerRegistry&) = delete;

  // The look-up settings; set while no connection is open (the groups are laid out again).
  TqzvWSOptimization_Options Optimizations() const;
  void SetOptimizations(const TqzvWSOptimization_Options& value);

  // A connection whose opening exchange is done; its subscriptions so far are indexed. The
  // peer's own thread.
  TqzvWSServerPeerPtr Add(std::shared_ptr<TqzvWSConnectionServer> conn);
  // Out of the list, the cache and the channel index: no new reference is taken on it.
  void Remove(const TqzvWSServerPeerPtr& peer);
  // Until every reference on the removed peer has been given back.
  static void WaitUnused(TqzvWSServerPeer& peer);

  TqzvWSServerRefs TakeAll();
  // The connection with this GUID (compared with regard to case): a look-up in the cache with
  // Optimizations.Connections.Enabled, a scan of the list without.
  TqzvWSServerRefs TakeGuid(std::string_view guid);
  // The index-th connection of the list (its order is the order of Add, except that a
  // connection that leaves is replaced by the last one); empty past the end.
  TqzvWSServerRefs TakeIndex(size_t index);
  // The connections subscribed to any channel of the comma list (names compared without
  // regard to case), each once: from the channel index with Optimizations.Channels.Enabled,
  // else a scan of every connection's subscriptions.
  TqzvWSServerRefs TakeChannels(std::string_view channels);
  size_t Count() const;

  // A broadcast: write runs for each open connection that passes the filter (the channels from
  // the channel index), with a reference held and no lock; a write that throws is handed to
  // failed (the peer is dropped there). Returns how many were reached. Any thread.
  size_t Broadcast(
      const TqzvWSBroadcastFilter& filter,
      const std::function<void(TqzvWSConnectionServer&)>& write,
      const std::function<void(TqzvWSConnectionServer&, const std::exception&)>& failed);

  // A connection's subscriptions, kept in the connection and in the channel index together.
  void Subscribe(TqzvWSConnectionServer& conn, const std::string& channel);
  void UnSubscribe(TqzvWSConnectionServer& conn, const std::string& channel);
  // Connections in the channel index under this name (for tests and monitoring).
  size_t ChannelCount(std::string_view channel) const;

  // Deferred release: with Optimizations.ConnectionsFree.Enabled a connection that has gone is
  // kept here (a pointer the application kept from its last event stays good) until the
  // release timer's next tick, or StopRelease; without it, it is let go at once.
  void Park(std::shared_ptr<TqzvWSConnectionServer> conn);
  size_t ParkedCount() const;
  // Until ParkedCount equals n, or the time has passed (for tests and monitoring).
  bool WaitParked(size_t n, std::chrono::milliseconds timeout) const;
  void FreeParked();
  // The release timer ("ConnectionsFree", every ConnectionsFree.Interval seconds), while the
  // server listens. StopRelease joins it and empties the parked list; not from its tick.
  void StartRelease(TwsNotifyEvent mode);
  void StopRelease();

 private:
  static std::string ChannelKey(std::string_view channel);
  std::string GroupKey(std::string_view guid) const QZV_REQUIRES(FLock);
  TqzvWSServerRefs Take(std::vector<TqzvWSServerPeerPtr> peers) QZV_REQUIRES(FLock);

  mutable TqzvMutex FLock;
  TqzvWSOptimization_Options FOptimizations QZV_GUARDED_BY(FLock);
  std::vector<TqzvWSServerPeerPtr> FList QZV_GUARDED_BY(FLock);
  std::unordered_map<const TqzvWSServerPeer*, size_t> FPosition QZV_GUARDED_BY(FLock);
  // GUID -> peer, in groups named by the GUID's first GroupLevel characters, each made with
  // room for CacheSize entries.
  std::unordered_map<std::string, std::unordered_map<std::string, TqzvWSServerPeerPtr>> FCache
      QZV_GUARDED_BY(FLock);
  // Channel name (ASCII upper case) -> its subscribed peers.
  std::unordered_map<std::string, std::unordered_set<TqzvWSServerPeerPtr>> FChannels
      QZV_GUARDED_BY(FLock);

  mutable TqzvMutex FParkLock;
  std::vector<std::shared_ptr<TqzvWSConnectionServer>> FParked QZV_GUARDED_BY(FParkLock);
  mutable std::condition_variable FParkChanged;
  TqzvMutex FTimerLock;
  std::unique_ptr<TqzvTimer> FReleaseTimer QZV_GUARDED_BY(FTimerLock);
};

}  // namespace qzv
