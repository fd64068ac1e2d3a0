/*
 * Checks version parsing, namespace reading and start-up against given identities and throwaway
 * directories laid out like /proc, and runs the topology task on an io_context of its own. For the
 * task tests the fixture supplies the queues and an exit callback that records the status and
 * stops the loop, so a watchdog exit can be observed without ending the test process. An
 * undisturbed run ends when the control queue is closed, since that makes the task return.
 */
#include "topology/topology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "support/log_capture.h"

namespace tollgate::topology {
namespace {

using namespace std::chrono_literals;

TEST(KernelVersionTest, TakesTheFirstThreeNumbers) {
  struct Case {
    const char* release;
    std::optional<std::array<int, 3>> want;
  } cases[] = {
      {"5.15.0-91-generic", std::array{5, 15, 0}},
      {"6.1.0-18-amd64", std::array{6, 1, 0}},
      {"4.9", std::nullopt},
      {"99999999999.1.2", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.release);
    auto v = ParseKernelVersion(tc.release);
    // Has to stop the test on a mismatch, as *tc.want is read below whenever `v` holds a value.
    ASSERT_EQ(v.has_value(), tc.want.has_value());
    if (v) {
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ((std::array{v->major, v->minor, v->patch}), *tc.want);
    }
  }
}

TEST(TgidNamespacesTest, ReadsUntilTheFirstMissingEntry) {
  auto self = TgidNamespaces(getpid());
  EXPECT_TRUE(self.status.has_value());
  EXPECT_NE(self.tuple.Net_ns, 0u);

  // The process id in the name keeps test processes that run at the same time out of each other's
  // directories.
  auto root = std::filesystem::temp_directory_path() / ("topo-ns-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "9" / "ns");
  // A plain file will do, since only its inode number is read. With no net entry beside it the
  // second stat fails, so the pid id is set and the net id stays zero.
  std::ofstream(root / "9" / "ns" / "pid") << "x";
  auto partial = TgidNamespaces(9, root.string());
  EXPECT_FALSE(partial.status.has_value());
  EXPECT_EQ(partial.errno_value, ENOENT);
  EXPECT_NE(partial.tuple.Pid_ns, 0u);
  EXPECT_EQ(partial.tuple.Net_ns, 0u);
  std::filesystem::remove_all(root);
}

TEST(TopoInitTest, ReleasesAndInitNamespaces) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("topo-init-" + std::to_string(getpid()));
  enum Fixture { kReadable, kMissing, kUnreadable };
  auto make = [&](Fixture f) {
    // Each case starts from an empty tree, so no entry of the case before can satisfy a stat.
    fs::remove_all(root);
    fs::create_directories(root / "1" / "ns");
    if (f == kMissing) return;
    for (const char* n : {"pid", "net", "ipc", "uts"}) {
      // stat on a link that points to itself fails with ELOOP, which TopoInitWith does not forgive
      // as it does ENOENT.
      if (f == kUnreadable) {
        // A link that never resolves: any error but a missing file.
        fs::create_symlink(root / "1" / "ns" / n, root / "1" / "ns" / n);
      } else {
        std::ofstream(root / "1" / "ns" / n) << n;
      }
    }
  };
  // An empty `exit` means that start-up carries on. The last `logged` text stops where the
  // system's own message begins.
  struct Case {
    const char* release;
    Fixture fixture;
    std::optional<int> exit;
    const char* logged;
  } cases[] = {
      {"5.15.0-91-generic", kReadable, std::nullopt, "kernel version 5.15.0"},
      {"4.9", kReadable, 1, "failed to parse kernel version"},
      {"6.1.0", kMissing, std::nullopt, "ignoring namespaces for this kernel version"},
      {"6.1.0", kUnreadable, 1, "failed to determine init namespaces from /proc/1/ns/*: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.release);
    make(tc.fixture);
    testsupport::LogCapture capture;
    KernelIdentity id{"Linux", "h1", tc.release, "#1", "x86_64", "(none)"};
    EXPECT_EQ(TopoInitWith(id, root.string()), tc.exit);
    EXPECT_EQ(capture.Count(tc.logged), 1u);
    // The first case left real ids in the process-wide tuple and the second returned before
    // reaching it, so zeros here show that they were replaced.
    if (tc.fixture == kMissing) {
      EXPECT_EQ(InitNSTuple(), NamespaceTuple{});
    }
    if (tc.fixture == kReadable && !tc.exit) {
      EXPECT_NE(InitNSTuple().Net_ns, 0u);
    }
  }
  testsupport::LogCapture capture;
  EXPECT_EQ(TopoInitWith(base::Fail("no uname"), root.string()), 1);
  EXPECT_EQ(capture.Count("failed to determine UTS info"), 1u);
  fs::remove_all(root);
  // Leave the process's view as TopoInit gives it to the other tests.
  TopoInitWith(KernelIdentity{"Linux", "h1", "6.1.0", "#1", "x86_64", ""}, "/proc");
}

class TopologyTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Initialize(nullptr, nullptr); }

  TopologyOptions options() {
    TopologyOptions o;
    o.containers = &dir_;
    o.stavik_msgs = &msgs_;
    o.hostname = "h1";
    o.exit = [this](int status) {
      exits_.push_back(status);
      // Makes io_.run() return although the topology task is still suspended where it stalled.
      io_.stop();
    };
    return o;
  }

  // Runs the task with the words put on the control queue, then closes it.
  void run(std::vector<std::string> words, TopologyOptions o) {
    base::Spawn(io_.get_executor(), "topology",
                topology(&status_, &control_, &links_, std::move(o)));
    base::Spawn(io_.get_executor(), "words", [this, words]() -> base::Task<void> {
      for (const auto& w : words) {
        std::string word = w;
        co_await control_.Send(std::move(word));
      }
      // Closed only after the last Send has completed, so the close cannot overtake a word.
      control_.Close();
    });
    io_.run();  // until the task has ended (or an exit stopped it)
  }

  NamespaceContainerMap dir_{ContainerMapOptions{.host_facts = []() -> base::Result<HostFacts> {
    return HostFacts{"h1", {"10.0.0.1"}, {}};
  }}};
  // Room for ten, so resync requests can be filed although run() starts no reader for them.
  base::Queue<model::MessagePtr> msgs_{10};
  base::Queue<std::string> status_;
  base::Queue<std::string> control_;
  base::Queue<LinkBatch> links_;
  // Declared after the directory and the queues and so destroyed before them, along with any
  // pending work that still refers to them.
  boost::asio::io_context io_;
  std::vector<int> exits_;
};

TEST_F(TopologyTaskTest, ResyncBecomesAResyncRequestAndOtherWordsAreLogged) {
  testsupport::LogCapture capture;
  // The comparison is case-sensitive: of these three words two become requests and the lower-case
  // one is only logged.
  run({"Resync", "resync", "Resync"}, options());
  ASSERT_EQ(msgs_.size(), 2u);
  EXPECT_EQ((*msgs_.TryReceive())->MsgType, "ResyncRequest");
  EXPECT_EQ(capture.Count("unknown command=resync on topology control channel"), 1u);
  EXPECT_EQ(capture.Count("entered topology"), 1u);
  EXPECT_FALSE(dir_.TollgateContainerID().empty());
  EXPECT_TRUE(exits_.empty());
}

TEST_F(TopologyTaskTest, AMissingQueueEndsTheTaskAtOnce) {
  testsupport::LogCapture capture;
  base::Spawn(io_.get_executor(), "topology", topology(&status_, nullptr, &links_, options()));
  io_.run();
  // The task checks its queues before it logs this line, so a count of zero shows that it returned
  // at the check.
  EXPECT_EQ(capture.Count("entered topology"), 0u);
}

TEST_F(TopologyTaskTest, APassThatStallsEndsTheProcess) {
  // The only slot is taken by the KeepAlive, so the resync request cannot be sent and its pass
  // never acknowledges; the watchdog then fires after 100 ms.
  base::Queue<model::MessagePtr> full{1};
  ASSERT_TRUE(full.TrySend(model::NewMessage("KeepAlive")));
  auto o = options();
  o.stavik_msgs = &full;
  o.watchdog_limit = 100ms;
  testsupport::LogCapture capture;
  run({"Resync"}, std::move(o));
  EXPECT_THAT(exits_, ::testing::ElementsAre(1));
  EXPECT_EQ(capture.Count("topology watchdog fired! exiting tollgate"), 1u);
  // The stalled send waits in the queue, not in the io_context: let it end so that its frame
  // is freed.
  full.Close();
  // After stop() an io_context returns from run() at once until it is restarted.
  io_.restart();
  io_.run();
}

TEST_F(TopologyTaskTest, CollectorsRunOnTheirPeriodsAfterTheServiceEndpointsAreMade) {
  LinkMap links;
  LinkCertMap link_certs;
  model::role::Records roles;
  model::CertMap certs;
  // Only the link collector comes due during the test, every 20 ms; the other two have periods of
  // an hour.
  Collectors gc{CollectorDeps{.containers = dir_,
                              .links = links,
                              .link_certs = link_certs,
                              .stavik_msgs = msgs_,
                              .roles = roles,
                              .certs = certs},
                CollectorPeriods{.links = 20ms, .processes = 1h, .host_ports = 1h}};
  auto l = std::make_shared<model::LinksInfo>();
  l->LinkID = "0000000000000001";
  links.Add(1, l);
  std::vector<std::string> order;
  auto o = options();
  o.collectors = &gc;
  o.create_service_endpoints = [&]() -> base::Task<void> {
    // The agent's container ID is still empty if this hook runs first; "too late" would mean that
    // the container was made before it.
    order.push_back(dir_.TollgateContainerID().empty() ? "endpoints" : "too late");
    co_return;
  };
  // Spawned directly, because run() without words would close the control queue before the first
  // link period had passed.
  base::Spawn(io_.get_executor(), "topology", topology(&status_, &control_, &links_, std::move(o)));
  // Waits for the discard (the second collection after filing), then ends the loop.
  std::vector<std::string> types;
  base::Spawn(io_.get_executor(), "reader", [&]() -> base::Task<void> {
    while (auto m = co_await msgs_.Receive()) {
      types.push_back((*m)->MsgType);
      if ((*m)->MsgType == "DiscardLinks") break;
    }
    control_.Close();
  });
  io_.run();
  EXPECT_THAT(order, ::testing::ElementsAre("endpoints"));
  EXPECT_THAT(types, ::testing::ElementsAre("DiscardLinks"));
  EXPECT_FALSE(links.Exists(1));
}

}  // namespace
}  // namespace tollgate::topology
