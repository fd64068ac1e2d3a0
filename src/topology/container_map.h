// The container directory: every container the agent knows on its host, found by container
// ID, by process ID and by registered service, with the host-wide facts kept beside them (the
// agent's own process, the cluster name, Stavik's CA certificate and the host's addresses).
//
// Containers are discovered elsewhere. What files containers here today is the topology task
// (the agent's own process container), the certificate handling (the "Unidentified" client
// container) and the container metadata from Stavik; the directory itself never scans
// processes or talks to a container engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/container_directory.h"
#include "model/messages.h"
#include "model/role.h"
#include "model/service.h"
#include "topology/proc.h"
#include "topology/tgid_map.h"

namespace tollgate::topology {

inline constexpr std::string_view kUnidentified = "Unidentified";
inline constexpr std::string_view kServiceNameLabel = "com.vorevivov.servicename";
inline constexpr std::string_view kServiceVersionLabel = "com.vorevivov.serviceversion";
inline constexpr std::string_view kNodeTypeLabel = "com.vorevivov.nodetype";
inline constexpr std::string_view kHostTagLabelPrefix = "com.vorevivov.hosttag.";

// How long HostInfo answers from its cache when no address change is pending.
inline constexpr std::chrono::minutes kHostInfoMaxAge{30};

enum class ContainerType : int64_t {
  kDocker = 1,  // a container-engine container; nothing files one today
  kProcess = 2,
  kServiceEndpoint = 3,
};

// The inode numbers of a process's pid, net, ipc and uts namespaces.
struct NamespaceTuple {
  uint32_t Pid_ns = 0;
  uint32_t Net_ns = 0;
  uint32_t Ipc_ns = 0;
  uint32_t Uts_ns = 0;
  bool operator==(const NamespaceTuple&) const = default;
};

using EventPtr = std::shared_ptr<model::ContainerEventsInfo>;

// The directory's container record: the event record Stavik sees, with its kind, the service
// it serves and the labels it started with, under one reader/writer lock.
//
// The event record is published by pointer (the Stavik link and the certificate handling keep
// it) and is never changed in place once handed out: a change swaps in a changed copy, so a
// holder of an older pointer reads a consistent, if older, record without any lock.
class ContainerEventsInfo {
 public:
  // Nothing without an event record. A record without labels gets an empty label map.
  static std::shared_ptr<ContainerEventsInfo> New(EventPtr info, ContainerType type);

  ContainerType CType() const { return ctype_; }
  // Never changes for the record's life.
  const std::string& ID() const { return id_; }
  // The current event record (shared; do not change it).
  EventPtr Info() const;
  // A copy of the event record whose maps are the copy's own.
  model::ContainerEventsInfo Copy() const;

  // Merges labels; true when a key was new or a value changed. Never removes a label.
  bool AddLabels(const std::map<std::string, std::string>& labels);
  // Puts one label back to its value when the record was made (removing it when it had
  // none); true when that changed the labels.
  bool RestoreLabel(const std::string& key);
  // Drops every host-tag label and merges `tags`, less the keys in `skip`.
  void RefreshHostTags(const std::map<std::string, std::string>& tags,
                       const std::set<std::string>& skip);
  // A copy of the current labels.
  std::map<std::string, std::string> Labels() const;
  // The container's addresses; empty when it has none.
  std::vector<std::string> CopyContainerIPs() const;
  std::optional<std::string> GetLabel(const std::string& key) const;
  std::map<std::string, std::string> OrigLabels() const;

  // Sets the event record's action ("STOP" when the container is collected).
  void SetAction(const std::string& action);
  // Keeps, under each port-map key, only the bindings `keep` accepts (dropping keys left
  // empty). Returns the changed keys as {key, before, after} counts.
  struct PortMapChange {
    std::string key;
    size_t before = 0;
    size_t after = 0;
  };
  std::vector<PortMapChange> FilterPortMap(
      const std::function<bool(const model::PortBindingInfo&)>& keep);
  size_t PortMapKeys() const;

  std::shared_ptr<const model::service::Info> ServiceInfo() const;
  void SetServiceInfo(std::shared_ptr<const model::service::Info> info);
  void DelServiceInfo();

 private:
  // Swaps in a copy of the event record changed by `change`; `change` tells whether it did.
  template <class F>
  bool changeLocked(F change);

  ContainerEventsInfo(EventPtr info, ContainerType type);

  const ContainerType ctype_;
  const std::string id_;
  mutable std::shared_mutex mu_;
  EventPtr info_;
  std::shared_ptr<const model::service::Info> svc_info_;
  std::map<std::string, std::string> orig_labels_;
};

using ContainerPtr = std::shared_ptr<ContainerEventsInfo>;

// The host's name and addresses.
// Interface name to its addresses.
using HostInterfaceMap = std::map<std::string, std::vector<std::string>>;

struct HostFacts {
  std::string hostname;
  std::vector<std::string> ips;
  HostInterfaceMap interfaces{};
  // Whether an address is local to the host: one of its links' or inside a bridge's network.
  // Nothing: only the links' own addresses count.
  std::function<bool(std::string_view ip)> local_address{};
};
using HostFactsSource = std::function<base::Result<HostFacts>()>;

struct ContainerMapOptions {
  // The host identity and the host's addresses; required for HostInfo and the containers that
  // carry host facts.
  HostFactsSource host_facts;
  // Where the process namespaces are read ("/proc" in production).
  std::string proc_root = "/proc";
  // The super-process cache (start-up's one instance); without it processes stand for
  // themselves and nothing is cached.
  TgidMap* supers = nullptr;
  // The host-tag labels every filed container gets; the reserved keys go only on the agent's
  // own container and on service endpoints.
  std::map<std::string, std::string> host_tags{};
  std::set<std::string> reserved_host_tag_keys{};
  // How process labels are read from the environment.
  proc::LabelOptions labels{};
  // For the agent's own container: its version and the interception lists (nothing: none).
  std::string version{};
  std::function<std::vector<std::string>()> interception_exceptions{};
  std::function<std::vector<std::string>()> interception_cidrs{};
  // Reports a new process container to Stavik while debugging.host_only is on (nothing: no
  // report). Called on the constructor's thread; it must not wait for the link.
  bool host_only = false;
  std::function<void(EventPtr)> report{};
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class NamespaceContainerMap : public model::ContainerManager, public model::ContainerDirectory {
 public:
  explicit NamespaceContainerMap(ContainerMapOptions options = {});

  // Resets the directory, keeps the two address-change signal queues (either may be null) and
  // records the agent's own process and namespaces; then loads the host facts.
  void Initialize(base::Queue<bool>* addr_added, base::Queue<bool>* addr_removed);

  // --- look-ups ------------------------------------------------------------------------------

  // The live record, or null.
  ContainerPtr Lookup(const std::string& id) const;
  // The record of a process ID, or an error "Unknown container for tgid <tgid>".
  base::Result<ContainerPtr> ProcessContainer(int32_t tgid) const;
  // Process containers, then service endpoints; live records.
  std::vector<ContainerPtr> AllRecords() const;
  bool Exists(const std::string& id) const;
  std::optional<NamespaceTuple> NSTuple(const std::string& id) const;
  std::optional<int32_t> Tgid(const std::string& id) const;
  bool NetEqualsHost(const std::string& id) const;
  int32_t TollgateTgid() const;
  NamespaceTuple TollgateNSTuple() const;
  // Empty until the agent's own process container is filed.
  std::string TollgateContainerID() const;

  // The endpoint container of a registered service; "unknown container" when none.
  base::Result<ContainerPtr> ServiceEndpointContainer(const std::string& service_name) const;
  // "Service <name>" and its name-based ID on this host.
  base::Result<std::pair<std::string, std::string>> ServiceEndpointContainerNameID(
      const std::string& service_name) const;
  TgidMap* Supers() const { return opt_.supers; }

  // --- filing and labels ---------------------------------------------------------------------

  // Files a process container under its process ID. The ID filed before under another tgid,
  // and another ID filed before under this tgid, lose their indexes first. The first container
  // filed for the agent's own process ID becomes the agent's own container. Host-tag labels
  // are refreshed.
  base::Status AddProcessContainer(int32_t tgid, const NamespaceTuple& tuple, ContainerPtr c);
  base::Status AddServiceEndpointContainer(ContainerPtr c);
  // Merges labels into a filed container: "no labels", "unknown container".
  base::Result<bool> AddLabels(const std::string& id,
                               const std::map<std::string, std::string>& labels);

  // --- cluster, CA and container metadata ----------------------------------------------------

  void SetClusterName(const std::string& name);
  std::string ClusterName() const;
  // Keeps the CA PEM and, separately, the part of its chain below the root.
  void SetCACertPEM(const std::string& pem);
  std::string CACertPEM() const;
  std::string CACertNonRootPEM() const;
  void DelContainerMDs(const std::string& id);
  std::vector<std::string> ServiceIDsOf(const std::string& id) const;

  // --- host facts ----------------------------------------------------------------------------

  // Answers from a cache younger than kHostInfoMaxAge unless an address change is signalled.
  // Once a refresher takes requests (SetRefreshRequests), a stale cache is answered as it is
  // and a refresh is asked for: reading the facts may wait seconds on cloud metadata, and the
  // callers include io threads. Without a cache the facts are read here.
  base::Result<HostFacts> HostInfo() const;
  // Reads the host facts now and caches them; blocks.
  base::Result<HostFacts> RefreshHostInfo() const;
  // Where HostInfo asks for refreshes (capacity 1; a full queue has one pending already).
  void SetRefreshRequests(base::Queue<bool>* requests);
  // Whether any refresh ever reported the address.
  bool HostIP(const std::string& ip) const;
  // The interfaces of the last successful refresh; nothing before the first.
  std::optional<HostInterfaceMap> HostInterfaces() const;
  // Whether the address is local by the interfaces of the last successful refresh; nothing
  // before the first.
  std::optional<bool> LocalAddress(const std::string& ip) const;
  // "address:port" for every host port binding of the container.
  std::vector<std::string> HostPortBindings(const std::string& id) const;
  // The container-side "address:port" of a host-side one; empty when none matches.
  std::string InversePortMap(const ContainerPtr& c, const std::string& host_addr) const;

  // Process containers and the containers whose network namespace is the host's (init's
  // `host_net_ns`), in AllRecords order.
  std::vector<ContainerPtr> HostNetContainers(uint32_t host_net_ns) const;
  // Trims the host bindings no host-network link uses from every host-network container with
  // at least kPruneMinKeys port-map keys; returns the containers changed.
  std::vector<ContainerPtr> PruneHostPortBindings(uint32_t host_net_ns);
  static constexpr size_t kPruneMinKeys = 30;

  // "Connected to Docker"/"Not connected to Docker", then each service's containers.
  void DumpContainersByServiceID(base::log::Logger& logger, std::string_view prefix) const;

  // --- model::ContainerManager ---------------------------------------------------------------

  std::vector<EventPtr> AllContainers() const override;
  base::Result<EventPtr> CopyContainer(const EventPtr& record) const override;

  // --- model::ContainerDirectory -------------------------------------------------------------

  std::vector<std::string> ContainerIDsByServiceID(const std::string& service_id) const override;
  std::optional<model::ContainerEventsInfo> ContainerByID(const std::string& id) const override;
  std::string OwnContainerID() const override { return TollgateContainerID(); }
  void Del(const std::string& id) override;
  std::vector<model::ServiceCSRRequest> AddContainerMDs(
      std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) override;
  std::vector<std::string> FilterRole(const model::role::Info& role) const override;
  std::vector<std::string> IPsForProxy(const std::string& id) const override;

  const ContainerMapOptions& options() const { return opt_; }

 private:
  ContainerPtr lookupLocked(const std::string& id) const;
  std::vector<ContainerPtr> hostNetContainersLocked(uint32_t host_net_ns) const;
  void delContainerMDsLocked(const std::string& id);
  // Drops the ID from every index but the service index.
  void lockedDel(const std::string& id);

  ContainerMapOptions opt_;
  mutable std::shared_mutex mu_;
  int32_t tollgate_tgid_ = 0;
  NamespaceTuple tollgate_ns_tuple_;
  std::string tollgate_container_id_;
  std::string cluster_name_;
  std::string cacert_pem_;
  std::string cacert_non_root_pem_;
  // The host-facts cache refreshes under look-ups too.
  mutable std::optional<HostFacts> host_info_;
  // Every address any refresh reported; it only grows.
  mutable std::set<std::string> host_ips_;
  mutable std::chrono::steady_clock::time_point host_info_last_update_{};
  std::unordered_map<int32_t, ContainerPtr> process_containers_;
  std::unordered_map<std::string, ContainerPtr> service_endpoint_containers_;
  std::unordered_map<std::string, int32_t> tgid_;
  std::unordered_map<std::string, NamespaceTuple> nstuple_;
  std::unordered_map<std::string, bool> net_equals_host_;
  std::map<std::string, std::vector<std::string>> containers_by_service_id_;
  std::unordered_map<std::string, std::string> service_id_by_container_id_;
  std::unordered_map<std::string, std::shared_ptr<model::ContainerMDInfo>> container_mds_;
  base::Queue<bool>* ip_added_ = nullptr;
  base::Queue<bool>* ip_removed_ = nullptr;
  base::Queue<bool>* refresh_requests_ = nullptr;
};

// Refreshes the directory's host facts on the blocking pool whenever one is asked for, until
// `requests` is closed.
base::Task<void> RefreshHostFacts(const NamespaceContainerMap& directory,
                                  base::Queue<bool>& requests);

// The "Unidentified" client container (process ID 0), made and filed when missing.
base::Result<ContainerPtr> NewUnidentifiedContainer(NamespaceContainerMap* directory);

// The process container of a host process, with its environment labels, made, cached as its
// own super process and filed when missing. Reads /proc: run it on the blocking pool.
base::Result<ContainerPtr> NewProcessContainer(NamespaceContainerMap* directory, int32_t tgid,
                                               const NamespaceTuple& tuple);

// The endpoint container of a registered service, filed under its name-based ID.
base::Result<ContainerPtr> NewServiceEndpointContainer(
    NamespaceContainerMap* directory, std::shared_ptr<const model::service::Info> service);

// The version-5 UUID of "<container name>.<host name>" in the endpoint namespace.
std::string ServiceEndpointUUID(const std::string& container_name, const std::string& hostname);

// The addresses under which the access proxy knows the container's certificates.
std::vector<std::string> IPsForProxy(const NamespaceContainerMap& directory, const ContainerPtr& c);

}  // namespace tollgate::topology
