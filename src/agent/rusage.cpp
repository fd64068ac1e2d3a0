/*
 * Measures a process's CPU time, heap and sockets and the host's CPU, memory and conntrack
 * figures, using /proc and the allocator's counters. CPU shares are differences between growing
 * counters, so Monitor and HostCPUUsage each keep the previous reading and replace it when a new
 * one succeeds; creating either takes the baseline. ReportLoop builds both, then alternates
 * between waiting for a tick or a stop value and logging one round. Once it runs, a figure that
 * cannot be read costs a log line, not the loop.
 */
#include "agent/rusage.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

#include "agent/cgroup.h"
#include "base/log.h"

// Present when the process runs on the thread-caching allocator, whose blocks glibc's counters
// do not see.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace tollgate::agent {

namespace log = base::log;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

// Streams the file to its end rather than sizing a buffer first, because /proc files report a size
// of zero. The text keeps its trailing newline.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Accepts the text only if the number fills it: trailing blanks go first, since sysctl files end
// in a newline, and from_chars must then stop exactly at the end. "12x", " 12" and an empty string
// fail.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// User plus system time of the process, in seconds.
Result<double> ProcessCPUSeconds(pid_t pid) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return Fail(stat.error());
  // The name in parentheses may hold blanks; the fields start after its closing one.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return Failf("malformed /proc/{}/stat", pid);
  std::istringstream fields(stat->substr(close + 1));
  std::string f;
  double utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  bool ok = true;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) ok = ok && ParseNumber(f, utime);
    if (i == 15) ok = ok && ParseNumber(f, stime);
  }
  if (!fields || !ok) return Failf("malformed /proc/{}/stat", pid);
  // Both counters are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3.0
  // seconds.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

uint64_t LiveHeapBytes() {
  size_t bytes = 0;
  // A weak symbol that nothing defines has a null address, so this test must come before the call.
  // A zero return means the property is unknown, and glibc's figures are used instead.
  if (MallocExtension_GetNumericProperty != nullptr &&
      MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &bytes) != 0) {
    return bytes;
  }
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Socket inodes of the process's TCP and UDP tables.
void InetInodes(pid_t pid, std::unordered_set<std::string>& out) {
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f;
      // The inode is the 10th blank-separated column. The tables cover the whole network
      // namespace, so ConnCount still has to match them against the process's own descriptors.
      for (int i = 1; i <= 10 && fields >> f; ++i) {
        if (i == 10) out.insert(f);
      }
    }
  }
}

Result<std::string> MemStatJSON() {
  auto text = ReadFile("/proc/meminfo");
  if (!text) return Fail(text.error());
  std::map<std::string, uint64_t> kb;
  std::istringstream lines(*text);
  std::string key;
  uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    if (fields >> key >> value) {
      if (!key.empty() && key.back() == ':') key.pop_back();
      kb[key] = value;
    }
  }
  // meminfo counts in units of 1024 bytes. A missing key gives 0, and the contains check keeps the
  // lookup from inserting it.
  auto bytes = [&](const char* k) { return kb.contains(k) ? kb[k] * 1024 : uint64_t{0}; };
  uint64_t total = bytes("MemTotal"), free = bytes("MemFree"), buffers = bytes("Buffers");
  uint64_t cached = bytes("Cached") + bytes("SReclaimable");
  uint64_t available =
      kb.contains("MemAvailable") ? bytes("MemAvailable") : free + buffers + cached;
  // The subtraction is unsigned and must not wrap. Total 1000, free 200, buffers 50 and cached 350
  // leave 400 used; if the three exceed the total, only free is taken off.
  uint64_t used = total >= free + buffers + cached ? total - free - buffers - cached : total - free;
  nlohmann::ordered_json j;
  j["total"] = total;
  j["available"] = available;
  j["used"] = used;
  j["usedPercent"] =
      total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100;
  j["free"] = free;
  j["active"] = bytes("Active");
  j["inactive"] = bytes("Inactive");
  j["buffers"] = buffers;
  j["cached"] = cached;
  j["swapTotal"] = bytes("SwapTotal");
  j["swapFree"] = bytes("SwapFree");
  return j.dump();
}

struct Conntrack {
  int64_t max = 0;
  int64_t count = 0;
};

// Both files or nothing: the first that is missing or malformed ends the read, as on a host where
// connection tracking is not loaded.
Result<Conntrack> ConntrackStats() {
  Conntrack c;
  for (auto [name, out] :
       {std::pair{"nf_conntrack_max", &c.max}, {"nf_conntrack_count", &c.count}}) {
    auto text = ReadFile(fmt::format("/proc/sys/net/netfilter/{}", name));
    if (!text) return Fail(text.error());
    if (!ParseNumber(*text, *out)) return Failf("malformed {}", name);
  }
  return c;
}

}  // namespace

double PerCPUPercent(double cpu_seconds, double wall_seconds, int num_cpus) {
  if (wall_seconds <= 0 || num_cpus <= 0) return 0;
  return cpu_seconds / wall_seconds * 100 / num_cpus;
}

uint64_t HeapMiB(uint64_t bytes) { return bytes >> 20; }

std::unique_ptr<Monitor> Monitor::NewMonitor(pid_t pid) {
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) {
    log::Error("RUSAGE: could not create a process handle for pid {}: {}", pid,
               std::strerror(errno));
    return nullptr;
  }
  int cpus = UsableCPUs();
  if (cpus <= 0) {
    log::Error("RUSAGE: Invalid number of CPUs: {}", cpus);
    return nullptr;
  }
  std::unique_ptr<Monitor> m(new Monitor(pid, cpus));
  // This first reading returns 0 and serves as the baseline; without it the first Report would be
  // that reading and show 0.
  if (auto base = m->cpuPercent(); !base) {
    log::Error("RUSAGE error: {}", base.error().message());
    return nullptr;
  }
  auto comm = ReadFile(fmt::format("/proc/{}/comm", pid));
  if (!comm) {
    log::Error("RUSAGE error: {}", comm.error().message());
    return nullptr;
  }
  m->name_ = *comm;
  if (!m->name_.empty() && m->name_.back() == '\n') m->name_.pop_back();
  return m;
}

// A failed read returns before either stored value changes, so the next good reading covers the
// longer span with CPU and wall time still paired. 1.5 CPU seconds over 0.5 seconds of wall time
// give 300.
Result<double> Monitor::cpuPercent() {
  auto now = std::chrono::steady_clock::now();
  auto cpu = ProcessCPUSeconds(pid_);
  if (!cpu) return Fail(cpu.error());
  double wall = std::chrono::duration<double>(now - last_wall_).count();
  double delta = *cpu - last_cpu_seconds_;
  // A default time_point marks that no reading was made yet; a difference from it would mean
  // nothing, so the call returns 0.
  bool first = last_wall_ == std::chrono::steady_clock::time_point{};
  last_cpu_seconds_ = *cpu;
  last_wall_ = now;
  if (first || wall <= 0) return 0.0;
  return delta / wall * 100;
}

Result<Monitor::Usage> Monitor::Report() {
  auto pct = cpuPercent();
  if (!pct) {
    log::Error("RUSAGE: Failed to determine CPU usage of {}: {}", name_, pct.error().message());
    return Fail(pct.error());
  }
  // cpuPercent counts one busy CPU as 100, so 250 on 4 CPUs becomes 62.5 here. The heap figure
  // belongs to the calling process even if pid_ is another one.
  return Usage{*pct / num_cpus_, HeapMiB(LiveHeapBytes())};
}

// Collects the inodes behind the socket descriptors, then counts those listed in the inet tables.
// This drops Unix sockets, whose links look the same. Two descriptors for one socket count as two.
Result<int> Monitor::ConnCount() const {
  std::string dir = fmt::format("/proc/{}/fd", pid_);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Failf("open {}: {}", dir, std::strerror(errno));
  std::vector<std::string> sockets;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    std::string link = dir + "/" + e->d_name;
    // readlink adds no terminator, so the length comes from its return value. Entries that are not
    // links, such as ".", fail and are skipped.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    if (t.starts_with("socket:[") && t.ends_with("]")) {
      // "socket:[12345]" has 14 characters: skipping 8 and keeping 14 - 9 = 5 leaves "12345".
      sockets.emplace_back(t.substr(8, t.size() - 9));
    }
  }
  ::closedir(d);
  std::unordered_set<std::string> inet;
  InetInodes(pid_, inet);
  return static_cast<int>(std::count_if(sockets.begin(), sockets.end(),
                                        [&](const auto& s) { return inet.contains(s); }));
}

HostCPUUsage::HostCPUUsage() { (void)Percent(); }

// CPUs are paired with last_ by their position among the per-CPU lines. One with no earlier
// reading is compared with zero times, so its share covers the time since boot.
Result<std::vector<double>> HostCPUUsage::Percent() {
  auto text = ReadFile("/proc/stat");
  if (!text) return Fail(text.error());
  std::vector<Times> now;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the per-CPU lines ("cpu0", "cpu1", ...), not the "cpu" total.
    if (!line.starts_with("cpu") || line.size() < 4 || !std::isdigit(line[3])) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    std::vector<double> v;
    for (double x; fields >> x;) v.push_back(x);
    if (v.size() < 4) continue;
    // user nice system idle iowait irq softirq steal guest guest_nice; guest time is already
    // counted in user and nice.
    Times t;
    for (size_t i = 0; i < v.size() && i < 8; ++i) t.total += v[i];
    double idle = v[3] + (v.size() > 4 ? v[4] : 0);
    t.busy = t.total - idle;
    now.push_back(t);
  }
  std::vector<double> out;
  for (size_t i = 0; i < now.size(); ++i) {
    Times prev = i < last_.size() ? last_[i] : Times{};
    double total = now[i].total - prev.total, busy = now[i].busy - prev.busy;
    // 100 busy ticks out of 400 make 25. No elapsed ticks give 0 rather than a division by zero,
    // and the clamp absorbs a counter that steps back, as iowait can.
    out.push_back(total <= 0 ? 0 : std::clamp(busy / total * 100, 0.0, 100.0));
  }
  last_ = std::move(now);
  return out;
}

base::Task<Status> ReportLoop(pid_t pid, std::chrono::steady_clock::duration period,
                              base::Queue<bool>& stop, base::ManualClock* clock) {
  auto m = Monitor::NewMonitor(pid);
  if (!m) {
    log::Error("failed to allocate rusage monitor");
    co_return Fail("failed to allocate rusage monitor");
  }
  HostCPUUsage host_cpu;
  log::Info("RUSAGE: {} CPU cores", m->NumCPUs());
  // Deadlines are absolute and advance by whole periods, so time spent logging does not add up as
  // drift.
  auto next = base::SteadyNow(clock) + period;
  for (;;) {
    base::RecvCase<bool> stopped(stop);
    base::After tick(
        std::max(next - base::SteadyNow(clock), std::chrono::steady_clock::duration::zero()),
        clock);
    if (co_await base::Select(stopped, tick) == 0) {
      log::Info("RUSAGE: report loop got stop signal, exiting");
      co_return Status{};
    }
    next += period;

    uint64_t heap = 0;
    if (auto usage = m->Report(); !usage) {
      log::Error("RUSAGE: failed to determine CPU usage of {}: {}", m->Name(),
                 usage.error().message());
    } else {
      heap = usage->heap_mib;
      log::Info("RUSAGE: {} per-CPU {:f}% with {} CPUs", m->Name(), usage->per_cpu_percent,
                m->NumCPUs());
      // Read only after a successful Report. A skipped round leaves the host baseline in place, so
      // the next shares span both periods.
      if (auto all = host_cpu.Percent(); !all) {
        log::Warn("RUSAGE: error reading CPU usage: {}", all.error().message());
      } else {
        std::string text;
        for (double p : *all) text += fmt::format(" {:f}%", p);
        log::Info("RUSAGE: all CPU usage{}", text);
      }
    }
    log::Info("RUSAGE: {} mem heap {} MiB", m->Name(), heap);

    if (auto mem = MemStatJSON(); !mem) {
      log::Warn("RUSAGE: error reading virtual memory stats: {}", mem.error().message());
    } else {
      log::Info("RUSAGE: all mem stat {}", *mem);
    }

    if (auto ct = ConntrackStats(); !ct) {
      log::Warn("RUSAGE: error reading conntrack stats: {}", ct.error().message());
    } else {
      log::Info("RUSAGE: all conntrack max {}", ct->max);
      log::Info("RUSAGE: all conntrack count {}", ct->count);
    }
  }
}

}  // namespace tollgate::agent
