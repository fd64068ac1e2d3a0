// The topology task on its own, with a Stavik send queue that is already full:
//
//   topology_driver stall LIMIT_MS
//       starts the task on four io threads, prints "threads <n>" and "live", then puts "Resync"
//       on the control queue. The pass that queues the resynchronisation request waits on the
//       full queue until the watchdog (limit LIMIT_MS) logs every thread's stack and ends the
//       process with status 1.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../common/driver_main.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/runtime.h"
#include "base/task.h"
#include "topology/topology.h"

namespace tollgate::drivers::topology_driver {

namespace base = tollgate::base;
namespace topology = tollgate::topology;
namespace model = tollgate::model;

namespace {

void Out(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

int Stall(int limit_ms) {
  topology::TopoInit();
  topology::NamespaceContainerMap dir{
      topology::ContainerMapOptions{.host_facts = []() -> base::Result<topology::HostFacts> {
        return topology::HostFacts{"driver", {"127.0.0.1"}, {}};
      }}};
  dir.Initialize(nullptr, nullptr);
  base::Queue<model::MessagePtr> full{1};
  (void)full.TrySend(model::NewMessage("KeepAlive"));
  base::Queue<std::string> status, control;
  base::Queue<topology::LinkBatch> links;

  base::Runtime rt(4);
  topology::TopologyOptions options;
  options.containers = &dir;
  options.stavik_msgs = &full;
  options.hostname = "driver";
  options.watchdog_limit = std::chrono::milliseconds(limit_ms);
  base::Spawn(rt.executor(), "topology",
              topology::topology(&status, &control, &links, std::move(options)));
  base::Spawn(rt.executor(), "resync", [&]() -> base::Task<void> {
    // Every io thread is up by the time the loop takes the word.
    Out("threads " + std::to_string(threadCount()));
    Out("live");
    co_await control.Send("Resync");
  });
  rt.Run();
  return 0;  // not reached: the watchdog ends the process
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "stall") return Stall(std::stoi(argv[2]));
  std::fprintf(stderr, "usage: topology_driver stall LIMIT_MS\n");
  return 2;
}

const bool registered = RegisterDriver("topology_driver", &Main);

}  // namespace tollgate::drivers::topology_driver
