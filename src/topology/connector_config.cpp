/*
 * Parses addresses and ranges strictly and tests whether an address lies in a range, on which the
 * private-address check is built. Text that does not parse yields nullopt. The store-backed
 * look-ups simply pass on to the stores and to the connector function.
 */
#include "topology/connector_config.h"

#include <charconv>

namespace tollgate::topology {

namespace ip = boost::asio::ip;

DevicePtr StoreServiceTunnels::DeviceByAddress(std::string_view address) const {
  return devices_.GetByIpAddress(address);
}

ServiceTunnelPtr StoreServiceTunnels::ServiceTunnel(std::string_view id) const {
  return tunnels_.Get(id);
}

std::vector<std::string> StoreServiceTunnels::ConnectorsOnThisTier(
    const model::ServiceTunnelInfo& t) const {
  // An unset function counts as no connectors; calling an empty std::function would throw.
  return connectors_ ? connectors_(t) : std::vector<std::string>{};
}

std::optional<ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // An address bound to a zone, such as "fe80::1%2", is refused.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return a;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto base = ParseAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  auto bits_text = text.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty()) {
    return std::nullopt;
  }
  if (bits > (base->is_v4() ? 32u : 128u)) return std::nullopt;
  return Prefix{*base, bits};
}

namespace {

template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
  for (size_t i = 0; i < a.size() && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

bool Prefix::Contains(const ip::address& a) const {
  ip::address x = a;
  // An IPv4-mapped address is its IPv4 address here, as the kernel reports both forms.
  if (x.is_v6() && x.to_v6().is_v4_mapped() && base.is_v4()) {
    x = ip::make_address_v4(ip::v4_mapped, x.to_v6());
  }
  // Addresses of different families never match, even against a /0 range.
  if (x.is_v4() != base.is_v4()) return false;
  if (x.is_v4()) return samePrefix(x.to_v4().to_bytes(), base.to_v4().to_bytes(), bits);
  return samePrefix(x.to_v6().to_bytes(), base.to_v6().to_bytes(), bits);
}

bool IsPrivateAddress(const ip::address& a) {
  static const Prefix kPrivate[] = {*ParsePrefix("10.0.0.0/8"), *ParsePrefix("172.16.0.0/12"),
                                    *ParsePrefix("192.168.0.0/16"), *ParsePrefix("fc00::/7")};
  for (const auto& p : kPrivate) {
    if (p.Contains(a)) return true;
  }
  return false;
}

}  // namespace tollgate::topology
