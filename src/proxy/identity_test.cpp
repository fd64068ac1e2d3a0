/*
 * Checks how candidate texts and whole certificates turn into roles, names and device records.
 * Cert builds certificates in memory, and lambdas in RoleSources stand in for the service-account
 * and claims lookups. One test drives classifyRoleCandidate directly; the other two go through
 * PopulateClientRoles, covering the order of roles and a failed claims lookup.
 */
#include "proxy/identity.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tollgate::proxy {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// An unsigned certificate: only its subject and alternative names are read.
X509Ptr Cert(const std::string& cn, const std::vector<std::string>& units,
             const std::vector<std::string>& dns, const std::vector<std::string>& uris = {}) {
  X509Ptr cert(X509_new(), X509_free);
  // This pointer belongs to the certificate, so entries added through it change the subject in
  // place and nothing is freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Position -1 appends and set 0 starts a new name component, so the units are stored in the
  // order given.
  for (const auto& u : units) {
    X509_NAME_add_entry_by_NID(name, NID_organizationalUnitName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(u.c_str()), -1, -1, 0);
  }
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto add = [&](int kind, const std::string& v) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, v.data(), static_cast<int>(v.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    // Ownership moves step by step: the string to its GENERAL_NAME here, then that to the list, so
    // GENERAL_NAMES_free releases them together.
    GENERAL_NAME_set0_value(g, kind, s);
    sk_GENERAL_NAME_push(names, g);
  };
  for (const auto& u : uris) add(GEN_URI, u);
  for (const auto& d : dns) add(GEN_DNS, d);
  // Without names the extension is left out altogether, which altNames reads as two empty lists.
  // The extension is an encoded copy, so the list can be freed afterwards.
  if (sk_GENERAL_NAME_num(names) > 0)
    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, 0);
  GENERAL_NAMES_free(names);
  return cert;
}

using Role = model::NameVersionIDInfo;

// Order counts: the same roles in another sequence are not equal.
bool Same(const std::vector<Role>& a, const std::vector<Role>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Version != b[i].Version || a[i].ID != b[i].ID) return false;
  }
  return true;
}

TEST(ClientRoles, CandidateForms) {
  struct Case {
    std::string text;
    std::vector<Role> roles;
  };
  const Case cases[] = {
      {"admin", {{"admin", 0, ""}}},
      {"3.admin", {{"admin", 3, ""}}},
      {"3.admin.ops", {{"admin.ops", 3, ""}}},
      {"-2.ops", {{"ops", -2, ""}}},
      {"db.prod", {}},
      {"claims", {{"claims", 0, ""}}},
      {"10.1.2.3", {{"1.2.3", 10, ""}}},
      {"claims.a.b", {}},
      {"claims.", {}},
      {"3", {{"3", 0, ""}}},
  };
  for (const auto& c : cases) {
    ClientIdentity id;
    // Empty sources are enough, because both dotted claims texts in the table are refused before
    // the lookup is reached.
    classifyRoleCandidate("c1", c.text, {}, id);
    EXPECT_TRUE(Same(id.ClientRoles, c.roles)) << c.text << " -> " << RolesText(id.ClientRoles);
  }
}

TEST(ClientRoles, FromCertificate) {
  // Service-account roles come first and go through the same classification as DNS names.
  auto cert = Cert("Orwick Client alice", {"team", "host-1", "ignored"},
                   {"3.admin", "db.prod", "claims.abc"}, {"spiffe://corp/ns/a/sa/b"});
  RoleSources sources;
  sources.rolesFromServiceAccount = [](const std::string& uri) {
    return uri == "spiffe://corp/ns/a/sa/b" ? std::vector<std::string>{"ops", "2.ops"}
                                            : std::vector<std::string>{};
  };
  sources.rolesFromClaims = [](const std::string& claims) -> base::Result<ClaimsRoles> {
    EXPECT_EQ(claims, "claims.abc");
    auto device = std::make_shared<model::DeviceInfo>();
    device->DeviceID = "dev-1";
    device->SerialNumber = "sn-1";
    device->Email = {"alice@corp.example"};
    device->Model = "not copied";
    return ClaimsRoles{{{"user", 4, "r-9"}}, device};
  };
  ClientIdentity id;
  // A role present beforehand shows that the call appends to the list and that the name set
  // includes it.
  id.ClientRoles = {{"earlier", 1, ""}};
  PopulateClientRoles("c1", "10.0.0.5:4000", "10.1.2.3:443", cert.get(), sources, id);
  // "ops" and "2.ops" come from the URI, "3.admin" from the first DNS name, "db.prod" gives
  // nothing, and the claims text gives the user role last.
  EXPECT_TRUE(Same(
      id.ClientRoles,
      {{"earlier", 1, ""}, {"ops", 0, ""}, {"ops", 2, ""}, {"admin", 3, ""}, {"user", 4, "r-9"}}))
      << RolesText(id.ClientRoles);
  // Five roles give four names, since both versions of ops share one.
  EXPECT_EQ(id.ClientRoleMap, (std::set<std::string>{"earlier", "ops", "admin", "user"}));
  EXPECT_EQ(id.ClientCN, "Orwick Client alice");
  EXPECT_EQ(id.ClientName, "team");
  EXPECT_EQ(id.ClientHost, "host-1");
  ASSERT_TRUE(id.UserDeviceInfo);
  EXPECT_EQ(id.UserDeviceInfo->DeviceID, "dev-1");
  EXPECT_EQ(id.UserDeviceInfo->Email, std::vector<std::string>{"alice@corp.example"});
  // Model stays behind in DeviceInfo because the user record takes over four fields alone.
  EXPECT_EQ(id.UserDeviceInfo->Model, "");
  ASSERT_TRUE(id.DeviceInfo);
  EXPECT_EQ(id.DeviceInfo->Model, "not copied");
}

// The failed lookup comes first among the DNS names, so the admin role shows that later candidates
// are still classified. With no unit in the subject, the name stays empty.
TEST(ClientRoles, FailedClaimsGiveNoRoleAndNoDevice) {
  auto cert = Cert("bob", {}, {"claims.zzz", "admin"});
  RoleSources sources;
  sources.rolesFromClaims = [](const std::string&) -> base::Result<ClaimsRoles> {
    return base::Fail("bad token");
  };
  ClientIdentity id;
  PopulateClientRoles("c1", "a", "b", cert.get(), sources, id);
  EXPECT_TRUE(Same(id.ClientRoles, {{"admin", 0, ""}}));
  EXPECT_FALSE(id.UserDeviceInfo);
  EXPECT_EQ(id.ClientName, "");
}

}  // namespace
}  // namespace tollgate::proxy
