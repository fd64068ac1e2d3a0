// The token caches on the path of every signed-in request: each request of a browser with a trust
// cookie looks its ID token up in the roles cache, so look-ups from many request tasks at once
// must not queue behind each other. BM_Lookup looks 1 KB tokens up in a cache of 10000 signed-in
// users from 1 and 8 threads (hits, as a signed-in user's requests are); BM_LookupMiss the same
// for tokens not cached. Each look-up hashes its token once and compares it with the one stored
// entry of equal hash.
//
// No goal is set for it; the figure is printed as a FIGURE line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "model/token_cache.h"

namespace {

namespace log = tollgate::base::log;
namespace model = tollgate::model;

constexpr int kUsers = 10000;
constexpr size_t kTokenBytes = 1024;

// Compact tokens as identity providers issue them: the same header for everyone, then claims and
// a signature that differ.
std::string makeToken(std::mt19937_64& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string t = "eyJhbGciOiJSUzI1NiIsImtpZCI6IjFlOWdkazcifQ.";
  while (t.size() < kTokenBytes) {
    t += (t.size() == 700) ? '.' : kAlphabet[rng() % 64];
  }
  return t;
}

struct Fixture {
  model::TokenRolesCache cache;
  std::vector<std::string> cached;
  std::vector<std::string> missing;
  Fixture() {
    std::mt19937_64 rng(7);
    for (int i = 0; i < kUsers; ++i) {
      cached.push_back(makeToken(rng));
      missing.push_back(makeToken(rng));
      model::TokenRoles r;
      r.RoleNames = {"eng", "everyone"};
      r.RoleIDs = {"r1", "r2"};
      r.RoleVersions = {3, 1};
      r.TokenExpires = std::chrono::system_clock::now() + std::chrono::hours(1);
      cache.Insert(cached.back(), std::move(r), std::make_shared<const model::DeviceInfo>());
    }
  }
};

Fixture& shared() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::vector<std::string>& keys) {
  Fixture& f = shared();
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  int64_t found = 0;
  for (auto _ : state) {
    auto [roles, device] = f.cache.Lookup(keys[i % keys.size()]);
    found += roles != nullptr;
    benchmark::DoNotOptimize(device);
    i += 7;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

// Keeps the look-up rate (all threads together) of each run for the FIGURE lines.
class Figures : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[{r.run_name.function_name, r.threads}] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::pair<std::string, int64_t>, double>& rates() const { return rates_; }

 private:
  std::map<std::pair<std::string, int64_t>, double> rates_;
};

void BM_Lookup(benchmark::State& state) { run(state, shared().cached); }
void BM_LookupMiss(benchmark::State& state) { run(state, shared().missing); }
BENCHMARK(BM_Lookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LookupMiss)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  log::Global().RemoveFilter("stdout");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  shared();
  Figures figures;
  benchmark::RunSpecifiedBenchmarks(&figures);
  benchmark::Shutdown();
  for (const auto& [key, rate] : figures.rates()) {
    const char* kind = key.first == "BM_Lookup" ? "hit" : "miss";
    std::printf("FIGURE web_token_roles_lookups_%s_per_s_%lld_thread%s %.0f\n", kind,
                static_cast<long long>(key.second), key.second == 1 ? "" : "s", rate);
  }
  return 0;
}
