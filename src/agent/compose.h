// Every long-lived component start-up builds for the Stavik link and the message handlers, made
// once and handed to their users by reference. Subsystems that are not part of this build are
// stood in for by placeholders that say so when they are reached.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/bundle_request.h"
#include "agent/conn_tester.h"
#include "agent/dumper.h"
#include "agent/gm_for_stavik.h"
#include "agent/health.h"
#include "agent/host_addr.h"
#include "agent/host_tags.h"
#include "agent/proxy_links.h"
#include "agent/reports.h"
#include "agent/services_glue.h"
#include "agent/startup.h"
#include "agent/startup_timers.h"
#include "base/health.h"
#include "base/queue.h"
#include "model/certmap.h"
#include "model/csr_map.h"
#include "model/external_cert_map.h"
#include "model/role.h"
#include "model/send_queues.h"
#include "model/token_cache.h"
#include "netfilter/interception.h"
#include "proxy/access_events.h"
#include "proxy/client_tls.h"
#include "proxy/server_control.h"
#include "proxy/service_directory.h"
#include "proxy/service_messages.h"
#include "stavik/acme.h"
#include "stavik/ca_cert.h"
#include "stavik/cert_requests.h"
#include "stavik/container_md.h"
#include "stavik/link.h"
#include "stavik/link_status.h"
#include "stavik/redirect_to_https.h"
#include "stavik/roles.h"
#include "stavik/security.h"
#include "stavik/security_context.h"
#include "stavik/security_genmanager.h"
#include "stavik/security_placeholders.h"
#include "topology/assign.h"
#include "topology/collectors.h"
#include "topology/connector_config.h"
#include "topology/container_map.h"
#include "topology/link_map.h"
#include "topology/topology.h"
#include "tunnel/provider.h"
#include "tunnel/wgnetlink.h"
#include "tunnelpolicy/access_events.h"
#include "tunnelpolicy/access_log.h"
#include "tunnelpolicy/byte_counters.h"
#include "tunnelpolicy/store.h"
#include "tunnelpolicy/tunnels.h"

namespace tollgate::agent {

inline constexpr size_t kSecurityEventCapacity = 10000;
inline constexpr size_t kDumpReplyCapacity = 100;
inline constexpr size_t kInterceptionUpdateCapacity = 100;

// "service_tunnels" while no tunnel provider exists.
class NoTunnelProvider : public base::health::Getter {
 public:
  std::optional<base::health::Component> Get() const override;
};

// The tunnel access policy's directories as the tunnel provider asks of them.
class TunnelHandlerOf : public tunnel::TunnelHandler {
 public:
  explicit TunnelHandlerOf(const tunnelpolicy::TunnelAccess& a) : a_(a) {}
  std::optional<model::AccessTierInfo> GetAccessTierInfo(const std::string& id) const override {
    return a_.GetAccessTierInfo(id);
  }
  std::optional<std::set<std::string>> GetConnectorsByServiceTunnelID(
      const std::string& service_tunnel_id) const override {
    return a_.GetConnectorsByServiceTunnelID(service_tunnel_id);
  }
  std::optional<std::set<std::string>> GetServiceTunnelIDsByConnector(
      const std::string& connector) const override {
    return a_.GetServiceTunnelIDsByConnector(connector);
  }

 private:
  const tunnelpolicy::TunnelAccess& a_;
};

// The tunnel task's queues and the provider's connector rules, as the tunnel access policy
// reaches them. Each send waits until the tunnel task takes it.
class TunnelTaskOf : public tunnelpolicy::TunnelTask {
 public:
  TunnelTaskOf(tunnel::Provider& p, tunnel::Channels& ch) : p_(p), ch_(ch) {}
  base::Task<void> SendAccessTier(tunnelpolicy::AccessTierTunnelPtr config) override;
  base::Task<void> SendEnduserDevices(std::vector<tunnelpolicy::DeviceRecord> devices) override;
  base::Task<void> SendSatellites(std::vector<tunnelpolicy::SatellitePtr> connectors) override;
  base::Task<void> SendDeletion(model::TunnelDeletion d) override;
  base::Task<void> SendDeletions(std::vector<model::TunnelDeletion> deletions) override;
  base::Task<base::Status> AddSTunnelConnectorRules(
      const std::string& id, int alias, const std::set<std::string>& connectors) override {
    co_return co_await p_.AddSTunnelConnectorRules(id, alias, connectors);
  }
  base::Task<void> DelSTunnelConnectorRules(const std::string& id, int alias) override {
    co_await p_.DelSTunnelConnectorRules(id, alias);
  }

 private:
  tunnel::Provider& p_;
  tunnel::Channels& ch_;
};

// The service tunnels as the service-discovery logs look them up.
class ServiceTunnelsOf : public topology::ServiceTunnels {
 public:
  explicit ServiceTunnelsOf(const tunnelpolicy::TunnelAccess& a) : a_(a) {}
  topology::DevicePtr DeviceByAddress(std::string_view address) const override {
    return a_.Devices().GetByIpAddress(address);
  }
  topology::ServiceTunnelPtr ServiceTunnel(std::string_view id) const override {
    return a_.Tunnels().Get(id);
  }
  std::vector<std::string> ConnectorsOnThisTier(const model::ServiceTunnelInfo& t) const override {
    auto names = a_.Tunnels().ConnectorsOf(t);
    return {names.begin(), names.end()};
  }

 private:
  const tunnelpolicy::TunnelAccess& a_;
};

// The internal web tunnel's records, applied by the handlers of Stavik's own.
class WebTunnelTargetsOf : public tunnelpolicy::WebTunnelTargets {
 public:
  WebTunnelTargetsOf(stavik::SecurityContext& ctx) : ctx_(ctx) {}
  base::Task<base::Status> ApplyService(std::shared_ptr<model::RegisteredServiceInfo> record,
                                        std::shared_ptr<model::service::Info> document) override;
  base::Task<base::Status> ApplyPolicy(std::shared_ptr<model::SecurityPoliciesInfo> p) override;
  base::Task<void> ApplyAttachment(std::shared_ptr<model::SecurityAttachPolicyInfo> a) override;

 private:
  stavik::SecurityContext& ctx_;
};

// The access proxy's repeat keys and credit pool, which the tunnel's access events share.
proxy::AccessEventSettings accessEventSettings(const Agent& agent);

class AccessEventLimitsOf : public model::AccessEventLimits {
 public:
  AccessEventLimitsOf(proxy::AccessEvents& events, bool key_limiting)
      : events_(events), key_limiting_(key_limiting) {}
  bool KeyLimiting() const override { return key_limiting_; }
  std::string AccessEventKey(const std::string& action, const std::string& extra,
                             const model::ServiceAccessInfo& record) const override {
    return proxy::getAccessEventKey(action, extra, record);
  }
  bool accessEventExpired(const std::string& key) const override {
    return events_.accessEventExpired(key);
  }
  void accessEventRecord(const std::string& key,
                         std::chrono::system_clock::time_point expiry) override {
    events_.accessEventRecord(key, expiry);
  }
  bool consumeAccessEventsCredit() override { return events_.consumeAccessEventsCredit(); }

 private:
  proxy::AccessEvents& events_;
  const bool key_limiting_;
};

// wg0's peers read by a WireGuard control client of the event handler's own.
class WgPeersOf : public tunnelpolicy::WgPeerReader {
 public:
  base::Status Open() override { return {}; }
  base::Result<std::vector<tunnelpolicy::WgPeerView>> Peers(const std::string& device) override;

 private:
  tunnel::CombinedClient client_;
};

tunnelpolicy::TunnelAccessOptions tunnelAccessOptions(const Agent& agent,
                                                      const topology::NamespaceContainerMap& c);

// The tunnel policy store as the tunnel provider asks of it.
class TunnelPolicyOf : public tunnel::TunnelPolicyStore {
 public:
  explicit TunnelPolicyOf(tunnelpolicy::Store& store) : store_(store) {}
  std::optional<int> GetTunnelInteger(const std::string& service_tunnel_id) const override {
    auto [value, ok] = store_.GetTunnelInteger(service_tunnel_id);
    if (!ok) return std::nullopt;
    return value;
  }

 private:
  tunnelpolicy::Store& store_;
};

// The tunnel provider's connector configurations as the service-discovery logs read them.
class ConnectorConfigsOf : public topology::ConnectorConfigService {
 public:
  explicit ConnectorConfigsOf(const tunnel::Provider& p) : p_(p) {}
  topology::ConnectorConfigPtr GetConnectorConfig(const std::string& name) const override {
    auto config = p_.GetConnectorConfig(name);
    if (!config) return nullptr;
    return std::make_shared<const model::SatelliteTunnelConfig>(std::move(*config));
  }

 private:
  const tunnel::Provider& p_;
};

// The tunnel mode as the container label reads it.
class TunnelModeOf : public TunnelModeProvider {
 public:
  explicit TunnelModeOf(const tunnel::Provider& p) : p_(p) {}
  std::string TunnelMode() const override { return p_.GetTunnelMode(); }

 private:
  const tunnel::Provider& p_;
};

// What certificate handling and rotation ask of the container directory, the access proxy and
// the link: the directory answers for containers, the cluster name and the CA; roles are
// assigned by the role handling and services by topology's assignment; the CA and the
// withdrawal of every server certificate go to the proxy's server side.
class AgentCertServices : public stavik::CertServices {
 public:
  AgentCertServices(topology::NamespaceContainerMap& containers, stavik::StavikRoles& roles,
                    topology::ServiceAssignment& services, const model::CSRMap& csrs,
                    stavik::CertRequests& requests, std::function<stavik::StavikClient*()> client,
                    proxy::ServerProxyControl& proxy, proxy::CACertQueue& client_cacert)
      : containers_(containers),
        roles_(roles),
        services_(services),
        csrs_(csrs),
        requests_(requests),
        client_(std::move(client)),
        proxy_(proxy),
        client_cacert_(client_cacert) {}

  void SetClusterName(const std::string& name) override;
  std::string CACertPEM() const override;
  void SetCACertPEM(const std::string& pem) override;
  std::vector<stavik::ContainerPtr> AllContainers() const override;
  stavik::ContainerPtr ContainerByID(const std::string& container_id) const override;
  base::Result<stavik::ContainerPtr> NewUnidentifiedContainer() override;
  void DelContainerMDs(const std::string& container_id) override;
  base::Task<void> AssignRoles(const stavik::ContainerPtr& container, bool events) override;
  base::Task<void> AssignService(const stavik::ContainerPtr& container, bool events) override;
  base::Task<void> AssignServiceAndRoles(const stavik::ContainerPtr& container) override;
  base::Task<void> SendProxyCACert(const std::shared_ptr<const model::CACertInfo>& ca) override;
  base::Task<void> SendProxyDeleteAllCerts() override;
  base::Task<base::Status> SendVPNServerCSR() override;
  base::Task<void> SendCASignInfo(std::shared_ptr<model::CASignInfo> request) override;

 private:
  topology::NamespaceContainerMap& containers_;
  stavik::StavikRoles& roles_;
  topology::ServiceAssignment& services_;
  const model::CSRMap& csrs_;
  stavik::CertRequests& requests_;
  std::function<stavik::StavikClient*()> client_;
  proxy::ServerProxyControl& proxy_;
  proxy::CACertQueue& client_cacert_;
};

// The message kinds the security dispatcher hands on outside its own tables: CA certificates,
// ACME challenges and service accounts here; connection tests and support-bundle requests to
// their own handlers.
class AgentOtherHandlers : public stavik::OtherHandlers {
 public:
  struct Targets {
    stavik::CertServices& cert_services;
    model::CSRMap& csrs;
    model::CertMap& certs;
    stavik::AcmeChallengeHttp01MapInfo& challenges;
    model::secpolicy::ServiceAccountMapInfo& service_accounts;
    ServiceConnTester& conn_tests;
    BundleRequests& bundles;
  };

  explicit AgentOtherHandlers(Targets t) : t_(t) {}

  base::Task<void> processCACertInfo(stavik::RecordPtr<model::CACertInfo> ca) override;
  void InsertChallenge(stavik::RecordPtr<model::externalcert::Challenge> challenge) override;
  base::Task<void> ServiceConnTest(stavik::RecordPtr<model::ServiceConnTestReqInfo> req) override;
  base::Task<void> OneClickBundle(stavik::RecordPtr<model::OneClickBundleInfo> req) override;
  void ProcessServiceAccount(stavik::RecordPtr<model::service::ServiceAccount> account) override;
  base::Task<void> EndTransactionServiceAccount(
      stavik::RecordList<model::service::ServiceAccount> accounts) override;

 private:
  Targets t_;
};

// "Now" of the token caches and of sign-on's expiry checks: the system clock, moved ahead by the
// seconds written in the file TOLLGATE_TEST_CLOCK_FILE names when that variable is set (the
// end-to-end tests age tokens that way); empty otherwise.
model::WallClock TokenWallClock();

// The process-wide instances. Built in one piece once the settings are final; the link client
// itself is made by start-up (it can fail) and stored here.
struct Components {
  Components(Agent& agent, std::string host_id, HostTags host_tags, const StartupTimers& timers);
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  // The link's options: periods from `timers`, debugging.stavik_timeout, the host facts.
  stavik::LinkOptions MakeLinkOptions() const;

  Agent& agent;
  const std::string host_id;
  const HostTags host_tags;  // GlobalHostTags
  const StartupTimers timers;

  // Queues between the tasks.
  model::SecurityEventQueue security_events{kSecurityEventCapacity};
  stavik::StatusQueue status{0};                 // the link's status words, to the main loop
  base::Queue<std::string> topology_control{0};  // "Resync", to topology
  base::Queue<bool> enable_listen{1};            // the one signal the access proxy waits for
  base::Queue<bool> rusage_stop{1};
  base::Queue<bool> topology_addr_added{1};
  base::Queue<bool> topology_addr_removed{1};
  base::Queue<bool> host_facts_refresh{1};  // the container directory's refresh requests
  base::Queue<bool> proxy_addr_added{1};
  base::Queue<bool> proxy_addr_removed{1};
  base::Queue<model::UserProxyInfo> proxy_client_control{0};
  base::Queue<model::UserProxyInfo> proxy_server_control{0};
  base::Queue<proxy::CACertPtr> proxy_server_cacert{0};
  proxy::CACertQueue proxy_client_cacert{0};
  base::Queue<DumpLines> client_dump_replies{kDumpReplyCapacity};
  base::Queue<DumpLines> server_dump_replies{kDumpReplyCapacity};
  base::Queue<bool> interception_updates{kInterceptionUpdateCapacity};

  // Stavik's state and the certificate tables.
  model::LiveStores stores;
  model::role::Records roles_table;
  model::CSRMap csrs;
  model::CertMap certs;
  stavik::AcmeChallengeHttp01MapInfo challenges;
  stavik::SendRedirectToHTTPS port80{challenges};

  // The link's own state and what it reports from.
  model::SendQueues send_queues;
  stavik::StavikLinkStatus link_status;
  HostAddresses host_addresses;
  topology::LinkMap links;
  topology::LinkCertMap link_certs;
  topology::TgidMap supers;  // SuperTgidMap
  topology::NamespaceContainerMap containers;
  // Topology's presence queue (never written) and the link batches its collectors hand on.
  base::Queue<std::string> topology_presence{0};
  base::Queue<topology::LinkBatch> link_batches{0};
  // The topology task's collectors, made when the task starts (they report through `client`).
  std::optional<topology::Collectors> collectors;

  // What the security messages reach.
  stavik::SecurityEvents events{&security_events};
  proxy::ServerProxyControl proxy;
  // The registered-service directory and the handling of Stavik's registered-service messages.
  proxy::ExpandedServiceMapInfo service_directory{directoryOptions(containers)};
  proxy::RegisteredServiceHandler services;
  proxy::ClientCertControl client_cert_proxy;
  stavik::CertRequests cert_requests;
  // Token work the web front and the proxy's login-certificate roles share. Every role message
  // empties the roles cache: what it holds was matched against the table before the message.
  const model::WallClock token_clock = TokenWallClock();
  model::TokenRolesCache token_roles{model::TokenCacheOptions{.now = token_clock}};
  model::TokenGroupCache token_groups{model::TokenCacheOptions{.now = token_clock}};
  stavik::StavikRoles roles{
      roles_table,   containers,        events,
      cert_requests, client_cert_proxy, [this] { token_roles.InvalidateAll(); }};
  tunnelpolicy::TunnelAccess tunnel{stores, tunnelAccessOptions(agent, containers)};
  // The device decisions' access events, on their way to the event handler.
  tunnelpolicy::ServiceTunnelEventQueue tunnel_events{tunnelpolicy::kServiceTunnelEventCapacity};
  // The access proxy's event limits, which the tunnel's events share.
  proxy::AccessEvents access_events{accessEventSettings(agent), proxy::ReporterSettings{}};
  ServiceConnTester conn_tests;
  BundleRequests bundles;
  AgentCertServices cert_services;
  AgentOtherHandlers others;
  stavik::LinkRestartHooks restart;
  stavik::SecurityContext ctx;
  WebTunnelTargetsOf web_tunnel{ctx};
  stavik::SecurityDispatcher dispatcher{ctx};
  stavik::ContainerMDDeps container_md_deps{containers, cert_requests, stores.Attachments, events,
                                            roles};
  DirectoryContainerMatches container_matches{service_directory};
  topology::ServiceAssignment service_assignment;
  GmForStavik gm;

  // Filled by interception and the registered-service handling.
  ServiceHandlingMap service_handling;
  // The interception of registered services, and the view the main loop opens when it lets the
  // proxy listen.
  netfilter::Interception interception;
  AgentInterception interception_view{interception};
  Handler health;
  std::unique_ptr<stavik::StavikClient> client;

  // What the periodic reports reach.
  ReportDeps MakeReportDeps() const;
  // Makes or refreshes the endpoint container of every fronted registered service.
  base::Task<void> CreateServiceEndpoints();
  // What topology's collectors tell the access proxy about the containers they collect.
  topology::ProxySeams CollectorProxySeams();
  // The proxy callback's client side: source resolution and client-side link records, with
  // the look-ups this build has (the others report themselves as not built).
  ClientSide ProxyClientSide();

 private:
  proxy::ServiceMessageDeps serviceMessageDeps();
};

}  // namespace tollgate::agent
