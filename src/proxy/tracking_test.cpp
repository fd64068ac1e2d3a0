#include "proxy/tracking.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/clock_testing.h"
#include "netfilter/ipset.h"
#include "netfilter/testing.h"
#include "support/log_capture.h"

namespace tollgate::proxy {
namespace {

using namespace std::chrono_literals;
namespace nft = netfilter::testing;
namespace asio = boost::asio;
using base::Task;

size_t CountContaining(const std::vector<std::string>& lines, std::string_view text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(DstTrack, RemovesAfterQuietDelayOnlyOnce) {
  nft::UseFakeRunner fake;
  testsupport::LogCapture logs;
  asio::io_context io;
  netfilter::ipsetMgr ipset;
  DstTrack track(io.get_executor(), 30ms, [&](const std::string& k) { ipsetCleanup(ipset, k); });

  EXPECT_EQ(track.Incr("10.1.2.3:443"), 1);
  EXPECT_EQ(*track.Decr("10.1.2.3:443"), 0);
  EXPECT_EQ(track.Incr("10.1.2.3:443"), 1);  // used again before the delay: kept
  io.run();
  io.restart();
  EXPECT_EQ(track.Count("10.1.2.3:443"), 1);
  EXPECT_TRUE(fake.runner->Commands().empty());

  EXPECT_EQ(*track.Decr("10.1.2.3:443"), 0);
  io.run();
  EXPECT_EQ(track.Count("10.1.2.3:443"), 0);
  EXPECT_FALSE(track.Decr("10.1.2.3:443"));
  auto texts = fake.runner->Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("del orwick 10.1.2.3,443 -exist"), std::string::npos) << texts[0];
  EXPECT_EQ(CountContaining(logs.Messages(), "removed 10.1.2.3:443 from orwick ipset"), 1u);
}

TEST(DstTrack, DecrNowAndUnknownKey) {
  nft::UseFakeRunner fake;
  asio::io_context io;
  std::vector<std::string> cleaned;
  DstTrack track(io.get_executor(), 1h, [&](const std::string& k) { cleaned.push_back(k); });
  auto r = track.Decr("1.1.1.1:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not found");
  track.Incr("1.1.1.1:1");
  EXPECT_EQ(*track.DecrNow("1.1.1.1:1"), 0);
  io.run();
  EXPECT_EQ(cleaned, std::vector<std::string>{"1.1.1.1:1"});
}

// Destinations that go idle over and over cost one queued removal per idle spell, served by one
// task; the delay counts from each destination's latest zero.
TEST(DstTrack, OneSweeperWaitsFromTheLatestZero) {
  asio::io_context io;
  base::ManualClock clock;
  std::vector<std::string> cleaned;
  DstTrack track(
      io.get_executor(), 45s, [&](const std::string& k) { cleaned.push_back(k); }, &clock);
  auto sweepers = [] {
    auto live = base::LiveTasks();
    return std::count(live.begin(), live.end(), "dsttrack removals");
  };
  // Tasks of other tests' tables, whose contexts went away before them, stay in the list.
  const auto left = sweepers();
  for (int i = 0; i < 100; ++i) {
    // The same destination touches zero with every connection.
    track.Incr("10.0.0.1:443");
    (void)track.Decr("10.0.0.1:443");
  }
  for (int i = 0; i < 50; ++i) {
    const std::string key = "10.0.1." + std::to_string(i) + ":443";
    track.Incr(key);
    (void)track.Decr(key);
  }
  EXPECT_EQ(track.PendingRemovals(), 51u);
  io.poll();
  EXPECT_EQ(sweepers(), left + 1);

  // 30 s on, the first destination is used and idle again: its removal waits for 45 s more.
  base::testing::RunSimulatedFor(io, clock, 30s);
  track.Incr("10.0.0.1:443");
  (void)track.Decr("10.0.0.1:443");
  base::testing::RunSimulatedFor(io, clock, 16s);
  EXPECT_EQ(cleaned.size(), 50u);
  EXPECT_EQ(track.Count("10.0.0.1:443"), 0);
  EXPECT_EQ(track.Size(), 1u);
  base::testing::RunSimulatedFor(io, clock, 30s);
  EXPECT_EQ(cleaned.size(), 51u);
  EXPECT_EQ(cleaned.back(), "10.0.0.1:443");
  EXPECT_EQ(track.Size(), 0u);
  EXPECT_EQ(track.PendingRemovals(), 0u);
  // With nothing queued the sweeper has ended.
  io.poll();
  EXPECT_EQ(sweepers(), left);

  // A destination in use when its removal comes up stays, and a later idle spell removes it.
  track.Incr("10.0.0.2:443");
  (void)track.Decr("10.0.0.2:443");
  track.Incr("10.0.0.2:443");
  base::testing::RunSimulatedFor(io, clock, 60s);
  EXPECT_EQ(track.Count("10.0.0.2:443"), 1);
  (void)track.Decr("10.0.0.2:443");
  base::testing::RunSimulatedFor(io, clock, 46s);
  EXPECT_EQ(track.Size(), 0u);
  EXPECT_EQ(cleaned.back(), "10.0.0.2:443");
}

struct ManualClock {
  Clock::time_point t = Clock::time_point{} + 1h;
  RateLimiter::Now fn() {
    return [this] { return t; };
  }
};

TEST(RateLimiter, OverloadStartsAtFiveMsAndGrowsBelowBound) {
  ManualClock clock;
  RateLimiter rl(40, 1s, 120s, clock.fn());
  for (int i = 0; i < 41; ++i) rl.Inc("default", 1);
  clock.t += 1001ms;
  rl.Inc("default", 1);
  EXPECT_EQ(rl.CurrentDelay("default"), 5ms);
  for (int i = 0; i < 50; ++i) EXPECT_LT(rl.Delay("default"), 10ms);

  // A steady overload: the delay at most doubles per evaluation and stops at the bound.
  Duration prev = rl.CurrentDelay("default");
  for (int round = 0; round < 200; ++round) {
    rl.Inc("default", 100);
    clock.t += 1001ms;
    rl.Inc("default", 1);
    Duration d = rl.CurrentDelay("default");
    EXPECT_GE(d, prev);
    EXPECT_LE(d, std::min<Duration>(2 * prev, 120s));
    prev = d;
  }
  EXPECT_EQ(prev, 120s);
  for (int i = 0; i < 200; ++i) EXPECT_LT(rl.Delay("default"), 240s);
}

TEST(RateLimiter, QuietPeriodsShrinkAndRemove) {
  ManualClock clock;
  RateLimiter rl(40, 1s, 120s, clock.fn());
  rl.Inc("k", 1000);
  clock.t += 1001ms;
  rl.Inc("k", 1);  // 5 ms
  // Grow to at least 2 s.
  while (rl.CurrentDelay("k") < 2s) {
    rl.Inc("k", 1000);
    clock.t += 1001ms;
    rl.Inc("k", 1);
  }
  rl.SetMaxDelay(2s);
  rl.Inc("k", 1000);
  clock.t += 1001ms;
  rl.Inc("k", 1);
  ASSERT_EQ(rl.CurrentDelay("k"), 2s);
  // One quiet period each: 50 ms steps down to below 1 s, then 5 ms steps, then removal.
  clock.t += 1001ms;
  rl.Inc("k", 1);
  EXPECT_EQ(rl.CurrentDelay("k"), 1950ms);
  int evaluations = 1;
  while (rl.CurrentDelay("k") >= 1s) {
    clock.t += 1001ms;
    rl.Inc("k", 1);
    ++evaluations;
  }
  EXPECT_EQ(rl.CurrentDelay("k"), 950ms);
  EXPECT_EQ(evaluations, 21);
  clock.t += 1001ms;
  rl.Inc("k", 1);
  EXPECT_EQ(rl.CurrentDelay("k"), 945ms);
  while (rl.CurrentDelay("k") > 0ms) {
    clock.t += 1001ms;
    rl.Inc("k", 1);
  }
  EXPECT_EQ(rl.Delay("k"), 0ms);
}

TEST(Tarpit, HoldsAtMostItsBoundAtOnce) {
  ManualClock clock;
  RateLimiter rl(1, 1s, 120s, clock.fn());
  rl.Inc("default", 10);
  clock.t += 1001ms;
  rl.Inc("default", 1);
  rl.SetMaxDelay(120s);
  ASSERT_GT(rl.CurrentDelay("default"), 0ms);
  Tarpit tarpit(rl, 2);
  asio::io_context io;
  int finished = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&]() -> Task<void> {
      co_await tarpit.Hold("cid-1", "10.0.0.1:1000");
      ++finished;
    }, asio::detached);
  }
  // Run until every spawned hold has either returned or started waiting.
  io.poll();
  EXPECT_LE(tarpit.held(), 2u);
  EXPECT_GE(finished, 3);
  io.stop();
}

TEST(HealthCheck, CountsAndFloorsAtZero) {
  testsupport::LogCapture logs;
  healthCheck h;
  h.Dec();
  EXPECT_EQ(h.Count(), 0);
  h.Inc();
  h.Inc();
  h.Inc();
  h.Dec();
  auto c = h.Get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "up");
  EXPECT_EQ(c->Info.text, "{\"connections\":2}");
  EXPECT_EQ(CountContaining(logs.Messages(), "set connection count to zero to avoid going negative"), 1u);
}

}  // namespace
}  // namespace tollgate::proxy
