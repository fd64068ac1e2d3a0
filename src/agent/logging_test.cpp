#include "agent/logging.h"

#include <gtest/gtest.h>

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
  auto p = LogPaths::InDir("/proc/no/such/dir");
  auto dns = setupDnsFilelogging(p);
  ASSERT_TRUE(dns.logger);
  EXPECT_FALSE(dns.status);
  EXPECT_FALSE(dns.logger->HasFilter("dnsresolution"));
}

}  // namespace
}  // namespace tollgate::agent
