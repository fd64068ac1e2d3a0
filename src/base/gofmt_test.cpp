/*
 * Checks the Go-style rendering functions against fixed expected texts, from single floats,
 * durations and quoted strings up to lists, maps and structs. The scalar tests are tables that
 * concentrate on the points where the output changes form. The container tests depend on GoValue
 * choosing the right rendering for each element, so a change there can break several of them at
 * once.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tollgate::base {
namespace {

using namespace std::chrono_literals;

// Expected texts are what Go's fmt and strconv print for the same values.

TEST(GoFloatTest, MatchesPercentV) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The form changes with the decimal exponent: 123456 has exponent 5 and stays plain, 1234567 has
  // 6 and becomes 1.234567e+06. At the small end 1e-4 is still plain and 1e-5 is not. Negative
  // zero has its own row because it compares equal to zero but must keep its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {3.14, "3.14"},
      {2.5, "2.5"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {12345.678, "12345.678"},
      {1e-4, "0.0001"},
      {0.0001234, "0.0001234"},
      {1e-5, "1e-05"},
      {-0.000015, "-1.5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(GoFloat(c.in), c.want) << c.want;
}

// Widened to double, 0.1f would need the digits 0.10000000149011612 to round-trip, so float must
// not pass through the double overload.
TEST(GoFloatTest, Float32UsesItsOwnShortestDigits) {
  EXPECT_EQ(GoFloat(0.1f), "0.1");
  EXPECT_EQ(GoFloat(3.14f), "3.14");
  EXPECT_EQ(GoFloat(1e6f), "1e+06");
  // 2 to the 24th: all eight digits are kept, and exponent 7 selects the exponent form.
  EXPECT_EQ(GoFloat(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(GoFloat(1e-7f), "1e-07");
}

TEST(GoDurationTest, MatchesDurationString) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  // Below one second a single unit is used, with a fraction. From there on hours, minutes and
  // seconds are split: 3723.004005006s is 3600 + 120 + 3.004005006, hence 1h2m3.004005006s. The
  // smallest int64 has a magnitude one above the largest, so it cannot simply be negated as an
  // int64.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00B5s"},
      {1500, "1.5\u00B5s"},
      {1'000'000, "1ms"},
      {100'000'001, "100.000001ms"},
      {500'000'000, "500ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {5'400'000'000'000, "1h30m0s"},
      {7'200'000'000'000, "2h0m0s"},
      {3'723'004'005'006, "1h2m3.004005006s"},
      {-60'000'000'000, "-1m0s"},
      {-1'500'000, "-1.5ms"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GoDuration(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(GoQuoteTest, MatchesStrconvQuote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"'", R"("'")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"h\u00E9llo", "\"h\u00E9llo\""},
      {"\u65E5\u672C\u8A9E", "\"\u65E5\u672C\u8A9E\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\u00A0", R"("\u00a0")"},  // spaces other than U+0020 are not printable
      {"\u200B", R"("\u200b")"},
      {"\uFEFF", R"("\ufeff")"},
      {"\xCD\xB8", R"("\u0378")"},  // unassigned
      {"\U000E0001", R"("\U000e0001")"},
      {"\U000F0000", R"("\U000f0000")"},  // private use
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.want;
}

TEST(GoListTest, ElementsAsPercentV) {
  EXPECT_EQ(GoList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(GoList(std::vector<int>{}), "[]");
  EXPECT_EQ(GoList(std::vector<double>{1, 2.5, 1e6}), "[1 2.5 1e+06]");
  EXPECT_EQ(GoList(std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]");
  // Bytes must print as numbers, not as characters.
  EXPECT_EQ(GoList(std::vector<uint8_t>{1, 255}), "[1 255]");
  EXPECT_EQ(GoList(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(GoList(std::vector<std::chrono::nanoseconds>{1s, 1500ms}), "[1s 1.5s]");
}

TEST(GoMapTest, KeysInGoOrder) {
  // An unordered_map has no useful order of its own, so the result shows GoMap's sorting. Upper
  // case sorts first byte-wise: B is 0x42, a is 0x61.
  EXPECT_EQ(GoMap(std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 3}, {"ab", 4}}),
            "map[B:3 a:1 ab:4 b:2]");
  EXPECT_EQ(GoMap(std::unordered_map<int, std::string>{{10, "x"}, {-1, "y"}, {2, "z"}}),
            "map[-1:y 2:z 10:x]");
  EXPECT_EQ(GoMap(std::map<std::string, std::vector<std::string>>{{"k", {"a", "b"}}}),
            "map[k:[a b]]");
  EXPECT_EQ(GoMap(std::map<bool, int>{{true, 1}, {false, 0}}), "map[false:0 true:1]");
  EXPECT_EQ(GoMap(std::map<std::string, int>{}), "map[]");
  // Bytes above 0x7F sort after ASCII, as Go compares strings byte-wise.
  EXPECT_EQ(GoMap(std::unordered_map<std::string, int>{{"\u00E9", 1}, {"z", 2}}),
            "map[z:2 \u00E9:1]");
}

TEST(GoStructTest, FieldsAsPercentPlusV) {
  // Each GoField renders its value when constructed, which is how one list can mix strings,
  // numbers, lists and durations.
  EXPECT_EQ(GoStruct({{"Name", "web"},
                      {"Port", 443},
                      {"Tags", std::vector<std::string>{"x"}},
                      {"Up", true},
                      {"Wait", std::chrono::nanoseconds(1s)}}),
            "{Name:web Port:443 Tags:[x] Up:true Wait:1s}");
  EXPECT_EQ(GoStruct({}), "{}");
}

}  // namespace
}  // namespace tollgate::base
