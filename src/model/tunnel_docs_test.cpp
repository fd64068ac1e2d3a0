#include "model/tunnel_docs.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "model/external_cert.h"

namespace tollgate::model {
namespace {

namespace json = base::json;

TEST(TunnelDocs, AccessTierTunnelKeysSitFlat) {
  AccessTierTunnelInfo t;
  ASSERT_TRUE(json::Unmarshal(
      R"({"access_tier_id":"at-1","id":"cfg-1","UDP_PORT_NUMBER":51820,"tunnel_peer_type":"satellite",
          "wireguard_private_key":"c2VjcmV0","cidrs":["10.0.0.0/8"]})",
      t));
  EXPECT_EQ(t.AccessTierID, "at-1");
  EXPECT_EQ(t.ID, "cfg-1");
  EXPECT_EQ(t.UDPPortNumber, 51820);
  EXPECT_EQ(t.TunnelPeerType, "satellite");
  std::string out = json::Marshal(t);
  EXPECT_TRUE(out.starts_with(R"({"access_tier_id":"at-1","id":"cfg-1","org_id":"",)")) << out;
  EXPECT_NE(out.find(R"("udp_port_number":51820)"), std::string::npos);
  EXPECT_EQ(out.find("gre_ip_address"), std::string::npos);  // omitted when empty
}

TEST(TunnelDocs, SpecialKeys) {
  servicetunnel::PolicyAttachmentInfo pa;
  pa.AttachedAt = 7;
  EXPECT_NE(json::Marshal(pa).find(R"("Attached_at":7)"), std::string::npos);

  AccessTierGroupMembership m{"g-1", {"a", "b"}};
  EXPECT_EQ(json::Marshal(m), R"({"ID":"g-1","access_tier_ids":["a","b"]})");

  ServiceTunnelInfo st;
  ASSERT_TRUE(json::Unmarshal(
      R"({"id":"st","spec":{"api_version":"v1","metadata":{"name":"n","autorun":true},
          "spec":{"peer_access_tiers":[{"cluster":"c","access_tiers":["t"],
          "public_cidrs":{"include":["10.0.0.0/8"]}}],"name_resolution":{"name_servers":["1.1.1.1"]}}}})",
      st));
  EXPECT_EQ(st.Spec.APIVersion, "v1");
  EXPECT_TRUE(st.Spec.Metadata.Autorun);
  ASSERT_EQ(st.Spec.Spec.PeerAccessTiers.size(), 1u);
  ASSERT_TRUE(st.Spec.Spec.PeerAccessTiers[0].PublicCIDRs.has_value());
  EXPECT_FALSE(st.Spec.Spec.PeerAccessTiers[0].Applications.has_value());
  ASSERT_TRUE(st.Spec.Spec.NameResolution.has_value());
  EXPECT_EQ(st.Spec.Spec.NameResolution->NameServers[0], "1.1.1.1");
  std::string out = json::Marshal(st);
  EXPECT_NE(out.find(R"("api_version":"v1")"), std::string::npos);
  EXPECT_EQ(out.find("applications"), std::string::npos);
  EXPECT_EQ(out.find("dns_search_domains"), std::string::npos);

  satellite::Info ci;
  ASSERT_TRUE(
      json::Unmarshal(R"({"api_version":"v2","spec":{"extended_network_access":true}})", ci));
  EXPECT_EQ(ci.APIVersion, "v2");
  EXPECT_TRUE(ci.Spec.ExtendedNetworkAccess);

  AccessTierInfo at;
  at.LocalConfig = "never written";
  EXPECT_EQ(json::Marshal(at).find("never written"), std::string::npos);
  ASSERT_TRUE(json::Unmarshal(R"({"LocalConfig":"x","service_count":3})", at));
  EXPECT_EQ(at.LocalConfig, "never written");
  EXPECT_EQ(at.ServiceCount, 3u);
}

// Every secret the documents carry is gone from what a sanitised copy prints.
TEST(TunnelDocs, SanitizeRemovesSecrets) {
  const std::string kSecret = "PRIVATE-SECRET";

  SatelliteTunnelConfig c;
  c.ID = "c1";
  c.WireguardPrivateKey = kSecret;
  c.IpTables = "-A INPUT " + kSecret;
  c.Sanitize();
  std::string out = json::Marshal(c);
  EXPECT_EQ(out.find("wireguard_private_key"), std::string::npos);
  EXPECT_EQ(out.find("ip_tables"), std::string::npos);

  AccessTierTunnelInfo t;
  t.WireguardPrivateKey = kSecret;
  AccessTierInfo at;
  at.TunnelSatellite = t;
  at.TunnelEnduser = t;
  at.Tollgates.resize(2);
  at.Tollgates[1].IpTables = kSecret;
  AccessTierInfo only_tables = at;
  only_tables.SanitizeIPTables();
  EXPECT_TRUE(only_tables.Tollgates[1].IpTables.empty());
  EXPECT_TRUE(only_tables.TunnelSatellite.has_value());
  at.Sanitize();
  EXPECT_EQ(json::Marshal(at).find(kSecret), std::string::npos);
  EXPECT_EQ(json::Marshal(at).find("tunnel_satellite"), std::string::npos);

  t.Sanitize();
  EXPECT_EQ(json::Marshal(t).find("wireguard_private_key"), std::string::npos);

  AccessTierGroupInfo g;
  g.TunnelConfig.WireguardPrivateKey = kSecret;
  g.Sanitize();
  EXPECT_EQ(json::Marshal(g).find(kSecret), std::string::npos);

  externalcert::Info e;
  e.PrivateKey = "-----BEGIN PRIVATE KEY-----" + kSecret;
  e.Sanitize();
  EXPECT_EQ(json::Marshal(e).find(kSecret), std::string::npos);
}

TEST(TunnelDocs, EnduserDeviceIdentity) {
  EnduserDeviceTunnelConfigInfo d;
  ASSERT_TRUE(json::Unmarshal(
      R"({"id":"dev-1","expiration_time":1700000000000000000,"roles_info":[{"Name":"r","Version":2,"ID":"x"}]})",
      d));
  EXPECT_EQ(d.UniqueID(), "dev-1");
  EXPECT_EQ(d.ExpirationTime, 1700000000000000000);
  ASSERT_EQ(d.RolesInfo.size(), 1u);
  EXPECT_EQ(d.RolesInfo[0].Version, 2);
}

}  // namespace
}  // namespace tollgate::model
