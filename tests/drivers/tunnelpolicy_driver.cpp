// Drives the tunnel policy store against the real iptables-restore and ipset of the network
// namespace it runs in, for the e2e suite. Reads one command a line from standard input and
// answers each with one line "@ ok" or "@ error MESSAGE":
//   chains
//   policy ID VERSION JSON          (files the policy record; JSON runs to the end of the line)
//   install ID
//   force ID                        (reinstalls at the same version, as the host-name monitor does)
//   attach TUNNEL POLICY | detach TUNNEL POLICY
//   device ID ADDRESS TUNNEL SCORE [ROLE,ROLE...]
//   delete-device ID
//   version ID                      ("@ ok N" or "@ error not installed")
// The library's log goes to standard error. "--sampling-rate N" turns the tunnel logs' packet
// sampling on at that rate.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "common/driver_main.h"
#include "model/messages.h"
#include "model/stores.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"
#include "tunnelpolicy/policy_store.h"

namespace tollgate::drivers::tunnelpolicy_driver {

namespace {

namespace base = tollgate::base;
namespace model = tollgate::model;
namespace nf = tollgate::netfilter;
namespace tp = tollgate::tunnelpolicy;

void answer(const base::Status& st, const std::string& extra = "") {
  if (st) {
    std::printf("@ ok%s\n", extra.empty() ? "" : (" " + extra).c_str());
  } else {
    std::string text = st.error().message();
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    std::printf("@ error %s\n", text.c_str());
  }
  std::fflush(stdout);
}

base::Status install(tp::PolicyStore& store, const std::string& id, bool force) {
  base::Runtime rt(2);
  base::Status status = base::Fail("never ran");
  auto body = [&]() -> base::Task<void> {
    status = co_await store.insertPolicy(id, force);
    rt.Stop();
  };
  base::Spawn(rt.executor(), "install", body());
  rt.Run();
  return status;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

int Main(int argc, char** argv) {
  model::secpolicy::PolicyMapInfo policies;
  tp::StoreOptions options;
  options.compile = {false, true, 10};
  // With the logs on, every N-th accepted and refused packet goes to NFLOG.
  if (argc == 3 && std::string(argv[1]) == "--sampling-rate") {
    options.compile = {true, false, std::stoll(argv[2])};
  }
  auto store = std::static_pointer_cast<tp::PolicyStore>(
      tp::NewStore(policies, nf::DefaultIPTBL(), nf::DefaultManager(), nullptr, options));
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "chains") {
      answer(store->CreateChains());
    } else if (cmd == "policy") {
      auto p = std::make_shared<model::SecurityPoliciesInfo>();
      in >> p->PolicyID >> p->PolicyVersion >> std::ws;
      std::getline(in, p->PolicySpec);
      policies.Insert(p);
      answer({});
    } else if (cmd == "install" || cmd == "force") {
      std::string id;
      in >> id;
      answer(install(*store, id, cmd == "force"));
    } else if (cmd == "attach" || cmd == "detach") {
      std::string tunnel, policy;
      in >> tunnel >> policy;
      answer(cmd == "attach" ? store->InsertPolicyAttachment(tunnel, policy)
                             : store->DeletePolicyAttachment(tunnel, policy));
    } else if (cmd == "device") {
      auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
      int32_t score = 0;
      std::string roles;
      in >> d->ID >> d->TunnelIPAddress >> d->ServiceTunnelID >> score >> roles;
      d->Roles = split(roles, ',');
      d->ExpirationTime = int64_t{1} << 62;
      answer(store->AddEnduserDevice(d, score));
    } else if (cmd == "delete-device") {
      std::string id;
      in >> id;
      answer(store->DeleteEnduserDevice(id));
    } else if (cmd == "version") {
      std::string id;
      in >> id;
      auto [version, found] = store->PolicyVersion(id);
      if (found) {
        answer({}, std::to_string(version));
      } else {
        answer(base::Fail("not installed"));
      }
    } else if (!cmd.empty()) {
      answer(base::Failf("unknown command {}", cmd));
    }
  }
  base::log::Global().Close();
  return 0;
}

const bool registered = RegisterDriver("tunnelpolicy_driver", &Main);

}  // namespace tollgate::drivers::tunnelpolicy_driver
