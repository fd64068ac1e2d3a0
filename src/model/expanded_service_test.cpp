/*
 * Checks the entries and the exact reason text that CIDRs and ClientCIDRs produce from documents
 * built in memory, and that normalising works on copies. The client cases run from one table
 * against the same host tags and the same document cluster, so a case differs only in its groups
 * and the cluster asked for.
 */
#include "model/expanded_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tollgate::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Wraps a document the way the functions expect it. A default ExpandedServiceInfo has a null
// document instead, which is how the tests reach "nil service info".
ExpandedServiceInfo withDoc(service::Info doc) {
  ExpandedServiceInfo r;
  r.SvcInfo = std::make_shared<service::Info>(std::move(doc));
  return r;
}

TEST(ExpandedServiceTest, ServerEntriesPerFrontendAddress) {
  EXPECT_EQ(CIDRs(ExpandedServiceInfo{}).error().message(), "nil service info");
  EXPECT_EQ(CIDRs(withDoc({})).error().message(), "no valid address for service");

  service::Info doc;
  // One address per branch: network and port, port alone, network alone. The last gives no entry
  // but still leaves its reason, so two entries come with three reasons, in address order.
  doc.Spec.Attributes.FrontendAddresses = {{"10.0.0.0/24", "443"}, {"", "8443"}, {"10.0.0.9", ""}};
  auto got = CIDRs(withDoc(doc));
  ASSERT_TRUE(got);
  EXPECT_THAT(got->entries, ElementsAre("10.0.0.0/24 --dport 443", "--dport 8443"));
  EXPECT_EQ(got->reason,
            "added CIDR, added port-only CIDR, Registered Service frontend address has no port "
            "number");
}

TEST(ExpandedServiceTest, ClientEntriesOfTheGroupsThatSelectThisHost) {
  const HostTagTable tags{{"com.vorevivov.hosttag.site_name", "EAST"},
                          {"com.vorevivov.hosttag.zone", "z1"}};
  // The defaults leave clusters and selectors empty, which means the document's own cluster and
  // any host. The lambda takes clusters before selectors, while the aggregate it fills has them
  // the other way round.
  auto group = [](std::vector<service::CIDRAddress> addrs, std::vector<std::string> clusters = {},
                  std::vector<std::map<std::string, std::string>> sel = {}) {
    return service::ClientCIDRs{std::move(addrs), std::move(sel), std::move(clusters)};
  };
  struct Case {
    std::string name;
    std::vector<service::ClientCIDRs> groups;
    std::string cluster;
    std::vector<std::string> entries;
    std::string reason;
  };
  // In the last case both groups list c1. The first adds its entry, since "East" and "EAST" both
  // become "east". The second clears the reason "added cidr", then fails because zone z2 is not
  // z1. So the entry of the first group stands beside the reason of the second.
  for (const auto& c : std::vector<Case>{
           {"no groups", {}, "c1", {}, "no client CIDRs in service spec"},
           {"a later matching cluster drops the earlier reasons",
            {group({{"10.9.0.0/16", "80"}}), group({{"192.168.1.0/24", ""}}, {"c1"})},
            "c1",
            {"192.168.1.0/24"},
            "added cidr"},
           {"cluster star passes",
            {group({{"10.9.0.0/16", "80:90"}})},
            "*",
            {"10.9.0.0/16 --dport 80:90"},
            "added cidr"},
           {"no cluster listed and another cluster",
            {group({{"10.9.0.0/16", "80"}}), group({{"10.8.0.0/16", "80"}}, {"c9"})},
            "c1",
            {},
            "cluster c1 is not other, no match for cluster c1"},
           {"no addresses, empty addresses",
            {group({}, {"c1"}), group({{"", "80"}}, {"c1"})},
            "c1",
            {},
            "no valid cidr"},
           {"empty addresses after entries",
            {group({{"10.1.0.0/16", "22"}}, {"c1"}), group({{"", "80"}}, {"c1"})},
            "c1",
            {"10.1.0.0/16 --dport 22"},
            "added cidr"},
           {"site name compared without case; every selector must match; a cluster match drops the "
            "reasons before it",
            {group({{"10.1.0.0/16", "22"}}, {"c1"},
                   {{{"com.vorevivov.hosttag.site_name", "East"}}}),
             group({{"10.2.0.0/16", "22"}}, {"c1"},
                   {{{"com.vorevivov.hosttag.site_name", "east"}},
                    {{"com.vorevivov.hosttag.zone", "z2"}}})},
            "c1",
            {"10.1.0.0/16 --dport 22"},
            "host tags do not match"},
       }) {
    service::Info doc;
    // No case asks for "other", so a group without clusters gets through only when the cluster is
    // "*".
    doc.Metadata.ClusterName = "other";
    doc.Spec.ClientCIDRs = c.groups;
    auto got = ClientCIDRs(withDoc(doc), tags, c.cluster);
    // Having no entries is still a success; the case name is printed so that a failure can be
    // traced to its row.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->entries, c.entries) << c.name;
    EXPECT_EQ(got->reason, c.reason) << c.name;
  }
  EXPECT_EQ(ClientCIDRs(ExpandedServiceInfo{}, tags, "c1").error().message(), "nil service info");
}

TEST(ExpandedServiceTest, NormalisingLeavesTheInputsAlone) {
  // The empty selector is dropped, leaving one. In that one the site name is lower-cased while "V"
  // under another key keeps its case.
  const std::vector<std::map<std::string, std::string>> sel{
      {}, {{"com.vorevivov.hosttag.site_name", "East"}, {"k", "V"}}};
  auto out = normalizeHostTags(sel);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("com.vorevivov.hosttag.site_name"), "east");
  EXPECT_EQ(out[0].at("k"), "V");
  EXPECT_EQ(sel[1].at("com.vorevivov.hosttag.site_name"), "East");
  // A lone empty selector normalises to an empty list, which ClientCIDRs treats as matching any
  // host.
  EXPECT_THAT(normalizeHostTags({{}}), IsEmpty());
}

}  // namespace
}  // namespace tollgate::model
