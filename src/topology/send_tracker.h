// When each record key was last sent to Stavik, by a 64-bit hash of the key: a collision is far
// rarer than the de-duplication filter losing a slot, and a hash keeps an entry small at a
// million entries. One per service-discovery log, written by its batching task alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tollgate::topology {

// The 64-bit FNV-1a hash of the bytes.
uint64_t TrackerHash(std::string_view key);

class SendTracker {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Past `cap` entries a send first forgets `cut` of them, in the map's own order.
  explicit SendTracker(size_t cap = 999999, size_t cut = 500000) : cap_(cap), cut_(cut) {}

  // True when the key was sent more than `expiry` before `now`.
  bool Expired(std::string_view key, time_point now,
               std::chrono::steady_clock::duration expiry) const;
  // Marks the keys sent at `now`.
  void Sent(const std::vector<std::string_view>& keys, time_point now);
  size_t size() const;

 private:
  const size_t cap_;
  const size_t cut_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, int64_t> sent_;  // key hash -> steady ticks
};

}  // namespace tollgate::topology
