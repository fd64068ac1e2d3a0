// How the run loop adapts its reconnect delay and send time-out to how long a connection
// lasted: short connections back off, long ones win the old pace back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tollgate::stavik {

struct BackoffLimits {
  int64_t min_delay = 20;  // seconds
  int64_t max_delay = 300;
  std::chrono::nanoseconds min_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds max_timeout = std::chrono::seconds(600);
  // Connections shorter than this raise both; longer than `long_connection` lower both.
  std::chrono::nanoseconds short_connection = std::chrono::seconds(1200);
  std::chrono::nanoseconds long_connection = std::chrono::seconds(1800);
};

struct BackoffState {
  int64_t base_delay = 20;  // seconds
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(120);
};

// Applies the rule for a connection that lasted `lasted`, logging the two decisions.
BackoffState AdaptBackoff(const BackoffState& s, std::chrono::nanoseconds lasted,
                          const BackoffLimits& limits = {});

}  // namespace tollgate::stavik
