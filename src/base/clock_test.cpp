/*
 * Drives coroutines by hand: a poll runs them up to their wait, then the clock or a queue is
 * touched, and another poll runs whatever woke. The last test leaves that loop to RunSimulated.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/clock_testing.h"
#include "base/queue.h"

namespace tollgate::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, TimersFireOnlyWhenTimeIsMovedAndInDeadlineOrder) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::string> woke;
  // "late" is spawned first, so waking in spawn order would fail the test.
  for (auto [name, d] : {std::pair{"late", 30ms}, std::pair{"early", 10ms}}) {
    Spawn(io.get_executor(), name, [&, name, d]() -> Task<void> {
      co_await Sleep(d, &clock);
      woke.push_back(name);
    });
  }
  io.poll();
  EXPECT_EQ(clock.Armed(), 2u);
  EXPECT_EQ(clock.NextIn(), 10ms);
  clock.Advance(9ms);
  io.poll();
  EXPECT_TRUE(woke.empty());
  // 9 ms + 25 ms = 34 ms, past both the 10 ms and 30 ms deadlines.
  clock.Advance(25ms);  // both due: the earlier wakes first
  io.poll();
  EXPECT_EQ(woke, (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(ManualClockTest, ACaseThatWinsTheSelectDisarmsTheTimer) {
  asio::io_context io;
  ManualClock clock;
  Queue<int> q(1);
  // 9 is no case's index, so a Select that never finished would show; the receive, listed second,
  // gives 1.
  size_t fired = 9;
  Spawn(io.get_executor(), "select", [&]() -> Task<void> {
    After timeout(1s, &clock);
    RecvCase r(q);
    fired = co_await Select(timeout, r);
  });
  io.poll();
  EXPECT_EQ(clock.Armed(), 1u);
  q.TrySend(5);
  io.poll();
  EXPECT_EQ(fired, 1u);
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(ManualClockTest, RunSimulatedJumpsOverIdleTime) {
  asio::io_context io;
  ManualClock clock;
  const auto start = clock.Now();
  int ticks = 0;
  // The task never ends by itself; the run stops at the third tick, before time can jump again,
  // which makes the elapsed time exactly 3h.
  Spawn(io.get_executor(), "ticker", [&]() -> Task<void> {
    for (;;) {
      co_await Sleep(1h, &clock);
      ++ticks;
    }
  });
  ASSERT_TRUE(testing::RunSimulated(io, clock, [&] { return ticks == 3; }));
  EXPECT_EQ(clock.Now() - start, 3h);
}

}  // namespace
}  // namespace tollgate::base
