/*
 * Exercises rotation, pruning, failure reports and the line logger against real files in a
 * temporary directory. The fixture supplies options whose clock is a member variable, so tests
 * move time forward by hand and can predict the exact backup names. Most tests then compare the
 * sorted directory listing, and some also the contents, size or mode of a file. An in-memory
 * writer stands in for the file where only the logger's output matters.
 */
#include "base/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tollgate::base {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           fs::path("rotating_file_test_" + std::to_string(::getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // 2025-03-02 14:03:07.250 UTC
    now_ = Clock::from_time_t(1740924187) + milliseconds(250);
  }
  void TearDown() override { fs::remove_all(dir_); }

  RotatingFileOptions options(int64_t mb, int backups, int age_days = 28) {
    RotatingFileOptions o;
    // "sub" is not created here, so a test that does not make it itself also covers the creation
    // of missing parents.
    o.path = (dir_ / "sub" / "tollgate.log").string();
    o.max_megabytes = mb;
    o.max_backups = backups;
    o.max_age_days = age_days;
    // Reads now_ at each call, so a change to now_ affects a file that has already been built.
    o.now = [this] { return now_; };
    return o;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_ / "sub")) out.push_back(e.path().filename());
    // Directory order is unspecified; sorting makes the comparison stable and puts the backups,
    // whose names go on with '-', before "tollgate.log".
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  Clock::time_point now_;
};

TEST_F(RotatingFileTest, BackupNameCarriesUtcTimeWithMilliseconds) {
  // The name is computed from the options alone, so no file needs to exist.
  RotatingFile f(options(1, 1));
  EXPECT_EQ(fs::path(f.BackupName(now_)).filename(), "tollgate-2025-03-02T14-03-07.250.log");
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteWouldPassTheLimit) {
  RotatingFile f(options(1, 5));
  std::string half(RotatingFile::kMegabyte / 2, 'a');
  ASSERT_TRUE(f.Write(half));
  ASSERT_TRUE(f.Write(half));  // exactly at the limit: still one file
  EXPECT_EQ(names(), std::vector<std::string>{"tollgate.log"});
  // The rotation happens inside the next write and takes its stamp from this clock: .250 plus 5 ms
  // gives .255.
  now_ += milliseconds(5);
  ASSERT_TRUE(f.Write("b"));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"tollgate-2025-03-02T14-03-07.255.log", "tollgate.log"}));
  EXPECT_EQ(read(dir_ / "sub" / "tollgate.log"), "b");
  EXPECT_EQ(fs::file_size(dir_ / "sub" / "tollgate-2025-03-02T14-03-07.255.log"),
            RotatingFile::kMegabyte);
}

TEST_F(RotatingFileTest, RotateAtStartMakesABackupEvenOfAnEmptyFileAndKeepsItsMode) {
  fs::create_directories(dir_ / "sub");
  { std::ofstream(dir_ / "sub" / "tollgate.log"); }
  ::chmod((dir_ / "sub" / "tollgate.log").c_str(), 0600);
  RotatingFile f(options(1, 5));
  ASSERT_TRUE(f.Rotate());
  EXPECT_EQ(names(),
            (std::vector<std::string>{"tollgate-2025-03-02T14-03-07.250.log", "tollgate.log"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sub" / "tollgate.log").c_str(), &st), 0);
  // 0600 differs from the 0640 a brand-new file is created with, so the mode must have come from
  // the old file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileTest, RemovesBackupsPastTheCountOldestFirstAndPastTheAge) {
  RotatingFile f(options(1, 2, /*age_days=*/28));
  for (int i = 0; i < 4; ++i) {
    // Each pass needs its own time, since the backup's name is made from it. The passes stamp
    // 08.250, 09.250, 10.250 and 11.250, and with two backups kept the last two remain.
    now_ += milliseconds(1000);
    ASSERT_TRUE(f.Write("x"));
    ASSERT_TRUE(f.Rotate());
  }
  EXPECT_EQ(names(),
            (std::vector<std::string>{"tollgate-2025-03-02T14-03-10.250.log",
                                      "tollgate-2025-03-02T14-03-11.250.log", "tollgate.log"}));
  // 29 days on, the two backups are too old; only the one made now stays.
  now_ += std::chrono::hours(24 * 29);
  // The file being moved is empty here, as the last pass ended in a rotation. The count limit
  // alone would have kept the 11.250 backup as well; the age limit removes it.
  ASSERT_TRUE(f.Rotate());
  EXPECT_EQ(names(),
            (std::vector<std::string>{"tollgate-2025-03-31T14-03-11.250.log", "tollgate.log"}));
}

TEST_F(RotatingFileTest, LeavesOtherFilesInTheDirectoryAlone) {
  fs::create_directories(dir_ / "sub");
  // The first name is the close call: it shares the prefix and extension of a backup but has no
  // stamp between them.
  for (auto name : {"tollgate-notes.log", "tollgate.txt", "dns_proxy.log"}) {
    std::ofstream(dir_ / "sub" / name) << "keep";
  }
  RotatingFile f(options(1, 0));
  // The first call finds no file and just creates one. The second makes a backup, which is pruned
  // at once because none are to be kept.
  ASSERT_TRUE(f.Rotate());
  ASSERT_TRUE(f.Rotate());
  EXPECT_EQ(names(), (std::vector<std::string>{"dns_proxy.log", "tollgate-notes.log",
                                               "tollgate.log", "tollgate.txt"}));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  fs::create_directories(dir_ / "sub");
  // One byte short of the limit: "b" fills the file exactly and "c" forces the rotation. If the
  // existing size were not counted, both would fit.
  std::ofstream(dir_ / "sub" / "tollgate.log") << std::string(RotatingFile::kMegabyte - 1, 'a');
  RotatingFile f(options(1, 5));
  ASSERT_TRUE(f.Write("b"));
  EXPECT_EQ(names().size(), 1u);
  ASSERT_TRUE(f.Write("c"));
  EXPECT_EQ(names().size(), 2u);
}

// Keeps everything written to it in one string, so a test can look at the exact bytes.
struct Collect : ByteWriter {
  Result<size_t> Write(std::string_view d) override {
    text += d;
    return d.size();
  }
  std::string text;
};

// A full disk (here /dev/full, which fails every write with ENOSPC) is reported once, then at
// most once per interval with the records lost meanwhile, and writing resumes, with a report,
// as soon as the file takes records again.
TEST_F(RotatingFileTest, FullDiskIsReportedAtAPaceAndWritingResumes) {
  RotatingFileOptions o = options(1, 1);
  std::vector<std::string> reports;
  o.report_trouble = [&](std::string_view line) { reports.emplace_back(line); };
  fs::create_directories(dir_ / "sub");
  // stat follows the link and sees a size of 0, so no rotation is tried and the failure comes from
  // the write itself.
  fs::create_symlink("/dev/full", o.path);
  RotatingFile f(o);

  EXPECT_FALSE(f.Write("one\n"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "cannot write log file " + o.path + ": write " + o.path +
                            ": No space left on device; its records are lost until it can be "
                            "written again");
  // 30 s is inside the default 60 s interval, so the next two losses are only counted. The further
  // 31 s bring the total to 61 s, and the fourth loss is reported together with those two.
  now_ += std::chrono::seconds(30);
  EXPECT_FALSE(f.Write("two\n"));
  EXPECT_FALSE(f.Write("three\n"));
  EXPECT_EQ(reports.size(), 1u) << "no more than one report per interval";
  now_ += std::chrono::seconds(31);
  EXPECT_FALSE(f.Write("four\n"));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "log file " + o.path + " still cannot be written: write " + o.path +
                            ": No space left on device; 3 more records lost");

  // Space again: the next record lands in the file.
  fs::remove(o.path);
  // The earlier failure closed the descriptor, so the next write opens this new file by its path
  // and appends after "before".
  std::ofstream(o.path) << "before\n";
  ASSERT_TRUE(f.Write("five\n"));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], "log file " + o.path + " is written again; 4 records were lost");
  // The recovery line comes once: the counters are back at zero, so a second success says nothing.
  ASSERT_TRUE(f.Write("six\n"));
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_EQ(read(o.path), "before\nfive\nsix\n");
}

TEST(PlainLoggerTest, AddsPrefixAndLineFeedOnlyWhereAsked) {
  auto out = std::make_shared<Collect>();
  PlainLogger bare(false, out);
  // Two routes through Print: text without a line feed is completed in the buffer, while the
  // finished line below is passed on directly.
  bare.Print("{\"a\":1}");
  bare.Print("done\n");
  EXPECT_EQ(out->text, "{\"a\":1}\ndone\n");

  out->text.clear();
  PlainLogger dated(true, out);
  dated.Printf("Failed to parse {}: {}", "x", "y");
  // "yyyy/mm/dd hh:mm:ss " then the text.
  ASSERT_EQ(out->text.size(), 20u + 21u);
  // Only the fixed punctuation is checked, because the prefix holds the real local time.
  EXPECT_EQ(out->text[4], '/');
  EXPECT_EQ(out->text[10], ' ');
  EXPECT_EQ(out->text.substr(20), "Failed to parse x: y\n");
}

}  // namespace
}  // namespace tollgate::base
