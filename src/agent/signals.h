// What the agent does on an interrupt or terminate signal.
#pragma once

#include <functional>

namespace tollgate::agent {

// Work a stop signal does before the process ends (the process does not wait for its tasks, so
// what they would clean up on their way out is cleaned up here). Hooks run in the order they
// were added, on the signal's own thread; each must be quick.
void AtStopSignal(std::function<void()> hook);
// Runs the hooks; called by every way out on a stop signal.
void RunStopSignalHooks();

// Installs the process's one handler for SIGINT and SIGTERM. With a CPU profile running
// (`cpu_profile_running`), the first signal stops the profile and ends the process with
// status 1 (StopCPUProfileOnSignal). Otherwise the first signal flushes and closes every log
// filter and ends the process with status 0; a second signal while that runs ends it at once.
// Call it once, early in start-up.
void HandleStopSignals(bool cpu_profile_running);

}  // namespace tollgate::agent
