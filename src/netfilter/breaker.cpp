/*
 * Counts failures per address in a sliding window and, at the limit, has a reject rule installed,
 * which a spawned timer later removes. Failed and closeCircuit share one pattern: decide under mu_
 * and reserve the address in opening_ or closing_, release the mutex while worker_ runs the
 * command, then lock again to record the outcome. The reservation keeps a second caller from
 * issuing the same command in between. open_ changes only after a command has succeeded or the
 * rule was found gone, so it follows the filter and not the intention.
 */
#include "netfilter/breaker.h"

#include "base/log.h"
#include "base/queue.h"

namespace tollgate::netfilter {

namespace log = base::log;

namespace {
// A deletion repeated while it succeeds must end even if the program keeps reporting success.
constexpr int kMaxRepeats = 1000;
// "iptables -C" exits with this when the rule (or its chain) is not there.
constexpr int kRuleAbsent = 1;
}  // namespace

// ipt_ is bound from options_, so options_ has to stay declared before it. Only a reference is
// kept: an instance passed in the options must outlive the breaker.
Breaker::Breaker(boost::asio::any_io_executor ex, Config config, BreakerOptions options)
    : ex_(std::move(ex)),
      config_(std::move(config)),
      options_(std::move(options)),
      ipt_(options_.iptables != nullptr ? *options_.iptables : DefaultIPTBL()) {}

base::Task<Breaker::Made> Breaker::NewBreaker(boost::asio::any_io_executor ex, Config config,
                                              BreakerOptions options) {
  base::Status valid;
  if (config.Mark.empty() || config.OzkChain.empty()) {
    valid = base::Fail("empty string");
  } else if (config.MaxFailures <= 0) {
    valid = base::Failf("invalid MaxFailures {} <= 0", config.MaxFailures);
  } else if (config.MaxFailureInterval.count() == 0 || config.OpenDuration.count() == 0) {
    valid = base::Fail("uninitialized duration");
  }
  if (!valid) {
    log::Error("Invalid configuration: {}", valid.error());
    co_return Made{nullptr, valid};
  }
  // Failed calls shared_from_this, so the object has to be owned by a shared_ptr from the start.
  auto breaker = std::make_shared<Breaker>(std::move(ex), std::move(config), std::move(options));
  if (breaker->options_.visibility_only) co_return Made{breaker, {}};
  // The raw pointer is enough here, because this coroutine's frame holds the shared_ptr until the
  // worker is done.
  auto set_up = [b = breaker.get()] { return b->setUp(); };
  auto status = co_await breaker->worker_.Run(set_up);
  co_return Made{breaker, status};
}

base::Task<Breaker::Made> Breaker::NewBreaker(boost::asio::any_io_executor ex, Config config) {
  return NewBreaker(std::move(ex), std::move(config), BreakerOptions());
}

// The order matters: leftovers go first, or creating the chain would fail and a second hook would
// pile up, and the chain must exist before a rule can jump to it.
Status Breaker::setUp() {
  destroyRules();
  if (auto st = ipt_.CreateChain("filter", config_.OzkChain); !st) {
    log::Error("Failed to create filter chain {}: {}", config_.OzkChain, st.error());
    return st;
  }
  auto hook = ipt_.Do({"-t", "filter", "-A", "ORWICK_INPUT", "-p", "tcp", "-m", "connmark", "!",
                       "--mark", config_.Mark, "-j", config_.OzkChain});
  if (!hook.ok()) {
    log::Error("Failed to add input chain rule for mark {} custom chain {}: {}", config_.Mark,
               config_.OzkChain, hook.output);
  }
  return hook.status;
}

// The hook goes before the chain, since iptables does not delete a chain that a rule still jumps
// to. Each -D removes one copy, so the loop runs until one fails: two leftover hooks take three
// commands. The words must match those appended in setUp, as -D finds the rule by its
// specification.
void Breaker::destroyRules() {
  const std::vector<std::string> unhook{
      "-t",       "filter", "-D",     "ORWICK_INPUT", "-p", "tcp",           "-m",
      "connmark", "!",      "--mark", config_.Mark,   "-j", config_.OzkChain};
  for (int i = 0; i < kMaxRepeats && ipt_.Do(unhook).ok(); ++i) {
  }
  (void)ipt_.DeleteChain("filter", config_.OzkChain);
}

base::Task<void> Breaker::Destroy() {
  if (options_.visibility_only) co_return;
  co_await worker_.Run([this] { destroyRules(); });
}

BreakerClock::time_point Breaker::now() const {
  return options_.now ? options_.now() : BreakerClock::now();
}

// Needs mu_ held and the times oldest first, as it stops at the first one young enough. The
// comparison is strict: a failure exactly MaxFailureInterval old still counts.
void Breaker::dropStale(FailureState& state, BreakerClock::time_point now) const {
  while (!state.FailureTimes.empty() &&
         now - state.FailureTimes.front() > config_.MaxFailureInterval) {
    state.FailureTimes.pop_front();
  }
  state.Count = static_cast<int64_t>(state.FailureTimes.size());
}

// Records of closed circuits whose failures have all left the window can never open a circuit
// again; without this sweep every address that ever failed would stay in the table.
void Breaker::pruneLocked(BreakerClock::time_point now) {
  // At most one sweep per interval keeps the full walk off most calls: with 60 s, a call 59 s
  // after the last sweep returns here and one at 60 s sweeps.
  if (now - last_prune_ < config_.MaxFailureInterval) return;
  last_prune_ = now;
  for (auto it = failures_.begin(); it != failures_.end();) {
    dropStale(it->second, now);
    const bool busy =
        open_.contains(it->first) || opening_.contains(it->first) || closing_.contains(it->first);
    if (it->second.Count == 0 && !busy) {
      it = failures_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Task<Result<bool>> Breaker::Failed(std::string address) {
  const auto t = now();
  {
    std::lock_guard lock(mu_);
    // Must come before the reference below is taken, since the sweep may erase this very record
    // and leave the reference dangling.
    pruneLocked(t);
    FailureState& state = failures_[address];
    state.Count++;
    state.FailureTimes.push_back(t);
    if (open_.contains(address)) co_return true;
    // Not open until the rule is in place.
    if (opening_.contains(address)) co_return false;
    // Only failures within the window, measured back from now, count towards the limit.
    dropStale(state, t);
    if (state.Count < config_.MaxFailures) co_return false;
    // Nothing enters open_ in this mode, so each failure at or above the limit reports true: with
    // a limit of 10, the tenth and the eleventh both do.
    if (options_.visibility_only) co_return true;
    // Reserved before the mutex is released; otherwise another failure arriving during the command
    // would add a second copy of the rule, and one removal would leave a copy behind.
    opening_.insert(address);
  }

  // Capturing address by reference works because it lives in this coroutine's frame, which stays
  // suspended until the worker has finished.
  auto installed = co_await worker_.Run([this, &address] { return installReject(address); });

  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Cleared on failure too, or later failures would stop at the opening_ check and never try
    // again. The failure records stay, so the next failure within the window retries at once.
    opening_.erase(address);
    if (!installed) co_return base::Fail(installed.error());
    generation = ++generation_;
    open_[address] = generation;
  }
  // The timer owns a reference to the breaker, which therefore lives at least until this circuit
  // is closed.
  base::Spawn(ex_, "breaker close " + address,
              closeAfterOpenTime(shared_from_this(), address, generation));
  co_return true;
}

base::Task<void> Breaker::closeAfterOpenTime(std::shared_ptr<Breaker> self, std::string address,
                                             uint64_t generation) {
  co_await base::Sleep(self->config_.OpenDuration, self->options_.timers);
  // A rule left in place would reject the backend for the rest of the process, so this keeps
  // trying until the circuit it opened is closed (by itself or by a concurrent SetClosed).
  for (;;) {
    auto st = co_await self->closeCircuit(address, generation);
    // Success alone does not prove the circuit closed: closeCircuit also returns success while
    // another caller's removal is still running, and that one may fail. Hence the second look
    // before giving up the timer.
    if (!st) {
      log::Error("Failed to set to closed state {}: {}", address, st.error());
    } else if (!self->isOpenAt(address, generation)) {
      co_return;
    }
    co_await base::Sleep(self->options_.close_retry, self->options_.timers);
  }
}

// The address is split before the lookup, so a malformed one is an error even though no circuit is
// open for it. Passing no generation closes whichever opening is current.
base::Task<Status> Breaker::SetClosed(std::string address) {
  if (options_.visibility_only) co_return Status{};
  if (auto split = SplitIPPort(address); !split) {
    log::Error("Failed to split ip:port {}", address);
    co_return base::Fail(split.error());
  }
  co_return co_await closeCircuit(std::move(address), std::nullopt);
}

base::Task<Status> Breaker::closeCircuit(std::string address, std::optional<uint64_t> generation) {
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(address);
    // If generation 1 was closed early and the address opened again as generation 2, the timer
    // carrying 1 ends here and leaves the new rule alone.
    if (it == open_.end() || (generation && it->second != *generation)) co_return Status{};
    if (closing_.contains(address)) co_return Status{};
    closing_.insert(address);
  }
  auto removed = co_await worker_.Run([this, &address] { return removeReject(address); });
  std::lock_guard lock(mu_);
  closing_.erase(address);
  // On failure the circuit stays open with its records, so that a retry finds it. On success the
  // records go as well, including failures counted during the removal, and counting starts from
  // zero.
  if (removed) {
    failures_.erase(address);
    open_.erase(address);
  }
  co_return removed;
}

// One specification serves -A, -D and -C, so that deleting and checking find exactly the rule that
// was added. The conntrack match looks at the connection's original destination, which stays the
// backend even after address translation.
std::vector<std::string> Breaker::rejectRule(const char* op, const IPPort& target) const {
  return {"-t",
          "filter",
          op,
          config_.OzkChain,
          "-p",
          "tcp",
          "-m",
          "conntrack",
          "--ctorigdst",
          target.ip,
          "--ctorigdstport",
          target.port,
          "-j",
          "REJECT",
          "--reject-with",
          "tcp-reset"};
}

Status Breaker::installReject(const std::string& address) {
  auto target = SplitIPPort(address);
  if (!target) {
    log::Error("Failed to split ip:port {}", address);
    return base::Fail(target.error());
  }
  auto r = ipt_.Do(rejectRule("-A", *target));
  if (!r.ok()) log::Error("Failed to block {}: {}", address, r.output);
  return r.status;
}

Status Breaker::removeReject(const std::string& address) {
  auto target = SplitIPPort(address);
  if (!target) return base::Fail(target.error());
  auto r = ipt_.Do(rejectRule("-D", *target));
  if (r.ok()) return {};
  log::Error("Failed to remove {} from {}: {}", address, config_.OzkChain, r.output);
  // A rule that is no longer there (its chain was flushed by someone else) leaves nothing to
  // retry: the circuit is closed.
  if (ipt_.Do(rejectRule("-C", *target)).exit_code == kRuleAbsent) return {};
  return r.status;
}

size_t Breaker::Records() const {
  std::lock_guard lock(mu_);
  return failures_.size();
}

// Unlike IsOpen, this is also false when the address has since been opened again under a newer
// generation.
bool Breaker::isOpenAt(const std::string& address, uint64_t generation) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(address);
  return it != open_.end() && it->second == generation;
}

bool Breaker::IsOpen(const std::string& address) const {
  std::lock_guard lock(mu_);
  return open_.contains(address);
}

}  // namespace tollgate::netfilter
