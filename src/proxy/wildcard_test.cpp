/*
 * Checks how wildcard patterns become regular expressions, how matches are judged and how compiled
 * expressions are cached. The table test follows a pattern from regexPre, which yields prepared
 * text or a refusal, to OrwickRegexCompile, whose result must carry that same text. The matching
 * tests go through WildcardMatch. The cache tests compare RegexCacheSize with a reading taken
 * earlier in the same test, so they do not depend on what other tests compiled.
 */
#include "proxy/wildcard.h"

#include <gtest/gtest.h>

namespace tollgate::proxy {
namespace {

TEST(Wildcard, PatternTable) {
  struct Case {
    std::string pattern;
    std::string prepared;  // empty: refused with `refusal`
    std::string_view refusal;
  };
  const Case cases[] = {
      {"", "", kZeroLengthString},
      {"*.example.com", ".*\\.example\\.com", ""},
      {"api.*", "api\\..*", ""},
      {"*foo*", ".*foo.*", ""},
      {"*", ".*", ""},
      {"**", ".*.*", ""},
      {"*a*b", "", kInvalidAsterisk},
      {"a..*", "a..*", ""},
      {".*", ".*", ""},
      {"a*b", "a*b", ""},
      {"api.example.com", "api.example.com", ""},
  };
  for (const auto& c : cases) {
    auto got = regexPre(c.pattern);
    // The ASSERT in either branch comes before error() or the dereference, since the result holds
    // a text or an error but not both. It also ends the whole table at its first failure.
    if (c.prepared.empty()) {
      ASSERT_FALSE(got) << c.pattern;
      EXPECT_EQ(got.error().message(),
                std::string(kInvalidOrwickRegexPrefix) + std::string(c.refusal));
      EXPECT_FALSE(OrwickRegexCompile(c.pattern));
    } else {
      ASSERT_TRUE(got) << c.pattern << ": " << got.error().message();
      EXPECT_EQ(*got, c.prepared) << c.pattern;
      auto re = OrwickRegexCompile(c.pattern);
      ASSERT_TRUE(re) << c.pattern;
      EXPECT_EQ((*re)->pattern(), c.prepared);
    }
  }
}

TEST(Wildcard, MatchCoversWholeSubject) {
  EXPECT_TRUE(WildcardMatch("*.example.com", "a.example.com"));
  EXPECT_TRUE(WildcardMatch("*.example.com", "b.c.example.com"));
  EXPECT_FALSE(WildcardMatch("*.example.com", "example.com"));
  // Without an asterisk the pattern stays unescaped, as the table shows, so its dots match any
  // character, here the x.
  EXPECT_TRUE(WildcardMatch("api.example.com", "apixexample.com"));
  // The expression can be found inside this subject, but a match that leaves text over at either
  // end does not count.
  EXPECT_FALSE(WildcardMatch("api.example.com", "xapi.example.com.org"));
  EXPECT_TRUE(WildcardMatch("api.*", "api.v1"));
  // The prepared text is "api\..*", so the dot itself must be present.
  EXPECT_FALSE(WildcardMatch("api.*", "apiv1"));
}

// "<text>*" patterns are decided without their expression; the answers must stay the
// expression's, held to the whole subject.
TEST(Wildcard, PrefixPatternsAnswerAsTheirExpression) {
  const std::string_view patterns[] = {"/*", "/api/*", "api.*", "a..*", "/a+b*", "/v1.2/*"};
  const std::string_view subjects[] = {"/",     "/api/x",    "/api",          "x/api/y", "api.v1",
                                       "apiv1", "/api/a\nb", "/api/\xc3\xa9", "",        "a..b",
                                       "/a+b",  "/aab",      "/v1.2/x",       "/v1x2/x"};
  for (const auto p : patterns) {
    auto re = OrwickRegexCompile(p);
    ASSERT_TRUE(re) << p;
    for (const auto s : subjects) {
      re2::StringPiece m;
      const bool want = s == p || ((*re)->Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1) &&
                                   !m.empty() && m.size() == s.size());
      EXPECT_EQ(WildcardMatch(p, s), want) << p << " on " << s;
    }
  }
}

TEST(Wildcard, BadExpressionIsNotCachedAndMatchesNothing) {
  size_t before = RegexCacheSize();
  auto re = OrwickRegexCompile("a(b");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().message().find("missing )"), std::string::npos) << re.error().message();
  // A pattern that does not compile gives false here, not an error.
  EXPECT_FALSE(WildcardMatch("a(b", "a(bc"));
  EXPECT_TRUE(WildcardMatch("a(b", "a(b"));  // equal texts match without compiling
  EXPECT_EQ(RegexCacheSize(), before);
}

TEST(Wildcard, CacheKeyIsThePreparedText) {
  auto a = OrwickRegexCompile("*.cache-test.com");
  auto b = OrwickRegexCompile("*.cache-test.com");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  size_t before = RegexCacheSize();
  // Same subjects, different prepared text: a second entry.
  ASSERT_TRUE(OrwickRegexCompile(".*\\.cache-test\\.com$"));
  EXPECT_EQ(RegexCacheSize(), before + 1);
}

}  // namespace
}  // namespace tollgate::proxy
