/*
 * Caps the process's CPU share through a cgroup directory named ozk, using plain file writes.
 * setupCgroup drives it: it loads a leftover directory and deletes it, checks the limit, has
 * CreateOzkCgroup write the period and quota, and finally adds the process. The hierarchy root
 * comes from the options or, when that is empty, from a scan of the mount table. No state is kept
 * between calls, and errors travel back as Status or Result values.
 */
#include "agent/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kOzk = "ozk";

// Creates the file when it is absent, which lets the same code run on a plain directory. Old
// content is truncated, so there a second process ID replaces the first.
Status WriteValue(const std::string& path, std::string_view value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  ssize_t n = ::write(fd, value.data(), value.size());
  // The close below may overwrite errno, so the write's error is kept first.
  int err = errno;
  ::close(fd);
  if (n < 0) return Failf("write {}: {}", path, std::strerror(err));
  return {};
}

// Mount paths in the mount table escape blanks and the like as octal.
std::string UnescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 3 must still be an index into s, so a backslash with fewer than three characters after
    // it is copied as it stands. For \040, v goes 0, 4, 32, which is a space.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        // Together with the loop's own ++i this steps over the four characters of the escape.
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string Child(const std::string& root) {
  return root + (root.ends_with('/') ? "" : "/") + std::string(kOzk);
}

// A failed statfs counts as "not a cgroup file system".
bool IsCgroupFs(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  return fs.f_type == CGROUP_SUPER_MAGIC || fs.f_type == CGROUP2_SUPER_MAGIC;
}

}  // namespace

Status Cgroup::Add(pid_t pid) const {
  return WriteValue(dir_ + "/cgroup.procs", std::to_string(pid));
}

Status Cgroup::Delete() const {
  // A cgroup that still holds processes cannot be removed: hand them to the parent first.
  std::string parent = std::filesystem::path(dir_).parent_path().string();
  {
    // The enclosing block closes the stream before rmdir. If the list cannot be opened the loop
    // does not run, and rmdir alone decides the outcome.
    std::ifstream procs(dir_ + "/cgroup.procs");
    std::string pid;
    while (procs >> pid) {
      // The kernel takes one process ID per write to cgroup.procs. The first failure ends the
      // deletion with the directory still in place.
      if (auto s = WriteValue(parent + "/cgroup.procs", pid); !s) return s;
    }
  }
  if (::rmdir(dir_.c_str()) == 0) return {};
  // Kept now because the statfs in IsCgroupFs can change errno before the message is built.
  int err = errno;
  // On the kernel's hierarchy the control files vanish with the directory; elsewhere (a stand-in
  // directory) they are ordinary files.
  if (err == ENOTEMPTY && !IsCgroupFs(dir_)) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (!ec) return {};
    return Failf("remove {}: {}", dir_, ec.message());
  }
  return Failf("remove {}: {}", dir_, std::strerror(err));
}

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's own affinity mask, so CPUs it is barred from do not count.
  // A failure gives 0.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

Result<std::string> CpuV1(const std::string& mount_table) {
  std::ifstream in(mount_table);
  if (!in) return Failf("open {}: {}", mount_table, std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target, type, options;
    // Skips lines with fewer than four fields, and version 2 mounts, whose type is "cgroup2".
    if (!(fields >> source >> target >> type >> options) || type != "cgroup") continue;
    std::istringstream opts(options);
    std::string opt;
    while (std::getline(opts, opt, ',')) {
      // Whole options are compared, so "cpuacct" or "cpuset" does not pass for "cpu". The first
      // matching mount wins.
      if (opt == "cpu") return UnescapeMount(target);
    }
  }
  return Fail("no CPU subsystem");
}

Result<std::string> HierarchyRoot(const CgroupOptions& opts) {
  if (!opts.root.empty()) return opts.root;
  return CpuV1(opts.mount_table);
}

Result<Cgroup> LoadOzkCgroup(const CgroupOptions& opts) {
  auto root = HierarchyRoot(opts);
  if (!root) return Fail(root.error());
  std::string dir = Child(*root);
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes the check below.
  if (::stat(dir.c_str(), &st) != 0) {
    return Failf("cgroup {}: {}", dir, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Failf("cgroup {}: not a directory", dir);
  return Cgroup(dir);
}

Result<Cgroup> CreateOzkCgroup(int64_t cpu_limit, const CgroupOptions& opts) {
  // Both bounds are checked before anything is created, as this function can be called without
  // setupCgroup's own checks.
  if (cpu_limit < 0) return Failf("invalid cpuLimit {} < 0 percent", cpu_limit);
  if (cpu_limit > 100) return Failf("invalid cpuLimit {} > 100 percent", cpu_limit);
  // Multiplying before dividing keeps the fraction: 33 percent of 3 CPUs is 33 * 3 * 1000000 / 100
  // = 990000, while 33 / 100 alone would be 0 in integers.
  int64_t quota = cpu_limit * opts.num_cpus() * kCfsPeriodUs / 100;
  std::printf("period: %lld , quota %lld\n", static_cast<long long>(kCfsPeriodUs),
              static_cast<long long>(quota));
  std::fflush(stdout);

  auto root = HierarchyRoot(opts);
  if (!root) return Fail(root.error());
  std::string dir = Child(*root);
  std::error_code ec;
  // An existing directory is no error here, so a leftover that could not be deleted is reused. The
  // mode is set separately afterwards because the one given at creation depends on the umask.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  if (auto s = WriteValue(dir + "/cpu.cfs_period_us", std::to_string(kCfsPeriodUs)); !s) {
    return Fail(s.error());
  }
  if (auto s = WriteValue(dir + "/cpu.cfs_quota_us", std::to_string(quota)); !s) {
    return Fail(s.error());
  }
  return Cgroup(dir);
}

Status AddTollgateToCgroup(const Cgroup& cg, pid_t pid) { return cg.Add(pid); }

CgroupSetup setupCgroup(const CgroupOptions& opts) {
  CgroupSetup out;
  Result<Cgroup> leftover = LoadOzkCgroup(opts);
  // A first run with no directory to load lands here too. The error stays in the status if the
  // function returns early below.
  if (!leftover) {
    log::Warn("{}", leftover.error().message());
    out.status = Fail(leftover.error());
  } else {
    out.cgroup = *leftover;
    if (auto s = leftover->Delete(); !s) {
      log::Error("failed to delete old ozk cgroup");
      out.status = s;
    } else {
      log::Info("deleted old ozk cgroup from previous run");
    }
  }

  // Negative limits pass this test and are turned down by CreateOzkCgroup, whose message then
  // reaches the status.
  if (opts.cpu_limit > 100 || opts.cpu_limit == 0) {
    log::Error("invalid value {} for CPU limit", opts.cpu_limit);
    return out;
  }
  if (opts.cpu_limit == 100) {
    log::Info("CPU Limit is 100 percent, so not setting up a CPU cgroup");
    return out;
  }

  Result<Cgroup> created = CreateOzkCgroup(opts.cpu_limit, opts);
  if (!created) {
    log::Error("failed to setup CPU cgroup for tollgate: {}", created.error().message());
    // From here on the result describes the new cgroup alone; the fate of the leftover is told
    // just by the log.
    return {std::nullopt, Fail(created.error())};
  }
  log::Info("created ozk CPU cgroup with per-CPU usage limit={} percent", opts.cpu_limit);

  Status added = AddTollgateToCgroup(*created, opts.pid != 0 ? opts.pid : ::getpid());
  if (!added) {
    log::Error("failed to add tollgate to CPU cgroup");
  } else {
    log::Info("added tollgate to ozk CPU cgroup");
  }
  // The cgroup is returned even if the process could not join it, with that failure in the status.
  return {*created, added};
}

}  // namespace tollgate::agent
