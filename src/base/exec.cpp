/*
 * Runs programs through posix_spawnp and collects what they print, and holds the process-wide
 * runner that tests can replace. ProcessRunner::Run sets up the pipes, spawns the program in its
 * own process group, then polls to feed input and read output until the output ends or the
 * deadline passes. Only then does it reap the program. RecordingRunner logs each command and
 * answers from a callback instead.
 */
#include "base/exec.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

extern char** environ;

namespace tollgate::base {

// No quoting is added, so argument boundaries are lost: {"sh", "-c", "a b"} gives "sh -c a b".
std::string Command::Text() const { return fmt::format("{}", fmt::join(argv, " ")); }

// Run does not return this error itself; it only sets timed_out, and a caller that wants an error
// builds it here.
Error TimeoutError(const Command& cmd) {
  return Error::Format(ErrorKind::kTimeout, "command timed out after {}ms: {}", cmd.timeout.count(),
                       cmd.Text());
}

namespace {

// Closes its descriptor on every way out of Run. Code that closes early must set fd to -1, or the
// number would be closed twice. Do not copy one, for the same reason.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The pointers lead into `v`, which must outlive the result and stay unchanged. The final null
// ends the array, as exec requires.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<CommandOutput> ProcessRunner::Run(const Command& cmd) {
  if (cmd.argv.empty()) return Fail("empty command");
  int pipefd[2];
  // Close-on-exec keeps a program started by another thread from holding the write end open, which
  // would delay the end of this output.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
  Fd rd{pipefd[0]}, wr{pipefd[1]};
  Fd in_rd, in_wr;
  if (!cmd.input.empty()) {
    int infd[2];
    if (::pipe2(infd, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
    in_rd.fd = infd[0];
    in_wr.fd = infd[1];
    // Written between reads of the output, so a program that prints before it has read all
    // of its input cannot wedge either side.
    ::fcntl(in_wr.fd, F_SETFL, O_NONBLOCK);
    // A program that exits before reading everything must fail the write, not end the agent.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_rd.fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_rd.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Actions run in the order added, so both copies are made before descriptors from 3 up are
  // closed.
  posix_spawn_file_actions_adddup2(&actions, wr.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, wr.fd, 2);
  // A program gets its three standard streams only: an inherited listener or netlink socket
  // would stay open (and bound) for as long as the program runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out kills whatever the program started too.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals survive exec. The program therefore starts with an empty mask and
  // with SIGPIPE back at its default, although this process may ignore it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = cmd.argv;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), cmd.env.begin(), cmd.env.end());
  auto argv = cStrings(args);
  auto envp = cStrings(env);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("{}: {}", cmd.argv[0], std::strerror(rc));
  ::close(wr.fd);
  // While the parent held a write end, the read below could never see the end of the output.
  wr.fd = -1;
  if (in_rd.fd >= 0) {
    ::close(in_rd.fd);
    in_rd.fd = -1;
  }
  size_t written = 0;

  using Clock = std::chrono::steady_clock;
  const bool limited = cmd.timeout.count() > 0;
  // Fixed once, so steady output does not extend the limit.
  const auto deadline = Clock::now() + cmd.timeout;
  CommandOutput out;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (limited) {
      // Rounded down to whole milliseconds: 0.4ms left counts as passed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p[2] = {{rd.fd, POLLIN, 0}, {in_wr.fd, POLLOUT, 0}};
    int n = ::poll(p, in_wr.fd >= 0 ? 2 : 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;  // deadline check at the top
    if (in_wr.fd >= 0 && p[1].revents != 0) {
      // Done, or the program closed its input (an error or hang-up): either way it gets no more.
      bool closed = (p[1].revents & POLLOUT) == 0;
      if (!closed) {
        ssize_t put = ::write(in_wr.fd, cmd.input.data() + written, cmd.input.size() - written);
        if (put > 0) written += static_cast<size_t>(put);
        // A write may be partial, so `written` marks where the next one starts; EAGAIN and EINTR
        // just mean trying again.
        closed = written == cmd.input.size() || (put < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (closed) {
        ::close(in_wr.fd);
        // Closing gives the program its end of input, and -1 drops the entry from the poll.
        in_wr.fd = -1;
      }
    }
    if (p[0].revents == 0) continue;
    ssize_t got = ::read(rd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed: the program (and its children) are done
    out.output.append(buf, static_cast<size_t>(got));
  }
  // A negative pid addresses the whole group. This must come before waitpid, which would otherwise
  // wait for the hung program.
  if (timed_out) ::kill(-pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.timed_out = timed_out;
  // A time-out gives -1 even if the program itself had exited and only a child kept the output
  // open.
  out.exit_code = !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

namespace {
std::mutex g_runner_mu;
// Call only with g_runner_mu held, and do not keep the reference past the lock.
std::shared_ptr<Runner>& runnerSlot() {
  static std::shared_ptr<Runner> runner = std::make_shared<ProcessRunner>();
  return runner;
}
}  // namespace

// The returned copy keeps a runner alive while in use, even if another replaces it meanwhile.
std::shared_ptr<Runner> DefaultRunner() {
  std::lock_guard lock(g_runner_mu);
  return runnerSlot();
}

void SetDefaultRunner(std::shared_ptr<Runner> runner) {
  std::lock_guard lock(g_runner_mu);
  runnerSlot() = std::move(runner);
}

// The lock is released before the answer runs, so the answer may call Commands() without a
// deadlock. With no answer the result is exit code 0 and no output.
Result<CommandOutput> RecordingRunner::Run(const Command& cmd) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back(cmd);
  }
  if (answer_) return answer_(cmd);
  return CommandOutput{};
}

std::vector<std::vector<std::string>> RecordingRunner::Commands() const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (auto& c : commands_) out.push_back(c.argv);
  return out;
}

std::vector<std::string> RecordingRunner::CommandTexts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& c : commands_) out.push_back(c.Text());
  return out;
}

// Forgets the commands only; the scripted answer stays.
void RecordingRunner::Clear() {
  std::lock_guard lock(mu_);
  commands_.clear();
}

}  // namespace tollgate::base
