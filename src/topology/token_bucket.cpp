/*
 * Keeps a token balance that is refilled from the elapsed time at each call and may go below zero,
 * the debt being the queue of waiting callers.
 */
#include "topology/token_bucket.h"

#include <algorithm>

#include "base/queue.h"

namespace tollgate::topology {

TokenBucket::TokenBucket(double per_second, int burst, base::ManualClock* clock)
    : rate_(per_second),
      burst_(burst),
      clock_(clock),
      tokens_(burst),
      last_(base::SteadyNow(clock)) {}

std::chrono::steady_clock::duration TokenBucket::Reserve() {
  std::lock_guard lock(mu_);
  auto now = base::SteadyNow(clock_);
  if (now > last_) {
    std::chrono::duration<double> elapsed = now - last_;
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
    last_ = now;
  }
  tokens_ -= 1;
  // At one token a second a balance of -2 gives a wait of 2 s; a rate of zero or less gives no
  // wait and so never reaches the division.
  if (tokens_ >= 0 || rate_ <= 0) return {};
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(-tokens_ / rate_));
}

base::Task<void> TokenBucket::Wait() {
  auto d = Reserve();
  if (d > std::chrono::steady_clock::duration::zero()) co_await base::Sleep(d, clock_);
}

}  // namespace tollgate::topology
