// The agent's CPU cap: its own cgroup "/ozk" under the cgroup version 1 "cpu" controller, with a
// CFS quota that matches the configured share of every CPU.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace tollgate::agent {

inline constexpr int64_t kCfsPeriodUs = 1'000'000;

// One cgroup of the cpu hierarchy, by its directory.
class Cgroup {
 public:
  explicit Cgroup(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // Writes the process ID into the cgroup's process list.
  base::Status Add(pid_t pid) const;
  // Moves any remaining processes to the parent and removes the cgroup.
  base::Status Delete() const;

 private:
  std::string dir_;
};

// The number of logical CPUs this process may run on.
int UsableCPUs();

// The mount point of the version 1 "cpu" controller according to the mount table; the error
// "no CPU subsystem" when there is none.
base::Result<std::string> CpuV1(const std::string& mount_table = "/proc/self/mounts");

struct CgroupOptions {
  int64_t cpu_limit = 100;  // miscellaneous.cpu_limit
  // The cpu hierarchy's mount point; empty: found through `mount_table`. Tests use a plain
  // directory here.
  std::string root;
  std::string mount_table = "/proc/self/mounts";
  std::function<int()> num_cpus = UsableCPUs;
  pid_t pid = 0;  // 0: this process
};

// Opens the existing "/ozk" below the hierarchy root; fails when it does not exist.
base::Result<Cgroup> LoadOzkCgroup(const CgroupOptions& opts);

// Checks the limit, prints the period and quota, and makes "/ozk" with them.
base::Result<Cgroup> CreateOzkCgroup(int64_t cpu_limit, const CgroupOptions& opts);

base::Status AddTollgateToCgroup(const Cgroup& cg, pid_t pid);

struct CgroupSetup {
  std::optional<Cgroup> cgroup;
  base::Status status;
};

// Removes a leftover "/ozk", then makes a fresh one for the limit and moves the process into
// it. Everything is logged; start-up goes on whatever the outcome.
CgroupSetup setupCgroup(const CgroupOptions& opts);

}  // namespace tollgate::agent
