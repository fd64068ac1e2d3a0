#include "base/log.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <mutex>
#include <thread>

namespace tollgate::base::log::log_test {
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
  // The time stamp follows each record's own second, and time codes after other codes count.
  r.time += std::chrono::seconds(61);
  EXPECT_EQ(FormatRecord("[%D %T %z] [%L] (%S) %M", r),
            "[2025/03/03 14:04:08 +0000] [WARN] (Settings::Validate:42) hello 100%\n");
  EXPECT_EQ(FormatRecord("%L %T%", r), "WARN 14:04:08%\n");
  // A log call gives where it was written; the short text is made when the line is.
  r.source.clear();
  r.function = "void tollgate::{anonymous}::Settings::Validate(int) const";
  r.line = 57;
  EXPECT_EQ(FormatRecord("%L (%S) %M %s", r),
            "WARN (Settings::Validate:57) hello 100% Settings::Validate:57\n");
  EXPECT_EQ(FormatRecord("[%D %T %z] [%L] (%S) %M", r),
            "[2025/03/03 14:04:08 +0000] [WARN] (Settings::Validate:57) hello 100%\n");
  // The text before the message is kept per call site: another level, line, format or a given
  // source text each read as their own.
  r.level = Level::kError;
  EXPECT_EQ(FormatRecord("[%D %T %z] [%L] (%S) %M", r),
            "[2025/03/03 14:04:08 +0000] [EROR] (Settings::Validate:57) hello 100%\n");
  r.line = 58;
  EXPECT_EQ(FormatRecord("[%D %T %z] [%L] (%S) %M", r),
            "[2025/03/03 14:04:08 +0000] [EROR] (Settings::Validate:58) hello 100%\n");
  EXPECT_EQ(FormatRecord("%L|%s| %M %L", r), "EROR|Settings::Validate:58| hello 100% EROR\n");
  EXPECT_EQ(FormatRecord("%M (%S)", r), "hello 100% (Settings::Validate:58)\n");
  r.source = "dir/File.cpp:3";
  EXPECT_EQ(FormatRecord("%L|%s| %M", r), "EROR|File.cpp:3| hello 100%\n");
}

TEST(LogTest, CallSiteTextsStayTheirOwnAmongManySites) {
  // More call sites than the per-thread texts are kept for, met in turn again and again: whatever
  // the cache keeps or evicts, each line names its own function, line and level.
  std::vector<std::string> functions;
  for (int i = 0; i < 150; ++i) {
    functions.push_back("void tollgate::Site" + std::to_string(i) + "::Run()");
  }
  Record r;
  r.time = std::chrono::system_clock::from_time_t(1741010587);
  r.message = "m";
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < functions.size(); ++i) {
      for (uint32_t line : {7u, 300u}) {
        r.function = functions[i].c_str();
        r.line = line;
        r.level = (i + line + round) % 2 == 0 ? Level::kInfo : Level::kWarning;
        const std::string site = "Site" + std::to_string(i) + "::Run:" + std::to_string(line);
        const std::string level = r.level == Level::kInfo ? "INFO" : "WARN";
        ASSERT_EQ(FormatRecord("%L (%S) %M", r), level + " (" + site + ") m\n");
        ASSERT_EQ(FormatRecord("%M %s", r), "m " + site + "\n");
      }
    }
  }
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

// Holds every write until released and lets the test wait for lines to arrive. As a line
// writer it takes finished lines in runs; otherwise records.
class GatedWriter : public Writer {
 public:
  explicit GatedWriter(bool line_writer = false) : line_writer_(line_writer) {}

  struct Shared {
    std::latch first_write_started{1};
    std::latch release{1};
    std::mutex mu;
    std::condition_variable grew;
    std::vector<std::string> lines;

    std::vector<std::string> WaitForLines(size_t n) {
      std::unique_lock lock(mu);
      grew.wait(lock, [&] { return lines.size() >= n; });
      return lines;
    }
    // What came, once n lines have or `bound` has passed: a bound for a failing case only.
    std::vector<std::string> WaitForLinesFor(size_t n, std::chrono::seconds bound) {
      std::unique_lock lock(mu);
      grew.wait_for(lock, bound, [&] { return lines.size() >= n; });
      return lines;
    }
  };

  void LogWrite(const Record& r) override { WriteLines(FormatRecord(format_, r)); }
  std::optional<std::string> LineFormat() const override {
    return line_writer_ ? std::optional(format_) : std::nullopt;
  }
  void WriteLines(std::string_view lines) override {
    if (!started_) {
      started_ = true;
      s_->first_write_started.count_down();
    }
    s_->release.wait();
    std::lock_guard lock(s_->mu);
    for (size_t end; (end = lines.find('\n')) != std::string_view::npos;) {
      s_->lines.emplace_back(lines.substr(0, end + 1));
      lines.remove_prefix(end + 1);
    }
    s_->grew.notify_all();
  }

  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();

 private:
  const bool line_writer_;
  const std::string format_ = "%L %M";
  bool started_ = false;
};

// The filter behaves alike for writers of records and of lines.
class FilterTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Writers, FilterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lines" : "Records"; });

TEST_P(FilterTest, ALineLongerThanTheBufferIsWrittenWholeWhenNothingWaits) {
  constexpr size_t kCapacity = 2;
  Logger logger;
  auto writer = std::make_unique<GatedWriter>(GetParam());
  auto shared = writer->s_;
  logger.AddFilter("file", Level::kInfo, std::move(writer), kCapacity);
  const std::string long_text(kCapacity * 4096, 'x');
  Info(logger, "{}", long_text);
  shared->first_write_started.wait();
  Info(logger, "after");
  shared->release.count_down();
  logger.Close();
  EXPECT_EQ(shared->WaitForLines(2),
            (std::vector<std::string>{"INFO " + long_text + "\n", "INFO after\n"}));
}

TEST_P(FilterTest, FullRingDropsInsteadOfWaitingAndSaysHowManyOnceDrained) {
  constexpr size_t kCapacity = 8;
  constexpr int kPast = 5;
  Logger logger;
  auto writer = std::make_unique<GatedWriter>(GetParam());
  auto shared = writer->s_;
  logger.AddFilter("file", Level::kInfo, std::move(writer), kCapacity);

  Info(logger, "record {}", 0);
  // The writer holds record 0, whose slot stays taken until it is written.
  shared->first_write_started.wait();
  // Past capacity while the writer is stuck: every call must return.
  for (int i = 1; i < static_cast<int>(kCapacity) + kPast; ++i) Info(logger, "record {}", i);
  shared->release.count_down();

  std::vector<std::string> want;
  for (int i = 0; i < static_cast<int>(kCapacity); ++i) {
    want.push_back("INFO record " + std::to_string(i) + "\n");
  }
  want.push_back("WARN logger: dropped 5 records while the file writer was behind\n");
  EXPECT_EQ(shared->WaitForLines(want.size()), want);

  // Once reported, the count starts again from zero: no second line.
  Info(logger, "after");
  logger.Close();
  want.push_back("INFO after\n");
  EXPECT_EQ(shared->WaitForLines(want.size()), want);
}

// The last records before an exit must reach the file even when the writer thread is behind:
// Close writes what the thread did not reach, in order, and nothing twice.
TEST_P(FilterTest, CloseWritesWhatTheWriterThreadDidNotReach) {
  Logger logger;
  auto writer = std::make_unique<GatedWriter>(GetParam());
  auto shared = writer->s_;
  logger.AddFilter("file", Level::kInfo, std::move(writer), 16);
  for (int i = 0; i < 10; ++i) Info(logger, "record {}", i);
  shared->first_write_started.wait();
  // Opened after Close has given up waiting (on a loaded machine perhaps before: the outcome
  // is the same either way).
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    shared->release.count_down();
  });
  logger.Close();
  opener.join();
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("INFO record " + std::to_string(i) + "\n");
  EXPECT_EQ(shared->WaitForLines(want.size()), want);
}

// A writer thread lingering after a write is woken once half the room has filled: with a long
// linger and nothing else to wake it, records past the ring would be lost.
TEST_P(FilterTest, LingeringWriterIsWokenWhenHalfTheRoomFills) {
  constexpr size_t kCapacity = 8;
  auto writer = std::make_unique<GatedWriter>(GetParam());
  auto shared = writer->s_;
  shared->release.count_down();
  Filter filter(Level::kInfo, std::move(writer), kCapacity, "file", std::chrono::hours(1),
                std::chrono::hours(1));
  auto log = [&](int i) {
    Record r;
    r.message = "record " + std::to_string(i);
    filter.Log(r);
  };
  std::vector<std::string> want;
  for (int i = 0; i <= static_cast<int>(kCapacity / 2); ++i) {
    want.push_back("INFO record " + std::to_string(i) + "\n");
  }
  // The first wakes the sleeping thread, which then lingers after writing it.
  log(0);
  ASSERT_EQ(shared->WaitForLinesFor(1, std::chrono::seconds(30)).size(), 1u);
  for (int i = 1; i <= static_cast<int>(kCapacity / 2); ++i) log(i);
  EXPECT_EQ(shared->WaitForLinesFor(want.size(), std::chrono::seconds(30)), want);
  filter.Close();
}

// Whatever the interleaving, every record is either written or counted in a drop line.
TEST_P(FilterTest, ManyLoggersLoseNothingUncounted) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  Logger logger;
  auto writer = std::make_unique<GatedWriter>(GetParam());
  auto shared = writer->s_;
  shared->release.count_down();
  logger.AddFilter("file", Level::kInfo, std::move(writer), 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) Info(logger, "r");
    });
  }
  for (auto& t : threads) t.join();
  logger.Close();

  int64_t written = 0;
  int64_t dropped = 0;
  std::lock_guard lock(shared->mu);
  for (const auto& line : shared->lines) {
    long long n = 0;
    if (std::sscanf(line.c_str(), "WARN logger: dropped %lld records", &n) == 1) {
      dropped += n;
    } else {
      EXPECT_EQ(line, "INFO r\n");
      ++written;
    }
  }
  EXPECT_EQ(written + dropped, kThreads * kEach);
}

// Log calls write plain "{}" fields themselves; every line must still read as fmt prints it.
TEST(LogTest, MessagesReadAsTheFormatLibraryPrintsThem) {
  Logger logger;
  auto capture = std::make_unique<CaptureWriter>("%M");
  auto lines = capture->lines_;
  logger.AddFilter("capture", Level::kInfo, std::move(capture));
  std::vector<std::string> want;
#define LOG_AS_FMT(text, ...)                            \
  do {                                                   \
    Info(logger, text __VA_OPT__(, ) __VA_ARGS__);       \
    want.push_back(fmt::format(text __VA_OPT__(, ) __VA_ARGS__)); \
  } while (false)
  const std::string s = "cid-7";
  std::string mutable_s = "GET";
  const std::string_view sv = "/a b";
  const char* cs = "c-string";
  char buf[] = "array";
  int x = 0;
  void* p = &x;
  const void* null = nullptr;
  const std::vector<std::string> roles = {"a", "b"};
  LOG_AS_FMT("no fields at all");
  LOG_AS_FMT("PROXY [{}] request {} {} from {}, conn={}", s, mutable_s, sv, cs, p);
  LOG_AS_FMT("{}{}{}", buf, "lit", std::string_view());
  LOG_AS_FMT("{} at the start and the end {}", -12, SIZE_MAX);
  LOG_AS_FMT("ints {} {} {} {} {}", INT64_MIN, 0u, static_cast<unsigned char>(200),
             static_cast<short>(-3), static_cast<signed char>(-5));
  LOG_AS_FMT("bool {} char {} null {} pointer {}", true, 'z', null, p);
  LOG_AS_FMT("through formatters: {} {} {}", 2.5, fmt::join(roles, ","), roles);
  // Texts that are not only plain fields keep fmt's reading.
  LOG_AS_FMT("escaped {{}} and {}", s);
  LOG_AS_FMT("spec {:x} {:>6}|", 255, s);
  LOG_AS_FMT("positional {1} {0}", s, 3);
  LOG_AS_FMT("}} alone {}", 1);
#undef LOG_AS_FMT
  logger.Close();
  ASSERT_EQ(lines->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*lines)[i], want[i] + "\n") << i;
}

TEST(LogTest, SourceTextIsShortFunctionAndLine) {
  auto here = std::source_location::current();
  std::string s = SourceText(here);
  EXPECT_NE(s.find("TestBody:"), std::string::npos) << s;
  // A second call site of the same function keeps its own line.
  auto there = std::source_location::current();
  EXPECT_EQ(SourceText(there), s.substr(0, s.rfind(':') + 1) + std::to_string(there.line()));
}

}  // namespace
}  // namespace tollgate::base::log::log_test
