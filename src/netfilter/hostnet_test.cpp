/*
 * Runs StopNet, CheckNetRemoved and StartNet against a fake runner that records each command and
 * replies with a status and output chosen by the test, so the host's packet filter is not touched.
 * Assertions compare the recorded command texts, often in exact order, and the captured log
 * messages. The answer function must be set before the call under test, and it has to make
 * deletions fail at some point, since StopNet repeats several of them until they do. Only the log
 * directory is real: mkdir and stat work on the actual file system.
 */
#include "netfilter/hostnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "netfilter/testing.h"
#include "support/log_capture.h"

namespace tollgate::netfilter {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Exit;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::UseFakeRunner;
using testsupport::LogCapture;

// A zero settle time spares each test the default pause of one second. The default directory
// normally exists already, so StartNet's first step passes without creating anything.
NetOptions quick(std::string dir = "/tmp") {
  NetOptions o;
  o.log_dir = std::move(dir);
  o.settle = 0ms;
  return o;
}

// Text() gives the command's words joined by spaces, so a prefix can span several arguments.
bool startsWith(const base::Command& c, std::string_view prefix) {
  return c.Text().starts_with(prefix);
}

// The tear-down of a host without any of the agent's state: every deletion fails, the module
// list is empty, and nothing is repeated.
TEST(StopNetTest, EmptyHostRunsEveryStepOnce) {
  UseFakeRunner fake;
  // One failing answer for everything also means empty output: no module is listed, and no chain
  // or set is found by prefix.
  fake.runner->SetAnswer([](const base::Command&) { return Exit(1); });
  LogCapture logs;
  StopNet(quick());
  // How to read the list: a doubled "-n -L" is the existence test made once by FlushChain and once
  // by DeleteChain, each of which stops there when the chain is missing. Chains removed through
  // removeHookedChain show a direct "-F" and "-X" instead. The six "-S" of filter and the four
  // "ipset list" are one listing per prefix, and the connector loop ends after index 1.
  const std::vector<std::string> want = {
      "/sbin/lsmod",
      "ebtables -t nat -F ORWICK",
      "ebtables -t nat -D PREROUTING -j ORWICK",
      "ebtables -t nat -X ORWICK",
      "ebtables -t filter -F ORWICKFILTER",
      "ebtables -t filter -D OUTPUT -j ORWICKFILTER",
      "ebtables -t filter -X ORWICKFILTER",
      "iptables -w -t nat -D PREROUTING -j ORWICK_PRE",
      "iptables -w -t nat -n -L ORWICK_PRE",
      "iptables -w -t nat -n -L ORWICK_PRE",
      "iptables -w -t mangle -D PREROUTING -j ORWICK_PRE",
      "iptables -w -t mangle -n -L ORWICK_PRE",
      "iptables -w -t mangle -n -L ORWICK_PRE",
      "iptables -w -t nat -D OUTPUT -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j ORWICK",
      "iptables -w -t nat -F ORWICK",
      "iptables -w -t nat -X ORWICK",
      "iptables -w -t nat -D OUTPUT -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j ORWICKtmp",
      "iptables -w -t nat -F ORWICKtmp",
      "iptables -w -t nat -X ORWICKtmp",
      "iptables -w -t nat -D OUTPUT -p tcp -m connmark ! --mark 0x40000000/0x40000000 -j "
      "ORWICKnext",
      "iptables -w -t nat -F ORWICKnext",
      "iptables -w -t nat -X ORWICKnext",
      "iptables -w -t nat -D POSTROUTING -j ORWICK_POST",
      "iptables -w -t nat -F ORWICK_POST",
      "iptables -w -t nat -X ORWICK_POST",
      "iptables -w -t filter -D INPUT -j ORWICK_INPUT",
      "iptables -w -t filter -n -L ORWICK_INPUT",
      "iptables -w -t filter -n -L ORWICK_INPUT",
      "iptables -w -t filter -D OUTPUT -j ORWICK_OUTPUT",
      "iptables -w -t filter -n -L ORWICK_OUTPUT",
      "iptables -w -t filter -n -L ORWICK_OUTPUT",
      "iptables -w -t mangle -D POSTROUTING -p tcp -j ORWICKPOST",
      "iptables -w -t mangle -F ORWICKPOST",
      "iptables -w -t mangle -X ORWICKPOST",
      "iptables -w -t mangle -D PREROUTING -p tcp -j ORWICK -m comment --comment Intercept "
      "outgoing traffic from containers and incoming traffic from the network",
      "iptables -w -t mangle -D OUTPUT -p tcp -j ORWICK -m comment --comment Intercept outgoing "
      "traffic from local processes",
      "iptables -w -t mangle -F ORWICK",
      "iptables -w -t mangle -X ORWICK",
      "iptables -w -t raw -D OUTPUT -p tcp -j ORWICK",
      "iptables -w -t raw -D PREROUTING -p tcp -j ORWICK",
      "iptables -w -t raw -F ORWICK",
      "iptables -w -t raw -X ORWICK",
      "iptables -w -t filter -D FORWARD -j ORWICK_FORWARD",
      "iptables -w -t filter -n -L ORWICK_FORWARD",
      "iptables -w -t filter -n -L ORWICK_FORWARD",
      "iptables -w -t mangle -S",
      "iptables -w -t mangle -n -L ORWICK_TUN",
      "iptables -w -t mangle -n -L ORWICK_TUN",
      "iptables -w -t mangle -n -L ORWICK_MARK_ALLOW",
      "iptables -w -t mangle -n -L ORWICK_MARK_ALLOW",
      "iptables -w -t mangle -n -L ORWICK_MARK_REJECT",
      "iptables -w -t mangle -n -L ORWICK_MARK_REJECT",
      "iptables -w -t mangle -n -L ORWICK_TUN_CIDRS",
      "iptables -w -t mangle -n -L ORWICK_TUN_CIDRS",
      "iptables -w -t nat -S",
      "iptables -w -t nat -n -L ORWICK_TUN",
      "iptables -w -t nat -n -L ORWICK_TUN",
      "iptables -w -t filter -n -L ORWICK_TUN",
      "iptables -w -t filter -n -L ORWICK_TUN",
      "iptables -w -t filter -n -L ORWICK_TUN_ATT",
      "iptables -w -t filter -n -L ORWICK_TUN_ATT",
      "iptables -w -t filter -S",
      "iptables -w -t filter -S",
      "iptables -w -t filter -S",
      "iptables -w -t filter -S",
      "iptables -w -t filter -S",
      "iptables -w -t filter -S",
      "ipset list -name",
      "ipset list -name",
      "ipset list -name",
      "ipset list -name",
      "iptables -w -t filter -n -L ORWICK_BREAKER",
      "iptables -w -t filter -n -L ORWICK_BREAKER",
      "iptables -w -t filter -n -L ORWICK",
      "iptables -w -t filter -n -L ORWICK",
      "iptables -w -t filter -n -L ORWICKnext",
      "iptables -w -t filter -n -L ORWICKnext",
      "iptables -w -t filter -n -L ORWICKtmp",
      "iptables -w -t filter -n -L ORWICKtmp",
      "ip rule del fwmark 0x40000000/0x40000000 lookup 100",
      "ip route flush table 100",
      "ip route del local 0.0.0.0/0 dev lo table 100",
      "ip rule del fwmark 0x10000000/0x10000000 lookup 200",
      "ip route flush table 200",
      "ip route del default dev wg1 table 200",
      "ip rule del fwmark 0x10000001/0x10ffffff lookup 1001",
      "ipset destroy ORWICKJAIL",
      "ipset destroy orwick",
      "ipset destroy orwickservice",
      "ipset destroy orwickcidr",
      "ipset destroy orwickservicenext",
      "ipset destroy orwickcidrnext",
      "ip link del wg0",
      "ip link del wg1",
      "ip link del mgre1"};
  EXPECT_EQ(fake.runner->Texts(), want);
  for (const auto& c : fake.runner->Commands()) {
    // Commands that go through IPTBLer and Manager carry a limit of five seconds; the others are
    // started with zero, meaning no limit.
    const bool limited = c.argv[0] == "iptables" || c.argv[0] == "ipset";
    EXPECT_EQ(c.timeout, limited ? 5000ms : 0ms) << c.Text();
  }
  // The comment is one word of the command.
  auto commands = fake.runner->Commands();
  // The joined text would look the same if the comment were split into several words, so this
  // check looks at the arguments themselves.
  EXPECT_TRUE(std::ranges::any_of(commands, [](const base::Command& c) {
    return std::ranges::count(c.argv,
                              "Intercept outgoing traffic from containers and incoming traffic "
                              "from the network") == 1;
  }));
  auto messages = logs.Messages();
  // Only presence is checked here; other messages may occur and the order is free.
  EXPECT_THAT(
      messages,
      IsSupersetOf({"removing ebtables rules", "removing iptables rules",
                    "remove service tunnel mangle chains", "remove service tunnel nat chains",
                    "remove L4 policy chains and ipsets", "removing routing table",
                    "removing ipsets", "delete any wireguard userspace sockets"}));
  // The message has the form words, output, error. The output is empty, which leaves the two
  // colons next to each other.
  EXPECT_THAT(messages, Contains("[/sbin/lsmod]: : exit status 1"));
  EXPECT_THAT(messages, Not(Contains("unloading kernel module")));
}

TEST(StopNetTest, RepeatedHooksAreRemovedUntilTheDeletionFails) {
  UseFakeRunner fake;
  int left = 2;  // the nat hook was inserted twice
  // The counter is captured by reference, so the same command succeeds twice and fails from then
  // on. All other commands fail at once.
  fake.runner->SetAnswer([&](const base::Command& c) {
    if (c.Text() == "iptables -w -t nat -D PREROUTING -j ORWICK_PRE" && left > 0) {
      --left;
      return Exit(0);
    }
    return Exit(1);
  });
  StopNet(quick());
  auto texts = fake.runner->Texts();
  // Two copies removed plus the failing attempt that ends the loop make three runs.
  EXPECT_EQ(
      std::count(texts.begin(), texts.end(), "iptables -w -t nat -D PREROUTING -j ORWICK_PRE"), 3);
}

TEST(StopNetTest, ModuleIsUnloadedWhenListedEvenInsideALongerName) {
  struct Case {
    std::string listing;
    int lsmod_status;
    bool unload;
  };
  // The three listings cover a longer module name that contains the searched word, a listing
  // without it, and a failed lsmod whose partial output still names it. The last one must lead to
  // an unload despite its exit status.
  for (const auto& c : std::vector<Case>{{"Module Size Used\ntrevalo_core 16384 0\n", 0, true},
                                         {"Module Size Used\nnf_nat 16384 0\n", 0, false},
                                         {"partial trevalo", 1, true}}) {
    UseFakeRunner fake;
    fake.runner->SetAnswer([&](const base::Command& cmd) {
      if (cmd.argv[0] == "/sbin/lsmod") return Exit(c.lsmod_status, c.listing);
      // The unload itself fails in each case that reaches it, which shows that StopNet logs the
      // failure and goes on.
      if (cmd.argv[0] == "/sbin/rmmod") return Exit(1, "busy");
      return Exit(1);
    });
    LogCapture logs;
    StopNet(quick());
    auto texts = fake.runner->Texts();
    // Guards the index below: lsmod is the first command, so rmmod can only be the second.
    ASSERT_GE(texts.size(), 2u);
    // When nothing is unloaded, the second command is the first ebtables one, and the comparison
    // is false as expected.
    EXPECT_EQ(texts[1] == "/sbin/rmmod trevalo", c.unload) << c.listing;
    auto messages = logs.Messages();
    if (c.unload) {
      EXPECT_THAT(messages, Contains("unloading kernel module"));
      EXPECT_THAT(messages, Contains("[/sbin/rmmod trevalo]: busy: exit status 1"));
    }
  }
}

TEST(StopNetTest, ConnectorRulesAreRemovedUpToTheFirstMissingIndex) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command& c) {
    for (int i = 1; i <= 3; ++i) {
      // With a single digit the two patterns give mark 0x10000001 with table 1001, up to
      // 0x10000003 with table 1003. Index 4 matches nothing and fails.
      if (c.Text() == fmt::format("ip rule del fwmark 0x1000000{}/0x10ffffff lookup 100{}", i, i)) {
        return Exit(0);
      }
    }
    // The route flushes end up here and fail too, which must not stop the loop: only a failed rule
    // deletion does.
    return Exit(1);
  });
  StopNet(quick());
  std::vector<std::string> connector;
  for (const auto& c : fake.runner->Commands()) {
    // The second condition leaves out the rule of table 200, whose mark 0x10000000 shares the
    // prefix but belongs to no connector.
    if (startsWith(c, "ip rule del fwmark 0x10") &&
        !startsWith(c, "ip rule del fwmark 0x10000000/"))
      connector.push_back(c.Text());
    // The prefix also fits the flush of table 100 itself; requiring a last word of four characters
    // keeps only tables 1001 and up.
    if (startsWith(c, "ip route flush table 100") && c.argv.back().size() == 4) {
      connector.push_back(c.Text());
    }
  }
  // Four rule deletions but three flushes: the failure at index 4 breaks out before its table is
  // flushed.
  EXPECT_THAT(connector, ElementsAre("ip rule del fwmark 0x10000001/0x10ffffff lookup 1001",
                                     "ip route flush table 1001",
                                     "ip rule del fwmark 0x10000002/0x10ffffff lookup 1002",
                                     "ip route flush table 1002",
                                     "ip rule del fwmark 0x10000003/0x10ffffff lookup 1003",
                                     "ip route flush table 1003",
                                     "ip rule del fwmark 0x10000004/0x10ffffff lookup 1004"));
}

TEST(StopNetTest, TunnelChainsAndSetsFoundByPrefixAreRemoved) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command& c) {
    if (c.Text() == "iptables -w -t filter -S") {
      // Each prefix query on filter gets this same listing and must pick out its own chain.
      // ORWICK_INPUT is there to show that a chain outside the prefixes is not picked up.
      return Exit(0, "-N ORWICK_TUN_L4_a\n-N ORWICK_TUN_SAMPLE_a\n-N ORWICK_INPUT\n");
    }
    if (c.Text() == "ipset list -name") {
      // The listing is in a different order from the prefixes on purpose of the check below:
      // orwickacc_1 stands before orwickroles_r but must be removed after it. The plain "orwick"
      // matches no prefix.
      return Exit(0, "orwick\norwickacc_1\norwickroles_r\norwicktrust_high\n");
    }
    // Lets the existence test of a tunnel chain succeed, so its flush and deletion are run. Set
    // commands fail, and each destroy must still follow its flush.
    const bool tunnel_chain = c.argv[0] == "iptables" && c.argv.back().starts_with("ORWICK_TUN_");
    return Exit(tunnel_chain ? 0 : 1);
  });
  NetOptions options = quick();
  // Without this the sample chain in the listing would be left alone, as the next test shows.
  options.enable_service_tunnel_log = true;
  StopNet(options);
  std::vector<std::string> chains, sets;
  for (const auto& t : fake.runner->Texts()) {
    if (t.find("ORWICK_TUN_L4_a") != std::string::npos ||
        t.find("ORWICK_TUN_SAMPLE_a") != std::string::npos) {
      chains.push_back(t);
    }
    // The sets with fixed names contain no underscore, so this keeps just those found by prefix.
    if (t.starts_with("ipset ") && t.find('_') != std::string::npos) sets.push_back(t);
  }
  // Five commands for each chain: FlushChain tests and flushes, then DeleteChain tests, flushes
  // again and deletes. The sample chain comes after the policy chain because its prefix is swept
  // last.
  EXPECT_THAT(chains, ElementsAre("iptables -w -t filter -n -L ORWICK_TUN_L4_a",
                                  "iptables -w -t filter -F ORWICK_TUN_L4_a",
                                  "iptables -w -t filter -n -L ORWICK_TUN_L4_a",
                                  "iptables -w -t filter -F ORWICK_TUN_L4_a",
                                  "iptables -w -t filter -X ORWICK_TUN_L4_a",
                                  "iptables -w -t filter -n -L ORWICK_TUN_SAMPLE_a",
                                  "iptables -w -t filter -F ORWICK_TUN_SAMPLE_a",
                                  "iptables -w -t filter -n -L ORWICK_TUN_SAMPLE_a",
                                  "iptables -w -t filter -F ORWICK_TUN_SAMPLE_a",
                                  "iptables -w -t filter -X ORWICK_TUN_SAMPLE_a"));
  // Sets in the order of the prefixes, each flushed then destroyed.
  EXPECT_THAT(sets, ElementsAre("ipset flush orwickroles_r", "ipset destroy orwickroles_r",
                                "ipset flush orwicktrust_high", "ipset destroy orwicktrust_high",
                                "ipset flush orwickacc_1", "ipset destroy orwickacc_1"));
}

TEST(StopNetTest, SampleChainsOnlyWithTheTunnelLog) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command& c) {
    // The chain is offered in the listing, so it is the option, off by default, that keeps it from
    // being removed and not its absence.
    if (c.Text() == "iptables -w -t filter -S") return Exit(0, "-N ORWICK_TUN_SAMPLE_a\n");
    return Exit(1);
  });
  StopNet(quick());
  // This existence test would be the first command of the removal, so its absence shows that the
  // removal was not begun.
  EXPECT_THAT(fake.runner->Texts(),
              Not(Contains("iptables -w -t filter -n -L ORWICK_TUN_SAMPLE_a")));
}

TEST(StopNetTest, WireguardSocketsAreRemovedLast) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command&) { return Exit(1); });
  size_t commands_before = 0;
  NetOptions options = quick();
  // Notes how many commands had run when the callback was called. If that equals the final count,
  // no command came after it.
  options.delete_wireguard_sockets = [&] { commands_before = fake.runner->Commands().size(); };
  StopNet(options);
  // The counter starts at zero, so this also fails if the callback was not called at all.
  EXPECT_GT(commands_before, 0u);
  EXPECT_EQ(commands_before, fake.runner->Commands().size());
}

// What the check after a tear-down finds, by what iptables and ipset list.
TEST(CheckNetRemovedTest, NamesWhatRemainsOrWhatCouldNotBeListed) {
  // Policy lines of built-in chains are part of normal iptables output and must not count as
  // leftovers.
  const std::string builtins = "-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n";
  struct Case {
    const char* name;
    std::function<base::Result<base::CommandOutput>(const base::Command&)> answer;
    const char* error;  // empty: the check passes
    std::vector<std::string> logged;
  } cases[] = {
      {"clean host",
       [&](const base::Command& c) {
         // A set of some other program has neither spelling of the name, so the check still
         // passes.
         return Exit(0, c.argv[0] == "ipset" ? "docker-set\n" : builtins);
       },
       "",
       {}},
      {"kernel without the raw table",
       [&](const base::Command& c) {
         // The exit status is a failure, but the text "does not exist" makes the check skip the
         // table instead of counting it as unlisted.
         if (c.Text() == "iptables -w -t raw -S") {
           return Exit(3, "iptables: can't initialize iptables table `raw': Table does not exist");
         }
         return Exit(0, c.argv[0] == "ipset" ? "" : builtins);
       },
       "",
       {}},
      {"chains and sets left",
       [&](const base::Command& c) {
         // Two of the three names count, one in each spelling.
         if (c.argv[0] == "ipset") return Exit(0, "orwick\nORWICKJAIL\nother\n");
         if (c.Text() == "iptables -w -t nat -S") {
           // Only the "-N ORWICK_PRE" line counts: the "-A" line names the chain without declaring
           // it, and KEEP has another name. One chain and two sets give the total of 3.
           return Exit(0, builtins + "-N ORWICK_PRE\n-A PREROUTING -j ORWICK_PRE\n-N KEEP\n");
         }
         return Exit(0, builtins);
       },
       "network configuration reset incomplete: 3 chains and ipsets remain",
       {"chain ORWICK_PRE of table nat is still there", "ipset orwick is still there",
        "ipset ORWICKJAIL is still there"}},
      {"iptables that fails",
       [&](const base::Command& c) {
         // Each of the four tables fails to list while ipset works, hence 4 failed listings. The
         // expected log entry joins the exit status and the output.
         if (c.argv[0] == "iptables") return Exit(1, "iptables: broken");
         return Exit(0, "");
       },
       "network configuration reset unconfirmed: 4 listings failed",
       {"cannot list the chains of table filter: exit status 1: iptables: broken"}},
  };
  for (const auto& c : cases) {
    // A new runner for each case, so answers do not carry over from the one before.
    UseFakeRunner fake;
    fake.runner->SetAnswer(c.answer);
    LogCapture logs;
    auto st = CheckNetRemoved();
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    auto messages = logs.Messages();
    // An empty list would be contained in whatever was logged, so the superset check below could
    // not prove silence. A passing case must log nothing.
    if (c.logged.empty()) {
      EXPECT_THAT(messages, ::testing::IsEmpty()) << c.name;
    }
    EXPECT_THAT(messages, IsSupersetOf(c.logged)) << c.name;
  }
}

// Cuts off the tear-down commands by starting at the first command that builds something. If that
// command was not run the result is empty, and the comparison in the caller fails.
std::vector<std::string> afterTearDown(const std::vector<std::string>& texts) {
  auto first = std::find(texts.begin(), texts.end(), "ipset create orwick hash:ip,port -exist");
  return {first, texts.end()};
}

TEST(StartNetTest, BuildsSetChainsAndRouteAfterTearingDown) {
  UseFakeRunner fake;
  // Succeeding everywhere would not do: each hook deletion would be repeated up to its limit of
  // 1000, and the connector loop would run through millions of indexes.
  fake.runner->SetAnswer([](const base::Command& c) {
    // Nothing to tear down; creation works.
    if (c.Text().find(" -D ") != std::string::npos || c.Text().find(" -L ") != std::string::npos ||
        startsWith(c, "ip rule del") || startsWith(c, "ipset destroy")) {
      // A failing "-L" makes the chains look absent, so they are neither flushed nor deleted.
      return Exit(1);
    }
    return Exit(0);
  });
  LogCapture logs;
  ASSERT_TRUE(StartNet(quick()));
  // Creating the log directory runs no command, so the tear-down's first command is the first one
  // recorded.
  EXPECT_EQ(fake.runner->Texts().front(), "/sbin/lsmod");
  // The exact order is the point: each chain is created before the rule that jumps to it, and the
  // routing comes after the hooks.
  EXPECT_THAT(
      afterTearDown(fake.runner->Texts()),
      ElementsAre(
          "ipset create orwick hash:ip,port -exist",
          "sysctl -q -w net.ipv4.conf.all.route_localnet=1",
          "iptables -w -t filter -N ORWICK_INPUT", "iptables -w -t filter -I INPUT -j ORWICK_INPUT",
          "iptables -w -t filter -N ORWICK_FORWARD",
          "iptables -w -t filter -I FORWARD -j ORWICK_FORWARD",
          "iptables -w -t filter -N ORWICK_OUTPUT",
          "iptables -w -t filter -I OUTPUT -j ORWICK_OUTPUT", "iptables -w -t nat -N ORWICK_PRE",
          "iptables -w -t nat -I PREROUTING -j ORWICK_PRE", "iptables -w -t mangle -N ORWICK_PRE",
          "iptables -w -t mangle -I PREROUTING -j ORWICK_PRE",
          "ip rule add fwmark 0x40000000/0x40000000 lookup 100",
          "ip route add local 0.0.0.0/0 dev lo table 100"));
  auto messages = logs.Messages();
  // A message that was not logged yields the end position, which is not less than another
  // position, so a missing left-hand message fails the comparisons below.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m); };
  EXPECT_LT(at("delete any wireguard userspace sockets"), at("creating ipsets"));
  EXPECT_LT(at("creating ipsets"), at("installing routing rules"));
  // The comparison before would also hold if this last message were missing, so its presence is
  // checked separately.
  EXPECT_NE(at("installing routing rules"), messages.end());
}

TEST(StartNetTest, FirstFailingStepEndsItWithItsError) {
  struct Case {
    std::string failing;  // the command that fails
    int status;
    std::string output;
    std::string error;
    std::string log;  // empty: the step logs nothing of its own
  };
  // The cases differ in where the program's output ends up. A failed chain creation carries it in
  // the returned error as well as in the log; a failed sysctl, hook or route returns only the exit
  // status and logs the output. A failed set creation returns the status and logs nothing.
  const std::vector<Case> cases = {
      {"ipset create orwick hash:ip,port -exist", 1, "", "exit status 1", ""},
      {"sysctl -q -w net.ipv4.conf.all.route_localnet=1", 255, "sysctl: permission denied\n",
       "exit status 255",
       "[sysctl -q -w net.ipv4.conf.all.route_localnet=1]: sysctl: permission denied\n"},
      {"iptables -w -t mangle -N ORWICK_PRE", 1, "iptables: Chain already exists.\n",
       "exit status 1: iptables: Chain already exists.\n",
       "failed to create chain: table=mangle, chain=ORWICK_PRE, err=exit status 1: iptables: "
       "Chain already exists.\n"},
      {"iptables -w -t filter -I FORWARD -j ORWICK_FORWARD", 2, "no FORWARD\n", "exit status 2",
       "[-t filter -I FORWARD -j ORWICK_FORWARD]: no FORWARD\n"},
      {"ip route add local 0.0.0.0/0 dev lo table 100", 2, "RTNETLINK answers: File exists\n",
       "exit status 2",
       "[ip route add local 0.0.0.0/0 dev lo table 100]: RTNETLINK answers: File exists\n"},
  };
  for (const auto& c : cases) {
    UseFakeRunner fake;
    fake.runner->SetAnswer([&](const base::Command& cmd) {
      // Tested before the general rule, so the chosen command fails whatever it is. The chosen
      // commands all build something, so the tear-down does not run into them.
      if (cmd.Text() == c.failing) return Exit(c.status, c.output);
      // Deletions must fail here as well, or the repeated ones in StopNet would run up to their
      // limits.
      const bool removal =
          cmd.Text().find(" -D ") != std::string::npos || startsWith(cmd, "ip rule del");
      return Exit(removal ? 1 : 0);
    });
    LogCapture logs;
    auto st = StartNet(quick());
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error().message(), c.error);
    // Nothing runs after the failing step.
    EXPECT_EQ(fake.runner->Texts().back(), c.failing);
    if (!c.log.empty()) {
      EXPECT_THAT(logs.Messages(), Contains(c.log));
    }
  }
}

TEST(StartNetTest, CreatesTheLogDirectoryWithParents) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command& c) {
    // Only the deletions that StopNet repeats need to fail; the rest may succeed.
    return Exit(c.Text().find(" -D ") != std::string::npos || startsWith(c, "ip rule del") ? 1 : 0);
  });
  char base_dir[] = "/tmp/startnet-XXXXXX";
  // mkdtemp writes the generated name into the array it is given, so this has to be a writable
  // array and not a pointer to a literal.
  ASSERT_NE(::mkdtemp(base_dir), nullptr);
  // None of the three levels below the new directory exists yet, so StartNet has to create each in
  // turn.
  const std::string dir = std::string(base_dir) + "/a/b/.orwick";
  ASSERT_TRUE(StartNet(quick(dir)));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A file in the way fails before anything is run.
  fake.runner->Clear();
  // The braces below close the stream, so the file is in place before StartNet runs.
  const std::string blocked = std::string(base_dir) + "/file";
  { std::ofstream(blocked) << "x"; }
  auto failed = StartNet(quick(blocked + "/sub"));
  ASSERT_FALSE(failed);
  // mkdir on the file itself reports that it exists, which is accepted; the next component then
  // fails because its parent is no directory. The error therefore names the "/sub" path.
  EXPECT_EQ(failed.error().message(), "mkdir " + blocked + "/sub: Not a directory");
  // The directory step comes before StopNet, so a failure there must leave the network alone.
  EXPECT_TRUE(fake.runner->Texts().empty());
  std::filesystem::remove_all(base_dir);
}

}  // namespace
}  // namespace tollgate::netfilter
