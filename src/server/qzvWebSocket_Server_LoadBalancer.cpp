/*
 * Links a server to a fleet of servers through a STOMP broker reached with a WebSocket client.
 * Fleet messages use a small length-prefixed text format of named fields. TqzvWSFleetTable keeps,
 * from the announcements heard, which instances are alive and which instance owns each connection
 * GUID. TqzvWSServerLoadBalancer runs one worker thread that connects, announces this instance's
 * connections periodically and publishes connect and disconnect notes. The client's thread hands
 * broker frames to OnFleetMessage, which updates the table or replays a broadcast or write on this
 * server. The publishing calls return false until Activate has brought the link up.
 */
#include "qzvWebSocket_Server_LoadBalancer.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Client.h"
#include "qzvWebSocket_Protocol_STOMP_Client.h"
#include "qzvWebSocket_Server.h"

namespace qzv {

namespace {

using Clock = std::chrono::steady_clock;

// A body that does not start with these bytes fails DecodeFleetMessage, and OnFleetMessage ignores
// it.
constexpr std::string_view kFleetMagic = "qzv-fleet 1\n";

// No separator is written before the first item, so {"a","b"} gives "a,b" and an empty list gives
// "".
std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ',';
    out += i;
  }
  return out;
}

// Blank items are dropped and the rest are trimmed, so JoinComma's output splits back into the
// same list.
std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view item : SplitCommaList(text))
    if (!TrimText(item).empty()) out.emplace_back(TrimText(item));
  return out;
}

int64_t ToInt(std::string_view text, int64_t def) {
  return StrToInt64Def(text, def);
}

std::string StreamingName(TwsStreaming s) {
  return std::to_string(static_cast<int>(s));
}

// A number outside the enum's range becomes stmNone, so a peer's field never yields an invalid
// enum value; text that is no number reads as 0.
TwsStreaming StreamingOf(std::string_view text) {
  const int64_t v = ToInt(text, 0);
  return v >= 0 && v <= static_cast<int>(TwsStreaming::stmContinueAndLast)
             ? static_cast<TwsStreaming>(v)
             : TwsStreaming::stmNone;
}

// Text payloads go as they are when they are UTF-8 (a STOMP frame over WebSocket is a text
// message); binary ones, and text that is not UTF-8, in Base64.
void AddPayload(TqzvWSFleetFields& f, std::string_view data, bool binary) {
  f.emplace_back("type", binary ? "binary" : "text");
  if (!binary && IsValidUTF8Text(data)) {
    f.emplace_back("data", std::string(data));
  } else {
    f.emplace_back("encoding", "base64");
    f.emplace_back("data", EncodeBase64Bytes(std::span<const uint8_t>(
                               reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  }
}

// Only the encoding "base64" is decoded; a missing or other encoding takes the data field as it
// is.
std::string PayloadOf(const TqzvWSFleetFields& f) {
  std::string data = FleetField(f, "data");
  if (FleetField(f, "encoding") != "base64") return data;
  const TBytes bytes = DecodeBase64Bytes(data);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// --- fleet messages ----------------------------------------------------------------------------

std::string EncodeFleetMessage(const TqzvWSFleetFields& fields) {
  // Each field is written as "name:length\n" followed by the value and "\n", so a value may hold
  // colons and newlines. For example, {"kind","leave"} becomes "kind:5\nleave\n". The decoder
  // takes a name up to its first ':', so a name must hold neither ':' nor a newline.
  std::string out(kFleetMagic);
  for (const auto& [name, value] : fields) {
    out += name;
    out += ':';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
  }
  out += '\n';  // the end: a message cut short is never taken for a shorter one
  return out;
}

// When the result is false, fields may still hold the fields read before the failure.
bool DecodeFleetMessage(std::string_view body, TqzvWSFleetFields& fields) {
  fields.clear();
  if (body.substr(0, kFleetMagic.size()) != kFleetMagic) return false;
  size_t at = kFleetMagic.size();
  for (;;) {
    if (at >= body.size()) return false;
    // A newline where a name would start is the terminator, and it must be the body's last byte:
    // anything after it rejects the message.
    if (body[at] == '\n') return at + 1 == body.size();
    const size_t colon = body.find(':', at);
    const size_t eol = body.find('\n', at);
    // The colon must lie before the line end, and the name must not be empty.
    if (colon == std::string_view::npos || eol == std::string_view::npos || colon > eol ||
        colon == at)
      return false;
    const std::string_view digits = body.substr(colon + 1, eol - colon - 1);
    size_t length = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The length must be digits only and not empty. from_chars accepts no sign and reports a value
    // that overflows size_t.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
    const size_t start = eol + 1;
    // Comparing with what is left after start, before adding, avoids unsigned wrap. After the
    // value there must be one more byte, and it must be '\n'.
    if (length > body.size() - start || body.size() - start - length < 1 ||
        body[start + length] != '\n')
      return false;
    fields.emplace_back(std::string(body.substr(at, colon - at)),
                        std::string(body.substr(start, length)));
    at = start + length + 1;
  }
}

// The first field of that name wins. A missing field gives "", so callers cannot tell it from an
// empty value.
std::string FleetField(const TqzvWSFleetFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return {};
}

std::string FleetAnnounceDestination(const std::string& topic) {
  return "/topic/" + topic + ".announce";
}

std::string FleetBroadcastDestination(const std::string& topic) {
  return "/topic/" + topic + ".broadcast";
}

// With an empty instance this is the shared ".write" topic, which every instance subscribes to;
// ForwardWrite uses it when no owner is known.
std::string FleetWriteDestination(const std::string& topic, const std::string& instance) {
  return "/topic/" + topic + ".write" + (instance.empty() ? std::string() : "." + instance);
}

// --- the table ---------------------------------------------------------------------------------

bool TqzvWSFleetTable::Apply(const TqzvWSFleetFields& fields, Clock::time_point now) {
  // True means the message was a table message and has been consumed. False, for a broadcast, a
  // write or an unknown kind, lets OnFleetMessage go on.
  const std::string kind = FleetField(fields, "kind");
  const std::string guid = FleetField(fields, "instance");
  if (guid.empty()) return false;
  if (kind == "leave") {
    Forget(guid);
    return true;
  }
  if (kind != "announce" && kind != "connect" && kind != "disconnect") return false;
  // The first message from an instance creates its entry. Every kind refreshes the bindings, the
  // connection count, the interval and LastSeen.
  TqzvWSFleetInstance& i = FInstances[guid];
  i.Guid = guid;
  i.Bindings = SplitComma(FleetField(fields, "bindings"));
  i.Connections = std::max<int64_t>(0, ToInt(FleetField(fields, "connections"), 0));
  i.Interval = static_cast<int32_t>(ToInt(FleetField(fields, "interval"), 0));
  i.LastSeen = now;
  if (kind == "announce") {
    // An announcement replaces the whole owned list. The owner entries of the previous list are
    // erased, then each listed connection points at this instance, taking it over from any other
    // instance.
    for (const auto& c : i.Owned) FOwner.erase(c);
    i.Owned = SplitComma(FleetField(fields, "owned"));
    for (const auto& c : i.Owned) FOwner[c] = guid;
  } else {
    const std::string conn = FleetField(fields, "connection");
    if (conn.empty()) return true;
    // The connection is erased first, so a repeated connect does not list it twice.
    std::erase(i.Owned, conn);
    if (kind == "connect") {
      i.Owned.push_back(conn);
      FOwner[conn] = guid;
    } else if (auto it = FOwner.find(conn); it != FOwner.end() && it->second == guid) {
      FOwner.erase(it);
    }
  }
  return true;
}

std::vector<std::string> TqzvWSFleetTable::Expire(Clock::time_point now, int32_t timeoutMs) {
  std::vector<std::string> gone;
  for (const auto& [guid, i] : FInstances) {
    // A positive timeoutMs is used as it is. Otherwise the bound is three times the instance's own
    // interval, at least 1 ms: an interval of 2000 allows 6000 ms of silence, and an interval of 0
    // allows 3 ms.
    const int64_t bound = timeoutMs > 0 ? timeoutMs : 3 * int64_t(std::max(i.Interval, 1));
    if (now - i.LastSeen > std::chrono::milliseconds(bound)) gone.push_back(guid);
  }
  // The GUIDs are collected first because Forget erases from FInstances, which is being iterated.
  // Sorting gives a stable order in the result.
  std::sort(gone.begin(), gone.end());
  for (const auto& g : gone) Forget(g);
  return gone;
}

std::string TqzvWSFleetTable::OwnerOf(const std::string& connection) const {
  const auto it = FOwner.find(connection);
  return it == FOwner.end() ? std::string() : it->second;
}

void TqzvWSFleetTable::Clear() {
  FInstances.clear();
  FOwner.clear();
}

void TqzvWSFleetTable::Forget(const std::string& instance) {
  const auto it = FInstances.find(instance);
  if (it == FInstances.end()) return;
  // An owner entry is removed only while it still names this instance.
  for (const auto& c : it->second.Owned)
    if (auto o = FOwner.find(c); o != FOwner.end() && o->second == instance) FOwner.erase(o);
  FInstances.erase(it);
}

// --- the link ----------------------------------------------------------------------------------

TqzvWSServerLoadBalancer::TqzvWSServerLoadBalancer(TqzvWSServer& server)
    : FServer(server),
      FStomp(std::make_unique<TqzvWSProtocol_STOMP_Client>()),
      FClient(std::make_unique<TqzvWebSocketClient>()) {
  // Every handler runs on the client's reading thread (neNoSync) or its connecting thread.
  // A connection's failures reach the STOMP client once it speaks STOMP, the client before.
  FClient->OnException = [this](TqzvWSConnection*, const std::exception& e) { Error(e.what()); };
  FClient->OnError = [this](TqzvWSConnection*, const std::string& e) { Error(e); };
  // The STOMP layer gets the same handlers, so failures from both layers reach OnLoadBalancerError
  // through Error.
  FStomp->OnException = FClient->OnException;
  FStomp->OnError = FClient->OnError;
  FStomp->OnSTOMPConnected = [this](TqzvWSConnection*, const std::string&, const std::string&,
                                    const std::string&, const std::string&,
                                    const std::string&) { OnConnected(); };
  FStomp->OnSTOMPDisconnected = [this](TqzvWSConnection*, int32_t) { OnEnded(); };
  FStomp->OnSTOMPError = [this](TqzvWSConnection*, const std::string& text, const std::string&,
                                int32_t, const std::string&, const std::string&) {
    // A blank error text is replaced so that the event always carries some text.
    Error(TrimText(text).empty() ? std::string("broker error") : std::string(TrimText(text)));
  };
  FStomp->OnSTOMPMessage = [this](TqzvWSConnection*, const std::string& text, const std::string&,
                                  const std::string&, const std::string&, const std::string&,
                                  const std::string&, const std::string&) { OnFleetMessage(text); };
  // The destructor undoes this link first, before either client is destroyed.
  FStomp->SetClient(FClient.get());
}

TqzvWSServerLoadBalancer::~TqzvWSServerLoadBalancer() {
  // This runs while both clients still exist, so the "leave" message can still be published.
  Deactivate();
  // The reading thread may still be leaving a handler: detach, then end the client (which
  // joins it), then the STOMP client.
  FStomp->SetClient(nullptr);
  FClient.reset();
  FStomp.reset();
}

std::string TqzvWSServerLoadBalancer::Guid() const {
  std::lock_guard g(FLock);
  return FGuid;
}

std::vector<std::string> TqzvWSServerLoadBalancer::Instances() const {
  std::vector<std::string> out;
  std::lock_guard g(FLock);
  for (const auto& [guid, i] : FTable.Instances()) out.push_back(guid);
  // The copy is sorted so callers see a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string TqzvWSServerLoadBalancer::OwnerOf(const std::string& connection) const {
  std::lock_guard g(FLock);
  return FTable.OwnerOf(connection);
}

void TqzvWSServerLoadBalancer::Activate(const TqzvWSLoadBalancerServer_Options& options,
                                        std::vector<std::string> bindings) {
  // A running worker and its connection end before any setting changes.
  Deactivate();
  {
    std::lock_guard g(FLock);
    FOptions = options;
    FBindings = std::move(bindings);
    FGuid = options.Guid().empty() ? NewGuidText() : options.Guid();
    FStop = false;
    // FDirty makes the worker announce as soon as the link is up. A fresh table and empty notes
    // drop everything learned in an earlier activation.
    FDirty = true;
    FEverUp = false;
    FNotes.clear();
    FTable.Clear();
    // An attempt time of now makes the worker's first round connect at once.
    FNextAttempt = Clock::now();
  }
  // The client is not connected here (FUp is false): nobody else uses its settings now.
  std::string host = options.Host();
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  // A path without a leading slash gets one: "stomp" becomes "/stomp", and "" becomes "/".
  const std::string path = options.Path().empty() || options.Path().front() != '/'
                               ? "/" + options.Path()
                               : options.Path();
  FClient->SetURL("ws://" + host + ":" + std::to_string(options.Port()) + path);
  FClient->SetConnectTimeout(options.ConnectTimeout());
  TqzvWSOptionsClient o = FClient->Options();
  o.SetCleanDisconnect(true);
  FClient->SetOptions(o);
  // Read at each connect of the client.
  const bool pings = options.HeartBeatInterval() > 0 && options.HeartBeatTimeout() > 0;
  FClient->HeartBeat().SetEnabled(pings);
  FClient->HeartBeat().SetInterval(std::max(1, options.HeartBeatInterval()));
  FClient->HeartBeat().SetTimeout(pings ? options.HeartBeatTimeout() : 0);
  TqzvWSSTOMPAuthentication_Options auth;
  // Authentication is enabled only when a user name is given.
  auth.SetEnabled(!options.UserName().empty());
  auth.SetUserName(options.UserName());
  auth.SetPassword(options.Password());
  FStomp->SetAuthentication(auth);
  TqzvWSSTOMP_Options so;
  so.SetVirtualHost(options.VirtualHost().empty() ? "/" : options.VirtualHost());
  FStomp->SetOptions(so);
  // The worker starts last, after every client setting is in place.
  FWorker = std::thread([this] { Run(); });
}

void TqzvWSServerLoadBalancer::Deactivate() {
  // Without a worker, nothing was activated, so there is nothing to stop.
  if (!FWorker.joinable()) return;
  {
    std::lock_guard g(FLock);
    FStop = true;
  }
  FWake.notify_all();
  // AbortConnect makes a Connect blocking in the worker return, so the join below cannot wait for
  // its whole time-out.
  FClient->AbortConnect();
  FWorker.join();
  // The worker never clears FUp, so after the join the link may still be up to publish "leave".
  if (FUp.load()) {
    std::string topic, guid;
    {
      std::lock_guard g(FLock);
      topic = FOptions.Topic();
      guid = FGuid;
    }
    // The balancer drops this instance at once instead of after its time-out.
    Publish(FleetAnnounceDestination(topic), {{"kind", "leave"}, {"instance", guid}});
  }
  // OnEnded exchanges FUp too, so only one of them sees true, and the disconnect event fires once.
  const bool wasUp = FUp.exchange(false);
  FClient->Disconnect(5000);
  // The abort is reset so that a later Activate can connect again.
  FClient->ResetAbortConnect();
  if (wasUp && FServer.OnLoadBalancerDisconnect) FServer.OnLoadBalancerDisconnect(&FServer);
}

bool TqzvWSServerLoadBalancer::Publish(const std::string& destination,
                                       const TqzvWSFleetFields& fields) {
  // False while the link is down or when the send fails.
  if (!FUp.load()) return false;
  return FStomp->Send(destination, EncodeFleetMessage(fields));
}

bool TqzvWSServerLoadBalancer::PublishBroadcast(std::string_view data, bool binary,
                                                const TqzvWSBroadcastFilter& filter, int32_t aSize,
                                                TwsStreaming aStreaming) {
  if (!FUp.load()) return false;
  std::string topic, guid;
  {
    std::lock_guard g(FLock);
    topic = FOptions.Topic();
    guid = FGuid;
  }
  // The filter, size and streaming travel with the payload, so each receiver calls BroadcastHere
  // with the same arguments.
  TqzvWSFleetFields f{{"kind", "broadcast"},           {"instance", guid},
                      {"channel", filter.Channel},     {"protocol", filter.Protocol},
                      {"exclude", filter.Exclude},     {"include", filter.Include},
                      {"size", std::to_string(aSize)}, {"streaming", StreamingName(aStreaming)}};
  AddPayload(f, data, binary);
  return Publish(FleetBroadcastDestination(topic), f);
}

bool TqzvWSServerLoadBalancer::ForwardWrite(const std::string& guid, std::string_view data,
                                            bool binary, int32_t aSize, TwsStreaming aStreaming) {
  if (!FUp.load()) return false;
  std::string topic, self, owner;
  {
    std::lock_guard g(FLock);
    topic = FOptions.Topic();
    self = FGuid;
    // An unknown owner gives "", so the write goes to the shared topic, which every instance
    // subscribes to.
    owner = FTable.OwnerOf(guid);
  }
  TqzvWSFleetFields f{{"kind", "write"},
                      {"instance", self},
                      {"connection", guid},
                      {"size", std::to_string(aSize)},
                      {"streaming", StreamingName(aStreaming)}};
  AddPayload(f, data, binary);
  return Publish(FleetWriteDestination(topic, owner), f);
}

void TqzvWSServerLoadBalancer::ConnectionAdded(const std::string& guid) {
  {
    std::lock_guard g(FLock);
    // Notes are refused once stopping. Queued notes become connect or disconnect messages unless
    // an announcement clears them first.
    if (FStop) return;
    FNotes.emplace_back(true, guid);
  }
  FWake.notify_all();
}

void TqzvWSServerLoadBalancer::ConnectionRemoved(const std::string& guid) {
  {
    std::lock_guard g(FLock);
    if (FStop) return;
    FNotes.emplace_back(false, guid);
  }
  FWake.notify_all();
}

// Each round chooses one action under FLock and carries it out after releasing the lock, because
// client calls may block and the client's handlers take FLock themselves.
void TqzvWSServerLoadBalancer::Run() {
  enum class Do { Connect, Drop, Announce, Notes };
  Clock::time_point nextAnnounce{};
  Clock::time_point attemptAt{};
  bool attempted = false;
  for (;;) {
    std::optional<Do> what;
    std::vector<std::pair<bool, std::string>> notes;
    int32_t connectTimeout = 0;
    // Read outside FLock: the client takes its own locks.
    const bool clientActive = FClient->Active();
    {
      TqzvUniqueLock l(FLock);
      if (FStop) return;
      const auto now = Clock::now();
      // Floors of 50 ms for the interval and 100 ms for the connect time-out keep a zero setting
      // from spinning the loop.
      const int32_t interval = std::max(50, FOptions.AnnounceInterval());
      connectTimeout = std::max(100, FOptions.ConnectTimeout());
      auto due = now + std::chrono::milliseconds(interval);
      const bool up = FUp.load();
      if (!up && !clientActive) {
        // Without AutoRestart only the first attempt is ever made. A RestartInterval of 0 still
        // waits 50 ms between attempts.
        if (now >= FNextAttempt && (!attempted || FOptions.AutoRestart())) {
          what = Do::Connect;
          attempted = true;
          attemptAt = now;
          FNextAttempt = now + std::chrono::milliseconds(std::max(50, FOptions.RestartInterval()));
        } else if (!attempted || FOptions.AutoRestart()) {
          due = std::min(due, FNextAttempt);
        }
      } else if (!up) {
        // The socket opened, but the broker has not said CONNECTED yet.
        const auto giveUp = attemptAt + std::chrono::milliseconds(connectTimeout);
        // If the broker's CONNECTED does not arrive within the connect time-out, the half-open
        // client is dropped. It can then connect again on a later round.
        if (now >= giveUp)
          what = Do::Drop;
        else
          due = std::min(due, giveUp);
      } else if (FDirty || now >= nextAnnounce) {
        // The notes so far are in the announcement (its snapshot is taken after this).
        FDirty = false;
        FNotes.clear();
        // The next periodic announcement is counted from this one, so a dirty announcement also
        // postpones the next one.
        nextAnnounce = now + std::chrono::milliseconds(interval);
        what = Do::Announce;
      } else if (!FNotes.empty()) {
        // The notes are swapped out so the queue is empty while they are published without the
        // lock.
        notes.swap(FNotes);
        what = Do::Notes;
      } else {
        due = std::min(due, nextAnnounce);
      }
      // Instances whose announcements stopped are forgotten (their GUIDs go to every
      // instance's queue again until a new owner is heard of).
      FTable.Expire(now, FOptions.InstanceTimeout());
      if (!what) {
        // The wait ends at the due time, or earlier on stop, dirty, new notes or a change of FUp,
        // which OnConnected and OnEnded notify.
        l.WaitUntil(FWake, due, [&]() QZV_NO_THREAD_SAFETY_ANALYSIS {
          return FStop || FDirty || !FNotes.empty() || FUp.load() != up;
        });
        continue;
      }
    }
    switch (*what) {
      case Do::Connect:
        // This blocks for up to connectTimeout unless Deactivate aborts it.
        FClient->Connect(connectTimeout);
        // The broker's CONNECTED has a whole time-out of its own from here.
        attemptAt = Clock::now();
        break;
      case Do::Drop:
        FClient->Disconnect(connectTimeout);
        break;
      case Do::Announce:
        Announce();
        break;
      case Do::Notes: {
        const Self self = Snapshot();
        // The count is taken once for the whole batch. Each note also refreshes the sender's
        // bindings and interval in other instances' tables.
        const std::string count = std::to_string(FServer.ConnectionCount());
        for (const auto& [added, conn] : notes)
          Publish(FleetAnnounceDestination(self.topic),
                  {{"kind", added ? "connect" : "disconnect"},
                   {"instance", self.guid},
                   {"bindings", JoinComma(self.bindings)},
                   {"connections", count},
                   {"interval", std::to_string(self.interval)},
                   {"connection", conn}});
        break;
      }
    }
  }
}

// Copied under the lock so that announcements are published without holding it.
TqzvWSServerLoadBalancer::Self TqzvWSServerLoadBalancer::Snapshot() const {
  std::lock_guard g(FLock);
  return {FOptions.Topic(), FGuid, FBindings, FOptions.AnnounceInterval()};
}

void TqzvWSServerLoadBalancer::Announce() {
  const Self self = Snapshot();
  std::vector<std::string> owned;
  {
    // The server's list is held only while the GUIDs are copied and is released before publishing.
    TqzvWSServerRefs all = FServer.LockList();
    owned.reserve(all.Count());
    for (const auto& p : all.Peers()) owned.push_back(p->guid);
  }
  Publish(FleetAnnounceDestination(self.topic), {{"kind", "announce"},
                                                 {"instance", self.guid},
                                                 {"bindings", JoinComma(self.bindings)},
                                                 {"connections", std::to_string(owned.size())},
                                                 {"interval", std::to_string(self.interval)},
                                                 {"owned", JoinComma(owned)}});
}

void TqzvWSServerLoadBalancer::OnConnected() {
  std::string topic, guid;
  {
    std::lock_guard g(FLock);
    // The client thread can reach this after Deactivate has set FStop.
    if (FStop) return;  // deactivated meanwhile: its disconnect follows
    topic = FOptions.Topic();
    guid = FGuid;
  }
  // Subscriptions first: a frame of this connection is handled after the ones before it, so
  // whoever hears the announcement that follows can reach this instance already.
  const bool ok = FStomp->Subscribe("announce", FleetAnnounceDestination(topic)) &&
                  FStomp->Subscribe("broadcast", FleetBroadcastDestination(topic)) &&
                  FStomp->Subscribe("write", FleetWriteDestination(topic)) &&
                  FStomp->Subscribe("direct", FleetWriteDestination(topic, guid));
  // On failure FUp stays false while the client stays open, so the worker drops it once the
  // connect time-out passes.
  if (!ok) {
    Error("the fleet's subscriptions could not be sent");
    return;
  }
  {
    std::lock_guard g(FLock);
    FDirty = true;
    FEverUp = true;
  }
  // FUp is set after FDirty, so the woken worker announces immediately.
  FUp = true;
  FWake.notify_all();
  if (FServer.OnLoadBalancerConnect) FServer.OnLoadBalancerConnect(&FServer);
}

void TqzvWSServerLoadBalancer::OnEnded() {
  const bool wasUp = FUp.exchange(false);
  {
    std::lock_guard g(FLock);
    // The next attempt waits a restart interval. Queued notes are dropped because the announcement
    // after a reconnect lists every connection.
    FNextAttempt =
        Clock::now() + std::chrono::milliseconds(std::max(50, FOptions.RestartInterval()));
    FNotes.clear();
  }
  FWake.notify_all();
  if (wasUp && FServer.OnLoadBalancerDisconnect) FServer.OnLoadBalancerDisconnect(&FServer);
}

void TqzvWSServerLoadBalancer::Error(const std::string& text) {
  if (FServer.OnLoadBalancerError) FServer.OnLoadBalancerError(&FServer, text);
}

void TqzvWSServerLoadBalancer::OnFleetMessage(const std::string& body) {
  TqzvWSFleetFields f;
  // On false the message is dropped without any report.
  if (!DecodeFleetMessage(body, f)) return;  // not the fleet's: ignored
  const std::string kind = FleetField(f, "kind");
  const std::string from = FleetField(f, "instance");
  {
    std::lock_guard g(FLock);
    if (from.empty()) return;
    if (from == FGuid) {
      // What this instance published itself was delivered here already.
      if (kind == "broadcast" || kind == "write") ++FHeard;
      return;
    }
    // A table message ends here, still under the lock, so readers of the table never see it half
    // applied.
    if (FTable.Apply(f, Clock::now())) return;
  }
  // Counted once delivered (the writes are queued on the sockets by then).
  struct Count {
    std::atomic<uint64_t>& n;
    ~Count() { ++n; }
  } count{FHeard};
  try {
    // A missing size field reads as 0.
    const int32_t size = static_cast<int32_t>(ToInt(FleetField(f, "size"), 0));
    const TwsStreaming streaming = StreamingOf(FleetField(f, "streaming"));
    const bool binary = FleetField(f, "type") == "binary";
    const std::string data = PayloadOf(f);
    if (kind == "broadcast") {
      const TqzvWSBroadcastFilter filter{FleetField(f, "channel"), FleetField(f, "protocol"),
                                         FleetField(f, "exclude"), FleetField(f, "include")};
      FServer.BroadcastHere(data, binary, filter, size, streaming);
    } else if (kind == "write") {
      FServer.WriteHere(FleetField(f, "connection"), data, binary, size, streaming);
    }
  } catch (const std::exception& e) {
    // The exception is reported through Error and not thrown onto the client's reading thread.
    Error(e.what());
  }
}

}  // namespace qzv

// --- the server's side of the link ------------------------------------------------------------

namespace qzv {

TqzvWSLoadBalancerServer_Options TqzvWSServer::LoadBalancer() const {
  // A copy is returned under the settings lock so callers never see a half-assigned value.
  std::lock_guard g(FSettingsLock);
  return FLoadBalancer;
}

void TqzvWSServer::SetLoadBalancer(const TqzvWSLoadBalancerServer_Options& value) {
  std::lock_guard g(FSettingsLock);
  FLoadBalancer.Assign(value);
}

std::vector<std::string> TqzvWSServer::LoadBalancerBindings(
    const TqzvWSLoadBalancerServer_Options& options) {
  std::vector<std::string> out;
  // Bindings are derived from the listener only with AutoRegisterBindings. The loop runs at least
  // once, so a listener without configured bindings still reports its bound port.
  if (options.AutoRegisterBindings()) {
    const auto& bindings = FListener.Bindings();
    for (size_t i = 0; i < std::max<size_t>(1, bindings.size()); ++i) {
      std::string host = bindings.empty() ? std::string() : bindings[i].ip;
      const uint16_t port = BoundPort(i);
      // A port of 0 means nothing is bound at that index, so it is skipped.
      if (port == 0) continue;
      if (host.empty() || host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0") {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) continue;
        host = name;
      }
      // A binding is "scheme:host:port", split at every ":": an IPv6 address cannot be one.
      if (host.find(':') != std::string::npos) continue;
      // TLS is decided per port, so one server can announce both ws and wss bindings.
      const bool tls = FSSL && TqzvWSServerSupervisor::TlsOnPort(FSSLOptions.Port, port);
      out.push_back(std::string(tls ? "wss" : "ws") + ":" + host + ":" + std::to_string(port));
    }
  }
  // Configured bindings follow the derived ones, and any duplicate is skipped.
  for (const auto& b : options.Bindings())
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  return out;
}

}  // namespace qzv
