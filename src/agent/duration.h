// Duration texts ("1m30s", "250ms") and the settings' flexible duration, which arrives either as
// a JSON number of nanoseconds or as text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tollgate::agent {

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit among
// "ns", "us" (or "µs", "μs"), "ms", "s", "m" and "h"; "0" alone needs no unit.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A duration setting: on input a JSON number of nanoseconds (truncated toward zero), a string
// holding a duration text, or a string holding a decimal integer of nanoseconds; on output an
// integer of nanoseconds. JSON null leaves the value as it was.
struct Duration {
  std::chrono::nanoseconds value{0};

  std::string MarshalJSON() const;
  base::Status UnmarshalJSON(std::string_view text);

  friend bool operator==(const Duration&, const Duration&) = default;
};

}  // namespace tollgate::agent
