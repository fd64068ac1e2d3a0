/*
 * Pins down the argv and the restore text that a batch hands to the runner, and how a line number
 * in the error output is traced back to one entry of the batch. A fake runner records the commands
 * and gives the answers the tests choose, so no real packet filter is involved. Input that is
 * refused must never reach the runner.
 */
#include "netfilter/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netfilter/testing.h"

namespace tollgate::netfilter {
namespace {

using testing::Exit;
using testing::UseFakeRunner;

TEST(RuleBatchTest, OneRestoreRunPerBatchWithQuotedWordsAndOneBlockPerTable) {
  UseFakeRunner fake;
  RuleBatch batch;
  ASSERT_TRUE(batch.Add({"-N", "C"}));
  ASSERT_TRUE(batch.Add({"-t", "nat", "-A", "P", "-j", "RETURN"}));
  // This filter rule is added after a nat rule but belongs in the *filter block that the first
  // rule opened. Its comment word holds blanks, quotes and a backslash, so the restore line has to
  // wrap it in quotes and escape the inner ones.
  ASSERT_TRUE(batch.Add({"-A", "C", "-m", "comment", "--comment", "policy ID \"a\\b\"", "-j",
                         "ACCEPT"}));
  EXPECT_FALSE(batch.Add({"-A", "C", "-m", "comment", "--comment", "two\nlines"}));
  EXPECT_FALSE(batch.Add({"-t", "bogus", "-N", "X"}));
  ASSERT_EQ(batch.size(), 3u);

  ASSERT_TRUE(ApplyRules(batch).ok());
  auto cmds = fake.runner->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].argv, (std::vector<std::string>{"iptables-restore", "-w", "--noflush"}));
  EXPECT_EQ(cmds[0].input,
            "*filter\n"
            "-N C\n"
            "-A C -m comment --comment \"policy ID \\\"a\\\\b\\\"\" -j ACCEPT\n"
            "COMMIT\n"
            "*nat\n"
            "-A P -j RETURN\n"
            "COMMIT\n");
}

TEST(RuleBatchTest, FailureNamesTheRuleOnTheReportedLine) {
  UseFakeRunner fake;
  RuleBatch batch;
  ASSERT_TRUE(batch.Add({"-N", "A"}));
  ASSERT_TRUE(batch.Add({"-t", "nat", "-N", "B"}));
  ASSERT_TRUE(batch.Add({"-A", "A", "-j", "NOSUCH"}));
  // Lines: 1 *filter, 2 -N A, 3 -A A, 4 COMMIT, 5 *nat, 6 -N B.
  struct Case {
    std::string output;
    std::optional<size_t> rule;
  } cases[] = {{"iptables-restore: line 3 failed: No chain", 2},
               {"iptables-restore: line 6 failed", 1},
               {"iptables-restore: line 4 failed", std::nullopt},
               {"Another app is currently holding the xtables lock", std::nullopt}};
  for (const auto& c : cases) {
    fake.runner->SetAnswer([&](const base::Command&) { return Exit(1, c.output); });
    auto r = ApplyRules(batch);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(FailedRule(batch, r), c.rule) << c.output;
  }
}

TEST(SetBatchTest, OneRestoreRunAndNothingForBadWordsOrAnEmptyBatch) {
  UseFakeRunner fake;
  SetBatch empty;
  EXPECT_TRUE(ApplySets(empty).ok());
  EXPECT_TRUE(fake.runner->Commands().empty());

  SetBatch batch;
  batch.Create("s", "hash:ip,port,ip", {"timeout", "30", "forceadd"});
  batch.Add("s", "100.64.0.2");
  batch.Del("s", "100.64.0.3");
  batch.Swap("t", "s");
  batch.Flush("t");
  batch.Destroy("t");
  ASSERT_TRUE(ApplySets(batch).ok());
  auto cmds = fake.runner->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].argv, (std::vector<std::string>{"ipset", "restore"}));
  EXPECT_EQ(cmds[0].input,
            "create s hash:ip,port,ip -exist timeout 30 forceadd\n"
            "add s 100.64.0.2 -exist\n"
            "del s 100.64.0.3 -exist\n"
            "swap t s\n"
            "flush t\n"
            "destroy t\n");

  fake.runner->SetAnswer(
      [](const base::Command&) { return Exit(1, "ipset v7.17: Error in line 2: no set"); });
  auto r = ApplySets(batch);
  EXPECT_EQ(FailedSetLine(batch, r), 1u);

  fake.runner->Clear();
  SetBatch bad;
  // Written out unchecked, this entry would become two commands, the second one flushing the set.
  bad.Add("s", "1.2.3.4 -exist\nflush s");
  EXPECT_FALSE(ApplySets(bad).ok());
  EXPECT_TRUE(fake.runner->Commands().empty());
}

}  // namespace
}  // namespace tollgate::netfilter
