// The kernel's WireGuard messages, checked with libmnl directly: this kernel has no WireGuard
// family to talk to.
#include "tunnel/wgnetlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <map>

namespace tollgate::tunnel {
namespace {

constexpr uint16_t kFamily = 0x1d;

// Zeros after the first byte, so two keys compare equal exactly when their `first` values match;
// 256 values are available before a second byte has to be set.
Key key(uint8_t first) {
  Key k{};
  k[0] = first;
  return k;
}

// A view into the vector's own bytes, as are the attributes found through it, so `m` has to
// outlive them and stay unresized.
const nlmsghdr* header(const NetlinkMessage& m) {
  return reinterpret_cast<const nlmsghdr*>(m.data());
}

// The attributes directly under `nest` (or the message), by type.
std::map<uint16_t, const nlattr*> attrs(const nlattr* nest) {
  // The last attribute of a type wins. Entries of an array-like nest can share one type and would
  // collapse into a single slot here, so peers and allowed addresses are walked with list()
  // instead.
  std::map<uint16_t, const nlattr*> out;
  ForEachNested(nest, [&](const nlattr* a) { out[mnl_attr_get_type(a)] = a; });
  return out;
}
std::map<uint16_t, const nlattr*> attrs(const NetlinkMessage& m) {
  std::map<uint16_t, const nlattr*> out;
  // Attributes start after the generic netlink header; without the offset, its command and version
  // bytes would be read as an attribute's length.
  ForEachAttr(header(m), sizeof(genlmsghdr),
              [&](const nlattr* a) { out[mnl_attr_get_type(a)] = a; });
  return out;
}
std::vector<const nlattr*> list(const nlattr* nest) {
  std::vector<const nlattr*> out;
  ForEachNested(nest, [&](const nlattr* a) { out.push_back(a); });
  return out;
}
Key keyIn(const nlattr* a) {
  Key k{};
  // Copies kKeyLen bytes without looking at the attribute's length, so the attribute must be
  // present and hold a whole key.
  std::memcpy(k.data(), mnl_attr_get_payload(a), kKeyLen);
  return k;
}

TEST(WgNetlink, GetAsksForADumpOfOneDevice) {
  NetlinkMessage m = EncodeGetDevice(kFamily, 7, "wg0");
  EXPECT_EQ(header(m)->nlmsg_type, kFamily);
  EXPECT_EQ(header(m)->nlmsg_seq, 7u);
  EXPECT_EQ(header(m)->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  auto* g = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(header(m)));
  EXPECT_EQ(g->cmd, WG_CMD_GET_DEVICE);
  auto a = attrs(m);
  // Stops the test before the lookup below: operator[] on a missing type would insert a null
  // pointer and hand it to libmnl.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_STREQ(mnl_attr_get_str(a[WGDEVICE_A_IFNAME]), "wg0");
}

TEST(WgNetlink, SetCarriesTheDeviceAndEachPeersFlags) {
  DeviceConfig c;
  c.private_key = key(9);
  c.listen_port = 51820;
  c.replace_peers = true;
  PeerConfig add;
  add.public_key = key(1);
  add.replace_allowed_ips = true;
  // One address of each family, because the family value, the address length and the largest
  // prefix differ between them.
  add.allowed_ips = {"100.64.0.2/32", "fd00::/64"};
  add.endpoint = "[fd00::7]:4000";
  add.persistent_keepalive = std::chrono::seconds(25);
  PeerConfig gone;
  gone.public_key = key(2);
  gone.remove = true;
  gone.allowed_ips = {"100.64.0.3/32"};  // a removal carries the key and the flag only
  c.peers = {add, gone};
  auto messages = EncodeSetDevice(kFamily, 3, "wg0", c);
  ASSERT_TRUE(messages);
  // Two small peers fit well within the default limit of 8192 bytes, so no split is expected.
  ASSERT_EQ(messages->size(), 1u);
  const NetlinkMessage& m = (*messages)[0];
  auto* g = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(header(m)));
  EXPECT_EQ(g->cmd, WG_CMD_SET_DEVICE);
  auto dev = attrs(m);
  EXPECT_STREQ(mnl_attr_get_str(dev[WGDEVICE_A_IFNAME]), "wg0");
  EXPECT_EQ(keyIn(dev[WGDEVICE_A_PRIVATE_KEY]), key(9));
  EXPECT_EQ(mnl_attr_get_u16(dev[WGDEVICE_A_LISTEN_PORT]), 51820);
  EXPECT_EQ(mnl_attr_get_u32(dev[WGDEVICE_A_FLAGS]), WGDEVICE_F_REPLACE_PEERS);
  // An unset setting must be left out altogether, since a mark of zero in a set request would
  // clear the device's mark. contains() is used because operator[] would add the entry it looks
  // for.
  EXPECT_FALSE(dev.contains(WGDEVICE_A_FWMARK));

  auto peers = list(dev[WGDEVICE_A_PEERS]);
  ASSERT_EQ(peers.size(), 2u);
  auto p = attrs(peers[0]);
  EXPECT_EQ(keyIn(p[WGPEER_A_PUBLIC_KEY]), key(1));
  EXPECT_EQ(mnl_attr_get_u32(p[WGPEER_A_FLAGS]), WGPEER_F_REPLACE_ALLOWEDIPS);
  EXPECT_EQ(mnl_attr_get_u16(p[WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL]), 25);
  auto* ep = static_cast<const sockaddr_in6*>(mnl_attr_get_payload(p[WGPEER_A_ENDPOINT]));
  EXPECT_EQ(ep->sin6_family, AF_INET6);
  // Ports travel in network byte order, whereas the netlink integers checked around this are in
  // host order.
  EXPECT_EQ(ntohs(ep->sin6_port), 4000);
  auto ips = list(p[WGPEER_A_ALLOWEDIPS]);
  ASSERT_EQ(ips.size(), 2u);
  auto v4 = attrs(ips[0]);
  EXPECT_EQ(mnl_attr_get_u16(v4[WGALLOWEDIP_A_FAMILY]), AF_INET);
  EXPECT_EQ(mnl_attr_get_payload_len(v4[WGALLOWEDIP_A_IPADDR]), 4u);
  // inet_addr already returns network byte order, so the four payload bytes compare directly with
  // no conversion.
  EXPECT_EQ(*static_cast<const uint32_t*>(mnl_attr_get_payload(v4[WGALLOWEDIP_A_IPADDR])),
            inet_addr("100.64.0.2"));
  EXPECT_EQ(mnl_attr_get_u8(v4[WGALLOWEDIP_A_CIDR_MASK]), 32);
  auto v6 = attrs(ips[1]);
  EXPECT_EQ(mnl_attr_get_u16(v6[WGALLOWEDIP_A_FAMILY]), AF_INET6);
  EXPECT_EQ(mnl_attr_get_u8(v6[WGALLOWEDIP_A_CIDR_MASK]), 64);

  auto r = attrs(peers[1]);
  // Exactly the key and the flags: the allowed address given to `gone` above must not appear,
  // though the configuration holds it.
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(keyIn(r[WGPEER_A_PUBLIC_KEY]), key(2));
  EXPECT_EQ(mnl_attr_get_u32(r[WGPEER_A_FLAGS]), WGPEER_F_REMOVE_ME);
}

TEST(WgNetlink, ManyPeersSplitAcrossMessagesWithTheDeviceSettingsInTheFirstOnly) {
  DeviceConfig c;
  c.private_key = key(9);
  c.replace_peers = true;
  for (int i = 0; i < 300; ++i) {
    PeerConfig& p = c.peers.emplace_back();
    p.public_key = key(static_cast<uint8_t>(i));
    p.public_key[1] = static_cast<uint8_t>(i >> 8);
    p.allowed_ips = {"100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32"};
  }
  const size_t limit = 2048;
  auto messages = EncodeSetDevice(kFamily, 10, "wg0", c, limit);
  ASSERT_TRUE(messages);
  // The keys alone take 300 * 32 = 9600 bytes, more than four messages of 2048 can hold, so at
  // least five are needed.
  ASSERT_GT(messages->size(), 3u);
  std::vector<Key> seen;
  for (size_t i = 0; i < messages->size(); ++i) {
    const NetlinkMessage& m = (*messages)[i];
    EXPECT_LE(m.size(), limit);
    // Each message takes the next sequence number: 10, 11, 12 and so on.
    EXPECT_EQ(header(m)->nlmsg_seq, 10 + i);
    auto dev = attrs(m);
    EXPECT_STREQ(mnl_attr_get_str(dev[WGDEVICE_A_IFNAME]), "wg0");
    EXPECT_EQ(dev.contains(WGDEVICE_A_PRIVATE_KEY), i == 0);
    // The replace flag tells the kernel to drop the peers it has. Repeated in a later message, it
    // would wipe out those added by the earlier ones.
    EXPECT_EQ(dev.contains(WGDEVICE_A_FLAGS), i == 0);
    for (const nlattr* p : list(dev[WGDEVICE_A_PEERS])) {
      seen.push_back(keyIn(attrs(p)[WGPEER_A_PUBLIC_KEY]));
    }
  }
  // Equal counts, then equal keys position by position, show that no peer is lost, repeated or
  // reordered at a message boundary.
  ASSERT_EQ(seen.size(), c.peers.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], c.peers[i].public_key);
}

TEST(WgNetlink, SetRefusesWhatItCannotWrite) {
  // In turn: a prefix beyond 32 bits, an address with three parts, text that is no address, and a
  // prefix with a stray character after its digits.
  for (const char* bad : {"100.64.0.2/33", "100.64.0/32", "x/8", "100.64.0.2/3x"}) {
    DeviceConfig c;
    PeerConfig& p = c.peers.emplace_back();
    p.allowed_ips = {bad};
    EXPECT_FALSE(EncodeSetDevice(kFamily, 1, "wg0", c)) << bad;
  }
  DeviceConfig c;
  c.peers.emplace_back().endpoint = "nowhere";
  EXPECT_FALSE(EncodeSetDevice(kFamily, 1, "wg0", c));
  // The configuration is empty, so the name is the only thing left to refuse: its 27 characters
  // exceed the 15 that IFNAMSIZ leaves beside the terminating zero.
  EXPECT_FALSE(EncodeSetDevice(kFamily, 1, "a-name-longer-than-ifnamsiz", DeviceConfig{}));
}

// A reply as the kernel writes it: device attributes, then peers; `more` continues the last
// peer's allowed addresses as a second dump message does.
NetlinkMessage reply(bool more) {
  // The mnl_attr_put calls below do not check for room, so the buffer must be larger than anything
  // built here.
  std::vector<uint8_t> buf(4096);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = kFamily;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = WG_CMD_GET_DEVICE;
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, "wg0");
  if (!more) {
    Key priv = key(9);
    mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, kKeyLen, priv.data());
    mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, 51820);
    mnl_attr_put_u32(nlh, WGDEVICE_A_FWMARK, 0);
  }
  nlattr* peers = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
  // Appends one allowed address at the message's current end, so it must be called while an
  // allowed-addresses nest is open. mnl_attr_nest_end sets a nest's length from that end, which is
  // why inner nests are closed before outer ones.
  auto allowed = [&](const char* addr, uint8_t cidr) {
    nlattr* one = mnl_attr_nest_start(nlh, 0);
    mnl_attr_put_u16(nlh, WGALLOWEDIP_A_FAMILY, AF_INET);
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    mnl_attr_put(nlh, WGALLOWEDIP_A_IPADDR, 4, &a);
    mnl_attr_put_u8(nlh, WGALLOWEDIP_A_CIDR_MASK, cidr);
    mnl_attr_nest_end(nlh, one);
  };
  if (!more) {
    nlattr* p = mnl_attr_nest_start(nlh, 0);
    Key k1 = key(1);
    mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, kKeyLen, k1.data());
    sockaddr_in ep{};
    ep.sin_family = AF_INET;
    ep.sin_port = htons(4000);
    inet_pton(AF_INET, "10.77.0.2", &ep.sin_addr);
    mnl_attr_put(nlh, WGPEER_A_ENDPOINT, sizeof(ep), &ep);
    // Seconds, then nanoseconds, each 64 bits wide.
    int64_t hs[2] = {1700000000, 5};
    mnl_attr_put(nlh, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof(hs), hs);
    mnl_attr_put_u64(nlh, WGPEER_A_RX_BYTES, 148);
    mnl_attr_put_u64(nlh, WGPEER_A_TX_BYTES, 92);
    mnl_attr_put_u16(nlh, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25);
    nlattr* ips = mnl_attr_nest_start(nlh, WGPEER_A_ALLOWEDIPS);
    allowed("100.64.0.2", 32);
    mnl_attr_nest_end(nlh, ips);
    mnl_attr_nest_end(nlh, p);
  }
  // The second peer is written in both messages under the same key, each time with a different
  // address. That repeat is what lets the parser tell a continued peer from a new one.
  nlattr* p = mnl_attr_nest_start(nlh, 0);
  Key k2 = key(2);
  mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, kKeyLen, k2.data());
  nlattr* ips = mnl_attr_nest_start(nlh, WGPEER_A_ALLOWEDIPS);
  allowed(more ? "100.64.0.4" : "100.64.0.3", 32);
  mnl_attr_nest_end(nlh, ips);
  mnl_attr_nest_end(nlh, p);
  mnl_attr_nest_end(nlh, peers);
  // Cut to the length in the header, so the size handed to the parser covers the message and not
  // the unused buffer.
  return NetlinkMessage(buf.begin(), buf.begin() + nlh->nlmsg_len);
}

TEST(WgNetlink, ReplyMessagesMakeOneDevice) {
  Device d;
  NetlinkMessage first = reply(false), second = reply(true);
  ASSERT_TRUE(ParseDeviceMessage(first.data(), first.size(), d));
  // Parses into the same Device. This message has no private key or port, so the checks below also
  // show that absent attributes leave earlier values alone.
  ASSERT_TRUE(ParseDeviceMessage(second.data(), second.size(), d));
  EXPECT_EQ(d.name, "wg0");
  EXPECT_EQ(d.private_key, key(9));
  EXPECT_EQ(d.listen_port, 51820);
  // Three peer entries were read, one from the first peer and two from the second, yet two peers
  // must result.
  ASSERT_EQ(d.peers.size(), 2u);
  const Peer& p = d.peers[0];
  EXPECT_EQ(p.public_key, key(1));
  EXPECT_EQ(p.endpoint, "10.77.0.2:4000");
  EXPECT_EQ(p.last_handshake_sec, 1700000000);
  EXPECT_EQ(p.last_handshake_nsec, 5);
  EXPECT_EQ(p.receive_bytes, 148);
  EXPECT_EQ(p.transmit_bytes, 92);
  EXPECT_EQ(p.persistent_keepalive, std::chrono::seconds(25));
  EXPECT_EQ(p.allowed_ips, std::vector<std::string>{"100.64.0.2/32"});
  EXPECT_EQ(d.peers[1].endpoint, "");
  // The continued address is appended after the one already held, in message order.
  EXPECT_EQ(d.peers[1].allowed_ips, (std::vector<std::string>{"100.64.0.3/32", "100.64.0.4/32"}));

  Device none;
  // Ten bytes cannot hold even the 16-byte netlink header, so the parser must fail before reading
  // its fields.
  EXPECT_FALSE(ParseDeviceMessage(first.data(), 10, none));
}

}  // namespace
}  // namespace tollgate::tunnel
