/*
 * Keeps the server's open connections, each wrapped in a peer that sits in a list with a position
 * index and in a cache of groups keyed by a guid prefix and holding peers by guid. Peers are also
 * indexed under every channel they subscribe to. The Take lookups raise a per-peer user count
 * under the registry lock and return a TqzvWSServerRefs whose Release lowers it and wakes
 * WaitUnused, so Remove followed by WaitUnused lets a peer's users finish. Connections handed to
 * Park wait until a timer started by StartRelease frees them. Broadcast takes peers by channel or
 * all of them, filters them and writes to each.
 */
#include "qzvWebSocket_Server_Registry.h"

#include <algorithm>
#include <cstdint>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Server.h"

namespace qzv {

TqzvWSServerRefs& TqzvWSServerRefs::operator=(TqzvWSServerRefs&& o) noexcept {
  if (this != &o) {
    // Own references are released first so their user counts drop; the source is emptied so it
    // keeps none.
    Release();
    FPeers = std::move(o.FPeers);
    o.FPeers.clear();
  }
  return *this;
}

TqzvWSConnectionServer* TqzvWSServerRefs::Connection(size_t i) const {
  // An index past the end gives null.
  return i < FPeers.size() ? FPeers[i]->conn.get() : nullptr;
}

void TqzvWSServerRefs::Release() {
  for (auto& p : FPeers) {
    {
      std::lock_guard u(p->FUseLock);
      --p->FUsers;
    }
    // Notified after the lock is left, waking any WaitUnused on this peer.
    p->FUnused.notify_all();
  }
  FPeers.clear();
}

TqzvWSServerRegistry::TqzvWSServerRegistry() {
  // The server's look-up defaults: the cache and the channel index on.
  std::lock_guard g(FLock);
  FOptimizations.Connections.Enabled = true;
  // With GroupLevel 1 the cache groups guids by their first character.
  FOptimizations.Connections.CacheSize = 100;
  FOptimizations.Connections.GroupLevel = 1;
  FOptimizations.Channels.Enabled = true;
}

TqzvWSServerRegistry::~TqzvWSServerRegistry() {
  StopRelease();
}

TqzvWSOptimization_Options TqzvWSServerRegistry::Optimizations() const {
  std::lock_guard g(FLock);
  return FOptimizations;
}

void TqzvWSServerRegistry::SetOptimizations(const TqzvWSOptimization_Options& value) {
  std::lock_guard g(FLock);
  FOptimizations.Assign(value);
  // The groups follow the new GroupLevel.
  std::unordered_map<std::string, std::unordered_map<std::string, TqzvWSServerPeerPtr>> cache;
  for (auto& [group, peers] : FCache)
    for (auto& [guid, peer] : peers) cache[GroupKey(guid)].emplace(guid, peer);
  FCache = std::move(cache);
}

std::string TqzvWSServerRegistry::ChannelKey(std::string_view channel) {
  // " news" and "NEWS" give the same key.
  return UpperCaseASCII(TrimText(channel));
}

std::string TqzvWSServerRegistry::GroupKey(std::string_view guid) const {
  const int32_t level = FOptimizations.Connections.GroupLevel;
  // A level of 0 or less puts every guid in group ""; a guid shorter than the level is its own
  // key.
  if (level <= 0) return {};
  return std::string(guid.substr(0, std::min<size_t>(guid.size(), static_cast<size_t>(level))));
}

// Every caller shown holds FLock here, so the peers cannot leave the list before their counts
// rise; each peer's own lock is taken inside it.
TqzvWSServerRefs TqzvWSServerRegistry::Take(std::vector<TqzvWSServerPeerPtr> peers) {
  for (auto& p : peers) {
    std::lock_guard u(p->FUseLock);
    ++p->FUsers;
  }
  return TqzvWSServerRefs(std::move(peers));
}

TqzvWSServerPeerPtr TqzvWSServerRegistry::Add(std::shared_ptr<TqzvWSConnectionServer> conn) {
  auto peer = std::make_shared<TqzvWSServerPeer>();
  peer->guid = conn->Guid();
  peer->conn = std::move(conn);
  std::lock_guard g(FLock);
  // The position index lets Remove drop a peer without searching the list.
  FPosition[peer.get()] = FList.size();
  FList.push_back(peer);
  auto& group = FCache[GroupKey(peer->guid)];
  if (group.empty() && FOptimizations.Connections.CacheSize > 0)
    group.reserve(static_cast<size_t>(FOptimizations.Connections.CacheSize));
  // A second peer with the same guid takes its place in the cache, while the list keeps both.
  group[peer->guid] = peer;
  // Channels the connection subscribed to before opening are indexed now.
  for (const std::string& channel : peer->conn->Subscriptions())
    FChannels[ChannelKey(channel)].insert(peer);
  return peer;
}

void TqzvWSServerRegistry::Remove(const TqzvWSServerPeerPtr& peer) {
  {
    std::lock_guard u(peer->FUseLock);
    // Set under the peer's own lock, which is let go before the registry lock is taken.
    peer->FRemoved = true;
  }
  std::lock_guard g(FLock);
  if (auto it = FPosition.find(peer.get()); it != FPosition.end()) {
    // The last one takes the leaving one's place: no walk over the list.
    const size_t pos = it->second;
    FPosition.erase(it);
    if (pos + 1 != FList.size()) {
      FList[pos] = std::move(FList.back());
      FPosition[FList[pos].get()] = pos;
    }
    FList.pop_back();
  }
  if (auto group = FCache.find(GroupKey(peer->guid)); group != FCache.end()) {
    group->second.erase(peer->guid);
    if (group->second.empty()) FCache.erase(group);
  }
  // Unindexing follows the connection's current subscriptions.
  for (const std::string& channel : peer->conn->Subscriptions()) {
    auto it = FChannels.find(ChannelKey(channel));
    if (it == FChannels.end()) continue;
    it->second.erase(peer);
    if (it->second.empty()) FChannels.erase(it);
  }
}

void TqzvWSServerRegistry::WaitUnused(TqzvWSServerPeer& peer) {
  TqzvUniqueLock l(peer.FUseLock);
  while (peer.FUsers != 0) l.Wait(peer.FUnused);
}

TqzvWSServerRefs TqzvWSServerRegistry::TakeAll() {
  std::lock_guard g(FLock);
  return Take(FList);
}

TqzvWSServerRefs TqzvWSServerRegistry::TakeGuid(std::string_view guid) {
  std::lock_guard g(FLock);
  // With the cache on, the guid is found through its group; otherwise the list is scanned and the
  // first peer with that guid is taken.
  if (FOptimizations.Connections.Enabled) {
    auto group = FCache.find(GroupKey(guid));
    if (group == FCache.end()) return {};
    auto it = group->second.find(std::string(guid));
    if (it == group->second.end()) return {};
    return Take({it->second});
  }
  for (auto& p : FList)
    if (p->guid == guid) return Take({p});
  return {};
}

TqzvWSServerRefs TqzvWSServerRegistry::TakeIndex(size_t index) {
  std::lock_guard g(FLock);
  if (index >= FList.size()) return {};
  return Take({FList[index]});
}

TqzvWSServerRefs TqzvWSServerRegistry::TakeChannels(std::string_view channels) {
  std::vector<std::string> keys;
  // Keys are built before the lock; blank items are dropped.
  for (std::string_view n : SplitCommaList(channels))
    if (!TrimText(n).empty()) keys.push_back(ChannelKey(n));
  std::lock_guard g(FLock);
  std::vector<TqzvWSServerPeerPtr> found;
  if (FOptimizations.Channels.Enabled) {
    // A peer subscribed to several of the listed channels is taken once.
    std::unordered_set<TqzvWSServerPeer*> seen;
    for (const auto& key : keys) {
      auto it = FChannels.find(key);
      if (it == FChannels.end()) continue;
      for (const auto& p : it->second)
        if (seen.insert(p.get()).second) found.push_back(p);
    }
  } else {
    for (auto& p : FList)
      if (!keys.empty() && p->conn->Subscribed(channels)) found.push_back(p);
  }
  return Take(std::move(found));
}

size_t TqzvWSServerRegistry::Count() const {
  std::lock_guard g(FLock);
  return FList.size();
}

void TqzvWSServerRegistry::Subscribe(TqzvWSConnectionServer& conn, const std::string& channel) {
  std::lock_guard g(FLock);
  // When AddSubscription reports false the index is left as it is.
  if (!conn.AddSubscription(channel)) return;
  const std::string guid = conn.Guid();
  auto group = FCache.find(GroupKey(guid));
  if (group == FCache.end()) return;  // not open yet: Add indexes it
  auto it = group->second.find(guid);
  // Indexed only when the cached peer for this guid is this very connection.
  if (it != group->second.end() && it->second->conn.get() == &conn)
    FChannels[ChannelKey(channel)].insert(it->second);
}

void TqzvWSServerRegistry::UnSubscribe(TqzvWSConnectionServer& conn, const std::string& channel) {
  std::lock_guard g(FLock);
  if (!conn.RemoveSubscription(channel)) return;
  const std::string guid = conn.Guid();
  auto it = FChannels.find(ChannelKey(channel));
  if (it == FChannels.end()) return;
  // Entries are matched by connection identity, not guid.
  std::erase_if(it->second, [&](const TqzvWSServerPeerPtr& p) { return p->conn.get() == &conn; });
  if (it->second.empty()) FChannels.erase(it);
}

size_t TqzvWSServerRegistry::ChannelCount(std::string_view channel) const {
  std::lock_guard g(FLock);
  auto it = FChannels.find(ChannelKey(channel));
  return it == FChannels.end() ? 0 : it->second.size();
}

void TqzvWSServerRegistry::Park(std::shared_ptr<TqzvWSConnectionServer> conn) {
  bool keep;
  {
    std::lock_guard g(FLock);
    // The option and the timer are read under separate locks, never both held at once.
    keep = FOptimizations.ConnectionsFree.Enabled;
  }
  bool timer;
  {
    std::lock_guard t(FTimerLock);
    timer = FReleaseTimer != nullptr;
  }
  // Without a running timer nothing would ever free it: it goes at once.
  if (!keep || !timer) return;
  {
    std::lock_guard p(FParkLock);
    FParked.push_back(std::move(conn));
  }
  FParkChanged.notify_all();
}

size_t TqzvWSServerRegistry::ParkedCount() const {
  std::lock_guard p(FParkLock);
  return FParked.size();
}

bool TqzvWSServerRegistry::WaitParked(size_t n, std::chrono::milliseconds timeout) const {
  TqzvUniqueLock l(FParkLock);
  // True when the parked count equals n before the deadline; Park and FreeParked notify.
  return l.WaitUntil(FParkChanged, std::chrono::steady_clock::now() + timeout,
                     [&]() QZV_NO_THREAD_SAFETY_ANALYSIS { return FParked.size() == n; });
}

void TqzvWSServerRegistry::FreeParked() {
  std::vector<std::shared_ptr<TqzvWSConnectionServer>> gone;
  {
    std::lock_guard p(FParkLock);
    // Swapping empties the list under the lock in one step.
    gone.swap(FParked);
  }
  // Freed outside the lock: a connection's end may take other locks.
  gone.clear();
  FParkChanged.notify_all();
}

void TqzvWSServerRegistry::StartRelease(TwsNotifyEvent mode) {
  TqzvWSOptimization_Options o = Optimizations();
  if (!o.ConnectionsFree.Enabled) return;
  std::lock_guard t(FTimerLock);
  // A running timer is kept; no second one starts.
  if (FReleaseTimer) return;
  auto timer = std::make_unique<TqzvTimer>();
  // Seconds become milliseconds in 64 bits, clamped to 1..INT32_MAX: an Interval of 0 gives 1 ms,
  // 5 gives 5000.
  timer->SetInterval(static_cast<int>(
      std::clamp<int64_t>(int64_t(o.ConnectionsFree.Interval) * 1000, 1, INT32_MAX)));
  timer->SetNotifyEvents(mode);
  timer->OnTimer = [this](TqzvTimer*) { FreeParked(); };
  timer->SetEnabled(true);
  FReleaseTimer = std::move(timer);
}

void TqzvWSServerRegistry::StopRelease() {
  std::unique_ptr<TqzvTimer> timer;
  {
    std::lock_guard t(FTimerLock);
    // The timer is taken out under the lock and disposed of outside it; parked connections are
    // then freed at once.
    timer = std::move(FReleaseTimer);
  }
  DisposeThreadJoined(timer);
  FreeParked();
}

size_t TqzvWSServerRegistry::Broadcast(
    const TqzvWSBroadcastFilter& filter, const std::function<void(TqzvWSConnectionServer&)>& write,
    const std::function<void(TqzvWSConnectionServer&, const std::exception&)>& failed) {
  // The lists are split once per broadcast.
  auto split = [](std::string_view list) {
    // Items are trimmed and blank ones dropped; the views point into the filter's strings.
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
  // The references are held until the function returns, so a WaitUnused on any of these peers
  // waits for the broadcast.
  const auto peers = byChannel ? TakeChannels(filter.Channel) : TakeAll();
  size_t reached = 0;
  for (auto& p : peers.Peers()) {
    TqzvWSConnectionServer& c = *p->conn;
    if (c.IsDisconnected() || !c.Enabled()) continue;
    const std::string& guid = p->guid;
    if (holds(exclude, guid)) continue;
    // A non-empty Include whose items are all blank, such as " , ", lets no connection through.
    if (!filter.Include.empty() && !holds(include, guid)) continue;
    // An empty protocol reaches exactly the connections that negotiated none.
    if (!SameTextIgnoreCase(c.Protocol(), TrimText(filter.Protocol))) continue;
    try {
      write(c);
      ++reached;
    } catch (const TqzvWSServerSkipPeer&) {
    } catch (const std::exception& e) {
      failed(c, e);
    }
  }
  return reached;
}

}  // namespace qzv
