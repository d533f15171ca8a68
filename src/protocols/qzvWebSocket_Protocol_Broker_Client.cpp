/*
 * Implements the broker subprotocol client: one WebSocket subprotocol whose envelopes carry the
 * messages of several registered subprotocol objects, each envelope naming its target. Incoming
 * text, binary and fragmented messages are unwrapped by per-connection readers kept in the
 * connection's protocol store. Each payload then goes to every registered object whose name
 * matches the envelope, or to the broker's own events when the name is empty. Loops over the
 * objects run on a Snapshot that counts each object as in use, and unregistering waits until no
 * other thread's snapshot holds the object. Destruction drains events, then tells each object
 * still registered that the broker is gone.
 */
#include "qzvWebSocket_Protocol_Broker_Client.h"

#include <algorithm>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Helpers.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

namespace {

// The envelope name of the fragmented message a connection is delivering, and whether more of
// it is to come. One per connection, used by its reading thread only.
struct FragmentState {
  // The name read from the first fragment, reused for the fragments after it.
  std::string FID;
  // True while a fragmented message has more fragments to come.
  bool FInMessage = false;
};

// The snapshots alive on this thread (an object's handler may unregister it from inside a
// loop: that loop must not be waited for).
thread_local std::vector<const void*> tlSnapshots;

}  // namespace

// Fresh identifiers key this broker's readers, writers and fragment state in each connection's
// store.
TqzvWSProtocol_Broker_Client::TqzvWSProtocol_Broker_Client()
    : FWSBrokerMessageReadId(NewGuidText()),
      FWSBrokerMessageWriteId(NewGuidText()),
      FWSBrokerBinaryReadId(NewGuidText()),
      FWSBrokerBinaryWriteId(NewGuidText()),
      FFragmentId(NewGuidText()) {
  SetNotifyEvents(TwsNotifyEvent::neNoSync);
  SetProtocol(kBrokerSubProtocol);
}

TqzvWSProtocol_Broker_Client::~TqzvWSProtocol_Broker_Client() {
  BeginDestroy();
  WaitForEvents();
  // The list is emptied under the lock, and DoBrokerDestroyed then runs outside it, since each
  // call waits for that object's running writes.
  std::vector<TqzvWSProtocol_Client_Base*> objects;
  {
    std::lock_guard l(FListLock);
    objects.swap(FProtocolObjectList);
  }
  for (auto* o : objects) o->DoBrokerDestroyed(this);
}

// --- registration ------------------------------------------------------------------------------

void TqzvWSProtocol_Broker_Client::RegisterProtocol(TqzvWSProtocol_Client_Base* aObject) {
  // SetBroker adds the object to this broker's list through DoRegisterProtocol; the object then
  // uses the broker's client.
  if (aObject == nullptr || IsDestroying()) return;
  aObject->SetBroker(this);
  aObject->SetClient(Client());
}

void TqzvWSProtocol_Broker_Client::UnRegisterProtocol(TqzvWSProtocol_Client_Base* aObject) {
  // Objects registered with another broker, or with none, are left alone.
  if (aObject == nullptr || aObject->Broker() != this) return;
  aObject->SetBroker(nullptr);
  aObject->SetClient(nullptr);
}

void TqzvWSProtocol_Broker_Client::DoRegisterProtocol(TqzvWSProtocol_Client_Base* aObject) {
  std::lock_guard l(FListLock);
  // Registering an object twice keeps one entry.
  if (std::find(FProtocolObjectList.begin(), FProtocolObjectList.end(), aObject) ==
      FProtocolObjectList.end())
    FProtocolObjectList.push_back(aObject);
}

void TqzvWSProtocol_Broker_Client::DoUnRegisterProtocol(TqzvWSProtocol_Client_Base* aObject) {
  std::unique_lock l(FListLock);
  std::erase(FProtocolObjectList, aObject);
  // Loops of other threads that copied the list before may still call the object.
  int own = 0;
  for (const void* s : tlSnapshots)
    if (static_cast<const Snapshot*>(s)->Holds(this, aObject)) ++own;
  // The wait releases FListLock and wakes on each snapshot's notify_all.
  FListIdle.wait(l, [&] {
    const auto it = FInLoops.find(aObject);
    return it == FInLoops.end() || it->second <= own;
  });
}

std::vector<TqzvWSProtocol_Client_Base*> TqzvWSProtocol_Broker_Client::ProtocolObjects() const {
  std::lock_guard l(FListLock);
  return FProtocolObjectList;
}

TqzvWSProtocol_Broker_Client::Snapshot::Snapshot(TqzvWSProtocol_Broker_Client& aOwner)
    : FOwner(aOwner) {
  std::lock_guard l(FOwner.FListLock);
  FObjects = FOwner.FProtocolObjectList;
  // Each object in the copy is counted as in a loop until the snapshot ends.
  for (auto* o : FObjects) ++FOwner.FInLoops[o];
  tlSnapshots.push_back(this);
}

TqzvWSProtocol_Broker_Client::Snapshot::~Snapshot() {
  // Snapshots are stack objects, so on one thread they end in reverse order of creation and
  // pop_back removes this one.
  tlSnapshots.pop_back();
  std::lock_guard l(FOwner.FListLock);
  for (auto* o : FObjects)
    if (--FOwner.FInLoops[o] == 0) FOwner.FInLoops.erase(o);
  FOwner.FListIdle.notify_all();
}

bool TqzvWSProtocol_Broker_Client::Snapshot::Holds(
    const TqzvWSProtocol_Broker_Client* aOwner, const TqzvWSProtocol_Client_Base* aObject) const {
  return &FOwner == aOwner &&
         std::find(FObjects.begin(), FObjects.end(), aObject) != FObjects.end();
}

bool TqzvWSProtocol_Broker_Client::ServesEnvelope(const TqzvWSProtocol_Client_Base& aObject,
                                                  const std::string& aID) {
  // A match is the bare protocol or the guid-qualified name, ignoring case; unlike
  // ProtocolNameMatches, no comma list is split.
  return SameTextIgnoreCase(aID, aObject.Protocol()) ||
         SameTextIgnoreCase(aID, aObject.Guid() + "." + aObject.Protocol());
}

// --- per-connection envelopes ------------------------------------------------------------------

template <class T>
T* TqzvWSProtocol_Broker_Client::ConnectionItem(TqzvWSConnection* Connection,
                                                const std::string& aId) {
  if (Connection == nullptr) return nullptr;
  // Each identifier is used with one type only, so the static cast in Message matches what was
  // stored.
  if (auto* item = GetProtocolItem(Connection, aId)) return item->Message<T>();
  auto value = std::make_shared<T>();
  T* raw = value.get();
  auto item = std::make_unique<TqzvQueueItemProtocolMessage>();
  item->FWSMessage = std::move(value);
  AddProtocolItem(Connection, aId, std::move(item));
  // raw stays valid while the connection's store owns the item.
  return raw;
}

TqzvWSBrokerMessage* TqzvWSProtocol_Broker_Client::ConnectionBrokerMessageReader(
    TqzvWSConnection* Connection) {
  return ConnectionItem<TqzvWSBrokerMessage>(Connection, FWSBrokerMessageReadId);
}
TqzvWSBrokerMessage* TqzvWSProtocol_Broker_Client::ConnectionBrokerMessageWriter(
    TqzvWSConnection* Connection) {
  return ConnectionItem<TqzvWSBrokerMessage>(Connection, FWSBrokerMessageWriteId);
}
TqzvWSBrokerBinary* TqzvWSProtocol_Broker_Client::ConnectionBrokerBinaryReader(
    TqzvWSConnection* Connection) {
  return ConnectionItem<TqzvWSBrokerBinary>(Connection, FWSBrokerBinaryReadId);
}
TqzvWSBrokerBinary* TqzvWSProtocol_Broker_Client::ConnectionBrokerBinaryWriter(
    TqzvWSConnection* Connection) {
  return ConnectionItem<TqzvWSBrokerBinary>(Connection, FWSBrokerBinaryWriteId);
}

// --- events ------------------------------------------------------------------------------------

void TqzvWSProtocol_Broker_Client::DoEventConnect(TqzvWSConnection* Connection) {
  if (IsDestroying()) return;
  FWSConnection = Connection;
  try {
    Snapshot objects{*this};
    objects.EachLastFirst([&](TqzvWSProtocol_Client_Base& o) {
      // Each object's DoBrokerConnect runs before the broker's own connect event and the client's
      // connect steps; an object being destroyed is skipped.
      if (EventScope s{o}) o.DoBrokerConnect(Connection);
    });
    TqzvWSProtocol_Client::DoEventConnect(Connection);
  } catch (const std::exception& e) {
    DoError(Connection, e.what());
  }
}

void TqzvWSProtocol_Broker_Client::DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) {
  if (IsDestroying()) return;
  // If a before-hook throws, the catch still runs the broker's own disconnect, so the client's
  // disconnect steps are not lost; if that disconnect itself throws, it is not run twice.
  bool ownStepsDone = false;
  try {
    Snapshot objects{*this};
    objects.EachLastFirst([&](TqzvWSProtocol_Client_Base& o) {
      if (EventScope s{o}) o.DoBeforeBrokerDisconnect(Connection);
    });
    ownStepsDone = true;
    TqzvWSProtocol_Client::DoEventDisconnect(Connection, Code);
    objects.EachLastFirst([&](TqzvWSProtocol_Client_Base& o) {
      if (EventScope s{o}) o.DoAfterBrokerDisconnect(Connection);
    });
    FWSConnection = nullptr;
  } catch (const std::exception& e) {
    FWSConnection = nullptr;
    if (!ownStepsDone) TqzvWSProtocol_Client::DoEventDisconnect(Connection, Code);
    DoError(Connection, e.what());
  }
}

void TqzvWSProtocol_Broker_Client::Deliver(TqzvWSConnection* Connection, const std::string& aID,
                                           const std::string& aPayload, const std::string& aWhole,
                                           TOpcode OpCode, bool aFragment, bool Continuation) {
  // With no envelope name, the whole received message goes to the broker's own events.
  if (aID.empty()) {
    if (aFragment)
      TqzvWSProtocol_Client::DoEventFragmented(Connection, aWhole, OpCode, Continuation);
    else if (OpCode == TOpcode::opText)
      TqzvWSProtocol_Client::DoEventMessage(Connection, aWhole);
    else
      TqzvWSProtocol_Client::DoEventBinary(Connection, aWhole);
    return;
  }
  Snapshot objects{*this};
  objects.EachLastFirst([&](TqzvWSProtocol_Client_Base& o) {
    // Several objects may match one name, and each of them receives the payload.
    if (!ServesEnvelope(o, aID)) return;
    EventScope s{o};
    if (!s) return;
    if (aFragment)
      o.DoEventFragmented(Connection, aPayload, OpCode, Continuation);
    else if (OpCode == TOpcode::opText)
      o.DoEventMessage(Connection, aPayload);
    else
      o.DoEventBinary(Connection, aPayload);
  });
}

void TqzvWSProtocol_Broker_Client::DoEventMessage(TqzvWSConnection* Connection,
                                                  const std::string& Text) {
  if (IsDestroying()) return;
  try {
    TqzvWSBrokerMessage* reader = ConnectionBrokerMessageReader(Connection);
    if (reader == nullptr) return;
    // The reader is kept per connection; Read fills FID and FText, and a malformed envelope throws
    // into the error report.
    reader->Read(Text);
    Deliver(Connection, reader->FID, reader->FText, Text, TOpcode::opText, false, false);
  } catch (const std::exception& e) {
    DoError(Connection, FormatMessage(msg::kBrokerMessageError, e.what()));
  }
}

void TqzvWSProtocol_Broker_Client::DoEventBinary(TqzvWSConnection* Connection,
                                                 const std::string& Data) {
  if (IsDestroying()) return;
  try {
    TqzvWSBrokerBinary* reader = ConnectionBrokerBinaryReader(Connection);
    if (reader == nullptr) return;
    // Read strips the prefix from its argument, so Data stays whole for an envelope with no name.
    std::string payload = Data;
    reader->Read(payload);
    Deliver(Connection, reader->FID, payload, Data, TOpcode::opBinary, false, false);
  } catch (const std::exception& e) {
    DoError(Connection, FormatMessage(msg::kBrokerMessageError, e.what()));
  }
}

void TqzvWSProtocol_Broker_Client::DoEventFragmented(TqzvWSConnection* Connection,
                                                     const std::string& Data, TOpcode OpCode,
                                                     bool Continuation) {
  if (IsDestroying()) return;
  try {
    auto* state = ConnectionItem<FragmentState>(Connection, FFragmentId);
    if (state == nullptr) return;
    // With frgAll each fragment event carries the message so far, which starts with the name.
    const bool startsWithName =
        !state->FInMessage || Connection->FragmentedMessages() == TwsFragmentedMessages::frgAll;
    std::string payload;
    if (!startsWithName) {
      payload = Data;
    } else if (OpCode == TOpcode::opText) {
      TqzvWSBrokerMessage* reader = ConnectionBrokerMessageReader(Connection);
      reader->Read(Data);
      state->FID = reader->FID;
      payload = reader->FText;
    } else {
      TqzvWSBrokerBinary* reader = ConnectionBrokerBinaryReader(Connection);
      payload = Data;
      reader->Read(payload);
      state->FID = reader->FID;
    }
    // A fragment with Continuation false ends the message, so the next fragment is read for a new
    // name.
    state->FInMessage = Continuation;
    Deliver(Connection, state->FID, payload, Data, OpCode, true, Continuation);
  } catch (const std::exception& e) {
    DoError(Connection, FormatMessage(msg::kBrokerMessageError, e.what()));
  }
}

}  // namespace qzv
