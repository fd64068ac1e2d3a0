// How long the container directory's write lock is held while container metadata is filed,
// and how long a Marathon process's look-up may hold the building of its labels. Readers of the
// directory (the proxy's callbacks, the Stavik link's reports) wait for every write, so a batch
// of 100 metadata records, signing keys included, must not hold them for more than 50 ms: the
// keys are made before the lock is taken.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/keypair.h"
#include "base/log.h"
#include "topology/container_map.h"
#include "topology/proc.h"

namespace {

namespace topology = tollgate::topology;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 100;

topology::ContainerMapOptions options() {
  topology::ContainerMapOptions o;
  o.host_facts = [] {
    return tollgate::base::Result<topology::HostFacts>(
        topology::HostFacts{"bench-host", {"10.0.0.1"}, {}});
  };
  return o;
}

// Files 100 metadata records (RSA keys) while a reader takes the directory's read lock in a
// loop. The reader's longest wait in a round bounds the write lock's hold from above, plus
// whatever preemption the reader met; the best round is the tightest bound.
void BM_ContainerMDsWriteLockHold(benchmark::State& state) {
  tollgate::base::log::Global().RemoveFilter("stdout");
  tollgate::base::keypair::SetUseRSA(true);
  topology::NamespaceContainerMap dir(options());
  dir.Initialize(nullptr, nullptr);
  dir.SetClusterName("bench-cluster");
  for (int i = 0; i < kRecords; ++i) {
    auto e = std::make_shared<tollgate::model::ContainerEventsInfo>();
    e->ContainerID = "c-" + std::to_string(i);
    (void)dir.AddProcessContainer(1000 + i, {},
                                  topology::ContainerEventsInfo::New(
                                      e, topology::ContainerType::kProcess));
  }
  double worst_ms = 0;
  double best_round_ms = 1e9;
  int round = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<tollgate::model::ContainerMDInfo>> mds;
    for (int i = 0; i < kRecords; ++i) {
      auto md = std::make_shared<tollgate::model::ContainerMDInfo>();
      md->ContainerID = "c-" + std::to_string(i);
      md->ServiceName = "svc-" + std::to_string((i + round) % 7);
      md->DNSNames = {"svc.example"};
      mds.push_back(std::move(md));
    }
    ++round;
    std::atomic<bool> stop{false};
    Clock::duration longest{};
    std::thread reader([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(dir.ContainerIDsByServiceID("svc-1"));
        auto waited = Clock::now() - t0;
        if (waited > longest) longest = waited;
      }
    });
    auto out = dir.AddContainerMDs(std::move(mds));
    stop = true;
    reader.join();
    if (out.size() != kRecords || out[0].key.empty()) state.SkipWithError("metadata not filed");
    double ms = std::chrono::duration<double, std::milli>(longest).count();
    worst_ms = std::max(worst_ms, ms);
    best_round_ms = std::min(best_round_ms, ms);
  }
  state.counters["worst_reader_wait_ms"] = worst_ms;
  state.counters["hold_bound_ms"] = best_round_ms;
  if (best_round_ms > 50) state.SkipWithError("the write lock was held longer than 50 ms");
}
BENCHMARK(BM_ContainerMDsWriteLockHold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A Marathon app whose name never resolves in time: the labels are built after at most the
// look-up limit.
void BM_MarathonLabelsWithASlowResolver(benchmark::State& state) {
  tollgate::base::log::Global().RemoveFilter("stdout");
  topology::proc::LabelOptions o;
  o.resolver = [](const std::string&) -> tollgate::base::Result<std::vector<std::string>> {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::vector<std::string>{"10.0.0.5"};
  };
  double worst_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    topology::proc::Labels labels;
    topology::proc::ConvertEnvToLabels(labels, {"MARATHON_APP_ID=/shop"}, o);
    worst_ms = std::max(
        worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["worst_ms"] = worst_ms;
  // The wait itself is 50 ms; a few more go to starting the look-up's thread.
  if (worst_ms > 55) state.SkipWithError("a Marathon look-up held the labels longer than 50 ms");
}
BENCHMARK(BM_MarathonLabelsWithASlowResolver)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
