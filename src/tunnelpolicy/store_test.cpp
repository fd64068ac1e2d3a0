#include "tunnelpolicy/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <tuple>

#include "netfilter/testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "tunnelpolicy/kernel_testing.h"
#include "tunnelpolicy/policy_store.h"

namespace tollgate::tunnelpolicy::store_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Answers from a table the test changes as it goes; a name it lacks fails to resolve.
class TableResolver : public model::Resolver {
 public:
  base::Result<std::vector<base::IP>> LookupIP(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = answers_.find(name);
    if (it == answers_.end()) return base::Failf("lookup {}: no such host", name);
    std::vector<base::IP> out;
    for (const auto& a : it->second) out.push_back(base::ParseIP(a));
    return out;
  }
  void Set(const std::string& name, std::vector<std::string> ips) {
    std::lock_guard lock(mu_);
    answers_[name] = std::move(ips);
  }
  void Forget(const std::string& name) {
    std::lock_guard lock(mu_);
    answers_.erase(name);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;
};

// The store over the fake kernel, with the trust sets and ORWICK_TUN_ATT made.
struct Bed {
  netfilter::testing::UseFakeRunner fake;
  testing::FakeKernel kernel;
  model::secpolicy::PolicyMapInfo policies;
  netfilter::IPTBL iptables;
  netfilter::ipsetMgr ipsets;
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  int64_t now_ns = 1000;
  std::shared_ptr<PolicyStore> store;

  explicit Bed(CompileSettings settings = {false, true, 10}) {
    fake.runner->SetAnswer([this](const base::Command& c) { return kernel.Answer(c); });
    StoreOptions options;
    options.compile = settings;
    options.now_ns = [this] { return now_ns; };
    store = std::static_pointer_cast<PolicyStore>(
        NewStore(policies, iptables, ipsets, resolver, options));
    EXPECT_TRUE(store->CreateChains());
    kernel.ClearCounts();
  }

  void Policy(const std::string& id, int64_t version, const std::string& spec) {
    auto p = std::make_shared<model::SecurityPoliciesInfo>();
    p->PolicyID = id;
    p->PolicyVersion = version;
    p->PolicySpec = spec;
    policies.Insert(p);
  }
  base::Status Install(const std::string& id) { return testsupport::RunTask(store->InsertPolicy(id)); }
  void Installed(const std::string& id, int64_t version, const std::string& spec) {
    Policy(id, version, spec);
    auto st = Install(id);
    ASSERT_TRUE(st) << st.error().message();
  }
  base::Status Device(const std::string& id, const std::string& ip, const std::string& tunnel,
                      std::vector<std::string> roles, int32_t score, int64_t expires = 1LL << 62) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = id;
    d->TunnelIPAddress = ip;
    d->ServiceTunnelID = tunnel;
    d->Roles = std::move(roles);
    d->ExpirationTime = expires;
    return store->AddEnduserDevice(d, score);
  }
};

// The first rule of ORWICK_TUN_ATT while acceptances are not sampled.
constexpr const char* kAcceptedRule = "-j ORWICK_TUN_ACC_all";

const std::string kTwoBlocks = R"({"Spec":{"access":[
    {"roles":["admin"],"rules":{"l4_access":{"allow":[{"cidrs":["10.1.0.0/16"],"protocols":["tcp"],"ports":["22"]}]}}},
    {"roles":["dev"],"rules":{"conditions":{"trust_level":"High"}}}]}})";
const std::string kOneBlock = R"({"Spec":{"access":[
    {"roles":["admin","dev"],"rules":{"l4_access":{"allow":[{"cidrs":["10.1.0.0/16"],"protocols":["tcp"],"ports":["22","443"]}]}}}]}})";

TEST(StoreTest, AliasesAndReads) {
  Bed bed;
  EXPECT_EQ(bed.store->GetTunnelInteger("t-a"), std::make_pair(0, false));
  bed.Installed("pol-a", 1, kOneBlock);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  EXPECT_EQ(bed.store->PolicyAlias("pol-a"), std::make_pair(std::string("p0"), true));
  EXPECT_EQ(bed.store->GetTunnelInteger("t-a"), std::make_pair(0, true));
  EXPECT_EQ(bed.store->PolicyVersion("pol-a"), std::make_pair(int64_t{1}, true));

  // A failed first installation keeps neither a version nor an alias.
  bed.Policy("pol-bad", 4, R"({"Spec":{"access":[{"roles":[],"rules":{}}]}})");
  auto st = bed.Install("pol-bad");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no iptables rules generated for access block 0"));
  EXPECT_EQ(bed.store->PolicyVersion("pol-bad"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(bed.store->PolicyAlias("pol-bad").second, false);

  // The last detachment removes the policy and frees p0; the tunnel keeps s0.
  ASSERT_TRUE(bed.store->DeletePolicyAttachment("t-a", "pol-a"));
  EXPECT_EQ(bed.store->PolicyAlias("pol-a").second, false);
  EXPECT_EQ(bed.store->GetTunnelInteger("t-a"), std::make_pair(0, true));
  bed.Installed("pol-c", 1, kOneBlock);
  EXPECT_EQ(bed.store->PolicyAlias("pol-c"), std::make_pair(std::string("p0"), true));

  // Creating the chains again: the sets are fine, the chain is not.
  auto again = bed.store->CreateChains();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(),
              HasSubstr("failed to create chain: table=filter, chain=ORWICK_TUN_ATT"));
  bed.kernel.Drop("ORWICK_TUN_ATT");
  EXPECT_TRUE(bed.store->CreateChains());
}

// An installation is one ipset run and one iptables-restore transaction, each rule logged.
TEST(StoreTest, InstallationIsOneRunEach) {
  Bed bed;
  testsupport::LogCapture log;
  bed.Installed("pol-a", 1, kTwoBlocks);
  EXPECT_EQ(bed.kernel.SetRestores(), 1);
  EXPECT_EQ(bed.kernel.RuleRestores(), 1);
  log.Stop();
  EXPECT_TRUE(log.Contains("created, iptables rule=-N ORWICK_TUN_L4_p0"));
  EXPECT_TRUE(log.Contains(
      "created, iptables rule=-A ORWICK_TUN_RULES_p0_0 -p tcp -m conntrack --ctorigdst "
      "10.1.0.0/16 --ctorigdstport 22 -j ORWICK_TUN_ACC_p0"));
  EXPECT_EQ(log.Count("created, iptables rule="), 30u);
  EXPECT_TRUE(bed.kernel.HasSet("orwickacc_p0_tcpudp"));
  EXPECT_TRUE(bed.kernel.HasSet("orwickroles_p0_1"));

  // The same version again changes nothing.
  bed.kernel.ClearCounts();
  ASSERT_TRUE(bed.Install("pol-a"));
  EXPECT_EQ(bed.kernel.RuleRestores() + bed.kernel.SetRestores() + bed.kernel.Singles(), 0);
}

// A new version replaces the rules in one transaction: the layer-4 chain keeps its attachment
// rules, the chains and sets only the old version had go, and devices stay in role sets whose
// roles still admit them.
TEST(StoreTest, VersionChangeReplacesTheRulesAtOnce) {
  Bed bed;
  bed.Installed("pol-a", 1, kTwoBlocks);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  ASSERT_TRUE(bed.Device("d-dev", "100.64.0.3", "t-a", {"dev"}, 90));
  const auto att = bed.kernel.Chain("ORWICK_TUN_ATT");
  ASSERT_EQ(att.size(), 2u);
  EXPECT_THAT(bed.kernel.Members("orwickroles_p0_1"), ElementsAre("100.64.0.3"));

  bed.kernel.ClearCounts();
  bed.Policy("pol-a", 2, kOneBlock);
  ASSERT_TRUE(bed.Install("pol-a"));
  // The rules in one transaction; then, once the accepted flows were emptied, their matches and
  // the shared check come back together in one more.
  EXPECT_EQ(bed.kernel.RuleRestores(), 2);
  EXPECT_EQ(bed.store->PolicyVersion("pol-a"), std::make_pair(int64_t{2}, true));
  EXPECT_EQ(bed.kernel.Chain("ORWICK_TUN_ATT"), att);
  EXPECT_THAT(bed.kernel.Rules(), Not(Contains("-N ORWICK_TUN_RULES_p0_1")));
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_RULES_p0_0"),
              Contains("-p tcp -m conntrack --ctorigdst 10.1.0.0/16 --ctorigdstport 443 -j "
                       "ORWICK_TUN_ACC_p0"));
  EXPECT_FALSE(bed.kernel.HasSet("orwickroles_p0_1"));
  EXPECT_FALSE(bed.kernel.HasSet("orwickroles_p0_0_n"));
  // Block 0 now admits dev too: refilled and swapped in before the rules changed.
  EXPECT_THAT(bed.kernel.Members("orwickroles_p0_0"), ElementsAre("100.64.0.3"));
  EXPECT_THAT(bed.store->Members("orwickroles_p0_0"), ElementsAre("100.64.0.3"));
  EXPECT_THAT(bed.store->Members("orwickroles_p0_1"), IsEmpty());
}

// A reinstall or installation the kernel refuses leaves the kernel as it was: the old rules and
// version, or for a new policy no chain, set or alias.
TEST(StoreTest, RefusedChangesLeaveTheKernelAsItWas) {
  Bed bed;
  bed.Installed("pol-a", 1, kTwoBlocks);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  ASSERT_TRUE(bed.Device("d-1", "100.64.0.3", "t-a", {"dev", "admin"}, 90));
  const auto rules = bed.kernel.Rules();
  const auto sets = bed.kernel.Sets();

  const std::string v2 = R"({"Spec":{"access":[{"roles":["admin"],"rules":{}},{"roles":["ops"],"rules":{}},
      {"roles":["x"],"rules":{"l4_access":{"allow":[{"cidrs":["10.9.9.9"],"protocols":["udp"]}]}}}]}})";
  struct Case {
    const char* name;
    std::string fail_rules, fail_sets;
  } cases[] = {{"rule refused", "10.9.9.9", ""}, {"set refused", "", "orwickroles_p0_2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed.Policy("pol-a", 2, v2);
    bed.kernel.FailRulesWith(c.fail_rules);
    bed.kernel.FailSetsWith(c.fail_sets);
    auto st = bed.Install("pol-a");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(),
                HasSubstr(c.fail_rules.empty() ? "failed to create ipset" : "failed iptables rule"));
    EXPECT_EQ(bed.kernel.Rules(), rules);
    EXPECT_EQ(bed.kernel.Sets(), sets);
    EXPECT_EQ(bed.store->PolicyVersion("pol-a"), std::make_pair(int64_t{1}, true));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("first install, ") + c.name);
    bed.Policy("pol-b", 1, v2);
    bed.kernel.FailRulesWith(c.fail_rules);
    bed.kernel.FailSetsWith(c.fail_sets.empty() ? "" : "orwickroles_p1_2");
    ASSERT_FALSE(bed.Install("pol-b"));
    EXPECT_EQ(bed.kernel.Rules(), rules);
    EXPECT_EQ(bed.kernel.Sets(), sets);
    EXPECT_EQ(bed.store->PolicyAlias("pol-b").second, false);
  }

  // Nothing is wedged: the next version goes in.
  bed.Policy("pol-a", 3, kOneBlock);
  ASSERT_TRUE(bed.Install("pol-a"));
  EXPECT_EQ(bed.store->PolicyVersion("pol-a"), std::make_pair(int64_t{3}, true));
  EXPECT_THAT(bed.kernel.Members("orwickroles_p0_0"), ElementsAre("100.64.0.3"));
}

TEST(StoreTest, AttachmentsAndDetachments) {
  Bed bed;
  bed.resolver->Set("db.example.com", {"192.0.2.7"});
  bed.Installed("pol-a", 1, kOneBlock);
  bed.Installed("pol-b", 1, R"({"Spec":{"access":[{"roles":["ANY"],"rules":{"l4_access":{"allow":[
      {"protocols":["tcp"],"fqdns":["db.example.com"]}]}}}]}})");

  // Refused without allocating: an uninstalled policy, unknown IDs, an ID that is no ID.
  EXPECT_FALSE(bed.store->InsertPolicyAttachment("t-a", "pol-none"));
  EXPECT_FALSE(bed.store->DeletePolicyAttachment("t-none", "pol-a"));
  EXPECT_FALSE(bed.store->InsertPolicyAttachment("-j ACCEPT", "pol-a"));
  EXPECT_EQ(bed.store->GetTunnelInteger("t-a").second, false);
  EXPECT_EQ(bed.store->GetTunnelInteger("t-none").second, false);

  // An identical attachment is never added twice.
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-b"));
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_ATT"),
              ElementsAre(kAcceptedRule,
                          "-m set --match-set orwicktunnel_s0 src -m comment --comment service "
                          "tunnel ID t-a -j ORWICK_TUN_L4_p0",
                          "-m set --match-set orwicktunnel_s0 src -m comment --comment service "
                          "tunnel ID t-a -j ORWICK_TUN_L4_p1"));
  ASSERT_TRUE(bed.Device("d-1", "100.64.0.3", "t-a", {"admin"}, 50));

  // The tunnel set stays, with its members, while the tunnel has another attachment.
  ASSERT_TRUE(bed.store->DeletePolicyAttachment("t-a", "pol-b"));
  EXPECT_THAT(bed.kernel.Members("orwicktunnel_s0"), ElementsAre("100.64.0.3"));
  EXPECT_THAT(bed.kernel.Rules(), Not(Contains("-N ORWICK_TUN_L4_p1")));
  EXPECT_FALSE(bed.kernel.HasSet("orwickroles_p1_0"));
  EXPECT_EQ(bed.store->PolicyAlias("pol-b").second, false);
  EXPECT_THAT(bed.store->FqdnHashes(), IsEmpty());  // removal drops the host-name record

  // The last one takes the set, the policy and the device's memberships with it; what someone
  // else removed already counts as removed.
  bed.kernel.Drop("ORWICK_TUN_TRUST_HIGH_p0");
  bed.kernel.Drop("orwickacc_p0_tcpudp");
  ASSERT_TRUE(bed.store->DeletePolicyAttachment("t-a", "pol-a"));
  EXPECT_EQ(bed.store->PolicyAlias("pol-a").second, false);
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_ATT"), ElementsAre(kAcceptedRule));
  EXPECT_FALSE(bed.kernel.HasSet("orwicktunnel_s0"));
  EXPECT_THAT(bed.kernel.Rules(),
              ElementsAre("-N ORWICK_TUN_ATT", std::string("-A ORWICK_TUN_ATT ") + kAcceptedRule,
                          "-N ORWICK_TUN_ACC_all",
                          "-A ORWICK_TUN_ACC_all -m set --match-set orwickacc_all src,dst,dst -j "
                          "ACCEPT"));
  EXPECT_THAT(bed.kernel.Sets(), ElementsAre("orwickacc_all: ", "orwicktrust_high: ",
                                             "orwicktrust_low: ", "orwicktrust_medium: "));

  // Attaching again puts the known device back.
  bed.Installed("pol-a", 1, kOneBlock);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  EXPECT_THAT(bed.kernel.Members("orwicktunnel_s0"), ElementsAre("100.64.0.3"));
  EXPECT_THAT(bed.kernel.Members("orwickroles_p0_0"), ElementsAre("100.64.0.3"));
  EXPECT_THAT(bed.kernel.Members("orwicktrust_low"), ElementsAre("100.64.0.3"));
}

// A flow recorded in the shared accepted set stays there exactly while the attachment that
// accepted it still decides its source: changes that only widen access, or that the policy's own
// accepted-flow set outlives too, keep it; the others empty the set.
TEST(StoreTest, SharedAcceptedFlowsEndWhenTheirAttachmentMayChange) {
  Bed bed;
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_ATT"), ElementsAre(kAcceptedRule));
  bed.Installed("pol-a", 1, kOneBlock);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  ASSERT_TRUE(bed.Device("d-1", "100.64.0.3", "t-a", {"admin"}, 70));
  const std::string flow = "100.64.0.3,tcp:22,10.1.0.5";
  struct Step {
    const char* name;
    std::function<base::Status()> run;
    bool kept;
  } steps[] = {
      {"trust level changes", [&] { return bed.Device("d-1", "100.64.0.3", "t-a", {"admin"}, 95); },
       true},
      {"roles change", [&] { return bed.Device("d-1", "100.64.0.3", "t-a", {"ops"}, 95); }, true},
      {"a new device joins", [&] { return bed.Device("d-2", "100.64.0.4", "t-a", {"dev"}, 70); },
       true},
      {"another policy is installed",
       [&] {
         bed.Policy("pol-b", 1, kTwoBlocks);
         return bed.Install("pol-b");
       },
       true},
      {"an attachment goes behind the first",
       [&] { return bed.store->InsertPolicyAttachment("t-a", "pol-b"); }, true},
      {"a device leaves", [&] { return bed.store->DeleteEnduserDevice("d-2"); }, false},
      {"an address joins a second tunnel",
       [&] {
         if (auto st = bed.store->InsertPolicyAttachment("t-b", "pol-b"); !st) return st;
         return bed.Device("d-3", "100.64.0.3", "t-b", {"dev"}, 70);
       },
       false},
      {"an expired device goes",
       [&] {
         if (auto st = bed.Device("d-4", "100.64.0.9", "t-b", {"dev"}, 70, 10); !st) return st;
         return bed.store->RemoveExpiredEnduserDevices();
       },
       false},
      {"a new version",
       [&] {
         bed.Policy("pol-a", 2, kTwoBlocks);
         return bed.Install("pol-a");
       },
       false},
      {"a detachment leaving the tunnel another",
       [&] { return bed.store->DeletePolicyAttachment("t-a", "pol-b"); }, false},
      {"a policy's last detachment",
       [&] { return bed.store->DeletePolicyAttachment("t-b", "pol-b"); }, false},
  };
  for (const auto& step : steps) {
    bed.kernel.Record("orwickacc_all", flow);
    auto st = step.run();
    ASSERT_TRUE(st) << step.name << ": " << st.error().message();
    EXPECT_EQ(bed.kernel.Members("orwickacc_all").contains(flow), step.kept) << step.name;
  }
}

// Taking an attachment away runs with the shared flows out of use: the same transaction that
// removes the attachment (or the policy) empties their chain, which comes back only after the
// set was emptied.
TEST(StoreTest, DetachmentsLeaveNoMomentForSharedFlows) {
  Bed bed;
  bed.Installed("pol-a", 1, kOneBlock);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-b", "pol-a"));
  ASSERT_TRUE(bed.Device("d-1", "100.64.0.3", "t-a", {"admin"}, 70));
  const std::vector<std::string> rule = {"-m set --match-set orwickacc_all src,dst,dst -j ACCEPT"};
  struct Case {
    const char* tunnel;
    std::vector<std::string> steps;  // what each restore run did to the shared flows, in order
  } cases[] = {
      {"t-b", {"detach, paused", "emptied", "back"}},
      // The last attachment takes the policy with it, in a paused transaction of its own.
      {"t-a", {"detach, paused", "emptied", "paused", "emptied", "back", "back"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunnel);
    bed.kernel.Record("orwickacc_all", "100.64.0.3,tcp:22,10.1.0.5");
    bed.fake.runner->Clear();
    ASSERT_TRUE(bed.store->DeletePolicyAttachment(c.tunnel, "pol-a"));
    std::vector<std::string> steps;
    for (const auto& cmd : bed.fake.runner->Commands()) {
      auto has = [&](const char* text) { return cmd.input.find(text) != std::string::npos; };
      if (has("-A ORWICK_TUN_ACC_all")) {
        steps.push_back("back");
      } else if (has("-F ORWICK_TUN_ACC_all")) {
        steps.push_back(has("-D ORWICK_TUN_ATT") ? "detach, paused" : "paused");
      } else if (has("-D ORWICK_TUN_ATT")) {
        steps.push_back("detach");
      }
      if (has("flush orwickacc_all")) steps.push_back("emptied");
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(bed.kernel.Chain("ORWICK_TUN_ACC_all"), rule);
    EXPECT_THAT(bed.kernel.Members("orwickacc_all"), IsEmpty());
  }
}

// A new version's rules go in with the accepted-flow matches out of use: its own set's matches
// are left out of the transaction and the shared chain is paused in it; both come back only
// after the sets were emptied, so no packet is accepted by an entry of the old version.
TEST(StoreTest, NewVersionsLeaveNoMomentForOldAcceptedFlows) {
  Bed bed;
  bed.Installed("pol-a", 1, kOneBlock);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  ASSERT_TRUE(bed.Device("d-1", "100.64.0.3", "t-a", {"admin"}, 70));
  const auto l4 = bed.kernel.Chain("ORWICK_TUN_L4_p0");
  ASSERT_GE(l4.size(), 2u);
  EXPECT_THAT(l4[0], HasSubstr("-p tcp -m set --match-set orwickacc_p0_tcpudp"));
  const std::string flow = "100.64.0.3,tcp:22,10.1.0.5";
  bed.kernel.Record("orwickacc_all", flow);
  bed.kernel.Record("orwickacc_p0_tcpudp", flow);
  bed.fake.runner->Clear();
  bed.Policy("pol-a", 2, kTwoBlocks);
  ASSERT_TRUE(bed.Install("pol-a"));
  std::vector<std::string> steps;
  for (const auto& cmd : bed.fake.runner->Commands()) {
    auto has = [&](const char* text) { return cmd.input.find(text) != std::string::npos; };
    if (has("-A ORWICK_TUN_RULES_p0_0")) {
      EXPECT_FALSE(has("--match-set orwickacc_p0_tcpudp"));
      steps.push_back(has("-F ORWICK_TUN_ACC_all") ? "rules, paused" : "rules");
    } else if (has("-I ORWICK_TUN_L4_p0 1")) {
      steps.push_back(has("-A ORWICK_TUN_ACC_all") ? "both back" : "own back");
    } else if (has("-A ORWICK_TUN_ACC_all")) {
      steps.push_back("shared back");
    }
    if (has("flush orwickacc_p0_tcpudp") && has("flush orwickacc_all")) steps.push_back("emptied");
  }
  EXPECT_THAT(steps, ElementsAre("rules, paused", "emptied", "both back"));
  const auto now = bed.kernel.Chain("ORWICK_TUN_L4_p0");
  ASSERT_GE(now.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + 2),
            std::vector<std::string>(l4.begin(), l4.begin() + 2));
  EXPECT_THAT(now, Contains(HasSubstr("orwickroles_p0_1")));
  EXPECT_THAT(bed.kernel.Members("orwickacc_all"), IsEmpty());
  EXPECT_THAT(bed.kernel.Members("orwickacc_p0_tcpudp"), IsEmpty());
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_ACC_all"), Not(IsEmpty()));

  // A refused joint return is tried again part by part: each part that can land does.
  bed.fake.runner->Clear();
  bed.fake.runner->SetAnswer([&](const base::Command& c) {
    const bool joint = c.input.find("-I ORWICK_TUN_L4_p0 1") != std::string::npos &&
                       c.input.find("-A ORWICK_TUN_ACC_all") != std::string::npos;
    if (joint) return base::Result<base::CommandOutput>(base::CommandOutput{1, "line 2 failed"});
    return bed.kernel.Answer(c);
  });
  bed.Policy("pol-a", 3, kOneBlock);
  ASSERT_TRUE(bed.Install("pol-a"));
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_L4_p0")[0],
              HasSubstr("-p tcp -m set --match-set orwickacc_p0_tcpudp"));
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_ACC_all"), Not(IsEmpty()));
}

// The tunnel handlers read aliases and versions on io threads: they answer from what was
// published while a writer is inside a program run, and see the change once it is in.
TEST(StoreTest, ReadersNeverWaitForAWritersProgramRun) {
  Bed bed;
  bed.Installed("pol-a", 1, kOneBlock);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  const auto tunnel = bed.store->GetTunnelInteger("t-a");
  const auto alias = bed.store->PolicyAlias("pol-a");
  ASSERT_TRUE(tunnel.second && alias.second);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  bed.fake.runner->SetAnswer([&](const base::Command& c) {
    if (c.argv[0] == "iptables-restore" && first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return bed.kernel.Answer(c);
  });
  bed.Policy("pol-a", 2, kTwoBlocks);
  auto writer = std::async(std::launch::async, [&] { return bed.Install("pol-a"); });
  entered.get_future().wait();
  auto reads = std::async(std::launch::async, [&] {
    return std::make_tuple(bed.store->GetTunnelInteger("t-a"), bed.store->PolicyAlias("pol-a"),
                           bed.store->PolicyVersion("pol-a"));
  });
  const bool answered = reads.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "a reader waited for the writer's program run";
  EXPECT_EQ(reads.get(), std::make_tuple(tunnel, alias, std::pair<int64_t, bool>{1, true}));
  ASSERT_TRUE(writer.get());
  EXPECT_EQ(bed.store->PolicyVersion("pol-a"), (std::pair<int64_t, bool>{2, true}));
  ASSERT_TRUE(bed.store->DeletePolicy("pol-a"));
  EXPECT_EQ(bed.store->PolicyVersion("pol-a"), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(bed.store->PolicyAlias("pol-a").second, false);
}

// While acceptances are sampled every accepted packet must reach its policy's sampler: no shared
// set, no first rule, no shared record.
TEST(StoreTest, NoSharedAcceptedFlowsWhileAcceptancesAreSampled) {
  Bed bed(CompileSettings{true, false, 10});
  EXPECT_FALSE(bed.kernel.HasSet("orwickacc_all"));
  bed.Installed("pol-a", 1, kOneBlock);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  ASSERT_TRUE(bed.Device("d-1", "100.64.0.3", "t-a", {"admin"}, 70));
  ASSERT_TRUE(bed.store->DeleteEnduserDevice("d-1"));
  EXPECT_EQ(bed.kernel.Chain("ORWICK_TUN_ATT").size(), 1u);
  for (const auto& rule : bed.kernel.Rules()) EXPECT_THAT(rule, Not(HasSubstr("orwickacc_all")));
  EXPECT_FALSE(bed.kernel.HasSet("orwickacc_all"));
}

TEST(StoreTest, DevicesInTheTrustSetsByScore) {
  Bed bed;
  bed.Installed("pol-a", 1, kOneBlock);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  struct Case {
    int32_t score;
    const char* set;  // empty: none
  } cases[] = {{60, "orwicktrust_low"},   {61, "orwicktrust_medium"}, {80, "orwicktrust_medium"},
               {81, "orwicktrust_high"},  {100, "orwicktrust_high"},  {101, "orwicktrust_high"},
               {0, ""},                   {1, "orwicktrust_low"},     {-3, ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(bed.Device("d-1", "100.64.0.3", "t-a", {"admin"}, c.score));
    for (auto set : {"orwicktrust_low", "orwicktrust_medium", "orwicktrust_high"}) {
      EXPECT_EQ(bed.kernel.Members(set).size(), std::string(set) == c.set ? 1u : 0u)
          << "score " << c.score << " set " << set;
    }
  }
}

TEST(StoreTest, DevicesInTheTunnelAndRoleSets) {
  Bed bed;
  bed.Installed("pol-a", 1, R"({"Spec":{"access":[{"roles":["Admin"],"rules":{}},{"roles":["any"],"rules":{}}]}})");

  // No tunnel set yet: refused, kept, and placed once the tunnel is attached.
  auto st = bed.Device("d-1", "100.64.0.2", "t-a", {"admin"}, 70);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no ipset for service tunnel, ID=t-a"));
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));

  ASSERT_TRUE(bed.Device("d-2", "100.64.0.4", "t-a", {"ops"}, 70));
  // Roles match ignoring case; "any" admits everyone.
  EXPECT_THAT(bed.kernel.Members("orwickroles_p0_0"), ElementsAre("100.64.0.2"));
  EXPECT_THAT(bed.kernel.Members("orwickroles_p0_1"), ElementsAre("100.64.0.2", "100.64.0.4"));
  EXPECT_THAT(bed.kernel.Members("orwicktunnel_s0"), ElementsAre("100.64.0.2", "100.64.0.4"));

  // A new address: the old one leaves every set, trust sets included.
  ASSERT_TRUE(bed.Device("d-1", "100.64.0.3", "t-a", {"admin"}, 70));
  for (auto set : {"orwicktunnel_s0", "orwickroles_p0_0", "orwickroles_p0_1", "orwicktrust_medium"}) {
    EXPECT_THAT(bed.kernel.Members(set), Not(Contains("100.64.0.2"))) << set;
    EXPECT_THAT(bed.kernel.Members(set), Contains("100.64.0.3")) << set;
  }
  // An address two devices share stays while either holds it.
  ASSERT_TRUE(bed.Device("d-3", "100.64.0.3", "t-a", {"ops"}, 70));
  ASSERT_TRUE(bed.store->DeleteEnduserDevice("d-1"));
  EXPECT_THAT(bed.kernel.Members("orwicktunnel_s0"), Contains("100.64.0.3"));
  EXPECT_THAT(bed.kernel.Members("orwickroles_p0_0"), IsEmpty());
  ASSERT_TRUE(bed.store->DeleteEnduserDevice("d-3"));
  EXPECT_THAT(bed.kernel.Members("orwicktunnel_s0"), ElementsAre("100.64.0.4"));
  EXPECT_THAT(bed.kernel.Members("orwicktrust_medium"), ElementsAre("100.64.0.4"));

  // Expiry: at or before now.
  ASSERT_TRUE(bed.Device("d-5", "100.64.0.5", "t-a", {}, 70, 1000));
  ASSERT_TRUE(bed.Device("d-6", "100.64.0.6", "t-a", {}, 70, 1001));
  ASSERT_TRUE(bed.store->RemoveExpiredEnduserDevices());
  EXPECT_THAT(bed.kernel.Members("orwicktunnel_s0"), ElementsAre("100.64.0.4", "100.64.0.6"));
}

// Re-evaluation places a list in one ipset run; one bad line does not keep the others out.
TEST(StoreTest, ManyDevicesInOneRun) {
  Bed bed;
  bed.Installed("pol-a", 1, kOneBlock);
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  std::vector<DevicePlacement> list;
  for (int i = 0; i < 50; ++i) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = fmt::format("d-{}", i);
    d->TunnelIPAddress = fmt::format("100.64.1.{}", i);
    d->ServiceTunnelID = "t-a";
    d->Roles = {"dev"};
    list.push_back({d, 90});
  }
  bed.kernel.ClearCounts();
  ASSERT_TRUE(bed.store->AddEnduserDevices(list));
  EXPECT_EQ(bed.kernel.SetRestores(), 1);
  EXPECT_EQ(bed.kernel.Members("orwickroles_p0_0").size(), 50u);

  // A fresh address the kernel refuses: the batch fails, then each device is placed alone.
  for (auto& p : list) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>(*p.device);
    d->TunnelIPAddress = "100.64.2." + d->TunnelIPAddress.substr(9);
    p.device = d;
  }
  bed.kernel.FailSetsWith("100.64.2.7", /*sticky=*/true);
  EXPECT_FALSE(bed.store->AddEnduserDevices(list));
  std::set<std::string> placed;
  for (const auto& a : bed.kernel.Members("orwicktunnel_s0")) {
    if (a.starts_with("100.64.2.")) placed.insert(a);
  }
  EXPECT_EQ(placed.size(), 49u);
  EXPECT_FALSE(placed.contains("100.64.2.7"));
}

// The monitor reinstalls a policy, forced, once per pass in which one of its names changed, and
// never when the addresses are the same.
TEST(StoreTest, MonitorReinstallsChangedPoliciesOnly) {
  Bed bed;
  bed.resolver->Set("a.example.com", {"192.0.2.1", "192.0.2.2"});
  bed.resolver->Set("b.example.com", {"192.0.2.9"});
  const std::string fqdns = R"({"Spec":{"access":[{"roles":["r"],"rules":{"l4_access":{"allow":[
      {"protocols":["tcp"],"fqdns":["a.example.com","c.example.com"]}]}}}]}})";
  bed.Installed("pol-a", 1, fqdns);
  bed.Installed("pol-b", 1, R"({"Spec":{"access":[{"roles":["r"],"rules":{"l4_access":{"allow":[
      {"protocols":["tcp"],"fqdns":["b.example.com"]}]}}}]}})");
  ASSERT_TRUE(bed.store->InsertPolicyAttachment("t-a", "pol-a"));
  ASSERT_TRUE(bed.Device("d-1", "100.64.0.3", "t-a", {"r"}, 90));

  struct Step {
    const char* name;
    std::function<void()> change;
    int reinstalls;
  } steps[] = {
      {"same addresses in another order, one more IPv6",
       [&] { bed.resolver->Set("a.example.com", {"192.0.2.2", "192.0.2.1", "2001:db8::1"}); }, 0},
      {"an address changed", [&] { bed.resolver->Set("a.example.com", {"192.0.2.3"}); }, 1},
      {"nothing changed", [] {}, 0},
      // c.example.com never resolved: its empty hash makes the first answer a change.
      {"a name resolves for the first time",
       [&] { bed.resolver->Set("c.example.com", {"192.0.2.4"}); }, 1},
      {"a failed look-up is no change", [&] { bed.resolver->Forget("a.example.com"); }, 0},
      {"two names of one policy change: one reinstall",
       [&] {
         bed.resolver->Set("a.example.com", {"192.0.2.5"});
         bed.resolver->Set("c.example.com", {"192.0.2.6"});
       },
       1},
      {"another policy's name changes: only that one",
       [&] { bed.resolver->Set("b.example.com", {"192.0.2.10"}); }, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    bed.kernel.ClearCounts();
    testsupport::RunTask(bed.store->CheckFqdnIps());
    EXPECT_EQ(bed.kernel.RuleRestores(), s.reinstalls);
    // A forced reinstall keeps the sets and their members.
    EXPECT_THAT(bed.kernel.Members("orwickroles_p0_0"), ElementsAre("100.64.0.3"));
  }
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_RULES_p0_0"),
              Contains("-p tcp -m conntrack --ctorigdst 192.0.2.6/32 -j ORWICK_TUN_ACC_p0"));
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_RULES_p1_0"),
              Contains("-p tcp -m conntrack --ctorigdst 192.0.2.10/32 -j ORWICK_TUN_ACC_p1"));
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_RULES_p0_0"),
              Not(Contains("-p tcp -m conntrack --ctorigdst 192.0.2.1/32 -j ORWICK_TUN_ACC_p0")));
}

// A policy installed while one of its names does not resolve forgets that name's old answer, so
// the monitor puts the address back once the name answers as it did before.
TEST(StoreTest, ANameThatFailedToResolveKeepsNoOldHash) {
  Bed bed;
  bed.resolver->Set("a.example.com", {"192.0.2.1"});
  const std::string spec = R"({"Spec":{"access":[{"roles":["r"],"rules":{"l4_access":{"allow":[
      {"protocols":["tcp"],"fqdns":["a.example.com"]}]}}}]}})";
  const std::string rule = "-p tcp -m conntrack --ctorigdst 192.0.2.1/32 -j ORWICK_TUN_ACC_p0";
  bed.Installed("pol-a", 1, spec);
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_RULES_p0_0"), Contains(rule));
  bed.resolver->Forget("a.example.com");
  bed.Installed("pol-a", 2, spec);
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_RULES_p0_0"), Not(Contains(rule)));
  bed.resolver->Set("a.example.com", {"192.0.2.1"});
  bed.kernel.ClearCounts();
  testsupport::RunTask(bed.store->CheckFqdnIps());
  EXPECT_EQ(bed.kernel.RuleRestores(), 1);
  EXPECT_THAT(bed.kernel.Chain("ORWICK_TUN_RULES_p0_0"), Contains(rule));
}

// Nine passes a minute apart, then one every ten minutes.
TEST(StoreTest, MonitorPeriods) {
  testsupport::LogCapture log;
  netfilter::testing::RunIoSimulated([&](auto ex, base::ManualClock& clock) -> base::Task<void> {
    model::secpolicy::PolicyMapInfo policies;
    netfilter::IPTBL iptables;
    netfilter::ipsetMgr ipsets;
    StoreOptions options;
    options.monitor_executor = ex;
    options.clock = &clock;
    auto store = NewStore(policies, iptables, ipsets, nullptr, options);
    co_await base::Sleep(std::chrono::seconds(1800) + 1s, &clock);
  });
  log.Stop();
  EXPECT_EQ(log.Count("tunnelstore cron job is checking for FQDN Changes"), 11u);
}

}  // namespace
}  // namespace tollgate::tunnelpolicy::store_test
