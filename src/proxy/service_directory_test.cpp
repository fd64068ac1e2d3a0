/*
 * Exercises the directory through its public methods and candidateMatches directly, with records
 * built in memory and lambdas standing in for the resolver and the host's interface table. The
 * cases cover ownership of server names, candidate syntax, frontend matching and backend
 * resolution. Most are tables whose failure messages carry the case's inputs or label.
 */
#include "proxy/service_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tollgate::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a record with no OIDC client. The document is created non-const, which is what makes the
// later const_pointer_cast edits well defined.
ExpandedServicePtr service(std::string name, std::vector<model::service::FrontendAddress> fronts,
                           std::vector<std::string> snis = {}) {
  auto doc = std::make_shared<model::service::Info>();
  doc->Metadata.Name = std::move(name);
  doc->Spec.Attributes.FrontendAddresses = std::move(fronts);
  doc->Spec.Attributes.TLSSNI = std::move(snis);
  auto r = std::make_shared<ExpandedServiceInfo>();
  r->SvcInfo = doc;
  return r;
}

TEST(ServiceDirectoryTest, ServerNamesFollowTheFrontedServices) {
  ExpandedServiceMapInfo dir(DirectoryOptions{});
  dir.Insert("s1", service("one", {}, {"a.example", "b.example"}));
  dir.Insert("s2", service("two", {}, {"a.example"}));
  // Both services list this name; s2 was inserted last and so owns it.
  EXPECT_EQ(dir.GetServiceInfoByTLSSNI("a.example")->service_id, "s2");
  EXPECT_EQ(dir.GetServiceInfoByTLSSNI("a.example")->doc->Metadata.Name, "two");
  // A replacement drops the names the service no longer lists.
  dir.Insert("s1", service("one", {}, {"c.example"}));
  EXPECT_FALSE(dir.GetServiceInfoByTLSSNI("b.example"));
  EXPECT_TRUE(dir.Delete("s2"));
  EXPECT_FALSE(dir.GetServiceInfoByTLSSNI("a.example"));
  EXPECT_FALSE(dir.Delete("s2"));

  dir.InsertAsClient("s3", service("three", {}));
  auto all = dir.AllServices();
  EXPECT_THAT(all.fronted_ids, ElementsAre("s1"));
  EXPECT_THAT(all.client_ids, ElementsAre("s3"));
  // Get reads only the fronted services, so a client record is not found there.
  EXPECT_FALSE(dir.Get("s3"));
  EXPECT_TRUE(dir.DeleteAsClient("s3"));
  EXPECT_FALSE(dir.DeleteAsClient("s3"));
}

TEST(ServiceDirectoryTest, CandidateAddressMatching) {
  struct Case {
    std::string candidate, ip, port;
    bool match;
  };
  // The two entries with 8443 differ only by a trailing space, which the text comparison for
  // address-less candidates does not ignore. "443, 444" shows that a port list after an address
  // does accept a space. A bare address and one with a trailing colon both take any port, while
  // ":" alone takes none.
  for (const auto& c : std::vector<Case>{
           {":8443", "192.0.2.1", "8443", true},
           {":8443 ", "192.0.2.1", "8443", false},
           {"10.0.0.0/24:443, 444", "10.0.0.5", "444", true},
           {"10.0.0.0/24:443", "10.0.1.5", "443", false},
           {"10.0.0.5", "10.0.0.5", "1", true},
           {"10.0.0.5:", "10.0.0.5", "1", true},
           {":", "10.0.0.5", "1", false},
           {"fe80::1:443", "10.0.0.5", "443", false},
       }) {
    EXPECT_EQ(candidateMatches(c.candidate, base::ParseIP(c.ip), c.port), c.match)
        << c.candidate << " " << c.ip << ":" << c.port;
  }
}

TEST(ServiceDirectoryTest, FrontendMatchesIncludeRedirectAndHealthCheckWords) {
  ExpandedServiceMapInfo dir;
  auto web = service("web", {{"10.0.0.0/24", "443"}});
  std::const_pointer_cast<model::service::Info>(web->SvcInfo)
      ->Spec.HTTPSettings.HTTPHealthCheck.Addresses = {"10.1.1.1:80 10.1.1.2:80"};
  dir.Insert("web", web);
  dir.Insert("other", service("other", {{"", "8443"}}));

  // The first address falls in the /24 on port 443. The second is the second word of the
  // health-check entry, so it matches only if that entry is split on whitespace.
  for (const char* addr : {"10.0.0.7:443", "10.1.1.2:80"}) {
    auto [docs, oidc] = dir.CandidateServiceInfo(addr);
    ASSERT_EQ(docs.size(), 1u) << addr;
    EXPECT_EQ(docs[0]->Metadata.Name, "web");
    // The client pointer is null here, yet it still fills its slot beside the document.
    EXPECT_EQ(oidc.size(), 1u);
  }
  EXPECT_EQ(dir.CandidateServiceInfo("10.9.9.9:8443").first.size(), 1u);
  // Without a port the address is refused before any service is compared.
  EXPECT_THAT(dir.CandidateServiceInfo("10.9.9.9").first, IsEmpty());
  EXPECT_EQ(dir.MatchesFrontendAddress("nonsense", "1").error().message(), "invalid IP");
  EXPECT_EQ(dir.MatchesFrontendAddress("10.9.9.9", "1").error().message(), "no match");
}

TEST(ServiceDirectoryTest, BackendResolution) {
  DirectoryOptions o;
  o.lookup = [](const std::string& name) -> base::Result<std::vector<std::string>> {
    if (name == "db.internal") return std::vector<std::string>{"10.5.0.1", "10.5.0.2"};
    return base::Failf("lookup {}: no such host", name);
  };
  o.local_address = [](const std::string& ip) -> std::optional<bool> { return ip == "10.5.0.2"; };
  ExpandedServiceMapInfo dir(o);
  auto backend = [](std::string name, std::map<std::string, std::string> overrides = {}) {
    model::service::Backend b;
    b.BackendTarget.Name = std::move(name);
    b.BackendTarget.Port = "5432";
    b.BackendDNSOverrides = std::move(overrides);
    return b;
  };
  // An empty error means that the call must succeed and return exactly addrs, which may itself be
  // empty; otherwise the message must equal error.
  struct Case {
    std::string what;
    model::service::Backend b;
    std::vector<std::string> addrs;
    std::string error;
  };
  auto unlisted = backend("db");
  unlisted.BackendWhitelist = {"cache*"};
  auto patterned = backend("db");
  patterned.BackendAllowPatterns = {model::service::BackendAllowPattern{.Hostnames = {"cache.*"}}};
  // "overrides without the name" expects success with no addresses, whereas "override that fails"
  // expects an error. The latter also shows that the resolver's "no such host" text is replaced
  // when an override was looked up.
  for (const auto& c : std::vector<Case>{
           {"looked up, local only", backend("db.internal"), {"10.5.0.2"}, ""},
           {"override that is an address", backend("db", {{"db", "10.0.0.5"}}), {"10.0.0.5"}, ""},
           {"overrides without the name", backend("db", {{"x", "10.0.0.5"}}), {}, ""},
           {"override looked up", backend("db", {{"db", "db.internal"}}), {"10.5.0.2"}, ""},
           {"override that fails", backend("db", {{"db", "nowhere"}}), {}, "no local addresses"},
           {"templated", backend("{{ .Name }}.svc"), {}, "templated backend name unresolved"},
           {"not on the white list", unlisted, {}, "backend name db is not whitelisted"},
           {"matching no allow pattern", patterned, {}, "backend name db is not allowed"},
           {"empty target", backend(""), {}, "invalid backend target"},
       }) {
    auto got = dir.resolveBackendAddress(&c.b);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.addrs) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
  EXPECT_EQ(dir.resolveBackendAddress(nullptr).error().message(), "nil backend spec arg");

  // The backend match uses the resolved addresses with the target's port.
  auto db = service("db", {{"10.9.9.9", "5432"}});
  std::const_pointer_cast<model::service::Info>(db->SvcInfo)->Spec.Backend = backend("db.internal");
  dir.Insert("db", db);
  EXPECT_TRUE(dir.MatchesBackendAddress("10.5.0.2", "5432"));
  // This is the service's own frontend address. It does not match because a complete backend
  // target takes the place of the frontend addresses.
  EXPECT_FALSE(dir.MatchesBackendAddress("10.9.9.9", "5432"));
}

}  // namespace
}  // namespace tollgate::proxy
