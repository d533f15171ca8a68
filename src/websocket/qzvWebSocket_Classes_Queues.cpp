/*
 * Implements the list operations behind the outgoing message queues and the keyed item containers
 * declared in the header. TqzvQueueList holds queued messages and either frees them or hands them
 * to the caller as unique_ptrs. TqzvQueueBase finds and removes items by identifier or index,
 * freeing them only when FOwnObjects is set, and TqzvFIFOQueue caps its size by dropping the
 * oldest. TqzvCacheQueue puts a non-owning FIFO cache in front of a queue; TqzvCacheQueueListBase
 * spreads items over such queues by identifier prefix, and TqzvQueueNameListBase over named
 * sub-lists. The grouped and named containers take their own FLock before reaching into a
 * sub-list.
 */
#include "qzvWebSocket_Classes_Queues.h"

#include <algorithm>
#include <mutex>

namespace qzv {

void TqzvQueueList::FreeObjects() {
  std::lock_guard g(FLock);
  for (auto* item : FList) delete item;
  FList.clear();
}

std::vector<std::unique_ptr<TqzvQueueObject>> TqzvQueueList::TakeAll() {
  std::vector<std::unique_ptr<TqzvQueueObject>> out;
  std::lock_guard g(FLock);
  out.reserve(FList.size());
  // Each raw pointer is wrapped so ownership passes to the caller; clearing FList afterwards keeps
  // the destructor's FreeObjects from freeing the same items again.
  for (auto* item : FList) out.emplace_back(item);
  FList.clear();
  return out;
}

void TqzvQueueCommon::Clear() {
  std::lock_guard g(FLock);
  // Popping from the back avoids shifting the remaining pointers; unowned items are only unlinked
  // and stay with whoever owns them.
  while (!FList.empty()) {
    auto* item = FList.back();
    FList.pop_back();
    if (FOwnObjects) delete item;
  }
}

int32_t TqzvQueueCommon::GetCount() {
  return static_cast<int32_t>(Count());
}

void TqzvQueueBase::AddItem(TqzvQueueItemBase* item) {
  std::lock_guard g(FLock);
  FList.push_back(item);
}

TqzvQueueItemBase* TqzvQueueBase::GetItem(const std::string& id) {
  std::lock_guard g(FLock);
  // Linear scan; since AddItem appends and duplicates are accepted, the earliest added item with
  // this identifier wins.
  for (auto* item : FList)
    if (item->FID == id) return item;
  return nullptr;
}

TqzvQueueItemBase* TqzvQueueBase::GetItemByIndex(size_t index) {
  std::lock_guard g(FLock);
  return index < FList.size() ? FList[index] : nullptr;
}

bool TqzvQueueBase::DeleteItem(const std::string& id) {
  std::lock_guard g(FLock);
  for (auto it = FList.begin(); it != FList.end(); ++it) {
    if ((*it)->FID == id) {
      auto* item = *it;
      // The pointer is copied out first because erase invalidates the iterator; only the first
      // match goes, so later duplicates remain.
      FList.erase(it);
      if (FOwnObjects) delete item;
      return true;
    }
  }
  return false;
}

bool TqzvQueueBase::DeleteItemByIndex(size_t index) {
  std::lock_guard g(FLock);
  if (index >= FList.size()) return false;
  auto* item = FList[index];
  FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(index));
  if (FOwnObjects) delete item;
  return true;
}

void TqzvQueue::SortByOrder(bool ascending) {
  std::lock_guard g(FLock);
  // The stable sort keeps items with equal FOrder in the order they were added, e.g. orders 2,1,2
  // added as A,B,C sort to B,A,C.
  std::stable_sort(FList.begin(), FList.end(), [ascending](auto* a, auto* b) {
    return ascending ? a->FOrder < b->FOrder : a->FOrder > b->FOrder;
  });
}

void TqzvFIFOQueue::AddItem(TqzvQueueItemBase* item) {
  std::lock_guard g(FLock);
  if (FMaxItems > 0) {
    // A loop rather than one removal: if FMaxItems was lowered after items were added, e.g. 5
    // items with FMaxItems 3, three oldest go before the append, leaving 3.
    while (static_cast<int32_t>(FList.size()) >= FMaxItems) {
      auto* oldest = FList.front();
      FList.erase(FList.begin());
      if (FOwnObjects) delete oldest;
    }
  }
  FList.push_back(item);
}

TqzvQueueItemBase* TqzvCacheQueue::GetItem(const std::string& id) {
  if (FCache.FMaxItems > 0) {
    if (auto* hit = FCache.GetItem(id)) return hit;
  }
  auto* item = FQueue.GetItem(id);
  // A hit found only in FQueue is copied into the cache, which may push out its oldest pointer;
  // the cache is not set to own, so nothing is freed there.
  if (item && FCache.FMaxItems > 0) FCache.AddItem(item);
  return item;
}

bool TqzvCacheQueue::DeleteItem(const std::string& id) {
  // The cache entry goes first so the cache keeps no pointer to an item that FQueue may free.
  FCache.DeleteItem(id);
  return FQueue.DeleteItem(id);
}

std::string TqzvCacheQueueListBase::GroupOf(const std::string& id) const {
  // With FGroupLevel 2, "ab123" falls in group "ab"; an identifier shorter than the level, such as
  // "a", is its own group name; a level of zero or less puts every item in one group.
  if (FGroupLevel <= 0) return {};
  return id.substr(0, static_cast<size_t>(FGroupLevel));
}

TqzvCacheQueue* TqzvCacheQueueListBase::Group(const std::string& name, bool create) {
  for (auto& g : FGroups)
    if (g->FQueueName == name) return g.get();
  if (!create) return nullptr;
  auto g = std::make_unique<TqzvCacheQueue>();
  g->FQueueName = name;
  // The cache size is copied at creation, so later changes to FCacheSize leave existing groups as
  // they are; the group owns and frees its items.
  g->SetCacheSize(FCacheSize);
  g->SetOwnObjects(true);
  FGroups.push_back(std::move(g));
  return FGroups.back().get();
}

void TqzvCacheQueueListBase::AddItem(TqzvQueueItemBase* item) {
  std::lock_guard l(FLock);
  Group(GroupOf(item->FID), true)->AddItem(item);
}

TqzvQueueItemBase* TqzvCacheQueueListBase::GetItem(const std::string& id) {
  std::lock_guard l(FLock);
  // Look-ups pass create=false so that a miss does not leave an empty group behind.
  auto* g = Group(GroupOf(id), false);
  return g ? g->GetItem(id) : nullptr;
}

bool TqzvCacheQueueListBase::DeleteItem(const std::string& id) {
  std::lock_guard l(FLock);
  auto* g = Group(GroupOf(id), false);
  return g ? g->DeleteItem(id) : false;
}

int32_t TqzvCacheQueueListBase::GetCount() {
  std::lock_guard l(FLock);
  int32_t n = 0;
  for (auto& g : FGroups) n += g->GetCount();
  return n;
}

void TqzvCacheQueueListBase::Clear() {
  std::lock_guard l(FLock);
  // Destroying the groups frees every item, since each group's queue was set to own its items.
  FGroups.clear();
}

std::vector<std::string> TqzvCacheQueueListBase::GroupNames() {
  std::lock_guard l(FLock);
  std::vector<std::string> names;
  for (auto& g : FGroups) names.push_back(g->FQueueName);
  return names;
}

TqzvQueueNameBase* TqzvQueueNameListBase::Find(const std::string& name) {
  for (auto& q : FQueues)
    if (q->FQueueName == name) return q.get();
  return nullptr;
}

TqzvQueueNameBase* TqzvQueueNameListBase::GetQueueByName(const std::string& name) {
  std::lock_guard l(FLock);
  if (auto* q = Find(name)) return q;
  auto q = std::make_unique<TqzvQueueNameBase>();
  q->FQueueName = name;
  q->SetOwnObjects(true);
  FQueues.push_back(std::move(q));
  return FQueues.back().get();
}

bool TqzvQueueNameListBase::AddItem(TqzvQueueNameItemBase* item) {
  std::lock_guard l(FLock);
  auto* q = GetQueueByName(item->FQueue);
  // The duplicate check covers only this sub-list; the same identifier may live in another one,
  // and on false the caller still owns the item.
  if (q->GetItem(item->FID)) return false;
  q->AddItem(item);
  return true;
}

bool TqzvQueueNameListBase::DeleteItem(const std::string& id) {
  std::lock_guard l(FLock);
  bool any = false;
  for (auto& q : FQueues)
    while (q->DeleteItem(id)) any = true;
  return any;
}

bool TqzvQueueNameListBase::DeleteItem(const std::string& queue, const std::string& id) {
  std::lock_guard l(FLock);
  auto* q = Find(queue);
  return q ? q->DeleteItem(id) : false;
}

std::string TqzvQueueNameListBase::GetQueuesDelimitedText() {
  std::lock_guard l(FLock);
  std::string out;
  // Walked in reverse, so sub-lists created as "a" then "b" give "b,a".
  for (auto it = FQueues.rbegin(); it != FQueues.rend(); ++it) {
    if (!out.empty()) out += ',';
    out += (*it)->FQueueName;
  }
  return out;
}

int32_t TqzvQueueNameListBase::GetCount() {
  std::lock_guard l(FLock);
  int32_t n = 0;
  for (auto& q : FQueues) n += q->GetCount();
  return n;
}

std::vector<TqzvQueueNameItemBase*> TqzvQueueNameListBase::ItemsOf(const std::string& id) {
  std::lock_guard l(FLock);
  std::vector<TqzvQueueNameItemBase*> out;
  for (auto& q : FQueues) {
    // The sub-list stays locked while its raw pointers are read; matches come from the last item
    // to the first within each sub-list, and the sub-lists in creation order.
    auto& list = q->LockList();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if ((*it)->FID == id) out.push_back(static_cast<TqzvQueueNameItemBase*>(*it));
    q->UnlockList();
  }
  return out;
}

}  // namespace qzv
