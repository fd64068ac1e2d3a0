/*
 * Checks the sampler's percentile rule, its running mean and which slot a full reservoir
 * overwrites. Tests that go past capacity supply fixed draws, so their results are exact; the
 * others never draw at all.
 */
#include "base/sampler.h"

#include <gtest/gtest.h>

#include <deque>

namespace tollgate::base {
namespace {

TEST(AlgoRSamplerTest, EmptySamplerGivesZero) {
  AlgoRSampler s(10);
  EXPECT_EQ(s.ComputePercentile(95), 0);
  EXPECT_EQ(s.ComputePercentile(0), 0);
}

TEST(AlgoRSamplerTest, OneSampleIsEveryPercentile) {
  AlgoRSampler s(10);
  EXPECT_TRUE(s.AcceptSample(42));
  // The position is percent * 0 / 100 = 0 whatever the percent, 250 included.
  for (int p : {0, 50, 95, 100, 250}) EXPECT_EQ(s.ComputePercentile(p), 42) << p;
}

TEST(AlgoRSamplerTest, PercentilePositionTruncates) {
  AlgoRSampler s(10);
  for (int64_t v : {7, 3, 10, 1, 5, 2, 9, 4, 8, 6}) EXPECT_TRUE(s.AcceptSample(v));
  // Position 95 * 9 / 100 = 8 of the sorted values 1..10.
  EXPECT_EQ(s.ComputePercentile(95), 9);
  EXPECT_EQ(s.ComputePercentile(0), 1);
  EXPECT_EQ(s.ComputePercentile(50), 5);  // 450 / 100 = 4
  EXPECT_EQ(s.ComputePercentile(100), 10);
  EXPECT_EQ(s.ComputePercentile(200), 10);  // past the end: the last sample
  EXPECT_EQ(s.ComputePercentile(-5), 1);
  EXPECT_DOUBLE_EQ(s.Mean, 5.5);
  EXPECT_EQ(s.NumSamplesSaved, 10u);
}

TEST(AlgoRSamplerTest, FullReservoirReplacesOnlyWhenDrawIsInside) {
  std::deque<uint64_t> draws = {1, 3, 2};
  std::vector<uint64_t> bounds;
  AlgoRSampler s(2, [&](uint64_t bound) {
    bounds.push_back(bound);
    uint64_t d = draws.front();
    draws.pop_front();
    return d;
  });
  EXPECT_TRUE(s.AcceptSample(10));
  EXPECT_TRUE(s.AcceptSample(20));
  EXPECT_TRUE(s.AcceptSample(30));   // draw 1 < 2: replaces slot 1
  EXPECT_FALSE(s.AcceptSample(40));  // draw 3: dropped
  EXPECT_FALSE(s.AcceptSample(50));  // draw 2: dropped (slots are 0 and 1)
  EXPECT_EQ(s.Samples, (std::vector<int64_t>{10, 30}));
  // The first two values fill free slots without a draw; each later one draws below the count that
  // includes it.
  EXPECT_EQ(bounds, (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(s.NumValuesSeen, 5u);
  EXPECT_EQ(s.NumSamplesSaved, 2u);
  // 150 / 5: dropped and overwritten values count too.
  EXPECT_DOUBLE_EQ(s.Mean, 30);
}

TEST(AlgoRSamplerTest, ZeroSizedReservoirStoresNothing) {
  // Even a draw of 0 is not below a capacity of 0, so no slot is written.
  AlgoRSampler s(0, [](uint64_t) { return 0; });
  EXPECT_FALSE(s.AcceptSample(1));
  EXPECT_EQ(s.ComputePercentile(95), 0);
  EXPECT_DOUBLE_EQ(s.Mean, 1);
}

}  // namespace
}  // namespace tollgate::base
