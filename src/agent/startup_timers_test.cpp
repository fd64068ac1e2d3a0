/*
 * Checks that ApplyTimerOverrides sets just the timers its text names and rejects bad text whole.
 */
#include "agent/startup_timers.h"

#include <gtest/gtest.h>

namespace tollgate::agent {
namespace {

using namespace std::chrono_literals;

TEST(StartupTimersTest, OverridesNamedTimersOnly) {
  StartupTimers t;
  // The doubled comma leaves an empty item, which must be accepted.
  ASSERT_TRUE(ApplyTimerOverrides("heartbeat=2s,proxy_enable=500ms,,fail_open=4s", t));
  EXPECT_EQ(t.heartbeat, 2s);
  EXPECT_EQ(t.proxy_enable, 500ms);
  EXPECT_EQ(t.fail_open, 4s);
  EXPECT_EQ(t.keepalive, 120s);
  EXPECT_EQ(t.rotation_period, 6400s);
}

TEST(StartupTimersTest, BadTextChangesNothing) {
  for (const char* text :
       {"heartbeat=2s,nosuch=1s", "heartbeat", "heartbeat=soon", "heartbeat=-1s"}) {
    // A fresh object per text keeps one case from hiding another.
    StartupTimers t;
    EXPECT_FALSE(ApplyTimerOverrides(text, t)) << text;
    EXPECT_EQ(t.heartbeat, 900s) << text;
  }
}

}  // namespace
}  // namespace tollgate::agent
