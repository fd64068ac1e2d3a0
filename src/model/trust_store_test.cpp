/*
 * Checks what the score store refuses, how one ID can hold a score of each kind, and the order in
 * which they come back. Each test has its own store, so no state passes between them.
 */
#include "model/trust_store.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tollgate::model {
namespace {

// Builds a record with only the fields that the store files by, and a score to tell records apart.
std::shared_ptr<const TrustScoreInfo> Score(std::string type, std::string id, int32_t score) {
  auto r = std::make_shared<TrustScoreInfo>();
  r->TrustType = std::move(type);
  r->TrustID = std::move(id);
  r->Score = score;
  return r;
}

TEST(TrustScoreMap, AddRefusals) {
  TrustScoreMap m;
  testsupport::LogCapture logs;
  // A null record counts as success and leaves one warning in the log.
  EXPECT_TRUE(m.Add(nullptr));
  EXPECT_EQ(logs.Count("nil arg", base::log::Level::kWarning), 1u);
  struct Case {
    const char* type;
    const char* id;
    const char* error;
  };
  // Types are matched exactly, so "enduser" fails. "Access" is unknown to the store too.
  const Case cases[] = {{"EndUser", "", "empty trust ID"},
                        {"enduser", "u1", "unknown trust type"},
                        {"Access", "u1", "unknown trust type"},
                        {"", "u1", "unknown trust type"}};
  for (const auto& c : cases) {
    auto st = m.Add(Score(c.type, c.id, 50));
    ASSERT_FALSE(st) << c.type;
    EXPECT_EQ(st.error().message(), c.error) << c.type;
  }
  EXPECT_TRUE(m.GetAll().empty());
}

// Adds the kinds in another order than the expected one, so the result cannot merely echo
// insertion.
TEST(TrustScoreMap, KindsSideBySide) {
  TrustScoreMap m;
  ASSERT_TRUE(m.Add(Score("Device", "id", 20)));
  ASSERT_TRUE(m.Add(Score("EndUser", "id", 10)));
  ASSERT_TRUE(m.Add(Score("ServiceID", "id", 30)));
  ASSERT_TRUE(m.Add(Score("External", "id", 40)));
  ASSERT_TRUE(m.Add(Score("EndUser", "id", 11)));  // replaces the earlier end-user score
  ASSERT_TRUE(m.Add(Score("EndUser", "other", 5)));

  auto got = m.Get("id");
  ASSERT_TRUE(got);
  std::vector<int32_t> scores;
  for (const auto& r : *got) scores.push_back(r->Score);
  EXPECT_EQ(scores, (std::vector<int32_t>{40, 11, 20, 30}));  // external, user, device, service
  // Four kinds under "id" and one score under "other"; the replaced score is not counted.
  EXPECT_EQ(m.GetAll().size(), 5u);

  m.Delete("id");
  m.Delete("never-there");
  auto gone = m.Get("id");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "trust ID not found");
  // Only "other" is left: Delete removed "id" from all the maps, and the unknown ID changed
  // nothing.
  EXPECT_EQ(m.GetAll().size(), 1u);
}

// The device score goes in first and still comes back second.
TEST(TrustScoreMap, EndUserBeforeDevice) {
  TrustScoreMap m;
  ASSERT_TRUE(m.Add(Score("Device", "id", 2)));
  ASSERT_TRUE(m.Add(Score("EndUser", "id", 1)));
  auto got = m.Get("id");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]->TrustType, "EndUser");
  EXPECT_EQ((*got)[1]->TrustType, "Device");
}

}  // namespace
}  // namespace tollgate::model
