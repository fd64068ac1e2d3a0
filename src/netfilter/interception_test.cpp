/*
 * Runs entry parsing and the interception lifecycle against a fake command runner, so the tests
 * judge command lines, restore input, logs, labels and records rather than a real packet filter. A
 * fixture owns the service snapshot, handling map, signal queue and label store, and passes
 * pointers and callbacks to them into Interception. The swap tests first install one generation,
 * then change the snapshot and clear the recorded commands, so what they inspect belongs to the
 * rebuild alone. Failures are injected by matching a command line or a piece of its input, which
 * shows how far a swap got and how it was undone.
 */
#include "netfilter/interception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>

#include "netfilter/testing.h"
#include "support/log_capture.h"

namespace tollgate::netfilter {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Exit;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::UseFakeRunner;
using testsupport::LogCapture;

TEST(ParseEntryTest, GrammarAndRefusals) {
  const EntryLimits limits{{9999, 8080}, {"192.168.5.7"}};
  using K = InterceptEntry::Kind;
  struct Ok {
    std::string text;
    K kind;
    std::string address, port;
  };
  for (const auto& c : std::vector<Ok>{
           {"10.0.0.0/8", K::kNetwork, "10.0.0.0/8", ""},
           {"10.1.2.3 --dport 443", K::kMember, "10.1.2.3", "443"},
           {"10.1.0.0/16 --destination-port 443", K::kMember, "10.1.0.0/16", "443"},
           {"10.1.2.3 --dport 8000:8079", K::kPortRange, "10.1.2.3", "8000:8079"},
           {"  --dport 65535 ", K::kPortOnly, "", "65535"},
       }) {
    auto e = ParseEntry(c.text, limits);
    // ASSERT ends the test before e is dereferenced below. The text after << is evaluated only on
    // failure, so error() is never asked of a successful result.
    ASSERT_TRUE(e) << c.text << ": " << e.error().message();
    EXPECT_EQ(e->kind, c.kind) << c.text;
    EXPECT_EQ(e->address, c.address) << c.text;
    EXPECT_EQ(e->port, c.port) << c.text;
  }
  struct Bad {
    std::string text, error;
  };
  for (const auto& c : std::vector<Bad>{
           {"", "empty cidr"},
           {"1.2.3.4 --dport 80 x", "don't know how to install: 1.2.3.4 --dport 80 x"},
           {"10.1.2.3 --port 443", "expected --dport but got --port instead"},
           {"--port 443", "expected --dport but got --port instead"},
           {"10.0.0.0/33 --dport 443", "invalid address \"10.0.0.0/33\""},
           {"10.0.0.0/0 --dport 443", "invalid address \"10.0.0.0/0\""},
           {"fe80::1 --dport 443", "invalid address \"fe80::1\""},
           {"-j --dport 80", "invalid address \"-j\""},
           {"-jACCEPT", "invalid address \"-jACCEPT\""},
           {"10.1.2.3 --dport 0", "invalid port \"0\""},
           {"10.1.2.3 --dport -1", "invalid port \"-1\""},
           {"10.1.2.3 --dport 443,444", "invalid port \"443,444\""},
           {"10.1.2.3 --dport 9000:8000", "invalid port \"9000:8000\""},
           {"10.1.2.3 --dport 9999",
            "entry \"10.1.2.3 --dport 9999\" would capture the agent's own port 9999"},
           {"--dport 8000:8100",
            "entry \"--dport 8000:8100\" would capture the agent's own port "
            "8080"},
           {"127.0.0.0/8", "entry \"127.0.0.0/8\" would capture the agent's own ports"},
           {"192.168.5.0/24", "entry \"192.168.5.0/24\" would capture the agent's own ports"},
       }) {
    auto e = ParseEntry(c.text, limits);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.error) << c.text;
  }
}

// The registered services as the directory would list them.
struct Services : model::ServiceSnapshotSource {
  model::ServiceSnapshot snap;
  // Returns a copy, so a test can replace snap between two rebuilds without touching a snapshot
  // that was already handed out.
  model::ServiceSnapshot AllServices() const override { return snap; }

  // Appends to two parallel vectors: the ID at index i belongs to the record at index i, so both
  // pushes must stay together. Calling it twice with one ID adds a second record instead of
  // replacing the first.
  void Front(const std::string& id, std::vector<model::service::FrontendAddress> addrs) {
    auto doc = std::make_shared<model::service::Info>();
    doc->Spec.Attributes.FrontendAddresses = std::move(addrs);
    auto rec = std::make_shared<model::ExpandedServiceInfo>();
    rec->SvcInfo = doc;
    snap.fronted_ids.push_back(id);
    snap.fronted.push_back(rec);
  }
};

// iptables answers as on a host with the base chains and nothing of interception: listings and
// deletions fail, everything else succeeds.
base::Result<base::CommandOutput> freshHost(const base::Command& c) {
  const auto& a = c.argv;
  auto has = [&](std::string_view w) { return std::find(a.begin(), a.end(), w) != a.end(); };
  // The program name must match exactly, so iptables-restore falls through to success even when
  // its input contains -D lines. Only deletions and listings run as single iptables commands fail
  // here.
  if (a[0] == "iptables" && (has("-D") || has("-L"))) return Exit(1, "No chain/target/match");
  if (a[0] == "ipset" && has("destroy"))
    return Exit(1, "The set with the given name does not exist");
  return base::CommandOutput{0, ""};
}

// Collaborators of one Interception under test. Declare it before the Interception, so that it is
// destroyed after it: the options point into this object and their callbacks capture this. For the
// same reason it must not be copied or moved once Options() has been called.
struct Fixture {
  UseFakeRunner fake;
  Services services;
  model::ServiceHandlingMap handling;
  base::Queue<bool> updates{100};
  std::map<std::string, std::string> labels;
  int reports = 0;
  std::string own_container = "c-own";

  // Callbacks read the members when they are called, not when the options are built, so a test can
  // change own_container afterwards and the next label update sees it.
  InterceptionOptions Options(bool visibility = false) {
    InterceptionOptions o;
    o.listen_port = 9999;
    o.visibility_only = visibility;
    o.services = &services;
    o.handling = &handling;
    o.cluster_name = [] { return std::string("c1"); };
    o.host_addresses = [] {
      return base::Result<std::vector<std::string>>(
          std::vector<std::string>{"10.9.0.1", "10.9.0.2"});
    };
    o.own_container_id = [this] { return own_container; };
    o.add_labels = [this](const std::string&, const std::map<std::string, std::string>& l) {
      bool changed = false;
      for (const auto& [k, v] : l) {
        // try_emplace leaves an existing value alone and tells whether the key is new. That makes
        // a first label with an empty value count as changed, which a plain comparison with a
        // default-constructed string would miss.
        auto [it, fresh] = labels.try_emplace(k, v);
        if (fresh || it->second != v) changed = true;
        it->second = v;
      }
      return base::Result<bool>(changed);
    };
    o.report_container = [this](const std::string&) { ++reports; };
    // No time is granted for repeated destroys, where the default would allow a second of them;
    // freshHost fails every destroy.
    o.release_wait = 0ms;
    o.updates = &updates;
    return o;
  }

  // Everything given to iptables-restore and ipset restore, and every other command line.
  std::string Inputs() const {
    // Command lines and their input are joined in the order they ran, so positions found in this
    // text can be compared to prove that one step came before another.
    std::string all;
    for (const auto& c : fake.runner->Commands()) all += c.Text() + "\n" + c.input;
    return all;
  }
};

// Service s1 covers the entry kinds plus an address without a port; s2 mixes three bad entries
// with a good one, to show that a refusal costs only the entry itself. The range 8000:8100 is
// accepted here because these options name no own port besides 9999.
TEST(InterceptionTest, SetupInstallsEveryEntryKindAndFilesReports) {
  Fixture f;
  f.fake.runner->SetAnswer(freshHost);
  f.services.Front("s1", {{"10.1.2.3", "443"},
                          {"10.1.0.0/16", "443"},
                          {"", "8443"},
                          {"10.1.2.3", "8000:8100"},
                          {"10.1.2.4", ""}});
  f.services.Front(
      "s2", {{"10.0.0.0/33", "443"}, {"10.2.2.2", "0"}, {"-jACCEPT", "80"}, {"10.2.2.3", "443"}});
  Interception icpt(f.Options());
  ASSERT_TRUE(icpt.SetupCIDRs());

  const std::string in = f.Inputs();
  // Single addresses go to one set and networks to the other, as "address,port" members. The
  // port-only 8443 becomes two members, one for each address that host_addresses returns, and the
  // range becomes a DNAT rule of its own.
  for (const char* line : {
           "add orwickservice 10.1.2.3,443 -exist",
           "add orwickcidr 10.1.0.0/16,443 -exist",
           "add orwickservice 10.9.0.1,8443 -exist",
           "add orwickservice 10.9.0.2,8443 -exist",
           "add orwickservice 10.2.2.3,443 -exist",
           "-A ORWICK -p tcp -d 10.1.2.3 --dport 8000:8100 -j DNAT --to-destination 127.0.0.1:9999",
           "-A ORWICK -p tcp -m set --match-set orwickservice dst,dst -j DNAT --to-destination "
           "127.0.0.1:9999",
           "-A ORWICK -p tcp -m set --match-set orwickcidr dst,dst -j DNAT --to-destination "
           "127.0.0.1:9999",
           "-I ORWICK_PRE 1 -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j ORWICK",
           "-I ORWICK_INPUT 1 -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j ORWICK",
       }) {
    EXPECT_THAT(in, HasSubstr(line));
  }
  for (const char* refused : {"10.0.0.0/33", "10.2.2.2,0", "-jACCEPT"}) {
    EXPECT_THAT(in, Not(HasSubstr(refused)));
  }
  EXPECT_THAT(f.services.snap.fronted.size(), 2u);
  EXPECT_THAT(
      icpt.Current().CurrentCIDRs(),
      ElementsAre("10.1.0.0/16 --dport 443", "10.1.2.3 --dport 443", "10.1.2.3 --dport 8000:8100",
                  "10.2.2.3 --dport 443", "10.9.0.1 --dport 8443", "10.9.0.2 --dport 8443"));

  auto s1 = f.handling.Get("s1");
  ASSERT_TRUE(s1);
  // Unlike the record, the report keeps the order of the frontends and the port-only entry as
  // written, not expanded to host addresses.
  EXPECT_THAT(s1->ServerCIDRs, ElementsAre("10.1.2.3 --dport 443", "10.1.0.0/16 --dport 443",
                                           "--dport 8443", "10.1.2.3 --dport 8000:8100"));
  // Five frontends give five reasons but only four entries, since the address without a port adds
  // a reason and nothing else.
  EXPECT_EQ(s1->ServerCIDRReason,
            "added CIDR, added CIDR, added port-only CIDR, added CIDR, Registered Service frontend "
            "address has no port number");
  auto s2 = f.handling.Get("s2");
  ASSERT_TRUE(s2);
  EXPECT_THAT(s2->ServerCIDRs, ElementsAre("10.2.2.3 --dport 443"));
  EXPECT_THAT(s2->ServerCIDRReason,
              HasSubstr("refused \"10.0.0.0/33 --dport 443\": invalid address"));
  EXPECT_THAT(s2->ServerCIDRReason,
              HasSubstr("refused \"10.2.2.2 --dport 0\": invalid port \"0\""));
  EXPECT_THAT(s2->ServerCIDRReason, HasSubstr("refused \"-jACCEPT --dport 80\": invalid address"));
}

// Commands of a rebuild after a first installation, on a host whose nat table holds what the
// fake has been told.
struct SwapFixture : Fixture {
  std::string fail_on;  // a command line that fails

  // Installs a first generation with "kept" and "gone", then leaves a snapshot with "kept" and
  // "new" for the next rebuild. The ASSERT inside ends only this helper, not the calling test.
  void Install(Interception& icpt) {
    fake.runner->SetAnswer([this](const base::Command& c) {
      // A command line has to match in full, but restore input only has to contain the text,
      // because several steps share one input. Full matching also lets the renames that undo a
      // failed step succeed.
      if (!fail_on.empty() && (c.Text() == fail_on || c.input.find(fail_on) != std::string::npos)) {
        return Exit(1, "iptables: File exists.");
      }
      return freshHost(c);
    });
    services.Front("kept", {{"10.1.2.3", "443"}});
    services.Front("gone", {{"10.5.5.5", "443"}});
    ASSERT_TRUE(icpt.SetupCIDRs());
    services.snap = {};
    services.Front("kept", {{"10.1.2.3", "443"}});
    services.Front("new", {{"10.6.0.0/16", "80"}});
    // Forgets the commands of the first installation; otherwise the tests would find its rules in
    // Inputs() and could not tell them from those of the rebuild.
    fake.runner->Clear();
  }
  std::vector<std::string> Renames() const {
    std::vector<std::string> out;
    for (const auto& t : fake.runner->Texts()) {
      if (t.find(" -E ") != std::string::npos) out.push_back(t);
    }
    return out;
  }
};

TEST(InterceptionTest, SwapReplacesTheGenerationUnderTheStandardNames) {
  SwapFixture f;
  Interception icpt(f.Options());
  f.Install(icpt);
  icpt.ReplaceCIDRsFromServices();

  // The live chain has to give up its name first, since a chain cannot be renamed to a name in
  // use.
  EXPECT_THAT(f.Renames(), ElementsAre("iptables -w -t nat -E ORWICK ORWICKtmp",
                                       "iptables -w -t nat -E ORWICKnext ORWICK"));
  const std::string in = f.Inputs();
  // Built under the next names, hooked ahead of the live chain before anything is renamed.
  EXPECT_THAT(in, HasSubstr("add orwickservicenext 10.1.2.3,443 -exist"));
  EXPECT_THAT(in, HasSubstr("add orwickcidrnext 10.6.0.0/16,80 -exist"));
  // find returns npos, the largest value, when the text is missing, so an absent hook fails this
  // comparison as well. That the rename is present was settled by the check of Renames().
  EXPECT_LT(in.find("-I ORWICK_PRE 1 -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j "
                    "ORWICKnext"),
            in.find("-E ORWICK ORWICKtmp"));
  EXPECT_THAT(in,
              HasSubstr("swap orwickservice orwickservicenext\nswap orwickcidr orwickcidrnext"));
  // A jump follows its chain through a rename, so the old hook now has to be deleted under the
  // name ORWICKtmp. The order matters: iptables removes a chain only when it is empty and nothing
  // refers to it.
  EXPECT_THAT(in, HasSubstr("-D ORWICK_PRE -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j "
                            "ORWICKtmp\n-F ORWICKtmp\n-X ORWICKtmp"));
  // Only the nat chain was renamed, so the chain in the filter table still bears the next name and
  // is removed under it.
  EXPECT_THAT(in, HasSubstr("-F ORWICKnext\n-X ORWICKnext"));
  EXPECT_THAT(in, HasSubstr("ipset destroy orwickservicenext"));

  EXPECT_EQ(icpt.Current().Chain(), "ORWICK");
  EXPECT_EQ(icpt.Next().Chain(), "ORWICKnext");
  EXPECT_THAT(icpt.Current().CurrentCIDRs(),
              ElementsAre("10.1.2.3 --dport 443", "10.6.0.0/16 --dport 80"));
  EXPECT_THAT(icpt.Next().CurrentCIDRs(), IsEmpty());
  EXPECT_EQ(f.labels["com.vorevivov.tollgate.cidrs"],
            "[10.1.2.3 --dport 443 10.6.0.0/16 --dport 80]");
}

// Undoing runs backwards. When the set swap fails, both renames are done: the new chain first
// returns to ORWICKnext, which frees ORWICK, and only then can ORWICKtmp take that name again.
// When the first rename fails there is nothing to undo, hence a single command.
TEST(InterceptionTest, FailedSwapStepKeepsTheOldGenerationUnderItsOwnName) {
  struct Case {
    std::string fail_on;
    std::vector<std::string> renames;
    std::string logged;
  };
  for (const auto& c : std::vector<Case>{
           {"iptables -w -t nat -E ORWICK ORWICKtmp",
            {"iptables -w -t nat -E ORWICK ORWICKtmp"},
            "failed to rename: exit status 1"},
           {"iptables -w -t nat -E ORWICKnext ORWICK",
            {"iptables -w -t nat -E ORWICK ORWICKtmp", "iptables -w -t nat -E ORWICKnext ORWICK",
             "iptables -w -t nat -E ORWICKtmp ORWICK"},
            "Failed to rename: exit status 1"},
           // Members swapped back, both names restored.
           {"swap orwickservice orwickservicenext",
            {"iptables -w -t nat -E ORWICK ORWICKtmp", "iptables -w -t nat -E ORWICKnext ORWICK",
             "iptables -w -t nat -E ORWICK ORWICKnext", "iptables -w -t nat -E ORWICKtmp ORWICK"},
            "failed to swap ipsets orwickservice and orwickservicenext: "},
       }) {
    SwapFixture f;
    f.fail_on = c.fail_on;
    Interception icpt(f.Options());
    f.Install(icpt);
    // Capture starts after the first installation, so its messages cannot satisfy the order checks
    // below.
    LogCapture logs;
    icpt.ReplaceCIDRsFromServices();
    logs.Stop();

    EXPECT_EQ(f.Renames(), c.renames) << c.fail_on;
    auto msgs = logs.Messages();
    // Gives the index of the first message with this beginning, or msgs.size() when there is none.
    // The check that "current CIDRs: " lies below the size, together with the comparisons before
    // it, therefore proves that the three messages exist and are in order.
    auto at = [&](std::string_view text) {
      return std::find_if(msgs.begin(), msgs.end(),
                          [&](const std::string& m) { return m.starts_with(text); }) -
             msgs.begin();
    };
    EXPECT_LT(at(c.logged), at("failed to activate next CIDRs, keeping existing CIDRs: "));
    EXPECT_LT(at("failed to activate next CIDRs, keeping existing CIDRs: "),
              at("current CIDRs: [10.1.2.3 --dport 443 10.5.5.5 --dport 443]"));
    EXPECT_LT(at("current CIDRs: "), static_cast<long>(msgs.size()));
    EXPECT_EQ(icpt.Current().Chain(), "ORWICK") << c.fail_on;
    EXPECT_EQ(icpt.Next().Chain(), "ORWICKnext") << c.fail_on;
    EXPECT_THAT(icpt.Current().CurrentCIDRs(),
                ElementsAre("10.1.2.3 --dport 443", "10.5.5.5 --dport 443"));
    // Sets are exchanged only after both renames, so a failed rename must leave their members
    // untouched.
    if (c.fail_on.find("swap") == std::string::npos) {
      EXPECT_THAT(f.Inputs(), Not(HasSubstr("swap orwickservice")));
    }
    // The half-built next generation goes, and the labels are refreshed all the same.
    EXPECT_THAT(f.fake.runner->Texts(), Contains("iptables -w -t nat -n -L ORWICKnext"));
    EXPECT_EQ(f.labels["com.vorevivov.tollgate.cidrs"],
              "[10.1.2.3 --dport 443 10.5.5.5 --dport 443]");
  }
}

// A burst of signals costs one rebuild: the queue takes 100 of them, the watcher takes one and
// drops the rest before it rebuilds.
TEST(InterceptionTest, BurstOfSignalsFoldsIntoOneRebuild) {
  SwapFixture f;
  Interception icpt(f.Options());
  f.Install(icpt);
  int queued = 0;
  // A full queue rejects the signal instead of waiting: 100 are taken and 50 dropped. Losing those
  // is harmless, as a rebuild reads the whole snapshot and a signal carries no data.
  for (int i = 0; i < 150; ++i) queued += f.updates.TrySend(true) ? 1 : 0;
  EXPECT_EQ(queued, 100);
  f.updates.Close();  // the watcher ends once it has drained the queue
  boost::asio::io_context io;
  boost::asio::co_spawn(io, icpt.WatchServiceUpdates(), boost::asio::detached);
  io.run();
  // Two renames make one swap. A second rebuild in the same burst would add another pair to this
  // list.
  EXPECT_EQ(f.Renames(), (std::vector<std::string>{"iptables -w -t nat -E ORWICK ORWICKtmp",
                                                   "iptables -w -t nat -E ORWICKnext ORWICK"}));
  EXPECT_THAT(icpt.Current().CurrentCIDRs(),
              ElementsAre("10.1.2.3 --dport 443", "10.6.0.0/16 --dport 80"));
}

TEST(InterceptionTest, VisibilityOnlyChangesNothing) {
  Fixture f;
  f.services.Front("s1", {{"10.1.2.3", "443"}});
  Interception icpt(f.Options(true));
  LogCapture logs;
  // Success is expected although nothing is installed: in this mode the calls are no-ops, not
  // errors, so callers need no special case.
  ASSERT_TRUE(icpt.SetupCIDRs());
  icpt.ScheduleUpdate();
  icpt.ReplaceCIDRsFromServices();
  ASSERT_TRUE(icpt.AddException("10.0.0.0/8"));
  ASSERT_TRUE(icpt.DeleteAllExceptions());
  icpt.EnhanceTollgateCIDRsExceptions();
  logs.Stop();

  EXPECT_THAT(f.fake.runner->Texts(), IsEmpty());
  EXPECT_FALSE(f.updates.TryReceive());
  EXPECT_TRUE(logs.Contains("visibility-only mode, ignoring CIDRs"));
  EXPECT_FALSE(f.handling.Get("s1"));
  // The marker replaces the list of entries, and the exceptions label is not written at all.
  EXPECT_EQ(
      f.labels,
      (std::map<std::string, std::string>{{"com.vorevivov.tollgate.cidrs", "visibility-mode"}}));
}

TEST(InterceptionTest, LabelsAreWrittenOnceAndCut) {
  Fixture f;
  Interception icpt(f.Options());
  // An empty ID means the container is not known yet; the update is then skipped without a label,
  // and a later call makes up for it.
  f.own_container = "";
  icpt.EnhanceTollgateCIDRsExceptions();
  EXPECT_TRUE(f.labels.empty());

  f.own_container = "c-own";
  icpt.EnhanceTollgateCIDRsExceptions();
  icpt.EnhanceTollgateCIDRsExceptions();
  // The second call writes the same values, add_labels answers false, and no second report is
  // made. Empty lists are written as empty strings, not as "[]".
  EXPECT_EQ(f.reports, 1);
  EXPECT_EQ(f.labels,
            (std::map<std::string, std::string>{{"com.vorevivov.tollgate.cidrs", ""},
                                                {"com.vorevivov.tollgate.exceptions", ""}}));

  std::vector<std::string> many;
  // Ten entries of 20 bytes and ten of 21, with 19 spaces and two brackets, come to 431 bytes. Cut
  // to 140 plus the three dots that gives 143, and the closing bracket is lost.
  for (int i = 0; i < 20; ++i) many.push_back("10.0.0." + std::to_string(i) + " --dport 443");
  auto text = Interception::LabelList(many);
  EXPECT_EQ(text.size(), 143u);
  EXPECT_TRUE(text.ends_with("..."));
  EXPECT_TRUE(text.starts_with("[10.0.0.0 --dport 443 10.0.0.1"));
}

TEST(InterceptionTest, ExceptionsAreCheckedAddedAndDeleted) {
  Fixture f;
  f.fake.runner->SetAnswer(freshHost);
  Interception icpt(f.Options());
  // With no exceptions recorded, deletion succeeds without running a command.
  ASSERT_TRUE(icpt.DeleteAllExceptions());
  EXPECT_THAT(f.fake.runner->Texts(), IsEmpty());

  // Both are refused before a command is run, as the empty command list afterwards shows; the
  // second fails on its port although its network is valid.
  EXPECT_FALSE(icpt.AddException("-j ACCEPT"));
  EXPECT_FALSE(icpt.AddException("10.0.0.0/8 --dport 0"));
  EXPECT_THAT(f.fake.runner->Texts(), IsEmpty());

  ASSERT_TRUE(icpt.AddException("10.0.0.0/8 --dport 22"));
  EXPECT_THAT(f.Inputs(), HasSubstr("-I ORWICK 1 -p tcp -m connmark ! --mark "
                                    "0x40000000/0x40000000 --dst 10.0.0.0/8 --dport 22 -j RETURN"));
  EXPECT_THAT(icpt.Current().CurrentExceptions(), ElementsAre("10.0.0.0/8 --dport 22"));

  f.fake.runner->Clear();
  // freshHost fails deletions, so the answer is replaced with one under which removing the rules
  // succeeds.
  f.fake.runner->SetAnswer([](const base::Command&) { return base::CommandOutput{0, ""}; });
  ASSERT_TRUE(icpt.DeleteAllExceptions());
  // Deletion repeats the full rule specification, because iptables finds a rule to delete by its
  // exact match. The rule is removed from both tables, and the exact list also rules out further
  // commands.
  EXPECT_THAT(f.fake.runner->Texts(),
              ElementsAre("iptables -w -t filter -D ORWICK -p tcp -m connmark ! --mark "
                          "0x40000000/0x40000000 --dst 10.0.0.0/8 --dport 22 -j RETURN",
                          "iptables -w -t nat -D ORWICK -p tcp -m connmark ! --mark "
                          "0x40000000/0x40000000 --dst 10.0.0.0/8 --dport 22 -j RETURN"));
  EXPECT_THAT(icpt.Current().CurrentExceptions(), IsEmpty());
}

}  // namespace
}  // namespace tollgate::netfilter
