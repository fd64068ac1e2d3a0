// 10,000 end-user devices of one service tunnel through the agent's own path: the tunnel access
// policy decides them and places them in the address sets (the real iptables-restore and ipset),
// the tunnel task takes the decisions from its queues and the provider pushes the peers to a
// wireguard-go wg0. All of it in a network and mount namespace of the benchmark's own (run as
// root), with the agent's log file on at the info level as users run it.
//
//  - re-evaluation after a policy change: a new version of the tunnel's policy admits all 10,000
//    devices; timed from the change until wg0 carries them all. Most of it is wireguard-go taking
//    the peers, which no agent can do faster than the device itself: the goal is the agent's
//    whole pass within a quarter more than wireguard-go alone takes for the same peers in one
//    exchange, timed right after in the same round. Rounds alternate (a version that refuses
//    everyone takes the peers back between them), and the figure is the median of the rounds'
//    own ratios, each round's two timings seconds apart on a machine whose load drifts.
//  - withdrawal: the service tunnel is deleted; timed until wg0 carries none. Goal 1 s.
//
// The last lines printed are "RATIO <figure> <x>" (1 or more meets the goal).
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "agent/compose.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "model/live_stores.h"
#include "netfilter/ipset.h"
#include "netfilter/iptables.h"
#include "tunnel/keys.h"
#include "tunnel/provider.h"
#include "tunnel/start.h"
#include "tunnel/wgctrl.h"
#include "tunnel_bench_bed.h"
#include "tunnelpolicy/store.h"
#include "tunnelpolicy/tunnels.h"

namespace {

namespace base = tollgate::base;
namespace log = tollgate::base::log;
namespace model = tollgate::model;
namespace tb = tollgate::tunnel_bench;
namespace tp = tollgate::tunnelpolicy;
namespace tunnel = tollgate::tunnel;
namespace agent = tollgate::agent;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 10000;
constexpr int kRounds = 5;
constexpr double kGoalSeconds = 1.0;
// How much longer than wireguard-go alone the agent's whole re-evaluation may take.
constexpr double kReevalSlack = 1.25;
const char* const kLogDir = "/tmp/tollgate-tunnel-reeval-bench/";
constexpr const char* kFormat = "[%D %T %z] [%L] (%S) %M";

// The agent's log file, unrotated.
class FileWriter : public log::Writer {
 public:
  explicit FileWriter(const std::string& path) : out_(path, std::ios::app) {}
  void LogWrite(const log::Record& r) override { WriteLines(log::FormatRecord(kFormat, r)); }
  std::optional<std::string> LineFormat() const override { return std::string(kFormat); }
  void WriteLines(std::string_view lines) override { out_.write(lines.data(), lines.size()); }
  void Close() override { out_.flush(); }

 private:
  std::ofstream out_;
};

std::string policySpec(const char* role, const char* level) {
  return fmt::format(R"({{"kind":"OrwickPolicy","spec":{{"access":[{{"roles":["{}"],
      "rules":{{"conditions":{{"trust_level":"{}"}}}}}}]}}}})",
                     role, level);
}

template <class F>
bool run(base::Runtime& rt, F make) {
  std::promise<bool> done;
  base::Spawn(rt.executor(), "bench", [&]() -> base::Task<void> {
    co_await make();
    done.set_value(true);
  });
  return done.get_future().get();
}

size_t wg0Peers(tunnel::Provider& p) {
  auto status = p.WgDev("wg0");
  if (!status || !status->peers) return 0;
  return status->peers->size();
}

// Seconds from now until wg0 carries `want` peers; negative when it does not within 60 s.
double until(tunnel::Provider& p, size_t want, Clock::time_point start) {
  const auto deadline = start + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (wg0Peers(p) == want) return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The benchmark process's own processor time so far (the agent's threads, wireguard-go's log
// reader among them; not wireguard-go, ipset or iptables).
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Ends the run at once: threads may still be running.
int fail(const char* why) {
  std::fprintf(stderr, "agent_tunnel_reeval_bench: %s\n", why);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main() {
  if (!tb::Isolate()) return fail("needs root for its own namespaces");
  std::filesystem::remove_all(kLogDir);
  std::filesystem::create_directories(kLogDir);
  log::Global().RemoveFilter("stdout");
  log::Global().AddFilter("file", log::Level::kInfo,
                          std::make_unique<FileWriter>(std::string(kLogDir) + "tollgate.log"));
  if (!tb::StartHostNet(kLogDir)) return fail("no host network state");
  // The tunnel policy store makes ORWICK_TUN_ATT itself, as at the agent's start.
  (void)tollgate::netfilter::DefaultIPTBL().DeleteChain("filter", "ORWICK_TUN_ATT");

  base::Runtime rt(4);
  std::thread io([&] { rt.Run(); });

  model::LiveStores stores;
  auto tier = std::make_shared<model::AccessTierInfo>();
  tier->ID = "at-1";
  tier->Name = "site-a";
  stores.AccessTiers.Insert(tier);
  tp::StoreOptions store_options;
  store_options.compile = {false, true, 10};
  auto store = tp::NewStore(stores.Policies, tollgate::netfilter::DefaultIPTBL(),
                            tollgate::netfilter::DefaultManager(), nullptr, store_options);
  if (!store->CreateChains()) return fail("no tunnel policy chains");
  tp::TunnelAccessOptions access_options;
  access_options.site_name = "site-a";
  tp::TunnelAccess access(stores, access_options);
  access.SetStore(store.get());
  tp::ServiceTunnelEventQueue events{tp::kServiceTunnelEventCapacity};
  access.SetEvents(&events);
  std::thread drain([&] {
    while (events.ReceiveBlocking()) {
    }
  });

  agent::TunnelHandlerOf handler(access);
  agent::TunnelPolicyOf policy_store(*store);
  tunnel::ProviderOptions provider_options;
  provider_options.userspace.log_dir = kLogDir;
  auto made = tunnel::NewProvider(&policy_store, &handler, false, provider_options);
  if (!made) return fail("no provider");
  std::shared_ptr<tunnel::Provider> provider = *made;
  auto channels = tunnel::NewChannels();
  agent::TunnelTaskOf task(*provider, *channels);
  access.SetTunnelTask(&task);
  std::promise<void> task_ended;
  base::Spawn(rt.executor(), "tunnel task", [&]() -> base::Task<void> {
    (void)co_await tunnel::Start(*provider, true, *channels);
    task_ended.set_value();
  });

  // The access tier's end-user tunnel, wg0 made by wireguard-go.
  auto record = std::make_shared<model::AccessTierTunnelInfo>();
  record->ID = "tc-1";
  record->AccessTierID = "at-1";
  record->TunnelPeerType = "enduser_device";
  record->UDPPortNumber = 51820;
  record->TunnelIPAddress = "100.64.0.1";
  record->WireguardPrivateKey = tunnel::KeyBase64(*tunnel::GeneratePrivateKey());
  run(rt, [&] { return access.processAccessTierTunnelConfig(record); });
  const auto wait_start = Clock::now();
  while (!provider->GetAccessTierTunnelConfig()) {
    if (Clock::now() - wait_start > std::chrono::seconds(60)) return fail("wg0 was not made");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // One tunnel whose first policy version refuses everyone (a role no device holds; no trust
  // level refuses a user trusted at 90).
  auto policy = std::make_shared<model::SecurityPoliciesInfo>();
  policy->PolicyID = "p";
  policy->PolicyVersion = 1;
  policy->PolicySpec = policySpec("ops", "AlwaysDeny");
  stores.Policies.Insert(policy);
  auto score = std::make_shared<model::TrustScoreInfo>();
  score->TrustType = "EndUser";
  score->TrustID = "user@example.com";
  score->Score = 90;
  (void)stores.TrustScores.Add(score);
  // The same peers as wg0 will carry them, for timing wireguard-go alone at the end.
  tunnel::DeviceConfig direct;
  direct.peers.reserve(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = fmt::format("dev-{:05}", i);
    d->Email = "user@example.com";
    d->SerialNumber = fmt::format("SN-{}", i);
    d->TunnelIPAddress =
        fmt::format("100.{}.{}.{}", 64 + (i + 2) / 65536, (i + 2) / 256 % 256, (i + 2) % 256);
    const tunnel::Key key = *tunnel::PublicKey(*tunnel::GeneratePrivateKey());
    d->WireguardPublicKey = tunnel::KeyBase64(key);
    tunnel::PeerConfig& peer = direct.peers.emplace_back();
    peer.public_key = key;
    peer.allowed_ips = {d->TunnelIPAddress + "/32"};
    d->ServiceTunnelID = "st";
    d->Roles = {"eng"};
    d->ExpirationTime = int64_t{1} << 62;
    access.Devices().Insert(d);
  }
  auto service_tunnel = std::make_shared<model::ServiceTunnelInfo>();
  service_tunnel->ID = "st";
  model::servicetunnel::PeerAccessTier entry;
  entry.AccessTiers = {"site-a"};
  service_tunnel->Spec.Spec.PeerAccessTiers.push_back(entry);
  auto attachment = std::make_shared<model::servicetunnel::PolicyAttachmentInfo>();
  attachment->ID = "a";
  attachment->PolicyID = "p";
  attachment->ServiceTunnelID = "st";
  attachment->Enabled = true;
  run(rt, [&] { return access.processServiceTunnelType(service_tunnel); });
  run(rt, [&] { return access.processServiceTunnelPolicyAttachmentType(attachment); });
  if (wg0Peers(*provider) != 0) return fail("the first version admitted devices");

  // Each round: a new version admits them all (timed); then a version that refuses them all takes
  // them back, or in the last round the tunnel goes (timed); then wireguard-go alone takes the
  // same peers in one exchange on the emptied wg0 and gives them back.
  tunnel::UapiClient wg(tunnel::kSocketDir, std::chrono::seconds(60));
  tunnel::DeviceConfig none;
  none.replace_peers = true;
  // wireguard-go grows its heap for the first 10,000 peers it holds and keeps it: once taken and
  // given back before the rounds, so that the first round's pass does not pay for it alone.
  if (!wg.ConfigureDevice("wg0", direct) || !wg.ConfigureDevice("wg0", none)) {
    return fail("wg0 did not take the peers directly");
  }
  int64_t version = 1;
  // Likewise the agent's own first pass over 10,000 devices (its tables, the device's first
  // take of them through its path) is the start-up's, not a policy change's: once, untimed.
  for (const bool admit : {true, false}) {
    auto next = std::make_shared<model::SecurityPoliciesInfo>(*policy);
    next->PolicyVersion = ++version;
    if (admit) next->PolicySpec = policySpec("eng", "Medium");
    stores.Policies.Insert(next);
    run(rt, [&] { return access.PolicyChanged(next); });
    if (until(*provider, admit ? kDevices : 0, Clock::now()) < 0) {
      return fail("wg0 did not follow the warm-up versions");
    }
  }
  std::vector<double> reevals, alones, ratios;
  double withdraw = -1;
  const std::string tunnel_id = "st";  // the task keeps a reference to it
  for (int round = 0; round < kRounds; ++round) {
    auto admit = std::make_shared<model::SecurityPoliciesInfo>(*policy);
    admit->PolicyVersion = ++version;
    admit->PolicySpec = policySpec("eng", "Medium");
    stores.Policies.Insert(admit);
    auto start = Clock::now();
    double cpu = cpuSeconds();
    run(rt, [&] { return access.PolicyChanged(admit); });
    const double reeval = until(*provider, kDevices, start);
    if (reeval < 0) return fail("wg0 did not get every device");
    const double reeval_cpu = cpuSeconds() - cpu;

    if (round + 1 < kRounds) {
      auto refuse = std::make_shared<model::SecurityPoliciesInfo>(*policy);
      refuse->PolicyVersion = ++version;
      stores.Policies.Insert(refuse);
      run(rt, [&] { return access.PolicyChanged(refuse); });
      if (until(*provider, 0, Clock::now()) < 0) return fail("wg0 kept refused devices");
    } else {
      // The tunnel goes: every device leaves wg0.
      start = Clock::now();
      run(rt, [&] { return access.DeleteServiceTunnel(tunnel_id); });
      withdraw = until(*provider, 0, start);
      if (withdraw < 0) return fail("wg0 kept devices");
    }

    // What wireguard-go itself takes for the same peers in one exchange, with nothing of the
    // agent in the way: the floor under the re-evaluation. Its end is seen as the agent's is, by
    // the same look at wg0 (a read of every peer, which waits for the exchange to finish), so
    // that neither figure carries that read alone; the exchange's own answer is printed too.
    start = Clock::now();
    cpu = cpuSeconds();
    double answered = -1;
    std::thread exchange([&] {
      if (wg.ConfigureDevice("wg0", direct)) {
        answered = std::chrono::duration<double>(Clock::now() - start).count();
      }
    });
    const double alone = until(*provider, kDevices, start);
    exchange.join();
    const double alone_cpu = cpuSeconds() - cpu;
    if (answered < 0) return fail("wg0 did not take the peers directly");
    if (alone < 0) return fail("wg0 lost peers");
    if (!wg.ConfigureDevice("wg0", none)) return fail("wg0 kept the direct peers");

    reevals.push_back(reeval);
    alones.push_back(alone);
    ratios.push_back(kReevalSlack * alone / reeval);
    std::printf(
        "round %d: re-evaluation of %d devices after a policy change %.3f s (%.3f s cpu), "
        "wireguard-go alone taking the same peers in one exchange %.3f s (answered after %.3f s; "
        "%.3f s cpu here), %.2f of it\n",
        round + 1, kDevices, reeval, reeval_cpu, alone, answered, alone_cpu, reeval / alone);
    std::fflush(stdout);
  }

  std::printf("re-evaluation of %d devices after a policy change: %.3f s (median)\n", kDevices,
              median(reevals));
  std::printf("wireguard-go alone taking the same %d peers in one exchange: %.3f s (median)\n",
              kDevices, median(alones));
  std::printf("withdrawal of %d devices: %.3f s\n", kDevices, withdraw);
  std::printf("RATIO tunnel_reeval_vs_wireguard_go %.2f\n", median(ratios));
  std::printf("RATIO tunnel_withdraw_10000_devices %.2f\n", kGoalSeconds / withdraw);
  std::fflush(stdout);

  run(rt, [&]() -> base::Task<void> { co_await channels->ShutdownCh.Send(true); });
  task_ended.get_future().wait();
  run(rt, [&]() -> base::Task<void> { (void)co_await provider->Close(); });
  events.Close();
  drain.join();
  provider.reset();
  rt.Stop();
  io.join();
  log::Global().Close();
  return 0;
}
