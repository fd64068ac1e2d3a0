// The collectors the topology loop starts on its timers: links that were not active since the
// last run, the links and process containers of exited processes, and the host port bindings
// of host-network containers. Each run is a task of its own; a collector runs once at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/task.h"
#include "model/certmap.h"
#include "model/role.h"
#include "model/send_queues.h"
#include "topology/container_map.h"
#include "topology/link_map.h"

namespace tollgate::topology {

// What the collectors ask of the access proxy for a collected container.
struct ProxySeams {
  // Drops the container's client entry, keeping its host IPs.
  std::function<base::Task<void>(model::ContainerEventsInfo)> delete_client_preserve_host_ips;
  // Drops the container's server certificate (and its entry in the certificate map).
  std::function<base::Task<void>(model::ContainerEventsInfo)> delete_server;
  // Sends the container's server certificate for its current addresses.
  std::function<base::Task<void>(model::ContainerEventsInfo)> update_server;
};

struct CollectorPeriods {
  std::chrono::steady_clock::duration links = std::chrono::seconds(1380);
  std::chrono::steady_clock::duration processes = std::chrono::seconds(5);
  std::chrono::steady_clock::duration host_ports = std::chrono::seconds(420);
};

struct CollectorDeps {
  NamespaceContainerMap& containers;
  LinkMap& links;
  LinkCertMap& link_certs;
  base::Queue<model::MessagePtr>& stavik_msgs;  // StavikMsgQueue
  model::role::Records& roles;
  model::CertMap& certs;
  ProxySeams proxy;
  // SendContainerEventsInfo; a collected process container is reported only while
  // debugging.host_only is on, a pruned container always.
  std::function<base::Task<void>(EventPtr)> send_container;
  bool host_only = true;
  // The host's network namespace (init's).
  std::function<uint32_t()> host_net_ns;
};

class Collectors {
 public:
  Collectors(CollectorDeps deps, CollectorPeriods periods = {});

  const CollectorPeriods& Periods() const { return periods_; }

  // Start a run as a task on `ex`, unless the collector's last run is still busy (then the
  // tick is logged and skipped).
  void StartLinks(const base::asio::any_io_executor& ex);
  void StartProcesses(const base::asio::any_io_executor& ex);
  void StartHostPorts(const base::asio::any_io_executor& ex);

  // One run each; callable directly.
  base::Task<void> gcLinksPeriodic();
  base::Task<void> gcProcessContainers();
  base::Task<void> gcHostPortBindings();
  // Discards the links, forgets their TLS details and tells Stavik about those that were filed.
  base::Task<void> gcLinksCommon(std::vector<uint64_t> link_ids);

 private:
  void start(const base::asio::any_io_executor& ex, std::atomic<bool>& busy, const char* name,
             base::Task<void> (Collectors::*run)());

  CollectorDeps d_;
  CollectorPeriods periods_;
  std::atomic<bool> links_busy_{false};
  std::atomic<bool> processes_busy_{false};
  std::atomic<bool> host_ports_busy_{false};
};

}  // namespace tollgate::topology
