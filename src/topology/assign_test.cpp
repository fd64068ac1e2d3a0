/*
 * Runs the service assignment against a real container map, with a double for the matcher and
 * lambdas that record each callback. The tests drive AssignService to completion through RunTask,
 * then compare the recorded reports, metadata, flags and proxy deletions. Between them they cover
 * an endpoint with its own service, a process that gains and loses a match, and a process with no
 * name at all.
 */
#include "topology/assign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/run_task.h"

namespace tollgate::topology {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::RunTask;

// Claims the containers it was told about.
class MatcherDouble : public ContainerMatcher {
 public:
  base::Result<std::shared_ptr<const model::service::Info>> ContainerMatches(
      const std::string& id) const override {
    auto it = claims.find(id);
    if (it == claims.end()) return base::Fail("no match");
    return it->second;
  }
  std::map<std::string, std::shared_ptr<const model::service::Info>> claims;
};

// The recording vectors start empty for each test, as gtest builds a new fixture every time.
// matcher_ and dir_ are declared before assign_, which keeps references to both, so they are
// constructed first and destroyed last.
class AssignTest : public ::testing::Test {
 protected:
  AssignTest()
      : dir_(ContainerMapOptions{.host_facts = [] {
          // Fixed host facts keep the map independent of the machine the test runs on.
          return base::Result<HostFacts>(HostFacts{"h1", {"10.1.2.3"}, {}});
        }}),
        assign_(ServiceAssignment::Deps{
            dir_, matcher_,
            [this](EventPtr e) -> base::Task<void> {
              reported_.push_back(e->ContainerID);
              co_return;
            },
            [this](std::vector<std::shared_ptr<model::ContainerMDInfo>> mds,
                   EmitEventsFlag flag) -> base::Task<void> {
              for (auto& m : mds) handed_.push_back(*m);
              flags_.push_back(flag);
              co_return;
            },
            [this](model::ContainerEventsInfo c) -> base::Task<void> {
              proxy_deleted_.push_back(c.ContainerID);
              co_return;
            }}) {
    dir_.Initialize(nullptr, nullptr);
    dir_.SetClusterName("c1");
  }

  // Files a process container and returns it. The process number is 5000 plus the count of records
  // already in the map, so containers added one after another get different numbers: 5000 in an
  // empty map, then 5001 once one record is there.
  ContainerPtr process(const std::string& id, std::map<std::string, std::string> labels = {}) {
    auto e = std::make_shared<model::ContainerEventsInfo>();
    e->ContainerID = id;
    e->ContainerName = "name-" + id;
    e->Labels = std::move(labels);
    auto c = ContainerEventsInfo::New(e, ContainerType::kProcess);
    EXPECT_TRUE(dir_.AddProcessContainer(static_cast<int32_t>(5000 + dir_.AllRecords().size()),
                                         {}, c)
                    .has_value());
    return c;
  }

  static std::shared_ptr<model::service::Info> service(const std::string& name) {
    auto s = std::make_shared<model::service::Info>();
    s->Metadata.Name = name;
    s->Spec.CertSettings.DNSNames = {name + ".example"};
    return s;
  }

  MatcherDouble matcher_;
  NamespaceContainerMap dir_;
  ServiceAssignment assign_;
  std::vector<std::string> reported_;
  std::vector<model::ContainerMDInfo> handed_;
  std::vector<EmitEventsFlag> flags_;
  std::vector<std::string> proxy_deleted_;
};

// No claim is set in the matcher, so the name "web" can only come from the endpoint's own service.
// Both runs hand over metadata, but only the first reports to Stavik, since the second finds the
// labels already in place.
TEST_F(AssignTest, AnEndpointTakesItsServiceAndReportsChangedLabelsOnce) {
  auto ep = NewServiceEndpointContainer(&dir_, service("web"));
  ASSERT_TRUE(ep.has_value());
  testsupport::LogCapture logs;
  RunTask(assign_.AssignService(*ep, EmitEventsFlag::kEnabled));
  RunTask(assign_.AssignService(*ep, EmitEventsFlag::kDisabled));
  EXPECT_EQ((*ep)->GetLabel(std::string(kServiceNameLabel)), "web");
  EXPECT_THAT(reported_, ElementsAre((*ep)->ID()));  // the second run changed nothing
  ASSERT_EQ(handed_.size(), 2u);
  EXPECT_EQ(handed_[0].ContainerID, (*ep)->ID());
  EXPECT_EQ(handed_[0].ContainerName, "Service web");
  EXPECT_EQ(handed_[0].ServiceName, "web");
  EXPECT_THAT(handed_[0].DNSNames, ElementsAre("web.example"));
  EXPECT_THAT(flags_, ElementsAre(EmitEventsFlag::kEnabled, EmitEventsFlag::kDisabled));
  // Two runs log the name, but the second prints "disabled", which leaves one line with "enabled".
  EXPECT_EQ(logs.Count("is service name=web with emit events=enabled"), 1u);
}

// Starts with a label of its own to show that a match overrides it without losing it.
TEST_F(AssignTest, AMatchedProcessGetsTheServiceAndLosesItWhenNoLongerClaimed) {
  auto c = process("p1", {{std::string(kServiceNameLabel), "from-env"}});
  matcher_.claims["p1"] = service("web");
  RunTask(assign_.AssignService(c, EmitEventsFlag::kEnabled));
  EXPECT_EQ(c->ServiceInfo()->Metadata.Name, "web");
  EXPECT_EQ(c->GetLabel(std::string(kServiceNameLabel)), "web");
  EXPECT_THAT(reported_, ElementsAre("p1"));

  // Unclaimed: the label goes back to the environment's and that change is reported too.
  matcher_.claims.clear();
  RunTask(assign_.AssignService(c, EmitEventsFlag::kEnabled));
  EXPECT_EQ(c->ServiceInfo(), nullptr);
  EXPECT_EQ(c->GetLabel(std::string(kServiceNameLabel)), "from-env");
  EXPECT_THAT(reported_, ElementsAre("p1", "p1"));
  ASSERT_EQ(handed_.size(), 2u);
  EXPECT_EQ(handed_[1].ServiceName, "from-env");
  // The DNS names came from the service, so they go with it, while the restored label still
  // supplies a name and keeps the proxy entry from being dropped.
  EXPECT_THAT(handed_[1].DNSNames, IsEmpty());
  EXPECT_THAT(proxy_deleted_, IsEmpty());
}

// With no claim and no label there is nothing to restore, so no report goes out and the metadata
// callback is not reached; dropping the server entry is the one callback made.
TEST_F(AssignTest, NoMatchAndNoServiceNameDropsTheServerEntry) {
  auto c = process("p2");
  testsupport::LogCapture logs;
  RunTask(assign_.AssignService(c, EmitEventsFlag::kEnabled));
  EXPECT_THAT(handed_, IsEmpty());
  EXPECT_THAT(reported_, IsEmpty());
  EXPECT_THAT(proxy_deleted_, ElementsAre("p2"));
  // The removal is logged on every failed lookup, even though this container had no service
  // attached.
  EXPECT_EQ(logs.Count("deleted service info for container ID=p2"), 1u);
  EXPECT_EQ(logs.Count("is service name="), 0u);
}

TEST_F(AssignTest, TheFlagPrintsItsName) {
  EXPECT_EQ(String(EmitEventsFlag::kEnabled), "enabled");
  EXPECT_EQ(String(EmitEventsFlag::kDisabled), "disabled");
  // A value outside the enum must print its number rather than pass for one of the two names.
  EXPECT_EQ(String(static_cast<EmitEventsFlag>(2)), "illegal value 2");
}

}  // namespace
}  // namespace tollgate::topology
