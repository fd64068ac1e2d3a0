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
#include "model/container_directory.h"
#include "model/messages.h"
#include "model/role.h"
#include "model/service.h"

namespace tollgate::topology {

inline constexpr std::string_view kUnidentified = "Unidentified";
inline constexpr std::string_view kServiceNameLabel = "com.vorevivov.servicename";
inline constexpr std::string_view kServiceVersionLabel = "com.vorevivov.serviceversion";
inline constexpr std::string_view kNodeTypeLabel = "com.vorevivov.nodetype";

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

  // Merges labels; true when a key was new or a value changed.
  bool AddLabels(const std::map<std::string, std::string>& labels);
  // The container's addresses; empty when it has none.
  std::vector<std::string> CopyContainerIPs() const;
  std::optional<std::string> GetLabel(const std::string& key) const;
  std::map<std::string, std::string> OrigLabels() const;

  std::shared_ptr<const model::service::Info> ServiceInfo() const;
  void SetServiceInfo(std::shared_ptr<const model::service::Info> info);
  void DelServiceInfo();

 private:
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
struct HostFacts {
  std::string hostname;
  std::vector<std::string> ips;
};
using HostFactsSource = std::function<base::Result<HostFacts>()>;

struct ContainerMapOptions {
  // The host identity and the host's addresses; required for HostInfo and the containers that
  // carry host facts.
  HostFactsSource host_facts;
  // Where the process namespaces are read ("/proc" in production).
  std::string proc_root = "/proc";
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

  // --- filing --------------------------------------------------------------------------------

  // Files a process container under its process ID (replacing one filed there). The first
  // container filed for the agent's own process ID becomes the agent's own container.
  base::Status AddProcessContainer(int32_t tgid, const NamespaceTuple& tuple, ContainerPtr c);
  base::Status AddServiceEndpointContainer(ContainerPtr c);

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
  base::Result<HostFacts> HostInfo() const;
  bool HostIP(const std::string& ip) const;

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
  void delContainerMDsLocked(const std::string& id);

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
};

// The "Unidentified" client container (process ID 0), made and filed when missing.
base::Result<ContainerPtr> NewUnidentifiedContainer(NamespaceContainerMap* directory);

// The agent's own process container, made and filed when missing.
base::Result<ContainerPtr> NewProcessContainer(NamespaceContainerMap* directory, int32_t tgid,
                                               const NamespaceTuple& tuple);

// The addresses under which the access proxy knows the container's certificates.
std::vector<std::string> IPsForProxy(const NamespaceContainerMap& directory, const ContainerPtr& c);

}  // namespace tollgate::topology
