/*
 * Stands in for traffic interception while there is no proxy listener: SetupCIDRs logs that
 * nothing is redirected, and the other two tasks finish without doing anything.
 */
#include "agent/interception.h"

#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;

base::Task<void> NotBuiltInterception::SetupCIDRs() {
  log::Info("the proxy listener is not built yet: no service traffic is redirected to the proxy");
  co_return;
}

base::Task<void> NotBuiltInterception::EnhanceTollgateCIDRsExceptions() { co_return; }

base::Task<void> NotBuiltInterception::WatchServiceUpdates() { co_return; }

}  // namespace tollgate::agent
