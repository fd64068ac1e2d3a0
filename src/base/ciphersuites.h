// Names of TLS cipher suites, for link records and logs.
#pragma once

#include <cstdint>
#include <string_view>

namespace tollgate::base {

// The IANA registry name of the suite with these two code bytes (high byte first), or the empty
// text for codes the table does not hold (TLS 1.3 suites among them).
std::string_view ToString(uint8_t first, uint8_t second);

}  // namespace tollgate::base
