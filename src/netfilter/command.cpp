/*
 * Runs programs through the shared runner and folds its result into one status beside the output,
 * and splits addresses into IP and port.
 */
#include "netfilter/command.h"

#include "base/exec.h"
#include "base/netutil.h"

namespace tollgate::netfilter {

CommandResult RunCommand(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  const base::Command cmd(std::move(argv), timeout);
  auto ran = base::DefaultRunner()->Run(cmd);
  if (!ran) return CommandResult{"", base::Fail(ran.error())};
  CommandResult out{std::move(ran->output), {}, ran->exit_code};
  // Tested before the exit code: a program killed at its time-out has no exit status of its own
  // and would otherwise read as "signal: killed".
  if (ran->timed_out) {
    out.status = base::Fail(base::TimeoutError(cmd));
  } else if (ran->exit_code == -1) {
    out.status = base::Fail("signal: killed");
  } else if (ran->exit_code != 0) {
    out.status = base::Failf("exit status {}", ran->exit_code);
  }
  return out;
}

CommandResult Refused(std::string message) { return CommandResult{"", base::Fail(message)}; }

Result<IPPort> SplitIPPort(std::string_view address) {
  if (address.find(':') == std::string_view::npos) {
    return base::Failf("address {}: missing port in address", address);
  }
  auto hp = base::ExtractHostnamePort(address);
  if (!hp) return base::Fail(hp.error());
  return IPPort{hp->host, hp->port};
}

}  // namespace tollgate::netfilter
