/*
 * Matches labels and names against small wildcard patterns. A selector lookup finds the label for
 * each key and hands its value to the entry matcher, which strips one "!" and tries the "|"
 * alternatives in turn. Names take a separate path that also compares the whole name without case.
 */
#include "model/selector.h"

#include <span>
#include <string_view>

#include "base/strutil.h"

namespace tollgate::model {
namespace {

// The leading star is tested first, so "*x*" is the suffix "x*", not "contains x".
bool alternativeMatches(std::string_view alternative, std::string_view value) {
  if (alternative.starts_with('*')) return value.ends_with(alternative.substr(1));
  if (alternative.ends_with('*')) {
    return value.starts_with(alternative.substr(0, alternative.size() - 1));
  }
  return value == alternative;
}

bool entryMatches(std::string_view pattern, std::string_view value) {
  bool negated = pattern.starts_with('!');
  if (negated) pattern.remove_prefix(1);
  bool any = false;
  // Empty alternatives count: "a||b" also admits the empty value.
  while (true) {
    size_t bar = pattern.find('|');
    // Without a bar left, bar is npos and substr takes the rest of the pattern.
    if (alternativeMatches(pattern.substr(0, bar), value)) {
      any = true;
      break;
    }
    if (bar == std::string_view::npos) break;
    pattern.remove_prefix(bar + 1);
  }
  // For "!a|b" the value "c" meets neither alternative, so any is false and the entry matches.
  return negated ? !any : any;
}

}  // namespace

bool SelectorMatchesOR(const std::map<std::string, std::string>& selector,
                       const std::map<std::string, std::string>& labels) {
  for (const auto& [key, pattern] : selector) {
    auto it = labels.find(key);
    // A key the labels lack never matches, negated or not.
    if (it == labels.end()) continue;
    if (entryMatches(pattern, it->second)) return true;
  }
  return false;
}

bool MatchNameWithWildcard(const std::string& name, const std::string& pattern) {
  if (pattern == "*") return true;
  if (base::SliceStrInSlice(std::span(&name, 1), std::span(&pattern, 1))) return true;
  // Only the whole-name comparison ignores case.
  std::string_view p = pattern;
  if (p.starts_with('*')) return std::string_view(name).ends_with(p.substr(1));
  if (p.ends_with('*')) return std::string_view(name).starts_with(p.substr(0, p.size() - 1));
  return false;
}

}  // namespace tollgate::model
