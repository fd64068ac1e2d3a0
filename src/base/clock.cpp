/*
 * Keeps armed timers in a multimap ordered by deadline, under one mutex, and wakes their waiters
 * when time is moved or a timer is armed already due. Due timers are collected under the lock but
 * fired after its release, since a waiter that called back into the clock would otherwise
 * deadlock.
 */
#include "base/clock.h"

#include <algorithm>

#include "base/queue.h"

namespace tollgate::base {

ManualClock::~ManualClock() {
  std::multimap<time_point, Timer> left;
  {
    std::lock_guard lock(mu_);
    left.swap(timers_);
  }
  for (auto& [at, t] : left) t.waiter->Abandon();
}

// The caller holds mu_. A deadline equal to now_ is due, and equal deadlines leave in the order
// they were armed.
std::vector<ManualClock::Timer> ManualClock::takeDueLocked() {
  std::vector<Timer> due;
  while (!timers_.empty() && timers_.begin()->first <= now_) {
    due.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  return due;
}

void ManualClock::fire(std::vector<Timer>& due) {
  for (auto& t : due) {
    if (t.waiter->Claim(t.index)) t.waiter->Wake();
  }
}

void ManualClock::Advance(duration d) {
  std::vector<Timer> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    due = takeDueLocked();
  }
  fire(due);
}

bool ManualClock::AdvanceToNext() {
  std::vector<Timer> due;
  {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return false;
    // The max keeps time from stepping back should the earliest deadline already be past.
    now_ = std::max(now_, timers_.begin()->first);
    due = takeDueLocked();
  }
  fire(due);
  return true;
}

ManualClock::duration ManualClock::NextIn() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return duration::max();
  return timers_.begin()->first - now_;
}

uint64_t ManualClock::Arm(time_point at, std::shared_ptr<detail::Waiter> w, int index) {
  std::vector<Timer> due;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    timers_.emplace(at, Timer{id, std::move(w), index});
    due = takeDueLocked();  // already due: fires at once
  }
  fire(due);
  return id;
}

void ManualClock::Disarm(uint64_t id) {
  std::lock_guard lock(mu_);
  // The map is keyed by deadline, so finding an id takes a full scan; the id of a timer that has
  // already fired matches nothing.
  std::erase_if(timers_, [id](const auto& e) { return e.second.id == id; });
}

}  // namespace tollgate::base
