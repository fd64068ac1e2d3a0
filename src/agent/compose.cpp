/*
 * Wires the agent's parts together. Adapters near the top turn one subsystem's types and calls
 * into another's; Components then holds the parts and joins them in its constructor, largely
 * through lambdas that use members when called and not when made. That deferral lets parts refer
 * to each other in a circle and lets calls arrive while client is still null. Because the lambdas
 * hold this or references, a Components object has to stay at one address and outlive whatever
 * calls them.
 */
#include "agent/compose.h"

#include <cstdlib>
#include <fstream>

#include "base/json.h"
#include "base/log.h"
#include "model/external_cert_map.h"
#include "stavik/security_delete.h"
#include "stavik/policy_attach_handlers.h"
#include "web/service_accounts.h"

namespace tollgate::agent {

namespace log = base::log;

namespace {

// Info carries JSON text, so the message goes in through the JSON library, which escapes quotes
// and control characters in it. The timestamp is the time of this call, not of the original
// failure.
base::health::Component downWithError(std::string_view error) {
  base::health::Component c;
  c.Status = base::health::kStatusDown;
  c.Timestamp = base::Time::Now();
  nlohmann::ordered_json info;
  info["error"] = error;
  c.Info.text = info.dump();
  return c;
}

}  // namespace

// Stands in when there is no tunnel provider: the result holds a value on each call, so the health
// report shows the component as down and does not leave it out.
std::optional<base::health::Component> NoTunnelProvider::Get() const {
  return downWithError("tunnel provider was not created successfully");
}

// Requires settings.events to be set, as it is dereferenced unchecked. The interval and the
// expiration are plain counts of nanoseconds in the settings and become typed durations here.
proxy::AccessEventSettings accessEventSettings(const Agent& agent) {
  const auto& e = *agent.settings.events;
  proxy::AccessEventSettings s;
  s.creditsLimiting = e.access_event_credits_limiting;
  s.creditsPerInterval = e.access_event_credits_per_interval;
  s.creditsInterval = std::chrono::nanoseconds(e.access_event_credits_interval);
  s.creditsMax = e.access_event_credits_max;
  s.keyLimiting = e.access_event_key_limiting;
  s.keyExpiration = std::chrono::nanoseconds(e.access_event_key_expiration);
  return s;
}

// Reads the device through the client and converts its peers in their order. A failed read is
// passed on unchanged; a device without peers gives an empty list.
base::Result<std::vector<tunnelpolicy::WgPeerView>> WgPeersOf::Peers(const std::string& device) {
  auto read = client_.DeviceByName(device);
  if (!read) return std::unexpected(read.error());
  std::vector<tunnelpolicy::WgPeerView> peers;
  peers.reserve(read->peers.size());
  for (const auto& p : read->peers) {
    // The braces fill the first three fields by position, so the order of fields in WgPeerView
    // matters here. The raw public key becomes its base64 text.
    tunnelpolicy::WgPeerView v{tunnel::KeyBase64(p.public_key), p.endpoint, p.allowed_ips};
    v.receive_bytes = static_cast<uint64_t>(p.receive_bytes);
    v.transmit_bytes = static_cast<uint64_t>(p.transmit_bytes);
    // Seconds and nanoseconds are added before the cast, so the fraction is kept as far as the
    // system clock's tick allows. 0 and 0 give the clock's epoch, which is how a peer without a
    // handshake appears in WireGuard.
    v.last_handshake = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(p.last_handshake_sec) +
            std::chrono::nanoseconds(p.last_handshake_nsec)));
    peers.push_back(std::move(v));
  }
  return peers;
}

// The cluster name is a callback because it can be set later through SetClusterName. It holds a
// reference to the container map, which must outlive the returned options.
tunnelpolicy::TunnelAccessOptions tunnelAccessOptions(const Agent& agent,
                                                      const topology::NamespaceContainerMap& c) {
  tunnelpolicy::TunnelAccessOptions o;
  o.site_name = agent.base_config.AccessTierName;
  o.cluster_name = [&c] { return c.ClusterName(); };
  o.org_name = agent.org_name;
  return o;
}

// Sends a copy, so the receiver can change or keep its record without sharing the object with the
// caller. config must not be null.
base::Task<void> TunnelTaskOf::SendAccessTier(tunnelpolicy::AccessTierTunnelPtr config) {
  auto copy = std::make_shared<model::AccessTierTunnelInfo>(*config);
  co_await ch_.AccessTierCh.Send(std::move(copy));
}

// Copies the records for the same reason as SendAccessTier and sends them as one list. An empty
// input still sends an empty list, and a null entry is not allowed.
base::Task<void> TunnelTaskOf::SendEnduserDevices(std::vector<tunnelpolicy::DeviceRecord> devices) {
  tunnel::EnduserDeviceList list;
  for (const auto& d : devices) {
    list.push_back(std::make_shared<model::EnduserDeviceTunnelConfigInfo>(*d));
  }
  co_await ch_.EnduserDeviceCh.Send(std::move(list));
}

// Works as SendEnduserDevices does: one message holding copies of the whole set, with no null
// entries.
base::Task<void> TunnelTaskOf::SendSatellites(std::vector<tunnelpolicy::SatellitePtr> connectors) {
  tunnel::SatelliteList list;
  for (const auto& c : connectors) {
    list.push_back(std::make_shared<model::SatelliteTunnelConfig>(*c));
  }
  co_await ch_.SatelliteCh.Send(std::move(list));
}

// The parameter is taken by value, so its strings can be moved into the tunnel's own type.
base::Task<void> TunnelTaskOf::SendDeletion(model::TunnelDeletion d) {
  tunnel::Deletion deletion{std::move(d.Type), std::move(d.ID)};
  co_await ch_.DeletionCh.Send(std::move(deletion));
}

// The batch travels as one message on its own channel and keeps its order, in contrast to calling
// SendDeletion for the entries one by one.
base::Task<void> TunnelTaskOf::SendDeletions(std::vector<model::TunnelDeletion> deletions) {
  std::vector<tunnel::Deletion> list;
  list.reserve(deletions.size());
  for (auto& d : deletions) {
    tunnel::Deletion one;
    one.Type = std::move(d.Type);
    one.ID = std::move(d.ID);
    list.push_back(std::move(one));
  }
  co_await ch_.DeletionsCh.Send(std::move(list));
}

base::Task<base::Status> WebTunnelTargetsOf::ApplyService(
    std::shared_ptr<model::RegisteredServiceInfo> record,
    std::shared_ptr<model::service::Info> document) {
  // The document replaces whatever spec the record held, and has to do so before the handler reads
  // it. The record is changed in place, so other holders of the pointer see the new spec. Neither
  // pointer may be null.
  record->ServiceSpec = base::json::Marshal(*document);
  co_return co_await ctx_.services.processSecurityRegisteredService(std::move(record), true);
}

base::Task<base::Status> WebTunnelTargetsOf::ApplyPolicy(
    std::shared_ptr<model::SecurityPoliciesInfo> p) {
  co_await stavik::processSecurityPolicy(ctx_, std::move(p));
  // The handler's outcome is not passed on: once it finishes, the status is success.
  co_return base::Status{};
}

base::Task<void> WebTunnelTargetsOf::ApplyAttachment(
    std::shared_ptr<model::SecurityAttachPolicyInfo> a) {
  // The handler is an ordinary function that finishes before this coroutine returns; co_return is
  // there to make the body a coroutine, as the interface asks for a Task.
  stavik::processSecurityAttachPolicy(ctx_, std::move(a));
  co_return;
}

// --- certificate services ---------------------------------------------------------------------

void AgentCertServices::SetClusterName(const std::string& name) {
  containers_.SetClusterName(name);
}

std::string AgentCertServices::CACertPEM() const { return containers_.CACertPEM(); }

void AgentCertServices::SetCACertPEM(const std::string& pem) { containers_.SetCACertPEM(pem); }

std::vector<stavik::ContainerPtr> AgentCertServices::AllContainers() const {
  return containers_.AllContainers();
}

// An unknown ID gives a null pointer and not an error, so callers have to test the result.
stavik::ContainerPtr AgentCertServices::ContainerByID(const std::string& container_id) const {
  auto record = containers_.Lookup(container_id);
  return record ? record->Info() : nullptr;
}

base::Result<stavik::ContainerPtr> AgentCertServices::NewUnidentifiedContainer() {
  auto record = topology::NewUnidentifiedContainer(&containers_);
  if (!record) return std::unexpected(record.error());
  // Three outcomes are possible: an error, a success holding null when no record was made, and a
  // success holding the container's info. Callers have to test for the last two separately.
  return *record ? (*record)->Info() : nullptr;
}

void AgentCertServices::DelContainerMDs(const std::string& container_id) {
  containers_.DelContainerMDs(container_id);
}

base::Task<void> AgentCertServices::AssignRoles(const stavik::ContainerPtr& container,
                                                bool events) {
  // The copy adds const and shares ownership, so the container lives on while the roles are
  // assigned.
  std::shared_ptr<const model::ContainerEventsInfo> record = container;
  co_await roles_.AssignRoles(std::move(record), events);
}

base::Task<void> AgentCertServices::AssignService(const stavik::ContainerPtr& container,
                                                  bool events) {
  if (!container) co_return;
  // The caller holds just the info, while the service assignment needs the live topology record,
  // so it is looked up by ID. A container that has left the map in the meantime is skipped without
  // an error.
  auto record = containers_.Lookup(container->ContainerID);
  if (!record) co_return;
  co_await services_.AssignService(std::move(record), events
                                                         ? topology::EmitEventsFlag::kEnabled
                                                         : topology::EmitEventsFlag::kDisabled);
}

base::Task<void> AgentCertServices::AssignServiceAndRoles(const stavik::ContainerPtr& container) {
  std::shared_ptr<const model::ContainerEventsInfo> record = container;
  co_await roles_.AssignRoles(std::move(record), true);
  // Roles are assigned whether or not the csrs are ready; the service has to wait for them. When
  // they are not ready, this call leaves the service unassigned and does not retry.
  if (csrs_.Ready()) co_await AssignService(container, true);
}

// Both sides of the proxy take the CA: the client side first, as its handler reads it first.
base::Task<void> AgentCertServices::SendProxyCACert(
    const std::shared_ptr<const model::CACertInfo>& ca) {
  // Both sends share one record, and the second starts after the first has completed, so a full
  // queue on the client side also holds up the server side.
  co_await client_cacert_.Send(ca);
  co_await proxy_.SendCACert(ca);
}

base::Task<void> AgentCertServices::SendProxyDeleteAllCerts() {
  co_await proxy_.sendProxyDeleteAllCerts();
}

base::Task<base::Status> AgentCertServices::SendVPNServerCSR() {
  co_return co_await requests_.sendVPNServerCSR();
}

base::Task<void> AgentCertServices::SendCASignInfo(std::shared_ptr<model::CASignInfo> request) {
  // Asked for at each call, because the client may not exist yet when this object is made. Both an
  // empty callback and a null client end in the log line, and the request is dropped, not queued.
  stavik::StavikClient* client = client_ ? client_() : nullptr;
  if (!client) {
    log::Error("no stavik client: signing request {} not sent", request ? request->ID : "");
    co_return;
  }
  // The raw pointer is used across a suspension, so the client has to stay alive until the send is
  // done.
  co_await client->SendCASignInfo(std::move(request));
}

// --- other handlers ---------------------------------------------------------------------------

base::Task<void> AgentOtherHandlers::processCACertInfo(stavik::RecordPtr<model::CACertInfo> ca) {
  co_await stavik::processCACertInfo(std::move(ca), t_.cert_services, t_.csrs, t_.certs);
}

void AgentOtherHandlers::InsertChallenge(
    stavik::RecordPtr<model::externalcert::Challenge> challenge) {
  // A null challenge is ignored, so the store does not receive one.
  if (challenge) t_.challenges.Insert(std::move(challenge));
}

base::Task<void> AgentOtherHandlers::ServiceConnTest(
    stavik::RecordPtr<model::ServiceConnTestReqInfo> req) {
  co_await t_.conn_tests.ServiceConnTest(std::move(req));
}

base::Task<void> AgentOtherHandlers::OneClickBundle(
    stavik::RecordPtr<model::OneClickBundleInfo> req) {
  co_await t_.bundles.OneClickBundle(std::move(req));
}

void AgentOtherHandlers::ProcessServiceAccount(
    stavik::RecordPtr<model::service::ServiceAccount> account) {
  web::ProcessServiceAccount(t_.service_accounts, std::move(account));
}

base::Task<void> AgentOtherHandlers::EndTransactionServiceAccount(
    stavik::RecordList<model::service::ServiceAccount> accounts) {
  // The accounts are a by-value parameter held in the coroutine's frame, so they stay alive during
  // this call. The work itself runs without suspending.
  web::EndTransactionServiceAccount(t_.service_accounts, accounts);
  co_return;
}

// Gives an empty clock function unless the environment variable names a file. With one, the
// returned clock shifts the system time by the number of seconds in that file, so a test can move
// time while the agent runs.
model::WallClock TokenWallClock() {
  const char* file = std::getenv("TOLLGATE_TEST_CLOCK_FILE");
  if (file == nullptr || *file == '\0') return {};
  // The path is copied into the lambda because getenv's storage may change later.
  return [path = std::string(file)] {
    double offset = 0;
    // The file is read again on each call. A missing file or one without a number leaves the
    // offset at 0, and fractions and negatives work: -90.5 sets the clock back a minute and a
    // half.
    if (std::ifstream in(path); in) in >> offset;
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::duration<double>(offset));
  };
}

// --- components -------------------------------------------------------------------------------

namespace {

// Requires settings.miscellaneous to be set. The host identity is handed in so that this does not
// have to work it out again.
HostAddresses::Options hostAddressOptions(const Agent& agent, const std::string& host_id) {
  HostAddresses::Options o;
  o.host_identity = host_id;
  o.public_ip.source = agent.settings.miscellaneous->public_ip_source;
  return o;
}

// Builds options that are mostly callbacks. They hold references to addrs, interception and the
// queue, so these must outlive the container map; binding a reference to interception before it is
// constructed is fine as long as no callback runs until then.
topology::ContainerMapOptions containerMapOptions(const Agent& agent, HostAddresses& addrs,
                                                  const HostTags& host_tags,
                                                  topology::TgidMap& supers,
                                                  base::Queue<model::MessagePtr>& stavik_msgs,
                                                  netfilter::Interception& interception) {
  topology::ContainerMapOptions o;
  // The agent's own container is labelled with the lists installed when it is made: the proxy
  // may have opened (and labelled nothing, the container being missing) before topology ran.
  o.interception_exceptions = [&interception] {
    return interception.Current().CurrentExceptions();
  };
  o.interception_cidrs = [&interception] { return interception.Current().CurrentCIDRs(); };
  o.host_facts = [&addrs]() -> base::Result<topology::HostFacts> {
    auto facts = addrs.GetInfo();
    // A failure to learn the host's facts goes back to the container map as an error, and no
    // partly filled facts are returned.
    if (!facts) return std::unexpected(facts.error());
    return ContainerHostFacts(std::move(*facts));
  };
  o.supers = &supers;
  o.host_tags = host_tags;
  o.reserved_host_tag_keys = {kReservedHostTagKeys.begin(), kReservedHostTagKeys.end()};
  o.version = agent.build.version;
  o.host_only = agent.settings.debugging->host_only;
  // Runs on the blocking pool: the report is queued without waiting.
  o.report = [&queue = stavik_msgs](std::shared_ptr<model::ContainerEventsInfo> record) {
    auto m = model::NewMessage(model::msgtype::kContainerEventsInfo);
    // Taken before the record is moved away, as the log line below may still need the ID. A null
    // record gives an empty ID.
    std::string id = record ? record->ContainerID : std::string();
    m->ContainerEventsInfo = std::move(record);
    // TrySend does not block. If the queue is full the report is lost and just the log tells of
    // it.
    if (!queue.TrySend(std::move(m))) log::Error("container {} not reported: queue full", id);
  };
  return o;
}

// Supplies the proxy with lookups by container ID in place of the container map itself. The
// references to certs and containers are stored, so both must outlive the result.
proxy::ServerCertSources serverCertSources(const Agent& agent, model::CertMap& certs,
                                           topology::NamespaceContainerMap& containers) {
  proxy::ServerCertSources s;
  s.certs = &certs;
  s.ips_for_proxy = [&containers](const std::string& id) { return containers.IPsForProxy(id); };
  // An unknown container gives nullopt. Otherwise the snapshot joins the container's info and its
  // service info, fetched one after the other.
  s.container = [&containers](const std::string& id) -> std::optional<proxy::ContainerSnapshot> {
    auto record = containers.Lookup(id);
    if (!record) return std::nullopt;
    return proxy::ContainerSnapshot{record->Info(), record->ServiceInfo()};
  };
  s.ca_non_root = [&containers] { return containers.CACertNonRootPEM(); };
  s.full_chain = agent.settings.debugging->full_server_cert_chain;
  s.service_id_of = [&containers](const std::string& id) -> std::optional<std::string> {
    auto ids = containers.ServiceIDsOf(id);
    // A container may have several services; the first in the map's order stands for it, and none
    // at all gives nullopt.
    if (ids.empty()) return std::nullopt;
    return ids.front();
  };
  return s;
}

// Stores addresses, so it has to be given long-lived objects; the constructor below passes members
// of Components.
ConnTestDeps connTestDeps(const HostTags& host_tags, const model::RegisteredServices& services,
                          stavik::SecurityEvents& events) {
  ConnTestDeps d;
  d.host_tags = &host_tags;
  d.services = &services;
  d.events = &events;
  return d;
}

}  // namespace

// C++ initialises members in the order the class declares them, whatever the order in this list.
// host_id and host_tags are read by later initialisers and so must be declared before those. The
// parameters are moved from, which is why the initialisers use the members and not the _in names.
Components::Components(Agent& agent_in, std::string host_id_in, HostTags host_tags_in,
                       const StartupTimers& timers_in)
    : agent(agent_in),
      host_id(std::move(host_id_in)),
      host_tags(std::move(host_tags_in)),
      timers(timers_in),
      host_addresses(hostAddressOptions(agent_in, host_id)),
      links(topology::StavikEndpoint{[&s = agent_in.stavik] { return s.Port(); },
                                     [&s = agent_in.stavik] { return s.ResolvedIP(); }}),
      // `interception` is made later; the directory reads it only once topology runs.
      containers(containerMapOptions(agent_in, host_addresses, host_tags, supers,
                                     send_queues.StavikMsgQueue, interception)),
      proxy(proxy_server_control, proxy_server_cacert,
            serverCertSources(agent_in, certs, containers)),
      services(serviceMessageDeps()),
      client_cert_proxy(proxy::ClientCertControl::Deps{
          containers, [this](const std::string& id) { return containers.NetEqualsHost(id); },
          proxy_client_control,
          [this](const std::string& id) { return containers.HostPortBindings(id); }}),
      cert_requests(csrs, certs, client_cert_proxy, proxy, containers,
                    [this](std::shared_ptr<model::CASignInfo> request) -> base::Task<void> {
                      // client is tested when the request is made, not now. Until it is set, a
                      // request is dropped here without a log line, unlike in
                      // AgentCertServices::SendCASignInfo.
                      if (client) co_await client->SendCASignInfo(std::move(request));
                    }),
      conn_tests(connTestDeps(host_tags, services, events)),
      bundles(AgentBundleEnv(host_id, agent_in.config_dir)),
      cert_services(
          containers, roles, service_assignment, csrs, cert_requests,
          [this] { return client.get(); }, proxy, proxy_client_cacert),
      others(AgentOtherHandlers::Targets{cert_services, csrs, certs, challenges,
                                         stores.ServiceAccounts, conn_tests, bundles}),
      restart(
          [this](std::shared_ptr<model::ContainerEventsInfo> report) -> base::Task<void> {
            // Holds this and not the client, so it picks up the client once it is set; before that
            // the report is dropped.
            if (client) co_await client->SendContainerEventsInfo(std::move(report));
          },
          send_queues.StavikMsgQueue),
      ctx{agent_in.base_config.AccessTierName,
          agent_in.settings.debugging->visibility_only,
          stores,
          events,
          proxy,
          containers,
          services,
          roles,
          tunnel,
          others,
          restart,
          &interception_updates},
      service_assignment(topology::ServiceAssignment::Deps{
          containers, container_matches,
          [this](std::shared_ptr<model::ContainerEventsInfo> report) -> base::Task<void> {
            // The same late test of client as for restart: an assignment still goes through
            // without a client, just unreported.
            if (client) co_await client->SendContainerEventsInfo(std::move(report));
          },
          [this](std::vector<std::shared_ptr<model::ContainerMDInfo>> mds,
                 topology::EmitEventsFlag flag) -> base::Task<void> {
            // The cast carries the flag over by its numeric value, so the two enums must keep
            // matching values. Changing one alone would turn events on or off in the wrong place.
            co_await stavik::handleContainerMDs(container_md_deps, std::move(mds),
                                                static_cast<stavik::EmitEventsFlag>(flag));
          },
          [this](model::ContainerEventsInfo c) -> base::Task<void> {
            // Passes the container by value, so the proxy works on its own copy even if the record
            // changes while the deletion is suspended.
            co_await proxy.deleteProxyServer(std::move(c));
          }}),
      gm(agent_in.config_dir, agent_in.stavik, dispatcher, ctx, cert_requests,
         [this](std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) -> base::Task<void> {
           // This path has no flag of its own and emits events each time, unlike the one in
           // service_assignment.
           co_await stavik::handleContainerMDs(container_md_deps, std::move(mds),
                                               stavik::EmitEventsFlag::kEnabled);
         }),
      interception(interceptionOptions(InterceptionWiring{
          static_cast<int>(agent_in.settings.miscellaneous->listen_port),
          static_cast<int>(agent_in.settings.miscellaneous->listen_port_health),
          agent_in.settings.debugging->visibility_only, host_tags, &service_directory,
          &service_handling, &containers, &interception_updates, &send_queues.StavikMsgQueue})) {
  // These links are set in the body, where the members named here are all constructed, instead of
  // in the initialiser list.
  cert_requests.SetServices(&services);
  cert_requests.SetClusterName([this] { return containers.ClusterName(); });
  gm.SetInterception(&interception);
}

// Lends two of this object's operations to the shared routine: assigning a service to a container
// and reporting it. It is also what serviceMessageDeps hands out as endpoint_containers.
base::Task<void> Components::CreateServiceEndpoints() {
  co_await CreateAndUpdateServiceEndpointContainers(
      service_directory, containers, agent.settings.debugging->host_only,
      [this](topology::ContainerPtr c) -> base::Task<void> {
        // Events are on, so assignments made here are announced like those of other containers.
        co_await service_assignment.AssignService(std::move(c), topology::EmitEventsFlag::kEnabled);
      },
      [this](topology::EventPtr report) -> base::Task<void> {
        // Without a client the endpoint containers are still created; just their reports are
        // dropped.
        if (client) co_await client->SendContainerEventsInfo(std::move(report));
      });
}

// Lets the topology collector act on the proxies without knowing their classes. The lambdas keep
// this, so the collector must not use them after Components is gone.
topology::ProxySeams Components::CollectorProxySeams() {
  return topology::ProxySeams{
      .delete_client_preserve_host_ips = [this](model::ContainerEventsInfo c) -> base::Task<void> {
        // Client certificates go through client_cert_proxy, while the two server operations below
        // go to proxy.
        co_await client_cert_proxy.deleteProxyClientPreserveHostIPs(std::move(c));
      },
      .delete_server = [this](model::ContainerEventsInfo c) -> base::Task<void> {
        co_await proxy.deleteProxyServer(std::move(c));
      },
      .update_server = [this](model::ContainerEventsInfo c) -> base::Task<void> {
        co_await proxy.updateProxyServer(std::move(c));
      },
  };
}

// Collects what the client side of the proxy needs to tell which container stands behind a
// connection. The lookups run against the live maps, so containers added after this call are found
// too.
ClientSide Components::ProxyClientSide() {
  SourceLookups l;
  l.host_ip = [this](const std::string& ip) { return containers.HostIP(ip); };
  l.container_by_id = [this](const std::string& id) { return containers.Lookup(id); };
  // This one and init_ns ask the system and hold no this, in contrast to the lookups around them.
  l.tgid_namespaces = [](int32_t tgid) { return topology::TgidNamespaces(tgid); };
  l.init_ns = [] { return topology::InitNSTuple(); };
  l.supers = &supers;
  l.process_container = [this](int32_t tgid) { return containers.ProcessContainer(tgid); };
  // The new container needs the map's address, so it is made here, where the map is known, and the
  // caller supplies just the tgid and the namespaces.
  l.new_process_container = [this](int32_t tgid, const topology::NamespaceTuple& ns) {
    return topology::NewProcessContainer(&containers, tgid, ns);
  };
  l.assign_service_and_roles = [this](topology::ContainerPtr c) -> base::Task<void> {
    // Turns the topology record into the info type that cert_services takes. A null container is
    // passed on as a null record.
    stavik::ContainerPtr record = c ? c->Info() : nullptr;
    co_await cert_services.AssignServiceAndRoles(record);
  };
  l.send_container_event = [this](topology::EventPtr e) -> base::Task<void> {
    if (client) co_await client->SendContainerEventsInfo(std::move(e));
  };
  l.host_only = agent.settings.debugging->host_only;
  l.listen_port = static_cast<int>(agent.settings.miscellaneous->listen_port);
  topology::LinkReports reports;
  // Link reports are awaited, so a slow send holds back the caller; the TLS report below is a
  // plain call. Both do nothing while client is null.
  reports.links_info = [this](topology::LinkPtr link) -> base::Task<void> {
    if (client) co_await client->SendLinksInfo(std::move(link));
  };
  reports.tls_info = [this](topology::TLSPtr tls) {
    if (client) client->SendTLSInfo(std::move(tls));
  };
  // containers, links and link_certs go in from this object, while the reports and lookups are
  // moved in. The empty braces leave the field between them at its default.
  return ClientSide{containers, links, link_certs, std::move(reports), {}, std::move(l)};
}

// Runs from the constructor's initialiser list, when later members may not exist yet. It therefore
// takes addresses and makes lambdas, and reads directly just agent and host_tags, which must be
// initialised before services.
proxy::ServiceMessageDeps Components::serviceMessageDeps() {
  proxy::ServiceMessageDeps d;
  d.directory = &service_directory;
  d.handling = &service_handling;
  d.stores = &stores;
  d.access_tier_name = agent.base_config.AccessTierName;
  d.host_tags = host_tags;
  d.visibility_only = agent.settings.debugging->visibility_only;
  d.cluster_name = [this] { return containers.ClusterName(); };
  d.reassign_containers = [this]() -> base::Task<void> {
    // Read once before the loop, so the agent's own container is left out of the pass.
    const std::string own = containers.TollgateContainerID();
    for (const auto& info : containers.AllContainers()) {
      if (!info || info->ContainerID == own) continue;
      // The list was taken before the loop, and the awaits in it give other tasks a chance to
      // remove containers, so the record is looked up again and skipped if it is gone.
      auto record = containers.Lookup(info->ContainerID);
      // Service endpoint containers are handled through endpoint_containers and would otherwise be
      // assigned here as well.
      if (!record || record->CType() == topology::ContainerType::kServiceEndpoint) continue;
      co_await service_assignment.AssignService(std::move(record),
                                                topology::EmitEventsFlag::kEnabled);
    }
  };
  d.endpoint_containers = [this] { return CreateServiceEndpoints(); };
  d.cleanup_service = [this](std::string id) -> base::Task<bool> {
    // ctx is used when the cleanup runs, not when this lambda is made, so it may be constructed
    // after services.
    co_return co_await stavik::cleanupServiceDetails(ctx, std::move(id));
  };
  // interception is constructed after services, so no service message may be handled before the
  // constructor has finished.
  d.schedule_update = [this] { interception.ScheduleUpdate(); };
  return d;
}

// Translates the start-up timers and settings into the link's own duration type. The casts cut off
// whatever is finer than that type's tick.
stavik::LinkOptions Components::MakeLinkOptions() const {
  stavik::LinkOptions o;
  // A fail_open timer, when given, overrides the timeout from the settings; otherwise the setting,
  // a count of nanoseconds, applies.
  o.stavik_timeout =
      timers.fail_open.value_or(std::chrono::nanoseconds(agent.settings.debugging->stavik_timeout));
  o.keepalive = std::chrono::duration_cast<stavik::Duration>(timers.keepalive);
  o.setup_pause = std::chrono::duration_cast<stavik::Duration>(timers.setup_pause);
  o.reconnect_unit = std::chrono::duration_cast<stavik::Duration>(timers.reconnect_unit);
  // GetInfo is called through a non-const pointer although this method is const. The pointer
  // refers to a member, so the options must not be used after Components is gone.
  HostAddresses* addrs = const_cast<HostAddresses*>(&host_addresses);
  o.get_info = [addrs]() -> base::Result<stavik::HostFacts> {
    auto facts = addrs->GetInfo();
    if (!facts) return std::unexpected(facts.error());
    // Picks the three facts the link needs, in the order of stavik::HostFacts' fields. They are
    // gathered on each call, so a changed address shows up the next time.
    return stavik::HostFacts{facts->info.Hostname, facts->info.IPs, facts->public_ip};
  };
  return o;
}

// Hands out pointers to this object's queue and containers, which the reports use for as long as
// they run. The method is const, so the queue, which has to accept messages, is passed with const
// removed.
ReportDeps Components::MakeReportDeps() const {
  ReportDeps d;
  d.msg_queue = const_cast<base::Queue<model::MessagePtr>*>(&send_queues.StavikMsgQueue);
  d.containers = &containers;
  // Returns a copy of the identity fixed at construction, so it does not fail and does not follow
  // a later change of the machine's name.
  d.host_name = [id = host_id]() -> base::Result<std::string> { return id; };
  using Steady = std::chrono::steady_clock::duration;
  d.periods.service_handling_pass = std::chrono::duration_cast<Steady>(timers.service_handling);
  // The first iptables pass has its own delay, separate from the period of the later ones, so the
  // two can be set independently.
  d.periods.iptables_first = std::chrono::duration_cast<Steady>(timers.iptables_first);
  d.periods.iptables_every = std::chrono::duration_cast<Steady>(timers.iptables_every);
  return d;
}

}  // namespace tollgate::agent
