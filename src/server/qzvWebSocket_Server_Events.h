// How the server's connection events reach the application: the notify mode (neNoSync: at
// once on the thread that serves the connection; neAsynchronous: queued to the main thread;
// neSynchronous: run on the main thread while that thread waits), and the routing of a
// connection's events to the subprotocol objects registered for its negotiated subprotocol, or
// to a registered API object.
//
// Ownership: the server owns its connections (shared pointers); a server connection is marked
// as freed from the start, so no component's FreeConnection ever deletes it. In the deferred
// modes the server keeps a connection alive until the main thread has run everything queued
// for it (see TqzvWSServer's disconnect step).
#pragma once

#include <functional>

#include "qzvWebSocket_Classes.h"

namespace qzv {

class TqzvWSServerEvents final : public TqzvWSComponent {
 public:
  TqzvWSServerEvents() = default;
  ~TqzvWSServerEvents() override;

  // A connection whose subprotocol no registered object serves gets the server's own events
  // (an application that registers no object sees every connection).
  void DoNotifyConnect(TqzvWSConnection* Connection) override;
  void DoNotifyDisconnect(TqzvWSConnection* Connection) override;
  using TqzvWSComponent::DoNotifyMessage;
  void DoNotifyMessage(TqzvWSConnection* Connection, const std::string& Text) override;
  void DoNotifyBinary(TqzvWSConnection* Connection) override;
  void DoNotifyFragmented(TqzvWSConnection* Connection, const std::string& Data, TOpcode OpCode,
                          bool Continuation) override;
  void DoNotifyError(TqzvWSConnection* Connection) override;
  void DoNotifyException(TqzvWSConnection* Connection) override;
  using TqzvWSComponent::DoNotifyException;

  // Drops the queued notifications (the connections they name must still exist) and ignores
  // every later one. For the server's end.
  void Shutdown() { ShutdownNotify(); }

  // The error and exception notifications with their texts (stored on the connection first).
  void NotifyError(TqzvWSConnection* Connection, const std::string& Text);
  void NotifyException(TqzvWSConnection* Connection, const std::string& Text, std::exception_ptr E);

 protected:
  // Server connections are owned by the server: never deleted here.
  void FreeConnection(TqzvWSConnection* Connection) override {}

 private:
  // Whether the connection's events go through TqzvWSComponent's routing (a subprotocol
  // object serves its protocol, or it has none), or straight to the server's own events.
  bool Routed(TqzvWSConnection* Connection);
};

}  // namespace qzv
