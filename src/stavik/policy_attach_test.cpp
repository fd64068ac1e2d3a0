#include "model/policy_attach.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stavik/policy_attach_handlers.h"
#include "stavik/proxy_control_testing.h"
#include "stavik/security_placeholders.h"
#include "support/log_capture.h"

namespace tollgate::stavik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Upper, lower and mixed case are accepted, while surrounding blanks are not trimmed: " true"
// fails. On failure the error message must end with the rejected text, which for the empty string
// leaves just the trailing blank.
TEST(ToBoolTest, Table) {
  struct Case {
    std::string text;
    bool value;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"true", true, true},
                                         {"TRUE", true, true},
                                         {"False", false, true},
                                         {"false", false, true},
                                         {"yes", false, false},
                                         {"", false, false},
                                         {" true", false, false}}) {
    auto r = model::toBool(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      EXPECT_EQ(r.error().message(), "invalid TRUE/FALSE value " + c.text);
    }
  }
}

TEST(AttachPolicyMapInfoTest, InsertFlipsTheFlagAndDeleteKeepsTheVersion) {
  model::AttachPolicyMapInfo t;
  t.Insert("P", 7, "S", true);
  // The same policy and service with another flag must update the entry in place; a second entry
  // would make the lists below two long.
  t.Insert("P", 7, "S", false);
  auto p = t.Policies("S");
  EXPECT_THAT(p.PolicyIDs, ElementsAre("P"));
  EXPECT_THAT(p.Enforcing, ElementsAre(false));
  EXPECT_EQ(t.AllAttachments().size(), 1u);

  t.Delete("P", "S");
  p = t.Policies("S");
  EXPECT_THAT(p.PolicyIDs, IsEmpty());
  // The three lists run in parallel, so a delete has to shorten all of them together.
  EXPECT_THAT(p.Versions, IsEmpty());
  EXPECT_THAT(p.Enforcing, IsEmpty());
  EXPECT_THAT(t.ServiceIDs("P").ServiceIDs, IsEmpty());
  // The version belongs to the policy and not to the pair, so it stays at 7 after the last
  // attachment is gone.
  EXPECT_EQ(t.PolicyVersion("P"), 7);
  EXPECT_THAT(t.AllAttachments(), IsEmpty());
}

// Collects what Dump writes to its logger.
class CaptureWriter : public base::log::Writer {
 public:
  // Holds a plain pointer, so the vector must outlive the logger that owns this writer.
  explicit CaptureWriter(std::vector<std::string>* lines) : lines_(lines) {}
  void LogWrite(const base::log::Record& r) override { lines_->push_back(r.message); }

 private:
  std::vector<std::string>* lines_;
};

std::vector<std::string> dumpLines(model::AttachPolicyMapInfo& t, bool changes_only) {
  std::vector<std::string> lines;
  base::log::Logger logger;
  logger.AddFilter("capture", base::log::Level::kInfo, std::make_unique<CaptureWriter>(&lines));
  t.Dump(logger, "", changes_only);
  // The writer inside the logger points at lines, so the logger is closed before lines is handed
  // back.
  logger.Close();
  return lines;
}

// The dump goes to the logger it is given (the control-state dump's file), and only-changes
// skips a table that has not changed since the last such dump.
TEST(AttachPolicyMapInfoTest, DumpWritesToItsLogger) {
  model::AttachPolicyMapInfo t;
  t.Insert("P1", 1, "S", true);
  t.Insert("P2", 1, "S", false);
  auto lines = dumpLines(t, false);
  // One heading for service S and one line for each of its two policies.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " service ID S is attached to policy IDs:");
  // The order of the policies within a service is not part of what is promised, so the two lines
  // are compared as a set.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ::testing::UnorderedElementsAre("    P1 enforcing", "    P2 permissive"));
  // The full dump just before does not count as the last only-changes dump, so this first one
  // still prints its 3 lines. The second finds no change and prints nothing, and a full dump
  // afterwards prints all 3 again.
  EXPECT_EQ(dumpLines(t, true).size(), 3u);
  EXPECT_THAT(dumpLines(t, true), IsEmpty());
  EXPECT_EQ(dumpLines(t, false).size(), 3u);
}

// Member order matters: events_ takes the address of queue_, and ctx_ is built from the members
// above it, so it has to be declared last.
class AttachDecisionTest : public ::testing::Test {
 protected:
  model::SecurityEventQueue queue_{100};
  SecurityEvents events_{&queue_};
  model::LiveStores stores_;
  testing::RecordingProxyControl proxy_;
  NotBuiltContainerDirectory containers_;
  NotBuiltRegisteredServices services_;
  NotBuiltRoleHandler roles_;
  NotBuiltTunnelPolicy tunnel_;
  NotBuiltOtherHandlers others_;
  // Restart hooks that do nothing. Exit simply returns, so a handler that asks for a restart would
  // not end the test process.
  class NoRestart : public RestartHooks {
    base::Task<void> SendContainerEventsInfo(std::shared_ptr<model::ContainerEventsInfo>) override {
      co_return;
    }
    base::Task<void> WaitSent() override { co_return; }
    void Exit(int) override {}
  } restart_;
  SecurityContext ctx_{"tier",    false,  stores_, events_, proxy_,   containers_,
                       services_, roles_, tunnel_, others_, restart_, nullptr};
};

// A garbled flag is enforced (and said so), so a bad record never opens access.
TEST_F(AttachDecisionTest, EnabledTextDecidesEnforcement) {
  struct Case {
    std::string enabled;
    bool enforcing;
    bool logged;
  };
  for (const auto& c : std::vector<Case>{{"TRUE", true, false},
                                         {"true", true, false},
                                         {"FALSE", false, false},
                                         {"false", false, false},
                                         {"", true, true},
                                         {"maybe", true, true}}) {
    // A new capture for each case makes the error count start from 0, so one garbled flag does not
    // count towards the next case.
    testsupport::LogCapture logs;
    auto a = std::make_shared<model::SecurityAttachPolicyInfo>();
    a->PolicyID = "P";
    a->ServiceID = "S";
    a->Enabled = c.enabled;
    // Each round files the same pair P and S, so the table holds a single entry whose flag is the
    // one just decided.
    processSecurityAttachPolicy(ctx_, a);
    EXPECT_THAT(stores_.Attachments.Policies("S").Enforcing, ElementsAre(c.enforcing))
        << '"' << c.enabled << '"';
    EXPECT_EQ(logs.Count("PCTRL invalid TRUE/FALSE value", base::log::Level::kError),
              c.logged ? 1u : 0u)
        << '"' << c.enabled << '"';
  }
}

TEST_F(AttachDecisionTest, PermissiveSwitchTouchesOnlyEnforcingAttachments) {
  stores_.Attachments.Insert("P1", 1, "S1", true);
  stores_.Attachments.Insert("P2", 1, "S2", false);
  SetAllPoliciesToPermissive(ctx_);
  for (const auto& a : stores_.Attachments.AllAttachments()) EXPECT_FALSE(a.Enabled);
  // The switch must rewrite P1 in place and leave P2 filed, so the count stays at 2.
  EXPECT_EQ(stores_.Attachments.AllAttachments().size(), 2u);

  // Capture starts after the first switch. By now no attachment is enforcing, so the second call
  // must not process any record, and the count is 0.
  testsupport::LogCapture logs;
  SetAllPoliciesToPermissive(ctx_);
  EXPECT_EQ(logs.Count("PCTRL processing attach policy"), 0u);
}

}  // namespace
}  // namespace tollgate::stavik
