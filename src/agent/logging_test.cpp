/*
 * Checks the writer against an in-memory stream, the path rules against the environment, and the
 * file set-up against real temporary directories. The failure cases use paths that cannot work
 * whoever runs the tests, instead of relying on permissions. Tests that change process-wide state,
 * such as HOME or the umask, put the old value back.
 */
#include "agent/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

struct Collect : base::ByteWriter {
  base::Result<size_t> Write(std::string_view d) override {
    text += d;
    return d.size();
  }
  void Close() override { closed = true; }
  std::string text;
  bool closed = false;
};

TEST(IOWriterLoggerTest, FormatsRecordsAndPassesRawWrites) {
  auto out = std::make_shared<Collect>();
  IOWriterLogger w(out, "[%L] (%S) %M");
  base::log::Record r;
  r.level = base::log::Level::kWarning;
  r.source = "Do:12";
  r.message = "hello";
  w.LogWrite(r);
  ASSERT_TRUE(w.Write("{\"raw\":1}\n"));
  // The new format applies from the next record on; the text already written keeps the old one.
  w.SetFormat("%L %M");
  w.LogWrite(r);
  w.Close();
  EXPECT_EQ(out->text, "[WARN] (Do:12) hello\n{\"raw\":1}\nWARN hello\n");
  EXPECT_TRUE(out->closed);
}

TEST(LogPathsTest, EveryFileInTheLogDirectory) {
  auto p = LogPaths::InDir("/var/log/x");
  EXPECT_EQ(p.main_log, "/var/log/x/tollgate.log");
  EXPECT_EQ(p.l7_log, "/var/log/x/web_service_accesses.log");
  EXPECT_EQ(p.dns_log, "/var/log/x/dns_proxy.log");
  EXPECT_EQ(p.ctrl_log, "/var/log/x/ctrl-tollgate.log");
}

TEST(LogDirTest, OrwickDirElseHostDirFromHome) {
  const char* home = std::getenv("HOME");
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned.
  std::string saved_home = home == nullptr ? "" : home;
  ::setenv("ORWICK_DIR", "/var/log/x", 1);
  EXPECT_EQ(LogDir(), "/var/log/x");
  ::unsetenv("ORWICK_DIR");
  ::unsetenv("ORWICK_HOST_DIR");
  ::setenv("HOME", "/root", 1);
  EXPECT_EQ(LogDir(), "/root/.orwick");
  EXPECT_STREQ(std::getenv("ORWICK_HOST_DIR"), "/root/.orwick");
  ::setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(HostDir(), "/root/.orwick");  // set once, then kept
  ::unsetenv("ORWICK_HOST_DIR");
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(FileLoggerTest, DnsLoggerWithoutFilterWhenTheFileCannotBeOpened) {
  // Directories cannot be created under /proc, even by root, so MkdirAll fails before the file is
  // touched.
  auto p = LogPaths::InDir("/proc/no/such/dir");
  auto dns = setupDnsFilelogging(p);
  ASSERT_TRUE(dns.logger);
  EXPECT_FALSE(dns.status);
  EXPECT_FALSE(dns.logger->HasFilter("dnsresolution"));
}

// Gives only the permission bits, or 0 when the path cannot be examined, which matches none of the
// expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(L7LoggingTest, FileMadeWithItsModesAndLinesReachItWhole) {
  const std::string root = std::filesystem::temp_directory_path() / "l7_logging_test_XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable copy.
  std::string dir = root;
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // A fixed umask makes the modes predictable: 022 leaves 0755 and 0640 unchanged, while 077 would
  // turn them into 0700 and 0600.
  const mode_t old_mask = ::umask(022);
  const auto paths = LogPaths::InDir(dir + "/logs");
  LoggingSettings settings;
  auto l7 = setupL7Logging(/*rotate=*/false, settings, paths);
  ::umask(old_mask);
  ASSERT_TRUE(l7);
  EXPECT_EQ(modeOf(dir + "/logs"), 0755u);
  EXPECT_EQ(modeOf(paths.l7_log), 0640u);
  // One line comes without a newline and one with it; the file must hold exactly one newline after
  // each.
  l7->Print(R"({"a":1})");
  l7->Print("{\"b\":2}\n");
  l7.reset();  // the last holder writes what waits
  std::ifstream in(paths.l7_log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"a\":1}\n{\"b\":2}\n");
  std::filesystem::remove_all(dir);
}

TEST(L7LoggingTest, NoLoggerAndTheCauseLoggedWhenTheFileCannotBeMade) {
  const std::string root = std::filesystem::temp_directory_path() / "l7_logging_test_XXXXXX";
  std::string dir = root;
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // A regular file as parent makes creating the directory fail, and a directory with the log's own
  // name makes opening it for writing fail, so each error path is reached once.
  std::ofstream(dir + "/file") << "x";
  std::filesystem::create_directory(dir + "/web_service_accesses.log");
  LoggingSettings settings;
  testsupport::LogCapture logs(base::log::Level::kError);
  EXPECT_FALSE(setupL7Logging(false, settings, LogPaths::InDir(dir + "/file/logs")));
  EXPECT_FALSE(setupL7Logging(false, settings, LogPaths::InDir(dir)));
  logs.Stop();
  EXPECT_EQ(logs.Count("failed to create l7 logging directory " + dir + "/file/logs: "), 1u);
  EXPECT_EQ(logs.Count(": error in opening log file: " + dir + "/web_service_accesses.log"), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tollgate::agent
