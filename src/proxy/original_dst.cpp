/*
 * Asks the kernel where a redirected connection was first headed and turns the raw socket address
 * into dotted text and a port.
 */
#include "proxy/original_dst.h"

#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tollgate::proxy {

Result<OriginalDestination> DecodeOriginalDst(const unsigned char (&raw)[16]) {
  uint16_t family;
  // Copied rather than cast, since a byte array need not be aligned for a uint16_t.
  std::memcpy(&family, raw, 2);
  if (family != AF_INET) return base::Failf("unsupported address family {}", family);
  OriginalDestination d;
  d.address = fmt::format("{}.{}.{}.{}", raw[4], raw[5], raw[6], raw[7]);
  // High byte first: bytes 31 and 144 give 31 * 256 + 144 = 8080.
  d.port = static_cast<uint16_t>(raw[2] * 256 + raw[3]);
  return d;
}

Result<OriginalDestination> OriginalDst(tcp::socket& socket) {
  if (!socket.is_open()) return base::Fail("nil tcpConn");
  // The socket object itself goes on being the connection: nothing is duplicated.
  unsigned char raw[16] = {};
  socklen_t len = sizeof(raw);
  if (getsockopt(socket.native_handle(), SOL_IP, SO_ORIGINAL_DST, raw, &len) != 0) {
    return base::Fail(std::strerror(errno));
  }
  return DecodeOriginalDst(raw);
}

}  // namespace tollgate::proxy
