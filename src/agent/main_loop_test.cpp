#include "agent/main_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(10);

// Time that moves only when a test says so. Every timer the loop makes is registered under its
// name; Advance delivers the expiries that fall due, in deadline order.
class ManualClock {
 public:
  class Timer : public LoopTimer {
   public:
    explicit Timer(ManualClock& clock) : clock_(clock) {}
    void Reset(std::chrono::nanoseconds d) override {
      std::lock_guard lock(clock_.mu_);
      fired_.Drain();
      deadline_ = clock_.now_ + d;
      ++resets_;
      clock_.changed_.notify_all();
    }
    void Stop() override {
      std::lock_guard lock(clock_.mu_);
      fired_.Drain();
      deadline_.reset();
      clock_.changed_.notify_all();
    }
    base::Queue<bool>& Fired() override { return fired_; }

   private:
    friend class ManualClock;
    ManualClock& clock_;
    base::Queue<bool> fired_{1};
    std::optional<std::chrono::nanoseconds> deadline_;
    int resets_ = 0;
  };

  LoopTimerFactory Factory() {
    return [this](std::string_view name) -> std::unique_ptr<LoopTimer> {
      auto t = std::make_unique<Timer>(*this);
      std::lock_guard lock(mu_);
      timers_[std::string(name)] = t.get();
      return t;
    };
  }

  // Moves time on by `d`; returns the names of the timers that fired.
  std::vector<std::string> Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    std::vector<std::pair<std::chrono::nanoseconds, std::string>> due;
    for (auto& [name, t] : timers_) {
      if (t->deadline_ && *t->deadline_ <= now_) due.emplace_back(*t->deadline_, name);
    }
    std::sort(due.begin(), due.end());
    std::vector<std::string> out;
    for (auto& [_, name] : due) {
      Timer* t = timers_[name];
      t->deadline_.reset();
      t->fired_.TrySend(true);
      out.push_back(name);
    }
    return out;
  }

  // Time left on a timer; nothing when it is not armed.
  std::optional<std::chrono::nanoseconds> Left(const std::string& name) {
    std::lock_guard lock(mu_);
    Timer* t = timers_.at(name);
    if (!t->deadline_) return std::nullopt;
    return *t->deadline_ - now_;
  }

  // Waits until the heartbeat timer has been armed `n` times in all: the loop arms it once on
  // entry and once after each event, so this is how a test knows an event was fully handled.
  void WaitPasses(int n) {
    std::unique_lock lock(mu_);
    bool ok = changed_.wait_for(lock, kWait, [&] {
      auto it = timers_.find("heartbeat");
      return it != timers_.end() && it->second->resets_ >= n;
    });
    ASSERT_TRUE(ok) << "the loop did not finish pass " << n;
  }
  int Passes() {
    std::lock_guard lock(mu_);
    return timers_.at("heartbeat")->resets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::nanoseconds now_{0};
  std::map<std::string, Timer*> timers_;
};

class FakeInterception : public Interception {
 public:
  std::vector<std::string> CurrentCIDRs() override { return cidrs; }
  std::vector<std::string> CurrentExceptions() override { return exceptions; }
  base::Task<void> SetupCIDRs() override {
    record("SetupCIDRs");
    co_return;
  }
  base::Task<void> EnhanceTollgateCIDRsExceptions() override {
    record("EnhanceTollgateCIDRsExceptions");
    co_return;
  }
  base::Task<void> WatchServiceUpdates() override {
    record("WatchServiceUpdates");
    co_return;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::vector<std::string> cidrs;
  std::vector<std::string> exceptions;

 private:
  void record(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

const std::vector<std::string> kInstalled = {"SetupCIDRs", "EnhanceTollgateCIDRsExceptions",
                                             "WatchServiceUpdates"};

// One loop on its own io_context thread, driven from the test thread.
class LoopHarness {
 public:
  explicit LoopHarness(MainLoopOptions options = {}, bool with_topology = true)
      : loop_(MainLoopQueues{&status, with_topology ? &topology : nullptr, &enable_listen},
              interception, options, clock.Factory()) {
    asio::co_spawn(io_, loop_.Run(), [this](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended_ = true;
    });
    thread_ = std::thread([this] { io_.run(); });
    clock.WaitPasses(1);
  }
  ~LoopHarness() {
    status.Close();
    topology.Close();
    thread_.join();
    EXPECT_TRUE(ended_) << "the loop did not end when its status queue closed";
  }

  // Hands one status word to the loop and waits until it has been handled.
  void Status(const std::string& word) {
    int before = clock.Passes();
    ASSERT_TRUE(status.SendBlocking(word));
    clock.WaitPasses(before + 1);
  }
  // Moves time on and waits until the loop has handled every timer that fired.
  std::vector<std::string> Advance(std::chrono::nanoseconds d) {
    int before = clock.Passes();
    auto fired = clock.Advance(d);
    clock.WaitPasses(before + static_cast<int>(fired.size()));
    return fired;
  }

  ManualClock clock;
  FakeInterception interception;
  base::Queue<std::string> status{0};
  base::Queue<std::string> topology{0};
  base::Queue<bool> enable_listen{1};

 private:
  asio::io_context io_{1};
  MainLoop loop_;
  std::thread thread_;
  bool ended_ = false;
};

std::vector<std::string> loopLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("proxy listen") != std::string::npos || l.find("heartbeat") != std::string::npos ||
        l.find("stavikClientStatusChan") != std::string::npos ||
        l.find("topology") != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

struct StatusCase {
  const char* name;
  std::vector<std::string> words;
  int enabled_by;  // index of the word that lets the proxy listen; -1: none does
  std::vector<std::string> lines;
};

TEST(MainLoopTest, StatusWords) {
  const std::vector<StatusCase> cases = {
      {"first transaction",
       {"SecurityEndTransaction"},
       0,
       {"INFO Stavik client status SecurityEndTransaction: enabling proxy listen"}},
      {"Stavik unreachable: try 3 enables, 2 and later tries do not",
       {"Connection Try 2", "Connection Try 3", "Connection Try 4", "Connection Try 12"},
       1,
       {"INFO Stavik client status Connection Try 3: enabling proxy listen"}},
      {"once only",
       {"ResyncDone", "Connection Try 3", "SecurityEndTransaction", "Connection Try 3"},
       1,
       {"INFO Stavik client status Connection Try 3: enabling proxy listen"}},
      {"same length as try 3, or no number at all", {"Connection Try 9", "Connection Try"}, -1, {}},
      {"short, misspelt or padded words are unknown",
       {"Connection Tr", "", "resync", "Connection try 3", "SecurityEndTransaction "},
       -1,
       {"EROR unknown message=Connection Tr received on stavikClientStatusChan",
        "EROR unknown message= received on stavikClientStatusChan",
        "EROR unknown message=resync received on stavikClientStatusChan",
        "EROR unknown message=Connection try 3 received on stavikClientStatusChan",
        "EROR unknown message=SecurityEndTransaction  received on stavikClientStatusChan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    {
      LoopHarness h;
      for (size_t i = 0; i < c.words.size(); ++i) {
        h.Status(c.words[i]);
        bool enabled = c.enabled_by >= 0 && static_cast<int>(i) >= c.enabled_by;
        EXPECT_EQ(h.enable_listen.size(), enabled ? 1u : 0u) << "after " << c.words[i];
        EXPECT_EQ(h.interception.Calls(), enabled ? kInstalled : std::vector<std::string>{});
        // A status word that enables the proxy stops the timer for good.
        EXPECT_EQ(h.clock.Left("proxy_enable").has_value(), !enabled);
      }
    }
    EXPECT_EQ(loopLines(logs.Lines()), c.lines);
  }
}

TEST(MainLoopTest, TimerEnablesTheProxyOnceWhenNoStatusWordDid) {
  testsupport::LogCapture logs;
  {
    LoopHarness h;
    EXPECT_THAT(h.Advance(419s), IsEmpty());
    EXPECT_EQ(h.enable_listen.size(), 0u);
    EXPECT_THAT(h.Advance(1s), ElementsAre("proxy_enable"));
    EXPECT_EQ(h.enable_listen.size(), 1u);
    EXPECT_EQ(h.interception.Calls(), kInstalled);
    EXPECT_EQ(h.clock.Left("heartbeat"), std::chrono::nanoseconds(900s));
    h.Status("SecurityEndTransaction");
    h.Status("Connection Try 3");
    EXPECT_THAT(h.Advance(10h), ElementsAre("heartbeat"));
    EXPECT_EQ(h.enable_listen.TryReceive(), true);
    EXPECT_EQ(h.enable_listen.size(), 0u);
    EXPECT_EQ(h.interception.Calls(), kInstalled);
  }
  EXPECT_THAT(loopLines(logs.Lines()),
              ElementsAre("INFO timer fired to enable proxy listen", "INFO main heartbeat"));
}

TEST(MainLoopTest, FirstTransactionBeforeTheTimerMeansTheTimerNeverFires) {
  testsupport::LogCapture logs;
  {
    LoopHarness h;
    h.Advance(200s);
    h.Status("SecurityEndTransaction");
    EXPECT_EQ(h.clock.Left("proxy_enable"), std::nullopt);
    EXPECT_THAT(h.Advance(890s), IsEmpty());
    EXPECT_EQ(h.enable_listen.size(), 1u);
  }
  EXPECT_THAT(
      loopLines(logs.Lines()),
      ElementsAre("INFO Stavik client status SecurityEndTransaction: enabling proxy listen"));
}

TEST(MainLoopTest, InstalledInterceptionIsLeftAloneAndTheProxyStillListens) {
  struct Row {
    std::vector<std::string> cidrs, exceptions;
  };
  for (const Row& row : {Row{{"10.0.0.0/8"}, {}}, Row{{}, {"192.0.2.1/32 --dport 443"}}}) {
    LoopHarness h;
    h.interception.cidrs = row.cidrs;
    h.interception.exceptions = row.exceptions;
    h.Status("SecurityEndTransaction");
    EXPECT_EQ(h.enable_listen.size(), 1u);
    EXPECT_THAT(h.interception.Calls(), IsEmpty());
  }
}

TEST(MainLoopTest, HeartbeatAfterAFullIdlePeriodAndEveryEventPostponesIt) {
  testsupport::LogCapture logs;
  {
    LoopHarness h(MainLoopOptions{.proxy_enable = 100h, .heartbeat = 900s});
    EXPECT_THAT(h.Advance(899s), IsEmpty());
    EXPECT_THAT(h.Advance(1s), ElementsAre("heartbeat"));
    // Exactly one per idle period: the heartbeat re-arms the timer for a full period.
    EXPECT_EQ(h.clock.Left("heartbeat"), std::chrono::nanoseconds(900s));
    EXPECT_THAT(h.Advance(600s), IsEmpty());
    for (const char* word : {"ResyncDone", "Connection Try 2", "bogus"}) {
      h.Status(word);
      EXPECT_EQ(h.clock.Left("heartbeat"), std::chrono::nanoseconds(900s)) << word;
      EXPECT_THAT(h.Advance(600s), IsEmpty());
    }
    EXPECT_THAT(h.Advance(300s), ElementsAre("heartbeat"));
  }
  auto lines = loopLines(logs.Lines());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO main heartbeat"), 2);
}

TEST(MainLoopTest, ResyncGoesToTopologyWhileItRuns) {
  testsupport::LogCapture logs;
  {
    LoopHarness h;
    std::optional<std::string> got;
    std::thread topology([&] { got = h.topology.ReceiveBlocking(); });
    h.Status("Resync");
    topology.join();
    EXPECT_EQ(got, "Resync");
    EXPECT_EQ(h.enable_listen.size(), 0u);
  }
  EXPECT_THAT(loopLines(logs.Lines()), IsEmpty());
}

TEST(MainLoopTest, ResyncNeverWaitsForATopologyThatIsNotRunning) {
  enum class Topology { kNeverStarted, kEnded, kEndsWhileTheLoopWaits };
  for (Topology t : {Topology::kNeverStarted, Topology::kEnded, Topology::kEndsWhileTheLoopWaits}) {
    SCOPED_TRACE(static_cast<int>(t));
    testsupport::LogCapture logs;
    {
      LoopHarness h({}, t != Topology::kNeverStarted);
      if (t == Topology::kEnded) h.topology.Close();
      if (t == Topology::kEndsWhileTheLoopWaits) {
        int before = h.clock.Passes();
        ASSERT_TRUE(h.status.SendBlocking("Resync"));
        h.topology.Close();
        h.clock.WaitPasses(before + 1);
      } else {
        h.Status("Resync");
      }
      // The loop goes on serving status words.
      h.Status("Connection Try 3");
      EXPECT_EQ(h.enable_listen.size(), 1u);
    }
    EXPECT_THAT(loopLines(logs.Lines()),
                ElementsAre("WARN topology is not running: Resync not forwarded",
                            "INFO Stavik client status Connection Try 3: enabling proxy listen"));
  }
}

TEST(MainLoopTest, SteadyTimersFireOnceAndDropStaleExpiries) {
  // The context runs on this thread until nothing is armed: every expiry has then come (or was
  // cancelled), so what the queue holds is final.
  asio::io_context io;
  auto settle = [&] {
    io.restart();
    io.run();
  };
  auto timer = SteadyLoopTimers(io.get_executor())("heartbeat");
  timer->Reset(5ms);
  settle();
  EXPECT_EQ(timer->Fired().size(), 1u);
  // Re-arming drops an expiry nobody took.
  timer->Reset(1h);
  EXPECT_EQ(timer->Fired().size(), 0u);
  // A stopped timer stays silent.
  timer->Reset(100ms);
  timer->Stop();
  settle();
  EXPECT_EQ(timer->Fired().size(), 0u);
  // An expiry already on its way when the timer is stopped is dropped: both timers are due
  // when the context looks, and the earlier one's handler, which stops the loop timer, runs
  // first.
  asio::steady_timer stopper(io);
  stopper.expires_at(Clock::now() - 1s);
  timer->Reset(0ns);
  stopper.async_wait([&](const boost::system::error_code&) { timer->Stop(); });
  settle();
  EXPECT_EQ(timer->Fired().size(), 0u);
  timer->Reset(5ms);
  settle();
  EXPECT_EQ(timer->Fired().size(), 1u);
}

}  // namespace
}  // namespace tollgate::agent
