/*
 * Checks the measurements against the running test process and the real /proc, and the report loop
 * against a manual clock. The loop tests spawn RunLoop, which stores ReportLoop's status in an
 * optional, so a value there tells that the loop has ended. Several outcomes are observed through
 * captured log lines, which ties these tests to the exact log wording.
 */
#include "agent/rusage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "base/clock_testing.h"
#include "base/task.h"
#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testsupport::LogCapture;
using ::testing::MatchesRegex;

TEST(RusageTest, Arithmetic) {
  EXPECT_DOUBLE_EQ(PerCPUPercent(300, 300, 4), 25);  // one busy CPU of four
  EXPECT_DOUBLE_EQ(PerCPUPercent(1, 2, 1), 50);
  EXPECT_EQ(HeapMiB(1'572'864), 1u);
  EXPECT_EQ(HeapMiB(1'048'575), 0u);
}

// The pid is above the largest that Linux hands out, so the /proc lookup fails. One line is
// expected because NewMonitor returns at its first failure.
TEST(RusageTest, NoMonitorForAMissingProcess) {
  LogCapture logs;
  EXPECT_EQ(Monitor::NewMonitor(999'999'999), nullptr);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("EROR RUSAGE: "));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("999999999"));
}

TEST(RusageTest, MeasuresThisProcess) {
  auto m = Monitor::NewMonitor(::getpid());
  ASSERT_NE(m, nullptr);
  EXPECT_GT(m->NumCPUs(), 0);
  EXPECT_FALSE(m->Name().empty());

  // Burns CPU time after the baseline so that the next reading is not zero; 300 ms is long enough
  // to span many of the clock ticks /proc counts in.
  auto busy_until = std::chrono::steady_clock::now() + 300ms;
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < busy_until) spin = spin + 1;
  auto u = m->Report();
  ASSERT_TRUE(u);
  EXPECT_GT(u->per_cpu_percent, 0);
  // One spinning thread fills at most one CPU, so on 4 CPUs the limit is 25, plus 5 for coarse
  // ticks.
  EXPECT_LE(u->per_cpu_percent, 100.0 / m->NumCPUs() + 5);

  auto before = m->ConnCount();
  ASSERT_TRUE(before);
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  int udp6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A TCP socket that is only bound does not appear in /proc/net/tcp; listening puts it there.
  ASSERT_EQ(::listen(tcp, 1), 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  // Without an IPv6 loopback the bind fails and the socket stays out of the udp6 table, so only
  // the TCP one is expected below.
  bool have_v6 = ::bind(udp6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);  // not a socket
  auto after = m->ConnCount();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after - *before, have_v6 ? 2 : 1);
  for (int fd : {tcp, udp6, pipefd[0], pipefd[1]}) ::close(fd);
}

// Coroutine parameters, unlike lambda captures, live as long as the coroutine.
base::Task<void> RunLoop(pid_t pid, std::chrono::milliseconds period, base::Queue<bool>* stop,
                         std::optional<base::Status>* result, base::ManualClock* clock) {
  *result = co_await ReportLoop(pid, period, *stop, clock);
}

base::Task<void> StopAfter(std::chrono::milliseconds d, base::Queue<bool>* stop,
                           base::ManualClock* clock) {
  co_await base::Sleep(d, clock);
  co_await stop->Send(true);
}

TEST(RusageTest, LoopReportsEveryPeriodUntilStopped) {
  boost::asio::io_context io;
  base::ManualClock clock;
  base::Queue<bool> stop(1);
  std::optional<base::Status> result;
  LogCapture logs;
  base::Spawn(io.get_executor(), "rusage", RunLoop(::getpid(), 40ms, &stop, &result, &clock));
  // The stop falls between the ticks at 120 and 160 ms, so three rounds run and no tick competes
  // with it.
  base::Spawn(io.get_executor(), "stopper", StopAfter(150ms, &stop, &clock));
  ASSERT_TRUE(base::testing::RunSimulated(io, clock, [&] { return result.has_value(); }));
  EXPECT_TRUE(*result);

  auto lines = logs.Lines();
  const std::string n = std::to_string(Monitor::NewMonitor(::getpid())->NumCPUs());
  EXPECT_THAT(lines, Contains("INFO RUSAGE: " + n + " CPU cores"));
  EXPECT_THAT(lines, Contains(MatchesRegex("INFO RUSAGE: .+ per-CPU [0-9]+\\.[0-9]{6}% with " + n +
                                           " CPUs")));
  EXPECT_THAT(lines, Contains(MatchesRegex("INFO RUSAGE: all CPU usage( [0-9]+\\.[0-9]{6}%)+")));
  EXPECT_THAT(lines, Contains(MatchesRegex("INFO RUSAGE: .+ mem heap [0-9]+ MiB")));
  EXPECT_THAT(lines, Contains(MatchesRegex("INFO RUSAGE: all mem stat \\{\"total\":[0-9]+,.*"
                                           "\"swapFree\":[0-9]+\\}")));
  // Either line passes, since a host without connection tracking lacks these files.
  EXPECT_THAT(lines, Contains(MatchesRegex("(INFO RUSAGE: all conntrack max [0-9]+|WARN RUSAGE: "
                                           "error reading conntrack stats: .*)")));
  EXPECT_EQ(lines.back(), "INFO RUSAGE: report loop got stop signal, exiting");
  auto heap_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("mem heap") != std::string::npos;
  });
  EXPECT_EQ(heap_lines, 3);  // at 40, 80 and 120 ms
}

TEST(RusageTest, LoopWithoutAMonitorDoesNotStart) {
  boost::asio::io_context io;
  base::Queue<bool> stop(1);
  std::optional<base::Status> result;
  // The clock may be null here because the missing monitor ends ReportLoop before it waits.
  // Nothing is sent on stop, so io.run would not return if the loop had started.
  base::Spawn(io.get_executor(), "rusage", RunLoop(999'999'999, 10ms, &stop, &result, nullptr));
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "failed to allocate rusage monitor");
}

}  // namespace
}  // namespace tollgate::agent
