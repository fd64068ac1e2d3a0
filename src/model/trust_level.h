// Trust levels that policies name instead of scores, and the kinds of trust score.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tollgate::model {

// The minimum score of a level, the name compared without case: "AlwaysDeny" 0, "Low" 1,
// "Medium" 61, "High" 81, "AlwaysAllow" 101. Any other name: "invalid level" (callers then
// impose nothing).
base::Result<int32_t> TrustScoreFromLevel(std::string_view level);

// The highest level a score meets.
std::string_view TrustLevel(int32_t score);

enum class TrustKind : int {
  kUnknown = 0,
  kEndUser = 1,
  kDevice = 2,
  kServiceID = 3,
  kExternal = 4,
  kAccess = 5,
  kInvalid = 6,
};

// "Unknown", "EndUser", "Device", "ServiceID", "External", "Access", "Invalid".
std::string_view TrustKindName(TrustKind kind);

}  // namespace tollgate::model
