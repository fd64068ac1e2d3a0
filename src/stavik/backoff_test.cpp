/*
 * Checks the sequence of delays and time-outs over repeated connections, then the exact limits
 * between the three bands. Each call feeds the previous state back in, so rounding carries from
 * step to step.
 */
#include "stavik/backoff.h"

#include <gtest/gtest.h>

namespace tollgate::stavik {
namespace {

using namespace std::chrono_literals;

TEST(AdaptBackoff, ShortConnectionsRaiseToTheCapsLongOnesLowerToTheFloors) {
  BackoffState s;
  std::vector<int64_t> delays;
  std::vector<int64_t> timeouts;
  // Seven steps reach the delay cap: 225 would rise to 337 and is held at 300.
  for (int i = 0; i < 7; ++i) {
    s = AdaptBackoff(s, 10s);
    delays.push_back(s.base_delay);
    timeouts.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.send_timeout).count());
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{30, 45, 67, 100, 150, 225, 300}));
  EXPECT_EQ(timeouts, (std::vector<int64_t>{180, 270, 405, 600, 600, 600, 600}));

  delays.clear();
  // The loop ends at the 20 s floor. By then the time-out, lowered alongside from 600 s, has
  // reached its own floor.
  while (s.base_delay > 20) {
    s = AdaptBackoff(s, 3600s);
    delays.push_back(s.base_delay);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{240, 192, 153, 122, 97, 77, 61, 48, 38, 30, 24, 20}));
  EXPECT_EQ(s.send_timeout, std::chrono::nanoseconds(120s));
}

TEST(AdaptBackoff, BoundariesOfTheConnectionLength) {
  // From 100, the three outcomes are the distinct values 150, 100 and 80.
  const BackoffState start{100, 300s};
  struct Case {
    std::chrono::nanoseconds lasted;
    int64_t delay;
  } cases[] = {{1199s, 150}, {1200s, 100}, {1800s, 100}, {1801s, 80}};
  for (const auto& c : cases) {
    EXPECT_EQ(AdaptBackoff(start, c.lasted).base_delay, c.delay) << c.lasted.count();
  }
}

}  // namespace
}  // namespace tollgate::stavik
