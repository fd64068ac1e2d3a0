/*
 * Pins down how level names map to minimum scores and back, on both sides of each threshold, and a
 * few names of trust kinds.
 */
#include "model/trust_level.h"

#include <gtest/gtest.h>

namespace tollgate::model {
namespace {

TEST(TrustScoreFromLevel, NamesWithoutCase) {
  struct Case {
    const char* level;
    int32_t score;
  };
  // Each level is looked up at least once, in differing case.
  const Case ok[] = {{"high", 81},         {"HIGH", 81},       {"High", 81},
                     {"alwaysdeny", 0},    {"Low", 1},         {"MEDIUM", 61},
                     {"AlwaysAllow", 101}, {"H\xC4\xB0gh", 81}};  // capital I with dot
  for (const auto& c : ok) {
    auto got = TrustScoreFromLevel(c.level);
    ASSERT_TRUE(got) << c.level;
    EXPECT_EQ(*got, c.score) << c.level;
  }
  // Names must match whole: a prefix, a longer word, and a leading or inner space are all refused.
  for (const char* bad : {"", "Highest", "always deny", " high", "Hi"}) {
    auto got = TrustScoreFromLevel(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid level");
  }
}

// A score meets a level when it reaches the level's minimum; TrustLevel names the highest.
TEST(TrustLevel, Boundaries) {
  struct Case {
    int32_t score;
    const char* level;
  };
  // Pairs such as 60 and 61 sit on either side of a threshold. A score below zero still gives the
  // lowest level.
  const Case cases[] = {{-5, "AlwaysDeny"},   {0, "AlwaysDeny"},    {1, "Low"},   {60, "Low"},
                        {61, "Medium"},       {80, "Medium"},       {81, "High"}, {100, "High"},
                        {101, "AlwaysAllow"}, {1000, "AlwaysAllow"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TrustLevel(c.score), c.level) << c.score;
  }
  // The comparison that asks whether a score meets a level: 81 reaches High, 80 does not.
  EXPECT_TRUE(81 >= *TrustScoreFromLevel("High"));
  EXPECT_FALSE(80 >= *TrustScoreFromLevel("High"));
  EXPECT_FALSE(100 >= *TrustScoreFromLevel("AlwaysAllow"));
  EXPECT_TRUE(0 >= *TrustScoreFromLevel("AlwaysDeny"));
}

// Takes the first name, one from the middle and the last.
TEST(TrustKind, Names) {
  EXPECT_EQ(TrustKindName(TrustKind::kUnknown), "Unknown");
  EXPECT_EQ(TrustKindName(TrustKind::kServiceID), "ServiceID");
  EXPECT_EQ(TrustKindName(TrustKind::kInvalid), "Invalid");
}

}  // namespace
}  // namespace tollgate::model
