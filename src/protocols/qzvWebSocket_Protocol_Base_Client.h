// The subprotocol client framework: a subprotocol object (STOMP, ...) is a component attached to
// one WebSocket client. Attached, it is in the client's list of subprotocol objects, so the
// client offers its names in the opening handshake and, once the server has accepted one of
// them, hands every event of that connection to this object instead of raising its own.
//
// Class chain: TqzvWSComponent_Base -> TqzvWSProtocol -> TqzvWSProtocol_Client ->
// TqzvWSProtocol_Client_Base -> the concrete clients.
//
// Lifetime: the client is not owned. Destroying the object detaches it; destroying the client
// first detaches every object still attached (their Client becomes null, and a write already
// running in the client on another thread has returned), so an object never reaches a freed
// client. Events reach the object on the client's threads until the client has joined them
// (its Shutdown or its destruction): to destroy the object first, stop the client, detach the
// object, let the client join its threads, and only then destroy the object. (A connection the
// peer closed may still be notifying when the client's Disconnect(timeout) returns.)
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzvWebSocket_Classes.h"
#include "qzvWebSocket_Classes_Queues.h"
#include "qzvWebSocket_Client.h"

namespace qzv {

// How a subprotocol object takes its messages.
enum class TwsProtocolMessage : uint8_t { msgText = 0, msgBinary = 1, msgTextBinary = 2 };

// A text message seen before the object processes it; Handled = true stops the processing.
using TqzvWSRawMessageEvent =
    std::function<void(TqzvWSConnection* Connection, const std::string& Text, bool& Handled)>;

// One per-connection item of a subprotocol: kept in the connection's protocol store under an
// identifier, owned by the store, dies with the connection. FWSMessage holds the state (for
// STOMP, the connection's frame object).
class TqzvQueueItemProtocolMessage : public TqzvQueueItemBase {
 public:
  std::shared_ptr<void> FWSMessage;
  template <class T>
  T* Message() const {
    return static_cast<T*>(FWSMessage.get());
  }
};

// --- the naming rules (pure) -----------------------------------------------------------------

// The subprotocol name a server accepted serves the object with aGuid and aProtocol (a name or
// a comma list of names) when, ignoring letter case, it equals aGuid "." aProtocol, or
// aProtocol, or, for a comma list, aGuid "." item or the item itself for any item.
bool ProtocolNameMatches(std::string_view aName, std::string_view aGuid,
                         std::string_view aProtocol);

// The names one object offers: each item of aProtocol (a comma list), prefixed with aGuid and
// "." when aGuid is not empty.
std::vector<std::string> ProtocolOfferedNames(std::string_view aGuid, std::string_view aProtocol);

// ---------------------------------------------------------------------------------------------

class TqzvWSProtocol : public TqzvWSComponent_Base {
 public:
  TqzvWSProtocol();
  ~TqzvWSProtocol() override;

  // A prefix that qualifies the object's names; empty unless set.
  std::string Guid() const;
  void SetGuid(const std::string& aValue);
  // The subprotocol name, or several separated by ","; set by each concrete class.
  const std::string& Protocol() const { return FProtocol; }
  TwsProtocolMessage MsgType() const { return FMsgType.load(); }
  void SetMsgType(TwsProtocolMessage aValue) { FMsgType = aValue; }

  TqzvWSRawMessageEvent OnRawMessage;

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }

  // The names this object offers, joined by "," (the client offers each item). The routing of
  // the client asks IsProtocolName for each event.
  std::string SubProtocolName() const override;
  // The match rule: true when the negotiated subprotocol name serves this object.
  virtual bool IsProtocolName(const std::string& aName) const;
  std::vector<std::string> OfferedNames() const { return ProtocolOfferedNames(Guid(), FProtocol); }

  // The notify operations, counted while they run (see WaitForEvents); once the object is
  // going they do nothing.
  void DoNotifyConnect(TqzvWSConnection* Connection) override;
  void DoNotifyDisconnect(TqzvWSConnection* Connection) override;
  using TqzvWSComponent_Base::DoNotifyMessage;
  void DoNotifyMessage(TqzvWSConnection* Connection, const std::string& Text) override;
  void DoNotifyBinary(TqzvWSConnection* Connection) override;
  void DoNotifyFragmented(TqzvWSConnection* Connection, const std::string& Data, TOpcode OpCode,
                          bool Continuation) override;
  void DoNotifyError(TqzvWSConnection* Connection) override;
  void DoNotifyException(TqzvWSConnection* Connection) override;
  using TqzvWSComponent_Base::DoNotifyException;

  // Called by a broker when its connection opens, and before and after its own disconnect.
  virtual void DoBrokerConnect(TqzvWSConnection* Connection) {}
  virtual void DoBeforeBrokerDisconnect(TqzvWSConnection* Connection) {}
  virtual void DoAfterBrokerDisconnect(TqzvWSConnection* Connection) {}
  // Calls OnRawMessage with Handled initially false; returns Handled (false without handler).
  virtual bool DoRawMessage(TqzvWSConnection* Connection, const std::string& Text);

  // Per-connection items: AddProtocolItem sets the item's FID and adds it (owned) to the
  // connection's store; GetProtocolItem returns the item with that identifier, or null when
  // there is no connection or no such item.
  void AddProtocolItem(TqzvWSConnection* Connection, const std::string& aId,
                       std::unique_ptr<TqzvQueueItemProtocolMessage> aItem);
  TqzvQueueItemProtocolMessage* GetProtocolItem(TqzvWSConnection* Connection,
                                                const std::string& aId);

 protected:
  void SetProtocol(const std::string& aValue) { FProtocol = aValue; }

  // Counts one notify operation running in this object; false (do nothing) once the object is
  // going.
  struct EventKind;
  class EventScope {
   public:
    explicit EventScope(TqzvWSProtocol& aOwner);
    explicit operator bool() const { return FLive; }

   private:
    TqzvActivityCount<EventKind>::Scope FScope;
    bool FLive;
  };
  // Called first by the destructor of the most derived class: from now on events do nothing,
  // and a notify operation still running on another thread (a client's reading thread that
  // reports a connection the peer closed) has returned when this returns. Not waited for when
  // called from inside an event.
  void WaitForEvents();

 private:
  TqzvActivityCount<EventKind> FEventsRunning;
  std::atomic<bool> FGoing{false};
  mutable std::mutex FGuidLock;
  std::string FGuid;      // guarded by FGuidLock
  std::string FProtocol;  // set in the constructor of the concrete class, then only read
  std::atomic<TwsProtocolMessage> FMsgType{TwsProtocolMessage::msgText};
};

// A subprotocol object with a WebSocket client.
class TqzvWSProtocol_Client : public TqzvWSProtocol,
                              public IqzvWSKeepAlive,
                              public IqzvWSProtocolClient {
 public:
  TqzvWSProtocol_Client();
  // Detaches from the client.
  ~TqzvWSProtocol_Client() override;

  // The client (not owned), null at creation. Setting a client adds this object to the
  // client's protocol list (which gives it the client's notify mode); setting null removes it;
  // a different client: this object moves from the old client's list to the new one's. The
  // client's RegisterProtocol and UnRegisterProtocol do the same.
  // REQUIRES: the client is idle (routing in progress works on a copy of the list).
  TqzvWSComponent_WSClient* Client() const override { return FClient.load(); }
  void SetClient(TqzvWSComponent_WSClient* aValue) override;
  // The client is being destroyed: Client becomes null; waits until no call of this object
  // into that client runs on another thread.
  void DoClientDestroyed(TqzvWSComponent_WSClient* aClient) override;
  bool IsProtocolName(const std::string& aName) const override {
    return TqzvWSProtocol::IsProtocolName(aName);
  }
  std::string ProtocolName() const override { return Protocol(); }

  // True for a broker (which carries the messages of other subprotocol objects).
  virtual bool IsBroker() const { return false; }
  // Asked by the client's heart beat: true when the object has sent a keep-alive of its own
  // (the client then sends no ping).
  bool DoKeepAlive() override { return false; }

  // Frees through the client, which keeps a disconnected connection for later freeing.
  void FreeConnection(TqzvWSConnection* Connection) override;
  // Plain TCP (RFC 6455 off) with msgText: received bytes are taken as UTF-8 text messages.
  void DoNotifyBinary(TqzvWSConnection* Connection) override;

 protected:
  // Own OnConnect; then the client's connect steps (its watchdog stops, its attempts reset).
  void DoEventConnect(TqzvWSConnection* Connection) override;
  // Own OnDisconnect; then the client's disconnect steps (its heart beat stops, its watchdog
  // restarts when due).
  void DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) override;

  // Holds the client for one call into it: the client cannot finish its destruction while a
  // ClientUse of another thread has it. Null when there is no client.
  class ClientUse {
   public:
    explicit ClientUse(TqzvWSProtocol_Client& aOwner);
    ~ClientUse();
    ClientUse(const ClientUse&) = delete;
    ClientUse& operator=(const ClientUse&) = delete;
    TqzvWSComponent_WSClient* operator->() const { return FClient; }
    TqzvWSComponent_WSClient* get() const { return FClient; }
    explicit operator bool() const { return FClient != nullptr; }

   private:
    TqzvWSProtocol_Client& FOwner;
    TqzvWSComponent_WSClient* FClient;
  };

  std::atomic<TqzvWSComponent_WSClient*> FClient{nullptr};

 private:
  TqzvUseCount<TqzvWSComponent_WSClient> FClientUses;
};

class TqzvWSProtocol_Broker_Client;

// A subprotocol object that sends through its client, or through a broker that wraps its
// messages in envelopes naming it (Guid "." Protocol).
class TqzvWSProtocol_Client_Base : public TqzvWSProtocol_Client {
 public:
  TqzvWSProtocol_Client_Base();
  // Leaves its broker.
  ~TqzvWSProtocol_Client_Base() override;

  // The broker (not owned), null at creation. Setting one registers this object with it;
  // null unregisters; another broker: unregistered from the old, registered with the new.
  // The broker's RegisterProtocol also sets Client to the broker's client. A broker being
  // destroyed clears this (DoBrokerDestroyed).
  // REQUIRES: the broker's client is idle, as for Client.
  TqzvWSProtocol_Broker_Client* Broker() const { return FBroker.load(); }
  virtual void SetBroker(TqzvWSProtocol_Broker_Client* aValue);
  // aBroker is going: Broker becomes null; returns once no write of this object through that
  // broker runs on another thread.
  void DoBrokerDestroyed(TqzvWSProtocol_Broker_Client* aBroker);

  // One text message through the target client (the broker's client when a broker is set,
  // otherwise Client); with a broker the text goes in a text envelope. Nothing when there is
  // no target client. Returns false when nothing could be handed to the client.
  virtual bool WriteData(const std::string& aText);
  // One binary message; aSize and aStreaming are passed on. With a broker the message (or the
  // first piece of a streamed one) starts with the binary envelope's name prefix.
  virtual bool WriteData(std::span<const uint8_t> aStream, uint32_t aSize, uint32_t aStreaming);

 private:
  // The broker hands this object the payloads of its envelopes (the object's protected event
  // operations).
  friend class TqzvWSProtocol_Broker_Client;

  // Holds the broker for one write through it, as ClientUse holds the client.
  class BrokerUse {
   public:
    explicit BrokerUse(TqzvWSProtocol_Client_Base& aOwner);
    ~BrokerUse();
    BrokerUse(const BrokerUse&) = delete;
    BrokerUse& operator=(const BrokerUse&) = delete;
    TqzvWSProtocol_Broker_Client* get() const { return FBroker; }
    explicit operator bool() const { return FBroker != nullptr; }

   private:
    TqzvWSProtocol_Client_Base& FOwner;
    TqzvWSProtocol_Broker_Client* FBroker;
  };
  // The envelope name of this object's messages.
  std::string EnvelopeName() const { return Guid() + "." + Protocol(); }

  std::atomic<TqzvWSProtocol_Broker_Client*> FBroker{nullptr};
  TqzvUseCount<TqzvWSProtocol_Broker_Client> FBrokerUses;
};

}  // namespace qzv
