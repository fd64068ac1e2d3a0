// A point in time as the controller's records carry it: Go's time.Time, which counts from
// January 1 of year 1 (so its zero value is representable) and keeps a zone offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tollgate::base {

struct Time {
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixToInternal = 62135596800;

  int64_t sec = 0;         // seconds since 0001-01-01T00:00:00Z
  int32_t nsec = 0;        // [0, 1e9)
  int32_t offset_sec = 0;  // zone offset east of UTC, seconds
  bool utc = true;         // Go's UTC location; false: a fixed zone of offset_sec

  static Time Now();
  static Time FromUnix(int64_t unix_sec, int32_t nsec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec == 0 && nsec == 0; }
  int64_t Unix() const { return sec - kUnixToInternal; }
  int64_t UnixNano() const { return Unix() * 1'000'000'000 + nsec; }
  std::chrono::system_clock::time_point ToSystem() const;
  // The same instant shown in another zone.
  Time In(int32_t offset_seconds) const;
  Time UTC() const;

  // Same instant, whatever the zone (Go's Equal).
  bool Equal(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  friend bool operator==(const Time&, const Time&) = default;

  // "2006-01-02T15:04:05.999999999Z07:00", as Go's JSON encoding writes times.
  std::string RFC3339Nano() const;
  static Result<Time> ParseRFC3339(std::string_view text);
};

}  // namespace tollgate::base
