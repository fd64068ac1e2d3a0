// Host-name allow-lists and exempted paths come as simple wildcards ("*" at the start and/or the
// end) or as regular expressions. OrwickRegexCompile tells the two apart, turns a wildcard into an
// expression and hands out compiled expressions from one process-wide cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/error.h"

namespace tollgate::proxy {

// A refused pattern; its text is "regex precondition check failed with error: <Msg>".
inline constexpr std::string_view kInvalidOrwickRegexPrefix =
    "regex precondition check failed with error: ";
inline constexpr std::string_view kZeroLengthString = "zero length string";
inline constexpr std::string_view kInvalidAsterisk = "invalid use of asterisk(s) in input";

// Compiled expressions are shared and never change; entries stay for the life of the process.
using Regex = std::shared_ptr<const re2::RE2>;

// The compiled expression of `pattern`; an error for a refused pattern or a bad expression (the
// compiler's text unchanged). Failed compilations are not cached.
base::Result<Regex> OrwickRegexCompile(std::string_view pattern);

// The pattern check and conversion: the text handed to the compiler, or the refusal.
base::Result<std::string> regexPre(std::string_view pattern);
bool hasOrwickAsterisk(std::string_view pattern);
bool hasInvalidOrwickAsterisk(std::string_view pattern);
std::string regexPrepareString(std::string_view pattern);

// The users' matching rule: equal texts match at once; otherwise the leftmost match must cover
// the whole subject. A bad pattern is logged ("regex compile failed with: %v") and matches
// nothing.
bool WildcardMatch(std::string_view pattern, std::string_view subject);

// Entries in the cache (for tests).
size_t RegexCacheSize();

}  // namespace tollgate::proxy
