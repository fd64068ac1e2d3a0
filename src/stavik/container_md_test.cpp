/*
 * Runs handleContainerMDs against a rig whose directory returns preset server requests, then
 * checks what was sent, which events came out and what was logged. SetUp prepares one container,
 * one attached policy and one role; each test then calls handle with the flag it needs. A last
 * test covers the text form of the flag itself.
 */
#include "stavik/container_md.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stavik/roles_testing.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::stavik::container_md_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LabelRole;
using testing::Role;
using testsupport::RunTask;

class ContainerMDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.dir.Add("c1", {{"app", "web"}});
    // c1 is in the directory and "gone" is not, so the second request is sent but its container
    // lookup fails.
    rig_.dir.md_requests = {{"c1", "svc-1", "svc", "CSR-1", "KEY-1"},
                            {"gone", "svc-1", "svc", "CSR-2", "KEY-2"}};
    attachments_.Insert("p1", 7, "svc-1", true);
    ASSERT_TRUE(
        RunTask(rig_.roles.ProcessSecurityRole(Role("r-web", LabelRole("web", "web")), false))
            .has_value());
    rig_.Events();
  }

  void handle(EmitEventsFlag flag) {
    auto md = std::make_shared<model::ContainerMDInfo>();
    md->ContainerID = "c1";
    RunTask(handleContainerMDs(deps_, {md}, flag));
  }

  testing::RoleRig rig_;
  model::AttachPolicyMapInfo attachments_;
  // Holds references into the two members above, so it is declared after them.
  ContainerMDDeps deps_{rig_.dir, rig_.requests, attachments_, rig_.events, rig_.roles};
};

TEST_F(ContainerMDTest, ServerRequestsGoFirstThenPoliciesAndRoles) {
  testsupport::LogCapture capture;
  handle(EmitEventsFlag::kEnabled);

  EXPECT_EQ(rig_.dir.mds_seen.size(), 1u);
  // Both server requests, then the client request of c1's role assignment.
  ASSERT_EQ(rig_.sent.size(), 3u);
  // Requests leave in list order, and the first one is filed under ID "0".
  EXPECT_EQ(rig_.sent[0]->ReqPEM, "CSR-1");
  EXPECT_EQ(rig_.sent[1]->ReqPEM, "CSR-2");
  EXPECT_EQ(rig_.csrs.ServerInfo("0")->container_id, "c1");
  EXPECT_EQ(rig_.Events(), (std::vector<std::string>{"policy affix p1 c1", "role affix c1"}));
  EXPECT_EQ(capture.Count("PCTRL container ID=c1 is service ID=svc-1 attached to policy ID=p1 "
                          "enforcing mode=true"),
            1u);
  EXPECT_EQ(capture.Count("PCTRL no match for container ID=gone"), 1u);
}

// The flag guards only the policy event; roles are assigned either way, hence the same three
// requests.
TEST_F(ContainerMDTest, WithEventsDisabledOnlyThePolicyAnnouncementIsLeftOut) {
  handle(EmitEventsFlag::kDisabled);
  EXPECT_EQ(rig_.sent.size(), 3u);
  EXPECT_THAT(rig_.Events(), ElementsAre("role affix c1"));
}

// One metadata record is still passed in, but an empty request list leaves both loops with nothing
// to do.
TEST_F(ContainerMDTest, NothingFiledMeansNothingRequested) {
  rig_.dir.md_requests.clear();
  handle(EmitEventsFlag::kEnabled);
  EXPECT_THAT(rig_.sent, IsEmpty());
  EXPECT_THAT(rig_.Events(), IsEmpty());
}

TEST(EmitEventsFlagTest, PrintsItsValue) {
  EXPECT_EQ(String(EmitEventsFlag::kDisabled), "disabled");
  EXPECT_EQ(String(EmitEventsFlag::kEnabled), "enabled");
  // A value outside the enum prints as its number.
  EXPECT_EQ(String(static_cast<EmitEventsFlag>(5)), "illegal value 5");
}

}  // namespace
}  // namespace tollgate::stavik::container_md_test
