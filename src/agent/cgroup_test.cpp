/*
 * Exercises the CPU cap on a temporary plain directory, so no real cgroup mount is needed. The
 * fixture builds options that point at that directory, with a fixed CPU count and a made-up
 * process ID. The tests pass them to setupCgroup or CreateOzkCgroup and check the files written,
 * the returned status and the captured log lines. The mount table tests use small tables written
 * into the same directory.
 */
#include "agent/cgroup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;

// A stand-in for the cpu hierarchy: a plain directory.
class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes that run side by side apart. Clearing the
    // path first removes what an aborted run with the same ID may have left.
    root_ = fs::temp_directory_path() / fmt::format("cgroup_cpu_{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  CgroupOptions Options(int64_t limit, int cpus) const {
    CgroupOptions o;
    o.cpu_limit = limit;
    o.root = root_.string();
    // A fixed count makes the expected quotas independent of the machine's CPUs.
    o.num_cpus = [cpus] { return cpus; };
    // Just a number to find again in a plain file; no such process has to exist.
    o.pid = 4242;
    return o;
  }
  // A missing file reads as an empty string, so a comparison with the expected text fails instead
  // of the read.
  std::string Read(const std::string& name) const {
    std::ifstream in(root_ / "ozk" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
};

// Quotas follow limit * cpus * 1000000 / 100: 25 percent of 8 CPUs and 50 percent of 4 both give
// 2000000, and 1 percent of one CPU gives 10000. The directory is kept between cases, so later
// ones also go through the removal of a leftover.
TEST_F(CgroupTest, LimitBecomesPeriodAndQuotaAndTheProcessMovesIn) {
  struct Case {
    int64_t limit;
    int cpus;
    std::string quota;
  };
  for (const Case& tc : {Case{25, 8, "2000000"}, Case{50, 4, "2000000"}, Case{1, 1, "10000"},
                         Case{33, 3, "990000"}}) {
    LogCapture logs;
    ::testing::internal::CaptureStdout();
    CgroupSetup r = setupCgroup(Options(tc.limit, tc.cpus));
    std::string out = ::testing::internal::GetCapturedStdout();
    // Holds for the first case too, where no leftover is found: the load error is replaced by the
    // result of adding the process.
    ASSERT_TRUE(r.status) << r.status.error().message();
    ASSERT_TRUE(r.cgroup);
    // The console logger may write to standard output too.
    EXPECT_NE(("\n" + out).find("\nperiod: 1000000 , quota " + tc.quota + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(Read("cpu.cfs_period_us"), "1000000");
    EXPECT_EQ(Read("cpu.cfs_quota_us"), tc.quota);
    EXPECT_EQ(Read("cgroup.procs"), "4242");
    EXPECT_EQ(fs::status(root_ / "ozk").permissions(), fs::perms(0755));
    auto lines = logs.Lines();
    EXPECT_TRUE(LogCapture::Has(lines, fmt::format("INFO created ozk CPU cgroup with per-CPU usage "
                                                   "limit={} percent",
                                                   tc.limit)));
    EXPECT_TRUE(LogCapture::Has(lines, "INFO added tollgate to ozk CPU cgroup"));
  }
  // Every run but the first found and removed the previous run's cgroup.
  EXPECT_TRUE(fs::exists(root_ / "ozk"));
}

TEST_F(CgroupTest, LeftoverIsRemovedEvenWhenNoCapIsWanted) {
  // Makes the leftover directly, without adding a process, so there is no cgroup.procs file to
  // empty when it is deleted.
  ASSERT_TRUE(CreateOzkCgroup(50, Options(50, 2)));
  LogCapture logs;
  CgroupSetup r = setupCgroup(Options(100, 2));
  // The early return for 100 percent passes on the status of the deletion, which succeeded.
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(fs::exists(root_ / "ozk"));
  auto lines = logs.Lines();
  EXPECT_TRUE(LogCapture::Has(lines, "INFO deleted old ozk cgroup from previous run"));
  EXPECT_TRUE(
      LogCapture::Has(lines, "INFO CPU Limit is 100 percent, so not setting up a CPU cgroup"));
}

TEST_F(CgroupTest, InvalidLimits) {
  // Both values are stopped by setupCgroup itself, before CreateOzkCgroup is called.
  for (int64_t limit : {0, 150}) {
    LogCapture logs;
    CgroupSetup r = setupCgroup(Options(limit, 4));
    EXPECT_FALSE(r.cgroup);
    EXPECT_FALSE(fs::exists(root_ / "ozk"));
    EXPECT_TRUE(
        LogCapture::Has(logs.Lines(), fmt::format("EROR invalid value {} for CPU limit", limit)));
  }

  LogCapture logs;
  // A negative limit gets past setupCgroup's own test, so the message expected here comes from
  // CreateOzkCgroup.
  CgroupSetup r = setupCgroup(Options(-5, 4));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "invalid cpuLimit -5 < 0 percent");
  EXPECT_FALSE(fs::exists(root_ / "ozk"));
  EXPECT_TRUE(LogCapture::Has(
      logs.Lines(),
      "EROR failed to setup CPU cgroup for tollgate: invalid cpuLimit -5 < 0 percent"));

  // setupCgroup stops values above 100 earlier, so the upper bound in CreateOzkCgroup has to be
  // tested by a direct call.
  auto high = CreateOzkCgroup(101, Options(101, 4));
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().message(), "invalid cpuLimit 101 > 100 percent");
}

TEST_F(CgroupTest, WithoutTheCpuControllerTheAgentRunsUncapped) {
  // Neither line qualifies: the first has type cgroup2, the second is version 1 but lacks the cpu
  // option.
  std::ofstream(root_ / "mounts") << "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0\n"
                                     "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n";
  CgroupOptions o = Options(50, 2);
  // An empty root makes HierarchyRoot consult the mount table. It does so twice, for the load and
  // for the creation, hence one warning and one error in the log.
  o.root.clear();
  o.mount_table = (root_ / "mounts").string();
  LogCapture logs;
  CgroupSetup r = setupCgroup(o);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "no CPU subsystem");
  auto lines = logs.Lines();
  EXPECT_TRUE(LogCapture::Has(lines, "WARN no CPU subsystem"));
  EXPECT_TRUE(LogCapture::Has(lines,
                              "EROR failed to setup CPU cgroup for tollgate: no CPU "
                              "subsystem"));
}

TEST_F(CgroupTest, CpuControllerIsFoundInTheMountTable) {
  std::ofstream(root_ / "mounts")
      << "cgroup /sys/fs/cgroup/cpuacct cgroup rw,relatime,cpuacct 0 0\n"
         "cgroup /sys/fs/cgroup/cpu\\040x cgroup rw,relatime,cpu,cpuacct 0 0\n";
  // The cpuacct mount comes first and must not match. The second line carries the four characters
  // \040 in its path, which have to come back as one blank.
  auto root = CpuV1((root_ / "mounts").string());
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "/sys/fs/cgroup/cpu x");
}

}  // namespace
}  // namespace tollgate::agent
