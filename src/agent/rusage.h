// The agent's view of its own resource use (CPU share, heap, sockets) and of the host's load,
// and the loop that writes them to the log under "RUSAGE:".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"

namespace tollgate::agent {

// CPU time over wall time of one process, as a share of each usable CPU (100 is all of them).
double PerCPUPercent(double cpu_seconds, double wall_seconds, int num_cpus);
// Whole MiB, rounded down.
uint64_t HeapMiB(uint64_t bytes);

// One owner's measurements of a process: each Report covers the time since the previous one.
class Monitor {
 public:
  struct Usage {
    double per_cpu_percent = 0;
    uint64_t heap_mib = 0;
  };

  // Nothing (after logging why) when the process or its figures cannot be read.
  static std::unique_ptr<Monitor> NewMonitor(pid_t pid);

  // The process's CPU share since the previous reading and this process's live heap.
  base::Result<Usage> Report();
  // The process's TCP and UDP sockets, IPv4 and IPv6.
  base::Result<int> ConnCount() const;

  int NumCPUs() const { return num_cpus_; }
  const std::string& Name() const { return name_; }

 private:
  Monitor(pid_t pid, int num_cpus) : pid_(pid), num_cpus_(num_cpus) {}
  // CPU percent since the previous reading (100 = one busy CPU).
  base::Result<double> cpuPercent();

  pid_t pid_;
  int num_cpus_;
  std::string name_;
  double last_cpu_seconds_ = 0;
  std::chrono::steady_clock::time_point last_wall_;
};

// Busy share of every CPU of the host between two readings.
class HostCPUUsage {
 public:
  HostCPUUsage();  // the first baseline
  base::Result<std::vector<double>> Percent();

 private:
  struct Times {
    double busy = 0;
    double total = 0;
  };
  std::vector<Times> last_;
};

// Logs the process's and the host's figures every period of `clock` (nullptr: the steady clock)
// until a value arrives on `stop`. Fails only when no monitor can be made.
base::Task<base::Status> ReportLoop(pid_t pid, std::chrono::steady_clock::duration period,
                                    base::Queue<bool>& stop, base::ManualClock* clock = nullptr);

}  // namespace tollgate::agent
