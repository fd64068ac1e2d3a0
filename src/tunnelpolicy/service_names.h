// The registered service names of TCP and UDP ports, as the packet sample log writes them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tollgate::tunnelpolicy {

// The name for `port` of IP protocol `protocol` (6 or 17); empty when it has none.
std::string_view ServiceName(uint8_t protocol, uint16_t port);

}  // namespace tollgate::tunnelpolicy
