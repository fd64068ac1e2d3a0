// Address texts of the proxy: the network and address of a TCP endpoint, and the parser of the
// listen and destination addresses, which may also name a local socket.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "proxy/conn.h"

namespace tollgate::proxy {

struct DecodedAddress {
  std::string network;  // "tcp4" or "tcp6"
  std::string address;  // "ip:port", an IPv6 address in brackets
};

// "tcp4" for an IPv4 endpoint (or an IPv4-mapped IPv6 one), else "tcp6", with the endpoint's
// text. A missing endpoint logs "PROXY nil arg" and gives empty texts.
DecodedAddress decodeAddress(const tcp::endpoint* addr);

struct ParsedAddress {
  std::string network;  // "unix", "tcp4" or "tcp6"
  std::string address;  // the socket path, or "ip:port"
  std::string host;     // the host part as written; empty for a local socket
};

// "unix:PATH" names a local socket. Anything else is host:port: the host is looked up when it
// is a name (an IPv4 address preferred), the port may be a service name or empty (0). Errors
// of the split ("address %s: missing port in address", ...) and of the lookup are returned.
base::Result<ParsedAddress> parseUnixOrTCPAddress(std::string_view text);

}  // namespace tollgate::proxy
