/*
 * Checks the iptables layer at two levels. Most tests use a fake runner and compare the recorded
 * command lines, or feed scripted exits and output through the error handling and the chain
 * parser. The last test starts a real process in place of iptables to show that the time limit is
 * enforced and that output written before the kill is kept.
 */
#include "netfilter/iptables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "netfilter/testing.h"

namespace tollgate::netfilter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Exit;
using testing::UseFakeRunner;

// Each case lists the full sequence of commands, so a missing, extra or reordered step fails.
// DeleteChain, for instance, must list, then flush, then delete.
TEST(IPTBLTest, EveryOperationRunsThroughDoWithWaitAndTimeout) {
  struct Case {
    std::function<void(IPTBL&)> op;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {[](IPTBL& t) {
         (void)t.Do({"-t", "nat", "-S"});
       },
       {"iptables -w -t nat -S"}},
      {[](IPTBL& t) { (void)t.CheckChain("filter", "X"); }, {"iptables -w -t filter -n -L X"}},
      {[](IPTBL& t) { (void)t.ListChain("nat", "X"); }, {"iptables -w -t nat -n -L X"}},
      {[](IPTBL& t) { (void)t.FlushChain("mangle", "X"); },
       {"iptables -w -t mangle -n -L X", "iptables -w -t mangle -F X"}},
      {[](IPTBL& t) { (void)t.DeleteChain("raw", "X"); },
       {"iptables -w -t raw -n -L X", "iptables -w -t raw -F X", "iptables -w -t raw -X X"}},
      {[](IPTBL& t) { (void)t.RenameChain("nat", "A", "B"); }, {"iptables -w -t nat -E A B"}},
      {[](IPTBL& t) { (void)t.CreateChain("filter", "X"); }, {"iptables -w -t filter -N X"}},
      {[](IPTBL& t) { (void)t.GetChains("filter", ""); }, {"iptables -w -t filter -S"}},
  };
  for (const auto& c : cases) {
    UseFakeRunner fake;
    IPTBL ipt;
    c.op(ipt);
    EXPECT_EQ(fake.runner->Texts(), c.texts);
    for (const auto& cmd : fake.runner->Commands()) EXPECT_EQ(cmd.timeout, 5000ms);
  }
}

TEST(IPTBLTest, FreeListChainUsesTheDefaultInstance) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command&) { return Exit(0, "Chain X\n"); });
  auto r = ListChain("filter", "X");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "Chain X\n");
  EXPECT_THAT(fake.runner->Texts(), ElementsAre("iptables -w -t filter -n -L X"));
}

// DeleteChain calls FlushChain, which calls CheckChain. The failed listing ends all three, so
// neither "-F" nor "-X" is recorded. The error holds only the exit status, because a Status
// carries no output.
TEST(IPTBLTest, FlushAndDeleteStopAtAMissingChain) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command&) {
    return Exit(1, "iptables: No chain/target/match by that name.\n");
  });
  IPTBL ipt;
  auto st = ipt.DeleteChain("filter", "GONE");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_THAT(fake.runner->Texts(), ElementsAre("iptables -w -t filter -n -L GONE"));
}

TEST(IPTBLTest, CreateChainRefusalsAndErrors) {
  UseFakeRunner fake;
  IPTBL ipt;
  // iptables itself has a "security" table, but CreateChain accepts only nat, raw, filter and
  // mangle.
  EXPECT_EQ(ipt.CreateChain("security", "X").error().message(), "invalid table name: security");
  EXPECT_EQ(ipt.CreateChain("filter", "").error().message(), "empty chain name");
  EXPECT_TRUE(fake.runner->Texts().empty());

  // With no output to add, the error is the bare cause, without a trailing colon.
  fake.runner->SetAnswer([](const base::Command&) { return Exit(1); });
  EXPECT_EQ(ipt.CreateChain("nat", "X").error().message(), "exit status 1");
  fake.runner->SetAnswer(
      [](const base::Command&) { return Exit(1, "iptables: Chain already exists.\n"); });
  EXPECT_EQ(ipt.CreateChain("nat", "X").error().message(),
            "exit status 1: iptables: Chain already exists.\n");
}

// INPUT appears only as a policy line and is left out. The "-A" line names ORWICK_TUN_L4_p1 a
// second time but must not add a second entry.
TEST(IPTBLTest, GetChainsKeepsDeclaredChainsWithThePrefix) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command&) {
    return Exit(0,
                "-P INPUT ACCEPT\n-N ORWICK_TUN_L4_p1\n-N ORWICK_TUN_RULES_p1_0\n"
                "-A ORWICK_TUN_L4_p1 -j DROP\n-N ORWICK_TUN_L4_p2\n");
  });
  IPTBL ipt;
  auto chains = ipt.GetChains("filter", "ORWICK_TUN_L4_");
  ASSERT_TRUE(chains);
  EXPECT_THAT(*chains, ElementsAre("ORWICK_TUN_L4_p1", "ORWICK_TUN_L4_p2"));
  // Every name starts with the empty prefix, so this returns all declared chains in listing order.
  auto all = ipt.GetChains("filter", "");
  EXPECT_THAT(*all, ElementsAre("ORWICK_TUN_L4_p1", "ORWICK_TUN_RULES_p1_0", "ORWICK_TUN_L4_p2"));

  fake.runner->SetAnswer([](const base::Command&) { return Exit(3, "nope"); });
  EXPECT_FALSE(ipt.GetChains("filter", ""));
}

// A runner error means the command gave no result at all, and its text is passed on as it is.
// Exit(-1) is reported as death by signal, and the output gathered until then stays in the result.
TEST(IPTBLTest, StartFailureAndSignalAreErrorsWithOutputKept) {
  UseFakeRunner fake;
  IPTBL ipt;
  fake.runner->SetAnswer(
      [](const base::Command&) -> base::Result<base::CommandOutput> { return base::Fail("gone"); });
  EXPECT_EQ(ipt.Do({"-L"}).error().message(), "gone");
  fake.runner->SetAnswer([](const base::Command&) { return Exit(-1, "partial"); });
  auto r = ipt.Do({"-L"});
  EXPECT_EQ(r.error().message(), "signal: killed");
  EXPECT_EQ(r.output, "partial");
}

// The real runner kills a program that hangs, for example one stuck behind a lock.
TEST(IPTBLTest, HangingCommandIsKilledAtFiveSeconds) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/iptbl-hang-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string program = std::string(dir) + "/iptables";
  {
    // The inner scope closes the file before it is run. Until then the text might not be flushed,
    // and Linux refuses to execute a file that is open for writing.
    std::ofstream script(program);
    // "exec" makes the sleep take over the shell's process, so killing that process ends the sleep
    // too instead of leaving a child behind.
    script << "#!/bin/sh\necho 'Another app is currently holding the xtables lock.'\nexec sleep 60\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  IPTBL ipt(program);
  const auto start = std::chrono::steady_clock::now();
  auto r = ipt.Do({"-t", "nat", "-S"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "command timed out after 5000ms: " + program + " -w -t nat -S");
  EXPECT_EQ(r.output, "Another app is currently holding the xtables lock.\n");
  // The lower bound shows the command was given its full limit. The upper bound leaves room for a
  // slow machine yet stays well below the script's 60 seconds.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 30s);  // killed, not run out
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tollgate::netfilter
