// A fixed-size de-duplication filter that never claims a key it was not given: each slot holds
// the last key hashed to it, so a key is forgotten once another lands in its slot. Shared by
// every task of the service-discovery logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tollgate::topology {

// The 32-bit FNV-1 hash (multiply, then xor) of the bytes.
uint32_t Fnv1Hash32(std::string_view bytes);

class InverseBloomFilter {
 public:
  explicit InverseBloomFilter(size_t slots);
  InverseBloomFilter(const InverseBloomFilter&) = delete;
  InverseBloomFilter& operator=(const InverseBloomFilter&) = delete;

  // Stores the key in its slot, replacing what was there.
  void Add(std::string_view key);
  // True only when the key's slot holds exactly this key.
  bool Test(std::string_view key) const;

 private:
  static constexpr size_t kStripes = 64;
  size_t slotOf(std::string_view key) const { return Fnv1Hash32(key) % slots_.size(); }

  std::vector<std::string> slots_;
  mutable std::array<std::mutex, kStripes> locks_;
};

}  // namespace tollgate::topology
