/*
 * Checks the ipset layer by the commands it would run and by how it turns their results into
 * errors, logs and lists. Each test of the manager first puts a fake runner in place, which
 * records the commands and returns a scripted answer, then calls the shared DefaultManager(). The
 * fake must therefore exist before the first call. IPPortToEntry is plain text conversion and is
 * tested without a runner.
 */
#include "netfilter/ipset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netfilter/testing.h"
#include "support/log_capture.h"

namespace tollgate::netfilter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Exit;
using testing::UseFakeRunner;
using testsupport::LogCapture;

// Each case is one call with the exact command line and time limit it must produce. Options given
// to Create follow "-exist", and only the calls that take a timeout may differ from 5000ms.
TEST(IpsetTest, CommandsAndTimeouts) {
  struct Case {
    std::function<void(Manager&)> op;
    std::string text;
    std::chrono::milliseconds timeout;
  };
  const std::vector<Case> cases = {
      {[](Manager& m) { (void)m.Create("orwick", "hash:ip,port"); },
       "ipset create orwick hash:ip,port -exist", 5000ms},
      {[](Manager& m) {
         (void)m.Create("s", "hash:ip", {"timeout", "30", "counters"});
       },
       "ipset create s hash:ip -exist timeout 30 counters", 5000ms},
      {[](Manager& m) { (void)m.Add("orwick", "10.0.0.5,443"); },
       "ipset add orwick 10.0.0.5,443 -exist", 5000ms},
      {[](Manager& m) { (void)m.Del("orwick", "10.0.0.5,443"); },
       "ipset del orwick 10.0.0.5,443 -exist", 5000ms},
      {[](Manager& m) { (void)m.DelTimeout(200ms, "orwick", "10.0.0.5,443"); },
       "ipset del orwick 10.0.0.5,443 -exist", 200ms},
      {[](Manager& m) { (void)m.Flush("s"); }, "ipset flush s", 5000ms},
      {[](Manager& m) { (void)m.Destroy("s"); }, "ipset destroy s", 5000ms},
      {[](Manager& m) { (void)m.Rename("a", "b"); }, "ipset rename a b", 5000ms},
      {[](Manager& m) { (void)m.Swap("a", "b"); }, "ipset swap a b", 5000ms},
      {[](Manager& m) { (void)m.GetSetsByPrefix("x"); }, "ipset list -name", 5000ms},
      {[](Manager& m) { (void)m.Do({"list"}); }, "ipset list", 5000ms},
      {[](Manager& m) { (void)m.DoTimeout(1500ms, {"list"}); }, "ipset list", 1500ms},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps earlier commands out of the count checked below.
    UseFakeRunner fake;
    c.op(DefaultManager());
    auto cmds = fake.runner->Commands();
    // Stops the test here on a wrong count, since cmds[0] on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(cmds.size(), 1u) << c.text;
    EXPECT_EQ(cmds[0].Text(), c.text);
    EXPECT_EQ(cmds[0].timeout, c.timeout) << c.text;
  }
}

TEST(IpsetTest, RefusalsRunNothing) {
  UseFakeRunner fake;
  Manager& m = DefaultManager();
  // The calls run while this table is being built, so the fake has to be declared above it. The
  // loop afterwards only inspects stored results.
  const std::vector<std::pair<CommandResult, std::string>> cases = {
      {m.Create("", "hash:ip"), "empty name for ipset or setType"},
      {m.Create("s", ""), "empty name for ipset or setType"},
      {m.Add("orwick", ""), "nil arg"},
      {m.Add("", "1.2.3.4"), "nil arg"},
      {m.Del("", "1.2.3.4"), "nil arg"},
      {m.DelTimeout(1s, "s", ""), "nil arg"},
      {m.Flush(""), "empty name for ipset"},
      {m.Destroy(""), "empty name for ipset"},
      {m.Rename("a", "a"), "invalid set name arg"},
      {m.Rename("", "b"), "invalid set name arg"},
      {m.Swap("a", ""), "invalid set name arg"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().message(), text);
  }
  // Nothing was recorded after eleven refusals, so the arguments are checked before a command is
  // started.
  EXPECT_TRUE(fake.runner->Texts().empty());
}

// The tool's output goes into the message unchanged, including its final newline, which is why ",
// err=" starts a new line in the expected text.
TEST(IpsetTest, DestroyErrorNamesSetOutputAndCause) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command&) {
    return Exit(1, "ipset v7.17: The set with the given name does not exist\n");
  });
  auto r = DefaultManager().Destroy("orwick");
  EXPECT_EQ(r.error().message(),
            "ipset destroy, name=orwick, output=ipset v7.17: The set with the given name does not "
            "exist\n, err=exit status 1");
}

TEST(IpsetTest, AddAndDelLogTheirOutcome) {
  UseFakeRunner fake;
  LogCapture logs;
  (void)DefaultManager().Add("orwick", "10.0.0.5,443");
  (void)DefaultManager().Del("orwick", "10.0.0.5,443");
  // The first Add and Del ran with the fake's initial answer, which counts as success. From here
  // on each command fails.
  fake.runner->SetAnswer([](const base::Command&) { return Exit(1, "bad"); });
  (void)DefaultManager().Add("orwick", "10.0.0.5,443");
  (void)DefaultManager().DelTimeout(100ms, "orwick", "10.0.0.5,443");
  // DelTimeout logs the same text as Del would; its 100ms limit does not appear.
  EXPECT_THAT(logs.Messages(),
              ElementsAre("Added ipset orwick 10.0.0.5,443", "Removed ipset orwick 10.0.0.5,443",
                          "PROXY ipset add orwick 10.0.0.5,443 failed: output=bad\nerr=exit "
                          "status 1\n",
                          "PROXY ipset del orwick 10.0.0.5,443 failed: output=bad\nerr=exit "
                          "status 1\n"));
}

// "  orwickroles_b " matches only if the line is trimmed before the prefix is compared. It stays
// ahead of "orwickroles_a", so the result is not sorted.
TEST(IpsetTest, GetSetsByPrefixTrimsAndKeepsOrder) {
  UseFakeRunner fake;
  fake.runner->SetAnswer([](const base::Command&) {
    return Exit(0, "orwick\n  orwickroles_b \norwickroles_a\n\norwicktrust_high\n");
  });
  auto sets = DefaultManager().GetSetsByPrefix("orwickroles_");
  ASSERT_TRUE(sets);
  EXPECT_THAT(*sets, ElementsAre("orwickroles_b", "orwickroles_a"));

  // A failed listing has to be an error, not an empty list, so that callers can tell it from
  // having no matching sets.
  fake.runner->SetAnswer([](const base::Command&) { return Exit(1); });
  EXPECT_FALSE(DefaultManager().GetSetsByPrefix("orwick"));
}

// IPv6 text without brackets, such as "fd00::5:443", is refused because its last group could be a
// port or part of the address. A missing port also gives the empty string.
TEST(IpsetTest, IPPortToEntry) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.5:443", "10.0.0.5,443"},
      {"[fd00::5]:8443", "fd00::5,8443"},
      {"10.0.0.5", ""},
      {"[fd00::5]", ""},
      {"fd00::5:443", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IPPortToEntry(in), want) << in;
}

}  // namespace
}  // namespace tollgate::netfilter
