// What the main loop needs of traffic interception when it first lets the access proxy listen:
// the installed lists, the one-time installation for every registered service, the labels on
// the agent's own container and the service-change watcher.
#pragma once

#include <string>
#include <vector>

#include "base/task.h"

namespace tollgate::agent {

// The current interception state. One process-wide instance; the main loop is its only caller
// here, once in the life of the process.
class Interception {
 public:
  virtual ~Interception() = default;

  // The installed CIDR entries, in no fixed order; empty when none.
  virtual std::vector<std::string> CurrentCIDRs() = 0;
  // The installed exceptions (a CIDR, or a CIDR followed by " --dport " and ports); empty when
  // none.
  virtual std::vector<std::string> CurrentExceptions() = 0;
  // Installs interception for every registered service; failures are logged inside.
  virtual base::Task<void> SetupCIDRs() = 0;
  // Writes the installed lists as labels on the agent's own container and reports the
  // container to Stavik when they changed.
  virtual base::Task<void> EnhanceTollgateCIDRsExceptions() = 0;
  // Replaces the interception rules whenever registered services change; runs for the life of
  // the process.
  virtual base::Task<void> WatchServiceUpdates() = 0;
};

}  // namespace tollgate::agent
