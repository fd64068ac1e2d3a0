#include "proxy/wildcard.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/log.h"

namespace tollgate::proxy {

namespace {

struct RegexCache {
  std::shared_mutex mu;
  std::map<std::string, Regex, std::less<>> table;
};

RegexCache& Cache() {
  static RegexCache* cache = new RegexCache;
  return *cache;
}

base::Error Invalid(std::string_view msg) {
  return base::Error(std::string(kInvalidOrwickRegexPrefix) + std::string(msg));
}

}  // namespace

bool hasOrwickAsterisk(std::string_view p) {
  if (p == ".*") return false;
  size_t first = p.find('*');
  if (first == std::string_view::npos) return false;
  if (first == 0) return true;
  if (first == p.size() - 1) return !(p.size() >= 3 && p.ends_with("..*"));
  return false;
}

bool hasInvalidOrwickAsterisk(std::string_view p) {
  size_t allowed = 0;
  if (p.starts_with('*')) ++allowed;
  if (p.ends_with('*') && p.size() > 1) ++allowed;
  return static_cast<size_t>(std::count(p.begin(), p.end(), '*')) > allowed;
}

std::string regexPrepareString(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  for (char c : p) {
    if (c == '.') {
      out += "\\.";
    } else if (c == '*') {
      out += ".*";
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> regexPre(std::string_view p) {
  if (p.empty()) return std::unexpected(Invalid(kZeroLengthString));
  if (hasOrwickAsterisk(p)) {
    if (hasInvalidOrwickAsterisk(p)) return std::unexpected(Invalid(kInvalidAsterisk));
    return regexPrepareString(p);
  }
  return std::string(p);
}

base::Result<Regex> OrwickRegexCompile(std::string_view pattern) {
  auto prepared = regexPre(pattern);
  if (!prepared) return std::unexpected(prepared.error());
  RegexCache& cache = Cache();
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.table.find(*prepared);
    if (it != cache.table.end()) return it->second;
  }
  // Compiling under the write lock makes other misses wait for this one compilation; two tasks
  // missing the same text may both compile it, and the later store wins.
  std::unique_lock lock(cache.mu);
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(*prepared, opts);
  if (!re->ok()) {
    return base::Fail(fmt::format("error parsing regexp: {}: `{}`", re->error(), re->error_arg()));
  }
  cache.table[*prepared] = re;
  return Regex(re);
}

namespace {

// Whether a "<text>*" pattern decides the match without its expression: its text holds only
// characters that stand for themselves once the dots are escaped. Then the expression matches
// the whole subject exactly when the subject starts with the text and its rest is all `.` takes
// (ASCII other than a line feed); any other subject is left to the expression.
std::optional<bool> plainPrefixMatch(std::string_view pattern, std::string_view subject) {
  if (pattern.size() < 2 || pattern.back() != '*' || !hasOrwickAsterisk(pattern)) {
    return std::nullopt;
  }
  const std::string_view text = pattern.substr(0, pattern.size() - 1);
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e ||
        std::string_view("\\+*?()|[]{}^$").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (!subject.starts_with(text)) return false;
  for (const char c : subject.substr(text.size())) {
    if (static_cast<unsigned char>(c) > 0x7f || c == '\n') return std::nullopt;
  }
  return true;
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view subject) {
  if (subject == pattern) return true;
  if (auto plain = plainPrefixMatch(pattern, subject)) return *plain;
  auto re = OrwickRegexCompile(pattern);
  if (!re) {
    base::log::Warn("regex compile failed with: {}", re.error().message());
    return false;
  }
  re2::StringPiece match;
  if (!(*re)->Match(subject, 0, subject.size(), RE2::UNANCHORED, &match, 1)) return false;
  return !match.empty() && match.size() == subject.size();
}

size_t RegexCacheSize() {
  std::shared_lock lock(Cache().mu);
  return Cache().table.size();
}

}  // namespace tollgate::proxy
