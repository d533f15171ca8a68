// The component and event framework: notify lists, the three notify modes, routing to
// subprotocol objects, queued messages and the component timers.
#include <algorithm>
#include <cctype>
#include <limits>

#include "qzvWebSocket_Classes.h"
#include "qzvWebSocket_Codec.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

using enum TwsNotifyEvent;

// Rebuilds E as a new object of the first listed type it turns out to be (checked with
// dynamic_cast), carrying only its what() text. The exception_ptr therefore owns its own object
// and can be rethrown after the caught original is gone. Any type not listed becomes a plain
// Exception with the same text; fields other than the message are never kept.
std::exception_ptr CopyException(const std::exception& E) {
  // Most derived first.
  if (auto* e = dynamic_cast<const EIdConnClosedGracefully*>(&E))
    return std::make_exception_ptr(EIdConnClosedGracefully(e->what()));
  if (auto* e = dynamic_cast<const EIdSilentException*>(&E))
    return std::make_exception_ptr(EIdSilentException(e->what()));
  if (auto* e = dynamic_cast<const EIdClosedSocket*>(&E))
    return std::make_exception_ptr(EIdClosedSocket(e->what()));
  if (auto* e = dynamic_cast<const EIdConnectTimeout*>(&E))
    return std::make_exception_ptr(EIdConnectTimeout(e->what()));
  if (auto* e = dynamic_cast<const EIdSocketError*>(&E))
    return std::make_exception_ptr(EIdSocketError(e->what()));
  if (auto* e = dynamic_cast<const TqzvWSException*>(&E))
    return std::make_exception_ptr(TqzvWSException(e->what()));
  return std::make_exception_ptr(Exception(E.what()));
}

// =============================================================================================
// Notify lists

void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* c, const std::string& text) {
  // Each overload fills only the fields that RunNotify reads for one kind of notification, then
  // pushes the record. This one fills FText, which kMessage and kError read.
  auto o = std::make_unique<TqzvWSNotifyObject>();
  o->FConnection = c;
  o->FText = text;
  Push(std::move(o));
}
// FInt carries the close code that kDisconnect passes to DoEventDisconnect.
void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* c, int32_t value) {
  auto o = std::make_unique<TqzvWSNotifyObject>();
  o->FConnection = c;
  o->FInt = value;
  Push(std::move(o));
}
// The trailing bool only picks this overload over the text one. The octets are copied into
// FStream, which kBinary reads.
void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* c, std::string_view stream, bool) {
  auto o = std::make_unique<TqzvWSNotifyObject>();
  o->FConnection = c;
  o->FStream.assign(stream);
  Push(std::move(o));
}
// A record with only the connection, as kConnect needs.
void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* c) {
  auto o = std::make_unique<TqzvWSNotifyObject>();
  o->FConnection = c;
  Push(std::move(o));
}
void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* c, const std::string& text,
                                       const std::string& text1) {
  auto o = std::make_unique<TqzvWSNotifyObject>();
  o->FConnection = c;
  o->FText = text;
  o->FText1 = text1;
  Push(std::move(o));
}
// The opcode goes into FInt and the continuation flag into FText1 as "1" or "0". RunNotify
// recovers them with a cast and a comparison with "1".
void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* c, std::string_view stream, TOpcode op,
                                       bool flag) {
  auto o = std::make_unique<TqzvWSNotifyObject>();
  o->FConnection = c;
  o->FStream.assign(stream);
  o->FInt = static_cast<int32_t>(op);
  o->FText1 = flag ? "1" : "0";
  Push(std::move(o));
}
// The record keeps its own exception_ptr. DoEventException can rethrow it later, after the
// caller's exception is gone.
void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* c, const std::string& text,
                                       std::exception_ptr e) {
  auto o = std::make_unique<TqzvWSNotifyObject>();
  o->FConnection = c;
  o->FText = text;
  o->FRawException = std::move(e);
  Push(std::move(o));
}

// Under the list lock, deletes every record. With freeConnections it also deletes each record's
// connection that is not yet marked freed, marking it first so that FreeConnection elsewhere skips
// it. An exception from a connection's destructor is swallowed, so the rest of the list is still
// freed.
void TqzvWSObjectList::DeleteAll(bool freeConnections) {
  std::lock_guard g(FLock);
  for (auto* o : FList) {
    if (freeConnections && o->FConnection && !o->FConnection->Freed()) {
      try {
        o->FConnection->SetFreed(true);
        delete o->FConnection;
      } catch (...) {
      }
    }
    delete o;
  }
  FList.clear();
}

// =============================================================================================
// TqzvWSComponent_Base

TqzvWSComponent_Base::TqzvWSComponent_Base() = default;

TqzvWSComponent_Base::~TqzvWSComponent_Base() {
  ShutdownNotify();
}

// BeginDestroy comes first so that IsDestroying() is true and every Drain and DoNotify call
// returns early from now on. The moved-out lists are destroyed when notify and held leave scope. A
// second call finds the list pointers null, because a moved-from unique_ptr is empty.
void TqzvWSComponent_Base::ShutdownNotify() {
  BeginDestroy();
  // Calls posted to the main thread for this component are withdrawn (and a running one is
  // waited for) before the lists go.
  CancelMainThreadMethods(this);
  // Taken out under FListsLock, emptied and freed outside it: a drain holds a list's own lock
  // while its handlers run, and they reach FListsLock (lock order: list lock, then FListsLock).
  decltype(FNotify) notify;
  decltype(FHeld) held;
  {
    std::lock_guard l(FListsLock);
    for (size_t i = 0; i < std::size(FNotify); ++i) notify[i] = std::move(FNotify[i]);
    for (size_t i = 0; i < std::size(FHeld); ++i) held[i] = std::move(FHeld[i]);
  }
  // A pending disconnect record is the last step that would free its connection (RunNotify frees
  // it after the event). Since no drain will run now, those connections are freed here together
  // with the records.
  if (notify[kDisconnect]) notify[kDisconnect]->DeleteAll(true);
}

// Creates the list on first use under FListsLock, so two threads asking at once get the same list.
TqzvWSObjectList& TqzvWSComponent_Base::NotifyList(Kind k) {
  std::lock_guard l(FListsLock);
  if (!FNotify[k]) FNotify[k] = std::make_unique<TqzvWSObjectList>();
  return *FNotify[k];
}

// Held lists by index: 0 texts, 1 binaries, 2 fragments, as DoEventMessage, DoEventBinary and
// DoEventFragmented use them.
TqzvWSObjectList& TqzvWSComponent_Base::HeldList(int which) {
  std::lock_guard l(FListsLock);
  if (!FHeld[which]) FHeld[which] = std::make_unique<TqzvWSObjectList>();
  return *FHeld[which];
}

// The Freed flag stops a second delete when more than one path reaches the same connection. A null
// pointer is ignored.
void TqzvWSComponent_Base::FreeConnection(TqzvWSConnection* Connection) {
  if (!Connection || Connection->Freed()) return;
  Connection->SetFreed(true);
  delete Connection;
}

// Only the two deferred modes get here; callers handle neNoSync on their own thread. Both posts
// are tagged with this, so CancelMainThreadMethods in ShutdownNotify can withdraw them.
void TqzvWSComponent_Base::Dispatch(Kind k) {
  if (NotifyEvents() == neAsynchronous) {
    QueueMethod([this, k] { Drain(k); }, this);
  } else {
    SynchronizeMethod([this, k] { Drain(k); }, this);
  }
}

// Maps a record of kind k to its DoEvent call. Kinds without a case, such as kinds that only have
// held lists, do nothing.
void TqzvWSComponent_Base::RunNotify(Kind k, TqzvWSNotifyObject& o) {
  switch (k) {
    case kConnect:
      DoEventConnect(o.FConnection);
      break;
    case kDisconnect:
      DoEventDisconnect(o.FConnection, o.FInt);
      // After the disconnect event the record is the only remaining owner of the connection's end,
      // so the connection is freed here. A failure is swallowed so the drain continues.
      if (o.FConnection && !o.FConnection->Freed()) {
        try {
          FreeConnection(o.FConnection);
        } catch (...) {
        }
      }
      break;
    case kMessage:
      DoEventMessage(o.FConnection, o.FText);
      break;
    case kBinary:
      DoEventBinary(o.FConnection, o.FStream);
      break;
    case kFragmented:
      DoEventFragmented(o.FConnection, o.FStream, static_cast<TOpcode>(o.FInt), o.FText1 == "1");
      break;
    case kError:
      DoEventError(o.FConnection, o.FText);
      break;
    case kException:
      DoEventException(o.FConnection, o.FText, o.FRawException);
      break;
    default:
      break;
  }
}

// Runs the records of kind k in arrival order. FAsync[k] is read and set under the list lock: a
// second drain of the same kind that starts while one is running returns at once, and the running
// loop handles whatever is still in the list.
void TqzvWSComponent_Base::Drain(Kind k) {
  if (IsDestroying()) return;
  TqzvWSObjectList* list;
  {
    std::lock_guard l(FListsLock);
    list = FNotify[k].get();
  }
  if (!list) return;
  auto& items = list->LockList();
  if (FAsync[k]) {
    list->UnlockList();
    return;
  }
  FAsync[k] = true;
  // The list stays locked while the handlers run: a connection thread that adds a notification
  // of this kind waits until the drain ends.
  while (!items.empty()) {
    // The record is taken but removed only after its handler returns. If destruction begins during
    // the handler, the loop stops and leaves this record and the rest in the list for
    // ShutdownNotify.
    TqzvWSNotifyObject* o = items.front();
    try {
      RunNotify(k, *o);
    } catch (...) {
      // A handler's error does not stop the drain.
    }
    if (IsDestroying()) {
      FAsync[k] = false;
      list->UnlockList();
      return;
    }
    items.erase(items.begin());
    delete o;
  }
  FAsync[k] = false;
  list->UnlockList();
}

// Internal connections, and connections whose NotifyConnection() is false, are never reported.
// neNoSync runs the handler on the calling thread; the other modes queue a record and dispatch a
// drain.
void TqzvWSComponent_Base::DoNotifyConnect(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection || Connection->IsInternal()) return;
  if (!Connection->NotifyConnection()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventConnect(Connection);
    return;
  }
  NotifyList(kConnect).AddNotifyObject(Connection);
  Dispatch(kConnect);
}

// Every path here frees the connection exactly once. An unreported connection is freed at once.
// Under neNoSync it is freed right after the event. In the deferred modes RunNotify frees it after
// the drained event. The close code is copied into the record now.
void TqzvWSComponent_Base::DoNotifyDisconnect(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  if (Connection->IsInternal() || !Connection->NotifyDisconnection()) {
    FreeConnection(Connection);
    return;
  }
  if (NotifyEvents() == neNoSync) {
    DoEventDisconnect(Connection, Connection->CloseCode());
    FreeConnection(Connection);
    return;
  }
  NotifyList(kDisconnect).AddNotifyObject(Connection, Connection->CloseCode());
  Dispatch(kDisconnect);
}

void TqzvWSComponent_Base::DoNotifyMessage(TqzvWSConnection* Connection) {
  if (!Connection) return;
  DoNotifyMessage(Connection, Connection->MsgReceived());
}

// In the deferred modes the text is copied into the record, so later changes to the connection's
// received text do not affect the event.
void TqzvWSComponent_Base::DoNotifyMessage(TqzvWSConnection* Connection, const std::string& Text) {
  if (IsDestroying() || !Connection || Connection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventMessage(Connection, Text);
    return;
  }
  NotifyList(kMessage).AddNotifyObject(Connection, Text);
  Dispatch(kMessage);
}

void TqzvWSComponent_Base::DoNotifyBinary(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection || Connection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventBinary(Connection, Connection->MsgBinaryReceived());
    return;
  }
  // FStream.assign copies the octets now, so the drain uses this copy and not the connection's
  // buffer as it stands at drain time.
  NotifyList(kBinary).AddNotifyObject(Connection, Connection->MsgBinaryReceived(), true);
  Dispatch(kBinary);
}

void TqzvWSComponent_Base::DoNotifyFragmented(TqzvWSConnection* Connection, const std::string& Data,
                                              TOpcode OpCode, bool Continuation) {
  if (IsDestroying() || !Connection || Connection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventFragmented(Connection, Data, OpCode, Continuation);
    return;
  }
  NotifyList(kFragmented).AddNotifyObject(Connection, Data, OpCode, Continuation);
  Dispatch(kFragmented);
}

void TqzvWSComponent_Base::DoNotifyError(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection || Connection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventError(Connection, Connection->MsgError());
    return;
  }
  NotifyList(kError).AddNotifyObject(Connection, Connection->MsgError());
  Dispatch(kError);
}

// The text and the raw exception are both read from the connection at this point, so DoException
// must set them before it calls this.
void TqzvWSComponent_Base::DoNotifyException(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection || Connection->IsInternal()) return;
  if (NotifyEvents() == neNoSync) {
    DoEventException(Connection, Connection->MsgException(), Connection->RawException());
    return;
  }
  NotifyList(kException)
      .AddNotifyObject(Connection, Connection->MsgException(), Connection->RawException());
  Dispatch(kException);
}

// Used when no connection is involved. The caller's exception is only borrowed, so a copy made by
// CopyException is what the deferred record keeps.
void TqzvWSComponent_Base::DoNotifyException(const std::string& Text, const std::exception* E) {
  if (IsDestroying()) return;
  std::exception_ptr copy = E ? CopyException(*E) : nullptr;
  if (NotifyEvents() == neNoSync) {
    DoEventException(nullptr, Text, copy);
    return;
  }
  NotifyList(kException).AddNotifyObject(nullptr, Text, copy);
  Dispatch(kException);
}

// Fires the disconnect handler directly, with no list, no deferral and no freeing. TqzvWSComponent
// uses it in raw mode before its own notification frees the connection.
void TqzvWSComponent_Base::DoAPIDisconnect(TqzvWSConnection* Connection) {
  if (Connection) DoEventDisconnect(Connection, Connection->CloseCode());
}

void TqzvWSComponent_Base::DoEventConnect(TqzvWSConnection* Connection) {
  if (IsDestroying()) return;
  if (OnConnect) OnConnect(Connection);
}

void TqzvWSComponent_Base::DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) {
  if (IsDestroying()) return;
  if (OnDisconnect) OnDisconnect(Connection, Code);
}

// When no OnMessage handler is set, nothing is held. While FQueueMessages is set, the text is
// parked in HeldList(0), and DoQueueFlush replays it later through this same method.
void TqzvWSComponent_Base::DoEventMessage(TqzvWSConnection* Connection, const std::string& Text) {
  if (IsDestroying() || !OnMessage) return;
  if (FQueueMessages.load()) {
    HeldList(0).AddNotifyObject(Connection, Text);
    return;
  }
  OnMessage(Connection, Text);
}

void TqzvWSComponent_Base::DoEventBinary(TqzvWSConnection* Connection, const std::string& Data) {
  if (IsDestroying() || !OnBinary) return;
  if (FQueueMessages.load()) {
    HeldList(1).AddNotifyObject(Connection, Data, true);
    return;
  }
  OnBinary(Connection, Data);
}

void TqzvWSComponent_Base::DoEventFragmented(TqzvWSConnection* Connection, const std::string& Data,
                                             TOpcode OpCode, bool Continuation) {
  if (IsDestroying() || !OnFragmented) return;
  if (FQueueMessages.load()) {
    HeldList(2).AddNotifyObject(Connection, Data, OpCode, Continuation);
    return;
  }
  OnFragmented(Connection, Data, OpCode, Continuation);
}

void TqzvWSComponent_Base::DoEventError(TqzvWSConnection* Connection, const std::string& Error) {
  if (IsDestroying()) return;
  if (OnError) OnError(Connection, Error);
}

// The exception is rethrown to reach it as a std::exception. If its what() is empty, or it is not
// a std::exception, or E is null, the handler gets an Exception built from Text instead.
void TqzvWSComponent_Base::DoEventException(TqzvWSConnection* Connection, const std::string& Text,
                                            std::exception_ptr E) {
  if (IsDestroying() || !OnException) return;
  if (E) {
    try {
      std::rethrow_exception(E);
    } catch (const std::exception& ex) {
      if (std::string_view(ex.what()).empty()) {
        OnException(Connection, Exception(Text));
      } else {
        OnException(Connection, ex);
      }
      return;
    } catch (...) {
    }
  }
  OnException(Connection, Exception(Text));
}

// Ignored while a flush is running, so a handler run by the flush cannot switch queueing back on
// in the middle of it. FQueueMessages must be false before DoQueueFlush runs; otherwise the
// replayed items would be held again.
void TqzvWSComponent_Base::SetQueueMessages(bool value) {
  if (FQueueProcessing.load()) return;
  FQueueMessages = value;
  if (!value) DoQueueFlush();
}

// The exchange lets only one flush run at a time. Each list is snapshotted and emptied under its
// own lock, then the handlers run outside that lock, so they can add new held items without a
// deadlock. A unique_ptr deletes each record even when its handler throws.
void TqzvWSComponent_Base::DoQueueFlush() {
  if (FQueueProcessing.exchange(true)) return;
  // Held-back texts first, then binaries, each in arrival order; fragments are not flushed.
  for (int which : {0, 1}) {
    auto items = [&] {
      auto& list = HeldList(which);
      auto& l = list.LockList();
      std::vector<TqzvWSNotifyObject*> out(l.begin(), l.end());
      l.clear();
      list.UnlockList();
      return out;
    }();
    for (auto* o : items) {
      std::unique_ptr<TqzvWSNotifyObject> owned(o);
      try {
        if (which == 0) {
          DoEventMessage(o->FConnection, o->FText);
        } else {
          DoEventBinary(o->FConnection, o->FStream);
        }
      } catch (...) {
      }
    }
  }
  FQueueProcessing = false;
}

// Drops held texts and binaries without freeing their connections. Held fragments (list 2) are
// left as they are.
void TqzvWSComponent_Base::DoQueueClear() {
  for (int which : {0, 1}) HeldList(which).DeleteAll(false);
}

// With an OnError handler and a connection, the text is stored on the connection before
// DoNotifyError, which reads MsgError() from it, and the connection is dropped afterwards. Without
// a handler the connection is still dropped. Without a connection the handler is called directly.
// Any exception is swallowed.
void TqzvWSComponent_Base::DoError(TqzvWSConnection* Connection, const std::string& Text) {
  if (IsDestroying()) return;
  try {
    if (OnError) {
      if (Connection) {
        Connection->SetMsgError(Text);
        DoNotifyError(Connection);
        Connection->DropAfterError();
      } else {
        DoEventError(nullptr, Text);
      }
    } else if (Connection) {
      Connection->DropAfterError();
    }
  } catch (...) {
  }
}

// Works like DoError. Both the message and a copy of E are set on the connection before
// DoNotifyException reads them back.
void TqzvWSComponent_Base::DoException(TqzvWSConnection* Connection, const std::string& Text,
                                       const std::exception* E) {
  if (IsDestroying()) return;
  try {
    if (OnException) {
      if (Connection) {
        Connection->SetMsgException(Text);
        Connection->SetRawException(E ? CopyException(*E) : nullptr);
        DoNotifyException(Connection);
        Connection->DropAfterError();
      } else {
        DoNotifyException(Text, E);
      }
    } else if (Connection) {
      Connection->DropAfterError();
    }
  } catch (...) {
  }
}

// =============================================================================================
// TqzvWSComponent

TqzvWSComponent::TqzvWSComponent() = default;

// Timers are stopped before ShutdownNotify, so no tick can post new work while the notify lists
// are torn down.
TqzvWSComponent::~TqzvWSComponent() {
  BeginDestroy();
  StopTimers();
  ShutdownNotify();
}

TqzvWSExtensions_Base& TqzvWSComponent::Extensions() {
  if (!FExtensions) FExtensions = std::make_unique<TqzvWSExtensions_Base>();
  return *FExtensions;
}

// Compares the object's subprotocol name with the connection's protocol, ignoring case. A null
// object never matches.
bool TqzvWSComponent::IsProtocolMatch(const std::string& aProtocol, TqzvWSComponent_Base* aObject) {
  if (!aObject) return false;
  const std::string name = aObject->SubProtocolName();
  return SameTextIgnoreCase(name, aProtocol);
}

// The object takes over this component's notify mode. An object already in the list is not added
// twice.
void TqzvWSComponent::AddProtocolObject(TqzvWSComponent_Base* aObject) {
  if (!aObject) return;
  aObject->SetNotifyEvents(NotifyEvents());
  std::lock_guard l(FProtocolLock);
  if (std::find(FProtocolObjectList.begin(), FProtocolObjectList.end(), aObject) ==
      FProtocolObjectList.end())
    FProtocolObjectList.push_back(aObject);
}

void TqzvWSComponent::RemoveProtocolObject(TqzvWSComponent_Base* aObject) {
  {
    std::lock_guard l(FProtocolLock);
    FProtocolObjectList.erase(
        std::remove(FProtocolObjectList.begin(), FProtocolObjectList.end(), aObject),
        FProtocolObjectList.end());
  }
  // No new routing call reaches the object now; wait for the ones already running (they took
  // their copy of the list before), unless this thread is inside one of them.
  FRoutesRunning.WaitIdle();
}

// Returns a copy taken under the lock, so routing walks it and runs handlers without holding
// FProtocolLock.
std::vector<TqzvWSComponent_Base*> TqzvWSComponent::ProtocolObjects() {
  std::lock_guard l(FProtocolLock);
  return FProtocolObjectList;
}

void TqzvWSComponent::SetNotifyEvents(TwsNotifyEvent value) {
  TqzvWSComponent_Base::SetNotifyEvents(value);
  FTimers.SetNotifyEvents(value);
}

// The Scope registers this call in FRoutesRunning, which RemoveProtocolObject waits on. The return
// value tells whether any object matched. With firstOnly, only the first match is called.
bool TqzvWSComponent::RouteToProtocols(TqzvWSConnection* c,
                                       const std::function<void(TqzvWSComponent_Base*)>& fn,
                                       bool firstOnly) {
  const std::string protocol = c->Protocol();
  bool any = false;
  RouteActivity::Scope running(FRoutesRunning);
  for (auto* o : ProtocolObjects()) {
    if (!IsProtocolMatch(protocol, o)) continue;
    fn(o);
    any = true;
    if (firstOnly) break;
  }
  return any;
}

// A connection with a subprotocol goes to every matching object; if none match, nothing is
// reported. Otherwise it goes to the API object when one is set, and also to the component itself
// in raw mode. With no API object, the component handles it.
void TqzvWSComponent::DoNotifyConnect(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  if (!Connection->Protocol().empty()) {
    RouteToProtocols(
        Connection, [&](TqzvWSComponent_Base* o) { o->DoNotifyConnect(Connection); }, false);
    return;
  }
  if (auto* api = FAPI.load()) {
    api->DoNotifyConnect(Connection);
    if (api->APIRawMessages()) TqzvWSComponent_Base::DoNotifyConnect(Connection);
    return;
  }
  TqzvWSComponent_Base::DoNotifyConnect(Connection);
}

void TqzvWSComponent::DoNotifyDisconnect(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  if (!Connection->Protocol().empty()) {
    // Only the first match gets the disconnect, because the base DoNotifyDisconnect frees the
    // connection; a second object would reach a freed one. When nothing matches, the component
    // itself reports and frees it.
    if (RouteToProtocols(
            Connection, [&](TqzvWSComponent_Base* o) { o->DoNotifyDisconnect(Connection); }, true))
      return;
    TqzvWSComponent_Base::DoNotifyDisconnect(Connection);
    return;
  }
  if (auto* api = FAPI.load()) {
    if (api->APIRawMessages()) {
      // The API object sees it first; the component's own notification then frees it.
      api->DoAPIDisconnect(Connection);
      TqzvWSComponent_Base::DoNotifyDisconnect(Connection);
    } else {
      // Without raw mode the disconnect goes to the API object alone.
      api->DoNotifyDisconnect(Connection);
    }
    return;
  }
  TqzvWSComponent_Base::DoNotifyDisconnect(Connection);
}

// With no subprotocol and no raw mode, the API object alone gets the text. In raw mode the API's
// raw hook sees it first, then the component's own notification runs.
void TqzvWSComponent::DoNotifyMessage(TqzvWSConnection* Connection, const std::string& Text) {
  if (IsDestroying() || !Connection) return;
  if (!Connection->Protocol().empty()) {
    RouteToProtocols(
        Connection, [&](TqzvWSComponent_Base* o) { o->DoNotifyMessage(Connection, Text); }, false);
    return;
  }
  if (auto* api = FAPI.load()) {
    if (!api->APIRawMessages()) {
      api->DoNotifyMessage(Connection, Text);
      return;
    }
    api->DoAPIRawMessage(Connection, Text);
  }
  TqzvWSComponent_Base::DoNotifyMessage(Connection, Text);
}

void TqzvWSComponent::DoNotifyBinary(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  if (!Connection->Protocol().empty()) {
    RouteToProtocols(
        Connection, [&](TqzvWSComponent_Base* o) { o->DoNotifyBinary(Connection); }, false);
    return;
  }
  // In raw mode a binary message goes to the component alone; in this code only text has an API
  // raw hook.
  if (auto* api = FAPI.load(); api && !api->APIRawMessages()) {
    api->DoNotifyBinary(Connection);
    return;
  }
  TqzvWSComponent_Base::DoNotifyBinary(Connection);
}

void TqzvWSComponent::DoNotifyFragmented(TqzvWSConnection* Connection, const std::string& Data,
                                         TOpcode OpCode, bool Continuation) {
  if (IsDestroying() || !Connection) return;
  if (!Connection->Protocol().empty()) {
    RouteToProtocols(
        Connection,
        [&](TqzvWSComponent_Base* o) {
          o->DoNotifyFragmented(Connection, Data, OpCode, Continuation);
        },
        false);
    return;
  }
  if (auto* api = FAPI.load(); api && !api->APIRawMessages()) {
    api->DoNotifyFragmented(Connection, Data, OpCode, Continuation);
    return;
  }
  TqzvWSComponent_Base::DoNotifyFragmented(Connection, Data, OpCode, Continuation);
}

void TqzvWSComponent::DoNotifyError(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  if (!Connection->Protocol().empty()) {
    RouteToProtocols(
        Connection, [&](TqzvWSComponent_Base* o) { o->DoNotifyError(Connection); }, false);
    return;
  }
  if (auto* api = FAPI.load(); api && !api->APIRawMessages()) {
    api->DoNotifyError(Connection);
    return;
  }
  TqzvWSComponent_Base::DoNotifyError(Connection);
}

void TqzvWSComponent::DoNotifyException(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection) return;
  if (!Connection->Protocol().empty()) {
    RouteToProtocols(
        Connection, [&](TqzvWSComponent_Base* o) { o->DoNotifyException(Connection); }, false);
    return;
  }
  if (auto* api = FAPI.load(); api && !api->APIRawMessages()) {
    api->DoNotifyException(Connection);
    return;
  }
  TqzvWSComponent_Base::DoNotifyException(Connection);
}

// Under neNoSync the handler runs on the calling thread. Otherwise FHandshakeLock serialises the
// handler runs, and IsDestroying() is checked again inside because the call runs later.
void TqzvWSComponent::DoNotifyHandshake(TqzvWSConnection* Connection) {
  if (IsDestroying() || !Connection || !OnHandshake) return;
  if (NotifyEvents() == neNoSync) {
    OnHandshake(Connection, Connection->HeadersResponse());
    return;
  }
  // Both deferred modes run the handshake event on the main thread, waiting.
  SynchronizeMethod(
      [this, Connection] {
        std::lock_guard l(FHandshakeLock);
        if (!IsDestroying() && OnHandshake) OnHandshake(Connection, Connection->HeadersResponse());
      },
      this);
}

// Sends what the connection has queued. A null connection is ignored.
void TqzvWSComponent::DoQueueFlushConnection(TqzvWSConnection* Connection) {
  if (Connection != nullptr) Connection->SendQueued();
}

// Maps a timer kind to its handler. The Sender is passed on unchanged.
void TqzvWSComponent::DispatchTick(TqzvWSTimerKind aKind, TqzvTimer* Sender) {
  switch (aKind) {
    case TqzvWSTimerKind::tkHeartBeat:
      DoHeartBeatTimer(Sender);
      break;
    case TqzvWSTimerKind::tkHeartBeatTimeout:
      DoHeartBeatTimeoutTimer(Sender);
      break;
    case TqzvWSTimerKind::tkWatchDog:
      DoWatchDogTimer(Sender);
      break;
  }
}

// Arms the timer with the current interval and notify mode. Nothing is armed while destroying or
// when the heartbeat is disabled.
void TqzvWSComponent::StartHeartBeat() {
  if (IsDestroying() || !HeartBeat().Enabled()) return;
  FTimers.Arm(TqzvWSTimerKind::tkHeartBeat, TimerMilliseconds(HeartBeat().Interval()),
              NotifyEvents());
}

// A timeout below 1 means no timeout timer is armed.
void TqzvWSComponent::StartHeartBeatTimeout() {
  if (IsDestroying() || HeartBeat().Timeout() < 1) return;
  FTimers.Arm(TqzvWSTimerKind::tkHeartBeatTimeout, TimerMilliseconds(HeartBeat().Timeout()),
              NotifyEvents());
}

void TqzvWSComponent::StopHeartBeat() {
  // A disabled timer thread never runs again; the next start makes a new one.
  FTimers.Retire(TqzvWSTimerKind::tkHeartBeat);
  FTimers.Retire(TqzvWSTimerKind::tkHeartBeatTimeout);
}

// Unlike StopHeartBeat, this calls Disable rather than Retire on both heartbeat timers.
void TqzvWSComponent::DisableHeartBeat() {
  FTimers.Disable(TqzvWSTimerKind::tkHeartBeat);
  FTimers.Disable(TqzvWSTimerKind::tkHeartBeatTimeout);
}

void TqzvWSComponent::StartWatchDog() {
  if (IsDestroying() || !WatchDogArmed()) return;
  FTimers.Arm(TqzvWSTimerKind::tkWatchDog, TimerMilliseconds(WatchDog().Interval()),
              NotifyEvents());
}

void TqzvWSComponent::StopWatchDog() {
  FTimers.Retire(TqzvWSTimerKind::tkWatchDog);
}

// An Attempts value of 0 or less never stops the watchdog from here. With Attempts 3, the counter
// goes 1, 2, 3, and the third call stops the watchdog. DoEventConnect resets the count.
void TqzvWSComponent::DoWatchDogAttempt() {
  const int32_t attempts = WatchDog().Attempts();
  if (attempts <= 0) return;
  if (++FWatchDogAttempts >= attempts) StopWatchDog();
}

// =============================================================================================
// TqzvWSComponent_Client

TqzvWSComponent_Client::TqzvWSComponent_Client() {
  // Calling SetNotifyEvents here runs the client override, so FFreeConnectionOnDestroy starts as
  // true together with neNoSync.
  FWatchDog.SetInterval(10);
  SetNotifyEvents(neNoSync);
}

// The connection kept by FreeConnection is freed last, under FCS, after timers and notifications
// have stopped.
TqzvWSComponent_Client::~TqzvWSComponent_Client() {
  BeginDestroy();
  StopTimers();
  ShutdownNotify();
  std::lock_guard g(FCS);
  if (FDelayedFreeConnection) {
    FDelayedFreeConnection->SetFreed(true);
    delete FDelayedFreeConnection;
    FDelayedFreeConnection = nullptr;
  }
}

void TqzvWSComponent_Client::SetNotifyEvents(TwsNotifyEvent value) {
  TqzvWSComponent::SetNotifyEvents(value);
  // Delayed freeing is tied to neNoSync, the mode in which handlers run on the connection's own
  // reading thread.
  FFreeConnectionOnDestroy = value == neNoSync;
}

// In delayed mode one connection is kept and the one kept before is freed. For example,
// disconnecting A keeps A; a later disconnect of B keeps B and frees A. Passing the same
// connection again frees nothing.
void TqzvWSComponent_Client::FreeConnection(TqzvWSConnection* Connection) {
  if (!Connection || Connection->Freed()) return;
  if (!FFreeConnectionOnDestroy.load()) {
    TqzvWSComponent::FreeConnection(Connection);
    return;
  }
  // Its reading thread may still be inside a handler: keep it until the next disconnect (or
  // the component's end) and free the one kept before.
  TqzvWSConnection* previous;
  {
    std::lock_guard g(FCS);
    previous = FDelayedFreeConnection;
    FDelayedFreeConnection = Connection;
  }
  if (previous && previous != Connection) TqzvWSComponent::FreeConnection(previous);
}

// A connect ends the current watchdog cycle. The watchdog is stopped before the handler runs, and
// the attempt count restarts from 0 after it returns.
void TqzvWSComponent_Client::DoEventConnect(TqzvWSConnection* Connection) {
  if (IsDestroying()) return;
  StopWatchDog();
  TqzvWSComponent::DoEventConnect(Connection);
  FWatchDogAttempts = 0;
}

}  // namespace qzv
