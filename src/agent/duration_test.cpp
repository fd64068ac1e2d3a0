/*
 * Checks how duration texts are parsed and how the JSON form of a duration setting is read and
 * written. Accepted inputs are compared as exact nanosecond counts, and several refusals by their
 * full message, so rewording an error fails here too.
 */
#include "agent/duration.h"

#include <gtest/gtest.h>

#include "agent/settings.h"
#include "base/json.h"

namespace tollgate::agent {
namespace {

using namespace std::chrono_literals;

TEST(ParseDurationTest, AcceptsDurationTexts) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},          {"10s", 10s},   {"1m30s", 90s},
      {"1.5h", 90min},     {"-2ms", -2ms}, {"+3us", 3us},
      {"4\xC2\xB5s", 4us}, {".5s", 500ms}, {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
  };
  // The bytes C2 B5 in one text are the UTF-8 micro sign; the escape ends there because "s" is not
  // a hex digit.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(ParseDurationTest, RefusesOtherTexts) {
  EXPECT_EQ(ParseDuration("").error().message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("10").error().message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("3d").error().message(), "time: unknown unit \"d\" in duration \"3d\"");
  EXPECT_FALSE(ParseDuration("s"));
  EXPECT_FALSE(ParseDuration("."));
  // About 3.6e22 ns, while a signed 64-bit count ends near 9.2e18.
  EXPECT_FALSE(ParseDuration("9999999999h"));  // past 64 bits of nanoseconds
}

TEST(DurationJsonTest, NumberTextOrDigitsGiveTheSameValue) {
  for (const char* in : {"10000000000", "10000000000.9", "\"10s\"", "\"10000000000\""}) {
    Duration d;
    ASSERT_TRUE(d.UnmarshalJSON(in)) << in;
    EXPECT_EQ(d.value, 10s) << in;
    EXPECT_EQ(d.MarshalJSON(), "10000000000");
  }
  // Starts from a nonzero value so that a null resetting it to zero would show.
  Duration kept{5s};
  ASSERT_TRUE(kept.UnmarshalJSON("null"));
  EXPECT_EQ(kept.value, 5s);
}

TEST(DurationJsonTest, RefusalTexts) {
  Duration d;
  EXPECT_EQ(d.UnmarshalJSON("\"soon\"").error().message(),
            "time: invalid duration \"soon\": error occurred while parsing string to float, "
            "message: parsing \"soon\": invalid syntax");
  EXPECT_EQ(d.UnmarshalJSON("true").error().message(), "invalid duration: true");
  // Arrays and objects are echoed in Go's literal syntax, with strings still quoted.
  EXPECT_EQ(d.UnmarshalJSON("[1,\"a\"]").error().message(),
            "invalid duration: []interface {}{1, \"a\"}");
  EXPECT_EQ(d.UnmarshalJSON("{\"a\":false}").error().message(),
            "invalid duration: map[string]interface {}{\"a\":false}");
}

}  // namespace
}  // namespace tollgate::agent
