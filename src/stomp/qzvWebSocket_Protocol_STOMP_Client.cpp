/*
 * The STOMP client protocol that runs over one WebSocket or plain TCP connection, or behind a
 * broker. Outgoing frames other than CONNECT are built on the single FBuilder under FBuildLock and
 * written by DoWriteData; CONNECT is built on the connection's own frame object. Received text
 * goes to that same per-connection frame object, whose events are forwarded through the
 * DoSTOMP…Event methods to the OnSTOMP handlers. FSessionVersion is shared state: it is reset to
 * unknown on each connect and disconnect, set from CONNECTED, and copied into the builder before
 * every build. CONNECTED also starts the outgoing heart-beat timer; disconnects and the destructor
 * stop it.
 */
#include "qzvWebSocket_Protocol_STOMP_Client.h"

#include <algorithm>
#include <charconv>

#include "qzvBase_Exceptions.h"
#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

// A decimal value of a "heart-beat" header part; 0 when it is not one.
int32_t HeartBeatValue(std::string_view text) {
  // Surrounding blanks are trimmed; anything left after the digits, a negative value or an
  // overflowing one gives 0. For example, " 5000" gives 5000, while "5000ms" and "-1" both give 0.
  text = TrimText(text);
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 0) return 0;
  return value;
}

// Comma-separated protocol names of the enabled versions, always in the order 1.2, 1.1, 1.0; empty
// when none is enabled.
std::string ProtocolOfVersions(const TqzvWSSTOMPVersion_Options& v) {
  std::string names;
  auto add = [&](const char* n) {
    if (!names.empty()) names += ',';
    names += n;
  };
  if (v.V1_2()) add(kSTOMPProtocol12);
  if (v.V1_1()) add(kSTOMPProtocol11);
  if (v.V1_0()) add(kSTOMPProtocol10);
  return names;
}

// Copies the three version flags of the option type onto the frame type the builders read.
TqzvSTOMPVersion FrameVersion(const TqzvWSSTOMPVersion_Options& v) {
  TqzvSTOMPVersion out;
  out.SetV1_0(v.V1_0());
  out.SetV1_1(v.V1_1());
  out.SetV1_2(v.V1_2());
  return out;
}

}  // namespace

// The part after the first comma of the broker's "heart-beat" is how often it wants to hear from
// this side, and the longer of the two intervals wins. With aOutgoing 10000: "0,5000" gives 10000
// and "0,20000" gives 20000. "0,0", a value with no comma, or aOutgoing 0 all give 0, which means
// no timer.
int32_t NegotiatedOutgoingHeartBeat(int32_t aOutgoing, const std::string& aServerHeartBeat) {
  const auto comma = aServerHeartBeat.find(',');
  if (aOutgoing <= 0 || comma == std::string::npos) return 0;
  const int32_t wanted = HeartBeatValue(std::string_view(aServerHeartBeat).substr(comma + 1));
  if (wanted <= 0) return 0;
  return std::max(aOutgoing, wanted);
}

// =============================================================================================

TqzvWSProtocol_STOMP_Client_Base::TqzvWSProtocol_STOMP_Client_Base()
    : FWSMessageId(NewGuidText()), FBuilder(std::make_unique<TqzvWSSTOMPMessage>()) {
  // Uses the versions held at construction.
  SetProtocol(ProtocolOfVersions(FVersions));
}

// Shutdown order: BeginDestroy comes first, so every handler below that checks IsDestroying
// returns early. Running events are then waited for. The timer is stopped before the client is
// detached, so no tick writes after that point.
TqzvWSProtocol_STOMP_Client_Base::~TqzvWSProtocol_STOMP_Client_Base() {
  BeginDestroy();
  WaitForEvents();
  StopSTOMPHeartBeat();
  SetClient(nullptr);
}

// --- options ---------------------------------------------------------------------------------

TqzvWSSTOMPAuthentication_Options TqzvWSProtocol_STOMP_Client_Base::Authentication() const {
  // Each option getter returns a copy taken under FOptionsLock, so a caller keeps a consistent
  // snapshot while another thread sets new values.
  std::lock_guard l(FOptionsLock);
  return FAuthentication;
}
void TqzvWSProtocol_STOMP_Client_Base::SetAuthentication(
    const TqzvWSSTOMPAuthentication_Options& aValue) {
  std::lock_guard l(FOptionsLock);
  FAuthentication.Assign(aValue);
}
TqzvWSSTOMPHeartBeat_Options TqzvWSProtocol_STOMP_Client_Base::HeartBeat() const {
  std::lock_guard l(FOptionsLock);
  return FHeartBeat;
}
void TqzvWSProtocol_STOMP_Client_Base::SetHeartBeat(const TqzvWSSTOMPHeartBeat_Options& aValue) {
  std::lock_guard l(FOptionsLock);
  FHeartBeat.Assign(aValue);
}
TqzvWSSTOMPVersion_Options TqzvWSProtocol_STOMP_Client_Base::Versions() const {
  std::lock_guard l(FOptionsLock);
  return FVersions;
}
void TqzvWSProtocol_STOMP_Client_Base::SetVersions(const TqzvWSSTOMPVersion_Options& aValue) {
  std::lock_guard l(FOptionsLock);
  FVersions.Assign(aValue);
}
TqzvWSSTOMP_Options TqzvWSProtocol_STOMP_Client_Base::Options() const {
  std::lock_guard l(FOptionsLock);
  return FOptions;
}
void TqzvWSProtocol_STOMP_Client_Base::SetOptions(const TqzvWSSTOMP_Options& aValue) {
  std::lock_guard l(FOptionsLock);
  FOptions.Assign(aValue);
}
// Lines that DoSTOMPConnect appends to the CONNECT frame as custom headers.
std::vector<std::string> TqzvWSProtocol_STOMP_Client_Base::ConnectHeaders() const {
  std::lock_guard l(FOptionsLock);
  return FConnectHeaders;
}
void TqzvWSProtocol_STOMP_Client_Base::SetConnectHeaders(const std::vector<std::string>& aValue) {
  std::lock_guard l(FOptionsLock);
  FConnectHeaders = aValue;
}

// --- frame objects ---------------------------------------------------------------------------

std::shared_ptr<TqzvWSSTOMPMessage> TqzvWSProtocol_STOMP_Client_Base::NewFrameObject() {
  // The handlers capture this, so a frame object must not raise events once this object is gone.
  auto m = std::make_shared<TqzvWSSTOMPMessage>();
  using namespace std::placeholders;
  m->OnConnected = [this](TqzvSTOMP& s, const std::string& v, const std::string& srv,
                          const std::string& ses, const std::string& hb, const std::string& raw) {
    DoSTOMPConnectedEvent(s, v, srv, ses, hb, raw);
  };
  m->OnError = [this](TqzvSTOMP& s, const std::string& text, const std::string& ct, int32_t cl,
                      const std::string& rid,
                      const std::string& raw) { DoSTOMPErrorEvent(s, text, ct, cl, rid, raw); };
  m->OnMessage = [this](TqzvSTOMP& s, const std::string& text, const std::string& dest,
                        const std::string& mid, const std::string& sub, const std::string& ack,
                        const std::string& ct, const std::string& raw) {
    DoSTOMPMessageEvent(s, text, dest, mid, sub, ack, ct, raw);
  };
  m->OnReceipt = [this](TqzvSTOMP& s, const std::string& rid, const std::string& raw) {
    DoSTOMPReceiptEvent(s, rid, raw);
  };
  return m;
}

// Keeps one frame object per connection, stored as a protocol item under FWSMessageId. A one-entry
// cache remembers the last connection and holds a weak pointer to its frame, so the cache never
// keeps a frame alive on its own. A null connection gives nullptr.
std::shared_ptr<TqzvWSSTOMPMessage> TqzvWSProtocol_STOMP_Client_Base::ConnectionSTOMPMessage(
    TqzvWSConnection* Connection) {
  if (!Connection) return nullptr;
  std::lock_guard l(FItemLock);
  // When the weak pointer has expired, the item lookup below runs again.
  if (Connection == FCachedConnection)
    if (auto cached = FCachedFrame.lock()) return cached;
  if (auto* item = GetProtocolItem(Connection, FWSMessageId)) {
    // Aliasing constructor: the result shares ownership with item->FWSMessage but points at the
    // item's message as a TqzvWSSTOMPMessage.
    std::shared_ptr<TqzvWSSTOMPMessage> found(item->FWSMessage,
                                              item->Message<TqzvWSSTOMPMessage>());
    FCachedConnection = Connection;
    FCachedFrame = found;
    return found;
  }
  // No item yet: a new frame object, tagged with the connection's Guid, is registered for this
  // connection.
  auto item = std::make_unique<TqzvQueueItemProtocolMessage>();
  std::shared_ptr<TqzvWSSTOMPMessage> frame = NewFrameObject();
  frame->SetConnectionId(Connection->Guid());
  item->FWSMessage = frame;
  AddProtocolItem(Connection, FWSMessageId, std::move(item));
  FCachedConnection = Connection;
  FCachedFrame = frame;
  return frame;
}

// With a current connection, returns that connection's frame. Without one, returns a single frame
// object created on first use and kept in FWSMessage until DropCache.
std::shared_ptr<TqzvWSSTOMPMessage> TqzvWSProtocol_STOMP_Client_Base::CurrentSTOMPMessage() {
  if (auto* c = FWSConnection.load()) return ConnectionSTOMPMessage(c);
  std::lock_guard l(FItemLock);
  if (!FWSMessage) FWSMessage = NewFrameObject();
  return FWSMessage;
}

// The connection-less frame is always dropped. The cache is forgotten only when it names this
// connection. The protocol item itself is not removed here.
void TqzvWSProtocol_STOMP_Client_Base::DropCache(TqzvWSConnection* Connection) {
  std::lock_guard l(FItemLock);
  FWSMessage.reset();
  if (FCachedConnection == Connection) {
    FCachedConnection = nullptr;
    FCachedFrame.reset();
  }
}

// --- sending ---------------------------------------------------------------------------------

template <class Build>
bool TqzvWSProtocol_STOMP_Client_Base::BuildAndSend(Build aBuild) {
  // Versions() takes FOptionsLock and is called before FBuildLock is taken, so the two locks are
  // never held together. The builder gets the enabled versions and the current session version
  // before every build, so its headers are coded for the session as it stands now. A refused value
  // becomes a send error and false, and nothing is written. The write happens after FBuildLock is
  // released, and the result is DoWriteData's.
  if (IsDestroying()) return false;
  std::string frame;
  {
    const TqzvSTOMPVersion version = FrameVersion(Versions());
    std::lock_guard l(FBuildLock);
    FBuilder->SetVersion(version);
    FBuilder->SetSessionVersion(FSessionVersion.load());
    try {
      frame = aBuild(*FBuilder);
    } catch (const TqzvWSException& e) {
      // Refused: a value would break the frame's line structure.
      DoSTOMPSendError(e.what());
      return false;
    }
  }
  if (frame.empty()) return false;  // nothing to send (NACK with only 1.0)
  return DoWriteData(frame);
}

// CONNECT is built on the connection's frame object, or on the current frame when Connection has
// none, never on FBuilder. All options are copied under one lock, so authentication, heart-beat,
// versions, host and custom lines come from the same moment.
void TqzvWSProtocol_STOMP_Client_Base::DoSTOMPConnect(TqzvWSConnection* Connection) {
  if (IsDestroying()) return;
  std::shared_ptr<TqzvWSSTOMPMessage> frame = ConnectionSTOMPMessage(Connection);
  if (!frame) frame = CurrentSTOMPMessage();
  TqzvWSSTOMPAuthentication_Options auth;
  TqzvWSSTOMPHeartBeat_Options hb;
  TqzvWSSTOMPVersion_Options versions;
  std::string host;
  std::vector<std::string> custom;
  {
    std::lock_guard l(FOptionsLock);
    auth = FAuthentication;
    hb = FHeartBeat;
    versions = FVersions;
    host = FOptions.VirtualHost();
    custom = FConnectHeaders;
  }
  TqzvSTOMPAuthentication a;
  a.SetEnabled(auth.Enabled());
  a.SetUsername(auth.UserName());
  a.SetPassword(auth.Password());
  TqzvSTOMPHeartBeat h;
  h.SetEnabled(hb.Enabled());
  h.SetIncoming(hb.Incoming());
  h.SetOutgoing(hb.Outgoing());
  frame->SetAuthentication(a);
  frame->SetHeartBeat(h);
  frame->SetVersion(FrameVersion(versions));
  std::string text;
  try {
    text = frame->Connect(host, custom);
  } catch (const TqzvWSException& e) {
    DoSTOMPSendError(e.what());
    return;
  }
  // An empty text is not written.
  if (!text.empty()) DoWriteData(text);
}

bool TqzvWSProtocol_STOMP_Client_Base::Send(const std::string& aDestination,
                                            const std::string& aText,
                                            const std::string& aContentType,
                                            const std::string& aTransaction,
                                            std::span<const std::string> aCustomHeaders) {
  return BuildAndSend([&](TqzvSTOMP& f) {
    return f.Send(aDestination, aText, aContentType, aTransaction, aCustomHeaders);
  });
}

bool TqzvWSProtocol_STOMP_Client_Base::Subscribe(const std::string& aId,
                                                 const std::string& aDestination, TqzvSTOMPACK aACK,
                                                 std::span<const std::string> aCustomHeaders) {
  return BuildAndSend(
      [&](TqzvSTOMP& f) { return f.Subscribe(aId, aDestination, aACK, aCustomHeaders); });
}

bool TqzvWSProtocol_STOMP_Client_Base::UnSubscribe(const std::string& aId,
                                                   std::span<const std::string> aCustomHeaders) {
  return BuildAndSend([&](TqzvSTOMP& f) { return f.UnSubscribe(aId, aCustomHeaders); });
}

bool TqzvWSProtocol_STOMP_Client_Base::Send(const std::string& aDestination,
                                            const std::string& aText,
                                            const std::string& aContentType,
                                            const std::string& aTransaction,
                                            std::span<const TqzvSTOMPHeader> aCustomHeaders) {
  return BuildAndSend([&](TqzvSTOMP& f) {
    return f.Send(aDestination, aText, aContentType, aTransaction, aCustomHeaders);
  });
}

bool TqzvWSProtocol_STOMP_Client_Base::Subscribe(const std::string& aId,
                                                 const std::string& aDestination, TqzvSTOMPACK aACK,
                                                 std::span<const TqzvSTOMPHeader> aCustomHeaders) {
  return BuildAndSend(
      [&](TqzvSTOMP& f) { return f.Subscribe(aId, aDestination, aACK, aCustomHeaders); });
}

bool TqzvWSProtocol_STOMP_Client_Base::UnSubscribe(
    const std::string& aId, std::span<const TqzvSTOMPHeader> aCustomHeaders) {
  return BuildAndSend([&](TqzvSTOMP& f) { return f.UnSubscribe(aId, aCustomHeaders); });
}

bool TqzvWSProtocol_STOMP_Client_Base::ACK(const std::string& aId,
                                           const std::string& aTransaction) {
  return BuildAndSend([&](TqzvSTOMP& f) { return f.ACK(aId, aTransaction); });
}

bool TqzvWSProtocol_STOMP_Client_Base::NACK(const std::string& aId,
                                            const std::string& aTransaction) {
  return BuildAndSend([&](TqzvSTOMP& f) { return f.NACK(aId, aTransaction); });
}

bool TqzvWSProtocol_STOMP_Client_Base::BeginTransaction(const std::string& aTransaction) {
  return BuildAndSend([&](TqzvSTOMP& f) { return f.BeginTransaction(aTransaction); });
}

bool TqzvWSProtocol_STOMP_Client_Base::CommitTransaction(const std::string& aTransaction) {
  return BuildAndSend([&](TqzvSTOMP& f) { return f.CommitTransaction(aTransaction); });
}

bool TqzvWSProtocol_STOMP_Client_Base::AbortTransaction(const std::string& aTransaction) {
  return BuildAndSend([&](TqzvSTOMP& f) { return f.AbortTransaction(aTransaction); });
}

// The receipt number is copied into FReceipt under FBuildLock, before the frame is written. If
// building throws, FReceipt keeps its old value.
bool TqzvWSProtocol_STOMP_Client_Base::Disconnect(bool aGraceful) {
  return BuildAndSend([&](TqzvSTOMP& f) {
    std::string text = f.Disconnect(aGraceful);
    if (aGraceful) FReceipt = f.Receipt();
    return text;
  });
}

// --- connection events -----------------------------------------------------------------------

void TqzvWSProtocol_STOMP_Client_Base::DoEventConnect(TqzvWSConnection* Connection) {
  // The base handler runs first. The session version is then reset to unknown, so CONNECT and
  // anything built before CONNECTED use only coding that reads the same in every version.
  if (IsDestroying()) return;
  TqzvWSProtocol_Client_Base::DoEventConnect(Connection);
  FSessionVersion = TqzvSTOMPSessionVersion::svUnknown;
  FWSConnection = Connection;
  DoSTOMPConnect(Connection);
}

// Same as DoEventConnect, but without the base connect handling.
void TqzvWSProtocol_STOMP_Client_Base::DoBrokerConnect(TqzvWSConnection* Connection) {
  if (IsDestroying()) return;
  FSessionVersion = TqzvSTOMPSessionVersion::svUnknown;
  FWSConnection = Connection;
  DoSTOMPConnect(Connection);
}

// Unlike DoEventDisconnect, the current connection is cleared here whatever it is.
void TqzvWSProtocol_STOMP_Client_Base::DoBeforeBrokerDisconnect(TqzvWSConnection* Connection) {
  StopSTOMPHeartBeat();
  DropCache(Connection);
  FSessionVersion = TqzvSTOMPSessionVersion::svUnknown;
  FWSConnection = nullptr;
}

// When DoRawMessage consumes the text, nothing else runs. Otherwise the text is read on the
// connection's frame object, or on the current frame when no connection is given.
void TqzvWSProtocol_STOMP_Client_Base::DoEventMessage(TqzvWSConnection* Connection,
                                                      const std::string& Text) {
  if (IsDestroying()) return;
  if (DoRawMessage(Connection, Text)) return;
  const std::shared_ptr<TqzvWSSTOMPMessage> frame =
      Connection ? ConnectionSTOMPMessage(Connection) : CurrentSTOMPMessage();
  // A WebSocket message holds whole frames. Plain TCP is a byte stream: a read may end inside
  // a frame, whose beginning waits here (within the connection's message bound) for its rest.
  std::string joined;
  // text views Text, or joined when a held TCP tail had to be put in front of it.
  std::string_view text = Text;
  // Example: a held tail of 12 octets and a 40-octet read are joined into 52 octets. If whole
  // frames cover the first 45, the last 7 are kept for the next read and only 45 are read now.
  if (Connection != nullptr && Connection->Transport() == TwsTransport::trpTCP) {
    std::string& tail = frame->StreamTail();
    if (!tail.empty()) {
      joined = std::move(tail);
      // A moved-from string is left in a valid but unspecified state, so it is cleared to make the
      // tail surely empty.
      tail.clear();
      joined += Text;
      text = joined;
    }
    // When the text is malformed, no tail is kept and the whole text goes to ReadFrames, which
    // reports the malformed frame.
    bool malformed = false;
    const size_t whole = STOMPWholeFramesLength(text, malformed);
    if (!malformed && whole < text.size()) {
      // The held partial frame is bounded by the connection's MaxMessageSize; when it is longer,
      // the session is closed with kCloseMessageTooBig.
      if (text.size() - whole > Connection->MaxMessageSize()) {
        DoSTOMPSendError(msg::kWSMessageTooBig);
        DoEndSession(Connection, kCloseMessageTooBig);
        return;
      }
      // When no whole frame is complete yet (whole is 0), everything is kept and nothing is read.
      tail.assign(text.substr(whole));
      text = text.substr(0, whole);
      if (text.empty()) return;
    }
  }
  // The frame object raises its events during this call, in frame order.
  const TqzvSTOMPReadResult r = frame->ReadFrames(text);
  // A heart-beat from the broker is answered, unless our own timer already keeps the beat.
  if (r.HeartBeats > 0 && FHeartBeatPeriod.load() == 0) DoWriteData(TqzvSTOMP::Pong());
  // Neither a known frame nor a heart-beat: the object's own message event.
  if (r.Recognised == 0 && r.HeartBeats == 0 && !r.ProtocolError) {
    // Passes the caller's own string when text is unchanged, which avoids a copy. After a join or
    // a cut, the part actually read is copied.
    if (text.data() == Text.data() && text.size() == Text.size())
      TqzvWSProtocol_Client_Base::DoEventMessage(Connection, Text);
    else
      TqzvWSProtocol_Client_Base::DoEventMessage(Connection, std::string(text));
  }
  // A protocol error takes precedence over a refused CONNECT. Both end the session through
  // DoEndSession, which does nothing behind a broker.
  if (r.ProtocolError) {
    DoSTOMPSendError(FormatMessage(msg::kSTOMPUndefinedEscape, r.ProtocolErrorCommand));
    DoEndSession(Connection, kCloseProtocolError);
  } else if (r.ConnectRefused) {
    DoEndSession(Connection, kCloseNormal);
  }
}

// A null Connection means the current one. When there is none, nothing is closed.
void TqzvWSProtocol_STOMP_Client_Base::DoEndSession(TqzvWSConnection* Connection, int32_t aCode) {
  // Behind a broker the connection carries other objects' sessions too.
  if (Broker() != nullptr || IsDestroying()) return;
  if (Connection == nullptr) Connection = FWSConnection.load();
  // The reading thread runs this: the connection lives until its disconnect is reported, which
  // the close handshake started here leads to.
  if (Connection != nullptr) Connection->Close(aCode);
}

// compare_exchange clears FWSConnection only while it still names this connection, so a newer
// connection already recorded stays current. The STOMP disconnected event runs before the base
// handler.
void TqzvWSProtocol_STOMP_Client_Base::DoEventDisconnect(TqzvWSConnection* Connection,
                                                         int32_t Code) {
  if (IsDestroying()) return;
  StopSTOMPHeartBeat();
  DropCache(Connection);
  FSessionVersion = TqzvSTOMPSessionVersion::svUnknown;
  // Cleared before the events run, so that a handler already sees no current connection.
  TqzvWSConnection* expected = Connection;
  FWSConnection.compare_exchange_strong(expected, nullptr);
  DoSTOMPDisconnectedEvent(Connection, Code);
  TqzvWSProtocol_Client_Base::DoEventDisconnect(Connection, Code);
}

// --- frame events ----------------------------------------------------------------------------

void TqzvWSProtocol_STOMP_Client_Base::DoSTOMPConnectedEvent(
    TqzvSTOMP& Sender, const std::string& Version, const std::string& Server,
    const std::string& Session, const std::string& HeartBeat, const std::string& RawHeaders) {
  // The frame object set its session version before raising this event. Copying it into
  // FSessionVersion makes FBuilder code later frames for that version. Example: heart-beat enabled
  // with outgoing 10000 and a broker "heart-beat" of "0,5000" gives a 10000 ms timer. A result of
  // 0 leaves only the stop.
  if (IsDestroying()) return;
  FSessionVersion = Sender.SessionVersion();
  const TqzvWSSTOMPHeartBeat_Options hb = this->HeartBeat();
  StartSTOMPHeartBeat(hb.Enabled() ? NegotiatedOutgoingHeartBeat(hb.Outgoing(), HeartBeat) : 0);
  if (OnSTOMPConnected)
    OnSTOMPConnected(FWSConnection.load(), Version, Server, Session, HeartBeat, RawHeaders);
}

void TqzvWSProtocol_STOMP_Client_Base::DoSTOMPErrorEvent(
    TqzvSTOMP& Sender, const std::string& MessageText, const std::string& ContentType,
    int32_t ContentLength, const std::string& ReceiptId, const std::string& RawHeaders) {
  // Frame handlers are given FWSConnection's current value as the connection; Sender is not passed
  // on.
  if (IsDestroying() || !OnSTOMPError) return;
  OnSTOMPError(FWSConnection.load(), MessageText, ContentType, ContentLength, ReceiptId,
               RawHeaders);
}

void TqzvWSProtocol_STOMP_Client_Base::DoSTOMPMessageEvent(
    TqzvSTOMP& Sender, const std::string& MessageText, const std::string& Destination,
    const std::string& MessageId, const std::string& Subscription, const std::string& ACK,
    const std::string& ContentType, const std::string& RawHeaders) {
  if (IsDestroying() || !OnSTOMPMessage) return;
  OnSTOMPMessage(FWSConnection.load(), MessageText, Destination, MessageId, Subscription, ACK,
                 ContentType, RawHeaders);
}

void TqzvWSProtocol_STOMP_Client_Base::DoSTOMPReceiptEvent(TqzvSTOMP& Sender,
                                                           const std::string& ReceiptId,
                                                           const std::string& RawHeaders) {
  if (IsDestroying() || !OnSTOMPReceipt) return;
  OnSTOMPReceipt(FWSConnection.load(), ReceiptId, RawHeaders);
}

void TqzvWSProtocol_STOMP_Client_Base::DoSTOMPDisconnectedEvent(TqzvWSConnection* Connection,
                                                                int32_t Code) {
  // Gets the Connection argument, because FWSConnection has already been cleared by the time this
  // runs.
  if (IsDestroying() || !OnSTOMPDisconnected) return;
  OnSTOMPDisconnected(Connection, Code);
}

void TqzvWSProtocol_STOMP_Client_Base::DoSTOMPSendError(const std::string& Error) {
  if (IsDestroying() || !OnSTOMPSendError) return;
  OnSTOMPSendError(FWSConnection.load(), Error);
}

// --- outgoing heart-beats --------------------------------------------------------------------

void TqzvWSProtocol_STOMP_Client_Base::StartSTOMPHeartBeat(int32_t aPeriodMs) {
  // Any running timer is stopped first, so at most one exists. A period of 0 or less leaves none.
  // The timer is built outside the lock, then installed together with its period under
  // FHeartBeatLock. A tick that runs after Stop has set the period to 0 writes nothing.
  StopSTOMPHeartBeat();
  if (aPeriodMs <= 0 || IsDestroying()) return;
  auto timer = std::make_unique<TqzvTimer>();
  timer->SetDebugName("STOMPHeartBeat");
  timer->SetInterval(aPeriodMs);
  timer->OnTimer = [this](TqzvTimer*) {
    if (!IsDestroying() && FHeartBeatPeriod.load() > 0) DoWriteData(TqzvSTOMP::Ping());
  };
  std::lock_guard l(FHeartBeatLock);
  FHeartBeatPeriod = aPeriodMs;
  FHeartBeatTimer = std::move(timer);
  FHeartBeatTimer->SetEnabled(true);
}

// The period is zeroed and the timer taken out under the lock, so a concurrent Start or Stop finds
// no timer. The timer is ended only after the lock is released.
void TqzvWSProtocol_STOMP_Client_Base::StopSTOMPHeartBeat() {
  std::unique_ptr<TqzvTimer> timer;
  {
    std::lock_guard l(FHeartBeatLock);
    FHeartBeatPeriod = 0;
    timer = std::move(FHeartBeatTimer);
  }
  if (!timer) return;
  if (timer->IsCurrentThread()) {
    // Inside its own tick (a failed write ended the connection): it deletes itself.
    DisposeThread(timer);
    return;
  }
  // A tick being sent ends first, so no tick touches this object after it is gone.
  timer->TerminateAndWaitFor();
  timer.reset();
}

}  // namespace qzv
