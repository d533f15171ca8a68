// The critical section and the thread-safe pointer list of the stack.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "qzvBase_Exceptions.h"
#include "qzvWebSocket_Messages.h"

namespace qzv {

// A recursive lock: the owning thread may enter again (each Acquire needs its Release).
// Usable with std::lock_guard / std::unique_lock / std::scoped_lock through lock()/unlock().
class TqzvCriticalSection {
 public:
  TqzvCriticalSection() = default;
  TqzvCriticalSection(const TqzvCriticalSection&) = delete;
  TqzvCriticalSection& operator=(const TqzvCriticalSection&) = delete;

  // Enters the section, waiting as needed. A failure of the lock is swallowed.
  void Acquire() noexcept {
    try {
      FSection.lock();
    } catch (const std::system_error&) {
    }
  }
  // Leaves the section. REQUIRES: the calling thread holds it.
  void Release() noexcept { FSection.unlock(); }
  // Enters the section when that is possible at once; true when entered.
  bool TryAcquire() noexcept { return FSection.try_lock(); }
  // Enters the section when that is possible within ms milliseconds; true when entered. The
  // deadline is on the system clock, the one ThreadSanitizer follows through timed locks.
  bool TryAcquireFor(int ms) noexcept {
    return FSection.try_lock_until(std::chrono::system_clock::now() +
                                   std::chrono::milliseconds(ms));
  }

  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

 private:
  std::recursive_timed_mutex FSection;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };
enum class TqzvThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
enum class TListDirection { FromBeginning, FromEnd };

// A list of pointers guarded by a TqzvCriticalSection. Owns its lock and its list, not the
// items. Iterate only between LockList and UnlockList (or under a TqzvThreadList::Locked).
template <class T>
class TqzvThreadList {
 public:
  using Item = T*;
  using List = std::vector<T*>;

  TqzvThreadList() = default;
  TqzvThreadList(const TqzvThreadList&) = delete;
  TqzvThreadList& operator=(const TqzvThreadList&) = delete;
  virtual ~TqzvThreadList() {
    std::lock_guard guard(FLock);
    FList.clear();
  }

  // Acquires the lock and returns the inner list; UnlockList releases it.
  List& LockList() {
    FLock.Acquire();
    return FList;
  }
  void UnlockList() { FLock.Release(); }
  TqzvCriticalSection& Lock() { return FLock; }

  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  // Only the list part exists, whatever was asked for.
  TqzvThreadListType ListType() const { return TqzvThreadListType::tdlOnlyThread; }
  void SetListType(TqzvThreadListType) {}

  // Adds the item when duplicates are accepted or it is not yet listed; a listed item is
  // ignored under dupIgnore and raises EListError under dupError.
  void Add(Item item) {
    std::lock_guard guard(FLock);
    if (FDuplicates != TDuplicates::dupAccept &&
        std::find(FList.begin(), FList.end(), item) != FList.end()) {
      if (FDuplicates == TDuplicates::dupIgnore) return;
      char hex[2 * sizeof(void*) + 1];
      std::snprintf(hex, sizeof hex, "%jX",
                    static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(item)));
      std::string text = msg::kListDuplicates;
      text.replace(text.find("%x"), 2, hex);
      throw EListError(text);
    }
    FList.push_back(item);
  }
  void AddKey(Item item) { Add(item); }

  // Removes the first occurrence from the front; nothing when absent.
  void Remove(Item item) { RemoveItem(item, TListDirection::FromBeginning); }
  void RemoveItem(Item item, TListDirection direction) {
    std::lock_guard guard(FLock);
    if (direction == TListDirection::FromBeginning) {
      auto it = std::find(FList.begin(), FList.end(), item);
      if (it != FList.end()) FList.erase(it);
    } else {
      auto it = std::find(FList.rbegin(), FList.rend(), item);
      if (it != FList.rend()) FList.erase(std::next(it).base());
    }
  }
  // Raises EListError for an index out of range.
  void Delete(size_t index) {
    std::lock_guard guard(FLock);
    if (index >= FList.size())
      throw EListError(std::string(msg::kListIndexOutOfBounds) + " (" + std::to_string(index) +
                       ")");
    FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(index));
  }
  void DeleteKey(size_t index) { Delete(index); }
  void Clear() {
    std::lock_guard guard(FLock);
    FList.clear();
  }
  bool Contains(Item item) {
    std::lock_guard guard(FLock);
    return std::find(FList.begin(), FList.end(), item) != FList.end();
  }
  size_t Count() {
    std::lock_guard guard(FLock);
    return FList.size();
  }
  bool IsEmpty() {
    std::lock_guard guard(FLock);
    return FList.empty();
  }

 protected:
  List FList;  // guarded by FLock
  TqzvCriticalSection FLock;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
};

// Counts the scoped uses of an object that another thread may destroy, reached through an
// atomic pointer: Enter takes the pointer and counts a use, Leave ends it, and Forget (run by
// the object's destruction) clears the pointer and waits until the uses of other threads have
// ended. Uses open on the forgetting thread itself (the object destroyed from inside a call
// into it) are not waited for; they are counted per thread for every counter of type T.
template <class T>
class TqzvUseCount {
 public:
  T* Enter(const std::atomic<T*>& aPointer) {
    std::lock_guard l(FLock);
    T* p = aPointer.load();
    if (p) {
      ++FUsers;
      ++tlUses;
    }
    return p;
  }
  // REQUIRES: an Enter of this thread that answered an object.
  void Leave() {
    --tlUses;
    std::lock_guard l(FLock);
    if (--FUsers == 0) FIdle.notify_all();
  }
  // Clears aPointer when it still holds aObject, then waits for other threads' uses.
  void Forget(std::atomic<T*>& aPointer, T* aObject) {
    std::unique_lock l(FLock);
    T* expected = aObject;
    if (!aPointer.compare_exchange_strong(expected, nullptr)) return;
    const int own = tlUses;
    FIdle.wait(l, [&] { return FUsers <= own; });
  }

 private:
  static inline thread_local int tlUses = 0;
  std::mutex FLock;
  std::condition_variable FIdle;
  int FUsers = 0;  // guarded by FLock
};

}  // namespace qzv
