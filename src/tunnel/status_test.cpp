/*
 * Checks the status helpers, the status JSON and the text exchanged with a WireGuard device. The
 * helpers are tested with tables of inputs and wanted results, where an empty wanted string stands
 * for an error. JSON is parsed before comparing when only the content matters, and compared as raw
 * text when key order matters too. The Uapi tests compare whole set requests, so a change in line
 * order or in the closing blank line fails them.
 */
#include "tunnel/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "tunnel/wgctrl.h"

namespace tollgate::tunnel {
namespace {

// "orp.internal" is there to catch a plain suffix comparison, which would wrongly accept it. The
// row with a longer entry than the domain shows that a parent does not match its own subdomain,
// and the trailing-dot row that the dot is not ignored.
TEST(DomainMatches, Table) {
  struct Case {
    std::string domain;
    std::vector<std::string> list;
    bool want;
  };
  const Case cases[] = {
      {"App.Corp.Internal", {"corp.internal"}, true},
      {"App.Corp.Internal", {"*.corp.internal"}, true},
      {"App.Corp.Internal", {"APP.CORP.INTERNAL"}, true},
      {"App.Corp.Internal", {"other.corp.internal"}, false},
      {"App.Corp.Internal", {"orp.internal"}, false},
      {"App.Corp.Internal", {"other.example", "corp.internal"}, true},
      {"corp.internal", {"app.corp.internal"}, false},
      {"*.", {"*."}, true},
      {"app.corp.internal.", {"corp.internal"}, false},
      {"app.corp.internal", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domainMatches(c.domain, c.list), c.want) << c.domain << " in " << c.list.size();
  }
}

// The accepted rows cover cleared host bits, a range already in its network form, the two ends of
// the IPv4 prefix range, and IPv6. The refused ones cover a missing slash, a prefix outside the
// range, and addresses that do not parse, such as one with three parts.
TEST(AdjustedPrefixCIDR, Table) {
  struct Case {
    std::string in, want;  // want empty: an error
  };
  const Case cases[] = {
      {"10.1.2.3/24", "10.1.2.0/24"},
      {"10.1.2.0/24", "10.1.2.0/24"},
      {"100.70.1.9/11", "100.64.0.0/11"},
      {"192.168.1.1/32", "192.168.1.1/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::1:2/64", "fd00::/64"},
      {"10.1.2.3", ""},
      {"10.1.2.3/33", ""},
      {"10.1.2/24", ""},
      {"x/8", ""},
      {"10.0.0.0/-1", ""},
  };
  for (const Case& c : cases) {
    auto got = adjustedPrefixCIDR(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      // ASSERT and not EXPECT, because the next line reads the value and must not run on an error.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// No row is both an address and a range: one must have no slash and the other needs one.
// IPv4-mapped IPv6 text is refused in both forms, although ConvertToMagicIP accepts such an
// address.
TEST(IPv4Only, Table) {
  struct Case {
    std::string in;
    bool address, cidr;
  };
  const Case cases[] = {
      {"100.64.0.1", true, false},
      {"100.64.0.1/10", false, true},
      {"10.0.0.0/8", false, true},
      {"0.0.0.0/0", false, true},
      {"fd00::1", false, false},
      {"fd00::/64", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"::ffff:10.0.0.0/104", false, false},
      {"10.0.0.0/33", false, false},
      {"10.0.0.1/32/32", false, false},
      {"", false, false},
      {"10.0.0.1 ", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isIPv4Address(c.in), c.address) << c.in;
    EXPECT_EQ(isIPv4CIDR(c.in), c.cidr) << c.in;
  }
}

// Index 3 moves 10 to 2*3 = 6 and 192 to 2*3+1 = 7. The row with index 200 pins the wrap to one
// byte, 400 - 256 = 144.
TEST(ConvertToMagicIP, Table) {
  struct Case {
    std::string in;
    int index;
    std::string want;  // empty: "invalid ip address <in>"
  };
  const Case cases[] = {
      {"10.1.2.3", 3, "6.1.2.3"},
      {"192.168.1.1", 3, "7.168.1.1"},
      {"172.16.0.9", 1, "3.16.0.9"},
      {"10.0.0.1", 200, "144.0.0.1"},
      {"::ffff:10.9.8.7", 2, "4.9.8.7"},
      {"8.8.8.8", 3, ""},
      {"fd00::1", 1, ""},
      {"not an address", 1, ""},
  };
  for (const Case& c : cases) {
    auto got = ConvertToMagicIP(c.in, c.index);
    if (c.want.empty()) {
      // Stops here if a value came back, since the error message may be read only when there is an
      // error.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "invalid ip address " + c.in);
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(WgStatus, JSONOfDevicesWithAndWithoutPeers) {
  Device bare;
  bare.name = "wg0";
  bare.private_key =
      *ParseKeyHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto j = nlohmann::json::parse(StatusJSON(StatusOf(bare)));
  // The wanted public key is written out, not computed with PublicKey, so a mistake in the
  // derivation cannot hide on both sides of the comparison.
  EXPECT_EQ(
      j["public_key"],
      KeyBase64(*ParseKeyHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  EXPECT_TRUE(j["peers"].is_null());

  Device dev = bare;
  // This peer gets no endpoint and no handshake time, so that the placeholder texts for both are
  // tested.
  Peer& p = dev.peers.emplace_back();
  p.public_key[0] = 1;
  p.allowed_ips = {"100.64.0.2/32", "100.64.0.3/32"};
  p.receive_bytes = 10;
  p.transmit_bytes = 20;
  p.persistent_keepalive = std::chrono::seconds(25);
  // Adding a second peer may move the vector's storage, so the reference p must not be used from
  // here on.
  Peer& q = dev.peers.emplace_back();
  q.endpoint = "[fd00::1]:51820";
  q.last_handshake_sec = 1700000000;
  q.last_handshake_nsec = 500;
  j = nlohmann::json::parse(StatusJSON(StatusOf(dev)));
  ASSERT_EQ(j["peers"].size(), 2u);
  EXPECT_EQ(j["peers"][0]["endpoint"], "<nil>");
  EXPECT_EQ(j["peers"][0]["allowed_ips"], "100.64.0.2/32,100.64.0.3/32");
  // StatusOf reports nanoseconds, so 25 seconds become 25,000,000,000.
  EXPECT_EQ(j["peers"][0]["keepalive"], 25'000'000'000LL);
  EXPECT_EQ(j["peers"][0]["receive_bytes"], 10);
  EXPECT_EQ(j["peers"][0]["transmit_bytes"], 20);
  EXPECT_EQ(j["peers"][0]["last_handshake_time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["peers"][1]["endpoint"], "[fd00::1]:51820");
  // The time is printed in the local zone, so the day depends on the machine. The second given is
  // 22:13:20 UTC on 14 November 2023, which is the 14th or the 15th locally, and the shortened
  // prefix fits both.
  EXPECT_TRUE(std::string(j["peers"][1]["last_handshake_time"]).starts_with("2023-11-1"));
}

// Compares the raw text because parsing into nlohmann::json would sort the keys and lose the order
// under test. The second case has a status for one device only and also shows missing peers
// written as null.
TEST(WgStatus, HealthInfoKeepsKeyOrderAndLeavesMissingStatusOut) {
  EXPECT_EQ(HealthInfoJSON(false, std::nullopt, false, std::nullopt),
            R"({"service_tunnel_interface":"not found","connector_interface":"not found"})");
  WgStatus s;
  s.public_key = "k";
  EXPECT_EQ(HealthInfoJSON(true, s, false, std::nullopt),
            R"({"service_tunnel_interface":"up","service_tunnel_status":{"public_key":"k",)"
            R"("peers":null},"connector_interface":"not found"})");
}

// A known peer is sent its key and the fields that differ; allowed IPs go whole, with the
// replace, or not at all.
TEST(Uapi, ChangedFieldsNameOnlyWhatDiffers) {
  PeerConfig was;
  was.public_key[0] = 1;
  was.endpoint = "10.0.0.1:51820";
  was.persistent_keepalive = std::chrono::seconds(25);
  was.replace_allowed_ips = true;
  was.allowed_ips = {"100.127.0.2/32", "10.1.0.0/16"};
  // The key line comes first in each wanted text, even when nothing else differs, because it tells
  // which peer the following lines belong to.
  const std::string key = "public_key=" + KeyHex(was.public_key) + "\n";
  struct Case {
    std::function<void(PeerConfig&)> change;
    std::string lines;  // after the key
  };
  // The first row changes nothing and leaves the key alone. The last one drops one of two allowed
  // IPs, and the remaining one is sent again in full behind the replace line.
  const Case cases[] = {
      {[](PeerConfig&) {}, ""},
      {[](PeerConfig& p) { p.persistent_keepalive = std::chrono::seconds(30); },
       "persistent_keepalive_interval=30\n"},
      {[](PeerConfig& p) { p.endpoint = "10.0.0.2:51820"; }, "endpoint=10.0.0.2:51820\n"},
      {[](PeerConfig& p) { p.allowed_ips.pop_back(); },
       "replace_allowed_ips=true\nallowed_ip=100.127.0.2/32\n"},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh copy, so changes do not add up from row to row.
    PeerConfig now = was;
    c.change(now);
    DeviceConfig d;
    d.peers = {ChangedFields(was, now)};
    EXPECT_EQ(EncodeSet(d), "set=1\n" + key + c.lines + "\n") << c.lines;
  }
}

TEST(Uapi, SetAndGetText) {
  DeviceConfig c;
  Key k{};
  k[31] = 0xab;
  c.private_key = k;
  c.listen_port = 51820;
  c.replace_peers = true;
  PeerConfig add;
  add.public_key = k;
  add.replace_allowed_ips = true;
  add.allowed_ips = {"100.64.0.2/32"};
  add.persistent_keepalive = std::chrono::seconds(25);
  // Uses the same key as the peer to add, which shows that entries are written in list order and
  // not merged. A removal carries only its key and the remove line.
  PeerConfig del;
  del.public_key = k;
  del.remove = true;
  c.peers = {add, del};
  const std::string hex = KeyHex(k);
  EXPECT_EQ(EncodeSet(c), "set=1\nprivate_key=" + hex +
                              "\nlisten_port=51820\nreplace_peers=true\n"
                              "public_key=" +
                              hex +
                              "\npersistent_keepalive_interval=25\n"
                              "replace_allowed_ips=true\nallowed_ip=100.64.0.2/32\n"
                              "public_key=" +
                              hex + "\nremove=true\n\n");

  // Includes a protocol_version line, which has to be accepted, and errno=0, which means success.
  // The counters and the nanoseconds have different values, so mixed-up fields would show.
  auto dev = ParseGet("private_key=" + hex + "\nlisten_port=51820\npublic_key=" + hex +
                          "\nendpoint=10.0.0.1:4000\nallowed_ip=100.64.0.2/32\nrx_bytes=7\n"
                          "tx_bytes=9\nlast_handshake_time_sec=3\nlast_handshake_time_nsec=4\n"
                          "persistent_keepalive_interval=0\nprotocol_version=1\nerrno=0\n",
                      "wg0");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->listen_port, 51820);
  ASSERT_EQ(dev->peers.size(), 1u);
  EXPECT_EQ(dev->peers[0].endpoint, "10.0.0.1:4000");
  EXPECT_EQ(dev->peers[0].allowed_ips, std::vector<std::string>{"100.64.0.2/32"});
  EXPECT_EQ(dev->peers[0].receive_bytes, 7);
  EXPECT_EQ(dev->peers[0].last_handshake_nsec, 4);

  // Each text has a single defect: a non-zero errno, a port that is no number, a line without an
  // equals sign, and a key that is not hex.
  for (const char* bad : {"errno=1\n", "listen_port=x\n", "garbage\n", "public_key=zz\n"}) {
    EXPECT_FALSE(ParseGet(bad, "wg0")) << bad;
  }
}

}  // namespace
}  // namespace tollgate::tunnel
