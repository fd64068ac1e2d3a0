#include "kafka/api_versions.h"

#include <gtest/gtest.h>

#include <vector>

#include "kafka/test_util.h"

namespace tollgate::kafka {
namespace {

using testing::Wire;

struct Advertised {
  int16_t key, min, max;
  bool operator==(const Advertised&) const = default;
};

// What a broker writes: the layout of the request's version (compact from 3 on), with a
// throttle time of 7 from version 1 on and, compact, feature levels among the tagged fields.
Buffer Answer(int16_t version, const std::vector<Advertised>& entries, bool features = true,
              int16_t error = 0) {
  // A refusal of the request's version comes in the first layout.
  if (error != 0) version = 0;
  const bool compact = version >= 3;
  Wire w;
  w.I32(0).I32(77).I16(error);
  if (compact) {
    w.I8(static_cast<int8_t>(entries.size() + 1));
  } else {
    w.I32(static_cast<int32_t>(entries.size()));
  }
  for (const auto& e : entries) {
    w.I16(e.key).I16(e.min).I16(e.max);
    if (compact) w.I8(0);
  }
  if (version >= 1) w.I32(7);
  if (compact) {
    if (features) {
      // Tag 0 (supported features) with a 3-byte value, tag 1 (the features' epoch) with 8.
      w.I8(2).I8(0).I8(3).Zeros(3).I8(1).I8(8).I64(5);
    } else {
      w.I8(0);
    }
  }
  Buffer b = w.bytes();
  const uint32_t size = static_cast<uint32_t>(b.size() - 4);
  for (int i = 0; i < 4; ++i)
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return b;
}

// A current broker: every key of the older release with later maxima, some with raised
// minima, and keys the older release does not have.
const std::vector<Advertised> kCurrent = {
    {0, 0, 11}, {1, 0, 17}, {2, 0, 9},  {3, 0, 12}, {7, 0, 3},  {8, 0, 9},  {9, 0, 9},
    {10, 0, 6}, {11, 0, 9}, {12, 0, 4}, {13, 0, 5}, {14, 0, 5}, {15, 0, 5}, {16, 0, 5},
    {17, 0, 1}, {18, 0, 4}, {19, 0, 7}, {29, 0, 3}, {36, 0, 2}, {75, 0, 0},
};
const std::vector<Advertised> kCurrentLowered = {
    {0, 0, 2},  {1, 0, 2},  {2, 0, 0},  {3, 0, 1},  {7, 1, 1},  {8, 0, 2},  {9, 0, 1},  {10, 0, 0},
    {11, 0, 0}, {12, 0, 0}, {13, 0, 0}, {14, 0, 0}, {15, 0, 0}, {16, 0, 0}, {17, 0, 0}, {18, 0, 0},
};
// A broker that no longer serves the older versions of some kinds.
const std::vector<Advertised> kNewer = {
    {0, 3, 12}, {1, 4, 17}, {2, 1, 10}, {3, 0, 13}, {8, 2, 9}, {9, 1, 9}, {11, 2, 9}, {18, 0, 4},
};
const std::vector<Advertised> kNewerLowered = {
    {0, 3, 12}, {1, 4, 17}, {2, 1, 10}, {3, 0, 1}, {8, 2, 2}, {9, 1, 1}, {11, 2, 9}, {18, 0, 0},
};

TEST(ApiVersions, AnswersAreLoweredToTheOlderRelease) {
  struct Case {
    const char* name;
    int16_t version;
    std::vector<Advertised> sent, expected;
    std::vector<int16_t> aboveChecked;
  } cases[] = {
      {"current v0", 0, kCurrent, kCurrentLowered, {}},
      {"current v1", 1, kCurrent, kCurrentLowered, {}},
      {"current v3", 3, kCurrent, kCurrentLowered, {}},
      {"newer v2", 2, kNewer, kNewerLowered, {0, 1}},
      {"newer v4", 4, kNewer, kNewerLowered, {0, 1}},
  };
  for (const Case& c : cases) {
    auto out = LowerApiVersions(Share(Answer(c.version, c.sent)), c.version);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out->frame, Answer(c.version, c.expected, false)) << c.name;
    std::vector<int16_t> floors;
    for (const auto& f : out->aboveChecked) floors.push_back(f.key);
    EXPECT_EQ(floors, c.aboveChecked) << c.name;
  }
  auto newer = LowerApiVersions(Share(Answer(1, kNewer)), 1);
  ASSERT_EQ(newer->aboveChecked.size(), 2u);
  EXPECT_EQ(newer->aboveChecked[0].lowest, 3);
  EXPECT_EQ(newer->aboveChecked[1].lowest, 4);
}

TEST(ApiVersions, WhatNeedsNoChangeIsTheSameBuffer) {
  // An answer of the older release itself, and a refusal of the request's version, which comes
  // in the first layout with the ApiVersions entry alone.
  const std::pair<SharedBuffer, int16_t> sent[] = {{Share(Answer(1, kCurrentLowered)), 1},
                                                   {Share(Answer(3, {{18, 0, 0}}, false, 35)), 3}};
  for (const auto& [frame, version] : sent) {
    auto out = LowerApiVersions(frame, version);
    ASSERT_TRUE(out) << version;
    EXPECT_EQ(out->frame, frame) << version;
  }
  auto refused = LowerApiVersions(Share(Answer(3, {{18, 0, 4}}, false, 35)), 3);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused->frame, Answer(3, {{18, 0, 0}}, false, 35));
}

TEST(ApiVersions, MalformedAnswersFail) {
  Buffer current = Answer(3, kCurrent);
  Buffer cut(current.begin(), current.end() - 12);
  Buffer spare = current;
  spare.push_back(0);
  Buffer long_count = Answer(1, kCurrent);
  long_count[13] = 0x7f;  // the low byte of the entry count
  const std::pair<Buffer, int16_t> sent[] = {
      {Buffer{0, 0, 0, 6, 0, 0, 0, 77}, 3}, {cut, 3}, {spare, 3}, {long_count, 1}};
  for (const auto& [frame, version] : sent) {
    EXPECT_FALSE(LowerApiVersions(Share(frame), version)) << frame.size();
  }
  EXPECT_FALSE(LowerApiVersions(nullptr, 0));
}

TEST(ApiVersions, HighestCheckedVersions) {
  EXPECT_EQ(HighestCheckedVersion(0), 2);
  EXPECT_EQ(HighestCheckedVersion(1), 2);
  EXPECT_EQ(HighestCheckedVersion(8), 2);
  EXPECT_EQ(HighestCheckedVersion(9), 1);
  EXPECT_EQ(HighestCheckedVersion(3), std::nullopt);
  EXPECT_EQ(HighestCheckedVersion(-1), std::nullopt);
  EXPECT_EQ(HighestCheckedVersion(40), std::nullopt);
}

}  // namespace
}  // namespace tollgate::kafka
