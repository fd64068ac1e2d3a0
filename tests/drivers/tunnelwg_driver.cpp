// Runs the service tunnel tasks that read the WireGuard device wg0 of the network namespace it
// runs in (over its control socket or netlink, as the agent reads it): the byte-counter reporter,
// sending to a statsd server, and the access-event handler, with in-memory service tunnel and
// device directories, for the e2e suite:
//   tunnelwg_driver --statsd HOST:PORT [--tunnel ID=NAME]... [--device ADDRESS=TUNNEL]...
// Reads one command a line from standard input and answers each with "@ ok":
//   cycle                 runs one 13-second cycle at once, then sends the metric "marker"
//   service ID RX TX      adds bytes the proxy relayed for a service
//   event ACTION ADDRESS  queues an access event of the device with that tunnel address; the
//                         handler flushes each event as it comes (a batch of one)
// Each security event the handler sends is printed as "% " and its JSON. The library's log goes
// to standard output too, each line apart from those.
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/statsd.h"
#include "base/task.h"
#include "common/driver_main.h"
#include "model/live_stores.h"
#include "tunnel/wgnetlink.h"
#include "tunnelpolicy/access_events.h"
#include "tunnelpolicy/byte_counters.h"

namespace tollgate::drivers::tunnelwg_driver {

namespace {

namespace base = tollgate::base;
namespace model = tollgate::model;
namespace tp = tollgate::tunnelpolicy;

void mark(const std::string& text) {
  std::printf("@ %s\n", text.c_str());
  std::fflush(stdout);
}

// wg0's peers as the agent reads them.
class WgPeers : public tp::WgPeerReader {
 public:
  base::Status Open() override { return {}; }
  base::Result<std::vector<tp::WgPeerView>> Peers(const std::string& device) override {
    auto read = client_.DeviceByName(device);
    if (!read) return std::unexpected(read.error());
    std::vector<tp::WgPeerView> out;
    for (const auto& p : read->peers) {
      tp::WgPeerView v{tollgate::tunnel::KeyBase64(p.public_key), p.endpoint, p.allowed_ips};
      v.receive_bytes = static_cast<uint64_t>(p.receive_bytes);
      v.transmit_bytes = static_cast<uint64_t>(p.transmit_bytes);
      v.last_handshake = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(p.last_handshake_sec) +
              std::chrono::nanoseconds(p.last_handshake_nsec)));
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  tollgate::tunnel::CombinedClient client_;
};

// Every event goes out: no repeat keys, credits without end.
class NoLimits : public model::AccessEventLimits {
 public:
  bool KeyLimiting() const override { return false; }
  std::string AccessEventKey(const std::string&, const std::string&,
                             const model::ServiceAccessInfo&) const override {
    return "";
  }
  bool accessEventExpired(const std::string&) const override { return true; }
  void accessEventRecord(const std::string&, std::chrono::system_clock::time_point) override {}
  bool consumeAccessEventsCredit() override { return true; }
};

}  // namespace

int Main(int argc, char** argv) {
  std::string statsd = "127.0.0.1:8125";
  model::LiveStores stores;
  tp::ServiceTunnelDirectory tunnels{"site-a", [] { return std::string(); },
                                     tp::TierStores{stores.AccessTiers, stores.AccessTierGroups,
                                                    stores.AccessTierGroupMemberships}};
  tp::DeviceDirectory devices;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    const auto eq = v.find('=');
    if (a == "--statsd") {
      statsd = v;
    } else if (a == "--tunnel" && eq != std::string::npos) {
      auto t = std::make_shared<model::ServiceTunnelInfo>();
      t->ID = v.substr(0, eq);
      t->Name = v.substr(eq + 1);
      tunnels.Insert(t);
    } else if (a == "--device" && eq != std::string::npos) {
      auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
      d->TunnelIPAddress = v.substr(0, eq);
      d->ID = "d-" + d->TunnelIPAddress;
      d->Email = "user@example.com";
      d->SerialNumber = "SN-" + d->TunnelIPAddress;
      d->ServiceTunnelID = v.substr(eq + 1);
      d->ExpirationTime = std::numeric_limits<int64_t>::max();
      devices.Insert(d);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto client = base::statsd::NewClient(statsd, "", "");
  if (!client) {
    std::fprintf(stderr, "statsd: %s\n", client.error().message().c_str());
    return 1;
  }
  WgPeers wg;
  tp::TxRxReporter reporter(**client, &wg, devices, tunnels);

  WgPeers event_wg;
  NoLimits limits;
  model::SecurityEventQueue sent{100};
  tp::ServiceTunnelEventQueue events{tp::kServiceTunnelEventCapacity};
  tp::TunnelEventOptions options;
  options.batch = 1;
  tp::TunnelAccessEvents handler(event_wg, limits, sent, options);
  base::Runtime rt(2);
  base::Spawn(rt.executor(), "access events",
              [&]() -> base::Task<void> { co_await handler.serviceTunnelEventHandler(events); });
  base::Spawn(rt.executor(), "security events", [&]() -> base::Task<void> {
    while (auto e = co_await sent.Receive()) {
      std::printf("%% %s\n", base::json::Marshal(**e).c_str());
      std::fflush(stdout);
    }
  });
  std::thread runner([&rt] { rt.Run(); });
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "cycle") {
      reporter.Cycle();
      (void)(*client)->Count("marker", 1, {}, 1);
      mark("ok");
    } else if (cmd == "service") {
      std::string id;
      uint64_t rx = 0, tx = 0;
      in >> id >> rx >> tx;
      (*client)->CreateServiceStatsIfNotExists(id);
      (void)(*client)->RxAdd(id, rx);
      (void)(*client)->TxAdd(id, tx);
      mark("ok");
    } else if (cmd == "event") {
      tp::ServiceTunnelEvent e;
      in >> e.action >> e.record.SourceData.IPAddr;
      e.record.DestData.ServiceID = "t-1";
      events.SendBlocking(std::move(e));
      mark("ok");
    } else if (!cmd.empty()) {
      mark("error unknown command " + cmd);
    }
  }
  events.Close();
  sent.Close();
  rt.Stop();
  runner.join();
  base::log::Global().Close();
  return 0;
}

const bool registered = RegisterDriver("tunnelwg_driver", &Main);

}  // namespace tollgate::drivers::tunnelwg_driver
