/*
 * Converts between clock readings, RFC 3339 text and a count of seconds from year 1 plus
 * nanoseconds. Both the system clock and the parser go through the Unix-seconds constructor, which
 * moves the epoch. The zone is kept beside the instant and never alters it: formatting adds the
 * offset to get local fields, and parsing subtracts it again.
 */
#include "base/gotime.h"

#include <charconv>

#include <fmt/format.h>

namespace tollgate::base {

namespace {
using namespace std::chrono;

// Rounds toward negative infinity where plain division rounds toward zero: -1 by 86400 gives -1,
// not 0.
constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Time Time::FromUnix(int64_t unix_sec, int32_t nsec) {
  Time t;
  t.sec = unix_sec + kUnixToInternal;
  t.nsec = nsec;
  return t;
}

Time Time::FromSystem(system_clock::time_point tp) {
  int64_t ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  // Flooring keeps the nanoseconds in [0, 1e9) before 1970: -1 ns becomes second -1 with
  // 999,999,999 ns.
  int64_t s = floorDiv(ns, 1'000'000'000);
  return FromUnix(s, static_cast<int32_t>(ns - s * 1'000'000'000));
}

Time Time::Now() { return FromSystem(system_clock::now()); }

system_clock::time_point Time::ToSystem() const {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(Unix()) + nanoseconds(nsec)));
}

// The result is Equal to the original but may differ under ==, which also compares the zone
// fields. In(0) is still a fixed zone, not UTC.
Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.utc = false;
  t.offset_sec = offset_seconds;
  return t;
}

Time Time::UTC() const {
  Time t = *this;
  t.utc = true;
  t.offset_sec = 0;
  return t;
}

std::string Time::RFC3339Nano() const {
  int64_t local = Unix() + (utc ? 0 : offset_sec);
  // For local = -1 this gives day -1 and remainder 86399, hence 1969-12-31T23:59:59.
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                rem / 3600, rem / 60 % 60, rem % 60);
  if (nsec != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns gives "005000000", trimmed to
    // "005".
    std::string frac = fmt::format("{:09}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (utc || offset_sec == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_sec;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Failf("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", text); };
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > text.size()) return false;
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, v);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  // Twenty characters are the 19 of date and time plus at least one for the zone, so the fixed
  // positions read here exist.
  if (text.size() < 20 || !num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  int32_t ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t digits = pos - start;
    if (digits == 0) return bad();
    // Short fractions are filled with zeros and digits past the ninth are dropped: ".25" gives
    // 250,000,000.
    for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits ? text[start + i] - '0' : 0);
  }
  // A fraction may run to the end of the text, leaving no zone to read.
  if (pos >= text.size()) return bad();
  int32_t offset = 0;
  bool utc = false;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    utc = true;
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The fields are local time, so the offset is taken off: 12:00+02:00 is stored as 10:00 UTC.
  Time t = FromUnix(days * 86400 + h * 3600 + mi * 60 + s - offset, ns);
  if (!utc) t = t.In(offset);
  return t;
}

}  // namespace tollgate::base
