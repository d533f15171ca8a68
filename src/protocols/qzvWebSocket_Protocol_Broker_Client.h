// The broker on the client side: several subprotocol objects share one WebSocket connection.
// The client negotiates the broker token (kBrokerSubProtocol) alone; every message on the
// connection is an envelope (text or binary) naming the object it belongs to. Objects register
// with the broker (RegisterProtocol, or their Broker property); the broker unwraps incoming
// envelopes and hands each payload to the registered objects the name serves, and the objects'
// WriteData wraps what they send.
//
// The broker is itself a subprotocol object attached to the WebSocket client, so the client
// offers its token (first) and routes the connection's events to it.
//
// Threads: events arrive on the connection's reading thread (or a timer thread). Registration
// runs on application threads; the registered objects are not owned.
//
// Locks: FListLock guards the registration list and the count of event loops running over a
// copy of it. It is a leaf: nothing is called while it is held. Every loop over the objects
// (connect, message, disconnect hooks) works on a copy taken under it and calls the objects with
// it released, so an object's hook may take the client's locks (write, connect, disconnect)
// while another thread that holds them registers or unregisters. An object leaving waits (not
// under the lock) until the loops of other threads that may still call it have ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qzvWebSocket_Protocol_Base_Client.h"
#include "qzvWebSocket_Protocol_Broker_Message.h"

namespace qzv {

class TqzvWSProtocol_Broker_Client : public TqzvWSProtocol_Client {
 public:
  TqzvWSProtocol_Broker_Client();
  // Every object still registered forgets this broker.
  ~TqzvWSProtocol_Broker_Client() override;

  bool IsBroker() const override { return true; }

  // Sets the object's Broker to this broker (registering it) and its Client to this broker's
  // client. UnRegisterProtocol sets both to null.
  void RegisterProtocol(TqzvWSProtocol_Client_Base* aObject);
  void UnRegisterProtocol(TqzvWSProtocol_Client_Base* aObject);
  // Called by the object's Broker setter: append to, or remove from, the registration list.
  // DoUnRegisterProtocol returns once no event loop of another thread may still call the object.
  void DoRegisterProtocol(TqzvWSProtocol_Client_Base* aObject);
  void DoUnRegisterProtocol(TqzvWSProtocol_Client_Base* aObject);
  // The registered objects, in registration order.
  std::vector<TqzvWSProtocol_Client_Base*> ProtocolObjects() const;

  // The current connection (set at connect, null after the disconnect).
  TqzvWSConnection* WSConnection() const { return FWSConnection.load(); }

  // The connection's envelope objects, kept in its protocol store and created on first use;
  // null for a null connection. The readers are used by the connection's reading thread only.
  virtual TqzvWSBrokerMessage* ConnectionBrokerMessageReader(TqzvWSConnection* Connection);
  virtual TqzvWSBrokerMessage* ConnectionBrokerMessageWriter(TqzvWSConnection* Connection);
  virtual TqzvWSBrokerBinary* ConnectionBrokerBinaryReader(TqzvWSConnection* Connection);
  virtual TqzvWSBrokerBinary* ConnectionBrokerBinaryWriter(TqzvWSConnection* Connection);

  // A registered object serves the envelope name aID when, ignoring letter case, it equals the
  // object's protocol or its Guid "." protocol.
  static bool ServesEnvelope(const TqzvWSProtocol_Client_Base& aObject, const std::string& aID);

 protected:
  // Current connection; DoBrokerConnect of every object (last registered first); then the
  // steps of every subprotocol object (own OnConnect, the client's watchdog).
  void DoEventConnect(TqzvWSConnection* Connection) override;
  // DoBeforeBrokerDisconnect of every object (last first); own OnDisconnect and the client's
  // timers; DoAfterBrokerDisconnect of every object (last first); no current connection.
  void DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) override;
  // An envelope: its payload goes to every object the name serves (last first); an empty name
  // raises this broker's own event with the whole message. A text that is no envelope:
  // OnError "Error reading Broker Message: ..." and the connection is dropped.
  void DoEventMessage(TqzvWSConnection* Connection, const std::string& Text) override;
  void DoEventBinary(TqzvWSConnection* Connection, const std::string& Data) override;
  // Fragments of a text or binary envelope. The name is read from a fragment that starts with
  // it: the first of a message, or every one when the connection delivers each fragment with
  // the message so far (frgAll); the other fragments go to the objects the first one named.
  void DoEventFragmented(TqzvWSConnection* Connection, const std::string& Data, TOpcode OpCode,
                         bool Continuation) override;

 private:
  // A copy of the registration list for one event loop, counted while it lives.
  class Snapshot {
   public:
    explicit Snapshot(TqzvWSProtocol_Broker_Client& aOwner);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    // Calls fn for every object, the last registered first.
    template <class Fn>
    void EachLastFirst(Fn&& fn) {
      for (auto it = FObjects.rbegin(); it != FObjects.rend(); ++it) fn(**it);
    }
    bool Holds(const TqzvWSProtocol_Broker_Client* aOwner,
               const TqzvWSProtocol_Client_Base* aObject) const;

   private:
    TqzvWSProtocol_Broker_Client& FOwner;
    std::vector<TqzvWSProtocol_Client_Base*> FObjects;
  };
  // Hands the payload to every object the name serves; the whole envelope to this broker's own
  // event when the name is empty.
  void Deliver(TqzvWSConnection* Connection, const std::string& aID, const std::string& aPayload,
               const std::string& aWhole, TOpcode OpCode, bool aFragment, bool Continuation);
  template <class T>
  T* ConnectionItem(TqzvWSConnection* Connection, const std::string& aId);

  std::atomic<TqzvWSConnection*> FWSConnection{nullptr};
  mutable std::mutex FListLock;
  std::condition_variable FListIdle;
  std::vector<TqzvWSProtocol_Client_Base*> FProtocolObjectList;  // guarded by FListLock
  // How many live snapshots hold each object; guarded by FListLock.
  std::unordered_map<const TqzvWSProtocol_Client_Base*, int> FInLoops;
  const std::string FWSBrokerMessageReadId;
  const std::string FWSBrokerMessageWriteId;
  const std::string FWSBrokerBinaryReadId;
  const std::string FWSBrokerBinaryWriteId;
  const std::string FFragmentId;  // the per-connection name of the fragmented message in progress
};

}  // namespace qzv
