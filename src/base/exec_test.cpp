#include "base/exec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tollgate::base {
namespace {

using namespace std::chrono_literals;

TEST(ExecTest, CapturesCombinedOutputAndStatus) {
  ProcessRunner r;
  auto out = r.Run({{"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->output, "out\nerr\n");
}

TEST(ExecTest, ArgumentsAreNeverInterpretedByAShell) {
  ProcessRunner r;
  auto out = r.Run({{"echo", "a; rm -rf /nonexistent", "$(id)"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "a; rm -rf /nonexistent $(id)\n");
}

// A descriptor of the agent's without close-on-exec (a socket made by a library, say) never
// reaches the program.
TEST(ExecTest, ProgramGetsOnlyItsStandardStreams) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  ProcessRunner r;
  auto out = r.Run(
      {{"sh", "-c", fmt::format("test -e /proc/self/fd/{} && echo open || echo closed", fd)}});
  ::close(fd);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->output, "closed\n");
}

// Input larger than a pipe's buffer must not wedge a program that echoes while it reads, nor
// one that never reads at all.
TEST(ExecTest, FeedsInputToStandardInput) {
  ProcessRunner r;
  Command echo({"cat"}, 10000ms);
  echo.input.assign(1 << 20, 'x');
  echo.input.append("\nend\n");
  auto out = r.Run(echo);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->output, echo.input);

  Command deaf({"true"}, 10000ms);
  deaf.input = std::string(1 << 20, 'y');
  out = r.Run(deaf);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
}

// What the program printed before it hung is often the only clue to why.
TEST(ExecTest, KillsAProgramThatOutlivesItsTimeoutAndKeepsWhatItPrinted) {
  ProcessRunner r;
  const Command cmd({"sh", "-c", "echo waiting for the lock; echo still >&2; exec sleep 30"},
                    1500ms);
  auto start = std::chrono::steady_clock::now();
  auto out = r.Run(cmd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // killed, not run out
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->output, "waiting for the lock\nstill\n");
  EXPECT_EQ(TimeoutError(cmd).message(),
            "command timed out after 1500ms: sh -c echo waiting for the lock; echo still >&2; "
            "exec sleep 30");
  EXPECT_TRUE(TimeoutError(cmd).Is(ErrorKind::kTimeout));
}

TEST(ExecTest, MissingProgramIsAnError) {
  ProcessRunner r;
  auto out = r.Run({{"/nonexistent/program"}});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("/nonexistent/program"), std::string::npos);
  EXPECT_FALSE(out.error().Is(ErrorKind::kTimeout));
}

TEST(ExecTest, RecordingRunnerSeesExactArgv) {
  auto rec = std::make_shared<RecordingRunner>([](const Command& c) -> Result<CommandOutput> {
    if (c.argv[0] == "fail") return Fail("boom");
    return CommandOutput{0, "ok"};
  });
  auto saved = DefaultRunner();
  SetDefaultRunner(rec);
  EXPECT_EQ(DefaultRunner()->Run({{"iptables", "-w", "-L"}})->output, "ok");
  EXPECT_FALSE(DefaultRunner()->Run({{"fail"}}));
  SetDefaultRunner(saved);
  EXPECT_EQ(rec->CommandTexts(), (std::vector<std::string>{"iptables -w -L", "fail"}));
}

}  // namespace
}  // namespace tollgate::base
