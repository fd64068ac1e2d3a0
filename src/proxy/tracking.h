// The proxy's process-wide bookkeepers: open backend connections per destination with a delayed
// clean-up, the tarpit that holds refused connections before their close, and the live
// connection count of the health endpoint.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>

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
  mutable std::shared_mutex mu_;
  int64_t count_ = 0;
};

class DstTrack {
 public:
  using Cleanup = std::function<void(const std::string& key)>;
  // Removals run as timers on `ex`; `cleanup` (may be empty) runs after a removal, on the
  // blocking pool, outside every lock.
  DstTrack(boost::asio::any_io_executor ex, Duration delay, Cleanup cleanup);

  int64_t Incr(const std::string& key);
  // "not found" for an unknown key. At zero the key is removed after the delay unless used again.
  base::Result<int64_t> Decr(const std::string& key);
  base::Result<int64_t> DecrNow(const std::string& key);
  int64_t Count(const std::string& key) const;

 private:
  base::Result<int64_t> decr(const std::string& key, Duration delay);
  base::Task<void> removeLater(std::string key, std::shared_ptr<DstEntry> entry, Duration delay);

  boost::asio::any_io_executor ex_;
  Duration delay_;
  Cleanup cleanup_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<DstEntry>> entries_;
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

// Live proxied connections for the health component "hosted_services".
class healthCheck : public base::health::Getter {
 public:
  void Inc();
  void Dec();
  std::optional<base::health::Component> Get() const override;
  int64_t Count() const;

 private:
  mutable std::shared_mutex mu_;
  int64_t connections_ = 0;
};

}  // namespace tollgate::proxy
