// IDs of proxied links: 64-bit FNV-1a over the concatenated parts, with no separators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tollgate::base {

// A link accepted by the proxy: the client's ID, the server container's ID, the client's IP
// and the server's address with port (after port-map translation).
uint64_t HashServerProxyLink(std::string_view a, std::string_view b, std::string_view c,
                             std::string_view d);

// A link the proxy opens: the client's ID, the server's ID, the client's IP, the server's IP and
// the server's port.
uint64_t HashClientProxyLink(std::string_view a, std::string_view b, std::string_view c,
                             std::string_view d, std::string_view e);

// The 16 lower-case hexadecimal digits a link ID is written as.
std::string LinkIDText(uint64_t id);

}  // namespace tollgate::base
