// The tollgate binary.
#include <exception>
#include <string>
#include <vector>

#include "agent/logging.h"
#include "agent/profiling.h"
#include "agent/startup.h"
#include "agent/startup_steps.h"
#include "base/log.h"
#include "base/task.h"

#ifndef TOLLGATE_VERSION
#define TOLLGATE_VERSION "0.0.0-dev"
#endif
#ifndef TOLLGATE_REVISION
#define TOLLGATE_REVISION "unknown"
#endif

using tollgate::agent::Agent;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    Agent agent;
    agent.build = {TOLLGATE_VERSION, TOLLGATE_REVISION};
    agent.log_paths = tollgate::agent::LogPaths::InDir(tollgate::agent::LogDir());
    tollgate::agent::StartupEnv env;
    env.start_profiling = [] { tollgate::agent::StartProfilingEndpoint(); };
    tollgate::agent::AgentSteps steps(env);
    int status = tollgate::agent::RunAgent(agent, args, env, steps);
    // Records logged before logging was set up still sit in the default console filter's queue.
    tollgate::base::log::Global().Close();
    return status;
  } catch (...) {
    tollgate::base::PanicCrash(tollgate::base::PanicText(std::current_exception()));
  }
}
