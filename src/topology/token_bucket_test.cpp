#include "topology/token_bucket.h"

#include <gtest/gtest.h>

namespace tollgate::topology {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucketTest, BurstThenOneTokenPerInterval) {
  base::ManualClock clock;
  TokenBucket b(1, 20, &clock);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b.Reserve(), 0s) << i;
  // Reservations beyond the burst queue up, each a second after the one before.
  EXPECT_EQ(b.Reserve(), 1s);
  EXPECT_EQ(b.Reserve(), 2s);
  clock.Advance(2s);
  EXPECT_EQ(b.Reserve(), 1s);
  // A long pause refills to the burst and no further.
  clock.Advance(1h);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b.Reserve(), 0s) << i;
  EXPECT_EQ(b.Reserve(), 1s);
}

}  // namespace
}  // namespace tollgate::topology
