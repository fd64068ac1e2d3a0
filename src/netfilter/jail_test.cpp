#include "netfilter/jail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "netfilter/testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::netfilter::jail_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using testsupport::LogCapture;
using testing::RunIoSimulated;
using testsupport::RunIo;
using Executor = boost::asio::any_io_executor;

const Rule kRule{"You have failed to handshake properly too many times", 10};

// Records what the jail told it, and on which thread.
class RecordingAction : public Action {
 public:
  base::Status WhenJailed(const std::string& name, Jail&) override {
    return record("jailed " + name);
  }
  base::Status WhenReleased(const std::string& name, Jail&) override {
    return record("released " + name);
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until n calls were made (the bound only ends a hang).
  std::vector<std::string> WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
    return calls_;
  }

  std::thread::id thread;
  std::function<void()> hold;  // run before recording

 private:
  base::Status record(std::string call) {
    if (hold) hold();
    std::lock_guard lock(mu_);
    thread = std::this_thread::get_id();
    calls_.push_back(std::move(call));
    cv_.notify_all();
    return base::Fail("action errors are dropped");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

TEST(JailTest, TenthInfractionJailsUntilTheSentenceEnds) {
  auto action = std::make_shared<RecordingAction>();
  LogCapture logs;
  RunIoSimulated([&](Executor ex, base::ManualClock& clock) -> base::Task<void> {
    auto jail = Jail::Make(ex, 100ms, action, &clock);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(jail->Infraction("192.0.2.7", kRule));
    EXPECT_TRUE(jail->HasInfraction("192.0.2.7"));
    EXPECT_FALSE(jail->IsJailed("192.0.2.7"));

    EXPECT_TRUE(jail->Infraction("192.0.2.7", kRule));
    EXPECT_TRUE(jail->IsJailed("192.0.2.7"));
    EXPECT_FALSE(jail->HasInfraction("192.0.2.7"));
    EXPECT_THAT(jail->JailInmates(), ElementsAre("192.0.2.7"));
    EXPECT_THAT(jail->GetSuspects(), IsEmpty());
    EXPECT_THAT(action->WaitCalls(1), ElementsAre("jailed 192.0.2.7"));

    auto refused = jail->Infraction("192.0.2.7", kRule);
    CO_ASSERT_TRUE(!(refused));
    EXPECT_EQ(refused.error().message(), "actor [192.0.2.7] is jailed");
    EXPECT_EQ(jail->NotInfraction("192.0.2.7", kRule).error().message(),
              "actor [192.0.2.7] is jailed");

    co_await base::Sleep(99ms, &clock);
    EXPECT_TRUE(jail->IsJailed("192.0.2.7"));
    co_await base::Sleep(1ms, &clock);
    EXPECT_THAT(action->WaitCalls(2), ElementsAre("jailed 192.0.2.7", "released 192.0.2.7"));
    EXPECT_FALSE(jail->IsJailed("192.0.2.7"));
    EXPECT_FALSE(jail->HasInfraction("192.0.2.7"));

    // Counted again from zero: one infraction makes a suspect, not an inmate.
    EXPECT_TRUE(jail->Infraction("192.0.2.7", kRule));
    EXPECT_TRUE(jail->HasInfraction("192.0.2.7"));
    EXPECT_FALSE(jail->IsJailed("192.0.2.7"));
  });
  EXPECT_THAT(logs.Messages(), IsSupersetOf({"The badactor Infraction for 192.0.2.7", "badactor apply",
                                         "badactor exceeded infractioncount", "badactor: Imprison",
                                         "badactor:action"}));
}

// A suspect is forgotten once its last infraction is a sentence time old; infractions closer
// together than that add up however long the series lasts.
TEST(JailTest, SuspectsAreForgottenASentenceTimeAfterTheirLastInfraction) {
  RunIoSimulated([&](Executor ex, base::ManualClock& clock) -> base::Task<void> {
    auto jail = Jail::Make(ex, 100ms, nullptr, &clock);
    const Rule rule{"", 3};
    (void)jail->Infraction("a", rule);
    (void)jail->Infraction("a", rule);
    co_await base::Sleep(99ms, &clock);
    EXPECT_TRUE(jail->HasInfraction("a"));
    co_await base::Sleep(1ms, &clock);
    EXPECT_FALSE(jail->HasInfraction("a"));
    EXPECT_THAT(jail->GetSuspects(), IsEmpty());
    (void)jail->Infraction("a", rule);  // counted from one again
    (void)jail->Infraction("a", rule);
    EXPECT_FALSE(jail->IsJailed("a"));

    jail->RemoveSuspect("a");
    for (int i = 0; i < 2; ++i) {
      (void)jail->Infraction("b", rule);
      co_await base::Sleep(90ms, &clock);
    }
    (void)jail->Infraction("b", rule);
    EXPECT_TRUE(jail->IsJailed("b"));
  });
}

// Every address that fails a handshake becomes a suspect, so the table has a bound: a new
// suspect in a full table pushes out the one whose last infraction is oldest.
TEST(JailTest, AFullSuspectTableDropsTheStalestSuspect) {
  RunIoSimulated([&](Executor ex, base::ManualClock& clock) -> base::Task<void> {
    auto jail = Jail::Make(ex, 1h, nullptr, &clock, 3);
    const Rule rule{"", 3};
    for (const char* name : {"a", "b", "c"}) {
      (void)jail->Infraction(name, rule);
      co_await base::Sleep(1ms, &clock);
    }
    (void)jail->Infraction("a", rule);  // now the freshest
    (void)jail->Infraction("d", rule);
    EXPECT_THAT(jail->GetSuspects(), ::testing::UnorderedElementsAre("a", "c", "d"));
    (void)jail->Infraction("a", rule);  // its count survived the eviction of b
    EXPECT_TRUE(jail->IsJailed("a"));
    // An inmate leaves the table, making room without an eviction.
    (void)jail->Infraction("e", rule);
    EXPECT_THAT(jail->GetSuspects(), ::testing::UnorderedElementsAre("c", "d", "e"));
  });
}

TEST(JailTest, LimitOfOneOrLessJailsAtTheFirstInfraction) {
  for (int64_t limit : {1, 0, -5}) {
    RunIo([&](Executor ex) -> base::Task<void> {
      auto jail = Jail::Make(ex, 10ms, nullptr);
      EXPECT_TRUE(jail->Infraction("198.51.100.1", Rule{"", limit}));
      EXPECT_TRUE(jail->IsJailed("198.51.100.1")) << limit;
      co_return;
    });
  }
}

TEST(JailTest, NotInfractionForgetsTheCount) {
  RunIo([&](Executor ex) -> base::Task<void> {
    auto jail = Jail::Make(ex, 10ms, nullptr);
    const Rule rule{"", 6};
    for (int i = 0; i < 5; ++i) (void)jail->Infraction("a", rule);
    EXPECT_TRUE(jail->NotInfraction("a", rule));
    EXPECT_FALSE(jail->HasInfraction("a"));
    for (int i = 0; i < 5; ++i) (void)jail->Infraction("a", rule);
    EXPECT_FALSE(jail->IsJailed("a"));  // five after the reset, not ten
    EXPECT_TRUE(jail->NotInfraction("never-seen", rule));

    jail->RemoveSuspect("a");
    EXPECT_FALSE(jail->HasInfraction("a"));
    co_return;
  });
}

TEST(JailTest, WithoutAnActionStillJailsAndReleases) {
  RunIoSimulated([&](Executor ex, base::ManualClock& clock) -> base::Task<void> {
    auto jail = Jail::Make(ex, 30ms, nullptr, &clock);
    (void)jail->Infraction("a", Rule{"", 1});
    EXPECT_TRUE(jail->IsJailed("a"));
    co_await base::Sleep(30ms, &clock);
    EXPECT_FALSE(jail->IsJailed("a"));
  });
}

// Released early and jailed again: the first sentence's timer must not cut the second short.
TEST(JailTest, EarlyReleaseKeepsALaterSentenceWhole) {
  auto action = std::make_shared<RecordingAction>();
  RunIoSimulated([&](Executor ex, base::ManualClock& clock) -> base::Task<void> {
    auto jail = Jail::Make(ex, 150ms, action, &clock);
    (void)jail->Infraction("a", Rule{"", 1});
    jail->Release("a");
    jail->Release("a");  // not an inmate: nothing
    co_await base::Sleep(100ms, &clock);
    (void)jail->Infraction("a", Rule{"", 1});
    co_await base::Sleep(100ms, &clock);  // the first timer has fired by now
    EXPECT_TRUE(jail->IsJailed("a"));
    co_await base::Sleep(50ms, &clock);
    EXPECT_FALSE(jail->IsJailed("a"));
  });
  EXPECT_THAT(action->WaitCalls(4),
              ElementsAre("jailed a", "released a", "jailed a", "released a"));
}

// An action that takes long (a stuck ipset) holds up neither the caller nor other infractions.
TEST(JailTest, ActionsRunOffTheCallersThread) {
  auto action = std::make_shared<RecordingAction>();
  std::promise<void> go;
  auto gate = go.get_future().share();
  action->hold = [gate] { gate.wait_for(60s); };
  RunIo([&](Executor ex) -> base::Task<void> {
    auto jail = Jail::Make(ex, 300ms, action);
    (void)jail->Infraction("a", Rule{"", 1});
    (void)jail->Infraction("b", Rule{"", 1});
    EXPECT_THAT(action->Calls(), IsEmpty());  // held actions: the infractions did not wait
    go.set_value();
    EXPECT_THAT(action->WaitCalls(2), ElementsAre("jailed a", "jailed b"));
    EXPECT_NE(action->thread, std::this_thread::get_id());
    jail->Release("a");
    jail->Release("b");
    co_return;
  });
}

}  // namespace
}  // namespace tollgate::netfilter::jail_test
