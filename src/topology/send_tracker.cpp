/*
 * Keeps one send time per key hash behind a reader-writer lock: look-ups share it, and Sent holds
 * it alone while it trims and writes.
 */
#include "topology/send_tracker.h"

#include <mutex>

namespace tollgate::topology {

uint64_t TrackerHash(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool SendTracker::Expired(std::string_view key, time_point now,
                          std::chrono::steady_clock::duration expiry) const {
  std::shared_lock lock(mu_);
  auto it = sent_.find(TrackerHash(key));
  // A key never sent, or already forgotten, does not count as expired.
  if (it == sent_.end()) return false;
  return now - time_point(time_point::duration(it->second)) > expiry;
}

void SendTracker::Sent(const std::vector<std::string_view>& keys, time_point now) {
  std::unique_lock lock(mu_);
  // Trimming comes before the insert: with the defaults, 1000000 entries fall to 500000 and the
  // new keys follow.
  if (sent_.size() > cap_) {
    size_t n = 0;
    for (auto it = sent_.begin(); it != sent_.end() && n < cut_; ++n) it = sent_.erase(it);
  }
  for (auto k : keys) sent_[TrackerHash(k)] = now.time_since_epoch().count();
}

size_t SendTracker::size() const {
  std::shared_lock lock(mu_);
  return sent_.size();
}

}  // namespace tollgate::topology
