// Look-ups in the state stores while they change. The proxy re-checks every live connection
// every 8 seconds against the policy and trust-score stores, so thousands of readers meet the
// dispatcher's single writer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "model/snapshot.h"
#include "model/trust_store.h"

namespace {

using tollgate::model::SecurityPoliciesInfo;
using tollgate::model::TrustScoreInfo;
using tollgate::model::TrustScoreMap;
using tollgate::model::secpolicy::PolicyMapInfo;

constexpr int kRecords = 2000;

std::string Key(int i) { return "policy-" + std::to_string(i); }

std::shared_ptr<const SecurityPoliciesInfo> MakePolicy(int i, int version) {
  auto p = std::make_shared<SecurityPoliciesInfo>();
  p->PolicyID = Key(i);
  p->PolicyName = "name";
  p->PolicySpec = std::string(512, 'x');
  p->PolicyVersion = version;
  return p;
}

// One writer replaces a record every 20 microseconds (far more often than a controller sends
// changes) for as long as the benchmark threads read; started by the first reader thread and
// stopped by it at the end.
class Writer {
 public:
  template <class Fn>
  void Start(Fn replace_one) {
    stop_ = false;
    thread_ = std::thread([this, replace_one] {
      for (int n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
        replace_one(n);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

PolicyMapInfo& Policies() {
  static PolicyMapInfo* store = [] {
    auto* s = new PolicyMapInfo;
    for (int i = 0; i < kRecords; ++i) s->Insert(MakePolicy(i, 0));
    return s;
  }();
  return *store;
}

void BM_PolicyGet(benchmark::State& state) {
  static Writer writer;
  const bool with_writer = state.range(0) != 0;
  if (state.thread_index() == 0 && with_writer) {
    writer.Start([](int n) { Policies().Insert(MakePolicy(n % kRecords, n)); });
  }
  std::vector<std::string> keys;
  for (int i = 0; i < kRecords; ++i)
    keys.push_back(Key((i * 7919 + state.thread_index()) % kRecords));
  size_t i = 0;
  for (auto _ : state) {
    auto p = Policies().Get(keys[i++ % keys.size()]);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && with_writer) writer.Stop();
}
BENCHMARK(BM_PolicyGet)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

TrustScoreMap& Scores() {
  static TrustScoreMap* store = [] {
    auto* s = new TrustScoreMap;
    for (int i = 0; i < kRecords; ++i) {
      for (const char* kind : {"EndUser", "Device"}) {
        auto r = std::make_shared<TrustScoreInfo>();
        r->TrustType = kind;
        r->TrustID = "id-" + std::to_string(i);
        r->Score = 70;
        (void)s->Add(r);
      }
    }
    return s;
  }();
  return *store;
}

void BM_TrustScoreGet(benchmark::State& state) {
  static Writer writer;
  const bool with_writer = state.range(0) != 0;
  if (state.thread_index() == 0 && with_writer) {
    writer.Start([](int n) {
      auto r = std::make_shared<TrustScoreInfo>();
      r->TrustType = "EndUser";
      r->TrustID = "id-" + std::to_string(n % kRecords);
      r->Score = n % 100;
      (void)Scores().Add(r);
    });
  }
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; ++i) ids.push_back("id-" + std::to_string((i * 7919) % kRecords));
  size_t i = 0;
  for (auto _ : state) {
    auto got = Scores().Get(ids[i++ % ids.size()]);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && with_writer) writer.Stop();
}
BENCHMARK(BM_TrustScoreGet)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The writer's replace lines would measure the logger instead of the stores.
  tollgate::base::log::Global().RemoveFilter("stdout");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
