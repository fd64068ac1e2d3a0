// The topology start: the kernel's identity and the host's reference namespaces (those of
// init), and the topology task that files the service endpoints and the agent's own process
// container, starts the collectors on their timers, turns Stavik's "Resync" into a
// resynchronisation request and proves on every pass that it is alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/messages.h"
#include "model/send_queues.h"
#include "topology/collectors.h"
#include "topology/container_map.h"

namespace tollgate::topology {

struct KernelVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// The first "N.N.N" in a kernel release; nothing when there is none or a number overflows.
std::optional<KernelVersion> ParseKernelVersion(std::string_view release);

// The "Sysname %s, Nodename %s, ..." text of the kernel's identity record.
std::string FormatUTSInfo(std::string_view sysname, std::string_view nodename,
                          std::string_view release, std::string_view version,
                          std::string_view machine, std::string_view domainname);

// The namespaces of one process, read from <proc_root>/<tgid>/ns/{pid,net,ipc,uts}. On the
// first failure the tuple holds what was read before it and the status carries the system
// error (its number in `errno_value`).
struct NamespaceRead {
  NamespaceTuple tuple;
  base::Status status;
  int errno_value = 0;
};
NamespaceRead TgidNamespaces(int32_t tgid, const std::string& proc_root = "/proc");

// The kernel's identity record, each field up to its first zero byte.
struct KernelIdentity {
  std::string sysname, nodename, release, version, machine, domainname;
};

// Logs the kernel identity, keeps the kernel version and init's namespaces. Ends the process
// with status 1 (after closing the log filters) when the identity cannot be read, the version
// does not parse, or init's namespaces cannot be read for another reason than their absence.
void TopoInit();
// TopoInit's work on a given identity and process file system; the exit status it ends the
// process with, or nothing to carry on.
std::optional<int> TopoInitWith(const base::Result<KernelIdentity>& identity,
                                const std::string& proc_root);

// What TopoInit found; valid once it has returned.
const std::string& UTSInfo();
KernelVersion CurrentKernelVersion();
NamespaceTuple InitNSTuple();

// Batches of removed links (the queue is part of the task's signature; nothing writes it).
using LinkBatch = std::vector<std::shared_ptr<model::LinksInfo>>;

struct TopologyOptions {
  // The directory the agent's own process container is filed in (required).
  NamespaceContainerMap* containers = nullptr;
  // StavikMsgQueue: where "ResyncRequest" goes (required).
  base::Queue<model::MessagePtr>* stavik_msgs = nullptr;
  // The host name start-up recorded.
  std::string hostname;
  // The link, process and host-port collectors, started on their periods (nothing: none).
  Collectors* collectors = nullptr;
  // Files the service-endpoint containers of the registered services known at start
  // (CreateAndUpdateServiceEndpointContainers).
  std::function<base::Task<void>()> create_service_endpoints;

  std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(900);
  std::chrono::steady_clock::duration start_timer = std::chrono::seconds(60);
  std::chrono::steady_clock::duration watchdog_limit = std::chrono::seconds(1800);
  // Ends the process when a pass overruns the watchdog (default: close the log filters and
  // exit with the status).
  std::function<void(int)> exit;
};

// The task body. Returns at once when a queue is missing; reads only `control` ("Resync", or
// anything else which is logged). Never ends otherwise, unless the agent's own container
// cannot be made.
base::Task<void> topology(base::Queue<std::string>* status, base::Queue<std::string>* control,
                          base::Queue<LinkBatch>* links, TopologyOptions options);

}  // namespace tollgate::topology
