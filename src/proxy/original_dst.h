// The destination a redirected client originally asked for, read back from the kernel.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/conn.h"

namespace tollgate::proxy {

struct OriginalDestination {
  std::string address;  // dotted IPv4
  uint16_t port = 0;
};

// SO_ORIGINAL_DST of a socket whose connection was redirected by a nat rule. Only the IPv4 answer
// is accepted ("unsupported address family %d" otherwise).
Result<OriginalDestination> OriginalDst(tcp::socket& socket);

// Decodes the kernel's 16-byte IPv4 socket address (family in host order, port and address in
// network order).
Result<OriginalDestination> DecodeOriginalDst(const unsigned char (&raw)[16]);

}  // namespace tollgate::proxy
