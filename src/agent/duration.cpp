#include "agent/duration.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/gofmt.h"
#include "base/json.h"

namespace tollgate::agent {

namespace {

using base::Fail;
using base::Failf;

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Go-source-like rendering of a decoded JSON value, as a refused duration is reported.
std::string goSyntax(const base::json::Value& v, bool nested) {
  if (v.is_null()) return nested ? "interface {}(nil)" : "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::GoFloat(v.get<double>());
  if (v.is_string()) return base::GoQuote(v.get_ref<const std::string&>());
  std::string out;
  if (v.is_array()) {
    out = "[]interface {}{";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      out += goSyntax(e, true);
    }
  } else {
    out = "map[string]interface {}{";
    bool first = true;
    for (const auto& [k, e] : v.items()) {  // nlohmann keeps object keys sorted, as Go prints them
      if (!first) out += ", ";
      first = false;
      out += base::GoQuote(k) + ":" + goSyntax(e, true);
    }
  }
  out += "}";
  return out;
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = base::GoQuote(text);
  auto invalid = [&] { return Failf("time: invalid duration {}", quoted); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > (kMaxMagnitude - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude - 1) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;  // further digits cannot change the value
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[k] - '0');
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Failf("time: missing unit in duration {}", quoted);
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = unitOf(unit_text);
    if (unit == 0) {
      return Failf("time: unknown unit {} in duration {}", base::GoQuote(unit_text), quoted);
    }
    if (v > (kMaxMagnitude - 1) / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude - 1) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude - 1) return invalid();
  }
  auto signed_total = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -signed_total : signed_total);
}

std::string Duration::MarshalJSON() const { return std::to_string(value.count()); }

base::Status Duration::UnmarshalJSON(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const base::json::Value& v = *parsed;
  if (v.is_null()) return {};
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isnan(d)) d = 0;
    constexpr double kLimit = 9223372036854775807.0;
    if (d >= kLimit) {
      value = std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
    } else if (d <= -kLimit) {
      value = std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    } else {
      value = std::chrono::nanoseconds(static_cast<int64_t>(d));
    }
    return {};
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    auto d = ParseDuration(s);
    if (d) {
      value = *d;
      return {};
    }
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) {
      value = std::chrono::nanoseconds(n);
      return {};
    }
    std::string why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(base::Error::Wrap(
        d.error(), "{}: error occurred while parsing string to float, message: parsing {}: {}",
        d.error().message(), base::GoQuote(s), why));
  }
  return Failf("invalid duration: {}", goSyntax(v, false));
}

}  // namespace tollgate::agent
