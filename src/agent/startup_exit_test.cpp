/*
 * Checks which steps StartupExit::Leave runs, in what order and with what status, after a recorded
 * error, a panic and nothing at all. Each test hands leave() a function that records the ending;
 * the hooks only note their names, and the test compares the noted steps, the status and the
 * captured log lines.
 */
#include "agent/startup_exit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

struct Outcome {
  int status;
  std::vector<std::string> steps;
  std::vector<std::string> lines;
};

// The exit hook here returns instead of ending the process, so Leave goes on to return 1 and the
// test can look at the result. The capture is made first, to be in place when Leave logs.
Outcome leave(const std::function<void(StartupExit&)>& record) {
  testsupport::LogCapture capture;
  std::vector<std::string> steps;
  StartupExit way_out({
      .stop_rusage = [&] { steps.push_back("stop rusage"); },
      .close_filters = [&] { steps.push_back("close filters"); },
      .delete_cgroup = [&] { steps.push_back("delete cgroup"); },
      .close_logging = [&] { steps.push_back("close logging"); },
      .exit = [&](int status) { steps.push_back("exit " + std::to_string(status)); },
  });
  record(way_out);
  int status = way_out.Leave();
  return {status, steps, capture.Lines()};
}

// Leave must log only the first error and skip the cgroup step.
TEST(StartupExitTest, RecordedErrorEndsWithStatusOneBeforeTheCgroupGoes) {
  auto out = leave([](StartupExit& e) {
    e.RecordError("first");
    e.RecordError("second");
  });
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.steps, (std::vector<std::string>{"stop rusage", "close filters", "exit 1"}));
  EXPECT_TRUE(testsupport::LogCapture::Has(out.lines, "EROR first"));
  EXPECT_FALSE(testsupport::LogCapture::Has(out.lines, "EROR second"));
}

// A panic caught in start-up must not end the process as if all went well.
TEST(StartupExitTest, PanicIsLoggedWithItsStackAndEndsWithStatusOne) {
  auto out = leave([](StartupExit& e) { e.RecordPanic("boom", "#0 frame"); });
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.steps, (std::vector<std::string>{"stop rusage", "close filters", "exit 1"}));
  EXPECT_TRUE(
      testsupport::LogCapture::Has(out.lines, "EROR panic detected: boom: stack trace: #0 frame"));
}

TEST(StartupExitTest, NothingRecordedClosesEverythingAndEndsWithStatusZero) {
  auto out = leave([](StartupExit&) {});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.steps, (std::vector<std::string>{"stop rusage", "close filters", "delete cgroup",
                                                 "close logging"}));
}

}  // namespace
}  // namespace tollgate::agent
