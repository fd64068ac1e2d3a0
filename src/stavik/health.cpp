/*
 * Keeps the link's status word and the times of its last events, and turns them into a component
 * record when asked. The record methods write under the exclusive lock and Get reads under a
 * shared one, so an answer does not mix two states.
 */
#include "stavik/health.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace tollgate::stavik {

namespace log = base::log;

namespace {

// Seconds since `since`; a time never recorded counts as the largest duration there is, as
// the time since the zero time saturates.
double secondsSince(std::chrono::system_clock::time_point now,
                    std::chrono::system_clock::time_point since) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (since == std::chrono::system_clock::time_point{}) return static_cast<double>(kMax) / 1e9;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  // Whole seconds and the remainder are converted apart: 7500000000 ns becomes 7 + 0.5.
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

}  // namespace

void LinkHealth::recordStatus(const std::string& word) {
  std::unique_lock lock(mu_);
  auto now = clock_();
  // Compared before status_ is overwritten, so repeating a word keeps the time of the last real
  // change.
  if (word != status_) status_change_ = now;
  status_ = word;
  timestamp_ = now;
}

void LinkHealth::recordRX() {
  std::unique_lock lock(mu_);
  rx_ = timestamp_ = clock_();
}

void LinkHealth::recordTX() {
  std::unique_lock lock(mu_);
  tx_ = timestamp_ = clock_();
}

std::optional<Component> LinkHealth::Get() const {
  std::shared_lock lock(mu_);
  // One clock reading serves the timestamp and all three ages, so they agree with each other.
  auto now = clock_();
  Component c;
  c.Status = status_;
  c.Timestamp = base::Time::FromSystem(now);
  try {
    nlohmann::ordered_json info;
    info["seconds_since_status_change"] = secondsSince(now, status_change_);
    info["seconds_since_rx"] = secondsSince(now, rx_);
    info["seconds_since_tx"] = secondsSince(now, tx_);
    c.Info.text = info.dump();
  } catch (const nlohmann::json::exception& e) {
    log::Error("{}", e.what());
  }
  return c;
}

}  // namespace tollgate::stavik
