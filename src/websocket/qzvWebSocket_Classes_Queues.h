// Outgoing message queues of a connection, and the keyed containers (lists of items found by a
// string identifier, with an optional look-up cache, grouping and named sub-lists).
//
// Every list here is a thread-safe list: each operation takes the list's own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qzvWebSocket_Classes_SyncObjs.h"
#include "qzvWebSocket_Types.h"

namespace qzv {

// ---------------------------------------------------------------------------------------------
// Outgoing queues

// The queue level of one message kind.
class TqzvWSQueue {
 public:
  TwsQueueMsgLevels Level() const { return FLevel; }
  void SetLevel(TwsQueueMsgLevels value) { FLevel = value; }

 private:
  TwsQueueMsgLevels FLevel = TwsQueueMsgLevels::qmNone;
};

// Queue levels of text, binary and ping; all qmNone (write at once) by default. Copyable: the
// setter of an owner copies the values.
class TqzvWSQueueOptions {
 public:
  TqzvWSQueue& Text() { return FText; }
  TqzvWSQueue& Binary() { return FBinary; }
  TqzvWSQueue& Ping() { return FPing; }
  const TqzvWSQueue& Text() const { return FText; }
  const TqzvWSQueue& Binary() const { return FBinary; }
  const TqzvWSQueue& Ping() const { return FPing; }
  void Assign(const TqzvWSQueueOptions& other) { *this = other; }
  // True when any of the three levels queues.
  bool AnyQueued() const {
    return FText.Level() != TwsQueueMsgLevels::qmNone ||
           FBinary.Level() != TwsQueueMsgLevels::qmNone ||
           FPing.Level() != TwsQueueMsgLevels::qmNone;
  }

 private:
  TqzvWSQueue FText, FBinary, FPing;
};
using TqzvWSQueueClient_Options = TqzvWSQueueOptions;
using TqzvWSQueueServer_Options = TqzvWSQueueOptions;

// One held-back message.
class TqzvQueueObject {
 public:
  int32_t FSize = 0;  // fragment size as given to WriteData
  TwsStreaming FStreaming = TwsStreaming::stmNone;
  std::string FText;                  // text or ping payload
  TOpcode FOpCode = TOpcode::opText;  // opText, opBinary or opPing
  std::string FStream;  // binary payload: a copy made when queued (the caller keeps its own)

  void SetStream(std::string_view data) { FStream.assign(data); }
};

// A thread-safe list that owns its TqzvQueueObject items.
class TqzvQueueList : public TqzvThreadList<TqzvQueueObject> {
 public:
  TqzvQueueList() { SetDuplicates(TDuplicates::dupAccept); }
  ~TqzvQueueList() override { FreeObjects(); }
  // Appends under the lock and takes ownership.
  void Push(std::unique_ptr<TqzvQueueObject> item) { Add(item.release()); }
  // Frees and removes every item under the lock.
  void FreeObjects();
  // Moves every item out under the lock (the list is empty afterwards).
  std::vector<std::unique_ptr<TqzvQueueObject>> TakeAll();
};

// The list that a level selects: qmLevel1 and qmLevel2 their own, any other non-zero level
// level 0.
inline int QueueIndexOfLevel(TwsQueueMsgLevels level) {
  return level == TwsQueueMsgLevels::qmLevel1 ? 1 : level == TwsQueueMsgLevels::qmLevel2 ? 2 : 0;
}

// ---------------------------------------------------------------------------------------------
// Keyed containers

class TqzvQueueItemBase {
 public:
  virtual ~TqzvQueueItemBase() = default;
  int64_t FOrder = 0;
  std::string FID;
  const std::string& GetID() const { return FID; }
  int64_t GetOrder() const { return FOrder; }
};

// An item that names the sub-list it belongs to.
class TqzvQueueNameItemBase : public TqzvQueueItemBase {
 public:
  std::string FQueue;
};

// A thread-safe list of items; frees them on removal when it owns them.
class TqzvQueueCommon : public TqzvThreadList<TqzvQueueItemBase> {
 public:
  TqzvQueueCommon() { SetDuplicates(TDuplicates::dupAccept); }
  ~TqzvQueueCommon() override { Clear(); }
  bool FOwnObjects = false;
  bool OwnObjects() const { return FOwnObjects; }
  void SetOwnObjects(bool value) { FOwnObjects = value; }
  // Removes every item, last to first, freeing them when owned.
  virtual void Clear();
  virtual int32_t GetCount();
};

class TqzvQueueBase : public TqzvQueueCommon {
 public:
  // Appends (no check for an existing identifier).
  virtual void AddItem(TqzvQueueItemBase* item);
  // The first item whose identifier equals id (exact, case-sensitive), else null.
  virtual TqzvQueueItemBase* GetItem(const std::string& id);
  TqzvQueueItemBase* GetItemByIndex(size_t index);
  // Removes the first match (freeing it when owned); true when one was found.
  virtual bool DeleteItem(const std::string& id);
  bool DeleteItemByIndex(size_t index);
};

class TqzvQueue : public TqzvQueueBase {
 public:
  void SortByOrder(bool ascending = true);
};

// A list of at most FMaxItems items (when positive): adding to a full list first deletes the
// oldest item.
class TqzvFIFOQueue : public TqzvQueueBase {
 public:
  int32_t FMaxItems = 0;
  void AddItem(TqzvQueueItemBase* item) override;
};

// Items live in FQueue; with a positive cache size, look-ups try the small FCache first and
// remember hits found only in FQueue. The cache never owns.
class TqzvCacheQueue {
 public:
  TqzvCacheQueue() = default;
  TqzvQueue FQueue;
  TqzvFIFOQueue FCache;
  std::string FQueueName;

  int32_t CacheSize() const { return FCache.FMaxItems; }
  void SetCacheSize(int32_t value) { FCache.FMaxItems = value; }
  void SetOwnObjects(bool value) { FQueue.SetOwnObjects(value); }
  void AddItem(TqzvQueueItemBase* item) { FQueue.AddItem(item); }
  TqzvQueueItemBase* GetItem(const std::string& id);
  bool DeleteItem(const std::string& id);
  int32_t GetCount() { return FQueue.GetCount(); }
};

// Items spread over sub-lists named by the first FGroupLevel characters of their identifier.
class TqzvCacheQueueListBase {
 public:
  int32_t FCacheSize = 0;
  int32_t FGroupLevel = 1;

  void AddItem(TqzvQueueItemBase* item);
  TqzvQueueItemBase* GetItem(const std::string& id);
  bool DeleteItem(const std::string& id);
  int32_t GetCount();
  void Clear();
  // Sub-list names, for tests and diagnostics.
  std::vector<std::string> GroupNames();

 private:
  std::string GroupOf(const std::string& id) const;
  TqzvCacheQueue* Group(const std::string& name, bool create);
  TqzvCriticalSection FLock;
  std::vector<std::unique_ptr<TqzvCacheQueue>> FGroups;  // guarded by FLock
};

// The component wrapper of TqzvCacheQueueListBase.
class TqzvCacheQueueList {
 public:
  void AddItem(TqzvQueueItemBase* item) { FQueueCache.AddItem(item); }
  bool DeleteItem(const std::string& id) { return FQueueCache.DeleteItem(id); }
  TqzvQueueItemBase* GetItem(const std::string& id) { return FQueueCache.GetItem(id); }
  int32_t GetCount() { return FQueueCache.GetCount(); }
  int32_t CacheSize() const { return FQueueCache.FCacheSize; }
  void SetCacheSize(int32_t v) { FQueueCache.FCacheSize = v; }
  int32_t GroupLevel() const { return FQueueCache.FGroupLevel; }
  void SetGroupLevel(int32_t v) { FQueueCache.FGroupLevel = v; }
  TqzvCacheQueueListBase FQueueCache;
};

// A named sub-list.
class TqzvQueueNameBase : public TqzvQueueBase {
 public:
  std::string FQueueName;
};

// Named sub-lists of TqzvQueueNameItemBase items, created on demand, owning their items.
class TqzvQueueNameListBase {
 public:
  // Puts the item into the sub-list named by its FQueue unless an item with its identifier is
  // already there; true when added (else the caller keeps the item).
  bool AddItem(TqzvQueueNameItemBase* item);
  // Removes the item from every sub-list; true when any was removed.
  bool DeleteItem(const std::string& id);
  bool DeleteItem(const std::string& queue, const std::string& id);
  // The named sub-list, created when missing.
  TqzvQueueNameBase* GetQueueByName(const std::string& name);
  // Sub-list names, last created first, comma-delimited.
  std::string GetQueuesDelimitedText();
  int32_t GetCount();
  // Items of every sub-list, visited from the last item to the first (not owned by the caller).
  std::vector<TqzvQueueNameItemBase*> ItemsOf(const std::string& id);

 private:
  TqzvQueueNameBase* Find(const std::string& name);
  TqzvCriticalSection FLock;
  std::vector<std::unique_ptr<TqzvQueueNameBase>> FQueues;  // guarded by FLock
};

}  // namespace qzv
