/*
 * Turns SIGINT and SIGTERM into an orderly exit. The signal handler only writes the signal number
 * to a pipe; a detached thread blocked on the other end then runs the hooks, closes the logs and
 * exits. This keeps locks and allocation out of the handler.
 */
#include "agent/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/profiling.h"
#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;

namespace {

int stop_pipe[2] = {-1, -1};

std::mutex hooks_mu;
std::vector<std::function<void()>>& hooks() {
  static auto* list = new std::vector<std::function<void()>>;  // lives to the end
  return *list;
}

// Runs in signal context, so it is limited to async-signal-safe calls. errno is restored because
// the interrupted code may be about to read it.
void onStopSignal(int sig) {
  const int saved = errno;
  char b = static_cast<char>(sig);
  (void)!::write(stop_pipe[1], &b, 1);
  errno = saved;
}

void defaultDisposition() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void AtStopSignal(std::function<void()> hook) {
  std::lock_guard l(hooks_mu);
  hooks().push_back(std::move(hook));
}

void RunStopSignalHooks() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard l(hooks_mu);
    // Copied so that hooks run without the lock: one that calls AtStopSignal does not deadlock,
    // though its addition misses this run.
    run = hooks();
  }
  for (auto& hook : run) hook();
}

void HandleStopSignals(bool cpu_profile_running) {
  if (cpu_profile_running) {
    StopCPUProfileOnSignal();
    return;
  }
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    log::Error("cannot handle stop signals: pipe: {}", std::strerror(errno));
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([] {
    char b = 0;
    while (::read(stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    // Should closing the logs hang, a second signal still ends the process.
    defaultDisposition();
    log::Info("{} received: closing the logs and exiting", b == SIGINT ? "SIGINT" : "SIGTERM");
    RunStopSignalHooks();
    log::Global().Close();
    // Skips static destructors and atexit handlers, which could race with threads still running.
    std::_Exit(0);
  }).detach();
}

}  // namespace tollgate::agent
