/*
 * Runs the breaker against a fake runner and compares the iptables command lines it records. Two
 * clocks are steered separately: FakeClock stamps the failures and so moves the counting window,
 * while the ManualClock of RunIoSimulated drives the open time and the removal retries. Tests that
 * compare rule changes clear the record after NewBreaker, to leave out the set-up commands. The
 * answer functions tell operations apart by argv[4], the word after "iptables -w -t filter".
 */
#include "netfilter/breaker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/queue.h"
#include "netfilter/testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::netfilter {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Exit;
using testsupport::LogCapture;
using testing::RunIoSimulated;
using testing::UseFakeRunner;
using testsupport::RunIo;
using Executor = boost::asio::any_io_executor;

constexpr const char* kReject =
    "iptables -w -t filter -A ORWICK_BREAKER -p tcp -m conntrack --ctorigdst 10.1.2.3 "
    "--ctorigdstport 443 -j REJECT --reject-with tcp-reset";
constexpr const char* kUnblock =
    "iptables -w -t filter -D ORWICK_BREAKER -p tcp -m conntrack --ctorigdst 10.1.2.3 "
    "--ctorigdstport 443 -j REJECT --reject-with tcp-reset";

// A clock the test moves by hand.
struct FakeClock {
  // Shared, because the breaker keeps its own copy of the function from Fn: through the pointer it
  // sees each later Advance.
  std::shared_ptr<BreakerClock::time_point> t =
      std::make_shared<BreakerClock::time_point>(BreakerClock::now());
  std::function<BreakerClock::time_point()> Fn() const {
    return [t = t] { return *t; };
  }
  void Advance(std::chrono::nanoseconds d) const { *t += d; }
};

// The limit of 10 failures within 60 s keeps its default; only the open time shrinks from 30 s, so
// that close timers on the real clock end soon.
Config shortOpen(std::chrono::milliseconds open = 50ms) {
  Config c;
  c.OpenDuration = open;
  return c;
}

// Fails `n` times and returns each call's open flag.
base::Task<std::vector<bool>> failTimes(Breaker& b, std::string address, int n) {
  std::vector<bool> out;
  for (int i = 0; i < n; ++i) {
    auto r = co_await b.Failed(address);
    EXPECT_TRUE(r) << r.error().message();
    // An error is recorded as not open, besides failing the test.
    out.push_back(r && *r);
  }
  co_return out;
}

TEST(BreakerTest, RefusedConfigurationsRunNothing) {
  UseFakeRunner fake;
  LogCapture logs;
  struct Case {
    std::function<void(Config&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Config& c) { c.MaxFailures = 0; }, "invalid MaxFailures 0 <= 0"},
      {[](Config& c) { c.MaxFailures = -3; }, "invalid MaxFailures -3 <= 0"},
      {[](Config& c) { c.OzkChain = ""; }, "empty string"},
      {[](Config& c) { c.Mark = ""; }, "empty string"},
      {[](Config& c) { c.MaxFailureInterval = 0s; }, "uninitialized duration"},
      {[](Config& c) { c.OpenDuration = 0s; }, "uninitialized duration"},
  };
  // Each case starts from the valid defaults and spoils one field, so the message can come from
  // that field alone.
  for (const auto& c : cases) {
    RunIo([&](Executor ex) -> base::Task<void> {
      Config config;
      c.change(config);
      auto made = co_await Breaker::NewBreaker(ex, config);
      EXPECT_EQ(made.breaker, nullptr);
      // The plain ASSERT macros leave with a return statement, which a coroutine does not allow.
      CO_ASSERT_TRUE(!(made.status));
      EXPECT_EQ(made.status.error().message(), c.error);
    });
  }
  EXPECT_TRUE(fake.runner->Texts().empty());
  EXPECT_THAT(logs.Messages(), Contains("Invalid configuration: invalid MaxFailures 0 <= 0"));
}

TEST(BreakerTest, NewBreakerReplacesWhatAnEarlierOneLeft) {
  UseFakeRunner fake;
  int hooks_left = 2;
  fake.runner->SetAnswer([&](const base::Command& c) {
    // The count is compared before it drops: 2 and 1 answer success, 0 answers failure. Two
    // leftover hooks therefore give three deletions, the last ending the loop.
    if (c.argv[4] == "-D") return Exit(hooks_left-- > 0 ? 0 : 1);
    return Exit(0);
  });
  RunIo([&](Executor ex) -> base::Task<void> {
    Config config;
    auto made = co_await Breaker::NewBreaker(ex, config);
    EXPECT_NE(made.breaker, nullptr);
    EXPECT_TRUE(made.status);
  });
  const std::string unhook =
      "iptables -w -t filter -D ORWICK_INPUT -p tcp -m connmark ! --mark 0x40000000/0x40000000 "
      "-j ORWICK_BREAKER";
  // The old chain is emptied before it is deleted, since iptables refuses to delete one that holds
  // rules, and the new hook comes last because its target must exist.
  EXPECT_THAT(fake.runner->Texts(),
              ElementsAre(unhook, unhook, unhook, "iptables -w -t filter -n -L ORWICK_BREAKER",
                          "iptables -w -t filter -F ORWICK_BREAKER",
                          "iptables -w -t filter -X ORWICK_BREAKER",
                          "iptables -w -t filter -N ORWICK_BREAKER",
                          "iptables -w -t filter -A ORWICK_INPUT -p tcp -m connmark ! --mark "
                          "0x40000000/0x40000000 -j ORWICK_BREAKER"));
}

TEST(BreakerTest, SetUpFailuresReturnTheBreakerWithTheError) {
  struct Case {
    std::string failing;
    std::string error;
    std::string log;
  };
  // The two failures report differently: for the chain the program's output is part of the error,
  // for the hook the error has only the exit status and the output goes to the log.
  const std::vector<Case> cases = {
      {"-N", "exit status 1: exists\n",
       "Failed to create filter chain ORWICK_BREAKER: exit status 1: exists\n"},
      {"-A", "exit status 1",
       "Failed to add input chain rule for mark 0x40000000/0x40000000 custom chain "
       "ORWICK_BREAKER: exists\n"},
  };
  for (const auto& c : cases) {
    UseFakeRunner fake;
    fake.runner->SetAnswer([&](const base::Command& cmd) {
      if (cmd.argv[4] == c.failing) return Exit(1, "exists\n");
      // Deletions have to fail here, or the unhook loop would run on to its repeat limit.
      return Exit(cmd.argv[4] == "-D" ? 1 : 0);
    });
    LogCapture logs;
    RunIo([&](Executor ex) -> base::Task<void> {
      Config config;
      auto made = co_await Breaker::NewBreaker(ex, config);
      EXPECT_NE(made.breaker, nullptr);
      CO_ASSERT_TRUE(!(made.status));
      EXPECT_EQ(made.status.error().message(), c.error);
    });
    EXPECT_THAT(logs.Messages(), Contains(c.log));
  }
}

TEST(BreakerTest, TenFailuresOpenTheCircuitUntilTheOpenTimeEnds) {
  UseFakeRunner fake;
  RunIoSimulated([&](Executor ex, base::ManualClock& timers) -> base::Task<void> {
    BreakerOptions options;
    options.timers = &timers;
    auto made = co_await Breaker::NewBreaker(ex, shortOpen(100ms), options);
    auto& b = *made.breaker;
    fake.runner->Clear();

    auto opened = co_await failTimes(b, "10.1.2.3:443", 10);
    // Only the tenth call reaches the limit of 10, so exactly one flag is true.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), true), 1);
    EXPECT_TRUE(opened.back());
    EXPECT_THAT(fake.runner->Texts(), ElementsAre(kReject));
    EXPECT_TRUE(b.IsOpen("10.1.2.3:443"));

    // While open, failures are counted and change nothing.
    EXPECT_THAT(co_await failTimes(b, "10.1.2.3:443", 1), ElementsAre(true));
    EXPECT_EQ(fake.runner->Texts().size(), 1u);

    // The circuit opens for 100 ms: at 99 ms it must still be open, at 101 ms the timer has fired.
    co_await base::Sleep(99ms, &timers);
    EXPECT_TRUE(b.IsOpen("10.1.2.3:443"));
    co_await base::Sleep(2ms, &timers);
    EXPECT_THAT(fake.runner->Texts(), ElementsAre(kReject, kUnblock));
    EXPECT_FALSE(b.IsOpen("10.1.2.3:443"));
    EXPECT_EQ(b.Records(), 0u);

    // The next failure counts as the first.
    auto again = co_await failTimes(b, "10.1.2.3:443", 9);
    // Nine stay below the limit only because closing dropped the earlier eleven records; had those
    // survived, the first call would have opened the circuit again.
    EXPECT_EQ(std::count(again.begin(), again.end(), true), 0);
  });
}

TEST(BreakerTest, OnlyFailuresWithinTheWindowCount) {
  UseFakeRunner fake;
  FakeClock clock;
  RunIo([&](Executor ex) -> base::Task<void> {
    BreakerOptions options;
    options.now = clock.Fn();
    auto made = co_await Breaker::NewBreaker(ex, shortOpen(), options);
    auto& b = *made.breaker;
    fake.runner->Clear();

    (void)co_await failTimes(b, "10.1.2.3:443", 1);
    // One second more than the window, so the first failure is dropped and the next nine count as
    // nine, not ten.
    clock.Advance(61s);
    auto nine = co_await failTimes(b, "10.1.2.3:443", 9);
    EXPECT_FALSE(nine.back());  // the first failure left the window: the count is nine
    EXPECT_TRUE(fake.runner->Texts().empty());

    // The boundary counts as within: ten failures spanning exactly the window open it.
    clock.Advance(60s);
    (void)co_await failTimes(b, "10.9.9.9:80", 9);
    // The nine failures are now exactly 60 s old, which the strict comparison keeps; with the next
    // call the count is ten.
    clock.Advance(60s);
    auto tenth = co_await b.Failed("10.9.9.9:80");
    EXPECT_TRUE(tenth && *tenth);
    co_await b.SetClosed("10.9.9.9:80");
  });
}

TEST(BreakerTest, AddressesAreCountedSeparately) {
  UseFakeRunner fake;
  RunIo([&](Executor ex) -> base::Task<void> {
    auto made = co_await Breaker::NewBreaker(ex, shortOpen());
    auto& b = *made.breaker;
    // Five and four failures on port 443 and five on 8443 stay below ten each, though together
    // they are fourteen: counting by IP alone would have opened a circuit. One more on 443 then
    // makes ten.
    auto a = co_await failTimes(b, "10.1.2.3:443", 5);
    auto c = co_await failTimes(b, "10.1.2.3:8443", 5);
    auto d = co_await failTimes(b, "10.1.2.3:443", 4);
    EXPECT_FALSE(a.back() || c.back() || d.back());
    EXPECT_EQ(b.Records(), 2u);
    EXPECT_THAT(co_await failTimes(b, "10.1.2.3:443", 1), ElementsAre(true));
    EXPECT_FALSE(b.IsOpen("10.1.2.3:8443"));
  });
}

TEST(BreakerTest, VisibilityOnlyCountsButNeverTouchesTheFilter) {
  UseFakeRunner fake;
  RunIo([&](Executor ex) -> base::Task<void> {
    BreakerOptions options;
    options.visibility_only = true;
    auto made = co_await Breaker::NewBreaker(ex, shortOpen(), options);
    CO_ASSERT_TRUE(made.status);
    auto& b = *made.breaker;
    auto opened = co_await failTimes(b, "10.1.2.3:443", 11);
    // The tenth and the eleventh failure both report true, as no open circuit is recorded and each
    // call compares the count with the limit anew.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), true), 2);
    EXPECT_FALSE(b.IsOpen("10.1.2.3:443"));
    EXPECT_TRUE(co_await b.SetClosed("10.1.2.3:443"));
    co_await b.Destroy();
  });
  EXPECT_TRUE(fake.runner->Texts().empty());
}

// The circuit reports open only once its rule is in place; the next failure tries again.
TEST(BreakerTest, FailedInstallLeavesTheCircuitClosed) {
  UseFakeRunner fake;
  LogCapture logs;
  RunIo([&](Executor ex) -> base::Task<void> {
    auto made = co_await Breaker::NewBreaker(ex, shortOpen());
    auto& b = *made.breaker;
    fake.runner->Clear();
    fake.runner->SetAnswer([](const base::Command&) { return Exit(4, "locked\n"); });
    (void)co_await failTimes(b, "10.1.2.3:443", 9);
    // The tenth failure reaches the limit and tries to install the rule, so the command's error
    // comes back to the caller.
    auto tenth = co_await b.Failed("10.1.2.3:443");
    CO_ASSERT_TRUE(!(tenth));
    EXPECT_EQ(tenth.error().message(), "exit status 4");
    EXPECT_FALSE(b.IsOpen("10.1.2.3:443"));

    fake.runner->SetAnswer(nullptr);
    // The ten failures are still on record, so this single call is over the limit and installs at
    // once. The refused attempt and this one make the two commands expected below.
    auto eleventh = co_await b.Failed("10.1.2.3:443");
    EXPECT_TRUE(eleventh && *eleventh);
    EXPECT_THAT(fake.runner->Texts(), ElementsAre(kReject, kReject));
    co_await b.SetClosed("10.1.2.3:443");
  });
  EXPECT_THAT(logs.Messages(), Contains("Failed to block 10.1.2.3:443: locked\n"));
}

TEST(BreakerTest, UnsplittableAddressIsAnError) {
  UseFakeRunner fake;
  LogCapture logs;
  RunIo([&](Executor ex) -> base::Task<void> {
    Config config = shortOpen();
    // With a limit of 1 the first failure already goes on to install the rule, the step where the
    // address is split; below the limit it would merely be counted.
    config.MaxFailures = 1;
    auto made = co_await Breaker::NewBreaker(ex, config);
    fake.runner->Clear();
    auto r = co_await made.breaker->Failed("10.1.2.3");
    CO_ASSERT_TRUE(!(r));
    EXPECT_EQ(r.error().message(), "address 10.1.2.3: missing port in address");
    // No circuit was ever opened for this address, yet the call fails, because SetClosed splits it
    // before looking it up.
    EXPECT_FALSE(co_await made.breaker->SetClosed("10.1.2.3"));
  });
  EXPECT_TRUE(fake.runner->Texts().empty());
  EXPECT_THAT(logs.Messages(), Contains("Failed to split ip:port 10.1.2.3"));
}

// A failed timed removal is retried while the rule is still there, and given up once the rule
// is found gone.
TEST(BreakerTest, FailedTimedRemovalIsRetried) {
  struct Case {
    int check_status;  // of "iptables -C" after the failed removal
    int removals;      // removal attempts before the circuit closes
  };
  // If the check finds the rule, the removal is tried a second time; if the check exits with 1,
  // the circuit closes after the first attempt.
  for (const auto& c : std::vector<Case>{{0, 2}, {1, 1}}) {
    UseFakeRunner fake;
    LogCapture logs;
    // Atomic because the answer function runs on the worker's thread while the test reads the
    // count on its own.
    std::atomic<int> removals = 0;
    fake.runner->SetAnswer([&](const base::Command& cmd) {
      if (cmd.Text() == kUnblock) return Exit(++removals == 1 ? 1 : 0, "no\n");
      if (cmd.argv[4] == "-C") return Exit(c.check_status);
      return Exit(cmd.argv[4] == "-D" ? 1 : 0);
    });
    RunIoSimulated([&](Executor ex, base::ManualClock& timers) -> base::Task<void> {
      BreakerOptions options;
      options.close_retry = 20ms;
      options.timers = &timers;
      auto made = co_await Breaker::NewBreaker(ex, shortOpen(20ms), options);
      auto& b = *made.breaker;
      (void)co_await failTimes(b, "10.1.2.3:443", 10);
      // The first removal comes at 20 ms and the retry 20 ms later, at 40 ms, so 200 ms covers
      // both cases.
      co_await base::Sleep(200ms, &timers);
      EXPECT_FALSE(b.IsOpen("10.1.2.3:443"));
      EXPECT_EQ(b.Records(), 0u);
    });
    EXPECT_EQ(removals, c.removals);
    auto messages = logs.Messages();
    EXPECT_THAT(messages, Contains("Failed to remove 10.1.2.3:443 from ORWICK_BREAKER: no\n"));
    // This message comes from the timer, which sees an error only while the rule is still there; a
    // rule found gone counts as a successful close.
    if (c.check_status == 0) {
      EXPECT_THAT(messages, Contains("Failed to set to closed state 10.1.2.3:443: exit status 1"));
    }
  }
}

TEST(BreakerTest, EarlyCloseIsNotUndoneByTheOldTimer) {
  UseFakeRunner fake;
  RunIoSimulated([&](Executor ex, base::ManualClock& timers) -> base::Task<void> {
    BreakerOptions options;
    options.timers = &timers;
    auto made = co_await Breaker::NewBreaker(ex, shortOpen(500ms), options);
    auto& b = *made.breaker;
    fake.runner->Clear();
    (void)co_await failTimes(b, "10.1.2.3:443", 10);  // the first timer fires at 500 ms
    EXPECT_TRUE(co_await b.SetClosed("10.1.2.3:443"));
    EXPECT_TRUE(co_await b.SetClosed("10.1.2.3:443"));  // closed already: nothing to do
    co_await base::Sleep(250ms, &timers);
    (void)co_await failTimes(b, "10.1.2.3:443", 10);  // opens again until 750 ms
    co_await base::Sleep(375ms, &timers);               // past the first timer
    EXPECT_TRUE(b.IsOpen("10.1.2.3:443"));
    // The clock goes from 625 ms to 1125 ms, past the second timer at 750 ms.
    co_await base::Sleep(500ms, &timers);
    EXPECT_FALSE(b.IsOpen("10.1.2.3:443"));
  });
  // Four commands in all: neither the repeated SetClosed nor the first timer ran a removal of its
  // own.
  EXPECT_THAT(fake.runner->Texts(), ElementsAre(kReject, kUnblock, kReject, kUnblock));
}

TEST(BreakerTest, RecordsOfPassedWindowsArePruned) {
  UseFakeRunner fake;
  FakeClock clock;
  RunIo([&](Executor ex) -> base::Task<void> {
    BreakerOptions options;
    options.now = clock.Fn();
    auto made = co_await Breaker::NewBreaker(ex, shortOpen(), options);
    auto& b = *made.breaker;
    for (int i = 0; i < 200; ++i)
      (void)co_await b.Failed(fmt::format("10.0.{}.{}:80", i / 250, i % 250));
    EXPECT_EQ(b.Records(), 200u);
    // All 200 failures carry the same time, so 61 s later each is outside the 60 s window and a
    // sweep is due. The next call sweeps first and then adds its own record, the one that remains.
    clock.Advance(61s);
    (void)co_await b.Failed("10.9.9.9:80");
    EXPECT_EQ(b.Records(), 1u);
  });
}

// A rule change that takes long holds up neither the io thread nor other addresses' failures.
TEST(BreakerTest, SlowCommandDoesNotBlockTheCaller) {
  UseFakeRunner fake;
  std::promise<void> release;
  auto released = release.get_future().share();
  base::Queue<bool> entered(1);  // the tenth failure's rule change has begun
  fake.runner->SetAnswer([&](const base::Command& cmd) {
    if (cmd.Text() == kReject) {
      entered.TrySend(true);
      // The bound turns a deadlock into a failed test instead of a hang.
      if (released.wait_for(60s) != std::future_status::ready) return Exit(1, "still blocked");
    }
    // Only deleting the hook fails, which ends the unhook loop during set-up; deleting the reject
    // rule must succeed for the SetClosed at the end.
    const bool unhook = cmd.argv[4] == "-D" && cmd.argv[5] == "ORWICK_INPUT";
    return Exit(unhook ? 1 : 0);
  });
  RunIo([&](Executor ex) -> base::Task<void> {
    auto made = co_await Breaker::NewBreaker(ex, shortOpen());
    auto b = made.breaker;
    (void)co_await failTimes(*b, "10.1.2.3:443", 9);
    base::Queue<bool> tenth_done(1);
    // Spawned separately, so that this coroutine can go on while the tenth call is suspended. The
    // queue it refers to stays alive, because its result is received before this frame ends.
    boost::asio::co_spawn(
        ex,
        [b, &tenth_done]() -> base::Task<void> {
          auto r = co_await b->Failed("10.1.2.3:443");
          EXPECT_TRUE(r && *r) << (r ? "" : r.error().message());
          tenth_done.TrySend(true);
        },
        boost::asio::detached);
    // Without this wait the next failure might run before the rule change has begun and would
    // prove nothing.
    co_await entered.Receive();
    // While that change hangs, the same single io thread still serves other connections.
    auto other = co_await b->Failed("10.7.7.7:80");
    EXPECT_TRUE(other && !*other);
    // Shows that the other address was served while the tenth call was still pending; only then is
    // the command let go.
    EXPECT_FALSE(tenth_done.TryReceive());
    release.set_value();
    EXPECT_TRUE(co_await tenth_done.Receive());
    co_await b->SetClosed("10.1.2.3:443");
  });
}

}  // namespace
}  // namespace tollgate::netfilter
