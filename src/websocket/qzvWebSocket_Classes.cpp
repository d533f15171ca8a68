// The connection: ping list, per-connection queues and stores, writes and waits.
#include "qzvWebSocket_Classes.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "qzvWebSocket_Codec.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

using enum TwsNotifyEvent;

// Searches oldest first, so with duplicate texts the oldest ping matches. Example: pending [A, B,
// C] and pong "B" free A and B, leaving [C], and return true; an unknown text leaves the list
// untouched and returns false.
bool TqzvThreadListQueuePings::MatchPong(const std::string& text) {
  std::lock_guard g(FLock);
  auto it = std::find_if(FList.begin(), FList.end(), [&](TqzvPing* p) { return p->FText == text; });
  if (it == FList.end()) return false;
  // This ping and every older one are answered (a pong may stand for several pings).
  const auto end = it + 1;
  // The list holds owning raw pointers, so each item is deleted before erase drops the pointers.
  for (auto i = FList.begin(); i != end; ++i) delete *i;
  FList.erase(FList.begin(), end);
  return true;
}

// =============================================================================================
// TqzvWSConnection

TqzvWSConnection::TqzvWSConnection()
    : FExtensions(std::make_unique<TqzvWSExtensions_Base>()),
      FMaxMessageSize(kWSDefaultMaxMessageSize) {}

TqzvWSConnection::~TqzvWSConnection() {
  // Queued items still waiting here are freed unsent.
  FreeQueues();
}

void TqzvWSConnection::SetMaxMessageSize(uint64_t value) {
  // Clamps rather than rejects, and passes the result on so extension inflation stops at the same
  // limit.
  FMaxMessageSize = std::min(value, kWSMaxMessageSizeLimit);
  FExtensions->SetMaxMessageSize(FMaxMessageSize);
}

void TqzvWSConnection::SetExtensions(std::unique_ptr<TqzvWSExtensions_Base> value) {
  // A null set falls back to the base hooks that negotiate nothing, so FExtensions is never null.
  FExtensions = value ? std::move(value) : std::make_unique<TqzvWSExtensions_Base>();
  FExtensions->SetMaxMessageSize(FMaxMessageSize);
}

TqzvQueueList& TqzvWSConnection::QueueLevel(int index) {
  // FCSArray[0] guards the lazy creation; index must be 0, 1 or 2, the slots of FQueueLevels.
  std::lock_guard g(FCSArray[0]);
  auto& q = FQueueLevels[index];
  if (!q) q = std::make_unique<TqzvQueueList>();
  return *q;
}

bool TqzvWSConnection::HasQueued() {
  std::lock_guard g(FCSArray[0]);
  // An unused slot counts as empty, and no queue is created here.
  for (auto& q : FQueueLevels)
    if (q && !q->IsEmpty()) return true;
  return false;
}

void TqzvWSConnection::FreeQueues() {
  std::lock_guard g(FCSArray[0]);
  for (auto& q : FQueueLevels)
    if (q) q->FreeObjects();
}

TqzvQueue& TqzvWSConnection::ProtocolData() {
  // Created under FCS on first use and set to own its items, so they go with the connection.
  std::lock_guard g(FCS);
  if (!FProtocolData) {
    FProtocolData = std::make_unique<TqzvQueue>();
    FProtocolData->SetOwnObjects(true);
  }
  return *FProtocolData;
}

std::chrono::system_clock::time_point TqzvWSConnection::LastPing() const {
  std::lock_guard l(FPingLock);
  return FLastPing;
}
std::chrono::system_clock::time_point TqzvWSConnection::LastPong() const {
  std::lock_guard l(FPingLock);
  return FLastPong;
}
std::chrono::system_clock::time_point TqzvWSConnection::FirstPing() const {
  std::lock_guard l(FPingLock);
  return FFirstPing;
}
void TqzvWSConnection::SetFirstPing(std::chrono::system_clock::time_point value) {
  std::lock_guard l(FPingLock);
  FFirstPing = value;
}
void TqzvWSConnection::TouchLastPing(std::chrono::system_clock::time_point now) {
  std::lock_guard l(FPingLock);
  // A zero time_point means no ping yet, so only the first touch sets FFirstPing.
  if (FFirstPing == std::chrono::system_clock::time_point{}) FFirstPing = now;
  FLastPing = now;
}
void TqzvWSConnection::TouchLastPong(std::chrono::system_clock::time_point now) {
  std::lock_guard l(FPingLock);
  FLastPong = now;
}

void TqzvWSConnection::SetPongText(const std::string& text) {
  {
    std::lock_guard l(FPingLock);
    FPong = text;
  }
  // Notified after the lock is released; Ping's waiter then rechecks FPong against its own text.
  FPongChanged.notify_all();
}

void TqzvWSConnection::SetReceivedText(std::string text) {
  SwapReceivedText(text);
}

void TqzvWSConnection::SwapReceivedText(std::string& text) {
  {
    std::lock_guard g(FCS);
    FMsgReceived.swap(text);
    // The stored text now belongs to the new message, and the caller's string holds the previous
    // one.
    FMsgReceivedCleared = false;
  }
  {
    std::lock_guard l(FPingLock);
    // The counter changes on every received text, even one equal to the last, which is what
    // WriteAndWaitData waits for under FPingLock.
    ++FReceivedCount;
  }
  FPongChanged.notify_all();
}

void TqzvWSConnection::SetDisconnected() {
  // Only the first call empties the queues; later calls just keep the flag set.
  if (!FDisconnected.load()) FreeQueues();
  FDisconnected = true;
}

void TqzvWSConnection::WriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  // Any level other than qmNone defers the message to SendQueued on the reading thread; otherwise
  // it goes out now on the calling thread.
  if (FQueueOptions.Text().Level() != TwsQueueMsgLevels::qmNone) {
    QueueText(aText, aSize, aStreaming);
    return;
  }
  SendText(aText, aSize, aStreaming);
}

void TqzvWSConnection::WriteData(std::span<const uint8_t> aStream, int32_t aSize,
                                 TwsStreaming aStreaming) {
  if (FQueueOptions.Binary().Level() != TwsQueueMsgLevels::qmNone) {
    QueueBinary(aStream, aSize, aStreaming);
    return;
  }
  SendBinary(aStream, aSize, aStreaming);
}

void TqzvWSConnection::SendQueued() {
  // Before the handshake enables the connection, queued items stay where they are.
  if (!Enabled()) return;
  for (int level = 0; level < 3; ++level) {
    auto& q = QueueLevel(level);
    if (q.IsEmpty()) continue;
    // TakeAll empties the level first, so items pushed while sending wait for the next call.
    for (auto& item : q.TakeAll()) {
      switch (item->FOpCode) {
        case TOpcode::opText:
          SendText(item->FText, item->FSize, item->FStreaming);
          break;
        case TOpcode::opBinary:
          SendBinary(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(item->FStream.data()),
                                       item->FStream.size()),
              item->FSize, item->FStreaming);
          break;
        case TOpcode::opPing:
          SendPing(item->FText);
          break;
        // Other opcodes are taken from the queue but never sent.
        default:
          break;
      }
    }
  }
}

void TqzvWSConnection::QueueText(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) {
  auto o = std::make_unique<TqzvQueueObject>();
  o->FText = aText;
  o->FSize = aSize;
  o->FStreaming = aStreaming;
  o->FOpCode = TOpcode::opText;
  // The level chosen in the options picks which of the three queues holds the item.
  QueueLevel(QueueIndexOfLevel(FQueueOptions.Text().Level())).Push(std::move(o));
  WakeReader();  // the reading thread sends what is queued
}

void TqzvWSConnection::QueueBinary(std::span<const uint8_t> aStream, int32_t aSize,
                                   TwsStreaming aStreaming) {
  auto o = std::make_unique<TqzvQueueObject>();
  o->SetStream(std::string_view(reinterpret_cast<const char*>(aStream.data()), aStream.size()));
  o->FSize = aSize;
  o->FStreaming = aStreaming;
  o->FOpCode = TOpcode::opBinary;
  QueueLevel(QueueIndexOfLevel(FQueueOptions.Binary().Level())).Push(std::move(o));
  WakeReader();  // the reading thread sends what is queued
}

void TqzvWSConnection::QueuePing(const std::string& aText) {
  auto o = std::make_unique<TqzvQueueObject>();
  o->FText = aText;
  o->FOpCode = TOpcode::opPing;
  QueueLevel(QueueIndexOfLevel(FQueueOptions.Ping().Level())).Push(std::move(o));
  WakeReader();  // the reading thread sends what is queued
}

void TqzvWSConnection::Ping(const std::string& aText) {
  if (FQueueOptions.Ping().Level() != TwsQueueMsgLevels::qmNone) {
    QueuePing(aText);
    return;
  }
  SendPing(aText);
}

bool TqzvWSConnection::Ping(const std::string& aText, int32_t aTimeOut) {
  {
    // A pong of an earlier ping with the same text does not answer this one.
    std::lock_guard l(FPingLock);
    FPong.clear();
  }
  Ping(aText);
  // A non-positive timeout sends the ping and returns false without waiting.
  if (aTimeOut <= 0) return false;
  std::unique_lock l(FPingLock);
  // The predicate guards against spurious wakeups; the result is true only if a pong with this
  // exact text arrives in time.
  return FPongChanged.wait_for(l, std::chrono::milliseconds(aTimeOut),
                               [&] { return FPong == aText; });
}

std::string TqzvWSConnection::WriteAndWaitData(const std::string& aText, int32_t aTimeOut) {
  uint64_t seen;
  {
    std::lock_guard l(FPingLock);
    // The count is taken before writing, so a reply that arrives before the wait starts still
    // counts.
    seen = FReceivedCount;
  }
  ClearMsgReceived();
  WriteData(aText, 0, TwsStreaming::stmNone);
  if (aTimeOut <= 0) return {};
  std::unique_lock l(FPingLock);
  // Any text received after the snapshot ends the wait, whether or not it answers this message; a
  // timeout returns an empty string.
  if (!FPongChanged.wait_for(l, std::chrono::milliseconds(aTimeOut),
                             [&] { return FReceivedCount != seen; }))
    return {};
  // FPingLock is released before MsgReceived, so the two locks are not held together.
  l.unlock();
  return MsgReceived();
}

}  // namespace qzv
