// The link's health record, which the health endpoint asks for the state of the Stavik
// connection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/gotime.h"
#include "base/health.h"
#include "base/record.h"

namespace tollgate::stavik {

// One component's answer to the health endpoint, and what answers it: the endpoint's own types.
using Component = base::health::Component;
using Getter = base::health::Getter;

// The health endpoint's side: where the link registers its component.
class HealthHandler {
 public:
  virtual ~HealthHandler() = default;
  // Answered under the key "stavik_connection". The getter outlives the handler's use of it.
  virtual void SetStavikGetter(const Getter* getter) = 0;
};

inline constexpr const char* kHealthUnhealthy = "unhealthy";
inline constexpr const char* kHealthDown = "down";
inline constexpr const char* kHealthUp = "up";

class LinkHealth : public Getter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit LinkHealth(Clock clock = std::chrono::system_clock::now) : clock_(std::move(clock)) {}

  void recordStatus(const std::string& word);
  void recordRX();
  void recordTX();
  // Timestamp is the time of the question; Info holds the seconds since each recorded event.
  std::optional<Component> Get() const override;

 private:
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::string status_;
  std::chrono::system_clock::time_point timestamp_{};
  std::chrono::system_clock::time_point rx_{};
  std::chrono::system_clock::time_point tx_{};
  std::chrono::system_clock::time_point status_change_{};
};

}  // namespace tollgate::stavik
