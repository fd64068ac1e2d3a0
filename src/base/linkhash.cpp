#include "base/linkhash.h"

#include <fmt/format.h>

#include <initializer_list>

namespace tollgate::base {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t Fnv1a(std::initializer_list<std::string_view> parts) {
  uint64_t h = kFnvOffsetBasis;
  for (std::string_view part : parts) {
    for (char c : part) {
      h ^= static_cast<uint8_t>(c);
      h *= kFnvPrime;
    }
  }
  return h;
}

}  // namespace

uint64_t HashServerProxyLink(std::string_view a, std::string_view b, std::string_view c,
                             std::string_view d) {
  return Fnv1a({"ACCEPT", a, b, c, d});
}

uint64_t HashClientProxyLink(std::string_view a, std::string_view b, std::string_view c,
                             std::string_view d, std::string_view e) {
  return Fnv1a({"CONNECT", a, b, c, d, e});
}

std::string LinkIDText(uint64_t id) { return fmt::format("{:016x}", id); }

}  // namespace tollgate::base
