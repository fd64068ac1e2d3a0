// What the agent does on an interrupt or terminate signal.
#pragma once

namespace tollgate::agent {

// Installs the process's one handler for SIGINT and SIGTERM. With a CPU profile running
// (`cpu_profile_running`), the first signal stops the profile and ends the process with
// status 1 (StopCPUProfileOnSignal). Otherwise the first signal flushes and closes every log
// filter and ends the process with status 0; a second signal while that runs ends it at once.
// Call it once, early in start-up.
void HandleStopSignals(bool cpu_profile_running);

}  // namespace tollgate::agent
