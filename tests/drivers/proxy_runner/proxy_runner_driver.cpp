// Runs the whole access proxy as the agent starts it: the proxy runner (listener, accept,
// validation) with the server-mode handling (decision, access event, own dial, relay, re-check,
// close) behind it. At start it files every --service in the service directory (its backend
// target), every --policy (decoded document, attachment to its service, enforcing flag), feeds
// the server control queue the CA and one certificate message per --cert, lets the runner
// listen and prints "listening <port>" once the accept loop runs. The access events are drained
// as the agent's batcher drains them; SIGUSR1 prints "events <count> live <connections>" (events
// so far, connections open now). Logs go to standard error, or to --log-file.
//
//   proxy_runner_driver --listen ADDR:PORT --ca FILE --cert 'IPS|NAMES|CERTFILE|KEYFILE|SERVICE'...
//                       --service 'ID|BACKEND_HOST|BACKEND_PORT'...
//                       [--policy 'ID|SERVICE|ENFORCING|FILE']... [--event-limits 0|1]
//                       [--threads N] [--log-level L] [--log-file F]
// --event-limits 0 turns off the access events' credits and repeat filter, so that every
// connection's event is made and sent. --threads 0 (the default) runs as many threads as the
// agent would. The packet filter is set up as in the agent, so the namespace needs the
// ORWICK_INPUT chain (the jail's rule and the breaker's chain go there).
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/driver_main.h"
#include "../common/proxy_driver_util.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "model/policy_attach.h"
#include "model/role.h"
#include "model/trust_store.h"
#include "proxy/access_events.h"
#include "proxy/decoded_policy.h"
#include "proxy/handoffs.h"
#include "proxy/link_record.h"
#include "proxy/runner.h"
#include "proxy/server_control.h"
#include "proxy/service_directory.h"

namespace tollgate::drivers::proxy_runner_driver {

namespace asio = boost::asio;
namespace drivers = tollgate::drivers;
namespace tlog = tollgate::base::log;
namespace base = tollgate::base;
namespace model = tollgate::model;
namespace proxy = tollgate::proxy;
using base::Task;

namespace {

using drivers::CertMessage;
using drivers::Print;
using drivers::ReadFile;
using drivers::Split;

struct Options {
  std::string listen;
  std::string ca_file;
  std::vector<std::string> certs;
  std::vector<std::string> services;
  std::vector<std::string> policies;
  bool event_limits = true;
  size_t threads = 0;
  std::string log_level = "INFO";
  std::string log_file;
};

// Link records belong to the topology part of the agent, which this driver leaves out.
class NoLinks : public proxy::ProxyCallback {
 public:
  Task<void> RecordConn(proxy::ProxiedLink) override { co_return; }
  void DeleteConn(const std::string&) override {}
  std::vector<std::string> RolesFromServiceAccount(const std::string&) override { return {}; }
};

struct Stores {
  proxy::ExpandedServiceMapInfo services;
  model::AttachPolicyMapInfo ap;
  model::role::Records roles;
  model::TrustScoreMap scores;
  NoLinks links;
  model::SecurityEventQueue events{10000};
  proxy::CACertQueue cacert[2]{proxy::CACertQueue{0}, proxy::CACertQueue{0}};
  proxy::ControlQueue control[2]{proxy::ControlQueue{0}, proxy::ControlQueue{0}};
  proxy::DumpQueue dump[2]{proxy::DumpQueue{100}, proxy::DumpQueue{100}};
  base::Queue<bool> ready{1};
  std::atomic<int64_t> drained{0};
};

void fileServices(const Options& o, Stores& st) {
  for (const auto& spec : o.services) {
    auto f = Split(spec, '|');
    if (f.size() != 3) throw std::runtime_error("bad --service " + spec);
    auto info = std::make_shared<model::service::Info>();
    info->Metadata.Name = f[0];
    info->Spec.Backend.BackendTarget.Name = f[1];
    info->Spec.Backend.BackendTarget.Port = f[2];
    auto rec = std::make_shared<model::ExpandedServiceInfo>();
    rec->SvcInfo = info;
    st.services.Insert(f[0], rec);
  }
  for (const auto& spec : o.policies) {
    auto f = Split(spec, '|');
    if (f.size() != 4) throw std::runtime_error("bad --policy " + spec);
    model::SecurityPoliciesInfo info;
    info.PolicyID = f[0];
    info.PolicyVersion = 1;
    info.PolicySpec = ReadFile(f[3]);
    proxy::DecodedPolicies().InsertPolicyInfo(&info);
    st.ap.Insert(f[0], 1, f[1], f[2] == "1");
  }
}

// What the agent's batcher does with the queue, short of sending: takes every event off it.
Task<void> drainEvents(Stores& st) {
  // The event is named: the compiler the agent is built with mishandles an unnamed result of a
  // co_await in a loop condition.
  while (auto ev = co_await st.events.Receive()) {
    st.drained.fetch_add(1, std::memory_order_relaxed);
  }
}

Task<void> feedControl(const Options& o, Stores& st) {
  auto ca = std::make_shared<model::CACertInfo>();
  ca->CACertPEM = ReadFile(o.ca_file);
  co_await st.cacert[1].Send(ca);
  int n = 0;
  for (const auto& spec : o.certs) co_await st.control[1].Send(CertMessage(spec, ++n));
  co_await st.ready.Send(true);
}

}  // namespace

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i], val = argv[i + 1];
    if (arg == "--listen") {
      o.listen = val;
    } else if (arg == "--ca") {
      o.ca_file = val;
    } else if (arg == "--cert") {
      o.certs.push_back(val);
    } else if (arg == "--service") {
      o.services.push_back(val);
    } else if (arg == "--policy") {
      o.policies.push_back(val);
    } else if (arg == "--event-limits") {
      o.event_limits = val == "1";
    } else if (arg == "--threads") {
      o.threads = std::stoul(val);
    } else if (arg == "--log-level") {
      o.log_level = val;
    } else if (arg == "--log-file") {
      o.log_file = val;
    } else {
      std::fprintf(stderr, "unexpected argument %s\n", arg.c_str());
      return 2;
    }
  }
  int log_fd = 2;
  if (!o.log_file.empty()) {
    log_fd = ::open(o.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (log_fd < 0) {
      std::perror(o.log_file.c_str());
      return 1;
    }
  }
  tlog::Global().AddFilter("stdout", tlog::ParseLevel(o.log_level),
                           std::make_unique<tlog::ConsoleWriter>("%T %L %M", false, log_fd));

  static Stores st;
  fileServices(o, st);
  base::Runtime rt(o.threads);
  auto ex = rt.io().get_executor();

  proxy::AccessEventSettings event_settings;
  if (!o.event_limits) {
    event_settings.creditsLimiting = false;
    event_settings.keyLimiting = false;
  }
  static proxy::AccessEvents access(event_settings, proxy::ReporterSettings{"agent", "", ""});

  proxy::ProxyRunnerOptions ro;
  ro.accessEvents = &access;
  ro.hostInfo = [] { return base::Result<proxy::ClientHostInfo>(proxy::ClientHostInfo{}); };
  ro.serverMode = proxy::ServerModeHandleConn;
  ro.handOffs = proxy::ServerHandOffs();
  static proxy::ProxyRunner runner(std::move(ro));

  proxy::ProxyRunSettings s;
  s.ready = &st.ready;
  s.callback = &st.links;
  s.svcInfoer = &st.services;
  s.ap = &st.ap;
  s.roleMap = &st.roles;
  s.trustScoreMap = &st.scores;
  s.getCerter = [](std::string_view) { return model::TLSCertificatePtr(); };

  asio::co_spawn(ex, drainEvents(st), asio::detached);
  asio::co_spawn(
      ex,
      [&o, s = std::move(s)]() mutable -> Task<void> {
        auto run = runner.Run(o.listen, {&st.cacert[0], &st.cacert[1]},
                              {&st.control[0], &st.control[1]}, {&st.dump[0], &st.dump[1]},
                              &st.events, true, std::move(s));
        auto ended = co_await std::move(run);
        Print("ended {}", ended ? "" : ended.error().message());
        std::fflush(stdout);
        std::_Exit(1);
      },
      asio::detached);
  asio::co_spawn(ex, feedControl(o, st), asio::detached);
  // The runner says nothing when its accept loop starts; its status tells.
  asio::co_spawn(
      ex,
      [&o]() -> Task<void> {
        while (proxy::ProxyListenStatus() != "OPEN") {
          co_await base::Sleep(std::chrono::milliseconds(10));
        }
        Print("listening {}", o.listen.substr(o.listen.rfind(':') + 1));
      },
      asio::detached);

  asio::signal_set usr1(rt.io(), SIGUSR1);
  std::function<void(const boost::system::error_code&, int)> counts =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        Print("events {} live {}", st.drained.load(), runner.LiveConnections());
        usr1.async_wait(counts);
      };
  usr1.async_wait(counts);
  rt.Run();
  return 0;
}

const bool registered = RegisterDriver("proxy_runner_driver", &Main);

}  // namespace tollgate::drivers::proxy_runner_driver
