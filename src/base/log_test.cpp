#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>

namespace tollgate::base::log {
namespace {

class CaptureWriter : public Writer {
 public:
  explicit CaptureWriter(std::string format) : format_(std::move(format)) {}
  void LogWrite(const Record& r) override {
    std::lock_guard lock(*mu_);
    lines_->push_back(FormatRecord(format_, r));
  }
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();

 private:
  std::string format_;
};

TEST(LogTest, LevelWords) {
  EXPECT_EQ(ParseLevel("WARN"), Level::kWarning);
  EXPECT_EQ(ParseLevel("ERR"), Level::kError);
  EXPECT_EQ(ParseLevel("FINEST"), Level::kFinest);
  for (const char* other : {"TRACE", "warn", ""}) EXPECT_EQ(ParseLevel(other), Level::kInfo);
  EXPECT_EQ(LevelName(Level::kError), "EROR");
  EXPECT_EQ(LevelName(Level::kDebug), "DEBG");
}

TEST(LogTest, FormatCodes) {
  setenv("TZ", "UTC", 1);
  tzset();
  Record r;
  r.level = Level::kWarning;
  r.time = std::chrono::system_clock::from_time_t(1741010587);  // 2025-03-03 14:03:07 UTC
  r.source = "Settings::Validate:42";
  r.message = "hello 100%";
  EXPECT_EQ(FormatRecord("[%D %T %z] [%L] (%S) %M", r),
            "[2025/03/03 14:03:07 +0000] [WARN] (Settings::Validate:42) hello 100%\n");
  EXPECT_EQ(FormatRecord("[%T %d] [%L] %M", r), "[14:03:07 03/03/25] [WARN] hello 100%\n");
  EXPECT_EQ(FormatRecord("%t %Z", r), "14:03 UTC\n");
}

TEST(LogTest, FiltersPassTheirLevelAndCloseFlushes) {
  Logger logger;
  auto warn = std::make_unique<CaptureWriter>("%L %M");
  auto warn_lines = warn->lines_;
  auto all = std::make_unique<CaptureWriter>("%M");
  auto all_lines = all->lines_;
  logger.AddFilter("warn", Level::kWarning, std::move(warn));
  logger.AddFilter("all", Level::kFinest, std::move(all));
  for (int i = 0; i < 100; ++i) Info(logger, "info {}", i);
  Error(logger, "bad {}", "thing");
  EXPECT_FALSE(logger.Enabled(static_cast<Level>(-1)));
  logger.Close();
  EXPECT_EQ(*warn_lines, std::vector<std::string>{"EROR bad thing\n"});
  ASSERT_EQ(all_lines->size(), 101u);
  EXPECT_EQ((*all_lines)[99], "info 99\n");
}

TEST(LogTest, SourceTextIsShortFunctionAndLine) {
  auto here = std::source_location::current();
  std::string s = SourceText(here);
  EXPECT_NE(s.find("TestBody:"), std::string::npos) << s;
}

}  // namespace
}  // namespace tollgate::base::log
