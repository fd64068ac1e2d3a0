/*
 * Drives RegisteredServiceHandler with JSON messages and checks three results: what the directory
 * holds, what the handling report says and how often each callback ran. Bed owns the real
 * directory, report map and stores, and its callbacks merely count. webSpec supplies a document
 * that passes validation and matches Bed's host, which tests then bend towards the case they need.
 * The coroutines are run to their end through RunTask, so expectations can follow directly.
 */
#include "proxy/service_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/run_task.h"

namespace tollgate::proxy::service_messages_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each oddity here exercises one normalisation: the name differs from the message's, the SNI and
// the site name have capitals, and the domain ends in two slashes. The cluster argument decides
// whether Bed's host, in c1, fronts the service.
nlohmann::json webSpec(std::string cluster = "c1") {
  return {{"metadata", {{"name", "old-name"}, {"cluster", cluster}}},
          {"spec",
           {{"attributes",
             {{"tls_sni", {"Web.Example"}},
              {"frontend_addresses", {{{"cidr", "10.1.2.3"}, {"port", "443"}}}},
              {"host_tag_selector", {{{"com.vorevivov.hosttag.site_name", "SITE-A"}}}}}},
            {"backend", {{"target", {{"name", "10.9.9.9"}, {"port", "80"}}}}},
            {"http_settings",
             {{"oidc_settings",
               {{"enabled", true}, {"service_domain_name", "https://web.example//"}}}}}}}};
}

// The handler with its neighbours recorded.
struct Bed {
  ExpandedServiceMapInfo directory;
  model::ServiceHandlingMap handling;
  model::LiveStores stores;
  std::string cluster = "c1";
  int reassigned = 0, updates = 0, endpoints = 0;
  // Declared after the members its dependencies point to, so it is built after them and destroyed
  // before them.
  RegisteredServiceHandler handler{deps(false)};

  // The result points into this Bed, through both addresses and captured this, so it must not
  // outlive it. cleanup_service stays unset, which sends a service that no longer matches through
  // the directory's own Delete.
  ServiceMessageDeps deps(bool visibility) {
    ServiceMessageDeps d;
    d.directory = &directory;
    d.handling = &handling;
    d.stores = &stores;
    d.access_tier_name = "site-a";
    d.host_tags = {{"com.vorevivov.hosttag.site_name", "site-a"}};
    d.visibility_only = visibility;
    // Reads the member at every call, so a test can change the cluster after the handler is built.
    d.cluster_name = [this] { return cluster; };
    d.reassign_containers = [this]() -> base::Task<void> {
      ++reassigned;
      co_return;
    };
    d.endpoint_containers = [this]() -> base::Task<void> {
      ++endpoints;
      co_return;
    };
    d.schedule_update = [this] { ++updates; };
    return d;
  }

  // The service name is always web, which differs from webSpec's old-name and so makes the
  // renaming visible.
  static model::RecordPtr<model::RegisteredServiceInfo> msg(std::string id, std::string spec,
                                                            std::string oidc = "") {
    auto m = std::make_shared<model::RegisteredServiceInfo>();
    m->ServiceID = std::move(id);
    m->ServiceName = "web";
    m->ServiceSpec = std::move(spec);
    m->OIDCClientSpec = std::move(oidc);
    return m;
  }
  // Takes the handler as an argument so that a test can pass one built with other dependencies.
  base::Status process(RegisteredServiceHandler& h,
                       model::RecordPtr<model::RegisteredServiceInfo> m, bool last = true) {
    return testsupport::RunTask(h.processSecurityRegisteredService(std::move(m), last));
  }
};

TEST(ServiceMessagesTest, FrontedServiceIsNormalisedFiledAndSignalled) {
  Bed b;
  ASSERT_TRUE(b.process(
      b.handler, Bed::msg("s1", webSpec().dump(), R"({"client_id":"cid","client_secret":"sec"})")));
  auto rec = b.directory.Get("s1");
  ASSERT_TRUE(rec);
  const auto& doc = *rec->SvcInfo;
  EXPECT_EQ(doc.Metadata.Name, "web");
  EXPECT_THAT(doc.Spec.Attributes.TLSSNI, ElementsAre("web.example"));
  EXPECT_EQ(doc.Spec.HTTPSettings.OIDCSettings.ServiceDomainName, "https://web.example");
  EXPECT_EQ(doc.Spec.HTTPSettings.OIDCSettings.PostAuthRedirectPath, "/");
  EXPECT_EQ(doc.Spec.HTTPSettings.OIDCSettings.APIPath, "/api");
  EXPECT_EQ(rec->OIDCClient->ClientID, "cid");
  // Found under the lower-case name, so the document was normalised before it was filed.
  EXPECT_EQ(b.directory.GetServiceInfoByTLSSNI("web.example")->service_id, "s1");
  EXPECT_EQ(b.updates, 1);
  EXPECT_EQ(b.reassigned, 1);
  EXPECT_EQ(b.endpoints, 1);
  auto report = b.handling.Get("s1");
  ASSERT_TRUE(report);
  EXPECT_THAT(report->ServerSNI, ElementsAre("web.example"));
  ASSERT_TRUE(report->Backend);
  EXPECT_EQ(report->Backend->BackendTarget.Name, "10.9.9.9");
  EXPECT_EQ(report->ClientCIDRReason, "no client CIDRs in service spec");

  // The service moves to another cluster: it is no longer fronted, and its addresses must
  // leave the interception.
  ASSERT_TRUE(b.process(b.handler, Bed::msg("s1", webSpec("c2").dump())));
  EXPECT_FALSE(b.directory.Get("s1"));
  EXPECT_EQ(b.handling.Get("s1")->ServerCIDRReason, "host tags or cluster do not match");
  EXPECT_TRUE(b.handling.Get("s1")->ServerSNI.empty());
  // The move adds a second signal: there were no client entries to drop, but the fronted entry was
  // removed.
  EXPECT_EQ(b.updates, 2);
}

// Each case stops at a different step, from decoding to validation, and all of them before the
// directory is written.
TEST(ServiceMessagesTest, FailuresLeaveTheDirectoryAndReportTheError) {
  struct Case {
    std::string what, spec, oidc, cluster, error;
  };
  for (const auto& c : std::vector<Case>{
           {"not JSON", "{", "", "c1", "failed to decode service spec for s1: "},
           {"null", "null", "", "c1", "empty service spec for s1"},
           {"cluster unknown", webSpec().dump(), "", "", "cluster name is not yet known"},
           {"bad OIDC client", webSpec().dump(), "[", "c1",
            "failed to decode OIDC client info for s1: "},
           {"invalid", R"({"spec":{"attributes":{}}})", "", "c1",
            "no frontend addresses given: Error in validating servicespec for servicename: web"},
       }) {
    // A fresh Bed for each case keeps entries and counts from carrying over.
    Bed b;
    b.cluster = c.cluster;
    auto st = b.process(b.handler, Bed::msg("s1", c.spec, c.oidc));
    ASSERT_FALSE(st) << c.what;
    EXPECT_THAT(st.error().message(), StartsWith(c.error)) << c.what;
    // The report has to carry the same error that the caller receives.
    EXPECT_THAT(b.handling.Get("s1")->Error, StartsWith(c.error)) << c.what;
    EXPECT_FALSE(b.directory.Get("s1")) << c.what;
    EXPECT_EQ(b.updates, 0) << c.what;
  }
}

TEST(ServiceMessagesTest, VisibilityOnlyPrefixesReasonsAndSignalsNothing) {
  Bed b;
  // A second handler on the same Bed: it shares the directory, the reports and the counters with
  // b.handler.
  RegisteredServiceHandler h(b.deps(true));
  ASSERT_TRUE(b.process(h, Bed::msg("s1", webSpec("c2").dump())));
  auto report = b.handling.Get("s1");
  EXPECT_EQ(report->ServerCIDRReason, "Visibility-Only Mode: host tags or cluster do not match");
  EXPECT_EQ(report->ClientCIDRReason, "Visibility-Only Mode: no client CIDRs in service spec");
  // This service matches the host, so it would signal an update in normal mode; here it is filed
  // and the count stays at 0.
  ASSERT_TRUE(b.process(h, Bed::msg("s2", webSpec().dump())));
  EXPECT_TRUE(b.directory.Get("s2"));
  EXPECT_EQ(b.updates, 0);
}

// The broken second message shows that a failure neither stops the third nor causes a further
// reassignment.
TEST(ServiceMessagesTest, TransactionReassignsContainersOnceAtItsEnd) {
  Bed b;
  testsupport::RunTask(b.handler.EndTransactionRegisteredServicesMap({}));
  // An empty batch has no last message, so nothing triggers the reassignment.
  EXPECT_EQ(b.reassigned, 0);
  testsupport::RunTask(b.handler.EndTransactionRegisteredServicesMap(
      {Bed::msg("s1", webSpec().dump()), Bed::msg("s2", "{"), Bed::msg("s3", webSpec().dump())}));
  EXPECT_EQ(b.reassigned, 1);
  EXPECT_TRUE(b.directory.Get("s1"));
  EXPECT_TRUE(b.directory.Get("s3"));
  EXPECT_THAT(b.handling.Get("s2")->Error, HasSubstr("failed to decode service spec for s2"));
}

TEST(ServiceMessagesTest, AccessTierGroupSelectsThisHost) {
  Bed b;
  auto group = std::make_shared<model::AccessTierGroupInfo>();
  group->ID = "g1";
  group->Name = "group-one";
  b.stores.AccessTierGroups.Insert(group);
  auto members = std::make_shared<model::AccessTierGroupMembership>();
  members->ID = "g1";
  // Tier t0 is in no store, so the lookup has to pass over it and go on to t1, whose name is the
  // one Bed gives its host.
  members->AccessTierIDs = {"t0", "t1"};
  b.stores.AccessTierGroupMemberships.Insert(members);
  auto tier = std::make_shared<model::AccessTierInfo>();
  tier->ID = "t1";
  tier->Name = "site-a";
  b.stores.AccessTiers.Insert(tier);

  auto spec = webSpec();
  // Replaces the site name selector, so only resolving the group can make the service match:
  // group-one leads to g1, then t1, then site-a.
  spec["spec"]["attributes"]["host_tag_selector"] = {
      {{"com.vorevivov.hosttag.access_tier_group", "group-one"}}};
  ASSERT_TRUE(b.process(b.handler, Bed::msg("s1", spec.dump())));
  EXPECT_TRUE(b.directory.Get("s1"));

  // No store knows group-two, so the selector stays unresolved and does not match. That is a
  // normal outcome, not an error: processing succeeds and the service is just not filed.
  spec["spec"]["attributes"]["host_tag_selector"] = {
      {{"com.vorevivov.hosttag.access_tier_group", "group-two"}}};
  ASSERT_TRUE(b.process(b.handler, Bed::msg("s2", spec.dump())));
  EXPECT_FALSE(b.directory.Get("s2"));
}

}  // namespace
}  // namespace tollgate::proxy::service_messages_test
