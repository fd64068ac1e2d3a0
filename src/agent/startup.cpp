/*
 * Turns the command line, config.yaml and the access tier's configuration from Helmdeck into a
 * filled Agent, then hands that Agent to the later start-up steps. RunAgent calls doFlags, which
 * calls Do; a failure travels back up as an ExitWith, and RunAgent returns its status. The order
 * matters: the proxy variable is set before the fetch, and the fetched settings are in place
 * before logging is set up from them. A stop-net run branches off after logging is ready and skips
 * validation.
 */
#include "agent/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent/command_line.h"
#include "agent/config_file.h"
#include "agent/profiling.h"
#include "agent/signals.h"
#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;

namespace {

// Loops because write may take fewer bytes than it was given: if 4 of 10 bytes go out, the view
// shrinks to the last 6 and the next call sends those. An error or a zero return drops the rest
// without a report.
void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::unexpected<ExitWith> exitWith(int status) { return std::unexpected(ExitWith{status}); }

}  // namespace

std::expected<std::string, ExitWith> Do(Agent& agent, const std::vector<std::string>& argv,
                                        const StartupEnv& env) {
  const std::string program = argv.empty() ? "tollgate" : argv.front();
  const std::string usage = UsageText(program, agent.build.version, agent.build.revision);
  std::vector<std::string> args;
  // The size test keeps begin() + 1 within the vector when argv is empty; args then stays empty.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

  auto cl = ParseCommandLine(args);
  if (!cl) {
    writeFd(2, cl.error().message() + "\n" + usage);
    return exitWith(2);
  }
  // Help counts as success and gives status 0, where a command line that does not parse gives 2.
  // It is answered before config.yaml is read, so it works without one.
  if (cl->help) {
    writeFd(2, usage);
    return exitWith(0);
  }

  const std::string path = ConfigFilePath(cl->dir);
  auto text = ReadConfigFile(path);
  if (!text) {
    if (text.error().not_found) {
      writeFd(1, "config file not found\n");
    } else {
      writeFd(1, fmt::format("Fatal error config file: {}\n", text.error().message));
    }
    return exitWith(1);
  }

  // Only the word stop-net may follow the options, and only once.
  if (!cl->positional.empty()) {
    if (cl->positional.size() != 1 || cl->positional.front() != kStopNetWord) {
      writeFd(2, usage);
      return exitWith(1);
    }
    agent.stop_net = true;
  }
  agent.config_dir = cl->dir;

  auto decoded = DecodeBaseConfig(*text);
  if (!decoded) {
    base::PlainLog().Printf("Failed to parse {}: {}", path, decoded.error());
    return exitWith(1);
  }
  agent.base_config = std::move(decoded->config);
  BaseConfig& cfg = agent.base_config;
  if (auto st = cfg.Validate(path); !st) {
    base::PlainLog().Printf("Failed to validate {}: {}", path, st.error());
    return exitWith(1);
  }

  // Comes before the Helmdeck fetch, so the variable is in the environment by then. The 1
  // overwrites an inherited value; an empty setting leaves that value alone.
  if (!cfg.HTTPSProxy.empty()) {
    if (::setenv("HTTPS_PROXY", cfg.HTTPSProxy.c_str(), 1) != 0) {
      base::PlainLog().Printf("Failed to set HTTPS proxy: {}", std::strerror(errno));
      return exitWith(1);
    }
    log::Info("set HTTPS_PROXY environment to {} based on config.yaml setting",
              RedactURL(cfg.HTTPSProxy));
  }

  auto fetched = RetrieveAccessTierLocalConfig(cfg, env.helmdeck);
  if (!fetched) {
    base::PlainLog().Printf("Failed to retrieve access tier config for {}: {}\n",
                            cfg.AccessTierName, fetched.error());
    return exitWith(1);
  }
  // A reply start-up is going to refuse must not replace the copy of the last good one.
  if (auto valid = CheckAccessTierLocalConfig(*fetched); !valid) {
    log::Warn("access tier local config from Helmdeck fails validation, {} kept as it was: {}",
              kLastKnownConfigFile, valid.error());
  } else if (auto st = PersistAccessTierLocalConfig(agent.config_dir, *fetched); !st) {
    log::Warn("failed to persist access tier local config with error: {}, continuing...",
              st.error());
  }
  // Runs whatever the check and the write above gave: a reply that failed the check is left for
  // validateConfig in RunAgent to judge.
  SyncAccessTierLocalConfig(agent.settings, *fetched);
  log::Info("received stavik ({}) and access tier public address ({})",
            agent.settings.base->stavik_address.value_or(""),
            agent.settings.base->site_address.value_or(""));
  return std::move(decoded->warning);
}

std::expected<std::string, ExitWith> doFlags(Agent& agent, const std::vector<std::string>& argv,
                                             const StartupEnv& env) {
  auto warning = Do(agent, argv, env);
  // Tests the expected, not the text: an empty warning is still success.
  if (!warning) return warning;
  agent.stavik.SetAddr(agent.settings.base->stavik_address.value_or(""));
  log::Info("stavik address set to {}", agent.stavik.Addr());
  if (agent.settings.base->org_name) {
    agent.org_name = *agent.settings.base->org_name;
    log::Info("org name: {}", agent.org_name);
  }
  return warning;
}

int RunAgent(Agent& agent, const std::vector<std::string>& argv, const StartupEnv& env,
             StartupSteps& steps) {
  auto warning = doFlags(agent, argv, env);
  if (!warning) return warning.error().status;

  const std::string& profile = agent.settings.debugging->cpu_profile;
  if (!profile.empty()) {
    if (auto st = StartCPUProfile(profile); !st) {
      log::Error("{}", st.error());
      // close_logging does not exist yet, so this exit closes the log itself.
      log::Global().Close();
      return 1;
    }
  }
  HandleStopSignals(!profile.empty());

  agent.l7_log = setupLogging(!agent.stop_net, *agent.settings.logging, agent.log_paths);
  // From here every way out closes the log filters so that buffered lines reach their files.
  struct CloseLogging {
    ~CloseLogging() { log::Global().Close(); }
  } close_logging;

  // Do returned this text before logging was set up, so it is logged only now.
  if (!warning->empty()) log::Warn("configuration warning: {}", *warning);
  if (KeyTravelsInClear(agent.base_config.HelmdeckURL)) {
    log::Warn("helmdeck_url {} is plain http to a host other than loopback: the API key travels "
              "in clear",
              RedactURL(agent.base_config.HelmdeckURL));
  }

  // Leaves before validateConfig, so settings that it would refuse do not keep the network state
  // from being removed.
  if (agent.stop_net) {
    log::Info("about to reset network configuration");
    if (auto st = steps.StopNet(agent); !st) {
      log::Error("{}", st.error());
      return 1;
    }
    log::Info("network configuration reset done");
    return 0;
  }

  if (auto st = validateConfig(agent.settings, agent.stavik, env.resolve, env.start_profiling);
      !st) {
    log::Error("{}", st.error());
    return 1;
  }
  if (auto st = printSanitizedSettings(agent.base_config, agent.settings); !st) {
    log::Error("{}", st.error());
    return 1;
  }
  return steps.Continue(agent);
}

}  // namespace tollgate::agent
