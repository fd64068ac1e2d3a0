/*
 * Records the kernel's identity, its version and init's namespaces in process-wide variables, then
 * runs a long-lived task that waits on a control queue and a set of timers. TopoInit gathers the
 * uname fields and passes them to TopoInitWith, which fills the variables the accessors read, or
 * returns an exit status. Each pass of the task starts a watchdog that shares one acknowledgement
 * queue with it, handles the one event that fired and then sends the acknowledgement that ends the
 * watchdog. A pass that does not get that far within the limit leads to the exit callback or to
 * the end of the process.
 */
#include "topology/topology.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "base/blocking.h"
#include "base/log.h"
#include "base/thread_dump.h"

namespace tollgate::topology {

namespace log = base::log;
namespace asio = base::asio;

namespace {

// Written once by TopoInit, before any task that reads them exists.
std::string g_uts_info;
KernelVersion g_kernel_version;
NamespaceTuple g_init_ns_tuple;

// std::_Exit runs no destructors and no atexit handlers, so the logs have to be closed by hand
// first.
[[noreturn]] void closeLogsAndExit(int status) {
  log::Global().Close();
  std::_Exit(status);
}

// strnlen stops at the end of the array, so a field that fills it without a zero byte is still
// read within bounds.
std::string_view upToZero(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

base::Task<void> topologyWatchDog(std::chrono::steady_clock::duration limit,
                                  std::shared_ptr<base::Queue<bool>> ack,
                                  std::function<void(int)> exit) {
  if (!ack) co_return;
  base::RecvCase<bool> acked(*ack);
  base::After expired(limit);
  size_t fired = co_await base::Select(acked, expired);
  if (fired == 0) co_return;
  log::Error("topology watchdog fired! exiting tollgate");
  // The stacks are logged before the exit, as they show where the pass stalled and are lost with
  // the process.
  base::DumpStacks([](const std::string& line) { log::Error("{}", line); });
  log::Info("EOF");
  if (exit) {
    exit(1);
  } else {
    closeLogsAndExit(1);
  }
  // Only an exit that returns (tests) gets here: the stalled pass must not wait on an
  // acknowledgement nobody takes.
  ack->Close();
}

}  // namespace

std::optional<KernelVersion> ParseKernelVersion(std::string_view release) {
  static const std::regex kVersion("([0-9]+)\\.([0-9]+)\\.([0-9]+)");
  // The match results hold iterators into this copy, so it has to live as long as `m`.
  std::string text(release);
  std::smatch m;
  if (!std::regex_search(text, m, kVersion)) return std::nullopt;
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::string s = m[i + 1].str();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), parts[i]);
    // from_chars reports a number too large for int as an error instead of wrapping it, so
    // 99999999999.1.2 yields nothing.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  }
  return KernelVersion{parts[0], parts[1], parts[2]};
}

std::string FormatUTSInfo(std::string_view sysname, std::string_view nodename,
                          std::string_view release, std::string_view version,
                          std::string_view machine, std::string_view domainname) {
  return fmt::format("Sysname {}, Nodename {}, Release {}, Version {}, Machine {}, Domainname {}\n",
                     sysname, nodename, release, version, machine, domainname);
}

NamespaceRead TgidNamespaces(int32_t tgid, const std::string& proc_root) {
  NamespaceRead out;
  // The two arrays run in parallel, so they must be reordered together; their order also decides
  // which ids are already set when a later entry fails.
  uint32_t* fields[] = {&out.tuple.Pid_ns, &out.tuple.Net_ns, &out.tuple.Ipc_ns, &out.tuple.Uts_ns};
  const char* names[] = {"pid", "net", "ipc", "uts"};
  for (int i = 0; i < 4; ++i) {
    auto path = fmt::format("{}/{}/ns/{}", proc_root, tgid, names[i]);
    struct stat st {};
    // stat follows the entry's link, so st_ino is the inode number of the namespace itself; lstat
    // would give that of the link.
    if (::stat(path.c_str(), &st) != 0) {
      // Saved at once, because formatting the message may change errno.
      out.errno_value = errno;
      out.status = base::Failf("stat {}: {}", path, strerror(out.errno_value));
      return out;
    }
    *fields[i] = static_cast<uint32_t>(st.st_ino);
  }
  return out;
}

std::optional<int> TopoInitWith(const base::Result<KernelIdentity>& identity,
                                const std::string& proc_root) {
  if (!identity) {
    log::Error("failed to determine UTS info");
    return 1;
  }
  const KernelIdentity& u = *identity;
  g_uts_info = FormatUTSInfo(u.sysname, u.nodename, u.release, u.version, u.machine, u.domainname);
  log::Info("UTS info: {}", g_uts_info);

  auto version = ParseKernelVersion(u.release);
  if (!version) {
    log::Error("failed to parse kernel version");
    return 1;
  }
  g_kernel_version = *version;
  log::Info("kernel version {}.{}.{}", version->major, version->minor, version->patch);

  auto ns = TgidNamespaces(1, proc_root);
  g_init_ns_tuple = ns.tuple;
  if (!ns.status) {
    if (ns.errno_value != ENOENT) {
      log::Error("failed to determine init namespaces from /proc/1/ns/*: {}",
                 ns.status.error().message());
      return 1;
    }
    log::Info("ignoring namespaces for this kernel version");
    // Drops a partly read tuple: had pid been read and net been missing, the pid id stored above
    // would otherwise stay.
    g_init_ns_tuple = NamespaceTuple{};
  }
  return std::nullopt;
}

void TopoInit() {
  struct utsname u {};
  // Starts out as a failure, so a failing uname takes the same error path in TopoInitWith as any
  // other missing identity.
  base::Result<KernelIdentity> identity = base::Fail("uname failed");
  if (uname(&u) == 0) {
    identity = KernelIdentity{
        std::string(upToZero(u.sysname, sizeof u.sysname)),
        std::string(upToZero(u.nodename, sizeof u.nodename)),
        std::string(upToZero(u.release, sizeof u.release)),
        std::string(upToZero(u.version, sizeof u.version)),
        std::string(upToZero(u.machine, sizeof u.machine)),
#ifdef _GNU_SOURCE
        std::string(upToZero(u.domainname, sizeof u.domainname)),
#else
        "",
#endif
    };
  }
  if (auto status = TopoInitWith(identity, "/proc")) closeLogsAndExit(*status);
}

const std::string& UTSInfo() { return g_uts_info; }
KernelVersion CurrentKernelVersion() { return g_kernel_version; }
NamespaceTuple InitNSTuple() { return g_init_ns_tuple; }

base::Task<void> topology(base::Queue<std::string>* status, base::Queue<std::string>* control,
                          base::Queue<LinkBatch>* links, TopologyOptions options) {
  if (!status || !control || !links) co_return;
  if (!options.containers || !options.stavik_msgs) {
    log::Error("topology needs the container directory and the Stavik message queue");
    co_return;
  }
  log::Info("entered topology");
  using Clock = std::chrono::steady_clock;
  // Stands for "not scheduled", so that the Select below keeps the same six cases in the same
  // order with or without collectors.
  constexpr auto kNever = std::chrono::hours(24 * 365);
  Collectors* collectors = options.collectors;
  // The timers are kept as points in time because each pass builds its waits anew; fixed durations
  // would start over with every control word.
  const auto started = Clock::now();
  auto heartbeat_at = started + options.heartbeat;
  auto links_at = started + (collectors ? collectors->Periods().links : kNever);
  auto start_at = started + options.start_timer;
  bool start_fired = false;
  log::Info("host name = {}", options.hostname);
  auto processes_at = started + (collectors ? collectors->Periods().processes : kNever);
  auto host_ports_at = started + (collectors ? collectors->Periods().host_ports : kNever);

  // Awaited before the first pass, so this work and the making of the own container do not count
  // against the watchdog's limit.
  if (options.create_service_endpoints) co_await options.create_service_endpoints();

  NamespaceContainerMap& dir = *options.containers;
  // Reads /proc and may refresh the host's addresses (metadata requests): off the io threads.
  auto own = co_await base::Blocking(
      [&dir] { return NewProcessContainer(&dir, dir.TollgateTgid(), dir.TollgateNSTuple()); });
  if (!own) {
    log::Error("failed to create tollgate container: {}", own.error().message());
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  // Shared ownership, because a watchdog may still be finishing when this task has returned and
  // its frame is gone.
  auto ack = std::make_shared<base::Queue<bool>>();
  for (;;) {
    {
      auto limit = options.watchdog_limit;
      auto exit = options.exit;
      // Started before the wait, so the limit covers waiting for an event as well as handling it;
      // with the defaults the heartbeat ends an idle wait after 900 s, within the 1800 s allowed.
      base::Spawn(ex, "topology watchdog", [limit, ack, exit]() -> base::Task<void> {
        co_await topologyWatchDog(limit, ack, exit);
      });
    }

    auto remaining = [](Clock::time_point at) {
      auto d = at - Clock::now();
      return d < Clock::duration::zero() ? Clock::duration::zero() : d;
    };
    base::RecvCase<std::string> word(*control);
    base::After heartbeat(remaining(heartbeat_at));
    // Far away once it has fired: it fires only once.
    base::After start(start_fired ? kNever : remaining(start_at));
    base::After links_due(remaining(links_at));
    base::After processes_due(remaining(processes_at));
    base::After host_ports_due(remaining(host_ports_at));
    // The result is the position of the case in this call, which the branches below test by
    // number, so a new or moved case means renumbering them.
    size_t fired =
        co_await base::Select(word, heartbeat, start, links_due, processes_due, host_ports_due);
    // A periodic timer's next expiry follows its last one, whatever the pass took.
    auto next = [&](Clock::time_point& at, Clock::duration period) {
      // Adding to the old expiry keeps lateness from piling up, and the clamp keeps missed ticks
      // from being replayed: due at 20 ms with a 20 ms period but handled at 70 ms, the next is
      // due at once, not at 40 and 60 as well.
      at += period;
      if (at < Clock::now()) at = Clock::now();
    };

    bool closed = false;
    if (fired == 0) {
      // Tested before word.value is dereferenced, since a closed queue has no word to give.
      if (word.closed()) {
        closed = true;
      } else if (*word.value == "Resync") {
        auto msg = model::NewMessage(model::msgtype::kResyncRequest);
        // Waits while the queue is full, so a queue that nobody drains holds back the
        // acknowledgement and lets the watchdog fire.
        co_await options.stavik_msgs->Send(std::move(msg));
      } else {
        log::Error("unknown command={} on topology control channel", *word.value);
      }
    } else if (fired == 1) {
      log::Info("topology mapper heartbeat");
    } else if (fired == 2) {
      log::Info("docker ticker fired");
      start_fired = true;
    } else if (fired == 3) {
      next(links_at, collectors->Periods().links);
      collectors->StartLinks(ex);
    } else if (fired == 4) {
      next(processes_at, collectors->Periods().processes);
      collectors->StartProcesses(ex);
    } else {
      next(host_ports_at, collectors->Periods().host_ports);
      collectors->StartHostPorts(ex);
    }

    // Set anew after every pass, whichever case fired, so the heartbeat is logged only after a
    // stretch without other events.
    heartbeat_at = Clock::now() + options.heartbeat;
    // Sent on the closing pass too, before the return; otherwise that pass's watchdog would fire
    // after the task had ended.
    co_await ack->Send(true);
    // Start-up never closes the control queue; if it does, there is nothing left to serve.
    if (closed) co_return;
  }
}

}  // namespace tollgate::topology
