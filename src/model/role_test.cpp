/*
 * Exercises the role table through its public calls and checks what comes back, including exact
 * log and error texts. Each test builds its own table, files roles with AddInfo, binds containers
 * by AddRole or by matching, then reads the bindings back from both the role side and the
 * container side. Later tests cover the rebuild sequence, where role information is swapped out,
 * refilled and cleaned up before differences are computed, and the change flag that decides
 * whether Dump logs. Lists are compared in order where binding order matters and without order
 * where several roles may match.
 */
#include "model/role.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "model/messages.h"
#include "support/log_capture.h"

namespace tollgate::model::role {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Builds a role with only the parts the table tests need. With the defaults it names no accounts
// and no selectors, so by the rules of Info::Matches it matches no container and can be bound only
// through AddRole.
Info roleNamed(std::string name, std::vector<std::string> accounts = {},
               std::vector<LabSel> selectors = {}) {
  Info info;
  info.Metadata.Name = std::move(name);
  info.Spec.ServiceAccts = std::move(accounts);
  info.Spec.LabelSelector = std::move(selectors);
  return info;
}

ContainerEventsInfo containerWith(std::string id, std::map<std::string, std::string> labels) {
  ContainerEventsInfo c;
  c.ContainerID = std::move(id);
  c.Labels = std::move(labels);
  return c;
}

// Returns null when the container has no diff, which is how a test asserts "unchanged". The
// pointer refers into the vector passed in, so that vector must outlive it and stay unmodified.
const Diff* findDiff(const std::vector<Diff>& diffs, const std::string& container) {
  auto it = std::find_if(diffs.begin(), diffs.end(),
                         [&](const Diff& d) { return d.ContainerID == container; });
  return it == diffs.end() ? nullptr : &*it;
}

// What Dump writes to its logger.
std::vector<std::string> dumpLines(Records& table, bool only_if_changed,
                                   std::vector<std::string>* ids = nullptr) {
  // A logger of its own keeps lines logged elsewhere, such as those from AddInfo, out of the
  // captured messages.
  base::log::Logger logger;
  testsupport::LogCapture capture(logger, base::log::Level::kInfo);
  auto got = table.Dump(logger, "RCTRL", only_if_changed);
  if (ids) *ids = got;
  return capture.Messages();
}

// Checks that a role and container pair is stored once, whichever way it was bound, and that a
// later match can replace a container's earlier bindings.
TEST(RoleRecordsTest, BindingsAreKeptOncePerPair) {
  Records table;
  ASSERT_TRUE(table.AddInfo(roleNamed("web", {}, {{{"app", "web"}}}), "r1", 3));
  ASSERT_TRUE(table.AddInfo(roleNamed("db", {}, {{{"tier", "db"}}}), "r2", 5));

  table.AddRole("web", "c0");
  table.AddRole("web", "c0");
  EXPECT_THAT(table.Containers("web"), ElementsAre("c0"));

  // Matching the same container again (rotation passes, repeated events) binds it once.
  auto ctr = containerWith("c1", {{"app", "web"}});
  for (int pass = 0; pass < 3; ++pass) {
    RoleRefs got = table.AddRoleMatches(&ctr);
    EXPECT_THAT(got.names, ElementsAre("web"));
    EXPECT_THAT(got.ids, ElementsAre("r1"));
    EXPECT_THAT(got.versions, ElementsAre(3));
  }
  // c0 was bound by hand and c1 by matching; both share one list, in the order they were bound.
  EXPECT_THAT(table.Containers("web"), ElementsAre("c0", "c1"));
  auto roles = table.Roles("c1");
  EXPECT_TRUE(roles.status);
  EXPECT_THAT(roles.names, ElementsAre("web"));
  EXPECT_THAT(roles.versions, ElementsAre(3));

  // A role the container stops matching lets go of it.
  ctr.Labels = {{"app", "web"}, {"tier", "db"}};
  // With both labels present c1 is bound to web and db. Dropping the app label before the next
  // call leaves db as the sole match, so web must lose c1 but keep c0, which that call did not
  // concern.
  table.AddRoleMatches(&ctr);
  ctr.Labels = {{"tier", "db"}};
  table.AddRoleMatches(&ctr);
  EXPECT_THAT(table.Containers("web"), ElementsAre("c0"));
  EXPECT_THAT(table.Containers("db"), ElementsAre("c1"));
  EXPECT_THAT(table.Roles("c1").names, ElementsAre("db"));

  // No match at all: empty results and the earlier bindings stay.
  ctr.Labels = {};
  // The return value reports what matched in this call, not what is bound, so the two differ here:
  // no names returned, yet db is still bound.
  RoleRefs none = table.AddRoleMatches(&ctr);
  EXPECT_THAT(none.names, IsEmpty());
  EXPECT_THAT(table.Roles("c1").names, ElementsAre("db"));
}

// Follows the account index in both directions, from account to roles and from role to accounts,
// as roles are filed, replaced and deleted, then uses the hook to match a container by account.
TEST(RoleRecordsTest, ServiceAccounts) {
  struct Hook : ServiceAccounter {
    std::string ServiceAccount(const std::string& id) override {
      return id == "c9" ? "svc-pay" : "";
    }
  };
  Records table;
  testsupport::LogCapture log;
  ASSERT_TRUE(table.AddInfo(roleNamed("pay", {"svc-pay", "svc-shared"}), "r1", 1));
  ASSERT_TRUE(table.AddInfo(roleNamed("ops", {"svc-shared"}), "r2", 2));
  ASSERT_TRUE(table.AddInfo(roleNamed("plain"), "r3", 1));

  auto shared = table.RolesFromServiceAccount("svc-shared");
  EXPECT_THAT(shared.names, UnorderedElementsAre("pay", "ops"));
  EXPECT_EQ(shared.names.size(), shared.ids.size());
  EXPECT_EQ(shared.names.size(), shared.versions.size());
  EXPECT_THAT(table.RolesFromServiceAccount("nobody").names, IsEmpty());
  // Roles without accounts and roles never filed are left out of the map rather than given empty
  // entries. The size is checked before the lookup below because operator[] would insert a missing
  // key.
  auto accounts = table.RolesToServiceAccounts({"pay", "plain", "gone"});
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_THAT(accounts["pay"], UnorderedElementsAre("svc-pay", "svc-shared"));

  // Re-filing a role replaces the accounts it names.
  ASSERT_TRUE(table.AddInfo(roleNamed("pay", {"svc-pay"}), "r1", 2));
  // The new version of pay no longer names svc-shared, so the index must drop that pairing and
  // leave ops alone.
  EXPECT_THAT(table.RolesFromServiceAccount("svc-shared").names, ElementsAre("ops"));
  // The returned list holds containers, and none was bound to ops.
  EXPECT_THAT(table.DelRole("ops"), IsEmpty());
  EXPECT_THAT(table.RolesFromServiceAccount("svc-shared").names, IsEmpty());

  // The hook's account binds a container without any labels.
  table.SetServiceAccounter(std::make_shared<Hook>());
  auto c9 = containerWith("c9", {});
  // c9 carries no service account label, so the match rests on the hook answering svc-pay, which
  // by now only pay names.
  EXPECT_THAT(table.AddRoleMatches(&c9).names, ElementsAre("pay"));
  auto c8 = containerWith("c8", {});
  EXPECT_THAT(table.AddRoleMatches(&c8).names, IsEmpty());

  log.Stop();
  // One line from the first filing; the second filing of pay names svc-pay alone and must not
  // repeat it.
  EXPECT_EQ(log.Count("Role pay matches service account svc-shared"), 1u);
  EXPECT_EQ(log.Count("Role plain has no service accounts"), 1u);
  EXPECT_EQ(log.Count("istio-server removing role pay from service account svc-shared"), 1u);
  // Only the first lookup saw both roles. Later lookups of svc-shared find fewer, so this exact
  // text appears once.
  EXPECT_EQ(log.Count("istio-server rolesFromServiceAccount svc-shared has contents: "
                      "map[ops:true pay:true]"),
            1u);
  EXPECT_EQ(log.Count("istio-server rolesFromServiceAccount nobody is nil"), 1u);
  EXPECT_EQ(log.Count("Container c9 matches service account svc-pay in role pay"), 1u);
}

TEST(RoleRecordsTest, LookupsAndTheirErrors) {
  Records table;
  // An empty name is rejected because roles are filed by name. The message prints the whole role,
  // so the expected text also pins field order, type names and the way unset lists appear as nil.
  auto st = table.AddInfo(roleNamed(""), "r0", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "role info has empty metadata name: role.Info{Kind:\"\", APIVersion:\"\", Type:\"\", "
            "Metadata:role.Metadata{ID:\"\", Name:\"\", Description:\"\", "
            "Tags:role.Tags{Template:\"\"}}, Spec:role.Spec{ContainerFQDN:[]string(nil), "
            "Image:[]string(nil), RepoTag:role.RepoTagList(nil), "
            "LabelSelector:[]role.LabSel(nil), ServiceAccts:[]string(nil), "
            "UserGroup:[]string(nil), Email:[]string(nil), DeviceOwnership:[]string(nil), "
            "Platform:[]string(nil), KnownDeviceOnly:false, MDMPresent:false, "
            "SerialNumbers:[]string(nil)}}");

  ASSERT_TRUE(table.AddInfo(roleNamed("web"), "r1", 4));
  EXPECT_EQ(table.RoleName("r1").value(), "web");
  EXPECT_EQ(table.RoleName("r9").error().message(), "ID not found");
  EXPECT_EQ(table.GetRoleIDVersion("web")->version, 4);
  EXPECT_EQ(table.GetRoleIDVersion("gone").error().message(), "information missing for role:gone");

  table.AddRole("web", "c1");
  // AddRole accepts a role that was never filed. Roles then lists both names but stops the
  // versions at the unknown one, giving [web, gone] with [4] and a failed status.
  table.AddRole("gone", "c1");
  table.AddRole("web", "c1");
  auto roles = table.Roles("c1");
  ASSERT_FALSE(roles.status);
  EXPECT_EQ(roles.status.error().message(), "version unknown for role gone");
  EXPECT_THAT(roles.names, ElementsAre("web", "gone"));
  EXPECT_THAT(roles.versions, ElementsAre(4));
  // A container with no bindings is not an error; the status fails only for a bound role that is
  // unknown.
  EXPECT_TRUE(table.Roles("unknown").status);

  table.DelContainer("c1");
  EXPECT_THAT(table.Containers("web"), IsEmpty());
  EXPECT_THAT(table.Roles("c1").names, IsEmpty());
}

// Compares current bindings with an earlier snapshot. Five containers are involved and four
// differ: one with other roles, one emptied, one absent from the table and one absent from the
// snapshot.
TEST(RoleRecordsTest, ComputeDiffs) {
  Records table;
  ASSERT_TRUE(table.AddInfo(roleNamed("a"), "ra", 1));
  ASSERT_TRUE(table.AddInfo(roleNamed("b"), "rb", 2));
  // Bound as b then a, while the snapshot lists a then b. No diff is expected, so order alone does
  // not count as a change.
  table.AddRole("b", "same");
  table.AddRole("a", "same");
  table.AddRole("a", "changed");
  table.AddRole("c", "changed");  // c has no entry: version 0
  table.AddRole("a", "emptied");
  table.DelRoleContainer("a", "emptied");
  table.AddRole("b", "new");

  std::map<std::string, std::vector<std::string>> previous = {
      {"same", {"a", "b"}},
      {"changed", {"a", "b"}},
      {"emptied", {"a"}},
      {"forgotten", {"a"}},
  };
  auto diffs = table.ComputeDiffs(previous);
  EXPECT_EQ(diffs.size(), 4u);
  EXPECT_EQ(findDiff(diffs, "same"), nullptr);
  const Diff* changed = findDiff(diffs, "changed");
  ASSERT_NE(changed, nullptr);
  EXPECT_THAT(changed->Roles, ElementsAre("a", "c"));
  EXPECT_THAT(changed->Versions, ElementsAre(1, 0));
  const Diff* emptied = findDiff(diffs, "emptied");
  ASSERT_NE(emptied, nullptr);
  // A container whose last role was removed yields empty lists, unlike one the table holds no
  // entry for, which yields a single empty role name.
  EXPECT_THAT(emptied->Roles, IsEmpty());
  EXPECT_THAT(emptied->Versions, IsEmpty());
  const Diff* forgotten = findDiff(diffs, "forgotten");
  ASSERT_NE(forgotten, nullptr);
  EXPECT_THAT(forgotten->Roles, ElementsAre(""));
  EXPECT_THAT(forgotten->Versions, IsEmpty());
  const Diff* added = findDiff(diffs, "new");
  ASSERT_NE(added, nullptr);
  EXPECT_THAT(added->Versions, ElementsAre(2));
}

// Walks the rebuild in its required order: swap out the role information, file the new roles, drop
// bindings to roles that did not return, then diff against the snapshot. Cleaning up before the
// refill would also discard the bindings of keep.
TEST(RoleRecordsTest, TransactionEndRebuild) {
  Records live;
  ASSERT_TRUE(live.AddInfo(roleNamed("keep", {"svc-a"}), "r1", 1));
  ASSERT_TRUE(live.AddInfo(roleNamed("drop", {"svc-b"}), "r2", 1));
  live.AddRole("keep", "c1");
  live.AddRole("drop", "c1");
  live.AddRole("drop", "c2");

  // A fresh empty table hands over its (empty) role set; the bindings stay.
  Records fresh;
  auto previous = live.ReplaceRoleInfo(fresh);
  EXPECT_THAT(previous["c1"], ElementsAre("keep", "drop"));
  EXPECT_THAT(live.RolesFromServiceAccount("svc-a").names, IsEmpty());
  EXPECT_THAT(live.Containers("drop"), ElementsAre("c1", "c2"));

  // The transaction brings back only "keep", at a new version.
  ASSERT_TRUE(live.AddInfo(roleNamed("keep", {"svc-a"}), "r1", 2));
  // Only keep is filed at this point, so c1 retains it and c2, bound to drop alone, ends up with
  // nothing.
  live.CleanupNonExistentRoles();
  EXPECT_THAT(live.Containers("drop"), IsEmpty());
  EXPECT_THAT(live.Roles("c2").names, IsEmpty());

  // The map handed back is independent of later changes.
  live.AddRole("keep", "c2");
  EXPECT_THAT(previous["c2"], ElementsAre("drop"));

  // c1 went from [keep, drop] to [keep] and c2 from [drop] to [keep], so both are reported, with
  // keep at its refiled version 2.
  auto diffs = live.ComputeDiffs(previous);
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_THAT(findDiff(diffs, "c1")->Roles, ElementsAre("keep"));
  EXPECT_THAT(findDiff(diffs, "c1")->Versions, ElementsAre(2));
  EXPECT_THAT(findDiff(diffs, "c2")->Roles, ElementsAre("keep"));
}

TEST(RoleRecordsTest, DumpOnlyWhenChanged) {
  Records table;
  std::vector<std::string> ids;
  EXPECT_TRUE(table.AddInfo(roleNamed(""), "r", 1).error().message().size() > 0);
  // The failed AddInfo still counts as a change; nothing is bound yet, so nothing is logged.
  EXPECT_THAT(dumpLines(table, true, &ids), IsEmpty());

  table.AddRole("web", "c1");
  table.AddRole("db", "c1");
  EXPECT_THAT(dumpLines(table, true, &ids),
              ElementsAre("RCTRL Container ID c1 has roles: [web db]"));
  EXPECT_THAT(ids, ElementsAre("c1"));
  // The previous call consumed the change flag, so nothing is logged and the returned IDs are
  // empty too.
  EXPECT_THAT(dumpLines(table, true, &ids), IsEmpty());
  EXPECT_THAT(ids, IsEmpty());
  EXPECT_THAT(dumpLines(table, false, &ids),
              ElementsAre("RCTRL Container ID c1 has roles: [web db]"));
  table.AddRole("web", "c1");  // already bound: no change
  EXPECT_THAT(dumpLines(table, true), IsEmpty());
  table.DelContainer("c1");
  table.AddRole("web", "c2");
  EXPECT_THAT(dumpLines(table, true), ElementsAre("RCTRL Container ID c2 has roles: [web]"));
}

// Shows that constraints are ignored when a role leaves them unset, and that group and platform
// comparisons disregard case.
TEST(RoleRecordsTest, UserDeviceMatchesAcrossRoles) {
  Records table;
  Info eng = roleNamed("eng");
  eng.Spec.UserGroup = {"eng"};
  Info macs = roleNamed("macs");
  macs.Spec.Platform = {"macOS"};
  ASSERT_TRUE(table.AddInfo(eng, "r1", 1));
  ASSERT_TRUE(table.AddInfo(macs, "r2", 7));
  // A role with label selectors only sets no user or device constraint, so it must never appear in
  // the results below.
  ASSERT_TRUE(table.AddInfo(roleNamed("containers", {}, {{{"app", "*"}}}), "r3", 1));

  UserClaims user;
  user.Email = "ann@corp.example";
  user.Groups = {"ENG"};
  DeviceClaims device;
  device.Platform = "Windows";
  auto got = table.UserDeviceMatches(user, device);
  EXPECT_THAT(got.names, ElementsAre("eng"));
  device.Platform = "macos";
  got = table.UserDeviceMatches(user, device);
  EXPECT_THAT(got.names, UnorderedElementsAre("eng", "macs"));
  EXPECT_EQ(got.names.size(), got.versions.size());
}

}  // namespace
}  // namespace tollgate::model::role
