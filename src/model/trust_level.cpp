#include "model/trust_level.h"

#include <array>
#include <string>
#include <utility>

#include "base/json.h"

namespace tollgate::model {
namespace {

constexpr std::array<std::pair<std::string_view, int32_t>, 5> kLevels = {{
    {"AlwaysDeny", 0},
    {"Low", 1},
    {"Medium", 61},
    {"High", 81},
    {"AlwaysAllow", 101},
}};

}  // namespace

base::Result<int32_t> TrustScoreFromLevel(std::string_view level) {
  // Unicode lower-casing turns U+0130 (capital I with dot) into a plain "i"; it is the one
  // non-ASCII rune that can lower-case into a level name.
  std::string folded;
  for (size_t i = 0; i < level.size(); ++i) {
    if (level.substr(i, 2) == "\xC4\xB0") {
      folded += 'i';
      ++i;
    } else {
      folded += level[i];
    }
  }
  for (const auto& [name, score] : kLevels) {
    if (base::json::EqualFoldASCII(name, folded)) return score;
  }
  return base::Fail("invalid level");
}

std::string_view TrustLevel(int32_t score) {
  std::string_view level = kLevels.front().first;
  for (const auto& [name, min] : kLevels) {
    if (score >= min) level = name;
  }
  return level;
}

std::string_view TrustKindName(TrustKind kind) {
  static constexpr std::string_view kNames[] = {"Unknown",  "EndUser", "Device", "ServiceID",
                                                "External", "Access",  "Invalid"};
  auto i = static_cast<size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "Invalid";
}

}  // namespace tollgate::model
