/*
 * Drives LinkHealth directly, with a hand-moved clock where exact ages matter, and reads the ages
 * back from the JSON in Info.
 */
#include "stavik/health.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tollgate::stavik {
namespace {

using namespace std::chrono_literals;

TEST(LinkHealth, NothingRecordedAnswersEmptyStatusAndLargestDurations) {
  LinkHealth h;
  auto c = h.Get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "");
  EXPECT_FALSE(c->Timestamp.IsZero());
  auto info = nlohmann::ordered_json::parse(c->Info.text);
  // Parsed as ordered_json, so the first key reflects the order in which Get wrote them.
  EXPECT_EQ(info.begin().key(), "seconds_since_status_change");
  for (const char* key : {"seconds_since_status_change", "seconds_since_rx", "seconds_since_tx"}) {
    EXPECT_DOUBLE_EQ(info[key].get<double>(), 9223372036.854775807) << key;
  }
}

TEST(LinkHealth, RepeatedStatusKeepsItsChangeTime) {
  auto now = std::chrono::system_clock::time_point(1000s);
  // The lambda captures now by reference, so advancing the variable moves the record's time.
  LinkHealth h([&] { return now; });
  h.recordStatus("down");
  now += 5s;
  h.recordStatus("down");
  h.recordTX();
  now += 2s;
  // The change dates from the first "down", 5 + 2 = 7 seconds ago, the send from 2 seconds ago.
  auto info = nlohmann::json::parse(h.Get()->Info.text);
  EXPECT_DOUBLE_EQ(info["seconds_since_status_change"].get<double>(), 7.0);
  EXPECT_DOUBLE_EQ(info["seconds_since_tx"].get<double>(), 2.0);
  now += 1s;
  h.recordStatus("up");
  info = nlohmann::json::parse(h.Get()->Info.text);
  EXPECT_DOUBLE_EQ(info["seconds_since_status_change"].get<double>(), 0.0);
  EXPECT_EQ(h.Get()->Status, "up");
}

}  // namespace
}  // namespace tollgate::stavik
