#include "agent/startup_steps.h"

#include <unistd.h>

#include <cstdlib>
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
#include "agent/host_identity.h"
#include "agent/host_tags.h"
#include "agent/interception.h"
#include "agent/ipdetect.h"
#include "agent/logging.h"
#include "agent/main_loop.h"
#include "agent/reports.h"
#include "agent/rusage.h"
#include "agent/startup_exit.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/statsd.h"
#include "base/task.h"
#include "netfilter/hostnet.h"
#include "stavik/keypair.h"
#include "stavik/redirect_to_https.h"
#include "stavik/rotation.h"

namespace tollgate::agent {

namespace {

namespace log = base::log;
namespace asio = boost::asio;

constexpr uint16_t kRedirectPort = 80;

netfilter::NetOptions netOptions(const Agent& agent) {
  netfilter::NetOptions net;
  net.log_dir = LogDir();
  net.enable_service_tunnel_log = agent.settings.logging->enable_service_tunnel_log;
  return net;
}

// A fatal step before the way out is armed: logged, and the process ends with status 1 (the
// caller closes logging).
int fatal(const std::string& text) {
  log::Error("{}", text);
  return 1;
}

std::string stackText() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

DumpSources dumpSources(Components& c) {
  DumpSources src;
  src.version = c.agent.build.version;
  src.link_status = &c.link_status;
  // The access proxy is not in this build, so its listener is never open.
  src.server_listen_status = [] { return std::string("CLOSED"); };
  src.dump_containers = [&c](base::log::Logger& out) {
    c.containers.DumpContainersByServiceID(out, "");
  };
  src.dump_roles = [&c](base::log::Logger& out) { return c.roles_table.Dump(out, "", false); };
  src.container = [&c](const std::string& id)
      -> std::optional<std::pair<std::string, std::vector<std::string>>> {
    auto record = c.containers.Lookup(id);
    if (!record) return std::nullopt;
    auto info = record->Info();
    return std::make_pair(info ? info->ContainerName : std::string(), record->CopyContainerIPs());
  };
  src.certs = &c.certs;
  return src;
}

}  // namespace

base::Status AgentSteps::StopNet(Agent& agent) {
  netfilter::StopNet(netOptions(agent));
  return {};
}

int AgentSteps::Continue(Agent& agent) {
  const auto& settings = agent.settings;
  if (settings.debugging->use_rsa) stavik::SetUseRSA(true);

  if (auto st = netfilter::StartNet(netOptions(agent)); !st) {
    return fatal(fmt::format("network configuration failed: {}", st.error()));
  }

  HostTags host_tags;
  HostTagsInput tags_in;
  tags_in.host_tags = settings.miscellaneous->host_tags;
  tags_in.access_tier_name = agent.base_config.AccessTierName;
  tags_in.access_tier_public_address = agent.base_config.AccessTierPublicAddress;
  if (auto st = populateHostTags(tags_in, host_tags); !st) return fatal(st.error().message());

  CgroupOptions cg;
  cg.cpu_limit = settings.miscellaneous->cpu_limit;
  CgroupSetup cgroup = setupCgroup(cg);

  // Declared first so that it goes last: everything below holds timers, listeners and tasks
  // on its io_context.
  base::Runtime rt;

  // From here every way out of start-up goes through `way_out`.
  std::unique_ptr<Components> comps;
  StartupExit way_out({
      .stop_rusage =
          [&comps] {
            if (comps) comps->rusage_stop.TrySend(true);
          },
      .close_filters = [] { log::Global().Close(); },
      .delete_cgroup =
          [&cgroup] {
            if (cgroup.cgroup && cgroup.status) (void)cgroup.cgroup->Delete();
          },
      .close_logging = [] { log::Global().Close(); },
      .exit = [](int status) { std::_Exit(status); },
  });
  auto fail = [&way_out](const std::string& text, std::string error) {
    log::Error("{}", text);
    way_out.RecordError(std::move(error));
    return way_out.Leave();
  };

  // Built before the first task runs; destroyed after the runtime's threads have stopped and
  // before the runtime itself.
  std::unique_ptr<stavik::CertRotator> rotator;
  std::shared_ptr<base::statsd::Client> statsd;
  FileLogger dns_log;
  NotBuiltInterception interception;
  std::unique_ptr<MainLoop> main_loop;

  try {
    auto host_id = setHostname(agent.config_dir);
    if (!host_id) {
      return fail(fmt::format("exiting -- failed to lookup hostname: {}\n", host_id.error()),
                  host_id.error().message());
    }

    topology::TopoInit();
    std::this_thread::sleep_for(timers_.topo_wait);
    log::Warn("Orwick Tollgate {} Started: rev {}", agent.build.version, agent.build.revision);
    if (settings.logging->enable_service_tunnel_log) {
      log::Info("Starting packet sampling w/ N = {}", settings.logging->packet_sampling_rate);
    }

    comps = std::make_unique<Components>(agent, *host_id, host_tags, timers_);
    Components& c = *comps;

    if (settings.service_discovery->service_discovery_enable) {
      log::Info("service discovery is not built yet: dns and ct loggers not configured");
    }
    log::Info("service tunnel log: {}", settings.logging->enable_service_tunnel_log);
    if (settings.logging->enable_service_tunnel_log) {
      log::Info("service tunnels are not built yet: service tunnel loggers not configured");
    }

    dns_log = setupDnsFilelogging(agent.log_paths);
    if (!dns_log.status) {
      return fail(fmt::format("failed to set up service tunnel dns file logger, err:{}",
                              dns_log.status.error()),
                  dns_log.status.error().message());
    }

    // No tunnel provider: the agent runs without service tunnels.
    log::Error("error from tunnel service new provider {}",
               "service tunnels are not part of this build");

    c.containers.Initialize(&c.topology_addr_added, &c.topology_addr_removed);
    log::Info("created container directory");

    if (!AllFilesPresentNonEmpty(agent.config_dir, AgentCertFiles())) {
      if (auto st = RetrieveCertFromRESTAPI(agent.base_config, agent.config_dir, env_.helmdeck);
          !st) {
        return fail(fmt::format("failed to retrieve certificate from stavik: {}", st.error()),
                    st.error().message());
      }
    }

    c.health.SetGetter(Handler::kSystemResources, newSystemResources());
    c.health.SetGetter(Handler::kTollgate,
                       std::make_shared<HealthReport>(*host_id, agent.build.version,
                                                      agent.base_config.AccessTierName));
    c.health.SetGetter(Handler::kServiceTunnels, std::make_shared<NoTunnelProvider>());

    auto client = stavik::StavikClient::NewStavikClient(
        &c.links, &c.containers, &c.link_certs, &c.csrs, &c.gm, &c.security_events, &c.health,
        c.send_queues, c.link_status, c.MakeLinkOptions());
    if (!client) {
      return fail(fmt::format("failed to create stavik client: {}", client.error()),
                  client.error().message());
    }
    c.client = std::move(*client);

    auto ex = rt.executor();
    base::Spawn(ex, "stavik link",
                [&c]() -> base::Task<void> { co_await c.client->RunLink(&c.status); });

    rotator =
        std::make_unique<stavik::CertRotator>(timers_.rotation_age, timers_.rotation_period,
                                              timers_.rotation_spread, c.certs, c.cert_services);
    base::Spawn(ex, "cert rotator",
                [r = rotator.get()]() -> base::Task<void> { co_await r->Rotate(); });

    base::Spawn(ex, "topology", [&c]() -> base::Task<void> {
      topology::TopologyOptions options;
      options.containers = &c.containers;
      options.stavik_msgs = &c.send_queues.StavikMsgQueue;
      options.hostname = c.host_id;
      co_await topology::topology(&c.topology_presence, &c.topology_control, &c.link_batches,
                                  std::move(options));
      // The main loop must not wait for ever on a "Resync" nobody takes.
      c.topology_control.Close();
    });

    // The proxy-enable timer starts here, once the link, the rotator and topology run.
    MainLoopQueues loop_queues{&c.status, &c.topology_control, &c.enable_listen};
    MainLoopOptions loop_options{timers_.proxy_enable, timers_.heartbeat};
    main_loop =
        std::make_unique<MainLoop>(loop_queues, interception, loop_options, SteadyLoopTimers(ex));

    if (settings.logging->statsd) {
      auto made = base::statsd::NewClient(settings.logging->statsd_address,
                                          agent.base_config.AccessTierName, *host_id);
      if (!made) {
        return fail(fmt::format("failed to create new statsd client: {}", made.error()),
                    made.error().message());
      }
      statsd = std::move(*made);
      log::Info("service tunnels are not built yet: tunnel byte counters not reported");
    }

    log::Info("initialising HTML filesystem and handler");
    log::Info("ozk trust cookie is persistent: {}", settings.miscellaneous->persist_cookie);
    log::Info("access proxy is not built yet: proxy control task not started");
    c.health.SetGetter(Handler::kHostedServices, std::make_shared<NoAccessProxy>());

    base::Spawn(ex, "address watch", [&c]() -> base::Task<void> {
      co_await DetectNewIP(c.topology_addr_added, c.topology_addr_removed, c.proxy_addr_added,
                           c.proxy_addr_removed);
    });
    base::Spawn(ex, "control-state dumper", [&c, period = timers_.ctrl_dump]() -> base::Task<void> {
      // No access proxy takes dump requests in this build; the dump says so.
      ProxyDumpPort client_port;
      ProxyDumpPort server_port;
      auto sources = dumpSources(c);
      auto paths = c.agent.log_paths;
      co_await ctrlDumper(std::move(client_port), std::move(server_port), std::move(sources),
                          std::move(paths),
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(period));
    });
    base::Spawn(ex, "resource usage", [&c, period = timers_.rusage]() -> base::Task<void> {
      auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      (void)co_await ReportLoop(::getpid(), d, c.rusage_stop);
    });

    const auto health_port = static_cast<uint16_t>(settings.miscellaneous->listen_port_health);
    if (auto st = c.health.Start(ex, health_port); !st) {
      return fail(fmt::format("failed to start health checker: {}", st.error()),
                  st.error().message());
    }
    stavik::RedirectListenOptions port80;
    port80.port = kRedirectPort;
    if (auto bound = stavik::StartRedirectToHTTPS(ex, c.port80, port80); !bound) {
      return fail(fmt::format("Failed to start HTTP listener on port:80, err:{}", bound.error()),
                  bound.error().message());
    }

    base::Spawn(ex, "service handling reporter", [&c]() -> base::Task<void> {
      ReportDeps deps = c.MakeReportDeps();
      co_await serviceHandlingReporter(c.service_handling, std::move(deps));
    });
    base::Spawn(ex, "iptables report", [&c]() -> base::Task<void> {
      ReportDeps deps = c.MakeReportDeps();
      co_await ReportIpTables(std::move(deps));
    });
    log::Info("service tunnels are not built yet: no tunnel access events and no tunnel task");
    // Without a tunnel provider there is no mode to label: the task returns at once.
    base::Spawn(ex, "tunnel mode label", [&c]() -> base::Task<void> {
      ReportDeps deps = c.MakeReportDeps();
      co_await updateTollgateLabelWireguardMode(nullptr, std::move(deps));
    });
  } catch (...) {
    way_out.RecordPanic(base::PanicText(std::current_exception()), stackText());
    return way_out.Leave();
  }

  // The main loop: a panic in it is a panic of start-up; its end is the end of start-up.
  asio::co_spawn(rt.executor(), main_loop->Run(), [&way_out, &rt](std::exception_ptr e) {
    if (e) {
      way_out.RecordPanic(base::PanicText(e), stackText());
      way_out.Leave();
    }
    rt.Stop();
  });
  rt.Run();
  return way_out.Leave();
}

}  // namespace tollgate::agent
