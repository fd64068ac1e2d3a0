// The service tunnel's device work against wireguard-go, in a network and mount namespace of
// the benchmark's own (run as root):
//  - from an access-tier record on AccessTierCh to wg0 up: goal 2 s;
//  - WgDev of a device with 10,000 peers: goal 50 ms.
// The last lines printed are "RATIO <figure> <goal/measured>" (1 or more meets the goal).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "base/exec.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "netfilter/hostnet.h"
#include "tunnel/provider.h"
#include "tunnel/start.h"

namespace {

namespace base = tollgate::base;
namespace tunnel = tollgate::tunnel;
using Clock = std::chrono::steady_clock;

constexpr double kRecordGoalMs = 2000;
constexpr double kWgDevGoalMs = 50;
constexpr int kPeers = 10000;
const char* const kLogDir = "/tmp/tollgate-tunnel-bench-logs/";

double worst_record_ms = 0;
double worst_wgdev_ms = 0;

bool run(const std::vector<std::string>& argv) {
  auto out = base::DefaultRunner()->Run(base::Command(argv));
  return out && out->exit_code == 0;
}

// A private network namespace with a default route (the end-user side masquerades through its
// device) and a private socket directory, so that nothing here touches the host's devices.
bool isolate() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  ::mkdir("/var/run/wireguard", 0755);
  if (::mount("tmpfs", "/var/run/wireguard", "tmpfs", 0, nullptr) != 0) return false;
  return run({"ip", "link", "set", "lo", "up"}) &&
         run({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"}) &&
         run({"ip", "address", "add", "10.99.0.1/24", "dev", "up0"}) &&
         run({"ip", "link", "set", "up0", "up"}) && run({"ip", "link", "set", "up1", "up"}) &&
         run({"ip", "route", "add", "default", "via", "10.99.0.2"});
}

void BM_RecordToWg0Up(benchmark::State& state) {
  base::log::Global().RemoveFilter("stdout");
  tollgate::netfilter::NetOptions net;
  net.log_dir = kLogDir;
  net.settle = std::chrono::milliseconds(0);
  for (auto _ : state) {
    if (auto st = tollgate::netfilter::StartNet(net); !st) {
      state.SkipWithError("host network set-up failed");
      return;
    }
    tunnel::ProviderOptions o;
    o.userspace.log_dir = kLogDir;
    auto made = tunnel::NewProvider(nullptr, nullptr, false, o);
    if (!made) {
      state.SkipWithError("no provider");
      return;
    }
    std::shared_ptr<tunnel::Provider> p = *made;
    auto channels = tunnel::NewChannels();
    base::Runtime rt;
    std::promise<void> ended;
    base::Spawn(rt.executor(), "tunnel", [&]() -> base::Task<void> {
      (void)co_await tunnel::Start(*p, true, *channels);
      ended.set_value();
    });
    std::thread io([&] { rt.Run(); });
    auto record = std::make_shared<tollgate::model::AccessTierTunnelInfo>();
    record->ID = "bench";
    record->TunnelPeerType = "enduser_device";
    record->UDPPortNumber = 51820;
    record->TunnelIPAddress = "100.64.0.1";

    auto t0 = Clock::now();
    channels->AccessTierCh.SendBlocking(record);
    while (!p->isIfaceUp("wg0")) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
    worst_record_ms = std::max(worst_record_ms, ms);

    channels->ShutdownCh.SendBlocking(true);
    ended.get_future().wait();
    rt.Stop();
    io.join();
    p.reset();  // ends wireguard-go
    run({"ip", "link", "del", "wg0"});
  }
  state.counters["worst_ms"] = worst_record_ms;
}
BENCHMARK(BM_RecordToWg0Up)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_WgDev10000Peers(benchmark::State& state) {
  base::log::Global().RemoveFilter("stdout");
  tunnel::UserspaceOptions uo;
  uo.log_dir = kLogDir;
  auto dev = tunnel::UserspaceDevice::Create("wg7", uo);
  if (!dev) {
    state.SkipWithError("no wireguard-go device");
    return;
  }
  tunnel::DeviceConfig config;
  config.private_key = *tunnel::GeneratePrivateKey();
  config.listen_port = 51827;
  for (int i = 0; i < kPeers; ++i) {
    tunnel::PeerConfig& peer = config.peers.emplace_back();
    peer.public_key = *tunnel::PublicKey(*tunnel::GeneratePrivateKey());
    peer.replace_allowed_ips = true;
    peer.allowed_ips = {"100." + std::to_string(64 + i / 65536) + "." +
                        std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32"};
  }
  tunnel::UapiClient client;
  if (!client.ConfigureDevice("wg7", config)) {
    state.SkipWithError("the peers were not taken");
    return;
  }
  tollgate::netfilter::NetOptions net;
  net.log_dir = kLogDir;
  net.settle = std::chrono::milliseconds(0);
  tunnel::ProviderOptions o;
  auto p = tollgate::netfilter::StartNet(net) ? tunnel::NewProvider(nullptr, nullptr, false, o)
                                              : base::Fail("host network set-up failed");
  if (!p) {
    state.SkipWithError("no provider");
    return;
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto status = (*p)->WgDev("wg7");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!status || !status->peers || status->peers->size() != kPeers) {
      state.SkipWithError("the status lacks peers");
      return;
    }
    benchmark::DoNotOptimize(status);
    worst_wgdev_ms = std::max(worst_wgdev_ms, ms);
  }
  state.counters["worst_ms"] = worst_wgdev_ms;
  (*dev)->Stop();
}
BENCHMARK(BM_WgDev10000Peers)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: unshare needs a single-threaded process for the mount namespace.
  if (!isolate()) {
    std::fprintf(stderr, "tunnel_device_bench: needs root for its own namespaces\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (worst_record_ms > 0) {
    std::printf("RATIO tunnel_record_to_wg0_up %.2f\n", kRecordGoalMs / worst_record_ms);
  }
  if (worst_wgdev_ms > 0) {
    std::printf("RATIO tunnel_wgdev_10000_peers %.2f\n", kWgDevGoalMs / worst_wgdev_ms);
  }
  return 0;
}
