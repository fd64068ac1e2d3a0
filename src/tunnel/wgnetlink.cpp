/*
 * Configures and reads WireGuard devices in the kernel over generic netlink, and joins them with
 * the user-space ones. KernelClient opens a socket per call, asks for the numeric id of the
 * WireGuard family, encodes the request and passes it to exchange, which feeds each answer to a
 * callback. A large configuration becomes several messages, and a large device arrives in several,
 * so both EncodeSetDevice and ParseDeviceMessage work piece by piece. CombinedClient sends each
 * named call to the user-space client when a control socket exists for that name, and to the
 * kernel otherwise.
 */
#include "tunnel/wgnetlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tollgate::tunnel {

namespace {

constexpr size_t kHeaderRoom = 64;

struct SocketClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketClose>;

// Writes the netlink and generic netlink headers at the start of buf. The returned pointer refers
// into buf, so buf must not be resized while the message is being built; each attribute put
// afterwards raises nlmsg_len.
nlmsghdr* putHeader(std::vector<uint8_t>& buf, uint16_t family, uint16_t flags, uint32_t seq,
                    uint8_t cmd) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = family;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = WG_GENL_VERSION;
  return nlh;
}

// Copies only the nlmsg_len bytes in use, which leaves the work buffer free for the next message.
NetlinkMessage finish(const std::vector<uint8_t>& buf, const nlmsghdr* nlh) {
  return NetlinkMessage(buf.begin(), buf.begin() + nlh->nlmsg_len);
}

// An "address/prefix" text as family, address bytes and prefix length.
struct Range {
  uint16_t family = 0;
  uint8_t addr[16] = {};
  uint8_t cidr = 0;
};

base::Result<Range> parseRange(const std::string& text) {
  Range r;
  size_t slash = text.find('/');
  std::string addr = text.substr(0, slash);
  r.family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  const int max = r.family == AF_INET ? 32 : 128;
  int bits = max;
  if (slash != std::string::npos) {
    try {
      size_t used = 0;
      bits = std::stoi(text.substr(slash + 1), &used);
      // stoi stops at the first character that is not a digit, so "24x" would pass as 24;
      // comparing the used length with the rest of the text refuses it. An empty or overflowing
      // number throws and ends in the same -1.
      if (used != text.size() - slash - 1) bits = -1;
    } catch (...) {
      bits = -1;
    }
  }
  if (bits < 0 || bits > max || ::inet_pton(r.family, addr.c_str(), r.addr) != 1) {
    return base::Failf("invalid allowed address {}", text);
  }
  r.cidr = static_cast<uint8_t>(bits);
  return r;
}

// "address:port" (IPv6 in brackets) as a socket address.
base::Result<std::vector<uint8_t>> parseEndpoint(const std::string& text) {
  // The last colon separates the port, as an IPv6 address has colons of its own: "[fd00::1]:51820"
  // splits into "[fd00::1]" and "51820".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return base::Failf("invalid endpoint {}", text);
  std::string host = text.substr(0, colon);
  int port = std::atoi(text.c_str() + colon + 1);
  // Only a bracketed host is read as IPv6. Host names are not looked up: inet_pton accepts numeric
  // addresses only, so a name ends as an invalid endpoint.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) {
      return base::Failf("invalid endpoint {}", text);
    }
    auto* p = reinterpret_cast<uint8_t*>(&a);
    // The size of the result, 28 bytes here and 16 for IPv4, becomes the length of the endpoint
    // attribute.
    return std::vector<uint8_t>(p, p + sizeof(a));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return base::Failf("invalid endpoint {}", text);
  }
  auto* p = reinterpret_cast<uint8_t*>(&a);
  return std::vector<uint8_t>(p, p + sizeof(a));
}

// Puts one peer into the open peer list; false (and nothing put) when it does not fit.
bool putPeer(nlmsghdr* nlh, size_t limit, const PeerConfig& p, const std::vector<uint8_t>& endpoint,
             const std::vector<Range>& ranges) {
  // Everything up to the matching end or cancel lies inside this nest. Each put checks `limit`,
  // and `ok` stays false after the first that does not fit, so the later ones are skipped.
  nlattr* peer = mnl_attr_nest_start_check(nlh, limit, 0);
  if (peer == nullptr) return false;
  bool ok = mnl_attr_put_check(nlh, limit, WGPEER_A_PUBLIC_KEY, kKeyLen, p.public_key.data());
  uint32_t flags = 0;
  if (p.remove) flags |= WGPEER_F_REMOVE_ME;
  if (p.update_only) flags |= WGPEER_F_UPDATE_ONLY;
  if (p.replace_allowed_ips) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
  // The flags attribute is left out when no flag is set.
  ok = ok && (flags == 0 || mnl_attr_put_u32_check(nlh, limit, WGPEER_A_FLAGS, flags));
  // To remove a peer the kernel needs its key and the flag only, so the other settings are not
  // sent.
  if (!p.remove) {
    if (p.preshared_key) {
      ok = ok &&
           mnl_attr_put_check(nlh, limit, WGPEER_A_PRESHARED_KEY, kKeyLen, p.preshared_key->data());
    }
    if (!endpoint.empty()) {
      ok =
          ok && mnl_attr_put_check(nlh, limit, WGPEER_A_ENDPOINT, endpoint.size(), endpoint.data());
    }
    if (p.persistent_keepalive) {
      ok = ok && mnl_attr_put_u16_check(nlh, limit, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                        static_cast<uint16_t>(p.persistent_keepalive->count()));
    }
    if (!ranges.empty()) {
      // The allowed addresses form a list of nests within the peer's nest, each holding family,
      // address and prefix length. Inner nests have to be ended before outer ones, because ending
      // a nest fixes its length from the current end of the message.
      nlattr* ips = ok ? mnl_attr_nest_start_check(nlh, limit, WGPEER_A_ALLOWEDIPS) : nullptr;
      ok = ips != nullptr;
      for (size_t i = 0; ok && i < ranges.size(); ++i) {
        const Range& r = ranges[i];
        nlattr* one = mnl_attr_nest_start_check(nlh, limit, static_cast<uint16_t>(i));
        ok = one != nullptr && mnl_attr_put_u16_check(nlh, limit, WGALLOWEDIP_A_FAMILY, r.family) &&
             mnl_attr_put_check(nlh, limit, WGALLOWEDIP_A_IPADDR, r.family == AF_INET ? 4 : 16,
                                r.addr) &&
             mnl_attr_put_u8_check(nlh, limit, WGALLOWEDIP_A_CIDR_MASK, r.cidr);
        if (ok) mnl_attr_nest_end(nlh, one);
      }
      if (ok) mnl_attr_nest_end(nlh, ips);
    }
  }
  if (!ok) {
    // Cuts the message back to where this peer began, so the peers before it stay intact and the
    // caller can still close and send the list.
    mnl_attr_nest_cancel(nlh, peer);
    return false;
  }
  mnl_attr_nest_end(nlh, peer);
  return true;
}

std::string endpointText(const nlattr* a) {
  const void* p = mnl_attr_get_payload(a);
  char text[INET6_ADDRSTRLEN] = {};
  // The length is tested before the family is read, so a short payload is never read past its end.
  // A payload that fits neither form gives an empty string, the same value as for a peer without
  // an endpoint.
  if (mnl_attr_get_payload_len(a) >= sizeof(sockaddr_in6) &&
      static_cast<const sockaddr*>(p)->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(p);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (mnl_attr_get_payload_len(a) >= sizeof(sockaddr_in) &&
      static_cast<const sockaddr*>(p)->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(p);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  return "";
}

// Refuses a payload of any other length and leaves `key` as it was.
bool keyOf(const nlattr* a, Key& key) {
  if (mnl_attr_get_payload_len(a) != kKeyLen) return false;
  std::memcpy(key.data(), mnl_attr_get_payload(a), kKeyLen);
  return true;
}

// Gathers the three attributes first and checks them afterwards, because their order is not relied
// on. `addr` points into the receive buffer, so it is turned into text before returning.
base::Status parseAllowedIP(const nlattr* nest, Peer& peer) {
  uint16_t family = 0;
  const nlattr* addr = nullptr;
  int cidr = -1;
  ForEachNested(nest, [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGALLOWEDIP_A_FAMILY:
        family = mnl_attr_get_u16(a);
        break;
      case WGALLOWEDIP_A_IPADDR:
        addr = a;
        break;
      case WGALLOWEDIP_A_CIDR_MASK:
        cidr = mnl_attr_get_u8(a);
        break;
    }
  });
  // The family fixes the address length, and 0 stands for a family that is neither IPv4 nor IPv6.
  // The check below then keeps inet_ntop from reading beyond a short payload.
  const size_t want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (want == 0 || addr == nullptr || mnl_attr_get_payload_len(addr) != want || cidr < 0) {
    return base::Fail("malformed allowed address");
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, mnl_attr_get_payload(addr), text, sizeof(text));
  peer.allowed_ips.push_back(std::string(text) + "/" + std::to_string(cidr));
  return {};
}

// Fills a local Peer and adds it to the device only when the whole nest was understood, so a
// failure leaves no half-read peer behind.
base::Status parsePeer(const nlattr* nest, Device& device) {
  Peer peer;
  bool have_key = false;
  base::Status status;
  ForEachNested(nest, [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGPEER_A_PUBLIC_KEY:
        have_key = keyOf(a, peer.public_key);
        break;
      case WGPEER_A_ENDPOINT:
        peer.endpoint = endpointText(a);
        break;
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
        peer.persistent_keepalive = std::chrono::seconds(mnl_attr_get_u16(a));
        break;
      case WGPEER_A_LAST_HANDSHAKE_TIME:
        // The payload is copied as two 64-bit integers, seconds then nanoseconds; with any other
        // size the handshake stays at 0 and 0.
        if (mnl_attr_get_payload_len(a) == 16) {
          int64_t t[2];
          std::memcpy(t, mnl_attr_get_payload(a), sizeof(t));
          peer.last_handshake_sec = t[0];
          peer.last_handshake_nsec = t[1];
        }
        break;
      case WGPEER_A_RX_BYTES:
        peer.receive_bytes = static_cast<int64_t>(mnl_attr_get_u64(a));
        break;
      case WGPEER_A_TX_BYTES:
        peer.transmit_bytes = static_cast<int64_t>(mnl_attr_get_u64(a));
        break;
      case WGPEER_A_ALLOWEDIPS:
        ForEachNested(a, [&](const nlattr* ip) {
          // ForEachNested can't be stopped from inside, so the remaining entries are still visited
          // and the first error is the one kept.
          if (auto st = parseAllowedIP(ip, peer); !st && status) status = st;
        });
        break;
    }
  });
  if (!status) return status;
  if (!have_key) return base::Fail("peer without public key");
  // A dump continues a peer's allowed addresses in the next message under the same key.
  if (!device.peers.empty() && device.peers.back().public_key == peer.public_key) {
    auto& last = device.peers.back().allowed_ips;
    last.insert(last.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
    return {};
  }
  device.peers.push_back(std::move(peer));
  return {};
}

// Asks the generic netlink controller for the id, which the kernel assigns when the family is
// registered and which therefore can't be a constant. An unknown family comes back as an error.
base::Result<uint16_t> familyID(mnl_socket* nl) {
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = GENL_ID_CTRL;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = 1;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = CTRL_CMD_GETFAMILY;
  g->version = 1;
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
    return base::Failf("netlink: send: {}", std::strerror(errno));
  }
  uint16_t id = 0;
  // libmnl takes a plain function pointer, so the lambda captures nothing and reaches `id` through
  // `data`.
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    ForEachAttr(m, sizeof(genlmsghdr), [data](const nlattr* a) {
      if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID) {
        *static_cast<uint16_t*>(data) = mnl_attr_get_u16(a);
      }
    });
    return MNL_CB_OK;
  };
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return base::Failf("netlink: receive: {}", std::strerror(errno));
    int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), 1, mnl_socket_get_portid(nl), cb, &id);
    if (ret < 0) return base::Failf("netlink: family {}: {}", WG_GENL_NAME, std::strerror(errno));
    // Reads on past the reply until the acknowledgement. Left in the socket, that acknowledgement
    // would carry sequence number 1, the same as the first message of the following exchange, and
    // would end that exchange before its real answer.
    if (ret == MNL_CB_STOP) break;
  }
  return id;
}

base::Result<Socket> open() {
  Socket nl(mnl_socket_open(NETLINK_GENERIC));
  if (!nl) return base::Failf("netlink: open: {}", std::strerror(errno));
  // The kernel chooses the port id here; the receive loops pass it to mnl_cb_run, which refuses
  // messages meant for another port.
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::Failf("netlink: bind: {}", std::strerror(errno));
  }
  return nl;
}

// Sends the messages and runs `cb` over every answer until the kernel acknowledges the last.
base::Status exchange(mnl_socket* nl, const std::vector<NetlinkMessage>& messages, mnl_cb_t cb,
                      void* data) {
  // One receive must hold a whole datagram, and the answers to a device dump can be large.
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE * 4);
  for (const NetlinkMessage& m : messages) {
    if (mnl_socket_sendto(nl, m.data(), m.size()) < 0) {
      return base::Failf("netlink: send: {}", std::strerror(errno));
    }
    const auto* hdr = reinterpret_cast<const nlmsghdr*>(m.data());
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
      if (n < 0) return base::Failf("netlink: receive: {}", std::strerror(errno));
      // Checks the sequence number against the message just sent, so each request is matched with
      // its own answers. A kernel error comes back as a negative result with errno set; an
      // acknowledgement or the end of a dump comes back as MNL_CB_STOP.
      int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), hdr->nlmsg_seq,
                           mnl_socket_get_portid(nl), cb, data);
      // Later messages are not sent after a failure, but those already acknowledged stay in
      // effect, so a configuration split over several messages can end up partly applied.
      if (ret < 0) return base::Failf("netlink: {}", std::strerror(errno));
      if (ret == MNL_CB_STOP) break;
    }
  }
  return {};
}

}  // namespace

// Calls f for each attribute inside the nest, in order. mnl_attr_ok compares each attribute's
// length with the bytes left, so the walk ends quietly at the end or at a truncated attribute. The
// pointers given to f are valid only as long as the message buffer.
void ForEachNested(const nlattr* nest, const std::function<void(const nlattr*)>& f) {
  const auto* end =
      static_cast<const char*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
  for (const auto* a = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
       mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a)));
       a = mnl_attr_next(a)) {
    f(a);
  }
}

// Does the same for the top level of a message; `offset` skips the fixed header that stands before
// the attributes, here the generic netlink one.
void ForEachAttr(const nlmsghdr* nlh, size_t offset, const std::function<void(const nlattr*)>& f) {
  const auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (const auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
       mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a)));
       a = mnl_attr_next(a)) {
    f(a);
  }
}

NetlinkMessage EncodeGetDevice(uint16_t family, uint32_t seq, const std::string& name) {
  std::vector<uint8_t> buf(kHeaderRoom + IFNAMSIZ);
  // NLM_F_DUMP lets the kernel spread one device over as many messages as it needs.
  nlmsghdr* nlh =
      putHeader(buf, family, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq, WG_CMD_GET_DEVICE);
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name.c_str());
  return finish(buf, nlh);
}

// Packs as many peers into a message as `limit` allows and starts another when one does not fit.
// With peers A, B and C where C no longer fits, message `seq` carries the device settings, A and
// B, and message `seq` + 1 carries C. A peer is never divided between messages.
base::Result<std::vector<NetlinkMessage>> EncodeSetDevice(uint16_t family, uint32_t seq,
                                                          const std::string& name,
                                                          const DeviceConfig& config,
                                                          size_t limit) {
  // The interface name must leave room for its terminating zero in IFNAMSIZ bytes, so at most 15
  // characters are accepted.
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Failf("invalid device name {}", name);
  std::vector<NetlinkMessage> out;
  std::vector<uint8_t> buf(limit + kHeaderRoom);
  // Begins a message in the shared buffer, overwriting the previous one, which must already have
  // been copied to `out`. Counting from out.size() gives the messages consecutive sequence
  // numbers.
  auto start = [&](bool first) {
    nlmsghdr* nlh = putHeader(buf, family, NLM_F_REQUEST | NLM_F_ACK,
                              seq + static_cast<uint32_t>(out.size()), WG_CMD_SET_DEVICE);
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name.c_str());
    // Device settings go into the first message only. The replace flag in particular must not be
    // repeated, as it would drop the peers that the earlier messages had just added.
    if (first) {
      if (config.private_key) {
        mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, kKeyLen, config.private_key->data());
      }
      if (config.listen_port) {
        mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, static_cast<uint16_t>(*config.listen_port));
      }
      if (config.firewall_mark) {
        mnl_attr_put_u32(nlh, WGDEVICE_A_FWMARK, static_cast<uint32_t>(*config.firewall_mark));
      }
      if (config.replace_peers) mnl_attr_put_u32(nlh, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
    }
    return nlh;
  };
  nlmsghdr* nlh = start(true);
  nlattr* peers = nullptr;
  for (const PeerConfig& p : config.peers) {
    // The texts are parsed before anything of this peer is written, and a bad address fails the
    // whole call, so the caller gets no messages to send.
    std::vector<uint8_t> endpoint;
    if (p.endpoint) {
      auto e = parseEndpoint(*p.endpoint);
      if (!e) return std::unexpected(e.error());
      endpoint = std::move(*e);
    }
    std::vector<Range> ranges;
    for (const std::string& ip : p.allowed_ips) {
      auto r = parseRange(ip);
      if (!r) return std::unexpected(r.error());
      ranges.push_back(*r);
    }
    // Opened with the first peer, so a configuration without peers carries no peer list at all.
    if (peers == nullptr) peers = mnl_attr_nest_start_check(nlh, limit, WGDEVICE_A_PEERS);
    if (peers != nullptr && putPeer(nlh, limit, p, endpoint, ranges)) continue;
    // Full: the message goes as it is and the peer starts the next one.
    if (peers != nullptr) mnl_attr_nest_end(nlh, peers);
    out.push_back(finish(buf, nlh));
    nlh = start(false);
    peers = mnl_attr_nest_start_check(nlh, limit, WGDEVICE_A_PEERS);
    // The peer now has a message with nothing but the name beside it; if it still does not fit, no
    // further split can help.
    if (peers == nullptr || !putPeer(nlh, limit, p, endpoint, ranges)) {
      return base::Fail("wireguard peer too large for a netlink message");
    }
  }
  if (peers != nullptr) mnl_attr_nest_end(nlh, peers);
  out.push_back(finish(buf, nlh));
  return out;
}

// Adds one message of a dump to `device`. Attributes missing from the message leave the earlier
// values alone and peers are appended, so one Device must be passed for all the messages, in the
// order they arrive.
base::Status ParseDeviceMessage(const uint8_t* data, size_t len, Device& device) {
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(data);
  // The buffer must hold a netlink header before nlmsg_len can be read, and the message itself
  // must reach 20 bytes, 16 for that header and 4 for the generic one.
  if (len < sizeof(nlmsghdr) || !mnl_nlmsg_ok(nlh, static_cast<int>(len)) ||
      nlh->nlmsg_len < mnl_nlmsg_size(sizeof(genlmsghdr))) {
    return base::Fail("short wireguard netlink message");
  }
  base::Status status;
  ForEachAttr(nlh, sizeof(genlmsghdr), [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGDEVICE_A_IFNAME:
        device.name = mnl_attr_get_str(a);
        break;
      case WGDEVICE_A_PRIVATE_KEY: {
        Key k{};
        // A key of the wrong length leaves the private key unset and is not an error.
        if (keyOf(a, k)) device.private_key = k;
        break;
      }
      case WGDEVICE_A_LISTEN_PORT:
        device.listen_port = mnl_attr_get_u16(a);
        break;
      case WGDEVICE_A_FWMARK:
        device.firewall_mark = static_cast<int>(mnl_attr_get_u32(a));
        break;
      case WGDEVICE_A_PEERS:
        ForEachNested(a, [&](const nlattr* p) {
          if (auto st = parsePeer(p, device); !st && status) status = st;
        });
        break;
    }
  });
  return status;
}

base::Result<Device> KernelClient::DeviceByName(const std::string& name) {
  auto nl = open();
  if (!nl) return std::unexpected(nl.error());
  auto family = familyID(nl->get());
  if (!family) return std::unexpected(family.error());
  // Gives the capture-free callback one place for both the growing device and the first parsing
  // error.
  struct State {
    Device device;
    base::Status status;
  } state;
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    auto* s = static_cast<State*>(data);
    // After an error later messages are not parsed, but the callback still returns OK so that the
    // dump is read to its end.
    if (s->status)
      s->status = ParseDeviceMessage(reinterpret_cast<const uint8_t*>(m), m->nlmsg_len, s->device);
    return MNL_CB_OK;
  };
  std::vector<NetlinkMessage> get = {EncodeGetDevice(*family, 1, name)};
  // A netlink failure takes precedence over a parsing error.
  if (auto st = exchange(nl->get(), get, cb, &state); !st) return std::unexpected(st.error());
  if (!state.status) return std::unexpected(state.status.error());
  if (state.device.name.empty()) state.device.name = name;
  return state.device;
}

base::Status KernelClient::ConfigureDevice(const std::string& name, const DeviceConfig& config) {
  auto nl = open();
  if (!nl) return std::unexpected(nl.error());
  auto family = familyID(nl->get());
  if (!family) return std::unexpected(family.error());
  // All messages are encoded before the first is sent, so an invalid address in any peer is found
  // while the device is still unchanged.
  auto messages = EncodeSetDevice(*family, 1, name, config);
  if (!messages) return std::unexpected(messages.error());
  // No callback is needed, as a set is answered only by an acknowledgement or an error, which
  // mnl_cb_run handles itself.
  return exchange(nl->get(), *messages, nullptr, nullptr);
}

// Tries every network interface by name and keeps those the family answers for. Each try opens its
// own socket and looks the family up again.
base::Result<std::vector<Device>> KernelClient::Devices() {
  auto nl = open();
  if (!nl) return std::unexpected(nl.error());
  // Without the family the kernel has no WireGuard devices.
  if (auto family = familyID(nl->get()); !family) return std::vector<Device>{};
  std::vector<Device> out;
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return base::Failf("if_nameindex: {}", std::strerror(errno));
  // The array ends with an entry whose index is 0. It is freed as a whole after the loop, and the
  // devices hold their names as strings of their own.
  for (struct if_nameindex* i = names; i->if_index != 0; ++i) {
    // Interfaces of other kinds are refused by the family.
    if (auto d = DeviceByName(i->if_name)) out.push_back(std::move(*d));
  }
  ::if_freenameindex(names);
  return out;
}

// Decides by the control socket's presence, asked anew on each call, so a device that starts or
// stops between two calls is sent to the right client. A file of another type at that path does
// not count.
bool CombinedClient::userSpace(const std::string& name) const {
  struct stat st {};
  return ::stat((socket_dir_ + name + ".sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A failure of either client fails the whole listing.
base::Result<std::vector<Device>> CombinedClient::Devices() {
  auto kernel = kernel_.Devices();
  if (!kernel) return kernel;
  auto user = user_.Devices();
  if (!user) return user;
  for (Device& d : *user) {
    bool dup = false;
    // A name found in both lists appears once, with the kernel's record.
    for (const Device& k : *kernel) dup = dup || k.name == d.name;
    if (!dup) kernel->push_back(std::move(d));
  }
  return kernel;
}

base::Result<Device> CombinedClient::DeviceByName(const std::string& name) {
  return userSpace(name) ? user_.DeviceByName(name) : kernel_.DeviceByName(name);
}

base::Status CombinedClient::ConfigureDevice(const std::string& name, const DeviceConfig& config) {
  return userSpace(name) ? user_.ConfigureDevice(name, config)
                         : kernel_.ConfigureDevice(name, config);
}

}  // namespace tollgate::tunnel
