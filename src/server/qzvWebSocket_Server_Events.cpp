/*
 * Routes each server connection event by its negotiated subprotocol. An empty subprotocol, or one
 * matched by a registered protocol object, goes through TqzvWSComponent's handling; any other goes
 * straight to TqzvWSComponent_Base, the server's own events. Every notify method ignores a null
 * connection. NotifyError and NotifyException store their text, and the exception, on the
 * connection before raising, so handlers read them from there.
 */
#include "qzvWebSocket_Server_Events.h"

namespace qzv {

TqzvWSServerEvents::~TqzvWSServerEvents() {
  // The queued notifications go before the handlers they would call.
  ShutdownNotify();
}

bool TqzvWSServerEvents::Routed(TqzvWSConnection* Connection) {
  const std::string protocol = Connection->Protocol();
  // A connection without a subprotocol counts as routed and keeps the component's usual handling.
  if (protocol.empty()) return true;
  // The first matching object is enough. A named protocol that no object matches, including when
  // none is registered, falls to the server's own events.
  for (auto* o : ProtocolObjects())
    if (IsProtocolMatch(protocol, o)) return true;
  return false;
}

void TqzvWSServerEvents::DoNotifyConnect(TqzvWSConnection* Connection) {
  if (!Connection) return;
  // Each DoNotify method below repeats this choice on every event rather than remembering it per
  // connection.
  if (Routed(Connection))
    TqzvWSComponent::DoNotifyConnect(Connection);
  else
    TqzvWSComponent_Base::DoNotifyConnect(Connection);
}

void TqzvWSServerEvents::DoNotifyDisconnect(TqzvWSConnection* Connection) {
  if (!Connection) return;
  if (Routed(Connection))
    TqzvWSComponent::DoNotifyDisconnect(Connection);
  else
    TqzvWSComponent_Base::DoNotifyDisconnect(Connection);
}

void TqzvWSServerEvents::DoNotifyMessage(TqzvWSConnection* Connection, const std::string& Text) {
  if (!Connection) return;
  if (Routed(Connection))
    TqzvWSComponent::DoNotifyMessage(Connection, Text);
  else
    TqzvWSComponent_Base::DoNotifyMessage(Connection, Text);
}

void TqzvWSServerEvents::DoNotifyBinary(TqzvWSConnection* Connection) {
  if (!Connection) return;
  if (Routed(Connection))
    TqzvWSComponent::DoNotifyBinary(Connection);
  else
    TqzvWSComponent_Base::DoNotifyBinary(Connection);
}

void TqzvWSServerEvents::DoNotifyFragmented(TqzvWSConnection* Connection, const std::string& Data,
                                            TOpcode OpCode, bool Continuation) {
  if (!Connection) return;
  if (Routed(Connection))
    TqzvWSComponent::DoNotifyFragmented(Connection, Data, OpCode, Continuation);
  else
    TqzvWSComponent_Base::DoNotifyFragmented(Connection, Data, OpCode, Continuation);
}

void TqzvWSServerEvents::DoNotifyError(TqzvWSConnection* Connection) {
  if (!Connection) return;
  if (Routed(Connection))
    TqzvWSComponent::DoNotifyError(Connection);
  else
    TqzvWSComponent_Base::DoNotifyError(Connection);
}

void TqzvWSServerEvents::DoNotifyException(TqzvWSConnection* Connection) {
  if (!Connection) return;
  if (Routed(Connection))
    TqzvWSComponent::DoNotifyException(Connection);
  else
    TqzvWSComponent_Base::DoNotifyException(Connection);
}

void TqzvWSServerEvents::NotifyError(TqzvWSConnection* Connection, const std::string& Text) {
  if (!Connection) return;
  // This is stored before the raise, so the error handler reads this text from the connection.
  Connection->SetMsgError(Text);
  DoNotifyError(Connection);
}

void TqzvWSServerEvents::NotifyException(TqzvWSConnection* Connection, const std::string& Text,
                                         std::exception_ptr E) {
  if (!Connection) return;
  Connection->SetMsgException(Text);
  // The exception pointer is moved, so the connection holds the only copy made here.
  Connection->SetRawException(std::move(E));
  DoNotifyException(Connection);
}

}  // namespace qzv
