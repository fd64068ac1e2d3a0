// The proxy's process-wide bookkeepers: open backend connections per destination with a delayed
// clean-up, the tarpit that holds refused connections before their close, and the live
// connection count of the health endpoint.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "base/health.h"
#include "base/task.h"

namespace tollgate::netfilter {
class Manager;
}

namespace tollgate::base {
class ManualClock;
}

namespace tollgate::proxy {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class DstEntry {
 public:
  int64_t Incr();
  int64_t Decr();
  int64_t Count() const;

 private:
  friend class DstTrack;
  mutable std::shared_mutex mu_;
  int64_t count_ = 0;
  // When the count last reached zero, and whether a delayed removal is queued for the entry:
  // one queued removal per idle spell, however often the count touches zero meanwhile.
  Clock::time_point idle_since_{};
  bool queued_ = false;
};

class DstTrack {
 public:
  using Cleanup = std::function<void(const std::string& key)>;
  // Removals run on `ex`; `cleanup` (may be empty) runs after a removal, on the blocking pool,
  // outside every lock. `clock` times the delayed removals; nullptr is the steady clock.
  DstTrack(boost::asio::any_io_executor ex, Duration delay, Cleanup cleanup,
           base::ManualClock* clock = nullptr);

  int64_t Incr(const std::string& key);
  // "not found" for an unknown key. At zero the key is removed after the delay unless used again.
  base::Result<int64_t> Decr(const std::string& key);
  base::Result<int64_t> DecrNow(const std::string& key);
  int64_t Count(const std::string& key) const;
  // Destinations in the table, and removals waiting for their delay.
  size_t Size() const;
  size_t PendingRemovals() const;

 private:
  using EntryPtr = std::shared_ptr<DstEntry>;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, EntryPtr> entries;
  };
  // A destination whose count reached zero, to be looked at again once `due` has come.
  struct Removal {
    Clock::time_point due;
    std::string key;
    std::weak_ptr<DstEntry> entry;
    bool operator>(const Removal& o) const { return due > o.due; }
  };

  Shard& shard(const std::string& key) const;
  base::Result<int64_t> decr(const std::string& key, bool now);
  // Takes the key out when it still maps to `entry` at zero and has been idle for the delay by
  // `now` (time_point::max(): at once); whether it did. An entry idle again since its removal
  // was queued is queued anew from its latest zero.
  bool removeIfIdle(const std::string& key, const EntryPtr& entry, Clock::time_point now);
  void runCleanup(std::string key);
  // One task for every delayed removal, running while any is queued: it sleeps until the
  // earliest is due, so an idle destination costs a queue entry rather than a task and a timer.
  base::Task<void> sweep();

  static constexpr size_t kShards = 16;
  boost::asio::any_io_executor ex_;
  Duration delay_;
  Cleanup cleanup_;
  base::ManualClock* clock_;
  mutable std::array<Shard, kShards> shards_;
  mutable std::mutex removals_mu_;
  std::priority_queue<Removal, std::vector<Removal>, std::greater<>> removals_;
  bool sweeping_ = false;
};

inline constexpr std::chrono::seconds kDstRemovalDelay{45};
inline constexpr const char* kOrwickSet = "orwick";

// Deletes the key's "ip,port" element from the address set and logs "removed %s from %s ipset".
void ipsetCleanup(netfilter::Manager& ipset, const std::string& key);

// Keyed tarpit. Times come from `now`, so tests drive the clock by hand.
class RateLimiter {
 public:
  using Now = std::function<Clock::time_point()>;
  RateLimiter(int64_t max_count, Duration interval, Duration max_delay,
              Now now = [] { return Clock::now(); });

  void Inc(const std::string& key, int64_t n);
  // A random duration in [0, 2 x the key's delay); 0 without one.
  Duration Delay(const std::string& key);
  void SetMaxDelay(Duration d);
  // The key's current delay (for tests and dumps).
  Duration CurrentDelay(const std::string& key) const;

 private:
  struct Record {
    Duration delay{0};
    Clock::time_point last;
    int64_t count = 0;
  };
  Duration random(Duration below);

  mutable std::shared_mutex mu_;
  int64_t max_count_;
  Duration interval_;
  Duration max_delay_;
  Now now_;
  std::map<std::string, Record> records_;
  std::mutex rng_mu_;
  std::minstd_rand rng_;
};

// Holds refused connections before their close. At most `max_held` sockets wait at once; the
// rest close at once, so one client's flood cannot use up descriptors.
class Tarpit {
 public:
  // `clock` times the holds; nullptr is the steady clock.
  Tarpit(RateLimiter& limiter, size_t max_held, base::ManualClock* clock = nullptr)
      : limiter_(limiter), max_held_(max_held), clock_(clock) {}
  // Counts one refusal under "default" and waits the limiter's delay when a slot is free;
  // logs "PROXY [%s] PCTRL delaying close of connection %s for %v". Runs on the caller's
  // executor; the caller closes after it returns.
  base::Task<void> Hold(std::string id, std::string client);
  size_t held() const { return held_.load(); }

 private:
  RateLimiter& limiter_;
  size_t max_held_;
  base::ManualClock* clock_;
  std::atomic<size_t> held_{0};
};

// Live proxied connections for the health component "hosted_services". Every connection counts
// itself in and out, so the count is one atomic rather than a lock all connections share.
class healthCheck : public base::health::Getter {
 public:
  void Inc();
  void Dec();
  std::optional<base::health::Component> Get() const override;
  int64_t Count() const;

 private:
  std::atomic<int64_t> connections_{0};
};

}  // namespace tollgate::proxy
