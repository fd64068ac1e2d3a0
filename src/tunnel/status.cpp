/*
 * Turns device state into status records and JSON text, and holds the domain, CIDR and address
 * helpers used elsewhere in the tunnel code. StatusOf makes plain values out of a device, and the
 * JSON functions share one builder, so a status looks the same alone, in a list or inside the
 * health information. The helpers keep no state: malformed addresses come back as an error or as
 * false.
 */
#include "tunnel/status.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "base/health.h"

namespace tollgate::tunnel {

namespace {

using Json = nlohmann::ordered_json;

// The bytes go through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lowerName(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Keeps empty pieces, so "a.b." gives "a", "b" and "", and an empty string gives one empty piece.
// The result therefore has at least one entry.
std::vector<std::string> labels(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // Without a further dot the count is huge, and substr cuts it at the end of the string.
    out.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// Starts at index from: {"a", "b", "c"} from 1 with "." gives "b.c". A start at or past the end
// gives an empty string.
std::string join(const std::vector<std::string>& parts, size_t from, const char* sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

std::string handshakeText(const Peer& p) {
  // Both parts zero stand for no handshake, which is shown as the zero time 0001-01-01T00:00:00Z
  // and not as 1970.
  if (p.last_handshake_sec == 0 && p.last_handshake_nsec == 0) {
    // Most peers of a large device never shook hands: their text is made once.
    static const std::string kNever = base::Time().RFC3339Nano();
    return kNever;
  }
  base::Time t =
      base::Time::FromUnix(p.last_handshake_sec, static_cast<int32_t>(p.last_handshake_nsec));
  return base::health::InLocalZone(t).RFC3339Nano();
}

Json peerJSON(const WgPeer& p) {
  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // keys in the output.
  Json j;
  j["public_key"] = p.public_key;
  j["endpoint"] = p.endpoint;
  j["allowed_ips"] = p.allowed_ips;
  j["receive_bytes"] = p.receive_bytes;
  j["transmit_bytes"] = p.transmit_bytes;
  j["keepalive"] = p.keepalive;
  j["last_handshake_time"] = p.last_handshake_time;
  return j;
}

Json statusJSON(const WgStatus& s) {
  Json j;
  j["public_key"] = s.public_key;
  if (s.peers) {
    Json peers = Json::array();
    for (const WgPeer& p : *s.peers) peers.push_back(peerJSON(p));
    j["peers"] = std::move(peers);
  } else {
    j["peers"] = nullptr;
  }
  return j;
}

}  // namespace

WgStatus StatusOf(const Device& device) {
  WgStatus s;
  if (device.private_key) {
    // If the public key cannot be derived, the field stays empty and the rest of the status is
    // still filled in.
    if (auto pub = PublicKey(*device.private_key)) s.public_key = KeyBase64(*pub);
  }
  // Leaves peers unset, which statusJSON writes as null and not as an empty array.
  if (device.peers.empty()) return s;
  s.peers.emplace();
  s.peers->reserve(device.peers.size());
  for (const Peer& p : device.peers) {
    WgPeer& w = s.peers->emplace_back();
    w.public_key = KeyBase64(p.public_key);
    w.endpoint = p.endpoint.empty() ? "<nil>" : p.endpoint;
    w.allowed_ips = join(p.allowed_ips, 0, ",");
    w.receive_bytes = p.receive_bytes;
    w.transmit_bytes = p.transmit_bytes;
    w.keepalive = p.persistent_keepalive.count();
    w.last_handshake_time = handshakeText(p);
  }
  return s;
}

std::string StatusJSON(const WgStatus& status) { return statusJSON(status).dump(); }

std::string StatusListJSON(const std::vector<WgStatus>& list) {
  Json j = Json::array();
  for (const WgStatus& s : list) j.push_back(statusJSON(s));
  return j.dump();
}

// Existence and status are independent: a device that exists but has no status is reported as "up"
// with no status key.
std::string HealthInfoJSON(bool wg0_exists, const std::optional<WgStatus>& wg0, bool wg1_exists,
                           const std::optional<WgStatus>& wg1) {
  Json j;
  j["service_tunnel_interface"] = wg0_exists ? "up" : "not found";
  if (wg0) j["service_tunnel_status"] = statusJSON(*wg0);
  j["connector_interface"] = wg1_exists ? "up" : "not found";
  if (wg1) j["connector_status"] = statusJSON(*wg1);
  return j.dump();
}

// Compares whole labels from the right, ignoring case. For "App.Corp.Internal" and
// "*.corp.internal" the last two labels, "corp.internal", match; "orp.internal" does not, because
// "orp" is not a whole label. A trailing dot counts as an empty last label, so "corp.internal."
// does not match "corp.internal".
bool domainMatches(const std::string& domain, const std::vector<std::string>& domains) {
  const std::string d = lowerName(domain);
  const std::vector<std::string> d_labels = labels(d);
  for (const std::string& entry : domains) {
    std::string e = lowerName(entry);
    if (e == d) return true;
    if (e.starts_with("*.")) e = e.substr(2);
    std::vector<std::string> e_labels = labels(e);
    // Also keeps the unsigned subtraction below from wrapping around.
    if (d_labels.size() < e_labels.size()) continue;
    if (join(d_labels, d_labels.size() - e_labels.size(), ".") == e) return true;
  }
  return false;
}

base::Result<std::string> adjustedPrefixCIDR(const std::string& cidr) {
  auto fail = [&] { return base::Failf("invalid CIDR address: {}", cidr); };
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return fail();
  std::string addr = cidr.substr(0, slash);
  std::string_view bits_text = std::string_view(cidr).substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The whole text after the slash must be a number without extra leading zeros: "/0" passes,
  // "/08" and "/8x" fail. A negative number parses here and is refused by the range check below.
  if (ec != std::errc() || p != bits_text.data() + bits_text.size() || bits_text.empty() ||
      (bits_text.size() > 1 && bits_text[0] == '0')) {
    return fail();
  }
  unsigned char buf[16] = {};
  int family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  const int len = family == AF_INET ? 4 : 16;
  if (bits < 0 || bits > len * 8 || ::inet_pton(family, addr.c_str(), buf) != 1) return fail();
  for (int i = 0; i < len; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    buf[i] = static_cast<unsigned char>(buf[i] & (0xff00 >> keep));
  }
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, buf, out, sizeof(out));
  return std::string(out) + "/" + std::to_string(bits);
}

bool isIPv4Address(const std::string& text) {
  unsigned char buf[4];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1;
}

bool isIPv4CIDR(const std::string& text) {
  const size_t slash = text.find('/');
  return slash != std::string::npos && isIPv4Address(text.substr(0, slash)) &&
         adjustedPrefixCIDR(text).has_value();
}

base::Result<std::string> ConvertToMagicIP(const std::string& address, int index) {
  unsigned char v4[4] = {};
  unsigned char v6[16] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (::inet_pton(AF_INET, address.c_str(), v4) != 1) {
    if (::inet_pton(AF_INET6, address.c_str(), v6) != 1 || std::memcmp(v6, kMapped, 12) != 0) {
      return base::Failf("invalid ip address {}", address);
    }
    std::memcpy(v4, v6 + 12, 4);
  }
  switch (v4[0]) {
    case 10:
      // The cast keeps the low eight bits: index 3 gives 6, while index 200 gives 400, which
      // becomes 144.
      v4[0] = static_cast<unsigned char>(2 * index);
      break;
    case 172:
    case 192:
      v4[0] = static_cast<unsigned char>(2 * index + 1);
      break;
    default:
      return base::Failf("invalid ip address {}", address);
  }
  char out[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, v4, out, sizeof(out));
  return std::string(out);
}

}  // namespace tollgate::tunnel
