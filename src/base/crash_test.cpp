#include "base/crash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tollgate::base::crash_test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked without re-running the test, so that the child writes where the test reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    dir_ =
        fs::temp_directory_path() / ("crash_test-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// Sanitizer builds have their own handlers in place; the child starts from the plain process's
// default actions unless a case installs something else.
void defaultActions() {
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(sig, SIG_DFL);
}

[[gnu::noinline]] void crashWith(int sig) {
  if (sig == SIGILL) __builtin_trap();  // a fault the kernel raises, not a sent signal
  ::raise(sig);
}

TEST_F(CrashTest, EachCrashSignalWritesTheStackAndEndsTheProcessWithTheSignal) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGSEGV, "SIGSEGV"},
               {SIGBUS, "SIGBUS"},
               {SIGILL, "SIGILL"},
               {SIGFPE, "SIGFPE"},
               {SIGABRT, "SIGABRT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_ / (std::string(c.name) + ".log");
    EXPECT_EXIT(
        {
          defaultActions();
          InstallCrashHandler(log.string());
          if (c.sig == SIGABRT) std::abort();
          crashWith(c.sig);
        },
        ::testing::KilledBySignal(c.sig), std::string("panic detected: fatal signal ") + c.name);
    const std::string text = readFile(log);
    EXPECT_THAT(text,
                ::testing::ContainsRegex(
                    R"(^\[[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\] )"
                    R"(\[EROR\] \(base\.onCrashSignal:[0-9]+\) panic detected: fatal signal )" +
                    std::string(c.name) + " \\(" + std::to_string(c.sig) + "\\): stack trace:\n"));
    // One line per frame: the handler's, the crashing function's and the callers' up to main.
    size_t frames = 0;
    for (size_t at = text.find("[0x"); at != std::string::npos; at = text.find("[0x", at + 1)) {
      ++frames;
    }
    EXPECT_GE(frames, 4u) << text;
  }
}

// A handler installed before (a sanitizer runtime's) still gets the crash, after the stack.
TEST_F(CrashTest, TheHandlerInstalledBeforeTakesTheSignalOver) {
  const fs::path log = dir_ / "panic.log";
  for (int sig : {SIGSEGV, SIGILL}) {
    EXPECT_EXIT(
        {
          defaultActions();
          ::signal(sig, [](int) {
            static const char kText[] = "earlier handler ran\n";
            (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
            ::_exit(7);
          });
          InstallCrashHandler(log.string());
          crashWith(sig);
        },
        ::testing::ExitedWithCode(7), "panic detected: fatal signal .*earlier handler ran");
  }
  const std::string text = readFile(log);
  EXPECT_THAT(text, ::testing::HasSubstr("fatal signal SIGSEGV (11): stack trace:\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("fatal signal SIGILL (4): stack trace:\n"));
}

// A log directory that does not exist leaves the stack on standard error only.
TEST_F(CrashTest, AnUnwritablePathStillEndsTheProcessWithTheSignal) {
  EXPECT_EXIT(
      {
        defaultActions();
        InstallCrashHandler((dir_ / "missing" / "panic.log").string());
        crashWith(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "panic detected: fatal signal SIGSEGV");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace tollgate::base::crash_test
