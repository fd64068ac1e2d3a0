#include "base/health.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tollgate::base::health {
namespace {

TEST(HealthComponent, TimestampInLocalZone) {
  Component c{kStatusUp, Time::FromUnix(1'700'000'000, 10), RawJSON{}};
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(c.JSON(), R"({"status":"up","timestamp":"2023-11-14T22:13:20.00000001Z","info":null})");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(c.JSON(),
            R"({"status":"up","timestamp":"2023-11-14T17:13:20.00000001-05:00","info":null})");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tollgate::base::health
