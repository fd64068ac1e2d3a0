// The start-up steps after the printed settings: host network, host tags, the CPU cgroup, host
// identity, the agent certificate, every long-lived component and the long-running tasks, then
// the main loop. Parts of the agent that are not in this build are stood in for by placeholders
// that say so; nothing claims to run that does not.
#pragma once

#include "agent/startup.h"
#include "agent/startup_timers.h"

namespace tollgate::agent {

class AgentSteps : public StartupSteps {
 public:
  AgentSteps(const StartupEnv& env, StartupTimers timers) : env_(env), timers_(timers) {}

  base::Status StopNet(Agent& agent) override;
  // Returns only when the main loop ends (status 0) or, in tests, after an exit hook returned.
  int Continue(Agent& agent) override;

 private:
  const StartupEnv& env_;
  StartupTimers timers_;
};

}  // namespace tollgate::agent
