/*
 * Converts between form or query text and name/value pairs, splits request targets, and writes
 * plain error answers. ParseQuery cuts the raw text at its separators first and decodes each piece
 * afterwards, so an escaped "&" or "=" stays part of a name or value. SplitTarget leaves the query
 * undecoded, ready for ParseQuery, and TargetMemo keeps its last result. Encode goes the other
 * way, escaping each part before it adds separators.
 */
#include "web/oidc_form.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gofmt.h"
#include "proxy/rule_check.h"

namespace tollgate::web::form {

namespace {

// Returns -1 for anything but a hex digit, which unescape turns into an error.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded, and "+" as a blank when `plus`.
Result<std::string> unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Checked before the digits are read: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41"
      // passes.
      if (i + 2 >= s.size())
        return base::Failf("invalid URL escape {}", base::GoQuote(s.substr(i)));
      const int hi = hexDigit(s[i + 1]);
      const int lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0)
        return base::Failf("invalid URL escape {}", base::GoQuote(s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      // Skips both digits, so output is never decoded twice: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index: byte 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Encode(std::vector<std::pair<std::string, std::string>> values) {
  // Stable, so repeated names keep the caller's order.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string Query::Get(std::string_view name) const {
  // An absent name and an empty value look alike here; a caller that must tell them apart looks in
  // values.
  auto it = values.find(std::string(name));
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // The whole piece up to the next "&" is lost: "a=1;b=2&c=3" keeps just c. An earlier error
      // is not overwritten.
      if (q.status) q.status = base::Fail("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Splits at the first "=", so "a=b=c" has the value "b=c"; "flag" alone gets an empty value.
    const size_t eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq), true);
    if (!name) {
      if (q.status) q.status = std::unexpected(name.error());
      continue;
    }
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!value) {
      if (q.status) q.status = std::unexpected(value.error());
      continue;
    }
    q.values[*name].push_back(std::move(*value));
  }
  return q;
}

Target SplitTarget(std::string_view target) {
  Target t;
  t.escapedPath = proxy::EscapedPath(target);
  const size_t question = target.find('?');
  if (question != std::string_view::npos) {
    std::string_view rest = target.substr(question + 1);
    t.rawQuery = std::string(rest.substr(0, rest.find('#')));
  }
  // A path without escapes (the usual one) is its own unescaped form.
  if (t.escapedPath.find('%') == std::string::npos) {
    t.path = t.escapedPath;
    return t;
  }
  // "+" is an ordinary character in a path, hence false. A bad escape leaves the path in its
  // escaped form.
  auto path = unescape(t.escapedPath, false);
  t.path = path ? *path : t.escapedPath;
  return t;
}

const Target& TargetMemo::Split(std::string_view target) {
  if (!valid_ || target_ != target) {
    // Cleared first, so an exception during the split cannot leave a half-updated entry marked as
    // valid.
    valid_ = false;
    split_ = SplitTarget(target);
    target_.assign(target);
    valid_ = true;
  }
  return split_;
}

Task<void> Error(ResponseWriter& w, unsigned status, std::string_view text) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, from the text.
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  const std::string body = std::string(text) + "\n";
  (void)co_await w.Write({body.data(), body.size()});
}

}  // namespace tollgate::web::form
