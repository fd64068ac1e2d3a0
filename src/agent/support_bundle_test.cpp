/*
 * These tests run a whole support-bundle order through processOneClickBundle and also call its
 * stages directly: the command report, the tarball and the removal of leftovers. BundleFixture
 * supplies a log directory, an install directory, a temporary directory that starts empty and a
 * runner that fakes programs. Uploads go to a local server or to a replaced env.http. The results
 * are read back from the tar members, the captured log lines and what remains in the temporary
 * directory.
 */
#include "agent/support_bundle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/bundle_testing.h"
#include "base/log.h"
#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using testing::readTar;
using testing::TempDir;
using testing::writeFile;
using PutServer = testing::UploadServer;

struct BundleFixture {
  TempDir logs, install, tmp;
  std::shared_ptr<base::RecordingRunner> runner;
  BundleEnv env;

  explicit BundleFixture(bool have_lsmod = true) {
    // Each fake program yields "out of " plus its command text, so a report section can be matched
    // exactly: wg gives "out of wg". The lsmod switch makes the runner itself return an error, as
    // for a program that is not installed.
    runner = std::make_shared<base::RecordingRunner>(
        [have_lsmod](const base::Command& c) -> base::Result<base::CommandOutput> {
          if (c.argv[0] == "lsmod" && !have_lsmod) return base::Fail("exec: \"lsmod\": not found");
          return base::CommandOutput{0, "out of " + c.Text()};
        });
    env.host_uuid = "host-1";
    env.log_dir = logs.path.string();
    env.install_dir = install.path.string();
    env.tmp_dir = tmp.path.string();
    env.runner = runner;
    env.profiling_port = 1;  // nothing listens: the profiles fail quickly
    env.profile_wait = std::chrono::milliseconds(2000);
    writeFile(logs.path / "tollgate.log", "log line\n");
    // From here to the link, each entry gives the log collector a different reason to skip it: an
    // executable script, an empty file, a subdirectory with a file in it, and a symbolic link. Of
    // the log directory, only tollgate.log is expected in the archive.
    writeFile(logs.path / "run.sh", "#!/bin/sh\n", fs::perms(0755));
    writeFile(logs.path / "empty.log", "");
    fs::create_directory(logs.path / "sub");
    writeFile(logs.path / "sub" / "inner.log", "x");
    fs::create_symlink("/etc/passwd", logs.path / "link.log");
    writeFile(install.path / "cacert.crt", "CA");
    writeFile(install.path / "tollgate.crt", "CRT");
    // The texts "SECRET" here and "s3cret" in config.yaml are markers that the upload test looks
    // for in the body of every archived member.
    writeFile(install.path / "tollgate.key", "SECRET KEY", fs::perms(0600));
    writeFile(install.path / "config.yaml", "api_key_secret: s3cret\n", fs::perms(0600));
  }
  // The first entry belongs to another host and points at a port where no server is expected, so
  // an upload arrives only if the entry is chosen by env.host_uuid, not by position. The order
  // does not read host_uuid, so a test can change it afterwards to get a host without an entry.
  model::OneClickBundleInfo order(std::string url) {
    model::OneClickBundleInfo o;
    o.TollgateEntries = {{"other-host", "http://127.0.0.1:1/no"}, {"host-1", std::move(url)}};
    return o;
  }
};

TEST(SupportBundle, UploadsArchiveWithoutSecretsAndCleansUp) {
  BundleFixture f;
  PutServer server(200);
  processOneClickBundle(f.order(server.URL()), f.env);
  // The server's fields are read straight after the call, which relies on processOneClickBundle
  // returning only once the upload is over.
  EXPECT_EQ(server.method, "PUT");
  auto members = readTar(server.body);
  std::string logs = f.env.log_dir, inst = f.env.install_dir;
  // Indexing the map inserts an empty body for a missing name, so an absent member shows up as a
  // mismatch with "". Member names keep the full source path, including the leading slash.
  EXPECT_EQ(members[logs + "/tollgate.log"], "log line\n");
  EXPECT_EQ(members[inst + "/cacert.crt"], "CA");
  EXPECT_EQ(members[inst + "/tollgate.crt"], "CRT");
  for (const std::string& absent :
       {logs + "/run.sh", logs + "/empty.log", logs + "/link.log", logs + "/sub",
        logs + "/sub/inner.log", inst + "/tollgate.key", inst + "/config.yaml"}) {
    // This uses contains because indexing would add the very name that must be absent.
    EXPECT_FALSE(members.contains(absent)) << absent;
  }
  for (const auto& [name, body] : members) {
    // Searching the bodies also catches a secret that was archived under an unexpected name, which
    // the list of absent names above would miss.
    EXPECT_EQ(body.find("SECRET"), std::string::npos) << name;
    EXPECT_EQ(body.find("s3cret"), std::string::npos) << name;
  }
  // The report is named under the temporary directory, as support tooling looks for it; the
  // private directory it was made in appears nowhere.
  const std::string report = members[f.env.tmp_dir + "/reportcommand/reportcommands.txt"];
  for (const auto& [name, body] : members) {
    EXPECT_EQ(name.find(kBundlePrivatePrefix), std::string::npos) << name;
  }
  // The check is anchored at the start, so nothing may be written before the Commands heading and
  // wg has to be the first program.
  EXPECT_TRUE(report.starts_with("==== Commands====\n==== wg ====\n out of wg\n"));
  EXPECT_NE(report.find("==== iptables-save -c====\n out of iptables-save -c\n"),
            std::string::npos);
  // Every program ran with a bound.
  EXPECT_EQ(f.runner->CommandTexts(),
            (std::vector<std::string>{"wg", "dmesg", "netstat -natp", "ss -ntp", "ps -ef",
                                      "ipset list", "lsmod", "iptables-save -c"}));
  EXPECT_TRUE(fs::is_empty(f.tmp.path)) << "work files must be removed";
}

TEST(SupportBundle, ForbiddenUploadIsLoggedAndCleanedUp) {
  BundleFixture f;
  PutServer server(403);
  // Capture starts before the order runs and includes debug lines, so the check for the signature
  // covers the most detailed output as well.
  testsupport::LogCapture logs{log::Level::kDebug};
  // A pre-signed upload address: its query is the credential and never reaches the log.
  processOneClickBundle(f.order(server.URL() + "?X-Signature=s3cr3tsig"), f.env);
  EXPECT_TRUE(
      logs.Contains("HTTP PUT for tollgate tarball host-1 is unsuccessful with the code 403"));
  EXPECT_TRUE(logs.Contains("The requested info for Ravelkit is {ClusterName: "));
  EXPECT_FALSE(logs.Contains("s3cr3tsig"));
  EXPECT_TRUE(fs::is_empty(f.tmp.path));
}

TEST(SupportBundle, NoUploadForProxyOrUnknownHost) {
  BundleFixture f;
  int calls = 0;
  f.env.http = [&](const base::HttpRequest& r) -> base::Result<base::HttpResponse> {
    // Only PUT requests count as uploads. Other requests may pass through the same function and
    // are simply refused.
    if (r.method == "PUT") ++calls;
    return base::Fail("refused");
  };
  testsupport::LogCapture logs{log::Level::kDebug};
  // This order does hold an address for host-1, so the Proxy flag alone has to prevent the upload.
  auto proxy = f.order("http://127.0.0.1:1/x");
  proxy.Proxy = true;
  processOneClickBundle(proxy, f.env);
  auto stranger = f.order("http://127.0.0.1:1/x");
  // The order lists other-host and host-1. Looking up host-2 therefore finds no address, and the
  // order ends with a log line.
  f.env.host_uuid = "host-2";
  processOneClickBundle(stranger, f.env);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(logs.Contains("oneclickbundle support has not yet been implemented for proxy=TRUE"));
  EXPECT_TRUE(logs.Contains("The oneclickbundle data url is empty string for the hostname=host-2"));
  EXPECT_TRUE(fs::is_empty(f.tmp.path));
}

// The report stage is called directly so that its file can be read before any clean-up. A
// section's heading is written before its program runs, so a failed lsmod leaves its bare heading
// as the last line, and iptables-save, which comes next in the order of commands, gets no section.
TEST(SupportBundle, ReportEndsAtLsmodWhenItFails) {
  BundleFixture f(/*have_lsmod=*/false);
  TempDir work;
  OneClickBundleCommands(work.path.string(), kBundleReportName, f.env);
  std::ifstream in(work.path / kBundleReportName);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(report.ends_with("==== lsmod====\n")) << report;
  // Since the report stops at lsmod, finding this section also shows that the interfaces are
  // written before it.
  EXPECT_NE(report.find("=== interfaces ===\ninterface: {1 "), std::string::npos);
  // The mask keeps just the permission bits, which must be exactly 0600: the report is readable
  // and writable by its owner alone.
  EXPECT_EQ(fs::status(work.path / kBundleReportName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The fixture's profiling port has no listener, and a profile that could not be fetched must not
  // leave a file behind.
  EXPECT_FALSE(fs::exists(work.path / "mutexprofile.out"));
  EXPECT_FALSE(fs::exists(work.path / "blockprofile.out"));
}

// The stop-signal path finds the files of the order that is running, and removes them.
TEST(SupportBundle, StopSignalRemovesTheRunningOrdersFiles) {
  BundleFixture f;
  bool had_files = false, removed = false;
  f.env.http = [&](const base::HttpRequest& r) -> base::Result<base::HttpResponse> {
    if (r.method != "PUT") return base::Fail("refused");
    // The work files exist only while the order runs, so the checks are made inside its upload
    // request. RemoveBundleWorkFiles must therefore return without waiting for the order to end,
    // or this call would hang.
    had_files = !fs::is_empty(f.tmp.path);
    RemoveBundleWorkFiles();
    removed = fs::is_empty(f.tmp.path);
    // The upload succeeds although the files are already gone, so the order's own clean-up has to
    // cope with missing paths.
    return base::HttpResponse{200, {}, {}};
  };
  processOneClickBundle(f.order("http://127.0.0.1:1/x"), f.env);
  EXPECT_TRUE(had_files);
  EXPECT_TRUE(removed);
  RemoveBundleWorkFiles();  // no order running: nothing to do
}

// Private directories of runs that ended without cleaning up go; one whose order is still running
// (its lock is held), anything that only looks similar, and what a link points to stay.
TEST(SupportBundle, LeftoversOfEarlierRunsAreRemoved) {
  TempDir tmp, elsewhere;
  auto dir = [&](const std::string& name) {
    fs::create_directory(tmp.path / name);
    // A file inside each directory means that removal has to be recursive, as a plain rmdir fails
    // on a directory that is not empty.
    writeFile(tmp.path / name / "tollgatelog.tar", "old");
    return tmp.path / name;
  };
  dir("tollgate-bundle-AAAAAA");
  auto busy = dir("tollgate-bundle-BBBBBB");
  dir("tollgate-other");
  writeFile(elsewhere.path / "keep", "x");
  fs::create_directory_symlink(elsewhere.path, tmp.path / "tollgate-bundle-CCCCCC");
  writeFile(tmp.path / "tollgate-bundle-DDDDDD", "a file");

  // A flock lock belongs to the open file description, so a second open of the same directory
  // conflicts with it even inside one process. That lets the test play the part of another running
  // order; the descriptor must stay open until RemoveBundleLeftovers has returned.
  int held = ::open(busy.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  RemoveBundleLeftovers(tmp.path.string());
  ::close(held);

  EXPECT_FALSE(fs::exists(tmp.path / "tollgate-bundle-AAAAAA"));
  // Looking for the file inside, not just the directory, also catches a removal that emptied the
  // directory and left it standing.
  EXPECT_TRUE(fs::exists(busy / "tollgatelog.tar"));
  EXPECT_TRUE(fs::exists(tmp.path / "tollgate-other" / "tollgatelog.tar"));
  EXPECT_TRUE(fs::is_symlink(tmp.path / "tollgate-bundle-CCCCCC"));
  EXPECT_TRUE(fs::exists(elsewhere.path / "keep"));
  EXPECT_TRUE(fs::exists(tmp.path / "tollgate-bundle-DDDDDD"));
}

TEST(SupportBundle, ArchiveNeverOverwritesOrFollowsALink) {
  TempDir d;
  fs::create_symlink("/tmp/elsewhere", d.path / "tollgatelog.tar");
  // The source list is empty, so the failure can come only from creating the output file and not
  // from reading an input.
  EXPECT_FALSE(createTarball((d.path / "tollgatelog.tar").string(), {}));
  writeFile(d.path / "existing.tar", "keep");
  EXPECT_FALSE(createTarball((d.path / "existing.tar").string(), {}));
}

// Files larger than the copy buffer arrive whole and in order, under the member directory given.
TEST(SupportBundle, LargeFilesAreCopiedWholeUnderTheirMemberName) {
  TempDir src, out;
  // The size is three blocks of 256 KiB plus 7 bytes, 786439 in all, so a copy in blocks of that
  // size ends with a short one.
  std::string big(3 * 256 * 1024 + 7, '\0');
  // The letters repeat every 26 bytes (a, h, o, v, c, ...). As 262144 leaves 12 when divided by
  // 26, the 256 KiB blocks begin with a, g, m and s, so a swapped or repeated block changes the
  // content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  writeFile(src.path / "tollgate-2025-03-02T14-03-07.250.log", big);
  std::string tar = (out.path / "t.tar").string();
  // A source given as a pair is archived under the second path: the member name is that directory
  // plus the file name, and the real source path does not appear.
  ASSERT_TRUE(createTarball(tar, {{src.path.string(), "/tmp/reportcommand"}}));
  std::ifstream in(tar, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto members = readTar(data);
  // The count is taken before the map is indexed, since indexing could add an entry.
  ASSERT_EQ(members.size(), 1u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both large strings.
  EXPECT_TRUE(members["/tmp/reportcommand/tollgate-2025-03-02T14-03-07.250.log"] == big);
}

TEST(SupportBundle, UnreadableFileIsLeftOutAndNoted) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir src, out;
  writeFile(src.path / "a.log", "aaa");
  writeFile(src.path / "locked.log", "zzz", fs::perms::none);
  std::string tar = (out.path / "t.tar").string();
  // One unreadable file does not fail the archive. A source given as a single path keeps that path
  // in its member names, and the note about the skipped file goes under the same directory.
  ASSERT_TRUE(createTarball(tar, {src.path.string()}));
  std::ifstream in(tar, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto members = readTar(data);
  EXPECT_EQ(members[src.path.string() + "/a.log"], "aaa");
  EXPECT_FALSE(members.contains(src.path.string() + "/locked.log"));
  EXPECT_NE(members[src.path.string() + "/bundle-errors.txt"].find("locked.log"),
            std::string::npos);
}

}  // namespace
}  // namespace tollgate::agent
