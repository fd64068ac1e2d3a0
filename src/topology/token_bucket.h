// A token-bucket rate limiter shared by the service-discovery logs: a caller reserves one token
// and waits until it is due, so reservations leave in the order they were made.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "base/task.h"

namespace tollgate::topology {

class TokenBucket {
 public:
  // `per_second` tokens a second, at most `burst` held; full at the start. `clock` nullptr is
  // the steady clock.
  TokenBucket(double per_second, int burst, base::ManualClock* clock = nullptr);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token, possibly one not yet earned, and says how long until it is due.
  std::chrono::steady_clock::duration Reserve();
  // Reserve, then wait until the token is due.
  base::Task<void> Wait();

 private:
  const double rate_;
  const double burst_;
  base::ManualClock* const clock_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace tollgate::topology
