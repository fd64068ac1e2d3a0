// The service tunnel's device work against wireguard-go, in a network and mount namespace of
// the benchmark's own (run as root):
//  - from an access-tier record on AccessTierCh to wg0 up: goal 2 s;
//  - WgDev of a device with 10,000 peers: goal 50 ms.
// The last lines printed are "RATIO <figure> <goal/measured>" (1 or more meets the goal).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "tunnel/provider.h"
#include "tunnel/start.h"
#include "tunnel_bench_bed.h"

namespace {

namespace base = tollgate::base;
namespace tb = tollgate::tunnel_bench;
namespace tunnel = tollgate::tunnel;
using Clock = std::chrono::steady_clock;

constexpr double kRecordGoalMs = 2000;
constexpr double kWgDevGoalMs = 50;
constexpr int kPeers = 10000;
const char* const kLogDir = "/tmp/tollgate-tunnel-bench-logs/";

double worst_record_ms = 0;
// A read of the device's status is timed by the median of its runs: wireguard-go takes most of
// it, and its worst run on a shared machine measures the machine's other work.
std::vector<double> wgdev_ms;

void BM_RecordToWg0Up(benchmark::State& state) {
  base::log::Global().RemoveFilter("stdout");
  tb::Handler handler;
  for (auto _ : state) {
    if (!tb::StartHostNet(kLogDir)) {
      tb::Fail(state, "host network set-up failed");
      return;
    }
    tunnel::ProviderOptions o;
    o.userspace.log_dir = kLogDir;
    auto made = tunnel::NewProvider(nullptr, &handler, false, o);
    if (!made) {
      tb::Fail(state, "no provider");
      return;
    }
    std::shared_ptr<tunnel::Provider> p = *made;
    auto channels = tunnel::NewChannels();
    base::Runtime rt;
    std::promise<base::Status> ended;
    std::future<base::Status> end = ended.get_future();
    base::Spawn(rt.executor(), "tunnel", [&]() -> base::Task<void> {
      ended.set_value(co_await tunnel::Start(*p, true, *channels));
    });
    std::thread io([&] { rt.Run(); });
    auto record = std::make_shared<tollgate::model::AccessTierTunnelInfo>();
    record->ID = "bench";
    record->AccessTierID = tb::Handler::kAccessTier;
    record->TunnelPeerType = "enduser_device";
    record->UDPPortNumber = 51820;
    record->TunnelIPAddress = "100.64.0.1";

    auto t0 = Clock::now();
    channels->AccessTierCh.SendBlocking(record);
    // Nothing announces the device's state, so it is polled; a task that ends instead refused
    // the record and will never raise wg0.
    bool up = false;
    while (!(up = p->isIfaceUp("wg0")) &&
           end.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (up) {
      state.SetIterationTime(ms / 1000);
      worst_record_ms = std::max(worst_record_ms, ms);
      channels->ShutdownCh.SendBlocking(true);
    }
    base::Status st = end.get();
    rt.Stop();
    io.join();
    p.reset();  // ends wireguard-go
    tb::Run({"ip", "link", "del", "wg0"});
    if (!up) {
      std::fprintf(stderr, "tunnel_device_bench: the tunnel task ended without wg0 up: %s\n",
                   st ? "no error" : st.error().message().c_str());
      tb::Fail(state, "the record did not raise wg0");
      return;
    }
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
    tb::Fail(state, "no wireguard-go device");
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
    tb::Fail(state, "the peers were not taken");
    return;
  }
  tunnel::ProviderOptions o;
  auto p = tb::StartHostNet(kLogDir) ? tunnel::NewProvider(nullptr, nullptr, false, o)
                                     : base::Fail("host network set-up failed");
  if (!p) {
    tb::Fail(state, "no provider");
    return;
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto status = (*p)->WgDev("wg7");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!status || !status->peers || status->peers->size() != kPeers) {
      tb::Fail(state, "the status lacks peers");
      return;
    }
    benchmark::DoNotOptimize(status);
    wgdev_ms.push_back(ms);
  }
  if (!wgdev_ms.empty()) {
    state.counters["worst_ms"] = *std::max_element(wgdev_ms.begin(), wgdev_ms.end());
  }
  (*dev)->Stop();
}
BENCHMARK(BM_WgDev10000Peers)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  if (!tb::Isolate()) {
    std::fprintf(stderr, "tunnel_device_bench: needs root for its own namespaces\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (worst_record_ms > 0) {
    std::printf("RATIO tunnel_record_to_wg0_up %.2f\n", kRecordGoalMs / worst_record_ms);
  }
  if (!wgdev_ms.empty()) {
    std::ranges::sort(wgdev_ms);
    std::printf("RATIO tunnel_wgdev_10000_peers %.2f\n",
                kWgDevGoalMs / wgdev_ms[wgdev_ms.size() / 2]);
  }
  return tb::failed ? 1 : 0;
}
