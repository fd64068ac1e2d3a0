/*
 * Connects the service directory, the interception map and the container directory through
 * closures and small adapters, and ties services to containers in two coroutines. One makes or
 * refreshes endpoint containers for fronted services, the other attaches a service to a container
 * found at its backend address. Both compare service documents by pointer and set the new document
 * before running the optional callbacks. The closures hold pointers or references to the container
 * directory, which has to outlive the options built from it.
 */
#include "agent/services_glue.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/blocking.h"
#include "base/log.h"
#include "base/netutil.h"

namespace tollgate::agent {

namespace log = base::log;

base::Task<void> AgentInterception::SetupCIDRs() {
  co_await base::Blocking([this] { (void)icpt_.SetupCIDRs(); });
}

base::Task<void> AgentInterception::EnhanceTollgateCIDRsExceptions() {
  co_await base::Blocking([this] { icpt_.EnhanceTollgateCIDRsExceptions(); });
}

base::Result<std::shared_ptr<const model::service::Info>>
DirectoryContainerMatches::ContainerMatches(const std::string& container_id) const {
  auto m = dir_.ContainerMatches(container_id);
  if (!m) return std::unexpected(m.error());
  // The returned pointer shares ownership of the document, so it stays valid after the directory
  // replaces its record.
  return std::shared_ptr<const model::service::Info>(m->SvcInfo);
}

namespace {

// The system resolver's IPv4 and IPv6 answers, in answer order, without repeats.
base::Result<std::vector<std::string>> lookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo repeats each address for stream, datagram and raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Failf("lookup {}: {}", name, gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (auto* p = res; p; p = p->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

topology::HostFacts ContainerHostFacts(HostFacts facts) {
  topology::HostFacts out{facts.info.Hostname, facts.info.IPs, {}};
  for (const auto& [name, link] : facts.interfaces.data) {
    auto& addrs = out.interfaces[name];
    for (const auto& net : link.addrs) addrs.push_back(net.address().to_string());
  }
  // Moved only after the loop above has copied the addresses out. Behind a shared_ptr, one map
  // serves every copy of the closure and lives as long as the last of them.
  auto interfaces = std::make_shared<const InterfaceMap>(std::move(facts.interfaces));
  out.local_address = [interfaces](std::string_view ip) { return interfaces->LocalAddress(ip); };
  return out;
}

proxy::DirectoryOptions directoryOptions(const topology::NamespaceContainerMap& containers) {
  proxy::DirectoryOptions o;
  o.host_port_bindings = [&containers](const std::string& id) {
    return containers.HostPortBindings(id);
  };
  o.local_address = [&containers](const std::string& ip) { return containers.LocalAddress(ip); };
  // This lookup waits on the system resolver, so directory calls that use it belong on the
  // blocking pool, as in CheckRegisteredService.
  o.lookup = lookupHost;
  return o;
}

netfilter::InterceptionOptions interceptionOptions(const InterceptionWiring& w) {
  netfilter::InterceptionOptions o;
  o.listen_port = w.listen_port;
  // 0 means no health port. The upper bound keeps the cast from wrapping: 70000 would become 4464.
  if (w.health_port > 0 && w.health_port <= 65535) {
    o.own_ports.push_back(static_cast<uint16_t>(w.health_port));
  }
  o.visibility_only = w.visibility_only;
  o.services = w.services;
  o.handling = w.handling;
  o.host_tags = w.host_tags;
  o.updates = w.updates;
  // Copied out so that the closures capture the pointer by value; w may be gone when they run.
  topology::NamespaceContainerMap* containers = w.containers;
  o.cluster_name = [containers] { return containers->ClusterName(); };
  o.host_addresses = [containers]() -> base::Result<std::vector<std::string>> {
    auto facts = containers->HostInfo();
    if (!facts) return std::unexpected(facts.error());
    return facts->ips;
  };
  o.own_container_id = [containers] { return containers->TollgateContainerID(); };
  o.add_labels = [containers](const std::string& id,
                              const std::map<std::string, std::string>& labels) {
    return containers->AddLabels(id, labels);
  };
  // The report waits for nothing: the send queue is large and a full one drops it, logged.
  o.report_container = [containers, queue = w.stavik_msgs](const std::string& id) {
    auto record = containers->Lookup(id);
    if (!record || !queue) return;
    auto m = model::NewMessage(model::msgtype::kContainerEventsInfo);
    m->ContainerEventsInfo = record->Info();
    if (!queue->TrySend(std::move(m))) log::Error("container {} not reported: queue full", id);
  };
  return o;
}

base::Task<void> CreateAndUpdateServiceEndpointContainers(
    proxy::ExpandedServiceMapInfo& dir, topology::NamespaceContainerMap& containers, bool host_only,
    std::function<base::Task<void>(topology::ContainerPtr)> assign,
    std::function<base::Task<void>(topology::EventPtr)> report) {
  // fronted and fronted_ids are parallel: the same index stands for one service in both.
  auto snap = dir.AllServices();
  for (size_t i = 0; i < snap.fronted.size(); ++i) {
    const auto& id = snap.fronted_ids[i];
    const auto& rec = snap.fronted[i];
    if (id.empty() || !rec || !rec->SvcInfo || rec->SvcInfo->Metadata.Name.empty()) continue;
    const std::string& name = rec->SvcInfo->Metadata.Name;
    // A reference of its own keeps the document alive across the waits below, whatever the
    // directory does with its record.
    std::shared_ptr<const model::service::Info> doc = rec->SvcInfo;
    if (dir.ServiceEndpointCreated(id)) {
      auto c = containers.ServiceEndpointContainer(name);
      if (!c) {
        log::Warn("Failed to lookup service endpoint container for {}: {}", name, c.error());
        continue;
      }
      // Compares pointers, not contents: a re-sent service with equal fields is still a new
      // document and replaces the old one.
      if (!*c || (*c)->ServiceInfo() == doc) continue;
      log::Info("Replacing service info for service endpoint container {}, service {}", (*c)->ID(),
                name);
      (*c)->SetServiceInfo(doc);
      if (host_only && report) co_await report((*c)->Info());
      if (assign) co_await assign(*c);
      continue;
    }
    // Named, not written inside the co_await: GCC 12 would destroy the closure, and so drop a
    // reference to the document, twice.
    auto make_container = [&containers, doc] {
      return topology::NewServiceEndpointContainer(&containers, doc);
    };
    auto c = co_await base::Blocking(make_container);
    // The created flag stays unset on failure, so a later call tries this service again.
    if (!c) {
      log::Error("{}", c.error());
      continue;
    }
    // Set before the callbacks wait, so another call that runs meanwhile takes the refresh branch
    // instead of making a second container.
    dir.SetServiceEndpointCreated(id, true);
    if (host_only && report && *c) co_await report((*c)->Info());
    if (assign && *c) co_await assign(*c);
  }
}

// container and ip are taken by value and live in the coroutine frame; deps is only referenced and
// must stay alive until the task ends.
base::Task<void> CheckRegisteredService(const RegisteredServiceCheck& deps,
                                        topology::ContainerPtr container, std::string ip,
                                        uint16_t port) {
  if (!container) co_return;
  const std::string port_text = std::to_string(port);
  // The match resolves backend names: it blocks.
  auto find = [&deps, &ip, &port_text] {
    return deps.directory.MatchesBackendAddress(ip, port_text);
  };
  auto match = co_await base::Blocking(find);
  if (!match || !match->SvcInfo || match->SvcInfo->Metadata.Name.empty()) co_return;
  std::shared_ptr<const model::service::Info> doc = match->SvcInfo;
  const std::string name = doc->Metadata.Name;
  log::Info("Found match {} for {}:{}", name, ip, port);
  if (container->ServiceInfo() == doc) co_return;
  container->SetServiceInfo(doc);
  model::service::Labels labels{{std::string(topology::kServiceNameLabel), name}};
  doc->Spec.HTTPSettings.HTTPHealthCheck.AddLabelsFromExtensions(labels);
  doc->Spec.HTTPSettings.HTTPRedirect.AddLabelsFromExtensions(labels);
  auto changed = deps.containers.AddLabels(container->ID(), labels);
  // AddLabels answers on two levels: an error, or whether a label changed. An error and no change
  // both end here, so the callbacks run only for a real change.
  if (!changed || !*changed) co_return;
  log::Info("Modified service label for container {}", container->ID());
  // The callbacks run one after another once the labels are in place, so the reported Info carries
  // the service's name label.
  if (deps.generate_md) co_await deps.generate_md(container, name);
  if (deps.report) co_await deps.report(container->Info());
  if (deps.assign_roles) co_await deps.assign_roles(container);
}

}  // namespace tollgate::agent
