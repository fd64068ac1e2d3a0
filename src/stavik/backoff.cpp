/*
 * Computes the next reconnect delay and send time-out from how long the last connection lasted.
 * Short connections multiply both by 1.5 up to a cap, long ones multiply both by 0.8 down to a
 * floor, and those between leave them alone. The caller's state is not modified; the new one is
 * returned.
 */
#include "stavik/backoff.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/log.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::GoDuration;

BackoffState AdaptBackoff(const BackoffState& s, std::chrono::nanoseconds lasted,
                          const BackoffLimits& limits) {
  BackoffState out = s;
  if (lasted < limits.short_connection) {
    // Multiplying first matters, since 150 / 100 is 1 in integer arithmetic. Fractions are
    // dropped: 45 gives 6750 / 100 = 67.
    int64_t raised = s.base_delay * 150 / 100;
    log::Info("increased Stavik base reconnect delay to min({}, {}) seconds", raised,
              limits.max_delay);
    out.base_delay = std::min(raised, limits.max_delay);
    std::chrono::nanoseconds t(s.send_timeout.count() * 150 / 100);
    log::Info("increased Stavik send timeout to min({}, {})", GoDuration(t),
              GoDuration(limits.max_timeout));
    out.send_timeout = std::min(t, limits.max_timeout);
  } else if (lasted <= limits.long_connection) {
    // Both limits belong to this band: with the defaults, 1200 s and 1800 s change nothing.
    log::Info("retaining Stavik base reconnect delay of {} seconds", s.base_delay);
    log::Info("retaining Stavik send timeout of {}", GoDuration(s.send_timeout));
  } else {
    int64_t lowered = s.base_delay * 80 / 100;
    log::Info("decreased Stavik base reconnect delay to max({}, {}) seconds", lowered,
              limits.min_delay);
    // The floor catches the last step: 24 lowers to 19 and becomes 20.
    out.base_delay = std::max(lowered, limits.min_delay);
    std::chrono::nanoseconds t(s.send_timeout.count() * 80 / 100);
    log::Info("decreased Stavik send timeout to max({}, {})", GoDuration(t),
              GoDuration(limits.min_timeout));
    out.send_timeout = std::max(t, limits.min_timeout);
  }
  return out;
}

}  // namespace tollgate::stavik
