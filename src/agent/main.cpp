// The tollgate binary.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "agent/logging.h"
#include "agent/profiling.h"
#include "agent/startup.h"
#include "agent/startup_steps.h"
#include "agent/startup_timers.h"
#include "base/crash.h"
#include "base/log.h"
#include "base/task.h"

#ifndef TOLLGATE_VERSION
#define TOLLGATE_VERSION "0.0.0-dev"
#endif
#ifndef TOLLGATE_REVISION
#define TOLLGATE_REVISION "unknown"
#endif

using tollgate::agent::Agent;

namespace {

// TOLLGATE_TEST_TIMERS shortens the agent's periods for the end-to-end tests, for example
// "heartbeat=2s,proxy_enable=5s,keepalive=1s,rotation_period=3s,fail_open=4s,topo_wait=0s". The
// names are those of StartupTimers (startup_timers.h); "fail_open" replaces
// debugging.stavik_timeout. Production never sets it. A text that does not parse ends the
// process before anything starts.
constexpr const char* kTestTimersVariable = "TOLLGATE_TEST_TIMERS";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Before anything runs that could crash; the log directory is known from the environment.
  tollgate::base::InstallCrashHandler(tollgate::agent::LogDir() + "/panic.log");
  try {
    Agent agent;
    agent.build = {TOLLGATE_VERSION, TOLLGATE_REVISION};
    agent.log_paths = tollgate::agent::LogPaths::InDir(tollgate::agent::LogDir());
    tollgate::agent::StartupEnv env;
    env.start_profiling = [] { tollgate::agent::StartProfilingEndpoint(); };
    tollgate::agent::StartupTimers timers;
    if (const char* text = std::getenv(kTestTimersVariable); text && *text) {
      if (auto st = tollgate::agent::ApplyTimerOverrides(text, timers); !st) {
        std::fprintf(stderr, "%s: %s\n", kTestTimersVariable, st.error().message().c_str());
        return 2;
      }
    }
    tollgate::agent::AgentSteps steps(env, timers);
    int status = tollgate::agent::RunAgent(agent, args, env, steps);
    // Records logged before logging was set up still sit in the default console filter's queue.
    tollgate::base::log::Global().Close();
    return status;
  } catch (...) {
    tollgate::base::PanicCrash(tollgate::base::PanicText(std::current_exception()));
  }
}
