// The protocol's int16 error code as responses carry it. Any code may arrive, so the type holds
// every int16; only the codes this codec writes itself have names.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace tollgate::kafka {

enum class KError : int16_t {
  kNoError = 0,
  // What the relay answers for a topic it removed from a request.
  kTopicAuthorizationFailed = 29,
};

// How a code prints in the log.
std::string KErrorText(KError code);

}  // namespace tollgate::kafka

template <>
struct fmt::formatter<tollgate::kafka::KError> : fmt::formatter<std::string> {
  auto format(tollgate::kafka::KError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(tollgate::kafka::KErrorText(e), ctx);
  }
};
