/*
 * Carries out the later start-up steps: it installs or removes the host network state, then
 * builds, connects and runs the agent's subsystems. AgentSteps::Continue creates the runtime, the
 * components and the Running record, then calls the wire functions in a fixed order, because later
 * ones use what earlier ones stored in Components and Running. Many of them spawn tasks on the
 * runtime's executor, and runMainLoop runs that runtime until the main loop ends. A failure before
 * the StartupExit exists simply returns status 1; later failures and panics go through it.
 */
#include "agent/startup_steps.h"

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <sstream>
#include <thread>

#define BOOST_STACKTRACE_LINK
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/asio/co_spawn.hpp>
#include <boost/stacktrace.hpp>

#include "agent/agent_cert.h"
#include "agent/cgroup.h"
#include "agent/compose.h"
#include "agent/dumper.h"
#include "agent/heap.h"
#include "agent/host_identity.h"
#include "agent/host_tags.h"
#include "agent/interception.h"
#include "agent/ipdetect.h"
#include "agent/logging.h"
#include "agent/main_loop.h"
#include "agent/proxy_links.h"
#include "agent/proxy_start.h"
#include "agent/reports.h"
#include "agent/rusage.h"
#include "agent/startup_exit.h"
#include "agent/tunnel_dns.h"
#include "base/keypair.h"
#include "base/log.h"
#include "base/blocking.h"
#include "base/runtime.h"
#include "base/statsd.h"
#include "base/task.h"
#include "kafka/relay.h"
#include "model/external_cert_map.h"
#include "netfilter/hostnet.h"
#include "proxy/client_tls.h"
#include "proxy/handoffs.h"
#include "proxy/runner.h"
#include "proxy/server_control.h"
#include "proxy/server_mode.h"
#include "web/front.h"
#include "web/key_sets.h"
#include "web/oidc_signon.h"
#include "web/service_accounts.h"
#include "web/trust.h"
#include "web/websocket_road.h"
#include "stavik/redirect_to_https.h"
#include "stavik/rotation.h"
#include "tunnelpolicy/packet_log.h"
#include "tunnelpolicy/store.h"
#include "topology/link_filer.h"
#include "topology/service_discovery.h"
#include "tunnel/provider.h"
#include "tunnel/start.h"

namespace tollgate::agent {

namespace {

namespace log = base::log;
namespace asio = boost::asio;

constexpr uint16_t kRedirectPort = 80;
// Ten minutes between sweeps, so an expired device can stay in the tables for about that long.
constexpr std::chrono::seconds kExpiredDeviceSweep{600};

// Used by both StartNet and StopNet, so the removal works from the same options as the
// installation. An option that only one of them received could leave state behind.
netfilter::NetOptions netOptions(const Agent& agent) {
  netfilter::NetOptions net;
  net.log_dir = LogDir();
  net.enable_service_tunnel_log = agent.settings.logging->enable_service_tunnel_log;
  net.delete_wireguard_sockets = [] { tunnel::USWGDeleteAllAPISock(); };
  return net;
}

// A fatal step before the way out is armed: logged, and the process ends with status 1 (the
// caller closes logging).
int fatal(const std::string& text) {
  log::Error("{}", text);
  return 1;
}

// The trace is of the stack at this call. In a catch block the frames that threw are already
// unwound, so it shows where a panic was caught, not where it was thrown.
std::string stackText() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

// Hands out callbacks and pointers into the components, not copies, so each dump reads the state
// of that moment. The components must therefore outlive the dumper task that holds the result.
DumpSources dumpSources(Components& c) {
  DumpSources src;
  src.version = c.agent.build.version;
  src.link_status = &c.link_status;
  src.server_listen_status = [] { return proxy::ProxyListenStatus(); };
  src.dump_containers = [&c](base::log::Logger& out) {
    c.containers.DumpContainersByServiceID(out, "");
  };
  src.dump_roles = [&c](base::log::Logger& out) { return c.roles_table.Dump(out, "", false); };
  src.dump_attachments = [&c](base::log::Logger& out) {
    c.stores.Attachments.Dump(out, "", false);
  };
  src.container = [&c](const std::string& id)
      -> std::optional<std::pair<std::string, std::vector<std::string>>> {
    auto record = c.containers.Lookup(id);
    // An unknown id gives nullopt, while a known container without Info gives an empty name
    // together with its addresses, so the dump can tell the two cases apart.
    if (!record) return std::nullopt;
    auto info = record->Info();
    return std::make_pair(info ? info->ContainerName : std::string(), record->CopyContainerIPs());
  };
  src.certs = &c.certs;
  src.cidrs = [&c] { return c.interception.Current().CurrentCIDRs(); };
  src.exceptions = [&c] { return c.interception.Current().CurrentExceptions(); };
  return src;
}

using Executor = asio::io_context::executor_type;
using Steady = std::chrono::steady_clock::duration;

// A step that failed once the way out is armed: the line logged and the error recorded.
struct StepFailure {
  std::string text;
  std::string error;
};
template <class T = void>
using StepResult = std::expected<T, StepFailure>;

// Keeps two texts because they are used at different times: `fail` in Continue logs `text` at once
// and records `error`, which Leave logs as the reason for the exit. An error "boom" thus shows up
// twice, first with its context and then bare.
std::unexpected<StepFailure> stepFailed(std::string text, const base::Error& error) {
  return std::unexpected(StepFailure{std::move(text), error.message()});
}

// What the tasks use beside the components. Built before the first task runs; destroyed after
// the runtime's threads have stopped and before the runtime itself.
struct Running {
  // Members are destroyed from last to first, and the order below relies on it: the runner goes
  // before the web front it points to, and the front before the key sets, statistics and access
  // log that it uses. Place a new member below whatever it points to.
  std::unique_ptr<stavik::CertRotator> rotator;
  std::shared_ptr<base::statsd::Client> statsd;
  FileLogger dns_log;
  std::unique_ptr<ServiceTunnelsOf> service_tunnels;
  std::unique_ptr<topology::ServiceDiscovery> service_discovery;
  std::unique_ptr<MainLoop> main_loop;
  // The access proxy and what it files its terminated TLS connections with.
  std::unique_ptr<topology::LinkFiler> link_filer;
  std::unique_ptr<ProxyLinks> proxy_links;
  std::unique_ptr<ConnectorLookupOf> connector_lookup;
  // The layer-7 front's error pages (none when their templates could not be parsed), request
  // statistics and access log, one each for the process.
  std::shared_ptr<const web::webHTMLFSAndHandler> html_fs;
  std::shared_ptr<web::L7HttpStatsMap> l7_stats;
  std::shared_ptr<web::L7AccessLogger> l7_log;
  // The identity providers' key sets that sign-on checks tokens with.
  std::unique_ptr<web::KeySetCache> key_sets;
  // The layer-7 front the proxy hands hosted web services to; outlives the runner.
  std::unique_ptr<web::Front> web_front;
  std::unique_ptr<proxy::ProxyRunner> proxy_runner;
  std::shared_ptr<tunnelpolicy::tunnelResolver> tunnel_resolver;
  std::shared_ptr<tunnelpolicy::Store> tunnel_policy;
  // The service tunnel; no provider when it could not be built.
  std::unique_ptr<TunnelPolicyOf> tunnel_store;
  std::unique_ptr<TunnelHandlerOf> tunnel_handler;
  std::unique_ptr<TunnelTaskOf> tunnel_task;
  // Made together with the struct, since wireServiceLogs and wireTunnelProvider take the address
  // of its ServiceTunnelATIPAddress before the provider exists.
  std::unique_ptr<tunnel::Channels> tunnel_channels = tunnel::NewChannels();
  std::shared_ptr<tunnel::Provider> tunnel;
  std::unique_ptr<TunnelModeOf> tunnel_mode;
  std::unique_ptr<ConnectorConfigsOf> connector_configs;
  std::unique_ptr<AccessEventLimitsOf> access_event_limits;
  std::unique_ptr<WgPeersOf> wg_peers;
  std::unique_ptr<tunnelpolicy::TunnelAccessEvents> tunnel_events;
  std::unique_ptr<WgPeersOf> counter_peers;  // none without a tunnel provider
  std::unique_ptr<tunnelpolicy::TxRxReporter> byte_counters;
  // The service tunnel logger is given a pointer to this queue; wireTunnelProvider closes it when
  // there is no provider to produce anything to log.
  base::Queue<bool> service_tunnel_log_quit{1};
  std::shared_ptr<tunnelpolicy::ServiceTunnelCTLogger> service_tunnel_log;
  std::shared_ptr<tunnelpolicy::NFLogger> packet_log;
};

// --- before the runtime -----------------------------------------------------------------------

base::Result<HostTags> hostTags(const Agent& agent) {
  HostTagsInput in;
  in.host_tags = agent.settings.miscellaneous->host_tags;
  in.access_tier_name = agent.base_config.AccessTierName;
  in.access_tier_public_address = agent.base_config.AccessTierPublicAddress;
  HostTags tags;
  if (auto st = populateHostTags(in, tags); !st) return std::unexpected(st.error());
  return tags;
}

// A failed set-up does not stop the agent: the status stays in the result, and the delete_cgroup
// hook acts only when there is a cgroup and that status is good.
CgroupSetup cpuCgroup(const Agent& agent) {
  CgroupOptions cg;
  cg.cpu_limit = agent.settings.miscellaneous->cpu_limit;
  return setupCgroup(cg);
}

// The hooks hold references, so both arguments must outlive the StartupExit. `comps` is still null
// when this is called and is filled in later, which is why stop_rusage looks at it on each call
// and does nothing after an early failure.
StartupExit::Hooks exitHooks(std::unique_ptr<Components>& comps, CgroupSetup& cgroup) {
  // std::_Exit ends the process without running destructors or atexit handlers, so on the failure
  // path the runtime's threads and the Running record are not torn down. Leave closes the filters
  // before calling it, or buffered log lines would be lost.
  return {
      .stop_rusage =
          [&comps] {
            // Leave is a plain function and cannot await a queue, hence TrySend, whose result is
            // ignored.
            if (comps) comps->rusage_stop.TrySend(true);
          },
      .close_filters = [] { log::Global().Close(); },
      .delete_cgroup =
          [&cgroup] {
            if (cgroup.cgroup && cgroup.status) (void)cgroup.cgroup->Delete();
          },
      .close_logging = [] { log::Global().Close(); },
      .exit = [](int status) { std::_Exit(status); },
  };
}

// --- host identity and the banner -------------------------------------------------------------

StepResult<std::string> hostIdentity(const Agent& agent) {
  auto host_id = setHostname(agent.config_dir);
  if (!host_id) {
    return stepFailed(fmt::format("exiting -- failed to lookup hostname: {}\n", host_id.error()),
                      host_id.error());
  }
  return std::move(*host_id);
}

// Blocks the calling thread for topo_wait. Continue calls it before the components are built and
// before a task is spawned, so the sleep holds up nothing but start-up itself.
void initTopology(const StartupTimers& timers) {
  topology::TopoInit();
  std::this_thread::sleep_for(timers.topo_wait);
}

void logStarted(const Agent& agent) {
  log::Warn("Orwick Tollgate {} Started: rev {}", agent.build.version, agent.build.revision);
  if (agent.settings.logging->enable_service_tunnel_log) {
    log::Info("Starting packet sampling w/ N = {}", agent.settings.logging->packet_sampling_rate);
  }
}

// --- the subsystems, in the order start-up wires them -----------------------------------------

// The DNS and connection-tracking loggers of service discovery and the service tunnels.
StepResult<FileLogger> wireServiceLogs(Components& c, Running& running, const Executor& ex) {
  const Agent& agent = c.agent;
  const auto& settings = agent.settings;
  // When discovery is off, running.service_discovery stays null, and wireTunnelProvider tests for
  // that before using its feeds, its DNS part or its quit queue.
  if (settings.service_discovery->service_discovery_enable) {
    topology::ServiceDiscoveryOptions sd;
    sd.msg_timeout = std::chrono::duration_cast<Steady>(
        settings.service_discovery->service_discovery_msg_timeout.value);
    sd.msg_limit = static_cast<size_t>(settings.service_discovery->service_discovery_msg_limit);
    sd.enduser_tunnel_cidr = settings.miscellaneous->enduser_tunnel_cidr;
    sd.stavik_msgs = &c.send_queues.StavikMsgQueue;
    // The options take only a raw pointer to this adapter, so Running owns it and, by declaring it
    // above service_discovery, destroys it later.
    running.service_tunnels = std::make_unique<ServiceTunnelsOf>(c.tunnel);
    sd.tunnels = running.service_tunnels.get();
    running.service_discovery = std::make_unique<topology::ServiceDiscovery>(ex, std::move(sd));
  }
  log::Info("service tunnel log: {}", settings.logging->enable_service_tunnel_log);
  if (settings.logging->enable_service_tunnel_log) {
    auto file = tunnelpolicy::NewServiceTunnelFileLogger(
        agent.log_paths.service_tunnel_accesses_log, true,
        static_cast<int>(settings.logging->log_size), static_cast<int>(settings.logging->log_num));
    if (!file) {
      return stepFailed(fmt::format("failed to set up service tunnel logger: {}", file.error()),
                        file.error());
    }
    log::Info("service tunnel log is enabled, configuring service tunnel logger");
    tunnelpolicy::ServiceTunnelLoggerOptions o;
    o.writer = std::move(*file);
    o.access_tier_name = agent.base_config.AccessTierName;
    // This address and the quit queue below are pointers into Running. The logger made here lives
    // in Running as well, declared after both, so it goes first.
    o.access_tier_ip = &running.tunnel_channels->ServiceTunnelATIPAddress;
    o.quit = &running.service_tunnel_log_quit;
    o.cidr = settings.miscellaneous->enduser_tunnel_cidr;
    o.devices = &c.tunnel.Devices();
    running.service_tunnel_log = tunnelpolicy::NewServiceTunnelLogger(ex, std::move(o));
    tunnelpolicy::PacketLoggerOptions p;
    p.access_tier_name = agent.base_config.AccessTierName;
    p.devices = &c.tunnel.Devices();
    // The packet logger asks the tunnel component at call time, so an answer reflects the policies
    // of that moment and not those of start-up.
    p.evaluate = [&c](const model::EnduserDeviceTunnelConfigInfo* d) {
      return c.tunnel.Evaluate(d);
    };
    p.events = &c.tunnel_events;
    auto packets = tunnelpolicy::NewServiceTunnelPacketLogger(
        ex, agent.log_paths.service_tunnel_samples_log, true,
        static_cast<int>(settings.logging->log_size), static_cast<int>(settings.logging->log_num),
        std::move(p));
    if (!packets) {
      return stepFailed(
          fmt::format("failed to set up service tunnel packet logger: {}", packets.error()),
          packets.error());
    }
    running.packet_log = std::move(*packets);
  }
  // Opened even when discovery and the service tunnel log are both off, because the tunnel's own
  // DNS writes to it too. Here the outcome is a status inside the FileLogger, so that field is
  // tested and not the object.
  FileLogger dns_log = setupDnsFilelogging(agent.log_paths);
  if (!dns_log.status) {
    return stepFailed(fmt::format("failed to set up service tunnel dns file logger, err:{}",
                                  dns_log.status.error()),
                      dns_log.status.error());
  }
  return dns_log;
}

// The tunnel policy store, built before the tunnel provider that is handed it; its name resolver
// asks the connectors once the provider exists.
std::shared_ptr<tunnelpolicy::Store> newTunnelPolicy(
    Components& c, const Executor& ex,
    std::shared_ptr<tunnelpolicy::tunnelResolver> resolver) {
  tunnelpolicy::StoreOptions options;
  const auto& logging = *c.agent.settings.logging;
  // The braces fill `compile` by position: the log switch, the rejections-only switch, then the
  // sampling rate. A change in the order of its fields would mix up the values without a compile
  // error between the two switches.
  options.compile = {logging.enable_service_tunnel_log, logging.only_sample_rejections,
                     logging.packet_sampling_rate};
  options.monitor_executor = ex;
  return tunnelpolicy::NewStore(c.stores.Policies, netfilter::DefaultIPTBL(),
                                netfilter::DefaultManager(), std::move(resolver),
                                std::move(options));
}

// A provider that cannot be built leaves the agent running without service tunnels, and the
// service-discovery logs end at once.
void wireTunnelProvider(Components& c, Running& running, const Executor& ex) {
  const Agent& agent = c.agent;
  // NewProvider takes raw pointers to this adapter and the next, so they live in Running, declared
  // above the provider and destroyed after it.
  running.tunnel_store = std::make_unique<TunnelPolicyOf>(*running.tunnel_policy);
  running.tunnel_handler = std::make_unique<TunnelHandlerOf>(c.tunnel);
  // The store, web tunnel and events are set before the provider is attempted, so the tunnel
  // component has them even when this function returns early without one.
  c.tunnel.SetStore(running.tunnel_policy.get());
  c.tunnel.SetWebTunnel(&c.web_tunnel);
  c.tunnel.SetEvents(&c.tunnel_events);
  tunnelpolicy::LoggerFeeds feeds;
  if (running.service_discovery) {
    auto& sd = *running.service_discovery;
    feeds = {.access_tier_tunnel_ip = &sd.AccessTierTunnelIPAddress,
             .access_tier_id_ct = &sd.AccessTierIDCT,
             .access_tier_id_dns = &sd.AccessTierIDDNS};
  }
  // Must stay below the discovery block: the assignment there replaces the whole struct and would
  // wipe this field. With only the service tunnel log on, this is the one feed set here.
  if (running.service_tunnel_log) {
    feeds.service_tunnel_at_ip = &running.tunnel_channels->ServiceTunnelATIPAddress;
  }
  c.tunnel.SetLoggers(feeds);
  tunnel::ProviderOptions options;
  options.enduser_tunnel_cidr = agent.settings.miscellaneous->enduser_tunnel_cidr;
  // The name resolver is made once and kept inside the closure, so successive lookups share it.
  options.connector_resolver =
      [names = newConnectorNameResolver(c.tunnel)](const std::string& client_ip) {
        return names->Resolve(client_ip);
      };
  options.dns = newTunnelDns(
      ex, running.dns_log.logger.get(),
      {c.service_directory, c.stores.AccessTierServices, c.stores.AccessTiers},
      running.service_discovery ? &running.service_discovery->dns() : nullptr,
      agent.settings.miscellaneous->enable_ipv6_resolution);
  auto made = tunnel::NewProvider(running.tunnel_store.get(), running.tunnel_handler.get(),
                                  agent.settings.miscellaneous->enable_ipv6_resolution,
                                  std::move(options));
  if (!made) {
    // This is not fatal. running.tunnel stays null, and wireHealth, wireByteCounters,
    // wireAccessProxy and wireTunnelTasks each test it to leave out or replace their tunnel part.
    log::Error("error from tunnel service new provider {}", made.error());
    running.service_tunnel_log_quit.Close();
    if (running.service_discovery) {
      running.service_discovery->quit.Close();
      running.service_discovery->SetConnectorConfigService(nullptr);
    }
    return;
  }
  running.tunnel = std::move(*made);
  running.tunnel_task = std::make_unique<TunnelTaskOf>(*running.tunnel, *running.tunnel_channels);
  c.tunnel.SetTunnelTask(running.tunnel_task.get());
  // Closes a circle in the build order: the policy store needed a resolver, the provider needed
  // the store, and only now is there a provider to give to the resolver. It must therefore stay
  // after NewProvider.
  setTunnelResolverProvider(*running.tunnel_resolver, running.tunnel);
  running.tunnel_mode = std::make_unique<TunnelModeOf>(*running.tunnel);
  if (running.service_discovery) {
    running.connector_configs = std::make_unique<ConnectorConfigsOf>(*running.tunnel);
    running.service_discovery->SetConnectorConfigService(running.connector_configs.get());
  }
}

// After the tunnel provider: the trust sets and ORWICK_TUN_ATT.
void createTunnelPolicyChains(tunnelpolicy::Store& store) {
  if (auto st = store.CreateChains(); !st) {
    // A failure is logged and start-up goes on, unlike the steps that return a StepResult.
    log::Error("failed to create service tunnel policy chains: {}", st.error());
  }
}

// The first host facts are read here; later refreshes run in a task of their own, so that no
// caller waits on the cloud metadata requests.
void wireContainers(Components& c, const Executor& ex) {
  c.containers.Initialize(&c.topology_addr_added, &c.topology_addr_removed);
  log::Info("created container directory");
  // Connects the queue that the task below drains, so the directory can ask for a refresh without
  // doing the work itself.
  c.containers.SetRefreshRequests(&c.host_facts_refresh);
  base::Spawn(ex, "host facts refresh", [&c]() -> base::Task<void> {
    co_await topology::RefreshHostFacts(c.containers, c.host_facts_refresh);
  });
}

StepResult<> ensureAgentCert(const Agent& agent, const StartupEnv& env) {
  // No request goes out when the check on config_dir passes, so a restart with its certificate
  // files in place does not depend on this fetch. The check covers presence and content only;
  // nothing here looks at whether a certificate is still valid.
  if (AllFilesPresentNonEmpty(agent.config_dir, AgentCertFiles())) return {};
  if (auto st = RetrieveCertFromRESTAPI(agent.base_config, agent.config_dir, env.helmdeck); !st) {
    return stepFailed(fmt::format("failed to retrieve certificate from stavik: {}", st.error()),
                      st.error());
  }
  return {};
}

void wireHealth(Components& c, const Running& running) {
  c.health.SetGetter(Handler::kSystemResources, newSystemResources());
  c.health.SetGetter(Handler::kTollgate,
                     std::make_shared<HealthReport>(c.host_id, c.agent.build.version,
                                                    c.agent.base_config.AccessTierName));
  // A getter is registered either way, so the service tunnel component has an entry in the health
  // report even on an agent that runs without a provider.
  if (running.tunnel) {
    c.health.SetGetter(Handler::kServiceTunnels, running.tunnel->Health());
  } else {
    c.health.SetGetter(Handler::kServiceTunnels, std::make_shared<NoTunnelProvider>());
  }
}

StepResult<> wireStavik(Components& c, const Executor& ex) {
  auto client = stavik::StavikClient::NewStavikClient(
      &c.links, &c.containers, &c.link_certs, &c.csrs, &c.gm, &c.security_events, &c.health,
      c.send_queues, c.link_status, c.MakeLinkOptions());
  if (!client) {
    return stepFailed(fmt::format("failed to create stavik client: {}", client.error()),
                      client.error());
  }
  // Stored before the task is spawned, because the task calls RunLink through c.client. The
  // callbacks in wireTopology and wireAccessProxy also go through it and test it for null before
  // each send.
  c.client = std::move(*client);
  base::Spawn(ex, "stavik link",
              [&c]() -> base::Task<void> { co_await c.client->RunLink(&c.status); });
  return {};
}

std::unique_ptr<stavik::CertRotator> wireCertRotation(Components& c, const StartupTimers& timers,
                                                      const Executor& ex) {
  // The task spawned below holds only a raw pointer to the rotator. The caller must keep the
  // returned owner alive for as long as the runtime runs tasks, which Continue does by storing it
  // in Running.
  auto rotator =
      std::make_unique<stavik::CertRotator>(timers.rotation_age, timers.rotation_period,
                                            timers.rotation_spread, c.certs, c.cert_services);
  base::Spawn(ex, "cert rotator",
              [r = rotator.get()]() -> base::Task<void> { co_await r->Rotate(); });
  return rotator;
}

void wireTopology(Components& c, const StartupTimers& timers, const Executor& ex) {
  // The collectors work on references into the components, so they see live state and must not
  // outlive it. The callbacks capture `c` for the same reason.
  topology::CollectorDeps deps{
      .containers = c.containers,
      .links = c.links,
      .link_certs = c.link_certs,
      .stavik_msgs = c.send_queues.StavikMsgQueue,
      .roles = c.roles_table,
      .certs = c.certs,
      .proxy = c.CollectorProxySeams(),
      .send_container = [&c](topology::EventPtr e) -> base::Task<void> {
        if (c.client) co_await c.client->SendContainerEventsInfo(std::move(e));
      },
      .host_only = c.agent.settings.debugging->host_only,
      .host_net_ns = [] { return topology::InitNSTuple().Net_ns; },
  };
  topology::CollectorPeriods periods;
  // Only the link period follows the timers; the others keep the defaults of CollectorPeriods.
  periods.links = timers.link_gc;
  // Must come before the spawn: the task dereferences c.collectors to fill its options.
  c.collectors.emplace(std::move(deps), periods);
  base::Spawn(ex, "topology", [&c]() -> base::Task<void> {
    topology::TopologyOptions options;
    options.containers = &c.containers;
    options.stavik_msgs = &c.send_queues.StavikMsgQueue;
    options.hostname = c.host_id;
    options.collectors = &*c.collectors;
    options.create_service_endpoints = [&c] { return c.CreateServiceEndpoints(); };
    co_await topology::topology(&c.topology_presence, &c.topology_control, &c.link_batches,
                                std::move(options));
    // The main loop must not wait for ever on a "Resync" nobody takes.
    c.topology_control.Close();
  });
}

// Arms the proxy-enable timer.
std::unique_ptr<MainLoop> makeMainLoop(Components& c, Interception& interception,
                                       const StartupTimers& timers, const Executor& ex) {
  // Three queues tie the loop to other tasks: the status that the stavik link reports, the control
  // queue that the topology task takes from and closes at its end, and enable_listen, which the
  // proxy is given as its `ready` signal.
  MainLoopQueues queues{&c.status, &c.topology_control, &c.enable_listen};
  MainLoopOptions options{timers.proxy_enable, timers.heartbeat};
  return std::make_unique<MainLoop>(queues, interception, options, SteadyLoopTimers(ex));
}

// Null when statsd is off.
StepResult<std::shared_ptr<base::statsd::Client>> wireStatsd(const Components& c) {
  const Agent& agent = c.agent;
  // Null is a success here, not a failure. wireByteCounters returns at once on it, and the access
  // proxy is handed the null pointer as it is.
  if (!agent.settings.logging->statsd) return nullptr;
  auto made = base::statsd::NewClient(agent.settings.logging->statsd_address,
                                      agent.base_config.AccessTierName, c.host_id);
  if (!made) {
    return stepFailed(fmt::format("failed to create new statsd client: {}", made.error()),
                      made.error());
  }
  return std::move(*made);
}

// Byte counts and active tunnel clients every 13 seconds, while statsd is on; the tunnel part
// needs the tunnel provider.
void wireByteCounters(Components& c, Running& running, const Executor& ex) {
  if (!running.statsd) return;
  // Without a provider the peers stay null, and the reporter below is given that null while it
  // still reports the byte counts.
  if (running.tunnel) running.counter_peers = std::make_unique<WgPeersOf>();
  running.byte_counters = std::make_unique<tunnelpolicy::TxRxReporter>(
      *running.statsd, running.counter_peers.get(), c.tunnel.Devices(), c.tunnel.Tunnels());
  base::Spawn(ex, "tunnel byte counters", [&running]() -> base::Task<void> {
    co_await running.byte_counters->ReportTxRxCounts();
  });
}

// The host facts the client TLS registry keeps: the IPv4 addresses (the public one included)
// and the bridges.
base::Result<proxy::ClientHostInfo> clientHostInfo(HostAddresses& addresses) {
  auto facts = addresses.GetInfo();
  if (!facts) return base::Fail(facts.error());
  proxy::ClientHostInfo out;
  boost::system::error_code ec;
  for (const auto& ip : facts->info.IPs) {
    if (boost::asio::ip::make_address_v4(ip, ec); !ec) out.ips.push_back(ip);
  }
  out.public_ip = facts->public_ip;
  out.bridges = facts->interfaces.bridges;
  return out;
}

// The Kafka relay joins the proxy's hand-offs with its log: kafka.log beside the main log, or
// the main log when that file cannot be written.
void wireKafkaRelay(proxy::ProxyRunnerOptions& o, const Agent& agent,
                    const StartupTimers& timers) {
  kafka::KafkaRelayDeps deps;
  deps.frameDeadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      timers.kafka_frame);
  auto kafka_log = kafka::kafkaLogger(LogDir(), agent.settings.logging->file_log_level);
  if (kafka_log) {
    deps.kafkaLog = *kafka_log;
  } else {
    log::Error("{}", kafka_log.error().message());
  }
  // Copies the present hand-offs and replaces only the Kafka entry. proxyRunnerOptions must
  // therefore set o.handOffs before calling wireKafkaRelay: set afterwards, it would drop the
  // Kafka entry.
  auto h = std::make_shared<proxy::HandOffs>(o.handOffs ? *o.handOffs : proxy::HandOffs{});
  // `deps` is captured by value because the hand-off is called long after this function has
  // returned; each call passes on the same log and frame deadline.
  h->ozkServerFuseKafka = [deps](std::shared_ptr<proxy::OZKConn> conn, proxy::ConnPtr backend,
                                 proxy::ConnDecision& decision) {
    return kafka::ozkServerFuseKafka(std::move(conn), std::move(backend), decision, deps);
  };
  o.handOffs = std::move(h);
}

proxy::ProxyRunnerOptions proxyRunnerOptions(Components& c, const StartupTimers& timers,
                                             proxy::L7Front* front) {
  const Agent& agent = c.agent;
  const auto& debugging = *agent.settings.debugging;
  // An absent section becomes a default-constructed one, here and for the infrastructure services
  // below, so the lines that read it need no test of their own.
  const DosProtectionSettings dos = agent.settings.dos_protection.value_or(DosProtectionSettings{});
  proxy::ProxyRunnerOptions o;
  o.keepAlive.keepAlive = debugging.keep_alive;
  // The setting is read as nanoseconds, like the other intervals in this function: 30000000000
  // stands for 30 seconds.
  o.keepAlive.keepIdle = std::chrono::nanoseconds(debugging.keep_idle);
  o.keepAlive.keepInterval = std::chrono::nanoseconds(debugging.keep_interval);
  o.keepAlive.keepCount = debugging.keep_count;
  o.badActor = dos.bad_actor;
  o.infractionCount = dos.infraction_count;
  o.sentenceTime = std::chrono::nanoseconds(dos.sentence_time);
  o.visibilityOnly = debugging.visibility_only;
  o.useRSA = debugging.use_rsa;
  o.accessEvents = &c.access_events;
  // A callback and not a value, so the addresses are looked up when the runner asks and not frozen
  // at start-up.
  o.hostInfo = [&c] { return clientHostInfo(c.host_addresses); };
  o.serverMode = proxy::ServerModeHandleConn;
  const InfrastructureServicesSettings infra =
      agent.settings.infrastructure_services.value_or(InfrastructureServicesSettings{});
  o.handOffs =
      proxy::ServerHandOffs(std::chrono::nanoseconds(infra.maximum_session_timeout), front);
  o.httpBackendLog = debugging.http_backend_log;
  if (agent.settings.base) o.orgName = agent.settings.base->org_name.value_or("");
  o.watchdog.panicLogPath = LogDir() + "/panic.log";
  o.watchdog.panicLogFormat = std::string(kFileFormat);
  // The cast cuts off fractions: 1500 ms becomes 1 s, and anything under a second becomes 0. Keep
  // this timer in whole seconds.
  o.handshakeTimeout = std::chrono::duration_cast<std::chrono::seconds>(timers.tls_handshake);
  wireKafkaRelay(o, agent, timers);
  return o;
}

// The identity exchanges of the web front: bounded in time, and trusting the roots named by
// SSL_CERT_FILE when it is set (as OpenSSL's own default does), so that a private provider can
// be reached.
web::KeySetFetch identityFetch(const AccessTierLocalConfig& settings) {
  web::KeySetFetch f;
  // Cut down to whole milliseconds: 1500000 ns becomes 1 ms, and less than 1000000 ns becomes 0.
  f.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(settings.hosted_web_services->identity_provider_timeout));
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr) f.caFile = ca;
  return f;
}

web::CloudKeysOptions cloudKeysOptions(const AccessTierLocalConfig& settings) {
  // Takes the timeout and the roots from identityFetch, so requests for the cloud keys follow the
  // same limits as sign-on's own exchanges.
  const web::KeySetFetch f = identityFetch(settings);
  web::CloudKeysOptions o;
  o.keysURL = settings.hosted_web_services->cloud_id_token_keys_url;
  o.timeout = f.timeout;
  o.caFile = f.caFile;
  return o;
}

// The access proxy: its runner (whose live connections are the health component
// "hosted_services") and the task that runs it. The runner serves both sides of the proxy's
// control at once, so that certificate hand-offs never wait, and listens once the main loop
// lets it.
void wireAccessProxy(Components& c, Running& running, const StartupTimers& timers,
                     const Executor& ex, std::vector<asio::any_io_executor> conn_executors) {
  running.html_fs = web::InitHTMLFSAndHandler(c.stores.OrgErrorSupport, c.stores.OrgCustomBranding);
  running.l7_stats = std::make_shared<web::L7HttpStatsMap>();
  // Without a layer-7 access log from the logging set-up this stays null, and both the front and
  // the proxy are given that null.
  if (c.agent.l7_log) running.l7_log = std::make_shared<web::L7AccessLogger>(c.agent.l7_log);
  log::Info("ozk trust cookie is persistent: {}", c.agent.settings.miscellaneous->persist_cookie);
  web::FrontOptions front;
  front.inactivityTimeout = std::chrono::nanoseconds(c.agent.settings.debugging->inactivity_timeout);
  front.listenerCloseDelay = timers.listener_close;
  front.requestBodyTimeout = timers.request_body;
  // html_fs may be null when the page templates could not be parsed; the front learns of it
  // through this callback. The closure holds its own shared reference, so the pages live as long
  // as the front may ask.
  front.htmlReady = [fs = running.html_fs] { return fs != nullptr; };
  front.road.html = running.html_fs;
  front.road.forwardTrustCookie = c.agent.settings.hosted_web_services->forward_trust_cookie;
  front.road.clusterName = [&c] { return c.containers.ClusterName(); };
  front.tokenRoles = &c.token_roles;
  front.tokenGroups = &c.token_groups;
  // Swept for the life of the process, from before the proxy serves its first connection.
  c.token_roles.StartSweeper(ex);
  c.token_groups.StartSweeper(ex);
  web::OIDCSettings signOn;
  signOn.codeFlow = c.agent.settings.debugging->code_flow;
  signOn.disableHSTS = c.agent.settings.hosted_web_services->disable_hsts;
  signOn.tokenRoles = &c.token_roles;
  signOn.tokenGroups = &c.token_groups;
  signOn.provider = identityFetch(c.agent.settings);
  // Sign-on keeps only a raw pointer to this cache, so Running owns it. It has to be built before
  // `signOn` is moved into OIDCSignOn, because it is made from signOn.provider.
  running.key_sets = std::make_unique<web::KeySetCache>(web::KeySetCacheOptions{}, signOn.provider);
  signOn.keySets = running.key_sets.get();
  signOn.now = c.token_clock;
  front.road.signOn = std::make_shared<web::OIDCSignOn>(std::move(signOn));
  front.road.webSocket = std::make_shared<web::WebSocketRoadImpl>(
      c.agent.settings.hosted_web_services->enable_websocket_duplex, timers.websocket_end);
  front.road.serviceAccounts = std::make_shared<web::ServiceAccountMatcher>(
      c.stores.ServiceAccounts,
      std::make_shared<web::CloudKeysValidator>(cloudKeysOptions(c.agent.settings)));
  // `front` is moved from here, so its fields must be complete by this line. The statistics and
  // the log go in as raw pointers that Running owns.
  running.web_front = std::make_unique<web::Front>(std::move(front), running.l7_stats.get(),
                                                   running.l7_log.get());
  // The runner's hand-offs get the front as a raw pointer, so the front is built first.
  auto runner_options = proxyRunnerOptions(c, timers, running.web_front.get());
  runner_options.connExecutors = std::move(conn_executors);
  running.proxy_runner = std::make_unique<proxy::ProxyRunner>(std::move(runner_options));
  c.health.SetGetter(Handler::kHostedServices, running.proxy_runner->Health());

  topology::LinkReports reports{[&c](topology::LinkPtr link) -> base::Task<void> {
                                  if (c.client) co_await c.client->SendLinksInfo(std::move(link));
                                },
                                [&c](topology::TLSPtr info) {
                                  if (c.client) c.client->SendTLSInfo(std::move(info));
                                }};
  // Off the connection's way: the proxy relays only once the link is filed, and the match
  // resolves backend names.
  reports.check_registered_service = [&c, ex](topology::ContainerPtr container, std::string ip,
                                              uint16_t port) -> base::Task<void> {
    // The arguments are moved into the inner closure because the outer coroutine finishes right
    // after the spawn and its parameters go with it. `deps` is built inside the task for the same
    // reason: as a local of the outer coroutine it would be gone before the check used it.
    auto check = [&c, container = std::move(container), ip = std::move(ip),
                  port]() -> base::Task<void> {
      RegisteredServiceCheck deps{
          c.service_directory, c.containers,
          [&c](topology::ContainerPtr k, std::string name) -> base::Task<void> {
            co_await c.service_assignment.generateContainerMD(std::move(k), std::move(name),
                                                              topology::EmitEventsFlag::kEnabled);
          },
          [&c](topology::EventPtr e) -> base::Task<void> {
            if (c.client) co_await c.client->SendContainerEventsInfo(std::move(e));
          },
          [&c](topology::ContainerPtr k) -> base::Task<void> {
            stavik::ContainerPtr record = k ? k->Info() : nullptr;
            co_await c.cert_services.AssignRoles(record, true);
          }};
      co_await CheckRegisteredService(deps, container, ip, port);
    };
    base::Spawn(ex, "registered service check", std::move(check));
    co_return;
  };
  running.link_filer =
      std::make_unique<topology::LinkFiler>(c.containers, c.links, c.link_certs, reports);
  running.proxy_links = std::make_unique<ProxyLinks>(*running.link_filer, c.roles_table);
  if (running.tunnel) {
    running.connector_lookup = std::make_unique<ConnectorLookupOf>(*running.tunnel);
  }

  // Much of this record is raw pointers, taken from Components and Running and not from locals
  // here, because the proxy task goes on using them after this function has returned.
  UserProxyInputs in;
  in.runner = running.proxy_runner.get();
  in.cacert = {&c.proxy_client_cacert, &c.proxy_server_cacert};
  in.control = {&c.proxy_client_control, &c.proxy_server_control};
  in.events = &c.security_events;
  in.ready = &c.enable_listen;
  in.dump = {&c.client_dump_replies, &c.server_dump_replies};
  in.provider = running.connector_lookup.get();
  in.statsd = running.statsd;
  in.ip_added = &c.proxy_addr_added;
  in.ip_removed = &c.proxy_addr_removed;
  in.persist_cookie = c.agent.settings.miscellaneous->persist_cookie;
  in.l7_stats = running.l7_stats;
  in.l7_log = running.l7_log;
  in.html_fs = running.html_fs;
  in.listen_port = c.agent.settings.miscellaneous->listen_port;
  in.request_level_events = c.agent.settings.debugging->request_level_events;
  in.callback = running.proxy_links.get();
  in.services = &c.service_directory;
  in.attachments = &c.stores.Attachments;
  in.roles = &c.roles_table;
  in.trust_scores = &c.stores.TrustScores;
  in.token_roles = &c.token_roles;
  // The ExtCertDir is put together anew for each lookup, so a certificate is searched for in the
  // stores as they are then. The init-capture keeps a reference to the stores, not a copy.
  in.external_certs = [&stores = c.stores](std::string_view service_id) {
    return model::ExtCertDir(stores.ExternalcertAttachments, stores.Externalcerts)
        .GetCert(service_id);
  };
  base::Spawn(ex, "proxy", userProxy(std::move(in)));
}

// One watcher feeds two pairs of queues, since each has its own reader: the topology pair goes to
// the container directory set up in wireContainers, the proxy pair to the access proxy. A shared
// queue would give each address to only one of them.
void wireAddressWatch(Components& c, const Executor& ex) {
  base::Spawn(ex, "address watch", [&c]() -> base::Task<void> {
    co_await DetectNewIP(c.topology_addr_added, c.topology_addr_removed, c.proxy_addr_added,
                         c.proxy_addr_removed);
  });
}

void wireDumper(Components& c, const StartupTimers& timers, const Executor& ex) {
  base::Spawn(ex, "control-state dumper", [&c, period = timers.ctrl_dump]() -> base::Task<void> {
    ProxyDumpPort client_port;
    // The two sides are asked in different ways: the client side by a USER_PROXY_DUMP message on
    // its control queue, the server side through c.proxy.RequestDump. The answers come back on two
    // separate reply queues, the same ones the proxy task was given in `in.dump`.
    client_port.request = [&c]() -> base::Task<void> {
      model::UserProxyInfo msg;
      msg.Type = model::USER_PROXY_DUMP;
      co_await c.proxy_client_control.Send(std::move(msg));
    };
    client_port.replies = &c.client_dump_replies;
    ProxyDumpPort server_port{[&c]() -> base::Task<void> { co_await c.proxy.RequestDump(); },
                              &c.server_dump_replies};
    auto sources = dumpSources(c);
    auto paths = c.agent.log_paths;
    co_await ctrlDumper(std::move(client_port), std::move(server_port), std::move(sources),
                        std::move(paths), std::chrono::duration_cast<Steady>(period));
  });
}

// The loop is handed c.rusage_stop, the queue on which the stop_rusage hook puts one value when
// Leave runs.
void wireResourceUsage(Components& c, const StartupTimers& timers, const Executor& ex) {
  base::Spawn(ex, "resource usage", [&c, period = timers.rusage]() -> base::Task<void> {
    auto d = std::chrono::duration_cast<Steady>(period);
    (void)co_await ReportLoop(::getpid(), d, c.rusage_stop);
  });
}

// A flood of connections leaves the allocator holding what it freed; without this the
// process stays at its peak size long after the flood.
void wireHeapRelease(base::Runtime& rt, const StartupTimers& timers, const Executor& ex) {
  HeapReleaseOptions options;
  options.period = std::chrono::duration_cast<Steady>(timers.heap_release);
  // Holds a reference to the runtime, which Continue declares before the components and Running so
  // that it outlives them. The options themselves are copied into the task below.
  options.on_each_thread = [&rt](std::function<void()> fn) {
    rt.OnEachThread(std::move(fn), std::chrono::milliseconds(20));
  };
  base::Spawn(ex, "heap release",
              [options]() -> base::Task<void> { co_await HeapReleaseLoop(options); });
}

StepResult<> startHealth(Components& c, const Executor& ex) {
  // The cast does not check the range: 70000 would turn into 4464, so the setting must already lie
  // between 0 and 65535.
  const auto port = static_cast<uint16_t>(c.agent.settings.miscellaneous->listen_port_health);
  if (auto st = c.health.Start(ex, port); !st) {
    return stepFailed(fmt::format("failed to start health checker: {}", st.error()), st.error());
  }
  return {};
}

// Port 80: ACME challenges answered, everything else sent to HTTPS.
StepResult<> startRedirect(Components& c, const Executor& ex) {
  stavik::RedirectListenOptions options;
  options.port = kRedirectPort;
  // A listener that cannot be set up ends start-up, for example when another server already holds
  // the port.
  if (auto bound = stavik::StartRedirectToHTTPS(ex, c.port80, options); !bound) {
    return stepFailed(
        fmt::format("Failed to start HTTP listener on port:80, err:{}", bound.error()),
        bound.error());
  }
  return {};
}

void wireReports(Components& c, const Executor& ex) {
  // Each of the two tasks makes its own ReportDeps inside its body, because the reporter takes the
  // record over by move and one record could not serve both.
  base::Spawn(ex, "service handling reporter", [&c]() -> base::Task<void> {
    ReportDeps deps = c.MakeReportDeps();
    co_await serviceHandlingReporter(c.service_handling, std::move(deps));
  });
  base::Spawn(ex, "iptables report", [&c]() -> base::Task<void> {
    ReportDeps deps = c.MakeReportDeps();
    co_await ReportIpTables(std::move(deps));
  });
}

// The access events' own tasks are started by the proxy, whose limits the tunnel's events share.
void wireTunnelTasks(Components& c, Running& running, StartupExit& way_out, const Executor& ex) {
  // These objects are needed with or without a tunnel provider, as the event handler is spawned in
  // both cases; only the tunnel itself and the sweep below depend on running.tunnel. The limits
  // and peers come first because tunnel_events refers to them.
  running.access_event_limits = std::make_unique<AccessEventLimitsOf>(
      c.access_events, c.agent.settings.events->access_event_key_limiting);
  running.wg_peers = std::make_unique<WgPeersOf>();
  running.tunnel_events = std::make_unique<tunnelpolicy::TunnelAccessEvents>(
      *running.wg_peers, *running.access_event_limits, c.security_events);
  base::Spawn(ex, "service tunnel access events", [&c, &running]() -> base::Task<void> {
    co_await running.tunnel_events->serviceTunnelEventHandler(c.tunnel_events);
  });
  if (running.tunnel) {
    base::Spawn(ex, "service tunnel", [&c, &running, &way_out]() -> base::Task<void> {
      tunnel::Provider& provider = *running.tunnel;
      const bool user_space = c.agent.settings.miscellaneous->user_mode_tunnel;
      auto st = co_await tunnel::Start(provider, user_space, *running.tunnel_channels);
      // A tunnel that ends with an error takes the whole agent down: Leave closes the filters and
      // calls the exit hook with 1, which does not return. A tunnel that ends without an error
      // only closes its provider, and the agent keeps running.
      if (!st) {
        log::Error("service tunnel error: {}, force stop tollgate", st.error());
        way_out.RecordError(st.error().message());
        way_out.Leave();
        co_return;
      }
      (void)co_await provider.Close();
    });
    base::Spawn(ex, "expired enduser device sweep", [&c, &running]() -> base::Task<void> {
      for (;;) {
        // The wait comes first, so the first sweep runs ten minutes after the task starts, and a
        // failed sweep is tried again ten minutes later.
        co_await base::Sleep(kExpiredDeviceSweep);
        // Devices are held in three places: the provider, the tunnel component and the policy
        // store. A failure in one is logged and the next is still swept, so one broken layer does
        // not keep expired devices alive in the others.
        if (auto st = co_await running.tunnel->RemoveExpiredEnduserDevices(); !st) {
          log::Error("failed to remove expired enduser device tunnel configs: {}", st.error());
        }
        c.tunnel.RemoveExpiredEnduserDevices();
        auto& store = *running.tunnel_policy;
        // Handed to base::Blocking so that the store's work does not occupy a thread that serves
        // other tasks. The lambda can refer to the local `store` because this coroutine waits for
        // the result.
        auto st = co_await base::Blocking([&] { return store.RemoveExpiredEnduserDevices(); });
        if (!st) {
          log::Error("failed to remove expired enduser devices from the L4 policy layer: {}",
                     st.error());
        }
      }
    });
  }
  // Without a tunnel provider there is no mode to label: the task returns at once.
  base::Spawn(ex, "tunnel mode label", [&c, &running]() -> base::Task<void> {
    ReportDeps deps = c.MakeReportDeps();
    co_await updateTollgateLabelWireguardMode(running.tunnel_mode.get(), std::move(deps));
  });
}

// The main loop: a panic in it is a panic of start-up; its end is the end of start-up.
int runMainLoop(base::Runtime& rt, MainLoop& loop, StartupExit& way_out) {
  // The handler runs once, when the loop ends. After an exception it records the panic and Leave
  // ends the process with status 1, so rt.Stop is not reached. After a normal end rt.Stop lets
  // rt.Run below return, and the last Leave gives 0 if nothing was recorded.
  asio::co_spawn(rt.executor(), loop.Run(), [&way_out, &rt](std::exception_ptr e) {
    if (e) {
      way_out.RecordPanic(base::PanicText(e), stackText());
      way_out.Leave();
    }
    rt.Stop();
  });
  rt.Run();
  return way_out.Leave();
}

}  // namespace

base::Status AgentSteps::StopNet(Agent& agent) {
  netfilter::StopNet(netOptions(agent));
  // The status returned is that of this check, made after the removal, and not of the removal
  // itself.
  return netfilter::CheckNetRemoved();
}

int AgentSteps::Continue(Agent& agent) {
  // Comes first, before the components and the proxy runner are built, so that the choice is made
  // before they can ask for a key.
  if (agent.settings.debugging->use_rsa) base::keypair::SetUseRSA(true);
  if (auto st = netfilter::StartNet(netOptions(agent)); !st) {
    return fatal(fmt::format("network configuration failed: {}", st.error()));
  }
  auto host_tags = hostTags(agent);
  if (!host_tags) return fatal(host_tags.error().message());
  CgroupSetup cgroup = cpuCgroup(agent);

  // Declared first so that it goes last: everything below holds timers, listeners and tasks
  // on its io_contexts. The proxied connections get one per core: a connection's handlers then
  // never wait for another thread to be woken and scheduled.
  base::Runtime rt(0, base::Runtime::UsableCores());

  // From here every way out of start-up goes through `way_out`.
  std::unique_ptr<Components> comps;
  StartupExit way_out(exitHooks(comps, cgroup));
  // In the running agent Leave does not come back from here, because its exit hook ends the
  // process while the objects below still exist. The return value gives Continue something to
  // return if a hook ever does come back.
  auto fail = [&way_out](const StepFailure& f) {
    log::Error("{}", f.text);
    way_out.RecordError(f.error);
    return way_out.Leave();
  };
  // Declared after `comps` so that it is destroyed first: its members hold references and pointers
  // into the components.
  Running running;

  // Catches what the wiring itself throws and treats it as a panic. A panic in the main loop is
  // dealt with by the completion handler in runMainLoop.
  try {
    const Executor ex = rt.executor();
    auto host_id = hostIdentity(agent);
    if (!host_id) return fail(host_id.error());
    initTopology(timers_);
    logStarted(agent);

    // Needs the host identity and tags found above. Until this line the stop_rusage hook finds a
    // null pointer and has nothing to stop.
    comps = std::make_unique<Components>(agent, *host_id, *host_tags, timers_);
    Components& c = *comps;

    auto dns_log = wireServiceLogs(c, running, ex);
    if (!dns_log) return fail(dns_log.error());
    // Must be stored before wireTunnelProvider runs, because that takes the raw logger pointer out
    // of running.dns_log.
    running.dns_log = std::move(*dns_log);
    running.tunnel_resolver = newTunnelResolver(ex);
    running.tunnel_policy = newTunnelPolicy(c, ex, running.tunnel_resolver);
    wireTunnelProvider(c, running, ex);
    createTunnelPolicyChains(*running.tunnel_policy);
    wireContainers(c, ex);
    if (auto st = ensureAgentCert(agent, env_); !st) return fail(st.error());
    wireHealth(c, running);
    if (auto st = wireStavik(c, ex); !st) return fail(st.error());
    running.rotator = wireCertRotation(c, timers_, ex);
    wireTopology(c, timers_, ex);
    // The proxy-enable timer starts here, once the link, the rotator and topology run.
    running.main_loop = makeMainLoop(c, c.interception_view, timers_, ex);
    auto statsd = wireStatsd(c);
    if (!statsd) return fail(statsd.error());
    // Stored before the next two calls, which read running.statsd: the byte counters would
    // otherwise not start, and the proxy would get a null client.
    running.statsd = std::move(*statsd);
    wireByteCounters(c, running, ex);
    wireAccessProxy(c, running, timers_, ex, rt.CoreExecutors());
    wireAddressWatch(c, ex);
    wireDumper(c, timers_, ex);
    wireResourceUsage(c, timers_, ex);
    wireHeapRelease(rt, timers_, ex);
    // Starts only after wireHealth and wireAccessProxy have registered their getters, so that the
    // first probe does not come before a component is known.
    if (auto st = startHealth(c, ex); !st) return fail(st.error());
    if (auto st = startRedirect(c, ex); !st) return fail(st.error());
    wireReports(c, ex);
    // Gets `way_out` by reference, since a tunnel failure while the main loop runs has to end the
    // process from inside a task.
    wireTunnelTasks(c, running, way_out, ex);
  } catch (...) {
    way_out.RecordPanic(base::PanicText(std::current_exception()), stackText());
    return way_out.Leave();
  }

  return runMainLoop(rt, *running.main_loop, way_out);
}

}  // namespace tollgate::agent
