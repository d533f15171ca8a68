/*
 * Keeps the shared budget's count with a lock-free compare-and-swap loop and moves a connection's
 * charge by the change in what it holds beyond its allowance. A thread-local stack of accounts
 * lets the inflater report growth to the charge of the innermost account on its thread.
 */
#include "qzvWebSocket_MessageBudget.h"

#include <utility>

namespace qzv {

namespace {
// The account of the inflation running on this thread, or null.
thread_local TqzvWSInflateAccount* tAccount = nullptr;
}  // namespace

bool TqzvWSMessageBudget::Take(uint64_t n) {
  uint64_t used = FUsed.load();
  for (;;) {
    const uint64_t limit = FLimit.load();
    // Two comparisons instead of a sum, so that a lowered limit or a huge n cannot wrap; a failed
    // exchange reloads used and the loop retries.
    if (used > limit || n > limit - used) return false;
    if (FUsed.compare_exchange_weak(used, used + n)) return true;
  }
}

void TqzvWSMessageCharge::SetBudget(std::shared_ptr<TqzvWSMessageBudget> budget) {
  if (FBudget && FCounted > 0) FBudget->Give(FCounted);
  FCounted = 0;
  FBudget = std::move(budget);
  if (FBudget) Hold(FFrames, FInflated);
}

bool TqzvWSMessageCharge::Hold(uint64_t frames, uint64_t inflated) {
  if (FBudget) {
    const uint64_t total = frames + inflated;
    // For example, 1.5 MiB of frames and nothing inflated: 1572864 minus 1048576 leaves 524288
    // counted.
    const uint64_t counted = total > kAllowance ? total - kAllowance : 0;
    if (counted > FCounted) {
      if (!FBudget->Take(counted - FCounted)) return false;
    } else if (counted < FCounted) {
      FBudget->Give(FCounted - counted);
    }
    FCounted = counted;
  }
  FFrames = frames;
  FInflated = inflated;
  return true;
}

TqzvWSInflateAccount::TqzvWSInflateAccount(TqzvWSMessageCharge& charge)
    : FCharge(charge), FOuter(std::exchange(tAccount, this)) {}

TqzvWSInflateAccount::~TqzvWSInflateAccount() {
  tAccount = FOuter;
}

bool TqzvWSInflateAccount::Hold(uint64_t octets) {
  return tAccount == nullptr || tAccount->FCharge.HoldInflated(octets);
}

}  // namespace qzv
