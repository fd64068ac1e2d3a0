// Renews the local containers' certificates once they grow old, spreading one pass's requests
// over a window so that Stavik's CA is not asked for all of them at once.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/task.h"
#include "model/certmap.h"
#include "stavik/ca_cert.h"

namespace tollgate::stavik {

class CertRotator {
 public:
  using Duration = std::chrono::nanoseconds;

  // Start-up's values: certificates are renewed from 16 hours of age, a pass starts 6400 s after
  // the previous one ended, and one pass's requests are spread over 300 s.
  static constexpr Duration kAgeThresh = std::chrono::hours(16);
  static constexpr Duration kCheckPeriod = std::chrono::seconds(6400);
  static constexpr Duration kProcessing = std::chrono::seconds(300);

  // `clock` times the waits; nullptr is the steady clock.
  CertRotator(Duration age_thresh, Duration check_period, Duration processing,
              const model::CertMap& certs, CertServices& services,
              base::ManualClock* clock = nullptr)
      : ageThresh_(age_thresh),
        checkPeriod_(check_period),
        processing_(processing),
        certs_(certs),
        services_(services),
        clock_(clock) {}

  // Never returns.
  base::Task<void> Rotate();

 private:
  base::Task<void> pass();

  Duration ageThresh_;
  Duration checkPeriod_;
  Duration processing_;
  const model::CertMap& certs_;
  CertServices& services_;
  base::ManualClock* clock_;
};

}  // namespace tollgate::stavik
