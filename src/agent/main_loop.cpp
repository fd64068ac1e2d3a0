/*
 * Waits on the status queue and two timers at once and handles one event at a time. A status word
 * or the proxy timer, whichever comes first, sets up interception and then sends the single listen
 * signal; proxy_enabled_ makes later triggers do nothing. SteadyLoopTimer turns expiries into
 * queue values so that Select can wait on them beside the status words.
 */
#include "agent/main_loop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <mutex>

#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kConnectionTry = "Connection Try";
// "Connection Try" and at least one more character, the try's number.
constexpr size_t kConnectionTryMinLength = 14;

class SteadyLoopTimer : public LoopTimer {
 public:
  explicit SteadyLoopTimer(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  ~SteadyLoopTimer() override { Stop(); }

  void Reset(std::chrono::nanoseconds d) override {
    std::lock_guard lock(state_->mu);
    // The new number makes earlier handlers stale. If arming 1 has expired but its handler has not
    // run when Reset makes the number 2, that handler compares 1 with 2 and sends nothing.
    // Cancelling alone cannot call back such a handler.
    uint64_t generation = ++state_->generation;
    state_->fired.Drain();
    timer_.expires_after(d);
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
      if (ec) return;
      // An expiry already on its way when the timer was re-armed or stopped is stale.
      std::lock_guard lock(state->mu);
      if (state->generation == generation) state->fired.TrySend(true);
    });
  }

  void Stop() override {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
    state_->fired.Drain();
    timer_.cancel();
  }

  base::Queue<bool>& Fired() override { return state_->fired; }

 private:
  struct State {
    std::mutex mu;
    uint64_t generation = 0;
    base::Queue<bool> fired{1};
  };
  // Shared with the wait handlers, which may still run after the timer object is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

}  // namespace

LoopTimerFactory SteadyLoopTimers(asio::any_io_executor ex) {
  return [ex](std::string_view) -> std::unique_ptr<LoopTimer> {
    return std::make_unique<SteadyLoopTimer>(ex);
  };
}

MainLoop::MainLoop(MainLoopQueues queues, Interception& interception, MainLoopOptions options,
                   const LoopTimerFactory& timers)
    : queues_(queues),
      interception_(interception),
      options_(options),
      proxy_timer_(timers("proxy_enable")),
      idle_timer_(timers("heartbeat")) {
  proxy_timer_->Reset(options_.proxy_enable);
}

base::Task<void> MainLoop::Run() {
  idle_timer_->Reset(options_.heartbeat);
  for (;;) {
    base::RecvCase<std::string> status(*queues_.status);
    base::RecvCase<bool> proxy_timer(proxy_timer_->Fired());
    base::RecvCase<bool> idle(idle_timer_->Fired());
    size_t fired = co_await base::Select(status, proxy_timer, idle);
    switch (fired) {
      case 0:
        // A closed queue delivers no value, so this test has to come before the dereference.
        if (status.closed()) co_return;
        co_await onStatus(*status.value);
        break;
      case 1:
        co_await onProxyTimer();
        break;
      default:
        log::Info("main heartbeat");
        break;
    }
    // Every event, the heartbeat included, postpones the next heartbeat by a full period.
    idle_timer_->Reset(options_.heartbeat);
  }
}

base::Task<void> MainLoop::onStatus(const std::string& word) {
  if (word == "Resync") {
    base::Queue<std::string>* control = queues_.topology_control;
    bool sent = false;
    if (control != nullptr) {
      std::string request = "Resync";
      // The loop waits here until topology takes the word. A null queue leaves sent false, as a
      // failed send does, and both end in the warning.
      sent = co_await control->Send(std::move(request));
    }
    if (!sent) log::Warn("topology is not running: Resync not forwarded");
    co_return;
  }
  if (word == "ResyncDone") co_return;
  if (word == "Connection Try 3" || word == "SecurityEndTransaction") {
    if (proxy_enabled_) co_return;
    // Interception is set up before the signal goes out, so the proxy does not begin to listen
    // ahead of it.
    co_await enableProxy();
    log::Info("Stavik client status {}: enabling proxy listen", word);
    co_await queues_.enable_listen->Send(true);
    // Also drops an expiry that arrived during the waits above.
    proxy_timer_->Stop();
    proxy_enabled_ = true;
    co_return;
  }
  // Other tries, such as "Connection Try 1", are expected and need no action; returning here keeps
  // them out of the error log.
  if (word.size() >= kConnectionTryMinLength && word.starts_with(kConnectionTry)) co_return;
  log::Error("unknown message={} received on stavikClientStatusChan", word);
}

base::Task<void> MainLoop::onProxyTimer() {
  if (proxy_enabled_) co_return;
  log::Info("timer fired to enable proxy listen");
  co_await enableProxy();
  co_await queues_.enable_listen->Send(true);
  proxy_enabled_ = true;
}

base::Task<void> MainLoop::enableProxy() {
  // One non-empty list is enough to count as already installed; then neither the set-up nor the
  // watcher is started again.
  if (!interception_.CurrentCIDRs().empty() || !interception_.CurrentExceptions().empty()) {
    co_return;
  }
  co_await interception_.SetupCIDRs();
  co_await interception_.EnhanceTollgateCIDRsExceptions();
  // The watcher runs on its own and captures this reference instead of the loop, so it is the
  // Interception object that has to outlive it.
  Interception& interception = interception_;
  auto ex = co_await asio::this_coro::executor;
  base::Spawn(ex, "WatchServiceUpdates", [&interception]() -> base::Task<void> {
    co_await interception.WatchServiceUpdates();
  });
}

}  // namespace tollgate::agent
