// A protocol release such as 0.8.2.0, for comparing what a peer speaks against what a feature
// needs.
#pragma once

#include <array>
#include <cstdint>

namespace tollgate::kafka {

struct KafkaVersion {
  std::array<uint32_t, 4> version{};

  // The first part that differs decides; equal versions count as at least.
  bool IsAtLeast(const KafkaVersion& other) const { return version >= other.version; }
};

}  // namespace tollgate::kafka
