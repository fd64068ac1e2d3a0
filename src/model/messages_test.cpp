/*
 * Pins down how the model records behave at their edges: printed enum names, when TLS facts count
 * as changed, which identifier a device reports, the claims string round trip, and exact JSON
 * keys. The tests share only the Facts builder, which returns a new value on each call, so none
 * depends on another. JSON with literal expectations is compared as whole text, so renaming,
 * reordering or newly omitting a key there breaks a test.
 */
#include "model/messages.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tollgate::model {
namespace {

TEST(Messages, PrintedNamesOfKinds) {
  EXPECT_EQ(String(SecurityMessageType::DUMMY_SECURITY_MESSAGE_TYPE),
            "DUMMY_SECURITY_MESSAGE_TYPE");
  EXPECT_EQ(String(SecurityMessageType::MAX_SECURITY_MESSAGE_TYPE), "MAX_SECURITY_MESSAGE_TYPE");
  EXPECT_EQ(String(SecurityMessageType::ACCESS_TIER_RESTART), "ACCESS_TIER_RESTART");
  // A number without a name prints as the type name with the number in parentheses, negative
  // values included.
  EXPECT_EQ(String(static_cast<SecurityMessageType>(36)), "SecurityMessageType(36)");
  EXPECT_EQ(String(static_cast<SecurityMessageType>(-2)), "SecurityMessageType(-2)");
  EXPECT_EQ(String(L7ProtoType::TLS), "TLS");
  EXPECT_EQ(String(static_cast<L7ProtoType>(6)), "L7ProtoType(6)");
  EXPECT_EQ(String(static_cast<L7ProtoType>(-1)), "L7ProtoType(-1)");
}

TLSInfo Facts() {
  TLSInfo t;
  t.LinkID = "00ff00ff00ff00ff";
  t.Version = "TLS 1.3";
  t.CipherSuite = "TLS_AES_128_GCM_SHA256";
  t.Subject = "db";
  t.DNSNames = {"a", "b"};
  t.Issuer = "CA";
  t.NotBefore = base::Time::FromUnix(1000);
  t.NotAfter = base::Time::FromUnix(2000);
  t.ClientNotBefore = base::Time::FromUnix(1000);
  return t;
}

// The comparison has a direction: a start time moving from 1000 to 1001 counts as an update,
// moving back to 999 does not. Expiry changes are ignored, while DNS names are compared in order.
TEST(Messages, TLSInfoUpdated) {
  const TLSInfo stored = Facts();
  struct Case {
    std::string name;
    // A plain function pointer works because none of the lambdas captures anything.
    void (*change)(TLSInfo&);
    bool want;
  } cases[] = {
      {"equal", [](TLSInfo&) {}, false},
      {"expiry only", [](TLSInfo& t) { t.NotAfter = base::Time::FromUnix(9000); }, false},
      {"client expiry only", [](TLSInfo& t) { t.ClientNotAfter = base::Time::FromUnix(1); }, false},
      {"start later", [](TLSInfo& t) { t.NotBefore = base::Time::FromUnix(1001); }, true},
      {"start earlier", [](TLSInfo& t) { t.NotBefore = base::Time::FromUnix(999); }, false},
      {"client start later", [](TLSInfo& t) { t.ClientNotBefore = base::Time::FromUnix(1001); },
       true},
      {"names reordered",
       [](TLSInfo& t) {
         t.DNSNames = {"b", "a"};
       },
       true},
      {"name added", [](TLSInfo& t) { t.DNSNames.push_back("c"); }, true},
      {"subject case", [](TLSInfo& t) { t.Subject = "DB"; }, true},
      {"alpn", [](TLSInfo& t) { t.ALPN = "h2"; }, true},
      {"client issuer", [](TLSInfo& t) { t.ClientIssuer = "x"; }, true},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one edit cannot carry over into the next.
    TLSInfo fresh = Facts();
    c.change(fresh);
    EXPECT_EQ(fresh.Updated(&stored), c.want) << c.name;
  }
  EXPECT_TRUE(Facts().Updated(nullptr));
}

TEST(Messages, DeviceID) {
  DeviceInfo d;
  EXPECT_EQ(d.GetDeviceID(), "");
  d.UDID = "udid";
  EXPECT_EQ(d.GetDeviceID(), "udid");
  d.MACAddress = "mac";
  d.SerialNumber = "serial";
  // The serial number wins although UDID and MACAddress are set too; DeviceID then overrides all
  // three.
  EXPECT_EQ(d.GetDeviceID(), "serial");
  d.DeviceID = "id";
  EXPECT_EQ(d.GetDeviceID(), "id");
}

TEST(Messages, ClaimsString) {
  DeviceInfo d;
  d.DeviceID = "dev-1";
  d.Email = {"a@example.com"};
  d.RegisteredStatus = true;
  d.LastMDMDataSyncedAt = 1700000000;
  d.Name = "é~~~?";  // "~~~?" gives '+' and '/' in standard base64, '-' and '_' here
  // A length that needs padding.
  while (base::json::Marshal(d).size() % 3 == 0) d.Name += "x";
  // The loop above adds at most one "x": a size of 3k becomes 3k+1, which encodes with two "=" at
  // the end.
  auto claims = d.EncodeClaimsString();
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->size() % 4, 0u);
  EXPECT_EQ(claims->find_first_of("+/"), std::string::npos);
  // "~" is 0x7E, whose low six bits are 62, the "-" digit. Of three in a row, one is the third
  // byte of its group wherever Name falls in the JSON.
  EXPECT_NE(claims->find_first_of("-_"), std::string::npos);

  DeviceInfo back;
  ASSERT_TRUE(back.DecodeClaimsString(*claims));
  EXPECT_EQ(base::json::Marshal(back), base::json::Marshal(d));

  // Padding is required: stripping it leaves a length that is not a multiple of four.
  std::string stripped = *claims;
  while (!stripped.empty() && stripped.back() == '=') stripped.pop_back();
  // Proves there was padding to strip; otherwise the rejection below would show nothing.
  ASSERT_NE(stripped.size(), claims->size());
  DeviceInfo untouched;
  untouched.DeviceID = "keep";
  EXPECT_FALSE(untouched.DecodeClaimsString(stripped));
  EXPECT_EQ(untouched.DeviceID, "keep");
  // Four characters long, so it is the alphabet and not the length that gets it refused.
  EXPECT_FALSE(untouched.DecodeClaimsString("a+b/"));  // the standard alphabet is not this one
  // Valid base64url but not a JSON object of the record's shape.
  EXPECT_FALSE(untouched.DecodeClaimsString("WzFd"));  // "[1]"

  RequestInfo r;
  r.DeviceInfo = std::make_shared<DeviceInfo>(d);
  EXPECT_EQ(r.GetDeviceID(), "dev-1");
}

TEST(Messages, JsonKeysOfLinkRecords) {
  CASignInfo c;
  c.ID = "1";
  // Empty roles and certificate leave no key at all, while the other empty strings are still
  // written.
  EXPECT_EQ(base::json::Marshal(c), R"({"ID":"1","Profile":"","ReqPEM":"","CertPEM":""})");
  c.UserRoles = {"r"};
  c.SSHCert = "s";
  EXPECT_EQ(
      base::json::Marshal(c),
      R"({"ID":"1","Profile":"","ReqPEM":"","CertPEM":"","user_roles":["r"],"ssh_cert":"s"})");
  ConntrackLog l;
  l.DestinationPort = 443;
  EXPECT_EQ(base::json::Marshal(l),
            R"({"org_id":"","src_ip":"","dst_ip":"","dst_port":443,"protocol":"",)"
            R"("access_tier_id":"","service_tunnel_id":"","connector_id":"","network_type":""})");
}

}  // namespace
}  // namespace tollgate::model
