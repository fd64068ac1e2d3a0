/*
 * Parses a configured address, either a unix socket path or host and port, into a network name and
 * address text. For TCP the text is split, the port and then the host are resolved, and the
 * resulting endpoint goes through the same decoding that serves endpoints directly. Failures come
 * back as errors; the resolver calls block the calling thread.
 */
#include "proxy/netaddr.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/netutil.h"

namespace tollgate::proxy {

namespace log = base::log;

DecodedAddress decodeAddress(const tcp::endpoint* addr) {
  if (!addr) {
    log::Error("PROXY nil arg");
    return {};
  }
  auto ip = addr->address();
  bool v4 = ip.is_v4() || ip.to_v6().is_v4_mapped();
  return {v4 ? "tcp4" : "tcp6", EndpointText(*addr)};
}

namespace {

// The split of host and port; unlike the shared splitter, a text without a port is an error.
base::Result<base::HostPort> SplitHostPort(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    return base::Failf("address {}: missing port in address", text);
  }
  return base::ExtractHostnamePort(text);
}

base::Result<uint16_t> LookupPort(const std::string& port) {
  if (port.empty()) return 0;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Only a text that is a number to its end is taken here: "443" gives 443 and "70000" is refused
  // as invalid. "80x", or digits too large for `value`, fall through to the service-name lookup.
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return base::Failf("address {}: invalid port", port);
    return static_cast<uint16_t>(value);
  }
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  // A missing name can come back as a zero return with `found` null, so both are tested.
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return base::Failf("lookup tcp/{}: unknown port", port);
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// The host's address, an IPv4 one when the host has both.
base::Result<asio::ip::address> LookupHost(const std::string& host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return base::Failf("lookup {}: {}", host,
                       rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
  }
  // The first address of each family is kept and the list is read to its end, since an IPv4 entry
  // may follow the IPv6 ones.
  std::optional<asio::ip::address> v4, v6;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // address_v4 takes a host-order number, hence ntohl; the IPv6 bytes below are copied in
      // network order as they are.
      v4 = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6 && !v6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      v6 = asio::ip::address_v6(bytes);
    }
  }
  ::freeaddrinfo(res);
  if (v4) return *v4;
  if (v6) return *v6;
  return base::Failf("lookup {}: no such host", host);
}

}  // namespace

base::Result<ParsedAddress> parseUnixOrTCPAddress(std::string_view text) {
  if (text.starts_with("unix:")) return ParsedAddress{"unix", std::string(text.substr(5)), ""};
  auto hp = SplitHostPort(text);
  if (!hp) return std::unexpected(hp.error());
  // The port comes first, so a bad one fails before any host lookup is made.
  auto port = LookupPort(hp->port);
  if (!port) return std::unexpected(port.error());
  if (hp->host.empty()) {
    // No host: any address of this machine, written as the port alone.
    return ParsedAddress{"tcp6", fmt::format(":{}", *port), ""};
  }
  auto ip = LookupHost(hp->host);
  if (!ip) return std::unexpected(ip.error());
  tcp::endpoint ep(*ip, *port);
  auto decoded = decodeAddress(&ep);
  return ParsedAddress{decoded.network, decoded.address, hp->host};
}

}  // namespace tollgate::proxy
