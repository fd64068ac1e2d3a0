/*
 * Checks the complete tag map, the conflict errors and the handling of absent system sources. The
 * fixture supplies its own release files, kernel version file, host name and command runner, so no
 * result depends on the machine. The default runner is process-wide state: SetUp swaps it and
 * TearDown must put it back, or later tests in the same process would use the recording one.
 */
#include "agent/host_tags.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/exec.h"
#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

namespace fs = std::filesystem;

// Tests start from Input() and change only the fields they are about; with no site settings filled
// in, the conflict checks are skipped.
class HostTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("host_tags_{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    std::ofstream(dir_ / "etc" / "os-release") << "NAME=Debian\nID=debian\n";
    std::ofstream(dir_ / "etc" / "lsb-release") << "DISTRIB_ID=Debian\n";
    std::ofstream(dir_ / "version") << "Linux version 6.1.0\n";
    // Each command gets the same successful answer, whatever it is; the runner also records the
    // command texts for the test to check.
    runner_ = std::make_shared<base::RecordingRunner>([](const base::Command&) {
      return base::Result<base::CommandOutput>(base::CommandOutput{0, "Distributor ID:\tDebian\n"});
    });
    // The previous runner has to be fetched before the next call replaces it.
    saved_runner_ = base::DefaultRunner();
    base::SetDefaultRunner(runner_);
  }
  void TearDown() override {
    base::SetDefaultRunner(saved_runner_);
    fs::remove_all(dir_);
  }

  HostTagsInput Input() const {
    HostTagsInput in;
    // Order matters in this aggregate: the release directory first, then the kernel version file.
    in.os_sources = {(dir_ / "etc").string(), (dir_ / "version").string()};
    in.hostname = [] { return base::Result<std::string>("web1"); };
    return in;
  }

  fs::path dir_;
  std::shared_ptr<base::RecordingRunner> runner_;
  std::shared_ptr<base::Runner> saved_runner_;
};

std::string T(const std::string& name) { return std::string(kHostTagPrefix) + name; }

TEST_F(HostTagsTest, AgentTagsJoinTheOperatorsAndWinOverThem) {
  testsupport::LogCapture logs;
  HostTagsInput in = Input();
  // Two of these collide with tags the agent sets itself: "false" must give way to "true" and
  // "spoof" to the host name.
  in.host_tags = {{"team", "blue"}, {"site_autoscale", "false"}, {"hname", "spoof"}};
  in.access_tier_name = "east";
  in.access_tier_public_address = "gw.example.org";
  HostTags tags;
  ASSERT_TRUE(populateHostTags(in, tags));

  HostTags want = {
      {T("team"), "blue"},
      {T("site_name"), "east"},
      {T("site_address"), "gw.example.org"},
      {T("site_domain_names"), "*"},
      {T("site_autoscale"), "true"},
      {T("hname"), "web1"},
      {T("platform"), "linux"},
      {T("os1"), "DISTRIB_ID=Debian,"},  // the lexically first release file
      {T("os2"), "Distributor ID:\tDebian,"},
      {T("kernel"), "Linux version 6.1.0\n"},
  };
  // Comparing whole maps also catches tags that should not be there.
  EXPECT_EQ(tags, want);
  // Exactly one command may run while the tags are filled.
  EXPECT_EQ(runner_->CommandTexts(), std::vector<std::string>{"lsb_release -a"});
  auto lines = logs.Lines();
  EXPECT_TRUE(testsupport::LogCapture::Has(lines, "INFO host tags: " + T("team") + "=blue"));
  // The tags appear in key order, because the map is sorted: hname, kernel, os1 and so on. The
  // line feed inside the kernel value is kept in the message.
  EXPECT_TRUE(testsupport::LogCapture::Has(
      lines, "INFO set global host tags: map[" + T("hname") + ":web1 " + T("kernel") +
                 ":Linux version 6.1.0\n " + T("os1") + ":DISTRIB_ID=Debian, " + T("os2") +
                 ":Distributor ID:\tDebian, " + T("platform") + ":linux " + T("site_address") +
                 ":gw.example.org " + T("site_autoscale") + ":true " + T("site_domain_names") +
                 ":* " + T("site_name") + ":east " + T("team") + ":blue]"));
}

// The address case passes the name check first, since the operator gave no site_name, and so
// reaches the second comparison.
TEST_F(HostTagsTest, SiteTagsThatDisagreeWithTheSettingsStopStartUp) {
  struct Case {
    std::map<std::string, std::string> operator_tags;
    std::string error;  // empty: passes
  };
  for (const Case& tc : {
           // An operator tag equal to the setting is not a conflict.
           Case{{{"site_name", "east"}}, ""},
           Case{{{"site_name", "west"}}, "host tag site_name conflicts with config parameter "
                                         "site_name"},
           Case{{{"site_address", "other.example.org"}},
                "host tag site_address conflicts with config parameter "
                "access_tier_public_address"},
       }) {
    HostTagsInput in = Input();
    in.host_tags = tc.operator_tags;
    in.access_tier_name = "east";
    in.access_tier_public_address = "gw.example.org";
    HostTags tags;
    auto s = populateHostTags(in, tags);
    if (tc.error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), tc.error);
      // The host name is written only after both site checks, so its absence shows that filling
      // ended early.
      EXPECT_FALSE(tags.contains(T("hname")));  // stopped at the conflict
    }
  }
}

TEST_F(HostTagsTest, MissingOSSourcesLeaveTheirTagsOut) {
  fs::remove_all(dir_ / "etc");
  fs::remove(dir_ / "version");
  // The output is deliberately not empty: os2 stays out only because the exit code 127 is looked
  // at. saved_runner_ still holds the original, so TearDown needs no change.
  runner_ = std::make_shared<base::RecordingRunner>([](const base::Command&) {
    return base::Result<base::CommandOutput>(base::CommandOutput{127, "not found\n"});
  });
  base::SetDefaultRunner(runner_);
  HostTags tags;
  ASSERT_TRUE(populateHostTags(Input(), tags));
  EXPECT_EQ(tags[T("platform")], "linux");
  EXPECT_EQ(tags[T("hname")], "web1");
  // contains is used for absent tags because operator[] would insert them.
  EXPECT_FALSE(tags.contains(T("os1")));
  EXPECT_FALSE(tags.contains(T("os2")));
  EXPECT_FALSE(tags.contains(T("kernel")));
  EXPECT_FALSE(tags.contains(T("site_name")));
}

// SetUp creates os-release before lsb-release, so the expected order comes from sorting and not
// from creation.
TEST_F(HostTagsTest, GlobMatchesAreSorted) {
  auto names = FilterDirsGlob((dir_ / "etc").string(), "*-release");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{(dir_ / "etc" / "lsb-release").string(),
                                              (dir_ / "etc" / "os-release").string()}));
}

}  // namespace
}  // namespace tollgate::agent
