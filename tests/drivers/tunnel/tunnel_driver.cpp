// Drives the service tunnel provider and its task in the network namespace it runs in, as the
// agent would, for the e2e suite:
//   tunnel_driver [--user-space] [--no-start-net] [--log-dir DEVICE_LOG_DIR] [--gre-wait-ms N]
// It sets up the host network (unless told not to), builds the provider, runs the tunnel task
// and then reads commands, one a line, from standard input:
//   record JSON        an access-tier tunnel record on AccessTierCh
//   tier JSON          the access-tier record the tunnel handler answers with
//   devices JSON       a list of end-user device records on EnduserDeviceCh
//   satellites JSON    a list of connector records on SatelliteCh
//   stunnel ID N A,B   service tunnel ID with integer N uses connectors A and B
//   rules ID N A,B     AddSTunnelConnectorRules; "unrules ID N" DelSTunnelConnectorRules
//   expire             RemoveExpiredEnduserDevices
//   fqdn HOST | natindex NAME | greindex NAME
//   delete TYPE ID     a deletion on DeletionCh
//   wg | wgdev NAME | health | mode | config
//   quit               shutdown on ShutdownCh ("task ended ..."), devices left as the end left them
//   close              the provider's Close ("closed ..."); exits 0
//   exit               ends the process at once, as the agent's way out does
// Answers are lines starting with "@ "; the library's log goes to standard output too.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "../common/driver_main.h"
#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "netfilter/hostnet.h"
#include "netfilter/iptables.h"
#include "tunnel/provider.h"
#include "tunnel/start.h"

namespace tollgate::drivers::tunnel_driver {

namespace {

namespace base = tollgate::base;
namespace log = tollgate::base::log;
namespace tunnel = tollgate::tunnel;
namespace model = tollgate::model;

void answer(const std::string& text) {
  std::printf("@ %s\n", text.c_str());
  std::fflush(stdout);
}

// Sends on an unbuffered queue and waits until the tunnel task has finished with it: the
// task takes the next value only after it handled the last one.
template <class T>
void sendAndSettle(base::Queue<T>& q, T value, tunnel::Channels& ch) {
  q.SendBlocking(std::move(value));
  ch.DeletionCh.SendBlocking(tunnel::Deletion{"EnduserDevice", ""});
}

// The tunnel access policy as far as the provider asks it: one access tier and the service
// tunnels the test names.
class Policy : public tunnel::TunnelHandler, public tunnel::TunnelPolicyStore {
 public:
  std::optional<model::AccessTierInfo> GetAccessTierInfo(const std::string&) const override {
    std::lock_guard lock(mu_);
    return tier_;
  }
  std::optional<std::set<std::string>> GetConnectorsByServiceTunnelID(
      const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = connectors_.find(id);
    if (it == connectors_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::set<std::string>> GetServiceTunnelIDsByConnector(
      const std::string& connector) const override {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [id, names] : connectors_) {
      if (names.contains(connector)) out.insert(id);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  std::optional<int> GetTunnelInteger(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = integers_.find(id);
    if (it == integers_.end()) return std::nullopt;
    return it->second;
  }

  void SetTier(model::AccessTierInfo tier) {
    std::lock_guard lock(mu_);
    tier_ = std::move(tier);
  }
  void SetServiceTunnel(const std::string& id, int n, std::set<std::string> names) {
    std::lock_guard lock(mu_);
    integers_[id] = n;
    connectors_[id] = std::move(names);
  }

 private:
  mutable std::mutex mu_;
  std::optional<model::AccessTierInfo> tier_;
  std::map<std::string, std::set<std::string>> connectors_;
  std::map<std::string, int> integers_;
};

std::set<std::string> splitNames(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string name; std::getline(in, name, ',');) {
    if (!name.empty()) out.insert(name);
  }
  return out;
}

template <class F>
std::string runOn(base::Runtime& rt, F make) {
  std::promise<std::string> done;
  base::Spawn(rt.executor(), "driver", [&]() -> base::Task<void> {
    auto st = co_await make();
    done.set_value(st ? std::string("ok") : st.error().message());
  });
  return done.get_future().get();
}

}  // namespace

int Main(int argc, char** argv) {
  bool user_space = false, start_net = true;
  std::string log_dir = "/var/log/orwick/";
  std::optional<std::chrono::milliseconds> gre_wait;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--user-space") user_space = true;
    if (a == "--no-start-net") start_net = false;
    if (a == "--log-dir" && i + 1 < argc) log_dir = argv[++i];
    if (a == "--gre-wait-ms" && i + 1 < argc)
      gre_wait = std::chrono::milliseconds(std::stoi(argv[++i]));
  }
  if (start_net) {
    tollgate::netfilter::NetOptions net;
    // The agent's own log directory sits beside the device logs, not above them.
    net.log_dir = (std::filesystem::path(log_dir).lexically_normal().parent_path().parent_path() /
                   "agent-logs")
                      .string();
    net.settle = std::chrono::milliseconds(0);
    net.delete_wireguard_sockets = [] { tunnel::USWGDeleteAllAPISock(); };
    if (auto st = tollgate::netfilter::StartNet(net); !st) {
      answer("start-net failed " + st.error().message());
      log::Global().Close();
      return 3;
    }
  }
  tunnel::ProviderOptions options;
  options.userspace.log_dir = log_dir;
  if (gre_wait) options.gre_wait = *gre_wait;
  Policy policy;
  auto made = tunnel::NewProvider(&policy, &policy, false, options);
  if (!made) {
    answer("provider failed " + made.error().message());
    log::Global().Close();
    return 3;
  }
  std::shared_ptr<tunnel::Provider> provider = *made;
  // Stands in for the tunnel access policy's chain; a test fills it as its policies would.
  if (auto st = tollgate::netfilter::DefaultIPTBL().CreateChain("filter", "ORWICK_TUN_ATT"); !st) {
    answer("policy chain failed " + st.error().message());
    return 3;
  }
  answer("provider ok");

  base::Runtime rt;
  auto channels = tunnel::NewChannels();
  std::promise<std::string> ended;
  base::Spawn(rt.executor(), "service tunnel", [&]() -> base::Task<void> {
    auto st = co_await tunnel::Start(*provider, user_space, *channels);
    ended.set_value(st ? std::string("ok") : st.error().message());
  });
  std::thread io([&] { rt.Run(); });

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "record") {
      auto record = std::make_shared<model::AccessTierTunnelInfo>();
      std::string json = line.substr(line.find(' ') + 1);
      if (auto st = base::json::Unmarshal(json, *record); !st) {
        answer("error " + st.error().message());
        continue;
      }
      sendAndSettle(channels->AccessTierCh, record, *channels);
      answer("record " + record->WireguardPrivateKey + " " + record->WireguardPublicKey);
    } else if (cmd == "tier") {
      model::AccessTierInfo tier;
      if (auto st = base::json::Unmarshal(line.substr(line.find(' ') + 1), tier); !st) {
        answer("error " + st.error().message());
        continue;
      }
      policy.SetTier(std::move(tier));
      answer("tier");
    } else if (cmd == "devices") {
      std::vector<model::EnduserDeviceTunnelConfigInfo> list;
      if (auto st = base::json::Unmarshal(line.substr(line.find(' ') + 1), list); !st) {
        answer("error " + st.error().message());
        continue;
      }
      tunnel::EnduserDeviceList devices;
      for (auto& d : list) {
        devices.push_back(std::make_shared<model::EnduserDeviceTunnelConfigInfo>(std::move(d)));
      }
      sendAndSettle(channels->EnduserDeviceCh, devices, *channels);
      answer("devices");
    } else if (cmd == "satellites") {
      std::vector<model::SatelliteTunnelConfig> list;
      if (auto st = base::json::Unmarshal(line.substr(line.find(' ') + 1), list); !st) {
        answer("error " + st.error().message());
        continue;
      }
      tunnel::SatelliteList satellites;
      for (auto& c : list) {
        satellites.push_back(std::make_shared<model::SatelliteTunnelConfig>(std::move(c)));
      }
      sendAndSettle(channels->SatelliteCh, satellites, *channels);
      answer("satellites");
    } else if (cmd == "stunnel" || cmd == "rules" || cmd == "unrules") {
      std::string id, names;
      int n = 0;
      in >> id >> n >> names;
      if (cmd == "stunnel") {
        policy.SetServiceTunnel(id, n, splitNames(names));
        answer("stunnel");
      } else if (cmd == "rules") {
        const auto set = splitNames(names);
        answer("rules " +
               runOn(rt, [&] { return provider->AddSTunnelConnectorRules(id, n, set); }));
      } else {
        answer("unrules " + runOn(rt, [&]() -> base::Task<base::Status> {
                 co_await provider->DelSTunnelConnectorRules(id, n);
                 co_return base::Status{};
               }));
      }
    } else if (cmd == "expire") {
      answer("expire " + runOn(rt, [&] { return provider->RemoveExpiredEnduserDevices(); }));
    } else if (cmd == "fqdn") {
      std::string host;
      in >> host;
      std::string out;
      for (const auto& ip : provider->ConnectorTunnelIPsForFQDN(host)) out += " " + ip;
      answer("fqdn" + out);
    } else if (cmd == "natindex" || cmd == "greindex") {
      std::string name;
      in >> name;
      auto i =
          cmd == "natindex" ? provider->ConnectorNatIndex(name) : provider->ConnectorGreIndex(name);
      answer(cmd + " " + (i ? std::to_string(*i) : std::string("none")));
    } else if (cmd == "delete") {
      tunnel::Deletion d;
      in >> d.Type >> d.ID;
      sendAndSettle(channels->DeletionCh, d, *channels);
      answer("deleted");
    } else if (cmd == "wg") {
      auto list = provider->Wg();
      answer(list ? "wg " + tunnel::StatusListJSON(*list) : "error " + list.error().message());
    } else if (cmd == "wgdev") {
      std::string name;
      in >> name;
      auto s = provider->WgDev(name);
      answer(s ? "wgdev " + tunnel::StatusJSON(*s) : "error " + s.error().message());
    } else if (cmd == "health") {
      auto c = provider->Health()->Get();
      answer("health " + (c ? c->JSON() : std::string("none")));
    } else if (cmd == "mode") {
      answer("mode " + provider->GetTunnelMode());
    } else if (cmd == "config") {
      auto c = provider->GetAccessTierTunnelConfig();
      answer(c ? "config " + (*c)->ID : "error " + c.error().message());
    } else if (cmd == "quit") {
      channels->ShutdownCh.SendBlocking(true);
      answer("task ended " + ended.get_future().get());
    } else if (cmd == "close") {
      std::promise<std::string> closed;
      base::Spawn(rt.executor(), "close", [&]() -> base::Task<void> {
        auto st = co_await provider->Close();
        closed.set_value(st ? std::string("ok") : st.error().message());
      });
      answer("closed " + closed.get_future().get());
      break;
    } else if (cmd == "exit") {
      answer("exiting");
      log::Global().Close();
      std::_Exit(0);
    } else {
      answer("error unknown command " + cmd);
    }
  }
  rt.Stop();
  io.join();
  provider.reset();
  log::Global().Close();
  return 0;
}

const bool registered = RegisterDriver("tunnel_driver", &Main);

}  // namespace tollgate::drivers::tunnel_driver
