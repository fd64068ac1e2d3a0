// Label selectors and wildcard names. Both are pure functions, safe to call from any task.
#pragma once

#include <map>
#include <string>

namespace tollgate::model {

// A selector maps a label key to a pattern: alternatives separated by "|", each matched
// exactly, as a suffix ("*x") or as a prefix ("x*"); a leading "!" negates the whole pattern.
// True when at least one selector entry whose key the labels carry matches. Case matters.
bool SelectorMatchesOR(const std::map<std::string, std::string>& selector,
                       const std::map<std::string, std::string>& labels);

// "*" matches any name; otherwise the whole name compared without case, or a "*x" suffix or
// "x*" prefix pattern compared with case.
bool MatchNameWithWildcard(const std::string& name, const std::string& pattern);

}  // namespace tollgate::model
