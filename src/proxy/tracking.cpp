/*
 * Counts live connections per destination key and runs a clean-up once a key falls idle, at once
 * or after a delay. Counts sit in sharded tables; delayed removals go through one time-ordered
 * queue, drained by a single coroutine that starts on demand and ends when the queue is empty.
 * Locks nest in the order shard, entry, removal queue. Separately, a limiter turns an excessive
 * event rate into a growing random delay, which the tarpit sleeps through before a connection
 * closes, and a lock-free counter feeds the health report.
 */
#include "proxy/tracking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/log.h"
#include "base/queue.h"
#include "netfilter/ipset.h"

namespace tollgate::proxy {

namespace log = base::log;
using namespace std::chrono_literals;

// mu_ also guards idle_since_ and queued_, which DstTrack::decr updates in one step with the
// count.
int64_t DstEntry::Incr() {
  std::unique_lock l(mu_);
  return ++count_;
}
int64_t DstEntry::Decr() {
  std::unique_lock l(mu_);
  return --count_;
}
int64_t DstEntry::Count() const {
  std::shared_lock l(mu_);
  return count_;
}

DstTrack::DstTrack(boost::asio::any_io_executor ex, Duration delay, Cleanup cleanup,
                   base::ManualClock* clock)
    : ex_(std::move(ex)), delay_(delay), cleanup_(std::move(cleanup)), clock_(clock) {}

DstTrack::Shard& DstTrack::shard(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

int64_t DstTrack::Incr(const std::string& key) {
  Shard& s = shard(key);
  {
    // The shard's lock is held until the increment is done, so a removal that holds the write
    // lock never takes out an entry that is being counted up.
    std::shared_lock l(s.mu);
    auto it = s.entries.find(key);
    if (it != s.entries.end()) return it->second->Incr();
  }
  // Another caller may have added the key between the two locks, so look it up again and create an
  // entry just when the slot is still null.
  std::unique_lock l(s.mu);
  auto& e = s.entries[key];
  if (!e) e = std::make_shared<DstEntry>();
  return e->Incr();
}

base::Result<int64_t> DstTrack::Decr(const std::string& key) { return decr(key, false); }
base::Result<int64_t> DstTrack::DecrNow(const std::string& key) { return decr(key, true); }

int64_t DstTrack::Count(const std::string& key) const {
  const Shard& s = shard(key);
  std::shared_lock l(s.mu);
  auto it = s.entries.find(key);
  return it == s.entries.end() ? 0 : it->second->Count();
}

// Shards are locked one after another, so under load the sum is no exact snapshot. Idle entries
// awaiting removal count too.
size_t DstTrack::Size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock l(s.mu);
    n += s.entries.size();
  }
  return n;
}

size_t DstTrack::PendingRemovals() const {
  std::lock_guard l(removals_mu_);
  return removals_.size();
}

base::Result<int64_t> DstTrack::decr(const std::string& key, bool now) {
  EntryPtr entry;
  {
    Shard& s = shard(key);
    std::shared_lock l(s.mu);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return base::Fail("not found");
    entry = it->second;
  }
  // With no clean-up set, entries stay in the table even at zero.
  if (!cleanup_) return entry->Decr();
  if (now || delay_ <= Duration::zero()) {
    int64_t n = entry->Decr();
    // time_point::max() marks an immediate removal: removeIfIdle then skips the delay check and
    // leaves queued_ alone.
    if (n <= 0 && removeIfIdle(key, entry, Clock::time_point::max())) runCleanup(key);
    return n;
  }
  int64_t n;
  bool queue = false;
  const auto t = base::SteadyNow(clock_);
  {
    std::unique_lock l(entry->mu_);
    n = --entry->count_;
    if (n <= 0) {
      entry->idle_since_ = t;
      // queued_ allows one queued removal per entry, however often the count returns to zero;
      // later zeros just move idle_since_.
      queue = !std::exchange(entry->queued_, true);
    }
  }
  if (!queue) return n;
  bool start = false;
  {
    std::lock_guard l(removals_mu_);
    removals_.push({t + delay_, key, entry});
    // sweeping_ changes under the same lock as the queue, so a push either finds a sweep that will
    // see it or starts a new one.
    start = !std::exchange(sweeping_, true);
  }
  if (start) base::Spawn(ex_, "dsttrack removals", sweep());
  return n;
}

bool DstTrack::removeIfIdle(const std::string& key, const EntryPtr& entry, Clock::time_point now) {
  Shard& s = shard(key);
  std::unique_lock l(s.mu);
  auto it = s.entries.find(key);
  // The key may have been removed and added again since; a different entry under it must stay.
  if (it == s.entries.end() || it->second != entry) return false;
  std::unique_lock el(entry->mu_);
  if (entry->count_ > 0) {
    // Used again: its next idle spell queues a removal of its own.
    if (now != Clock::time_point::max()) entry->queued_ = false;
    return false;
  }
  // With a 10s delay, zero at 0s, reuse at 3s and zero again at 5s, the removal due at 10s is
  // queued again for 15s. queued_ stays true meanwhile.
  if (entry->queued_ && now != Clock::time_point::max() && entry->idle_since_ + delay_ > now) {
    // Idle again since the removal was queued: wait out the delay from the latest zero.
    std::lock_guard rl(removals_mu_);
    removals_.push({entry->idle_since_ + delay_, key, entry});
    return false;
  }
  s.entries.erase(it);
  return true;
}

void DstTrack::runCleanup(std::string key) {
  // The clean-up runs a program: never on an io thread, never under a lock.
  base::Spawn(ex_, "dsttrack cleanup", [this, key = std::move(key)]() -> base::Task<void> {
    auto run = [this, &key] { cleanup_(key); };
    co_await base::Blocking(run);
  });
}

base::Task<void> DstTrack::sweep() {
  for (;;) {
    std::vector<Removal> due;
    Clock::time_point next{};
    const auto now = base::SteadyNow(clock_);
    {
      std::lock_guard l(removals_mu_);
      while (!removals_.empty() && removals_.top().due <= now) {
        due.push_back(removals_.top());
        removals_.pop();
      }
      if (removals_.empty() && due.empty()) {
        sweeping_ = false;
        co_return;
      }
      if (!removals_.empty()) next = removals_.top().due;
    }
    for (auto& r : due) {
      // An entry already taken out of the table is gone with its last holder.
      auto entry = r.entry.lock();
      if (entry && removeIfIdle(r.key, entry, now)) {
        auto run = [this, &r] { cleanup_(r.key); };
        co_await base::Blocking(run);
      }
    }
    // Sleep just when nothing was due; clean-ups take time, so after them the clock is read
    // afresh. next is set here, as an empty queue would have returned above.
    if (due.empty()) co_await base::Sleep(next - now, clock_);
  }
}

void ipsetCleanup(netfilter::Manager& ipset, const std::string& key) {
  std::string entry = netfilter::IPPortToEntry(key);
  auto r = ipset.DelTimeout(500ms, kOrwickSet, entry);
  if (!r.ok()) log::Error("{}", r.error().message());
  log::Info("removed {} from {} ipset", key, kOrwickSet);
}

RateLimiter::RateLimiter(int64_t max_count, Duration interval, Duration max_delay, Now now)
    : max_count_(max_count),
      interval_(interval),
      max_delay_(max_delay),
      now_(std::move(now)),
      rng_(std::random_device{}()) {}

// Uniform in [0, below). The generator has its own lock because Delay calls this without holding
// mu_.
Duration RateLimiter::random(Duration below) {
  if (below <= Duration::zero()) return Duration::zero();
  std::lock_guard l(rng_mu_);
  std::uniform_int_distribution<int64_t> d(0, below.count() - 1);
  return Duration(d(rng_));
}

void RateLimiter::Inc(const std::string& key, int64_t n) {
  std::unique_lock l(mu_);
  auto now = now_();
  auto it = records_.find(key);
  if (it == records_.end()) {
    records_[key] = Record{Duration::zero(), now, n};
    return;
  }
  Record& r = it->second;
  r.count += n;
  auto since = now - r.last;
  if (since <= interval_) return;
  // Whole intervals since the last evaluation; interval_ must not be zero. With max_count_ 10, a
  // 1s interval and 2.5s elapsed, periods is 2, so a count of 21 raises the delay and 20 lowers
  // it.
  int64_t periods = since / interval_;
  if (r.count > max_count_ * periods) {
    if (r.delay < 5ms) {
      r.delay = 5ms;
    } else {
      // Grows by a random share, to less than double.
      r.delay += random(r.delay);
    }
    if (r.delay > max_delay_) r.delay = max_delay_;
  } else if (r.delay <= 5ms) {
    r.delay = Duration::zero();
  } else {
    // Larger delays shrink in larger steps: 2s after 3 periods loses 150ms.
    Duration step = r.delay < 1s ? periods * Duration(5ms)
                    : r.delay < 60s ? periods * Duration(50ms)
                                    : periods * Duration(500ms);
    r.delay = step >= r.delay ? Duration::zero() : r.delay - step;
  }
  // Below 5ms the record is dropped, so 7ms less one 5ms step ends the delay. The erase
  // invalidates r, hence the return.
  if (r.delay < 5ms) {
    records_.erase(it);
    return;
  }
  r.last = now;
  r.count = 0;
}

Duration RateLimiter::Delay(const std::string& key) {
  Duration d;
  {
    std::shared_lock l(mu_);
    auto it = records_.find(key);
    if (it == records_.end() || it->second.delay <= Duration::zero()) return Duration::zero();
    d = it->second.delay;
  }
  // Spread over [0, 2d), averaging about d: 100ms gives anything below 200ms, so the result can
  // exceed max_delay_.
  return random(2 * d);
}

Duration RateLimiter::CurrentDelay(const std::string& key) const {
  std::shared_lock l(mu_);
  auto it = records_.find(key);
  return it == records_.end() ? Duration::zero() : it->second.delay;
}

// A delay already above the new limit is cut when Inc next raises it.
void RateLimiter::SetMaxDelay(Duration d) {
  std::unique_lock l(mu_);
  max_delay_ = d;
}

base::Task<void> Tarpit::Hold(std::string id, std::string client) {
  // One key for all clients, so the delay follows the overall rate.
  limiter_.Inc("default", 1);
  Duration d = limiter_.Delay("default");
  if (d <= Duration::zero()) co_return;
  // Take a slot first, then check the old value, so concurrent callers can't pass the limit
  // together. With max_held_ 2, a third caller sees 2, gives its slot back and returns undelayed.
  if (held_.fetch_add(1) >= max_held_) {
    held_.fetch_sub(1);
    co_return;
  }
  log::Info("PROXY [{}] PCTRL delaying close of connection {} for {}", id, client,
            base::GoDuration(d));
  co_await base::Sleep(d, clock_);
  held_.fetch_sub(1);
}

void healthCheck::Inc() { connections_.fetch_add(1, std::memory_order_relaxed); }

void healthCheck::Dec() {
  int64_t n = connections_.load(std::memory_order_relaxed);
  for (;;) {
    if (n <= 0) {
      // Never below zero, so there is nothing to set back.
      log::Warn("set connection count to zero to avoid going negative");
      return;
    }
    // A failed exchange reloads n, so the zero test runs again: of two calls racing at 1, one
    // stores 0 and the other ends in the warning.
    if (connections_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return;
  }
}

int64_t healthCheck::Count() const { return connections_.load(std::memory_order_relaxed); }

std::optional<base::health::Component> healthCheck::Get() const {
  base::health::Component c;
  c.Status = base::health::kStatusUp;
  c.Timestamp = base::health::InLocalZone(base::Time::Now());
  // Doubled braces are literal in fmt: a count of 3 gives {"connections":3}.
  c.Info.text = fmt::format("{{\"connections\":{}}}", Count());
  return c;
}

}  // namespace tollgate::proxy
