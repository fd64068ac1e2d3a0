// What the provider reads back from its WireGuard devices, as JSON for logs and the health
// endpoint, and three small helpers the connector look-ups, routes and address translation
// share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/wgctrl.h"

namespace tollgate::tunnel {

struct WgPeer {
  std::string public_key;   // base64
  std::string endpoint;     // "<nil>" while unknown
  std::string allowed_ips;  // "a/32,b/32"
  int64_t receive_bytes = 0;
  int64_t transmit_bytes = 0;
  int64_t keepalive = 0;            // nanoseconds
  std::string last_handshake_time;  // RFC 3339 with fractional seconds
};

struct WgStatus {
  std::string public_key;
  std::optional<std::vector<WgPeer>> peers;  // nothing: no peers (null in JSON)
};

// The status of `device`; its public key is derived from its private key (empty without one).
WgStatus StatusOf(const Device& device);
std::string StatusJSON(const WgStatus& status);
std::string StatusListJSON(const std::vector<WgStatus>& list);

// The "service_tunnels" health information; a status is left out when it is missing.
std::string HealthInfoJSON(bool wg0_exists, const std::optional<WgStatus>& wg0, bool wg1_exists,
                           const std::optional<WgStatus>& wg1);

// Whether `domain` is one of `domains` or lies below one ("*." in front changes nothing).
bool domainMatches(const std::string& domain, const std::vector<std::string>& domains);
// The range's network address (host bits cleared) with its prefix.
base::Result<std::string> adjustedPrefixCIDR(const std::string& cidr);
// Whether `text` is an IPv4 address ("a.b.c.d") or an IPv4 range ("a.b.c.d/n"). The packet
// filter and the devices the agent drives are IPv4 only: anything else must be refused before
// a command names it.
bool isIPv4Address(const std::string& text);
bool isIPv4CIDR(const std::string& text);
// Moves a private IPv4 address into the networks of connector `index`: 10.x.y.z to
// (2*index).x.y.z, 172.x.y.z and 192.x.y.z to (2*index+1).x.y.z.
base::Result<std::string> ConvertToMagicIP(const std::string& address, int index);

}  // namespace tollgate::tunnel
