// The start-up steps after the printed settings: host network, host identity and tags, the CPU
// cgroup and the agent certificate. The long-running components (the Stavik link, the proxy,
// the tunnel, topology) are not part of this build yet; start-up ends after the certificate
// step and says so.
#pragma once

#include "agent/startup.h"

namespace tollgate::agent {

class AgentSteps : public StartupSteps {
 public:
  explicit AgentSteps(const StartupEnv& env) : env_(env) {}

  base::Status StopNet(Agent& agent) override;
  int Continue(Agent& agent) override;

 private:
  const StartupEnv& env_;
};

}  // namespace tollgate::agent
