/*
 * Implements the subprotocol naming rules and the three base layers of a subprotocol object. The
 * first layer counts its notify calls so destruction can wait for them. The second attaches to one
 * WebSocket client and forwards connect and disconnect steps and frees to it. The third writes
 * either straight to its client or, wrapped in a broker envelope, through the broker's client.
 * Every call into a client or broker runs inside a ClientUse or BrokerUse, which that target's
 * destruction waits for. Each destructor calls BeginDestroy, then WaitForEvents, and only then
 * cuts its links, so no event runs while links change.
 */
#include "qzvWebSocket_Protocol_Base_Client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "qzvBase_Helpers.h"
#include "qzvWebSocket_Helpers.h"
#include "qzvWebSocket_Protocol_Broker_Client.h"
#include "qzvWebSocket_Protocol_Broker_Message.h"

namespace qzv {

namespace {

std::vector<std::string> SplitNames(std::string_view aProtocol) {
  std::vector<std::string> names;
  for (const auto item : SplitCommaList(aProtocol)) names.emplace_back(item);
  return names;
}

}  // namespace

bool ProtocolNameMatches(std::string_view aName, std::string_view aGuid,
                         std::string_view aProtocol) {
  const auto qualified = [&](std::string_view item) {
    return std::string(aGuid) + "." + std::string(item);
  };
  // Example: with guid "g" and protocol "stomp", "G.STOMP" matches here and "stomp" matches on the
  // next line; with an empty guid the qualified form is ".stomp".
  if (SameTextIgnoreCase(aName, qualified(aProtocol))) return true;
  if (SameTextIgnoreCase(aName, aProtocol)) return true;
  // Only a comma list is split: for "a,b" the whole text was tried above, and now "g.a", "a",
  // "g.b" and "b" are tried in turn.
  if (aProtocol.find(',') != std::string_view::npos) {
    for (const auto& item : SplitNames(aProtocol))
      if (SameTextIgnoreCase(aName, qualified(item)) || SameTextIgnoreCase(aName, item))
        return true;
  }
  return false;
}

std::vector<std::string> ProtocolOfferedNames(std::string_view aGuid, std::string_view aProtocol) {
  std::vector<std::string> names;
  // Example: guid "g" and "stomp,mqtt" give "g.stomp" and "g.mqtt"; an empty guid leaves the items
  // bare.
  if (aProtocol.find(',') != std::string_view::npos)
    names = SplitNames(aProtocol);
  else
    names.emplace_back(aProtocol);
  if (!aGuid.empty())
    for (auto& n : names) n = std::string(aGuid) + "." + n;
  return names;
}

// =============================================================================================
// TqzvWSProtocol

TqzvWSProtocol::TqzvWSProtocol() = default;
TqzvWSProtocol::~TqzvWSProtocol() {
  // BeginDestroy first makes new events do nothing, then WaitForEvents waits out those already
  // running on other threads.
  BeginDestroy();
  WaitForEvents();
}

TqzvWSProtocol::EventScope::EventScope(TqzvWSProtocol& aOwner) : FScope(aOwner.FEventsRunning) {
  // The scope is counted even when not live, and the caller must check the bool before forwarding
  // anything.
  FLive = !aOwner.FGoing.load() && !aOwner.IsDestroying();
}

void TqzvWSProtocol::WaitForEvents() {
  // FGoing is set before waiting, so a notify that starts during the wait finds itself not live
  // and returns at once.
  FGoing.store(true);
  FEventsRunning.WaitIdle();
}

void TqzvWSProtocol::DoNotifyConnect(TqzvWSConnection* Connection) {
  // Each notify below follows the same pattern: it forwards to the base only while the object is
  // live, and counts the call for WaitForEvents.
  if (EventScope s{*this}) TqzvWSComponent_Base::DoNotifyConnect(Connection);
}
void TqzvWSProtocol::DoNotifyDisconnect(TqzvWSConnection* Connection) {
  if (EventScope s{*this}) TqzvWSComponent_Base::DoNotifyDisconnect(Connection);
}
void TqzvWSProtocol::DoNotifyMessage(TqzvWSConnection* Connection, const std::string& Text) {
  if (EventScope s{*this}) TqzvWSComponent_Base::DoNotifyMessage(Connection, Text);
}
void TqzvWSProtocol::DoNotifyBinary(TqzvWSConnection* Connection) {
  if (EventScope s{*this}) TqzvWSComponent_Base::DoNotifyBinary(Connection);
}
void TqzvWSProtocol::DoNotifyFragmented(TqzvWSConnection* Connection, const std::string& Data,
                                        TOpcode OpCode, bool Continuation) {
  if (EventScope s{*this})
    TqzvWSComponent_Base::DoNotifyFragmented(Connection, Data, OpCode, Continuation);
}
void TqzvWSProtocol::DoNotifyError(TqzvWSConnection* Connection) {
  if (EventScope s{*this}) TqzvWSComponent_Base::DoNotifyError(Connection);
}
void TqzvWSProtocol::DoNotifyException(TqzvWSConnection* Connection) {
  if (EventScope s{*this}) TqzvWSComponent_Base::DoNotifyException(Connection);
}

std::string TqzvWSProtocol::Guid() const {
  // The copy is taken under the lock, so a SetGuid on another thread cannot change the string
  // while it is read.
  std::lock_guard l(FGuidLock);
  return FGuid;
}

void TqzvWSProtocol::SetGuid(const std::string& aValue) {
  std::lock_guard l(FGuidLock);
  FGuid = aValue;
}

std::string TqzvWSProtocol::SubProtocolName() const {
  std::string joined;
  // Example: guid "g" and protocol "a,b" give "g.a,g.b".
  for (const auto& n : OfferedNames()) {
    if (!joined.empty()) joined += ',';
    joined += n;
  }
  return joined;
}

bool TqzvWSProtocol::IsProtocolName(const std::string& aName) const {
  return ProtocolNameMatches(aName, Guid(), FProtocol);
}

bool TqzvWSProtocol::DoRawMessage(TqzvWSConnection* Connection, const std::string& Text) {
  // False means not handled, so the caller processes the message as usual.
  if (IsDestroying() || !OnRawMessage) return false;
  bool handled = false;
  OnRawMessage(Connection, Text, handled);
  return handled;
}

void TqzvWSProtocol::AddProtocolItem(TqzvWSConnection* Connection, const std::string& aId,
                                     std::unique_ptr<TqzvQueueItemProtocolMessage> aItem) {
  // A null connection or item adds nothing; an item passed in is then freed by its unique_ptr.
  if (!Connection || !aItem) return;
  aItem->FID = aId;
  // release hands ownership to the connection's store.
  Connection->ProtocolData().AddItem(aItem.release());
}

TqzvQueueItemProtocolMessage* TqzvWSProtocol::GetProtocolItem(TqzvWSConnection* Connection,
                                                              const std::string& aId) {
  if (!Connection) return nullptr;
  // The cast gives null when the item under aId is of another type.
  return dynamic_cast<TqzvQueueItemProtocolMessage*>(Connection->ProtocolData().GetItem(aId));
}

// =============================================================================================
// TqzvWSProtocol_Client

TqzvWSProtocol_Client::TqzvWSProtocol_Client() = default;

TqzvWSProtocol_Client::~TqzvWSProtocol_Client() {
  BeginDestroy();
  WaitForEvents();
  // The client's list lets go of this object only after its events have drained.
  SetClient(nullptr);
}

void TqzvWSProtocol_Client::SetClient(TqzvWSComponent_WSClient* aValue) {
  TqzvWSComponent_WSClient* current = FClient.load();
  // While loading or designing, only the pointer is stored and no client list changes.
  if (IsLoading() || IsDesigning()) {
    FClient = aValue;
    return;
  }
  if (!current && aValue) {
    FClient = aValue;
    aValue->AddProtocolObject(this);
  } else if (current && !aValue) {
    current->RemoveProtocolObject(this);
    FClient = nullptr;
  } else if (current != aValue) {
    // Moved to another client: the old client's list lets go of it too, so the old client
    // never routes to an object that no longer names it as its client (and may be gone).
    current->RemoveProtocolObject(this);
    FClient = aValue;
    aValue->AddProtocolObject(this);
  }
}

TqzvWSProtocol_Client::ClientUse::ClientUse(TqzvWSProtocol_Client& aOwner)
    : FOwner(aOwner), FClient(aOwner.FClientUses.Enter(aOwner.FClient)) {}

TqzvWSProtocol_Client::ClientUse::~ClientUse() {
  if (FClient) FOwner.FClientUses.Leave();
}

void TqzvWSProtocol_Client::DoClientDestroyed(TqzvWSComponent_WSClient* aClient) {
  // Clears FClient when it is aClient and waits until running uses have left.
  FClientUses.Forget(FClient, aClient);
}

void TqzvWSProtocol_Client::FreeConnection(TqzvWSConnection* Connection) {
  // A client keeps the connection for its own freeing; the base frees it only when there is no
  // client.
  if (ClientUse client{*this}) {
    client->FreeConnection(Connection);
    return;
  }
  TqzvWSProtocol::FreeConnection(Connection);
}

void TqzvWSProtocol_Client::DoNotifyBinary(TqzvWSConnection* Connection) {
  EventScope scope{*this};
  // The scope stays alive across the nested DoNotifyMessage, which counts itself again.
  if (!scope || !Connection) return;
  ClientUse client{*this};
  // Only with msgText on a client whose RFC 6455 handling is off; every other case goes to the
  // base binary notify.
  if (MsgType() == TwsProtocolMessage::msgText && client && !client->Specifications().RFC6455()) {
    // A plain TCP connection delivers its data as binary: take it as text (UTF-8 bytes kept
    // as they are, text in memory being UTF-8).
    Connection->SetMsgReceived(Connection->MsgBinaryReceived());
    DoNotifyMessage(Connection, Connection->MsgBinaryReceived());
    return;
  }
  TqzvWSProtocol::DoNotifyBinary(Connection);
}

void TqzvWSProtocol_Client::DoEventConnect(TqzvWSConnection* Connection) {
  TqzvWSProtocol::DoEventConnect(Connection);
  // During destruction the client's steps are skipped, though the object's own event already ran.
  if (IsDestroying()) return;
  // The routed event bypasses the client's own: the client does its connect steps here.
  if (ClientUse client{*this}) client->DoProtocolConnected(Connection);
}

void TqzvWSProtocol_Client::DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) {
  TqzvWSProtocol::DoEventDisconnect(Connection, Code);
  if (IsDestroying()) return;
  if (ClientUse client{*this}) client->DoProtocolDisconnected(Connection);
}

// =============================================================================================
// TqzvWSProtocol_Client_Base

TqzvWSProtocol_Client_Base::TqzvWSProtocol_Client_Base() = default;

TqzvWSProtocol_Client_Base::~TqzvWSProtocol_Client_Base() {
  BeginDestroy();
  WaitForEvents();
  // Unregistering from the broker comes after events have drained.
  SetBroker(nullptr);
}

void TqzvWSProtocol_Client_Base::SetBroker(TqzvWSProtocol_Broker_Client* aValue) {
  TqzvWSProtocol_Broker_Client* current = FBroker.load();
  if (IsLoading() || IsDesigning()) {
    FBroker = aValue;
    return;
  }
  // Setting the same broker again neither unregisters nor registers.
  if (current == aValue) return;
  if (current) {
    current->DoUnRegisterProtocol(this);
    FBroker = nullptr;
  }
  if (aValue) {
    FBroker = aValue;
    aValue->DoRegisterProtocol(this);
  }
}

TqzvWSProtocol_Client_Base::BrokerUse::BrokerUse(TqzvWSProtocol_Client_Base& aOwner)
    : FOwner(aOwner), FBroker(aOwner.FBrokerUses.Enter(aOwner.FBroker)) {}

TqzvWSProtocol_Client_Base::BrokerUse::~BrokerUse() {
  if (FBroker) FOwner.FBrokerUses.Leave();
}

void TqzvWSProtocol_Client_Base::DoBrokerDestroyed(TqzvWSProtocol_Broker_Client* aBroker) {
  FBrokerUses.Forget(FBroker, aBroker);
}

bool TqzvWSProtocol_Client_Base::WriteData(const std::string& aText) {
  if (IsDestroying()) return false;
  if (BrokerUse broker{*this}) {
    // The broker is itself a subprotocol client: the envelope goes through the broker's client,
    // with both broker and client held for the write.
    ClientUse client{*broker.get()};
    if (!client) return false;
    TqzvWSBrokerMessage envelope;
    envelope.FID = EnvelopeName();
    envelope.FText = aText;
    std::string text;
    try {
      // Write throws when the envelope cannot be formed, and the message is then dropped with an
      // error.
      text = envelope.Write();
    } catch (const std::exception& e) {
      DoError(nullptr, e.what());  // a name too long for its three digits
      return false;
    }
    client->WriteData(text);
    return true;
  }
  ClientUse client{*this};
  if (!client) return false;
  client->WriteData(aText);
  return true;
}

namespace {
// Values up to stmContinueAndLast pass unchanged; any larger value becomes stmNone.
TwsStreaming StreamingOf(uint32_t aStreaming) {
  return aStreaming <= static_cast<uint32_t>(TwsStreaming::stmContinueAndLast)
             ? static_cast<TwsStreaming>(aStreaming)
             : TwsStreaming::stmNone;
}
int32_t SizeOf(uint32_t aSize) {
  // Clamps to the signed range: 0xFFFFFFFF becomes 2147483647, while 100 stays 100.
  return static_cast<int32_t>(std::min<uint32_t>(aSize, INT32_MAX));
}
}  // namespace

bool TqzvWSProtocol_Client_Base::WriteData(std::span<const uint8_t> aStream, uint32_t aSize,
                                           uint32_t aStreaming) {
  if (IsDestroying()) return false;
  const TwsStreaming streaming = StreamingOf(aStreaming);
  if (BrokerUse broker{*this}) {
    ClientUse client{*broker.get()};
    if (!client) return false;
    // Only the first piece of a streamed message carries the name: the pieces after it are
    // continuation frames of the same message.
    if (streaming != TwsStreaming::stmNone && streaming != TwsStreaming::stmFirst) {
      client->WriteData(aStream, SizeOf(aSize), streaming);
      return true;
    }
    TqzvWSBrokerBinary envelope;
    envelope.FID = EnvelopeName();
    // A copy, because envelope.Write rewrites the string in place to carry the name prefix, and
    // that rewritten string is what is sent.
    std::string stream(reinterpret_cast<const char*>(aStream.data()), aStream.size());
    envelope.Write(stream);
    client->WriteData(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()),
        SizeOf(aSize), streaming);
    return true;
  }
  ClientUse client{*this};
  if (!client) return false;
  client->WriteData(aStream, SizeOf(aSize), streaming);
  return true;
}

}  // namespace qzv
