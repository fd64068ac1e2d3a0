#include "proxy/tracking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/log.h"
#include "base/queue.h"
#include "netfilter/ipset.h"

namespace tollgate::proxy {

namespace log = base::log;
using namespace std::chrono_literals;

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

DstTrack::DstTrack(boost::asio::any_io_executor ex, Duration delay, Cleanup cleanup)
    : ex_(std::move(ex)), delay_(delay), cleanup_(std::move(cleanup)) {}

int64_t DstTrack::Incr(const std::string& key) {
  {
    // The table's lock is held until the increment is done, so a removal that holds the write
    // lock never takes out an entry that is being counted up.
    std::shared_lock l(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second->Incr();
  }
  std::unique_lock l(mu_);
  auto& e = entries_[key];
  if (!e) e = std::make_shared<DstEntry>();
  return e->Incr();
}

base::Result<int64_t> DstTrack::Decr(const std::string& key) { return decr(key, delay_); }
base::Result<int64_t> DstTrack::DecrNow(const std::string& key) { return decr(key, 0s); }

int64_t DstTrack::Count(const std::string& key) const {
  std::shared_lock l(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second->Count();
}

base::Result<int64_t> DstTrack::decr(const std::string& key, Duration delay) {
  std::shared_ptr<DstEntry> entry;
  {
    std::shared_lock l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return base::Fail("not found");
    entry = it->second;
  }
  int64_t n = entry->Decr();
  if (n <= 0 && cleanup_) {
    base::Spawn(ex_, "dsttrack removal", removeLater(key, entry, delay));
  }
  return n;
}

base::Task<void> DstTrack::removeLater(std::string key, std::shared_ptr<DstEntry> entry,
                                       Duration delay) {
  boost::asio::steady_timer t(ex_, delay);
  co_await t.async_wait(boost::asio::use_awaitable);
  bool removed = false;
  {
    std::unique_lock l(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second == entry && entry->Count() == 0) {
      entries_.erase(it);
      removed = true;
    }
  }
  if (removed) {
    auto run = [this, &key] { cleanup_(key); };
    co_await base::Blocking(run);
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
  int64_t periods = since / interval_;
  if (r.count > max_count_ * periods) {
    if (r.delay < 5ms) {
      r.delay = 5ms;
    } else {
      r.delay += random(r.delay);
    }
    if (r.delay > max_delay_) r.delay = max_delay_;
  } else if (r.delay <= 5ms) {
    r.delay = Duration::zero();
  } else {
    Duration step = r.delay < 1s ? periods * Duration(5ms)
                    : r.delay < 60s ? periods * Duration(50ms)
                                    : periods * Duration(500ms);
    r.delay = step >= r.delay ? Duration::zero() : r.delay - step;
  }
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
  return random(2 * d);
}

Duration RateLimiter::CurrentDelay(const std::string& key) const {
  std::shared_lock l(mu_);
  auto it = records_.find(key);
  return it == records_.end() ? Duration::zero() : it->second.delay;
}

void RateLimiter::SetMaxDelay(Duration d) {
  std::unique_lock l(mu_);
  max_delay_ = d;
}

base::Task<void> Tarpit::Hold(std::string id, std::string client) {
  limiter_.Inc("default", 1);
  Duration d = limiter_.Delay("default");
  if (d <= Duration::zero()) co_return;
  if (held_.fetch_add(1) >= max_held_) {
    held_.fetch_sub(1);
    co_return;
  }
  log::Info("PROXY [{}] PCTRL delaying close of connection {} for {}", id, client,
            base::GoDuration(d));
  co_await base::Sleep(d, clock_);
  held_.fetch_sub(1);
}

void healthCheck::Inc() {
  std::unique_lock l(mu_);
  ++connections_;
}

void healthCheck::Dec() {
  std::unique_lock l(mu_);
  if (--connections_ < 0) {
    connections_ = 0;
    log::Warn("set connection count to zero to avoid going negative");
  }
}

int64_t healthCheck::Count() const {
  std::shared_lock l(mu_);
  return connections_;
}

std::optional<base::health::Component> healthCheck::Get() const {
  base::health::Component c;
  c.Status = base::health::kStatusUp;
  c.Timestamp = base::health::InLocalZone(base::Time::Now());
  c.Info.text = fmt::format("{{\"connections\":{}}}", Count());
  return c;
}

}  // namespace tollgate::proxy
