// The agent's start-up: command line, config.yaml, the access-tier configuration from Helmdeck,
// logging, then either the stop-net command or validation and the printed settings, after which
// the later start-up steps take over.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "agent/helmdeck.h"
#include "agent/logging.h"
#include "agent/settings.h"
#include "agent/stavik_info.h"
#include "agent/validate.h"
#include "base/error.h"
#include "base/rotating_file.h"

namespace tollgate::agent {

struct BuildInfo {
  std::string version;
  std::string revision;
};

// Everything start-up has established by the time the later steps run. One instance, owned by
// main and handed to components by reference.
struct Agent {
  BuildInfo build;
  std::string config_dir;  // the `dir` option
  bool stop_net = false;
  BaseConfig base_config;
  AccessTierLocalConfig settings = NewProcessLocalConfig();
  StavikInfo stavik;
  std::string org_name;
  LogPaths log_paths;
  // The layer-7 access log handed to the access proxy.
  std::shared_ptr<base::PlainLogger> l7_log;
};

// The steps of start-up that other subsystems provide.
class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  // Removes every piece of host network state the agent installs (the stop-net command).
  virtual base::Status StopNet(Agent& agent) = 0;
  // Everything after the printed settings, from the host network set-up on; returns the
  // process's exit status. Logging is closed by the caller afterwards.
  virtual int Continue(Agent& agent) = 0;
};

// Where start-up reaches out: Helmdeck, the resolver and the profiling endpoint.
struct StartupEnv {
  HelmdeckClient helmdeck;
  Resolver resolve = SystemResolve;
  std::function<void()> start_profiling;
};

// An early end of the process with this status.
struct ExitWith {
  int status = 0;
};

// Command line, config.yaml, Helmdeck fetch, cached copy and the copy into agent.settings.
// Returns the configuration warning text, or the exit status when the process must end (the
// message has been printed).
std::expected<std::string, ExitWith> Do(Agent& agent, const std::vector<std::string>& argv,
                                        const StartupEnv& env);

// Do, then the Stavik address record and the organisation name.
std::expected<std::string, ExitWith> doFlags(Agent& agent, const std::vector<std::string>& argv,
                                             const StartupEnv& env);

// The whole start-up; returns the process's exit status.
int RunAgent(Agent& agent, const std::vector<std::string>& argv, const StartupEnv& env,
             StartupSteps& steps);

}  // namespace tollgate::agent
