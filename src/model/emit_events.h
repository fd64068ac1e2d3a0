// Whether handling container metadata announces policy attachments and roles (only 1 does);
// shared by the link's metadata handler and topology's service assignment.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tollgate::model {

enum class EmitEventsFlag : int64_t { kDisabled = 0, kEnabled = 1 };

// "disabled", "enabled" or "illegal value <n>".
inline std::string String(EmitEventsFlag flag) {
  switch (flag) {
    case EmitEventsFlag::kDisabled:
      return "disabled";
    case EmitEventsFlag::kEnabled:
      return "enabled";
  }
  return fmt::format("illegal value {}", static_cast<int64_t>(flag));
}

}  // namespace tollgate::model
