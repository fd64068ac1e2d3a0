#include "agent/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"

namespace tollgate::agent {
namespace {

namespace log = base::log;
using namespace std::chrono_literals;

// A file writer slow enough that records are still queued when the signal comes.
class SlowFile : public log::Writer {
 public:
  explicit SlowFile(std::string path) : f_(std::fopen(path.c_str(), "a")) {}
  ~SlowFile() override { Close(); }
  void LogWrite(const log::Record& r) override {
    std::this_thread::sleep_for(20ms);
    std::string line = log::FormatRecord("%M", r);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }
  void Close() override {
    if (f_ != nullptr) std::fclose(f_);
    f_ = nullptr;
  }

 private:
  std::FILE* f_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory of this run, shared with the death-test children it re-executes (they inherit the
// environment), so that runs of the suite beside it never touch its files.
// Only the process that made it removes it, on its way out; the children only use it.
struct OwnedDir {
  std::string path;
  ~OwnedDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::string runDir() {
  static OwnedDir owned;
  if (const char* dir = std::getenv("TOLLGATE_SIGNALS_TEST_DIR")) return std::string(dir) + "/";
  std::string templ = ::testing::TempDir() + "signals_test_XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return ::testing::TempDir();
  ::setenv("TOLLGATE_SIGNALS_TEST_DIR", templ.c_str(), 1);
  owned.path = templ;
  return templ + "/";
}

// Runs in the death-test child: logs, then signals itself and waits to be ended.
[[noreturn]] void logThenSignal(const std::string& path, bool cpu_profile, int sig) {
  log::Global().AddFilter("file", log::Level::kInfo, std::make_unique<SlowFile>(path));
  // What tasks would clean up on their way out is done by the hooks, on either path.
  AtStopSignal([path] { std::ofstream(path + ".hook") << "ran"; });
  HandleStopSignals(cpu_profile);
  for (int i = 0; i < 10; ++i) log::Info("line {}", i);
  ::kill(::getpid(), sig);
  for (;;) ::pause();
}

TEST(SignalsDeathTest, FirstSignalFlushesTheLogsAndEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string path = runDir() + "signals_test_" + std::to_string(sig) + ".log";
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".hook");
    EXPECT_EXIT(logThenSignal(path, false, sig), ::testing::ExitedWithCode(0), "");
    std::string text = readAll(path);
    std::string want;
    for (int i = 0; i < 10; ++i) want += "line " + std::to_string(i) + "\n";
    want += std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") +
            " received: closing the logs and exiting\n";
    EXPECT_EQ(text, want);
    EXPECT_EQ(readAll(path + ".hook"), "ran");
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".hook");
  }
}

TEST(SignalsDeathTest, WithACPUProfileTheProfilingHandlerAloneAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = runDir() + "signals_test_profile.log";
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".hook");
  EXPECT_EXIT(logThenSignal(path, true, SIGTERM), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(readAll(path).find("closing the logs"), std::string::npos);
  EXPECT_EQ(readAll(path + ".hook"), "ran");
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".hook");
}

}  // namespace
}  // namespace tollgate::agent
