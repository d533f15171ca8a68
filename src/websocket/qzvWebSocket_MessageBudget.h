// The memory that received messages may hold while they are being assembled, shared by many
// connections (a server's): raw frames gathered for a message and, for a compressed one, its
// inflated octets as the inflater produces them. Each connection's message stays within the
// connection's MaxMessageSize; the budget bounds them all together, so that a few small
// compressed messages that inflate to the maximum each cannot take the process's memory.
//
// Threads: TqzvWSMessageBudget is shared by every connection's reading thread (atomics only);
// a TqzvWSMessageCharge belongs to one connection and is used by its reading thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qzv {

class TqzvWSMessageBudget {
 public:
  explicit TqzvWSMessageBudget(uint64_t limit) : FLimit(limit) {}
  uint64_t Limit() const { return FLimit.load(); }
  void SetLimit(uint64_t value) { FLimit = value; }
  // Octets taken now, by every connection together.
  uint64_t Used() const { return FUsed.load(); }
  // Takes n octets when they fit under the limit; false (nothing taken) when they do not.
  bool Take(uint64_t n);
  void Give(uint64_t n) { FUsed.fetch_sub(n); }

 private:
  std::atomic<uint64_t> FLimit;
  std::atomic<uint64_t> FUsed{0};
};

// One connection's share of a budget: what its message in assembly holds, in two parts (the
// gathered frames, and the inflater's output while a compressed message is inflated). The
// first kAllowance octets a connection holds are not counted, so ordinary messages never touch
// the budget and a peer that holds the budget cannot stop them; the memory bound is therefore
// the budget's limit plus kAllowance per connection. Without a budget every hold succeeds.
class TqzvWSMessageCharge {
 public:
  static constexpr uint64_t kAllowance = 1u << 20;

  TqzvWSMessageCharge() = default;
  ~TqzvWSMessageCharge() { SetBudget(nullptr); }
  TqzvWSMessageCharge(const TqzvWSMessageCharge&) = delete;
  TqzvWSMessageCharge& operator=(const TqzvWSMessageCharge&) = delete;

  // Gives back what is held from the old budget. REQUIRES: the owning connection's thread,
  // or no reading yet.
  void SetBudget(std::shared_ptr<TqzvWSMessageBudget> budget);
  bool Active() const { return FBudget != nullptr; }

  // Sets what the gathered frames, or the inflated output, hold now (their buffers' sizes).
  // A rise that the budget cannot take changes nothing and answers false.
  bool HoldFrames(uint64_t octets) { return Hold(octets, FInflated); }
  bool HoldInflated(uint64_t octets) { return Hold(FFrames, octets); }

 private:
  bool Hold(uint64_t frames, uint64_t inflated);

  std::shared_ptr<TqzvWSMessageBudget> FBudget;
  uint64_t FFrames = 0;
  uint64_t FInflated = 0;
  uint64_t FCounted = 0;  // taken from FBudget: what is held beyond kAllowance
};

// While an object of this class lives, inflation on this thread reports the size of its output
// buffer to the charge (before the buffer grows); the inflater stops with EqzvInflateTooBig
// when the budget refuses. Outside such a scope inflation is bounded by the message size alone.
class TqzvWSInflateAccount {
 public:
  explicit TqzvWSInflateAccount(TqzvWSMessageCharge& charge);
  ~TqzvWSInflateAccount();
  TqzvWSInflateAccount(const TqzvWSInflateAccount&) = delete;
  TqzvWSInflateAccount& operator=(const TqzvWSInflateAccount&) = delete;

  // Called by the inflater with the size its output buffer is about to have (and again with
  // the size it has): false when the budget cannot take it.
  static bool Hold(uint64_t octets);

 private:
  TqzvWSMessageCharge& FCharge;
  TqzvWSInflateAccount* FOuter;
};

}  // namespace qzv
