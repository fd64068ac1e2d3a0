/*
 * Add and Test hash a key to one slot, then store or compare its full text under a lock shared by
 * every 64th slot.
 */
#include "topology/inverse_bloom.h"

namespace tollgate::topology {

uint32_t Fnv1Hash32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

// At least one slot, since slotOf divides by the slot count.
InverseBloomFilter::InverseBloomFilter(size_t slots) : slots_(slots == 0 ? 1 : slots) {}

void InverseBloomFilter::Add(std::string_view key) {
  size_t slot = slotOf(key);
  std::lock_guard lock(locks_[slot % kStripes]);
  slots_[slot].assign(key);
}

bool InverseBloomFilter::Test(std::string_view key) const {
  size_t slot = slotOf(key);
  std::lock_guard lock(locks_[slot % kStripes]);
  return slots_[slot] == key;
}

}  // namespace tollgate::topology
