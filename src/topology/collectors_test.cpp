/*
 * Runs the collectors by hand on a private io_context and checks what they remove and report. The
 * fixture feeds them real link, container, role and certificate maps, while the proxy and report
 * calls are replaced by functions that append a line of text to calls_. Removed links are read
 * back from the message queue with discards(). A test typically files some state, calls run() once
 * for each collection pass, then compares the maps, the queue, calls_ and the captured log.
 */
#include "topology/collectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "support/log_capture.h"
#include "topology/topology.h"

namespace tollgate::topology {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The ID is padded to sixteen hex digits, so link(1, 7) reads "0000000000000001", the form the
// tests expect in a DiscardLinks message.
LinkPtr link(uint64_t id, int32_t tgid) {
  auto l = std::make_shared<model::LinksInfo>();
  l->LinkID = fmt::format("{:016x}", id);
  l->SrcID = "client";
  l->DestID = "c1";
  l->Tgid = tgid;
  return l;
}

class CollectorsTest : public ::testing::Test {
 protected:
  // With null queues HostInfo sees no address signals, so the fixed host facts are served from the
  // cache between passes.
  void SetUp() override { dir_.Initialize(nullptr, nullptr); }

  // Returns once the io_context has no work left. A finished run leaves the context stopped, so
  // restart() must come before the next run() or the new task would not execute.
  void run(base::Task<void> task) {
    base::Spawn(io_.get_executor(), "collector", std::move(task));
    io_.restart();
    io_.run();
  }

  // Empties the queue, dropping other message types, so a call sees just what was sent since the
  // previous one.
  std::vector<std::vector<std::string>> discards() {
    std::vector<std::vector<std::string>> out;
    while (auto m = msgs_.TryReceive()) {
      if ((*m)->MsgType == "DiscardLinks") out.push_back((*m)->DiscardLinks);
    }
    return out;
  }

  // Each seam notes its own name and the container ID, which lets a test check which proxy was
  // called, for whom and in what order.
  ProxySeams recordingSeams() {
    auto seam = [this](std::string what) {
      return [this, what](model::ContainerEventsInfo c) -> base::Task<void> {
        calls_.push_back(what + " " + c.ContainerID);
        co_return;
      };
    };
    return {seam("client delete"), seam("server delete"), seam("server update")};
  }

  // Declared ahead of dir_, which keeps its address, so it is built earlier and destroyed later.
  TgidMap supers_;
  NamespaceContainerMap dir_{ContainerMapOptions{.host_facts = []() -> base::Result<HostFacts> {
                                                   return HostFacts{"h1", {"10.0.0.1"}, {}};
                                                 },
                                                 .supers = &supers_}};
  LinkMap links_;
  LinkCertMap link_certs_;
  base::Queue<model::MessagePtr> msgs_{100};
  model::role::Records roles_;
  model::CertMap certs_;
  std::vector<std::string> calls_;
  // Declared after the maps, queue and call list it works on, so those exist before it is built
  // and outlast it. The host namespace is the init one, matching containers filed with
  // InitNSTuple().
  Collectors gc_{CollectorDeps{.containers = dir_,
                               .links = links_,
                               .link_certs = link_certs_,
                               .stavik_msgs = msgs_,
                               .roles = roles_,
                               .certs = certs_,
                               .proxy = recordingSeams(),
                               .send_container = [this](EventPtr e) -> base::Task<void> {
                                 calls_.push_back("report " + e->ContainerID + " " + e->Action);
                                 co_return;
                               },
                               .host_only = true,
                               .host_net_ns = [] { return InitNSTuple().Net_ns; }}};
  boost::asio::io_context io_;
};

TEST_F(CollectorsTest, ALinkGoesAtTheSecondPassAfterFilingWithOneDiscardPerPass) {
  links_.Add(1, link(1, 7));
  links_.Add(2, link(2, 7));
  // Gives link 1 a certificate, so that the empty map checked after the second pass shows it was
  // removed along with its link.
  link_certs_.UpdateLinkCert(1, std::make_shared<model::TLSInfo>());
  run(gc_.gcLinksPeriodic());
  EXPECT_TRUE(discards().empty());
  EXPECT_TRUE(links_.Exists(1));

  links_.Add(3, link(3, 7));  // filed between the passes: survives the next one
  testsupport::LogCapture capture;
  run(gc_.gcLinksPeriodic());
  auto got = discards();
  // Two links removed in one pass share a single message; their order inside it is left open.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::UnorderedElementsAre("0000000000000001", "0000000000000002"));
  EXPECT_EQ(capture.Count("garbage collect link "), 2u);
  EXPECT_FALSE(links_.Exists(1));
  EXPECT_TRUE(links_.Exists(3));
  EXPECT_TRUE(link_certs_.GetAll().empty());

  run(gc_.gcLinksPeriodic());
  EXPECT_THAT(discards(), ElementsAre(ElementsAre("0000000000000003")));

  // Links that vanished before removal are warned about and not reported.
  testsupport::LogCapture vanished;
  run(gc_.gcLinksCommon({8, 9}));
  EXPECT_EQ(vanished.Count("failed to find link 8"), 1u);
  EXPECT_TRUE(discards().empty());
}

// A queue with one place, already taken, makes the first run wait in the middle of its work, which
// is how the overlap is produced without timing.
TEST_F(CollectorsTest, ARunStillBusySkipsTheNextTick) {
  base::Queue<model::MessagePtr> full{1};
  ASSERT_TRUE(full.TrySend(model::NewMessage("KeepAlive")));
  Collectors gc{CollectorDeps{.containers = dir_,
                              .links = links_,
                              .link_certs = link_certs_,
                              .stavik_msgs = full,
                              .roles = roles_,
                              .certs = certs_}};
  // Clearing the active mark below makes this link collectable on the first run, where a freshly
  // added link would need a second one.
  links_.Add(1, link(1, 7));
  (void)links_.ClearActive(1);
  testsupport::LogCapture capture;
  gc.StartLinks(io_.get_executor());
  io_.poll();  // the run now waits on the full queue
  gc.StartLinks(io_.get_executor());
  EXPECT_EQ(capture.Count("periodic link garbage collection still running, skipping this tick"),
            1u);
  // The shorter text is also contained in the skip message, so that line is counted here too.
  EXPECT_EQ(capture.Count("periodic link garbage collection"), 2u);  // one run, one skip line

  // Taking out the filler message frees the only place, so the waiting run can send its discard
  // and finish.
  full.TryReceive();
  io_.run();
  EXPECT_EQ((*full.TryReceive())->MsgType, "DiscardLinks");
  gc.StartLinks(io_.get_executor());  // free again
  io_.restart();
  io_.run();
  EXPECT_EQ(capture.Count("skipping this tick"), 1u);
}

TEST_F(CollectorsTest, AnExitedProcessLosesItsLinksAndItsContainer) {
  // A real child process is needed because the collector decides by whether the process still
  // exists. The child just sleeps until killed, and _exit would leave it without running the test
  // program's exit handlers.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  auto tuple = TgidNamespaces(child);
  auto made = NewProcessContainer(&dir_, child, tuple.tuple);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string id = (*made)->ID();
  // Three links belong to the child and link 4 to another tgid, which must survive the collection.
  for (uint64_t l : {1, 2, 3}) links_.Add(l, link(l, child));
  links_.Add(4, link(4, 7));
  model::role::Info role;
  role.Metadata.Name = "r1";
  ASSERT_TRUE(roles_.AddInfo(role, "role-1", 1).has_value());
  roles_.AddRole("r1", id);
  roles_.AddRole("r1", "other");
  certs_.AddClientContainer(id, "client-cert", "client-key");
  certs_.AddServerContainer(id, "server-cert", "server-key", "svc-1", "web");

  run(gc_.gcProcessContainers());  // alive: nothing happens
  EXPECT_TRUE(calls_.empty());
  EXPECT_THAT(roles_.Containers("r1"), UnorderedElementsAre(id, "other"));

  kill(child, SIGKILL);
  // Reaping matters: a killed child that has not been waited for stays a zombie and keeps its
  // entry in /proc.
  waitpid(child, nullptr, 0);
  run(gc_.gcProcessContainers());
  auto got = discards();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 3u);
  EXPECT_TRUE(links_.Exists(4));
  EXPECT_FALSE(dir_.Lookup(id));
  // The order is part of the check: both proxies drop the container before its STOP event is
  // reported.
  EXPECT_THAT(calls_,
              ElementsAre("client delete " + id, "server delete " + id, "report " + id + " STOP"));
  // Its roles and certificates go with it; other containers keep theirs.
  EXPECT_TRUE(roles_.Roles(id).names.empty());
  EXPECT_THAT(roles_.Containers("r1"), ElementsAre("other"));
  EXPECT_FALSE(certs_.ClientInfo(id).has_value());
  EXPECT_FALSE(certs_.ServerInfo(id).has_value());

  calls_.clear();
  run(gc_.gcProcessContainers());  // forgotten: collected once
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CollectorsTest, OnlyContainersWithThirtyPortKeysArePruned) {
  // Builds a container with the given number of port keys and one binding for each: 30 keys give
  // "8000/tcp" to "8029/tcp".
  auto container = [&](const std::string& id, int keys) {
    auto e = std::make_shared<model::ContainerEventsInfo>();
    e->ContainerID = id;
    for (int k = 0; k < keys; ++k) {
      e->PortMap[fmt::format("{}/tcp", 8000 + k)] = {{"0.0.0.0", std::to_string(8000 + k)}};
    }
    return ContainerEventsInfo::New(e, ContainerType::kProcess);
  };
  ASSERT_TRUE(dir_.AddProcessContainer(900001, InitNSTuple(), container("p29", 29)).has_value());
  ASSERT_TRUE(dir_.AddProcessContainer(900002, InitNSTuple(), container("p30", 30)).has_value());
  testsupport::LogCapture capture;
  run(gc_.gcHostPortBindings());
  EXPECT_EQ(dir_.Lookup("p29")->PortMapKeys(), 29u);
  // No binding is counted as in use, so the keys lose their bindings and disappear with them.
  EXPECT_EQ(dir_.Lookup("p30")->PortMapKeys(), 0u);
  EXPECT_EQ(capture.Count("prune host modified container ID=p30 to 0 host port bindings"), 1u);
  EXPECT_EQ(capture.Count("prune host considering container ID=p29"), 0u);
  // The record was built without an Action, hence the trailing space in the report line.
  EXPECT_THAT(calls_, ElementsAre("server update p30", "report p30 "));
}

}  // namespace
}  // namespace tollgate::topology
