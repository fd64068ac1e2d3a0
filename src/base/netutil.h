// Address and port matching, host-port splitting and socket-address conversion, with the text
// forms, results and error texts of Go's net package.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tollgate::base {

// An IP address as its bytes: 4 for IPv4, 16 for IPv6 (IPv4 may also come IPv4-mapped in 16).
using IP = std::vector<uint8_t>;

// Parses dotted IPv4 (no leading zeros) or IPv6 text (no zone); empty when the text is neither.
// IPv4 comes back as 4 bytes.
IP ParseIP(std::string_view text);

// The standard text form: dotted for IPv4 and IPv4-mapped, RFC 5952 for IPv6, "<nil>" when empty.
std::string IPString(const IP& ip);

// "a.b.c.d:port", written out by hand: per-connection and per-query texts of addresses would
// otherwise go through inet_ntop and a format string.
std::string IPv4PortText(const std::array<uint8_t, 4>& bytes, uint16_t port);

// Without "/" in the pattern, whether the IP's text form is the pattern; with "/", whether the
// pattern is a CIDR that contains the IP.
bool IsMatchIPorCIDR(const IP& ip, std::string_view pattern);

// Whether the texts are equal, or the pattern is a CIDR containing the address ip_text names.
bool IPMatchCIDR(std::string_view ip_text, std::string_view pattern);

// The addresses a CIDR text holds, in the form IPMatchCIDR compares them: an IPv4 range (the
// first 4 bytes of `net` and `mask`), which IPv4-mapped addresses fall in too, or an IPv6 range
// of 16 bytes. Nothing when the text is no CIDR.
struct AddressRange {
  bool v4 = true;
  std::array<uint8_t, 16> net{};
  std::array<uint8_t, 16> mask{};
};
std::optional<AddressRange> ParseAddressRange(std::string_view cidr);

// Whether an element of the comma-separated list, trimmed of white space, is exactly port.
bool IsMatchPort(std::string_view port, std::string_view list);

// The host part of a Host-header-like text, IPv6 brackets removed. An unbracketed IPv6 address
// keeps only its part before the first colon.
std::string StripHostPort(std::string_view text);

// A URL (or a URL-like text without a scheme) with any user name and password replaced by
// "xxxxx", so it can be logged: "http://u:pw@proxy:3128/" gives "http://xxxxx@proxy:3128/".
std::string RedactURL(std::string_view url);

struct HostPort {
  std::string host;
  std::string port;
};

// A text without ":" is a host with an empty port; otherwise a host:port split with IPv6 hosts
// in brackets. Errors read like "address a:b:c: too many colons in address" and carry the bare
// reason ("too many colons in address", "missing port in address", ...) as their cause.
Result<HostPort> ExtractHostnamePort(std::string_view text);

struct NetAddr {
  std::string network{};  // "tcp", "udp", ...
  IP ip{};
  uint16_t port = 0;
  std::string zone{};  // IPv6 zone: an interface name or number
};

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
};

// The socket address of a TCP address: IPv4 for 4-byte or IPv4-mapped addresses, IPv6 with the
// zone's interface index otherwise; port 0 when no_port is set. Errors: "not a TCP address",
// "unknown IP address format".
Result<SockAddr> NetAddrToSockAddr(const NetAddr& addr, bool no_port);

}  // namespace tollgate::base
