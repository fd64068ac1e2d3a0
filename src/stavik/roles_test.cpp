/*
 * Runs the role handler against a rig that records what it sends: certificate requests, proxy
 * calls and announced events. Each test files roles through the handler, clears the records left
 * by that setup, performs one operation and checks both the tables and the recorded traffic.
 * Coroutines are run to their end by RunTask, so the results can be checked right after the call.
 * Events() empties its list when read, while rig_.sent grows until it is cleared; the counts in
 * the tests depend on this difference.
 */
#include "stavik/roles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/x509_testing.h"
#include "stavik/roles_testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::stavik {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LabelRole;
using ::testing::Not;
using testing::Role;
using testsupport::RunTask;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// c1 and c2 share the label app=web and c3 has app=db, so a web role matches two containers and
// leaves one as a control.
class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.dir.Add("c1", {{"app", "web"}}, {"10.0.0.1"});
    rig_.dir.Add("c2", {{"app", "web"}});
    rig_.dir.Add("c3", {{"app", "db"}});
  }

  base::Status process(RecordPtr<model::SecurityRoleInfo> role, bool now = true) {
    return RunTask(rig_.roles.ProcessSecurityRole(std::move(role), now));
  }

  // Gives the container a client certificate and a pending client request.
  void giveClientCert(const std::string& id) {
    // Both halves are needed: dropping a container must remove the stored certificate and also the
    // pending request, whose late answer could install a new one.
    rig_.certs.AddClientContainer(
        id, base::testing::MakeTestCert(id, {}, std::chrono::system_clock::now()), "key");
    ASSERT_TRUE(rig_.csrs.AddClientCSR(id, "csr", "key").has_value());
  }

  bool hasClientCert(const std::string& id) { return rig_.certs.ClientInfo(id).has_value(); }

  testing::RoleRig rig_;
};

TEST_F(RolesTest, ARoleBindsTheContainersItMatchesAndRequestsTheirCertificates) {
  testsupport::LogCapture capture;
  ASSERT_TRUE(process(Role("r-web", LabelRole("web", "web"), 3)).has_value());

  EXPECT_THAT(rig_.records.Containers("web"), UnorderedElementsAre("c1", "c2"));
  EXPECT_THAT(rig_.Events(), UnorderedElementsAre("role affix c1", "role affix c2"));
  auto requests = rig_.SentRequests();
  ASSERT_EQ(requests.size(), 2u);
  // A role appears in the request as version.name, so version 3 of web becomes DNS:3.web.
  for (const auto& text : requests) EXPECT_THAT(text, HasSubstr("DNS:3.web"));
  EXPECT_EQ(rig_.changed, 1);
  EXPECT_EQ(capture.Count("RCTRL role name web, role version 3, matches 2 containers"), 1u);

  // The same role again: no binding changes, but every container is announced and requested
  // again.
  ASSERT_TRUE(process(Role("r-web", LabelRole("web", "web"), 3)).has_value());
  EXPECT_THAT(rig_.records.Containers("web"), UnorderedElementsAre("c1", "c2"));
  EXPECT_THAT(rig_.Events(), UnorderedElementsAre("role affix c1", "role affix c2"));
  // Two requests from each of the two runs, as sent was not cleared between them.
  EXPECT_EQ(rig_.sent.size(), 4u);
}

TEST_F(RolesTest, AContainerThatNoLongerMatchesLosesTheRoleAndItsCertificate) {
  // Matches the same role as c1 and c2, so the three lose it together and the special treatment of
  // this ID shows.
  rig_.dir.Add("Unidentified", {{"app", "web"}});
  ASSERT_TRUE(process(Role("r-web", LabelRole("web", "web"))).has_value());
  // Read only to discard the affix events of the setup.
  rig_.Events();
  giveClientCert("c1");
  giveClientCert("Unidentified");
  rig_.sent.clear();

  testsupport::LogCapture capture;
  // Same role name with a selector that matches no container, so the three bindings are removed
  // through the unbind pass.
  ASSERT_TRUE(process(Role("r-web", LabelRole("web", "nothing"))).has_value());

  EXPECT_THAT(rig_.records.Containers("web"), IsEmpty());
  EXPECT_THAT(rig_.Events(),
              UnorderedElementsAre("role unfix c1", "role unfix c2", "role unfix Unidentified"));
  EXPECT_FALSE(hasClientCert("c1"));
  // The pending request of c1 is gone while that of "Unidentified" stays.
  EXPECT_THAT(rig_.csrs.AllClientInfo().container_ids, ElementsAre("Unidentified"));
  EXPECT_TRUE(hasClientCert("Unidentified"));
  // Outside a transaction the addresses come from the container's record.
  EXPECT_THAT(rig_.proxy.Calls(),
              Contains("delete client certificate of container c1 ips [10.0.0.1] delete "
                       "container false"));
  EXPECT_THAT(rig_.proxy.Calls(), Not(Contains(HasSubstr("delete client certificate of "
                                                         "container Unidentified"))));
  EXPECT_EQ(capture.Count("RCTRL role web no longer bound to container ID=c1 which now has no "
                          "roles"),
            1u);
  // "Unidentified" is requested again with no role names; the others have no role to ask for.
  ASSERT_EQ(rig_.sent.size(), 1u);
  EXPECT_THAT(rig_.SentRequests()[0], HasSubstr("CN=Orwick Client Unidentified"));
}

// The first document parses but is refused when filed, the second does not parse. The empty prefix
// matches whatever the parser says, so only the failure itself is checked there.
TEST_F(RolesTest, ARoleThatCannotBeFiledChangesNothing) {
  struct Case {
    const char* spec;
    const char* error_prefix;
  } cases[] = {
      {R"({"metadata":{"name":""}})", "role info has empty metadata name: "},
      {"not json", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.spec);
    auto st = process(Role("r", tc.spec));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), StartsWith(tc.error_prefix));
  }
  EXPECT_FALSE(process(nullptr).has_value());
  // The callback belongs to roles that were filed, so the failures must leave its count at zero.
  EXPECT_EQ(rig_.changed, 0);
  EXPECT_THAT(rig_.Events(), IsEmpty());
  EXPECT_THAT(rig_.sent, IsEmpty());
}

TEST_F(RolesTest, EndOfTransactionWithoutRolesDropsEveryClientCertificateAtTheProxy) {
  ASSERT_TRUE(process(Role("r-web", LabelRole("web", "web"))).has_value());
  giveClientCert("c1");
  rig_.sent.clear();
  // An empty transaction means that no role exists any more, so c1 and c2 both go from web to
  // nothing.
  RunTask(rig_.roles.EndTransactionRoles({}));

  EXPECT_FALSE(hasClientCert("c1"));
  EXPECT_THAT(rig_.csrs.AllClientInfo().request_ids, IsEmpty());
  EXPECT_FALSE(rig_.records.GetRoleIDVersion("web").has_value());
  EXPECT_THAT(rig_.records.Roles("c1").names, IsEmpty());
  EXPECT_THAT(rig_.proxy.Calls(),
              Contains("delete client certificate of container c1 ips [proxy-ip-of-c1] delete "
                       "container false"));
  EXPECT_THAT(rig_.proxy.Calls(),
              Contains("delete client certificate of container c2 ips [proxy-ip-of-c2] delete "
                       "container false"));
  // Containers left without roles have nothing to request.
  EXPECT_THAT(rig_.sent, IsEmpty());
}

TEST_F(RolesTest, EndOfTransactionRequestsOnlyForContainersWhoseRoleNamesChanged) {
  ASSERT_TRUE(process(Role("r-web", LabelRole("web", "web"), 1)).has_value());
  rig_.sent.clear();
  rig_.Events();

  // A new version with the same role names: nothing to request.
  RunTask(rig_.roles.EndTransactionRoles({Role("r-web", LabelRole("web", "web"), 2)}));
  EXPECT_THAT(rig_.sent, IsEmpty());
  EXPECT_EQ(rig_.records.GetRoleIDVersion("web")->version, 2);
  // The bindings are announced again even though no request went out: each role of the transaction
  // still passes through ProcessSecurityRole.
  EXPECT_THAT(rig_.Events(), UnorderedElementsAre("role affix c1", "role affix c2"));

  // A role that now also holds c3: only c3 changed.
  RunTask(rig_.roles.EndTransactionRoles(
      {Role("r-web", LabelRole("web", "web"), 2), Role("r-db", LabelRole("db", "db"), 5)}));
  // c1 and c2 still have just web, so they cause no request; c3 went from no role to db.
  ASSERT_EQ(rig_.sent.size(), 1u);
  EXPECT_THAT(rig_.SentRequests()[0], HasSubstr("CN=Orwick Client c3"));
  EXPECT_THAT(rig_.SentRequests()[0], HasSubstr("DNS:5.db"));
}

// Requests are decided on other threads while a transaction's roles are processed one by one:
// each must find every role's service accounts, never a table emptied for the transaction.
TEST_F(RolesTest, EndOfTransactionNeverLeavesTheRoleTableEmpty) {
  // Builds a role that names one service account and has no label selector; "a" gives the account
  // acct-a.
  auto robot = [](const std::string& name, int64_t version) {
    return Role("r-" + name,
                R"({"metadata":{"name":")" + name + R"("},"spec":{"service_account":["acct-)" +
                    name + R"("]}})",
                version);
  };
  ASSERT_TRUE(process(robot("a", 1)).has_value());
  ASSERT_TRUE(process(robot("b", 1)).has_value());
  std::vector<size_t> seen;
  // Sampled after each role is filed, and set only after the setup so that the transaction alone
  // is counted. A table refilled role by role would show one account at the first sample instead
  // of two.
  rig_.on_change = [&] { seen.push_back(rig_.records.RolesToServiceAccounts({"a", "b"}).size()); };
  RunTask(rig_.roles.EndTransactionRoles({robot("a", 2), robot("b", 2)}));
  EXPECT_THAT(seen, ElementsAre(2u, 2u));
  EXPECT_EQ(rig_.records.GetRoleIDVersion("b")->version, 2);
}

// "Unidentified" gains a role here, yet its certificate is deleted at the proxy and no request is
// sent for it, unlike c1 and c2, whose roles change in the same way.
TEST_F(RolesTest, EndOfTransactionDropsTheCertificateOfUnidentifiedWhenItsRolesChange) {
  rig_.dir.Add("Unidentified", {{"app", "web"}});
  RunTask(rig_.roles.EndTransactionRoles({Role("r-web", LabelRole("web", "web"))}));
  EXPECT_THAT(rig_.proxy.Calls(),
              Contains(HasSubstr("delete client certificate of container "
                                 "Unidentified ips [proxy-ip-of-Unidentified]")));
  EXPECT_EQ(rig_.sent.size(), 2u);  // c1 and c2
}

TEST_F(RolesTest, DeletingARoleRequestsWithTheRemainingRolesOrDropsTheCertificate) {
  // c1 now carries a label for each of the two roles, so it keeps db when web is deleted, while c2
  // is left with none.
  rig_.dir.Add("c1", {{"app", "web"}, {"tier", "db"}});
  ASSERT_TRUE(process(Role("r-web", LabelRole("web", "web"))).has_value());
  ASSERT_TRUE(
      process(Role("r-db",
                   R"({"metadata":{"name":"db"},"spec":{"label_selector":[{"tier":"db"}]}})", 4))
          .has_value());
  giveClientCert("c2");
  rig_.sent.clear();
  rig_.Events();

  testsupport::LogCapture capture;
  RunTask(rig_.roles.DeleteRole("r-web"));

  EXPECT_THAT(rig_.Events(), UnorderedElementsAre("role unfix c1", "role unfix c2"));
  // Only c1 is requested again. Its request must list db at version 4 and no trace of web, which
  // shows that the role was removed before the remaining ones were read.
  ASSERT_EQ(rig_.sent.size(), 1u);
  EXPECT_THAT(rig_.SentRequests()[0], HasSubstr("CN=Orwick Client c1"));
  EXPECT_THAT(rig_.SentRequests()[0], HasSubstr("DNS:4.db"));
  EXPECT_THAT(rig_.SentRequests()[0], Not(HasSubstr("web")));
  // c2 lost its only role, so its certificate goes here and at the proxy.
  EXPECT_FALSE(hasClientCert("c2"));
  EXPECT_THAT(rig_.proxy.Calls(), Contains(HasSubstr("delete client certificate of container c2")));
  EXPECT_EQ(capture.Count("RCTRL role web deleted affecting container ID=c1, container "
                          "name=name-c1"),
            1u);
  EXPECT_EQ(capture.Count("RCTRL role web deleted leaving container ID=c2 with no roles"), 1u);
}

TEST_F(RolesTest, DeletingAnUnknownRoleChangesNothing) {
  testsupport::LogCapture capture;
  RunTask(rig_.roles.DeleteRole("nope"));
  // An unknown ID ends in a log line; the task returns nothing that a caller could check.
  EXPECT_EQ(capture.Count("RCTRL: ID not found"), 1u);
  EXPECT_THAT(rig_.sent, IsEmpty());
}

TEST_F(RolesTest, AssignRolesBindsAnnouncesAndRequests) {
  // Filed with request_now false, so the binding exists but nothing was sent, and the request
  // counted below comes from AssignRoles alone.
  ASSERT_TRUE(process(Role("r-web", LabelRole("web", "web"), 2), false).has_value());
  rig_.Events();

  testsupport::LogCapture capture;
  auto c1 = std::make_shared<model::ContainerEventsInfo>(rig_.dir.containers["c1"]);
  RunTask(rig_.roles.AssignRoles(c1, true));
  EXPECT_EQ(capture.Count("RCTRL container ID=c1 matches roles: [web], versions: [2]"), 1u);
  EXPECT_THAT(rig_.Events(), ElementsAre("role affix c1"));
  ASSERT_EQ(rig_.sent.size(), 1u);
  EXPECT_THAT(rig_.SentRequests()[0], HasSubstr("DNS:2.web"));

  // No role: the proxy only hears that; without events nothing is announced.
  auto c3 = std::make_shared<model::ContainerEventsInfo>(rig_.dir.containers["c3"]);
  // Events are asked for, but a container without roles returns before the announcements.
  RunTask(rig_.roles.AssignRoles(c3, true));
  EXPECT_THAT(rig_.proxy.Calls(), Contains("roles [] of container c3"));
  EXPECT_EQ(rig_.sent.size(), 1u);

  // "Unidentified" gets its request even without a role.
  auto unidentified = std::make_shared<model::ContainerEventsInfo>();
  // The rig's directory has no such container, so the request must be made from the record passed
  // in.
  unidentified->ContainerID = "Unidentified";
  RunTask(rig_.roles.AssignRoles(unidentified, false));
  // One request for c1 and one for "Unidentified"; c3 added none.
  EXPECT_EQ(rig_.sent.size(), 2u);
  EXPECT_THAT(rig_.Events(), IsEmpty());
}

}  // namespace
}  // namespace tollgate::stavik
