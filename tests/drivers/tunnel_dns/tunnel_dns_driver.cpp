// Runs the tunnel DNS server as the provider builds it, on the tunnel address of the network
// namespace it runs in, for the e2e suite:
//   tunnel_dns_driver --tunnel-ip IP [--device IP]... [--private NAME=ADDRESS]...
//                     [--connector DOMAIN=IP]... [--public-resolver HOST:PORT]
//                     [--log-file PATH|-]   (-: the server's own lines off)
// Registered services answer NAME (and "*.NAME" wildcards when NAME starts so) with their access
// tier's ADDRESS; names under DOMAIN are asked of the connector name server IP:53, for clients
// listed with --device (other clients are no known device). Host name servers come from
// /etc/resolv.conf. Commands, one a line, on standard input:
//   build     builds (again) the server, as a new end-user tunnel configuration does
//   quit      stops the server and exits 0
// Answers are lines starting with "@ ".
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../common/driver_main.h"
#include "agent/logging.h"
#include "agent/tunnel_dns.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "tunnel/dns_proxy.h"
#include "tunnel/dns_resolvers.h"

namespace tollgate::drivers::tunnel_dns_driver {

namespace {

namespace base = tollgate::base;
namespace log = tollgate::base::log;
namespace tunnel = tollgate::tunnel;
namespace model = tollgate::model;

void answer(const std::string& text) {
  std::printf("@ %s\n", text.c_str());
  std::fflush(stdout);
}

class Connectors : public tunnel::ConnectorService {
 public:
  std::set<std::string> devices;
  std::vector<std::pair<std::string, std::string>> domains;  // domain, name server IP
  base::Result<std::vector<std::string>> ConnectorAddresses(
      const std::string& client, const std::string& domain) const override {
    if (!devices.contains(client)) {
      return base::Fail("unable to find enduser tunnel config for remote address " + client);
    }
    std::vector<std::string> out;
    for (const auto& [d, ip] : domains) {
      if (domain == d || domain.ends_with("." + d)) out.push_back(ip + ":53");
    }
    return out;
  }
};

}  // namespace

int Main(int argc, char** argv) {
  std::string tunnel_ip;
  std::string public_resolver = "8.8.8.8:53";
  std::string log_file;
  Connectors connectors;
  std::map<std::string, std::string> services;  // name -> access tier address
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    std::string v = argv[++i];
    auto eq = v.find('=');
    if (a == "--tunnel-ip") {
      tunnel_ip = v;
    } else if (a == "--device") {
      connectors.devices.insert(v);
    } else if (a == "--private" && eq != std::string::npos) {
      services[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--connector" && eq != std::string::npos) {
      connectors.domains.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--log-file") {
      log_file = v;
    } else if (a == "--public-resolver") {
      public_resolver = v;
    }
  }
  if (tunnel_ip.empty()) {
    std::fprintf(stderr, "usage: tunnel_dns_driver --tunnel-ip IP ...\n");
    return 2;
  }

  // Registered services as the agent files them: the directory by TLS name and the access-tier
  // stores, answered through the agent's own private resolver.
  tollgate::proxy::ExpandedServiceMapInfo directory;
  model::secpolicy::AccessTierRegisteredServiceMapInfo entries;
  model::secpolicy::AccessTierConfigMapInfo tiers;
  for (const auto& [name, address] : services) {
    auto doc = std::make_shared<model::service::Info>();
    doc->Spec.Attributes.TLSSNI = {name};
    auto record = std::make_shared<model::ExpandedServiceInfo>();
    record->SvcInfo = doc;
    directory.Insert("svc-" + name, record);
    auto e = std::make_shared<model::AccessTierServiceInfoDetails>();
    e->ServiceID = "svc-" + name;
    e->AccessTierID = "at-" + name;
    entries.Insert(e);
    auto t = std::make_shared<model::AccessTierInfo>();
    t->ID = e->AccessTierID;
    t->Address = address;
    tiers.Insert(t);
  }

  // The server's own lines: dns_proxy.log as start-up opens it when a file is named, else
  // standard error; the main log stays on standard output.
  tollgate::agent::FileLogger file;
  log::Logger console;
  log::Logger* dlog = &console;
  if (log_file == "-") {
    // No filter: the server's lines are not even formatted.
  } else if (!log_file.empty()) {
    tollgate::agent::LogPaths paths;
    paths.dns_log = log_file;
    file = tollgate::agent::setupDnsFilelogging(paths);
    if (!file.status) {
      std::fprintf(stderr, "%s\n", file.status.error().message().c_str());
      return 1;
    }
    dlog = file.logger.get();
  } else {
    console.AddFilter("dnsresolution", log::Level::kInfo,
                      std::make_unique<log::ConsoleWriter>("%T %L %M", false, 2));
  }

  base::Runtime runtime(1);
  tunnel::TunnelDnsOptions o;
  o.dlog = dlog;
  o.private_resolver =
      tollgate::agent::newPrivateDnsResolver({directory, entries, tiers}, public_resolver);
  o.ipv6 = std::make_shared<tunnel::ipv6Service>(false);
  tunnel::TunnelDns dns(runtime.executor(), o);
  model::AccessTierTunnelInfo attc;
  attc.TunnelIPAddress = tunnel_ip;

  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "build") {
        std::promise<base::Status> done;
        base::Spawn(runtime.executor(), "build", [&]() -> base::Task<void> {
          done.set_value(co_await dns.lockedSetDnsProxy(&attc, &connectors));
        });
        auto st = done.get_future().get();
        answer(st ? "built" : "error " + st.error().message());
      } else if (line == "quit") {
        break;
      }
    }
    dns.Stop();
    runtime.Stop();
  });
  runtime.Run();
  commands.join();
  dlog->Close();
  answer("bye");
  return 0;
}

const bool registered = RegisterDriver("tunnel_dns_driver", &Main);

}  // namespace tollgate::drivers::tunnel_dns_driver
