// Drives the registered-service handling and the interception map against the real iptables and
// ipset of the network namespace it runs in, for the e2e suite:
//   interception_driver [--visibility] PROXY_PORT
// then one command a line on standard input:
//   msg JSON      one registered-service message (a RegisteredServiceInfo)
//   setup         the first installation
//   replace       one rebuild and swap
//   report ID     the service's handling report as JSON
//   cidrs         the installed entries
//   quit
// Answers are lines starting with "@ " on standard output; the library's log goes there too. The
// cluster is "c1", the host tags name the site "site-a", the agent's own container is "c-own".
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "common/driver_main.h"
#include "netfilter/interception.h"
#include "proxy/service_directory.h"
#include "proxy/service_messages.h"

namespace tollgate::drivers::interception_driver {

namespace {

namespace base = tollgate::base;
namespace model = tollgate::model;
namespace nf = tollgate::netfilter;
namespace proxy = tollgate::proxy;

void answer(const std::string& text) {
  std::printf("@ %s\n", text.c_str());
  std::fflush(stdout);
}

base::Result<std::vector<std::string>> hostAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::Fail("getifaddrs failed");
  std::vector<std::string> out;
  for (auto* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

template <class T>
T run(boost::asio::io_context& io, base::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> base::Task<void> { out = co_await std::move(task); }, boost::asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace

int Main(int argc, char** argv) {
  bool visibility = false;
  int arg = 1;
  if (arg < argc && std::string(argv[arg]) == "--visibility") {
    visibility = true;
    ++arg;
  }
  if (arg >= argc) {
    std::fprintf(stderr, "usage: interception_driver [--visibility] PROXY_PORT\n");
    return 2;
  }
  const int port = std::stoi(argv[arg]);
  const model::HostTagTable tags{{"com.vorevivov.hosttag.site_name", "site-a"}};

  model::ServiceHandlingMap handling;
  proxy::ExpandedServiceMapInfo directory;
  base::Queue<bool> updates{100};
  std::map<std::string, std::string> labels;

  nf::InterceptionOptions o;
  o.listen_port = port;
  o.visibility_only = visibility;
  o.services = &directory;
  o.handling = &handling;
  o.host_tags = tags;
  o.cluster_name = [] { return std::string("c1"); };
  o.host_addresses = hostAddresses;
  o.own_container_id = [] { return std::string("c-own"); };
  o.add_labels = [&labels](const std::string&, const std::map<std::string, std::string>& l) {
    bool changed = false;
    for (const auto& [k, v] : l) {
      if (labels[k] != v || !labels.contains(k)) changed = true;
      labels[k] = v;
      answer("label " + k + "=" + v);
    }
    return base::Result<bool>(changed);
  };
  o.updates = &updates;
  nf::Interception icpt(o);

  proxy::ServiceMessageDeps d;
  d.directory = &directory;
  d.handling = &handling;
  d.access_tier_name = "site-a";
  d.host_tags = tags;
  d.visibility_only = visibility;
  d.cluster_name = [] { return std::string("c1"); };
  d.schedule_update = [&icpt] {
    icpt.ScheduleUpdate();
    answer("update");
  };
  proxy::RegisteredServiceHandler services(d);

  boost::asio::io_context io;
  for (std::string line; std::getline(std::cin, line);) {
    auto space = line.find(' ');
    std::string cmd = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "msg") {
      auto info = std::make_shared<model::RegisteredServiceInfo>();
      if (auto st = base::json::Unmarshal(rest, *info); !st) {
        answer("bad message " + st.error().message());
        continue;
      }
      auto st = run(io, services.processSecurityRegisteredService(info, true));
      answer(st ? "msg ok" : "msg failed " + st.error().message());
    } else if (cmd == "setup") {
      auto st = icpt.SetupCIDRs();
      icpt.EnhanceTollgateCIDRsExceptions();
      answer(st ? "setup ok" : "setup failed " + st.error().message());
    } else if (cmd == "replace") {
      icpt.ReplaceCIDRsFromServices();
      answer("replaced");
    } else if (cmd == "report") {
      auto r = handling.Get(rest);
      answer("report " + (r ? base::json::Marshal(*r) : std::string("null")));
    } else if (cmd == "cidrs") {
      answer("cidrs " + base::GoList(icpt.Current().CurrentCIDRs()));
    } else if (cmd == "quit") {
      break;
    } else {
      answer("unknown " + cmd);
    }
  }
  base::log::Global().Close();
  std::fflush(stdout);
  return 0;
}

const bool registered = RegisterDriver("interception_driver", &Main);

}  // namespace tollgate::drivers::interception_driver
