// How the registered-service directory, its message handling and the interception map reach the
// rest of the agent: the container directory (cluster name, host addresses, the agent's own
// container, endpoint containers), the link's send queue and the main loop's view.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/interception.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/messages.h"
#include "model/send_queues.h"
#include "model/service_handling.h"
#include "netfilter/interception.h"
#include "proxy/service_directory.h"
#include "topology/assign.h"
#include "topology/container_map.h"

namespace tollgate::agent {

// The main loop's view of the interception map; the blocking steps run on the blocking pool.
class AgentInterception : public Interception {
 public:
  explicit AgentInterception(netfilter::Interception& icpt) : icpt_(icpt) {}
  std::vector<std::string> CurrentCIDRs() override { return icpt_.Current().CurrentCIDRs(); }
  std::vector<std::string> CurrentExceptions() override {
    return icpt_.Current().CurrentExceptions();
  }
  base::Task<void> SetupCIDRs() override;
  base::Task<void> EnhanceTollgateCIDRsExceptions() override;
  base::Task<void> WatchServiceUpdates() override { return icpt_.WatchServiceUpdates(); }

 private:
  netfilter::Interception& icpt_;
};

// Topology's question which service a container serves, answered by the directory.
class DirectoryContainerMatches : public topology::ContainerMatcher {
 public:
  explicit DirectoryContainerMatches(const proxy::ExpandedServiceMapInfo& dir) : dir_(dir) {}
  base::Result<std::shared_ptr<const model::service::Info>> ContainerMatches(
      const std::string& container_id) const override;

 private:
  const proxy::ExpandedServiceMapInfo& dir_;
};

proxy::DirectoryOptions directoryOptions(const topology::NamespaceContainerMap& containers);

struct InterceptionWiring {
  int listen_port = 9999;
  int health_port = 0;
  bool visibility_only = false;
  std::map<std::string, std::string> host_tags;
  const model::ServiceSnapshotSource* services = nullptr;
  model::ServiceHandlingMap* handling = nullptr;
  topology::NamespaceContainerMap* containers = nullptr;
  base::Queue<bool>* updates = nullptr;
  base::Queue<model::MessagePtr>* stavik_msgs = nullptr;
};
netfilter::InterceptionOptions interceptionOptions(const InterceptionWiring& w);

// Makes or refreshes the endpoint container of every fronted service; `assign` assigns a
// container its service, `report` sends one to Stavik (only used with debugging.host_only).
base::Task<void> CreateAndUpdateServiceEndpointContainers(
    proxy::ExpandedServiceMapInfo& dir, topology::NamespaceContainerMap& containers, bool host_only,
    std::function<base::Task<void>(topology::ContainerPtr)> assign,
    std::function<base::Task<void>(topology::EventPtr)> report);

}  // namespace tollgate::agent
