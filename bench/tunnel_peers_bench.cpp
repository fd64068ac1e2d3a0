// End-user peers and chains of the service tunnel against wireguard-go and the real iptables,
// in a network and mount namespace of the benchmark's own (run as root):
//  - adding one device to a wg0 that holds 10,000 peers: goal 50 ms;
//  - applying an access-tier record with 1,000 ranges, which rebuilds ORWICK_TUN and
//    ORWICK_TUN_CIDRS: goal 1 s.
// The last lines printed are "RATIO <figure> <goal/measured>" (1 or more meets the goal).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "tunnel/provider.h"
#include "tunnel_bench_bed.h"

namespace {

namespace base = tollgate::base;
namespace tb = tollgate::tunnel_bench;
namespace model = tollgate::model;
namespace tunnel = tollgate::tunnel;
using Clock = std::chrono::steady_clock;

constexpr double kAddGoalMs = 50;
constexpr double kRebuildGoalMs = 1000;
constexpr int kPeers = 10000;
constexpr int kRanges = 1000;
const char* const kLogDir = "/tmp/tollgate-tunnel-peers-bench-logs/";

// Slowest timed run in milliseconds. The printed ratio is the goal divided by it, so one slow run
// sets the figure: a worst run of 20 ms gives 50 / 20 = 2.50. It stays 0 if no run succeeded, and
// main then leaves the RATIO line out instead of dividing by zero. worst_rebuild_ms follows the
// same rule.
double worst_add_ms = 0;
double worst_rebuild_ms = 0;

// Carries into the next octet every 256 addresses: 10001 = 39 * 256 + 17, so address(10001) is
// 100.64.39.17.
std::string address(int i) {
  return "100." + std::to_string(64 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

std::shared_ptr<model::EnduserDeviceTunnelConfigInfo> device(int i) {
  auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
  d->ID = "d" + std::to_string(i);
  d->Email = "user" + std::to_string(i) + "@example.com";
  d->SerialNumber = "s" + std::to_string(i);
  d->WireguardPublicKey = tunnel::KeyBase64(*tunnel::PublicKey(*tunnel::GeneratePrivateKey()));
  d->TunnelIPAddress = address(i + 2);
  // The product is 4 * 10^18, which still fits a signed 64-bit integer (about 9.22 * 10^18).
  d->ExpirationTime = 4'000'000'000LL * 1'000'000'000LL;
  return d;
}

// Holds one provider and the runtime thread that executes its coroutines for the length of one
// benchmark. The provider gets a pointer to handler, so handler has to outlive p.
struct Bed {
  tb::Handler handler;
  base::Runtime rt;
  std::thread io;
  std::shared_ptr<tunnel::Provider> p;
  tunnel::AccessTierTunnelPtr record;

  // Stops at the first step that fails and leaves whatever was already started, the thread
  // included, to the destructor. The thread must be running before the two Do calls at the end,
  // because they block until a coroutine on the runtime has finished.
  bool Open() {
    if (!tb::StartHostNet(kLogDir)) return false;
    tunnel::ProviderOptions o;
    o.userspace.log_dir = kLogDir;
    auto made = tunnel::NewProvider(nullptr, &handler, false, o);
    if (!made) return false;
    p = *made;
    p->SetTunnelMode(tunnel::kUserMode);
    io = std::thread([this] { rt.Run(); });
    record = std::make_shared<model::AccessTierTunnelInfo>();
    record->ID = "bench";
    record->AccessTierID = tb::Handler::kAccessTier;
    record->TunnelPeerType = "enduser_device";
    record->UDPPortNumber = 51820;
    record->TunnelIPAddress = "100.64.0.1";
    record->WireguardPrivateKey = tunnel::KeyBase64(*tunnel::GeneratePrivateKey());
    return Do([&] { return p->CreateWg(0); }) &&
           Do([&] { return p->SetAccessTierTunnelConfig(record); });
  }

  // Runs the coroutine that make returns on the runtime and blocks the caller until it ends, so
  // capturing locals by reference is fine and a caller can time the step around the call. Errors
  // go to stderr and come back as false. Call it from outside the runtime's thread, which would
  // otherwise wait for itself.
  template <class F>
  bool Do(F make) {
    std::promise<bool> done;
    base::Spawn(rt.executor(), "bench", [&]() -> base::Task<void> {
      auto st = co_await make();
      if (!st) std::fprintf(stderr, "bench step failed: %s\n", st.error().message().c_str());
      done.set_value(st.has_value());
    });
    return done.get_future().get();
  }

  // The provider goes first, while the runtime still runs, and the thread is joined before its
  // std::thread is destroyed, which would otherwise terminate the program. It is not joinable if
  // Open failed early. Deleting wg0 lets the next Bed start without a leftover interface.
  ~Bed() {
    p.reset();
    rt.Stop();
    if (io.joinable()) io.join();
    tb::Run({"ip", "link", "del", "wg0"});
  }
};

void BM_AddOneDeviceTo10000Peers(benchmark::State& state) {
  base::log::Global().RemoveFilter("stdout");
  Bed bed;
  if (!bed.Open()) {
    tb::Fail(state, "no provider");
    return;
  }
  tunnel::EnduserDeviceList many;
  for (int i = 0; i < kPeers; ++i) many.push_back(device(i));
  if (!bed.Do([&] { return bed.p->AddEnduserDevices(many); })) {
    tb::Fail(state, "the peers were not taken");
    return;
  }
  // Numbering continues after the loaded devices, so each timed run adds an ID and address not
  // seen before; the peer count grows by one per run.
  int next = kPeers;
  for (auto _ : state) {
    // Built before the clock starts, so key generation stays out of worst_ms, though the library's
    // own per-iteration time includes it.
    const tunnel::EnduserDeviceList one = {device(next++)};
    auto t0 = Clock::now();
    bool ok = bed.Do([&] { return bed.p->AddEnduserDevices(one); });
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!ok) {
      tb::Fail(state, "the device was not added");
      return;
    }
    worst_add_ms = std::max(worst_add_ms, ms);
  }
  state.counters["worst_ms"] = worst_add_ms;
}
BENCHMARK(BM_AddOneDeviceTo10000Peers)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RecordWith1000Ranges(benchmark::State& state) {
  base::log::Global().RemoveFilter("stdout");
  Bed bed;
  if (!bed.Open()) {
    tb::Fail(state, "no provider");
    return;
  }
  for (int i = 0; i < kRanges; ++i) {
    bed.record->CIDRs.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                                ".0/24");
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = bed.Do([&] { return bed.p->SetAccessTierTunnelConfig(bed.record); });
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!ok) {
      tb::Fail(state, "the record was not applied");
      return;
    }
    worst_rebuild_ms = std::max(worst_rebuild_ms, ms);
  }
  state.counters["worst_ms"] = worst_rebuild_ms;
}
BENCHMARK(BM_RecordWith1000Ranges)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!tb::Isolate()) {
    std::fprintf(stderr, "tunnel_peers_bench: needs root for its own namespaces\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (worst_rebuild_ms > 0) {
    std::printf("RATIO tunnel_orwick_tun_1000_ranges %.2f\n", kRebuildGoalMs / worst_rebuild_ms);
  }
  if (worst_add_ms > 0) {
    std::printf("RATIO tunnel_add_device_to_10000_peers %.2f\n", kAddGoalMs / worst_add_ms);
  }
  return tb::failed ? 1 : 0;
}
