// How the registered-service directory, its message handling and the interception map reach the
// rest of the agent: the container directory (cluster name, host addresses, the agent's own
// container, endpoint containers), the link's send queue and the main loop's view.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/host_addr.h"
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

// The host facts as the container directory keeps them; an address inside a bridge's network
// stays local for the registered-service directory's backend match.
topology::HostFacts ContainerHostFacts(HostFacts facts);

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

// What attaching a service to a container whose address is that service's backend needs.
struct RegisteredServiceCheck {
  const proxy::ExpandedServiceMapInfo& directory;
  topology::NamespaceContainerMap& containers;
  // Files the container's metadata for the service (generateContainerMD, events on).
  std::function<base::Task<void>(topology::ContainerPtr, std::string service_name)> generate_md;
  // Sends the container to Stavik (SendContainerEventsInfo).
  std::function<base::Task<void>(topology::EventPtr)> report;
  // Assigns the container its roles (AssignRoles, events on).
  std::function<base::Task<void>(topology::ContainerPtr)> assign_roles;
};

// Attaches the service whose backend is ip:port to the container, labels the container with
// the service's name and extensions and, when a label changed, files its metadata, reports it
// and assigns its roles. Nothing for no container, no match, or a container that carries the
// service already.
base::Task<void> CheckRegisteredService(const RegisteredServiceCheck& deps,
                                        topology::ContainerPtr container, std::string ip,
                                        uint16_t port);

}  // namespace tollgate::agent
