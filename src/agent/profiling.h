// Profiling facilities: the CPU profile written to a file for the life of the process, and the
// loopback profiling endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tollgate::agent {

inline constexpr uint16_t kProfilingPort = 6060;

// Creates or truncates `path` and starts CPU profiling into it.
base::Status StartCPUProfile(const std::string& path);
void StopCPUProfile();

// On the first SIGINT or SIGTERM: stops the CPU profile, logs "stopping CPU profiling" and ends
// the process with status 1 (the log filters are not flushed).
void StopCPUProfileOnSignal();

// Serves the profiles over HTTP on 127.0.0.1:`port` from a thread of its own ("/debug/pprof/":
// the index, "cmdline", "profile?seconds=N" for a CPU profile, "heap" for the allocator's
// report). When the server cannot start or stops, the reason goes to the plain logger.
void StartProfilingEndpoint(uint16_t port = kProfilingPort);

}  // namespace tollgate::agent
