// The protocol's int16 error code as responses carry it. Any code may arrive, so the type holds
// every int16; only the codes this codec writes itself have names.
#pragma once

#include <cstdint>

namespace tollgate::kafka {

enum class KError : int16_t {
  kNoError = 0,
  // What the relay answers for a topic it removed from a request.
  kTopicAuthorizationFailed = 29,
};

}  // namespace tollgate::kafka
