// A hand-held steady clock for tests. Code whose timing matters takes a `ManualClock*` (nullptr:
// the steady clock) and hands it to its After cases and Sleep calls; a test then moves time
// itself, so what it checks does not depend on how fast or how loaded the machine is.
//
// A task sleeping on the clock is held by the clock's timer: declare the clock after the
// io_context the task runs on, so that such a task goes before the context does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tollgate::base {

namespace detail {
class Waiter;
}

class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // Starts well away from zero, so that code subtracting periods from "now" stays positive.
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(24)) : now_(start) {}
  // Tasks still sleeping on the clock are dropped, never resumed.
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves time on and fires every timer now due, earliest first. The woken tasks run on their
  // own executors, after this returns.
  void Advance(duration d);
  // Moves time to the earliest armed timer and fires it (and any due with it); false when none is
  // armed.
  bool AdvanceToNext();
  // Timers armed and not yet fired: how a test sees that the code under test is waiting.
  size_t Armed() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  // The earliest armed deadline's distance from now; duration::max() when none is armed.
  duration NextIn() const;

  // For After: fires (claiming `index` of the waiter) once time reaches `at`. Returns the
  // timer's identity for Disarm.
  uint64_t Arm(time_point at, std::shared_ptr<detail::Waiter> w, int index);
  void Disarm(uint64_t id);

 private:
  struct Timer {
    uint64_t id;
    std::shared_ptr<detail::Waiter> waiter;
    int index;
  };
  std::vector<Timer> takeDueLocked();
  static void fire(std::vector<Timer>& due);

  mutable std::mutex mu_;
  time_point now_;
  uint64_t next_id_ = 1;
  std::multimap<time_point, Timer> timers_;
};

// Now on the given clock; nullptr is the steady clock.
inline std::chrono::steady_clock::time_point SteadyNow(const ManualClock* clock) {
  return clock != nullptr ? clock->Now() : std::chrono::steady_clock::now();
}

}  // namespace tollgate::base
