/*
 * Pins down both matchers through tables, one row per rule or edge. Each loop passes a row to the
 * function and compares the result with the row's expected answer. Selector patterns keep case
 * throughout, while names ignore it in the whole-name comparison.
 */
#include "model/selector.h"

#include <gtest/gtest.h>

namespace tollgate::model {
namespace {

using Labels = std::map<std::string, std::string>;

// Either map may be empty: with no key to look up on both sides, even a "*" or a negated pattern
// gives false.
struct SelectorCase {
  const char* name;
  Labels selector;
  Labels labels;
  bool want;
};

TEST(SelectorMatchesOR, Table) {
  // Only the first "!" negates: "!!x" leaves "!x", which equals the value "!x", so the entry is
  // false, while "y" differs and gives true. A bare "!" negates the empty pattern, so it accepts
  // "x" and refuses "".
  const SelectorCase cases[] = {
      {"alternative matches", {{"env", "prod|staging"}}, {{"env", "staging"}}, true},
      {"no alternative matches", {{"env", "prod|staging"}}, {{"env", "dev"}}, false},
      {"key missing", {{"env", "prod|staging"}}, {{"app", "web"}}, false},
      {"negated, other value", {{"env", "!prod"}}, {{"env", "dev"}}, true},
      {"negated, same value", {{"env", "!prod"}}, {{"env", "prod"}}, false},
      {"negated, key missing", {{"env", "!prod"}}, {}, false},
      {"negation covers all alternatives c", {{"env", "!a|b"}}, {{"env", "c"}}, true},
      {"negation covers all alternatives a", {{"env", "!a|b"}}, {{"env", "a"}}, false},
      {"negation covers all alternatives b", {{"env", "!a|b"}}, {{"env", "b"}}, false},
      {"double bang negates once", {{"env", "!!x"}}, {{"env", "!x"}}, false},
      {"double bang other value", {{"env", "!!x"}}, {{"env", "y"}}, true},
      {"one entry is enough", {{"a", "x"}, {"b", "y"}}, {{"a", "z"}, {"b", "y"}}, true},
      {"prefix exact", {{"app", "web*"}}, {{"app", "web"}}, true},
      {"prefix longer", {{"app", "web*"}}, {{"app", "web-1"}}, true},
      {"prefix case matters", {{"app", "web*"}}, {{"app", "Web-1"}}, false},
      {"suffix", {{"app", "*-db"}}, {{"app", "orders-db"}}, true},
      {"suffix case matters", {{"app", "*-db"}}, {{"app", "orders-DB"}}, false},
      {"star alone, value", {{"app", "*"}}, {{"app", "x"}}, true},
      {"star alone, empty value", {{"app", "*"}}, {{"app", ""}}, true},
      {"empty pattern, empty value", {{"app", ""}}, {{"app", ""}}, true},
      {"empty pattern, value", {{"app", ""}}, {{"app", "x"}}, false},
      {"bang alone, value", {{"app", "!"}}, {{"app", "x"}}, true},
      {"bang alone, empty value", {{"app", "!"}}, {{"app", ""}}, false},
      {"empty alternative admits empty", {{"app", "a||b"}}, {{"app", ""}}, true},
      {"star both ends is suffix", {{"app", "*x*"}}, {{"app", "ax*"}}, true},
      {"star both ends is not contains", {{"app", "*x*"}}, {{"app", "axb"}}, false},
      {"inner star is literal", {{"app", "a*b"}}, {{"app", "a*b"}}, true},
      {"inner star no glob", {{"app", "a*b"}}, {{"app", "axb"}}, false},
      {"empty selector", {}, {{"app", "x"}}, false},
      {"empty labels", {{"app", "*"}}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectorMatchesOR(c.selector, c.labels), c.want) << c.name;
  }
}

TEST(MatchNameWithWildcard, Table) {
  struct Case {
    std::string name, pattern;
    bool want;
  };
  // "Site-A" fails against "site*" because prefixes keep case, yet matches "site-a" as a whole
  // name. "**" loses its first star and becomes the suffix "*", which "ab*" has and "abc" has not.
  // The last two rows need Unicode folding: both small sigmas fold together, and the Kelvin sign
  // folds to "k".
  const Case cases[] = {
      {"Site-A", "site-a", true},
      {"Site-A", "site*", false},
      {"site-A", "site*", true},
      {"abc", "*bc", true},
      {"abc", "*BC", false},
      {"anything", "*", true},
      {"", "*", true},
      {"abc", "", false},
      {"", "", true},
      {"abc", "**", false},
      {"ab*", "**", true},
      {"abc", "abd", false},
      {"ΣΑΣ", "σας", true},  // whole-name comparison folds beyond ASCII
      {"KELVIN", "\u212Aelvin", true},
  };
  for (const auto& c : cases) {
    // These rows have no label, so the message identifies them by name and pattern.
    EXPECT_EQ(MatchNameWithWildcard(c.name, c.pattern), c.want) << c.name << " vs " << c.pattern;
  }
}

}  // namespace
}  // namespace tollgate::model
