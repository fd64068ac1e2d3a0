/*
 * Drives TunnelAccess and its directories with hand-made records and compares what comes out:
 * lines written by a fake tunnel task and a fake store, decisions drained from the event queue,
 * and captured log messages. Most tests build a Bed, which wires the fakes to one TunnelAccess at
 * site "site-a" with a fixed clock, and feed records to the handlers through RunTask. State
 * carries over within a Bed (live stores, directories, accepted flags, recorded lines), so the
 * steps of a test depend on their order and recorded lines are cleared between phases. A decision
 * needs the policy, an active tunnel and its attachment in place first; Bed::activeTunnel puts
 * them there.
 */
#include "tunnelpolicy/tunnels.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "tunnelpolicy/webtunnel.h"

namespace tollgate::tunnelpolicy::tunnels_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::RunTask;

// The tunnel task as the handlers see it: every send written down as a line.
class FakeTask : public TunnelTask {
 public:
  base::Task<void> SendAccessTier(AccessTierTunnelPtr c) override {
    sends.push_back("access-tier " + c->ID + " " + c->AccessTierID);
    co_return;
  }
  // Writes one line per device, so a list of two and two lists of one look the same here;
  // CountingTask below tells messages apart.
  base::Task<void> SendEnduserDevices(std::vector<DeviceRecord> devices) override {
    for (const auto& d : devices) sends.push_back("peer " + d->ID);
    co_return;
  }
  base::Task<void> SendSatellites(std::vector<SatellitePtr> connectors) override {
    for (const auto& c : connectors) sends.push_back("satellite " + c->ID);
    co_return;
  }
  // SendDeletions is not overridden, so the base class loop brings a list of deletions here one by
  // one and each becomes its own line, in list order.
  base::Task<void> SendDeletion(model::TunnelDeletion d) override {
    sends.push_back("delete " + d.Type + " " + d.ID);
    co_return;
  }
  // The connectors come as a std::set, so the joined names are sorted and the expected line does
  // not depend on the order in the tunnel record.
  base::Task<base::Status> AddSTunnelConnectorRules(const std::string& id, int alias,
                                                    const std::set<std::string>& c) override {
    sends.push_back(fmt::format("add-rules {} {} {}", id, alias, fmt::join(c, ",")));
    co_return base::Status{};
  }
  base::Task<void> DelSTunnelConnectorRules(const std::string& id, int alias) override {
    sends.push_back(fmt::format("del-rules {} {}", id, alias));
    co_return;
  }
  std::vector<std::string> sends;
};

// The policy store: tunnel aliases on attachment, placements written down.
class FakeStore : public Store {
 public:
  // Writes the same "id:score" form as the batch call below, so a test need not care which of the
  // two placed the device.
  base::Status AddEnduserDevice(DeviceRecord d, int32_t score) override {
    placed.push_back(fmt::format("{}:{}", d->ID, score));
    return {};
  }
  base::Status CreateChains() override { return {}; }
  base::Status DeleteEnduserDevice(const std::string&) override { return {}; }
  base::Status DeletePolicy(const std::string&) override { return {}; }
  base::Status DeletePolicyAttachment(const std::string& t, const std::string& p) override {
    calls.push_back("detach " + t + " " + p);
    return {};
  }
  // False in the second place means the tunnel was never attached; the handlers then send no
  // connector rules, as the first step of the NewOnceThenReevaluate test shows.
  std::pair<int, bool> GetTunnelInteger(const std::string& t) override {
    auto it = aliases.find(t);
    if (it == aliases.end()) return {0, false};
    return {it->second, true};
  }
  // The version noted here is what PolicyVersion finds later, which is how a second attachment of
  // the same policy gets by without another "install" line.
  base::Task<base::Status> InsertPolicy(std::string p) override {
    calls.push_back("install " + p);
    versions[p] = 1;
    co_return base::Status{};
  }
  // The size is taken before the entry is added, so the first tunnel gets 0 + 1 = 1, the alias
  // seen in lines such as "del-rules st 1". An entry that exists is left alone, so attaching again
  // keeps the number.
  base::Status InsertPolicyAttachment(const std::string& t, const std::string& p) override {
    calls.push_back("attach " + t + " " + p);
    aliases.try_emplace(t, static_cast<int>(aliases.size()) + 1);
    return {};
  }
  std::pair<std::string, bool> PolicyAlias(const std::string&) override { return {"", false}; }
  std::pair<int64_t, bool> PolicyVersion(const std::string& p) override {
    auto it = versions.find(p);
    if (it == versions.end()) return {0, false};
    return {it->second, true};
  }
  base::Status RemoveExpiredEnduserDevices() override { return {}; }
  base::Status AddEnduserDevices(std::vector<DevicePlacement> devices) override {
    ++batches;
    for (const auto& d : devices)
      placed.push_back(fmt::format("{}:{}", d.device->ID, d.trust_score));
    return {};
  }

  // Tunnel ID to alias. Detaching does not erase an entry, so a tunnel that is detached and
  // attached again still answers with its first alias.
  std::map<std::string, int> aliases;
  std::map<std::string, int64_t> versions;
  // Installs, attachments and detachments in one list, so that tests can check their order
  // relative to each other.
  std::vector<std::string> calls;
  std::vector<std::string> placed;
  int batches = 0;
};

// The fixed "now" of every Bed, in nanoseconds. Expiry cases are set relative to it: a device made
// by Bed::device lives until kNow + 1000.
constexpr int64_t kNow = 1'000'000;

// The roles go into the JSON array as they are, so the caller brings the quotes: R"("admin")"
// gives "roles":["admin"], and several roles need their own commas. Doubled braces are fmt's
// escape for a single one.
std::string policyJSON(const std::string& roles, const std::string& level) {
  return fmt::format(R"({{"kind":"OrwickPolicy","spec":{{"access":[{{"roles":[{}],
      "rules":{{"conditions":{{"trust_level":"{}"}}}}}}]}}}})",
                     roles, level);
}

// The constructor body runs after the members declared at the end are built, so the fakes can be
// handed over here. Tier "at-1" carries the configured site name "site-a" and is therefore this
// access tier's own; "at-2" is a known tier that is someone else's.
struct Bed {
  Bed() {
    access.SetStore(&store);
    access.SetTunnelTask(&task);
    access.SetEvents(&events);
    auto tier = std::make_shared<model::AccessTierInfo>();
    tier->ID = "at-1";
    tier->Name = "site-a";
    stores.AccessTiers.Insert(tier);
    auto other = std::make_shared<model::AccessTierInfo>();
    other->ID = "at-2";
    other->Name = "site-b";
    stores.AccessTiers.Insert(other);
  }

  // An active tunnel "st" with one connector, attached to policy "p" (admin, trust "Low").
  void activeTunnel(bool enforced = true, const std::string& level = "Low") {
    // The attachment comes last: it gives the tunnel its alias and so causes an "add-rules" line,
    // which is cleared with the rest so that tests start from an empty list. The store's calls are
    // not cleared.
    policy("p", R"("admin")", level);
    RunTask(access.processServiceTunnelType(tunnel("st", {"site-a"})));
    RunTask(access.processServiceTunnelPolicyAttachmentType(attachment("a1", "p", enforced)));
    task.sends.clear();
  }
  // Puts the record straight into the live store without going through PolicyChanged. The version
  // is the same on each call, so a second call with the same ID differs from the first only in the
  // record and its document.
  void policy(const std::string& id, const std::string& roles, const std::string& level) {
    auto p = std::make_shared<model::SecurityPoliciesInfo>();
    p->PolicyID = id;
    p->PolicyName = id + "-name";
    p->PolicyVersion = 3;
    p->PolicySpec = policyJSON(roles, level);
    stores.Policies.Insert(p);
  }
  // The tiers decide whether the tunnel is active here: {"site-a"} makes it active and {"site-b"}
  // inactive. The cluster stays empty, which matches the Bed's empty cluster name.
  static std::shared_ptr<model::ServiceTunnelInfo> tunnel(const std::string& id,
                                                          std::vector<std::string> tiers) {
    auto t = std::make_shared<model::ServiceTunnelInfo>();
    t->ID = id;
    t->Name = id + "-name";
    t->UpdatedAt = 1;
    model::servicetunnel::PeerAccessTier entry;
    entry.AccessTiers = std::move(tiers);
    entry.Connectors = {"conn-1"};
    t->Spec.Spec.PeerAccessTiers.push_back(entry);
    return t;
  }
  // The tunnel is "st" whatever the arguments. "enabled" is what the evaluation calls enforced,
  // and "at" is the attachment time, which the transaction sweep compares to find a newer
  // attachment.
  static std::shared_ptr<model::servicetunnel::PolicyAttachmentInfo> attachment(
      const std::string& id, const std::string& policy, bool enabled, int64_t at = 1) {
    auto a = std::make_shared<model::servicetunnel::PolicyAttachmentInfo>();
    a->ID = id;
    a->PolicyID = policy;
    a->ServiceTunnelID = "st";
    a->Enabled = enabled;
    a->AttachedAt = at;
    return a;
  }
  static std::shared_ptr<model::EnduserDeviceTunnelConfigInfo> device(
      const std::string& id, std::vector<std::string> roles = {"admin"}) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = id;
    d->Email = id + "@example.com";
    d->SerialNumber = "SN-" + id;
    d->Roles = std::move(roles);
    d->TunnelIPAddress = "100.64.0.2";
    d->ServiceTunnelID = "st";
    d->ExpirationTime = kNow + 1000;
    return d;
  }
  // ASSERT_TRUE returns from this helper only, so after a failure the calling test is marked
  // failed but goes on. Devices already in the directory that the score concerns are decided again
  // before this returns, so sends and events may follow from it.
  void score(const std::string& type, const std::string& id, int32_t value) {
    auto s = std::make_shared<model::TrustScoreInfo>();
    s->TrustType = type;
    s->TrustID = id;
    s->Score = value;
    ASSERT_TRUE(RunTask(access.ProcessSecurityTrustScore(s)));
  }
  // Empties the queue, so a second call returns only the decisions made since the first. Each
  // entry reads as action, then message, such as "authorized Authorized".
  std::vector<std::string> drainEvents() {
    std::vector<std::string> out;
    while (auto e = events.TryReceive()) out.push_back(e->action + " " + e->record.AuthMessage);
    return out;
  }

  // TunnelAccess keeps a reference to the stores and pointers to the fakes, so it is declared
  // after them: members are destroyed in reverse order and it goes first.
  model::LiveStores stores;
  FakeStore store;
  FakeTask task;
  ServiceTunnelEventQueue events{kServiceTunnelEventCapacity};
  // With the cluster name empty the web tunnel cannot be configured in a Bed, so its records stay
  // out of the other tests.
  TunnelAccess access{stores,
                      {.site_name = "site-a",
                       .cluster_name = [] { return std::string(); },
                       .org_name = "acme",
                       .now_ns = [] { return kNow; }}};
};

// Checks the site match directly against the stores, without a TunnelAccess. The site asked for is
// "site-a" with an empty cluster name throughout; only the tunnel's tier entry varies.
TEST(SiteNameMatch, Table) {
  model::LiveStores stores;
  auto tier = [&](const std::string& id, const std::string& name) {
    auto t = std::make_shared<model::AccessTierInfo>();
    t->ID = id;
    t->Name = name;
    stores.AccessTiers.Insert(t);
  };
  tier("at-1", "site-a");
  auto group = std::make_shared<model::AccessTierGroupInfo>();
  group->ID = "g1";
  group->Name = "group-1";
  stores.AccessTierGroups.Insert(group);
  auto members = std::make_shared<model::AccessTierGroupMembership>();
  members->ID = "g1";
  // The ID without a tier record stands first, so the match has to go past it to reach "at-1".
  members->AccessTierIDs = {"at-unknown", "at-1"};
  stores.AccessTierGroupMemberships.Insert(members);
  auto empty_group = std::make_shared<model::AccessTierGroupInfo>();
  empty_group->ID = "g2";
  empty_group->Name = "group-2";
  stores.AccessTierGroups.Insert(empty_group);
  auto ghosts = std::make_shared<model::AccessTierGroupMembership>();
  ghosts->ID = "g2";
  // The group exists but its only member has no tier record, so it resolves to no site name at
  // all.
  ghosts->AccessTierIDs = {"at-gone"};
  stores.AccessTierGroupMemberships.Insert(ghosts);
  TierStores s{stores.AccessTiers, stores.AccessTierGroups, stores.AccessTierGroupMemberships};

  struct Case {
    std::string name, cluster, group;
    std::vector<std::string> tiers;
    bool active;
  };
  // A group that is known takes the place of the listed names: "group-2" yields no tier and the
  // "site-a" beside it does not help, so the result is false. A group that is not known is ignored
  // and the names decide, so "nope" with "site-a" is true. Names are compared with case, and an
  // entry with neither group nor names matches nothing.
  const Case cases[] = {
      {"exact", "", "", {"site-a"}, true},
      {"exact, case counts", "", "", {"Site-A"}, false},
      {"other cluster", "c2", "", {"site-a"}, false},
      {"lone star", "", "", {"*"}, true},
      {"prefix", "", "", {"site*"}, true},
      {"other prefix", "", "", {"west*"}, false},
      {"suffix", "", "", {"*-a"}, true},
      {"second alternative", "", "", {"site-b", "site-a"}, true},
      {"inverted", "", "", {"!site-b"}, true},
      {"inverted self", "", "", {"!site-a"}, false},
      {"no names", "", "", {}, false},
      {"known group", "", "group-1", {}, true},
      {"unknown group falls back", "", "nope", {"site-a"}, true},
      {"known group of unknown tiers", "", "group-2", {"site-a"}, false},
  };
  for (const auto& c : cases) {
    model::ServiceTunnelInfo t;
    t.ID = "st";
    model::servicetunnel::PeerAccessTier entry;
    entry.Cluster = c.cluster;
    entry.AccessTierGroup = c.group;
    entry.AccessTiers = c.tiers;
    t.Spec.Spec.PeerAccessTiers.push_back(entry);
    EXPECT_EQ(IsSiteNameMatchesServiceTunnel(&t, "site-a", "", s), c.active) << c.name;
  }
  // No tunnel is a plain "does not match", so callers may pass the result of a failed look-up.
  EXPECT_FALSE(IsSiteNameMatchesServiceTunnel(nullptr, "site-a", "", s));
}

// Inserts straight into the directory, so only the indexes are under test. A tunnel that is known
// but inactive has an empty connector set, while one that is not known has none (nullopt); callers
// can tell the two apart.
TEST(ServiceTunnelDirectory, ConnectorIndexFollowsActivity) {
  Bed b;
  auto& dir = b.access.Tunnels();
  dir.Insert(Bed::tunnel("st", {"site-a"}));
  EXPECT_EQ(dir.ServiceTunnelIDsByConnector("conn-1"), std::set<std::string>{"st"});
  EXPECT_EQ(dir.ConnectorsOfID("st"), std::set<std::string>{"conn-1"});
  // Same ID, now for the other site: the new version replaces the old one, and the connector's
  // entry must go with the activity or it would still lead to a tunnel that does not run here.
  dir.Insert(Bed::tunnel("st", {"site-b"}));
  EXPECT_FALSE(dir.IsActive("st"));
  EXPECT_EQ(dir.ServiceTunnelIDsByConnector("conn-1"), std::nullopt);
  EXPECT_EQ(dir.ConnectorsOfID("st"), std::set<std::string>{});
  EXPECT_EQ(dir.ConnectorsOfID("nope"), std::nullopt);
}

// Each row: accepted before, authorised, enforced -> what the re-evaluation sends.
TEST(Reevaluation, TableRowByRow) {
  struct Row {
    bool accepted, authorized, enforced;
    std::vector<std::string> events, sends;
    bool accepted_after;
  };
  // Only a change of the accepted flag sends anything. Without enforcement a refused device still
  // becomes a peer, with "Permissive: " before the reason, so the only row that takes a peer off
  // is accepted, refused and enforced. The last row sends nothing because the device was not a
  // peer to begin with.
  const Row rows[] = {
      {true,
       false,
       true,
       {"unauthorized trust level condition"},
       {"delete EnduserDevice d1"},
       false},
      {true, true, true, {}, {}, true},
      {true, true, false, {}, {}, true},
      {true, false, false, {}, {}, true},
      {false, true, true, {"authorized Authorized"}, {"peer d1"}, true},
      {false, true, false, {"authorized Permissive: Authorized"}, {"peer d1"}, true},
      {false, false, false, {"unauthorized Permissive: trust level condition"}, {"peer d1"}, true},
      {false, false, true, {}, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("accepted={} authorized={} enforced={}", row.accepted, row.authorized,
                             row.enforced));
    Bed b;
    // The device has no trust score. By the Decision table below, such a device is authorized
    // under "AlwaysDeny" and refused under "Low", so the level alone sets the row's "authorized"
    // column.
    b.activeTunnel(row.enforced, row.authorized ? "AlwaysDeny" : "Low");
    auto d = Bed::device("d1");
    // Put into the directory by hand rather than through the handler, which would decide at once
    // and send before the row's starting flag is set.
    b.access.Devices().Insert(d);
    b.access.Devices().SetIsAcceptedPeer("d1", row.accepted);
    RunTask(b.access.RedoServiceTunnelPolicyEvaluation({d}));
    EXPECT_THAT(b.drainEvents(), ElementsAreArray(row.events));
    EXPECT_THAT(b.task.sends, ElementsAreArray(row.sends));
    EXPECT_EQ(b.access.Devices().IsAcceptedPeer("d1"), row.accepted_after);
    // The device is placed in the address sets in every row, refused or not; 0 stands for a device
    // without any score.
    EXPECT_THAT(b.store.placed, ElementsAre("d1:0"));
  }
}

// A pass whose decision fails (here: a record without its service tunnel) changes nothing: the
// accepted flag and the peer stay as they were, and nothing is sent for the device.
TEST(Reevaluation, AnEvaluationErrorLeavesFlagAndPeerAsTheyWere) {
  for (const bool accepted : {true, false}) {
    Bed b;
    // A decision would change the flag: refuse the accepted one, admit the other.
    b.activeTunnel(accepted, "AlwaysDeny");
    auto d = Bed::device("d1");
    b.access.Devices().Insert(d);
    b.access.Devices().SetIsAcceptedPeer("d1", accepted);
    // Cleared only after the insert, so the directory took the device in with its tunnel ID and
    // the failure arises in the decision itself.
    d->ServiceTunnelID.clear();
    testsupport::LogCapture logs;
    RunTask(b.access.RedoServiceTunnelPolicyEvaluation({d}));
    logs.Stop();
    EXPECT_TRUE(logs.Contains("no service tunnel ID for enduser device tunnel config d1"))
        << accepted;
    EXPECT_EQ(b.access.Devices().IsAcceptedPeer("d1"), accepted);
    EXPECT_THAT(b.task.sends, IsEmpty());
    EXPECT_THAT(b.drainEvents(), IsEmpty());
  }
}

// A pass over many devices hands the tunnel task one message for its admissions and one for
// its removals, whatever their number.
TEST(Reevaluation, OnePassIsOneMessageEachWay) {
  // Overrides the list forms of both sends and notes their lengths. Without the SendDeletions
  // override the base class would split the list into single deletions and the number of messages
  // could not be seen.
  struct CountingTask : FakeTask {
    base::Task<void> SendEnduserDevices(std::vector<DeviceRecord> devices) override {
      lists.push_back(fmt::format("peers {}", devices.size()));
      co_return;
    }
    base::Task<void> SendDeletions(std::vector<model::TunnelDeletion> deletions) override {
      lists.push_back(fmt::format("deletions {}", deletions.size()));
      co_return;
    }
    std::vector<std::string> lists;
  };
  Bed b;
  CountingTask counting;
  // Replaces the Bed's own fake before any record is handled, so b.task receives nothing in this
  // test.
  b.access.SetTunnelTask(&counting);
  b.activeTunnel(true, "Medium");
  for (int i = 0; i < 300; ++i) {
    auto d = Bed::device(fmt::format("d{:03}", i));
    // All 300 devices share one user, so a single score message by e-mail picks every one of them
    // for the same pass.
    d->Email = "user@example.com";
    b.access.Devices().Insert(d);
  }
  // Under "Medium" a score of 70 admits and 10 refuses. The three messages therefore give 300
  // admissions, 300 removals and 300 admissions again, and deleting the tunnel takes the 300
  // accepted devices off once more: four messages in all.
  b.score("EndUser", "user@example.com", 70);
  b.score("EndUser", "user@example.com", 10);
  b.score("EndUser", "user@example.com", 70);
  RunTask(b.access.DeleteServiceTunnel("st"));
  EXPECT_THAT(counting.lists,
              ElementsAre("peers 300", "deletions 300", "peers 300", "deletions 300"));
}

// "EndUser" scores find devices by e-mail and "Device" scores by serial number, while "External"
// scores work with either. Each send names a single device, which shows that the other one was not
// touched by the message.
TEST(Reevaluation, TrustScoreMessagesPickTheirDevices) {
  Bed b;
  b.activeTunnel(true, "Medium");
  auto d1 = Bed::device("d1");
  auto d2 = Bed::device("d2");
  for (auto& d : {d1, d2}) b.access.Devices().Insert(d);

  b.score("EndUser", "d1@example.com", 70);  // d1 reaches Medium
  EXPECT_THAT(b.task.sends, ElementsAre("peer d1"));
  b.score("Device", "SN-d2", 90);  // d2's user has no score yet: 90 alone
  EXPECT_THAT(b.task.sends, ElementsAre("peer d1", "peer d2"));
  b.score("External", "SN-d1", 10);  // d1 drops below Medium
  EXPECT_THAT(b.task.sends, ElementsAre("peer d1", "peer d2", "delete EnduserDevice d1"));
  b.score("External", "d2@example.com", 20);  // by e-mail as well
  EXPECT_THAT(b.task.sends.back(), "delete EnduserDevice d2");
  b.score("Other", "d2@example.com", 99);  // no re-evaluation
  // Still the four lines of the steps above: two peers and two deletions.
  EXPECT_EQ(b.task.sends.size(), 4u);
  // Every admission and removal has its event, in the same order as the sends, and the "Other"
  // score adds none.
  EXPECT_THAT(b.drainEvents(), ElementsAre("authorized Authorized", "authorized Authorized",
                                           "unauthorized trust level condition",
                                           "unauthorized trust level condition"));
}

// Covers the decision itself: role match first by name, then the trust level against the device's
// score. The attachment is enforced, so the messages carry no "Permissive: " prefix.
TEST(Decision, RolesAndTrustLevels) {
  struct Case {
    std::string name, roles, level;
    std::vector<std::string> device_roles;
    int32_t score;  // -1: none
    std::string message;
  };
  // Thresholds are inclusive: "High" accepts 81 and refuses 80. An empty or unknown level asks for
  // no score, so "Purple" authorizes a device that has none. The role "ANY" matches even a device
  // without roles, and role names are compared without regard to case.
  const Case cases[] = {
      {"no score, Low", R"("admin")", "Low", {"admin"}, -1, "trust level condition"},
      {"no score, AlwaysDeny", R"("admin")", "AlwaysDeny", {"admin"}, -1, "Authorized"},
      {"ANY in any case", R"("aNy")", "", {}, -1, "Authorized"},
      {"role case ignored", R"("Admin")", "", {"aDMIN"}, -1, "Authorized"},
      {"unknown level", R"("admin")", "Purple", {"admin"}, -1, "Authorized"},
      {"no role match", R"("ops")", "", {"admin"}, -1, "Unauthorized: no matching roles"},
      {"score at threshold", R"("admin")", "High", {"admin"}, 81, "Authorized"},
      {"score below", R"("admin")", "High", {"admin"}, 80, "trust level condition"},
  };
  for (const auto& c : cases) {
    Bed b;
    b.activeTunnel();
    // Replaces the policy that activeTunnel stored under the same ID; the attachment refers to the
    // policy by ID and so leads to the new record.
    b.policy("p", c.roles, c.level);
    auto d = Bed::device("d1", c.device_roles);
    // The device is not in the directory, so the score message only stores the score that the next
    // decision reads.
    if (c.score >= 0) b.score("Device", d->SerialNumber, c.score);
    // The store argument decides about placement, not the one set on TunnelAccess: with null
    // nothing is placed although the Bed has a store.
    auto e = RunTask(b.access.ServiceTunnelPolicyEvaluation(d, nullptr));
    ASSERT_TRUE(e.status) << c.name;
    EXPECT_EQ(e.record.AuthMessage, c.message) << c.name;
    EXPECT_EQ(e.record.Policy.Name, "p-name");
    EXPECT_EQ(e.record.DestData.ServiceName, "st-name");
    EXPECT_TRUE(b.store.placed.empty()) << "no store, no placement";
  }
  // Refusals to decide.
  Bed b;
  // Each failed precondition is reported in the status with its own message: no record, no active
  // tunnel, then no attachment. The steps below supply one thing at a time to reach the next
  // message.
  EXPECT_EQ(b.access.Evaluate(nullptr).status.error().message(),
            "nil enduser device tunnel config");
  EXPECT_EQ(b.access.Evaluate(Bed::device("d1").get()).status.error().message(),
            "service tunnel st is not active");
  // Makes the tunnel active but leaves it without an attachment, so the decision gets one step
  // further.
  RunTask(b.access.processServiceTunnelType(Bed::tunnel("st", {"site-a"})));
  EXPECT_EQ(b.access.Evaluate(Bed::device("d1").get()).status.error().message(),
            "service tunnel st has no policy attachment");
}

// Decoded policy documents are kept between decisions. The first evaluation fills that cache, and
// the second must notice the new record and not reuse the old roles. The empty level keeps trust
// scores out of it.
TEST(Decision, AReplacedPolicyRecordDecidesTheNextEvaluation) {
  Bed b;
  b.activeTunnel(true, "");
  auto d = Bed::device("d1", {"admin"});
  EXPECT_EQ(b.access.Evaluate(d.get()).record.AuthMessage, "Authorized");
  // Same ID and version: only the record tells the documents apart.
  b.policy("p", R"("ops")", "");
  EXPECT_EQ(b.access.Evaluate(d.get()).record.AuthMessage, "Unauthorized: no matching roles");
}

TEST(Decision, FirstAttachedPolicyDecides) {
  Bed b;
  b.activeTunnel(true, "AlwaysDeny");  // "a1" -> "p" grants admins
  b.policy("q", R"("ops")", "");
  // "a0" sorts before "a1" but is attached later, so an order by attachment ID would choose "q",
  // which does not admit admins. The order of attachment counts, as it does for the rules in the
  // kernel.
  RunTask(b.access.processServiceTunnelPolicyAttachmentType(Bed::attachment("a0", "q", true)));
  EXPECT_EQ(b.access.Evaluate(Bed::device("d1").get()).record.Policy.ID, "p");
}

// Follows one device record through the handler: rejected outright, refused, unchanged, then
// granted.
TEST(DeviceRecords, HandlerCases) {
  Bed b;
  b.activeTunnel();
  auto expired = Bed::device("old");
  // One nanosecond past its expiry at the fixed clock, so the record is not even kept.
  expired->ExpirationTime = kNow - 1;
  RunTask(b.access.processEnduserDeviceTunnelConfig(expired));
  EXPECT_EQ(b.access.Devices().Get("old"), nullptr);

  // Without an e-mail address the record leads to no decision that anyone hears of: no event, no
  // peer and no deletion.
  auto no_mail = Bed::device("anon");
  no_mail->Email.clear();
  RunTask(b.access.processEnduserDeviceTunnelConfig(no_mail));
  EXPECT_THAT(b.task.sends, IsEmpty());
  EXPECT_THAT(b.drainEvents(), IsEmpty());

  // Refused under the enforced attachment: an event and a deletion, never a peer before.
  auto d = Bed::device("d1");
  d->ExpirationTime = kNow;  // equal is not expired
  RunTask(b.access.processEnduserDeviceTunnelConfig(d));
  EXPECT_THAT(b.drainEvents(), ElementsAre("unauthorized trust level condition"));
  // A record from the handler that is refused sends a deletion even for a device that was not
  // accepted, unlike a re-evaluation, where the same case sends nothing.
  EXPECT_THAT(b.task.sends, ElementsAre("delete EnduserDevice d1"));

  // The same record, and one with other role details only: nothing.
  testsupport::LogCapture logs;
  RunTask(b.access.processEnduserDeviceTunnelConfig(d));
  auto roles_only = std::make_shared<model::EnduserDeviceTunnelConfigInfo>(*d);
  // Role details are not part of the comparison of records, so this copy counts as the same as the
  // one held; the two skipped records give the two log lines counted below.
  roles_only->RolesInfo = {{"admin", 2, "r1"}};
  RunTask(b.access.processEnduserDeviceTunnelConfig(roles_only));
  logs.Stop();
  EXPECT_EQ(logs.Count("service tunnel: no change"), 2u);
  EXPECT_EQ(b.task.sends.size(), 1u);

  // Granted: accepted and sent again on every changed record.
  b.score("Device", "SN-d1", 50);
  auto renewed = std::make_shared<model::EnduserDeviceTunnelConfigInfo>(*d);
  renewed->UpdatedAt = 7;
  RunTask(b.access.processEnduserDeviceTunnelConfig(renewed));
  EXPECT_EQ(b.task.sends.back(), "peer d1");
  EXPECT_TRUE(b.access.Devices().IsAcceptedPeer("d1"));
}

// The tunnel "st" is never inserted here, so it is not active, and the accepted flag is set by
// hand to stand for an earlier admission.
TEST(DeviceRecords, InactiveTunnelTakesAcceptedDeviceOff) {
  Bed b;
  auto d = Bed::device("d1");
  b.access.Devices().Insert(d);
  b.access.Devices().SetIsAcceptedPeer("d1", true);
  auto changed = std::make_shared<model::EnduserDeviceTunnelConfigInfo>(*d);
  // A new update time alone makes the record count as changed; with an identical record the
  // handler would stop before it looks at the tunnel.
  changed->UpdatedAt = 2;
  RunTask(b.access.processEnduserDeviceTunnelConfig(changed));
  EXPECT_THAT(b.task.sends, ElementsAre("delete EnduserDevice d1"));
  EXPECT_FALSE(b.access.Devices().IsAcceptedPeer("d1"));
  // Only the peer is taken off. The record stays so that the device can be admitted again when its
  // tunnel becomes active.
  EXPECT_NE(b.access.Devices().Get("d1"), nullptr);
}

TEST(DeviceDirectory, IndexesAndExpiry) {
  int64_t now = 100;
  // The clock reads the local variable by reference, so the test moves time by assigning to it.
  DeviceDirectory dir([&] { return now; });
  auto d = Bed::device("d1");
  // Expires at 150: the sweep at 100 removes nothing, and the sweep at 151 removes the device
  // together with its index entries and its accepted flag.
  d->ExpirationTime = 150;
  ASSERT_TRUE(dir.Insert(d));
  auto moved = std::make_shared<model::EnduserDeviceTunnelConfigInfo>(*d);
  moved->Email = "new@example.com";
  dir.Insert(moved);
  dir.SetIsAcceptedPeer("d1", true);
  EXPECT_EQ(dir.GetByEmail("d1@example.com").size(), 1u) << "the old e-mail still finds it";
  EXPECT_EQ(dir.GetByEmail("new@example.com").size(), 1u);
  EXPECT_EQ(dir.GetBySerialNumber("SN-d1").size(), 1u);
  EXPECT_TRUE(dir.IsAcceptedPeer("d1")) << "a new version keeps the flag";
  EXPECT_EQ(dir.RemoveExpiredEnduserDevices(), 0u);
  now = 151;
  EXPECT_EQ(dir.RemoveExpiredEnduserDevices(), 1u);
  EXPECT_TRUE(dir.GetByEmail("d1@example.com").empty());
  EXPECT_TRUE(dir.GetBySerialNumber("SN-d1").empty());
  EXPECT_FALSE(dir.IsAcceptedPeer("d1"));
  // A null record is turned down by the return value.
  EXPECT_FALSE(dir.Insert(nullptr));
}

// The device record is handed in once only; every later send comes from the tunnel's own changes
// and the copy kept in the directory.
TEST(ServiceTunnels, WithdrawalAndDeactivation) {
  Bed b;
  // Admits "d1" without a score, so there is an accepted peer to take off later.
  b.activeTunnel(true, "AlwaysDeny");
  RunTask(b.access.processEnduserDeviceTunnelConfig(Bed::device("d1")));
  EXPECT_THAT(b.task.sends, ElementsAre("peer d1"));
  b.task.sends.clear();

  // Same connectors: rules untouched, devices re-decided (no change).
  testsupport::LogCapture logs;
  RunTask(b.access.processServiceTunnelType(Bed::tunnel("st", {"site-a"})));
  logs.Stop();
  EXPECT_TRUE(logs.Contains("service tunnel with same connectors list"));
  EXPECT_THAT(b.task.sends, IsEmpty());

  // Inactive: accepted devices go.
  RunTask(b.access.processServiceTunnelType(Bed::tunnel("st", {"site-b"})));
  // The connector rules go before the devices. The alias 1 was given at the attachment and is
  // still known to the store, so the rules can be found.
  EXPECT_THAT(b.task.sends, ElementsAre("del-rules st 1", "delete EnduserDevice d1"));
  b.task.sends.clear();

  // Active again, then swept by a transaction that no longer carries it.
  RunTask(b.access.processServiceTunnelType(Bed::tunnel("st", {"site-a"})));
  // Activation lays the rules again and re-decides the tunnel's devices, so "d1" returns without a
  // new device record.
  EXPECT_THAT(b.task.sends, ElementsAre("add-rules st 1 conn-1", "peer d1"));
  b.task.sends.clear();
  // A transaction lists all that is still valid; an empty one therefore withdraws every tunnel
  // held, in the same way as a deactivation, and drops the record too.
  RunTask(b.access.EndTransactionServiceTunnelMap({}));
  EXPECT_THAT(b.task.sends, ElementsAre("del-rules st 1", "delete EnduserDevice d1"));
  EXPECT_EQ(b.access.Tunnels().Get("st"), nullptr);
}

TEST(ServiceTunnels, DeleteOrderTakesDevicesOff) {
  Bed b;
  // Not enforced, so "d1" is a peer although its missing score fails "Low". Deleting the tunnel
  // must take off such devices as well.
  b.activeTunnel(false);
  RunTask(b.access.processEnduserDeviceTunnelConfig(Bed::device("d1")));
  b.task.sends.clear();
  RunTask(b.access.DeleteServiceTunnel("st"));
  EXPECT_THAT(b.task.sends, ElementsAre("del-rules st 1", "delete EnduserDevice d1"));
}

// Follows one attachment from its first arrival, through a repeat, to its replacement by the
// transaction sweep.
TEST(Attachments, NewOnceThenReevaluate) {
  Bed b;
  b.policy("p", R"("admin")", "");
  RunTask(b.access.processServiceTunnelType(Bed::tunnel("st", {"site-a"})));
  EXPECT_THAT(b.task.sends, IsEmpty()) << "no alias yet: no connector rules";
  RunTask(b.access.processServiceTunnelPolicyAttachmentType(Bed::attachment("a1", "p", true)));
  EXPECT_THAT(b.store.calls, ElementsAre("install p", "attach st p"));
  // The attachment gave the tunnel its alias, and only then can the connector rules be laid.
  EXPECT_THAT(b.task.sends, ElementsAre("add-rules st 1 conn-1"));
  // Enters the directory without a decision, so the "peer d1" line further down can only come from
  // the repeated attachment's re-evaluation.
  b.access.Devices().Insert(Bed::device("d1"));
  RunTask(b.access.processServiceTunnelPolicyAttachmentType(Bed::attachment("a1", "p", true)));
  EXPECT_EQ(b.store.calls.size(), 2u) << "same policy and tunnel: not attached again";
  EXPECT_THAT(b.task.sends, ElementsAre("add-rules st 1 conn-1", "peer d1"));

  // The sweep: a newer attachment replaces the held one.
  b.task.sends.clear();
  // Attached at 5 against the held 1, so the old attachment is detached before the new one is
  // made. The policy is already installed and is not installed again.
  RunTask(b.access.EndTransactionServiceTunnelPolicyAttachmentMap(
      {Bed::attachment("a1", "p", true, 5)}));
  EXPECT_THAT(b.store.calls, ElementsAre("install p", "attach st p", "detach st p", "attach st p"));
  // The connector rules are taken down and laid anew under the same alias. The device stays
  // accepted throughout, so it has no line here.
  EXPECT_THAT(b.task.sends, ElementsAre("del-rules st 1", "add-rules st 1 conn-1"));
}

// --- the access tier's own records -----------------------------------------------------------

std::shared_ptr<model::AccessTierTunnelInfo> tierTunnel(const std::string& id,
                                                        const std::string& tier,
                                                        const std::string& type = "satellite") {
  // The port is not 0, so a record of type "enduser_device" for the own tier also asks for the web
  // tunnel; the default type "satellite" does not.
  auto c = std::make_shared<model::AccessTierTunnelInfo>();
  c->ID = id;
  c->AccessTierID = tier;
  c->TunnelPeerType = type;
  c->UDPPortNumber = 51820;
  c->TunnelIPAddress = "100.64.0.1";
  c->UpdatedAt = 1;
  return c;
}

TEST(AccessTierRecords, OwnTierOnlyAndUnchangedSkipped) {
  Bed b;
  // The queue has no room and is closed. A send to it must return at once, otherwise the handler
  // would wait here and the test would not end.
  base::Queue<std::string> ended{0};
  ended.Close();  // a logger that has ended
  b.access.SetLoggers({.access_tier_tunnel_ip = &ended, .access_tier_id_ct = &ended});
  // A known tier that is not ours and then an unknown one: neither record is sent or kept.
  RunTask(b.access.processAccessTierTunnelConfig(tierTunnel("tc", "at-2")));
  RunTask(b.access.processAccessTierTunnelConfig(tierTunnel("tc", "at-9")));
  EXPECT_THAT(b.task.sends, IsEmpty());
  EXPECT_TRUE(b.stores.AccessTierTunnels.GetAll().empty());

  RunTask(b.access.processAccessTierTunnelConfig(tierTunnel("tc", "at-1")));
  auto later = tierTunnel("tc", "at-1");
  // Only the update time differs, so this record is skipped, while the changed port below is sent.
  // Three records for the own tier thus give two lines.
  later->UpdatedAt = 9;
  RunTask(b.access.processAccessTierTunnelConfig(later));
  auto other_port = tierTunnel("tc", "at-1");
  other_port->UDPPortNumber = 51821;
  RunTask(b.access.processAccessTierTunnelConfig(other_port));
  EXPECT_THAT(b.task.sends, ElementsAre("access-tier tc at-1", "access-tier tc at-1"));
}

// A group's own tunnel configuration reaches the tunnel task only through a membership that names
// this tier, so group and membership have to work together.
TEST(AccessTierRecords, GroupsMembershipsAndSweeps) {
  Bed b;
  auto group = std::make_shared<model::AccessTierGroupInfo>();
  group->ID = "g1";
  group->Name = "group-1";
  group->TunnelConfig.ID = "gtc";
  // A group whose tunnel configuration is of this type is not taken in, so the membership that
  // follows finds no group and says so in the log.
  group->TunnelConfig.TunnelPeerType = "satellite";
  RunTask(b.access.processAccessTierGroupConfig(group));
  testsupport::LogCapture logs;
  auto m = std::make_shared<model::AccessTierGroupMembership>();
  m->ID = "g1";
  // The own tier stands second, so the whole list has to be searched; the entry sent below carries
  // "at-1" and nothing is sent for "at-2".
  m->AccessTierIDs = {"at-2", "at-1"};
  RunTask(b.access.processAccessTierGroupMembership(m));
  logs.Stop();
  EXPECT_TRUE(logs.Contains("GlobalAccesstierGroupInfoMap: does not have AT Group: g1"));

  auto eu = std::make_shared<model::AccessTierGroupInfo>(*group);
  eu->TunnelConfig.TunnelPeerType = "enduser_device";
  eu->TunnelConfig.UDPPortNumber = 0;  // keeps the web tunnel out of this test
  RunTask(b.access.processAccessTierGroupConfig(eu));
  // The same membership again, now that the group is known: the configuration "gtc" goes out with
  // the own tier's ID filled in.
  RunTask(b.access.processAccessTierGroupMembership(m));
  EXPECT_THAT(b.task.sends, ElementsAre("access-tier gtc at-1"));

  // A transaction of its own record only: the group's entry stays, the rest goes.
  RunTask(b.access.processAccessTierTunnelConfig(tierTunnel("tc", "at-1")));
  // Put into the store by hand, as the handler would not accept a record of another tier; it gives
  // the sweep something to remove.
  b.stores.AccessTierTunnels.Insert(tierTunnel("old", "at-2"));
  b.task.sends.clear();
  RunTask(b.access.EndTransactionAccessTierTunnel({tierTunnel("tc", "at-1")}));
  EXPECT_THAT(b.task.sends, ElementsAre("delete AccessTierTunnel old"));

  // A membership that drops the tier removes its entry without a deletion.
  auto fewer = std::make_shared<model::AccessTierGroupMembership>();
  // Its tier list is left empty, which means that no tier belongs to the group any more.
  fewer->ID = "g1";
  b.task.sends.clear();
  RunTask(b.access.processAccessTierGroupMembership(fewer));
  EXPECT_THAT(b.task.sends, IsEmpty());
  // The key stays in the store with an empty list, so readers must expect a list without entries
  // as well as null.
  auto list = b.stores.AccessTierTunnels.Get("gtc");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->empty());
}

// A connector is taken when this tier is among its access tiers, and sent again only when
// something that matters to its peers has changed.
TEST(AccessTierRecords, Connectors) {
  Bed b;
  auto conn = [](const std::string& id, std::vector<std::string> tiers) {
    auto c = std::make_shared<model::SatelliteTunnelConfig>();
    c->ID = id;
    c->Name = id + "-name";
    c->CIDRs = {"10.0.0.0/8"};
    for (auto& t : tiers) c->AccessTiers.push_back({.AccessTierID = t});
    return c;
  };
  testsupport::LogCapture logs;
  RunTask(b.access.processSatelliteTunnelConfig(conn("c0", {"at-2"})));
  logs.Stop();
  EXPECT_TRUE(
      logs.Contains("service tunnel: this access tier does not peer with satellite c0-name"));
  RunTask(b.access.processSatelliteTunnelConfig(conn("c1", {"at-2", "at-1"})));
  auto status_only = conn("c1", {"at-2", "at-1"});
  // Status and update time do not count as changes, so this record adds no line.
  status_only->Status = "Healthy";
  status_only->UpdatedAt = 4;
  RunTask(b.access.processSatelliteTunnelConfig(status_only));
  auto cidrs = conn("c1", {"at-1"});
  cidrs->CIDRs.push_back("192.168.0.0/16");
  RunTask(b.access.processSatelliteTunnelConfig(cidrs));
  // Each of these alone changes what the tunnel task, the name look-ups or the translation do.
  auto domains = std::make_shared<model::SatelliteTunnelConfig>(*cidrs);
  domains->Domains = {"corp.example"};
  RunTask(b.access.processSatelliteTunnelConfig(domains));
  auto nat = std::make_shared<model::SatelliteTunnelConfig>(*domains);
  nat->NATIndex = 3;
  RunTask(b.access.processSatelliteTunnelConfig(nat));
  auto gre = std::make_shared<model::SatelliteTunnelConfig>(*nat);
  gre->GreIPAddress = "169.254.0.3";
  RunTask(b.access.processSatelliteTunnelConfig(gre));
  // The first record of "c1" and the changes of CIDRs, domains, NAT index and GRE address make
  // five; "c0", which does not peer with this tier, and the status change add nothing.
  EXPECT_THAT(b.task.sends, ElementsAre("satellite c1", "satellite c1", "satellite c1",
                                        "satellite c1", "satellite c1"));
  b.task.sends.clear();
  // The empty transaction removes the connectors held. Only "c1" is deleted, since "c0" was never
  // taken in.
  RunTask(b.access.EndTransactionSatelliteTunnel({}));
  EXPECT_THAT(b.task.sends, ElementsAre("delete Satellite c1"));
}

// --- the internal web tunnel ------------------------------------------------------------------

class FakeWebTargets : public WebTunnelTargets {
 public:
  base::Task<base::Status> ApplyService(std::shared_ptr<model::RegisteredServiceInfo> r,
                                        std::shared_ptr<model::service::Info> doc) override {
    // The first SNI name and the backend port are the values derived from the options and the
    // call's argument; at(0) throws if the document has no SNI name.
    applied.push_back("service " + r->ServiceID + " " + doc->Spec.Attributes.TLSSNI.at(0) + " " +
                      doc->Spec.Backend.BackendTarget.Port);
    co_return base::Status{};
  }
  base::Task<base::Status> ApplyPolicy(std::shared_ptr<model::SecurityPoliciesInfo> p) override {
    applied.push_back("policy " + p->PolicyID);
    co_return base::Status{};
  }
  base::Task<void> ApplyAttachment(std::shared_ptr<model::SecurityAttachPolicyInfo> a) override {
    // Enabled is a string here, not a flag, so the line shows its exact spelling, "TRUE".
    applied.push_back("attach " + a->PolicyID + " " + a->ServiceID + " " + a->Enabled);
    co_return;
  }
  std::vector<std::string> applied;
};

TEST(WebTunnel, ConfiguredOnceWhenPortAndClusterAreKnown) {
  model::LiveStores stores;
  // The access object reads this through a lambda that captures it by reference, so assigning to
  // it later makes the name known.
  std::string cluster;
  FakeWebTargets targets;
  TunnelAccess access{
      stores, {.site_name = "site-a", .cluster_name = [&] { return cluster; }, .org_name = "acme"}};
  access.SetWebTunnel(&targets);
  {
    testsupport::LogCapture logs;
    RunTask(access.ConfigureWebTunnel(0));
    // The port is valid this time, but the cluster name is still empty. A failed try does not
    // count as done, so a later call may succeed.
    RunTask(access.ConfigureWebTunnel(51820));
    logs.Stop();
    EXPECT_TRUE(logs.Contains("WEBTUNNEL failed creation, invalid wireguard listen port:0"));
    EXPECT_TRUE(logs.Contains(
        "WEBTUNNEL spec configuration failed, err:WEBTUNNEL cluster name is not yet known"));
    EXPECT_THAT(targets.applied, IsEmpty());
  }

  cluster = "c1";
  RunTask(access.ConfigureWebTunnel(51820));
  // The web tunnel is done by now, so the new port 4000 is ignored and the expected list holds
  // 51820 only.
  RunTask(access.ConfigureWebTunnel(4000));
  const std::string id = model::service::GetServiceFQDN(kWebTunnelServiceName, "", "c1");
  // The service comes first, then the attachment that names it, then the policy. The SNI name is
  // built from the organisation's name, "acme".
  EXPECT_THAT(targets.applied,
              ElementsAre("service " + id + " *.acme.tollgate 51820",
                          "attach vqe-web-tunnel-policy-for-internal-use " + id + " TRUE",
                          "policy vqe-web-tunnel-policy-for-internal-use"));
  EXPECT_TRUE(access.WebTunnelDone());

  model::policy::Object doc;
  // Decodes the generated policy with the same types that the decisions use; the role "ANY" admits
  // a device whatever its roles are.
  ASSERT_TRUE(base::json::Unmarshal(WebTunnelPolicyRecord(1)->PolicySpec, doc));
  ASSERT_EQ(doc.Spec.Access.size(), 1u);
  EXPECT_THAT(doc.Spec.Access[0].Roles, ElementsAre("ANY"));
}

// Counts how often a tunnel record asks for the web tunnel, by the log line written at the start
// of each try.
TEST(WebTunnel, OnlyEnduserRecordsOfThisTierAskForIt) {
  Bed b;  // the cluster name stays unknown: every try fails
  FakeWebTargets targets;
  b.access.SetWebTunnel(&targets);
  testsupport::LogCapture logs;
  // Right tier but wrong type, then right type but wrong tier: neither asks for the web tunnel.
  RunTask(b.access.processAccessTierTunnelConfig(tierTunnel("tc", "at-1", "satellite")));
  RunTask(b.access.processAccessTierTunnelConfig(tierTunnel("tc2", "at-2", "enduser_device")));
  // The second is skipped as unchanged, yet asks for the web tunnel again.
  RunTask(b.access.processAccessTierTunnelConfig(tierTunnel("tc3", "at-1", "enduser_device")));
  RunTask(b.access.processAccessTierTunnelConfig(tierTunnel("tc3", "at-1", "enduser_device")));
  logs.Stop();
  // Both arrivals of "tc3" ask, although the second is skipped as unchanged. This repetition lets
  // the web tunnel be configured later when an earlier try came before the cluster name was known.
  EXPECT_EQ(logs.Count("WEBTUNNEL configure webtunnel spec with port:51820"), 2u);
  EXPECT_EQ(logs.Count("received same access tier tunnel configuration"), 1u);
  EXPECT_THAT(targets.applied, IsEmpty());
}

}  // namespace
}  // namespace tollgate::tunnelpolicy::tunnels_test
