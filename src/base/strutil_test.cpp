/*
 * Checks the two text helpers against tables of inputs and expected results. Each test walks its
 * own table with non-fatal expectations, so a failing row does not hide the rows after it, and the
 * tests share no state.
 */
#include "base/strutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollgate::base {
namespace {

using Strings = std::vector<std::string>;

TEST(SliceStrInSliceTest, CaseInsensitiveIntersection) {
  struct Case {
    Strings a, b;
    bool want;
  };
  // The first row matches only at the second element of both lists, so comparing just the heads
  // would fail it. An empty string is an element like any other, while an empty list matches
  // nothing.
  const Case cases[] = {
      {{"Admins", "Dev"}, {"ops", "dev"}, true},
      {{"Foo"}, {"fOO"}, true},
      {{"foo"}, {"foo "}, false},
      {{"a"}, {}, false},
      {{}, {"a"}, false},
      {{}, {}, false},
      {{""}, {""}, true},
      // Simple folding beyond ASCII: Kelvin sign, final sigma, titlecase digraph, sharp s.
      {{"K"}, {"\u212A"}, true},
      {{"\u03A3"}, {"\u03C2"}, true},
      {{"\u01C5"}, {"\u01C6"}, true},
      {{"\u00DF"}, {"\u1E9E"}, true},
      {{"h\u00E9llo"}, {"H\u00C9LLO"}, true},
      // Full folding (ß to ss) is not simple folding.
      {{"stra\u00DFe"}, {"STRASSE"}, false},
      {{"\u00E9"}, {"e"}, false},
  };
  for (const Case& c : cases) {
    // The message shows only the first element of each list; the empty() checks keep it from
    // indexing an empty vector.
    EXPECT_EQ(SliceStrInSlice(c.a, c.b), c.want)
        << (c.a.empty() ? "" : c.a[0]) << " / " << (c.b.empty() ? "" : c.b[0]);
  }
}

TEST(DecodeRuneTest, InvalidSequencesAdvanceOneByte) {
  struct Case {
    // Built from a literal, the view ends at the first NUL, so a row with an embedded zero byte
    // would be cut short.
    std::string_view in;
    char32_t rune;
    // Tells apart the rows that give kRuneError: 0 for no input, 1 for a bad sequence, 3 for an
    // encoded U+FFFD.
    size_t size;
  };
  // For example E2 82 AC carries the payload bits 2, 02 and 2C: 0x2000 + 0x80 + 0x2C = 0x20AC.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3", kRuneError, 1},              // truncated
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xFF", kRuneError, 1},
      {"\xEF\xBF\xBD", kRuneError, 3},  // a real U+FFFD
  };
  for (const Case& c : cases) {
    const DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
}

}  // namespace
}  // namespace tollgate::base
