// The per-backend circuit breaker. When one backend address fails often enough within a window,
// a rule in its own filter chain answers every TCP packet of a connection addressed to it with
// a reset, so clients fail at once instead of waiting on the proxy; after the open time the rule
// is removed again.
//
// Callers are proxy connection coroutines: the table is kept under a plain mutex that is never
// held across a command, and the rule changes run one at a time on a serialised worker on the
// blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/task.h"
#include "netfilter/command.h"
#include "netfilter/hostnet.h"
#include "netfilter/iptables.h"
#include "netfilter/serial.h"

namespace tollgate::netfilter {

using BreakerClock = std::chrono::steady_clock;

struct Config {
  // Connection-mark match (value/mask) of connections the breaker never rejects.
  std::string Mark = kAgentMark;
  // Filter chain holding the reject rules, hooked from ORWICK_INPUT.
  std::string OzkChain = "ORWICK_BREAKER";
  int64_t MaxFailures = 10;
  std::chrono::nanoseconds MaxFailureInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds OpenDuration = std::chrono::seconds(30);
};

struct FailureState {
  int64_t Count = 0;
  std::deque<BreakerClock::time_point> FailureTimes;  // oldest first
};

struct BreakerOptions {
  // debugging.visibility_only: count, but never touch the packet filter.
  bool visibility_only = false;
  // The default instance when absent.
  IPTBLer* iptables = nullptr;
  // The time failures are stamped with; the steady clock when absent.
  std::function<BreakerClock::time_point()> now{};
  // Wait before a failed removal of a reject rule is tried again.
  std::chrono::nanoseconds close_retry = std::chrono::seconds(5);
  // What the open time and the retries are timed by; the steady clock when absent.
  base::ManualClock* timers = nullptr;
};

class Breaker : public std::enable_shared_from_this<Breaker> {
 public:
  struct Made {
    std::shared_ptr<Breaker> breaker;  // absent when the configuration is refused
    base::Status status;
  };

  // Validates the configuration, removes what an earlier breaker of the same chain left, then
  // creates the chain and its hook. A packet-filter failure still returns the breaker.
  static base::Task<Made> NewBreaker(boost::asio::any_io_executor ex, Config config,
                                     BreakerOptions options);
  // With the default options. (Not a defaulted argument: GCC 12 destroys a braced temporary
  // twice when it is an argument inside a co_await expression.)
  static base::Task<Made> NewBreaker(boost::asio::any_io_executor ex, Config config);

  // Records one failure of "ip:port". True when the address's circuit is open after the call,
  // which means its reject rule is in place; an error when installing the rule failed (the
  // circuit then stays closed and the next failure tries again).
  base::Task<Result<bool>> Failed(std::string address);

  // Removes the address's reject rule and its records. Nothing to do for a closed address.
  base::Task<Status> SetClosed(std::string address);

  // Removes every copy of the hook and the chain. Errors are ignored.
  base::Task<void> Destroy();

  // Addresses with a failure record.
  size_t Records() const;
  bool IsOpen(const std::string& address) const;

  // Use NewBreaker.
  Breaker(boost::asio::any_io_executor ex, Config config, BreakerOptions options);

 private:
  BreakerClock::time_point now() const;
  void pruneLocked(BreakerClock::time_point now);
  void dropStale(FailureState& state, BreakerClock::time_point now) const;
  Status setUp();
  void destroyRules();
  Status installReject(const std::string& address);
  Status removeReject(const std::string& address);
  std::vector<std::string> rejectRule(const char* op, const IPPort& target) const;
  bool isOpenAt(const std::string& address, uint64_t generation) const;
  base::Task<Status> closeCircuit(std::string address, std::optional<uint64_t> generation);
  static base::Task<void> closeAfterOpenTime(std::shared_ptr<Breaker> self, std::string address,
                                             uint64_t generation);

  boost::asio::any_io_executor ex_;
  const Config config_;
  const BreakerOptions options_;
  IPTBLer& ipt_;
  SerialWorker worker_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, FailureState> failures_;
  // Open circuits (reject rule in place), each with the generation its close timer carries so
  // that a timer of an earlier opening never closes a later one.
  std::unordered_map<std::string, uint64_t> open_;
  std::unordered_set<std::string> opening_;  // reject rule being installed
  std::unordered_set<std::string> closing_;  // reject rule being removed
  uint64_t generation_ = 0;
  BreakerClock::time_point last_prune_{};
};

}  // namespace tollgate::netfilter
