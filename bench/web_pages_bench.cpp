// The layer-7 front's refusal pages and request statistics.
//
// BM_RefusalPage renders the 401 page with the organisation's support text, help link, logo and
// colour set, as a refused browser gets it (pages per second on one thread). BM_ServeAsset answers
// the style sheet. BM_StatsUpdates counts finished requests from 1 and 8 threads at once over 200
// keys (a few services' methods and paths), with the agent's map and with the same map under one
// global write lock, the plain design it replaces. BM_AccessLogLine is what a request pays for its
// access-log line (encoding, hand-over to the writer thread) from 1 and 8 threads, the file
// written behind it.
//
// Goal: with 8 threads the agent's map counts at least as many requests per second as the
// global-lock map. The last line printed is "RATIO <figure> <agent/global-lock>"; the page rate
// is printed as a FIGURE line before it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/rotating_file.h"
#include "web/access_log.h"
#include "web/pages.h"
#include "web/stats.h"

namespace {

namespace log = tollgate::base::log;
namespace model = tollgate::model;
namespace web = tollgate::web;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 200;
constexpr int64_t kUpdatesPerRun = 1'600'000;

// Updates per second by map kind ("agent", "global") and thread count.
std::map<std::pair<std::string, int>, double>& Figures() {
  static std::map<std::pair<std::string, int>, double> figures;
  return figures;
}
double& PagesPerSecond() {
  static double pages = 0;
  return pages;
}

struct Stores {
  model::secpolicy::OrgErrorSupportInfo support;
  model::secpolicy::OrgCustomBrandingInfo branding;
  Stores() {
    auto s = std::make_shared<model::OrgErrorSupportInfo>();
    s->OrgErrorSupport = {"Contact the service desk, quoting the reference below.", "Get support",
                          "https://help.example.com/desk?from=access-tier&lang=en"};
    support.Insert(s);
    auto b = std::make_shared<model::OrgCustomBrandingInfo>();
    b->OrgCustomBranding = {"https://cdn.example.com/brand/logo.svg", "#203040"};
    branding.Insert(b);
  }
};

void BM_RefusalPage(benchmark::State& state) {
  Stores stores;
  auto h = web::webHTMLFSAndHandler::Make(stores.support, stores.branding);
  if (!h) {
    state.SkipWithError(h.error().message().c_str());
    return;
  }
  int64_t bytes = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto page = (*h)->RenderError(web::kUnauthorizedMessage, web::kUnauthorizedTitle, "cid-123456",
                                  std::chrono::system_clock::now());
    bytes += static_cast<int64_t>(page->size());
    benchmark::DoNotOptimize(page);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  PagesPerSecond() = static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_RefusalPage);

void BM_ServeAsset(benchmark::State& state) {
  Stores stores;
  auto h = web::webHTMLFSAndHandler::Make(stores.support, stores.branding);
  for (auto _ : state) {
    auto a = (*h)->ServeAsset("/ozk_errors/css/main.css");
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServeAsset);

std::string LogDir() { return "/tmp/web_pages_bench_" + std::to_string(::getpid()); }

std::shared_ptr<web::AsyncLineWriter>& AccessLogWriter() {
  static std::shared_ptr<web::AsyncLineWriter> writer;
  return writer;
}

// One access log for every thread of the benchmark, as the agent has one.
web::L7AccessLogger& AccessLog() {
  static auto* logger = [] {
    tollgate::base::RotatingFileOptions o;
    std::filesystem::create_directories(LogDir());
    o.path = LogDir() + "/web_service_accesses.log";
    o.max_megabytes = 20;
    o.max_backups = 1;
    auto file = std::make_shared<tollgate::base::RotatingFile>(o);
    AccessLogWriter() = std::make_shared<web::AsyncLineWriter>(file);
    return new web::L7AccessLogger(
        std::make_shared<tollgate::base::PlainLogger>(false, AccessLogWriter()));
  }();
  return *logger;
}

void BM_AccessLogLine(benchmark::State& state) {
  web::l7Log line;
  line.ServiceID = "app-1.cluster-1.ozk";
  line.ServiceName = "app-1";
  line.QueryType = "GET";
  line.QueryResource = "/api/v1/items/42/details";
  line.OIDCClientID = "0oa1b2c3d4e5f6g7h8i9";
  for (auto _ : state) web::WriteL7Log(&AccessLog(), line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccessLogLine)->Threads(1)->Threads(8);

// The map as one lock over one table: what each update would cost without shards.
class GlobalLockMap {
 public:
  void calculateStat(uint64_t errors, uint64_t auth, uint64_t unauth, uint64_t responses,
                     uint64_t bytes, const web::L7HttpStatsKey& key) {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) it = data_.emplace(key, web::L7StatsSummary{}).first;
    web::L7StatsSummary& s = it->second;
    ++s.Requests;
    ++s.Connections;
    s.Errors += errors;
    s.AuthRequests += auth;
    s.UnauthRequests += unauth;
    s.Responses += responses;
    s.ResponseBytes += bytes;
  }

 private:
  std::mutex mu_;
  std::unordered_map<web::L7HttpStatsKey, web::L7StatsSummary, web::L7HttpStatsKeyHash> data_;
};

std::vector<web::L7HttpStatsKey> Keys() {
  static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  std::vector<web::L7HttpStatsKey> keys;
  for (int i = 0; i < kKeys; ++i) {
    const std::string service = "app-" + std::to_string(i % 5);
    keys.push_back(web::L7HttpStatsKey::Of("", "",
                                           {service, service + ".cluster-1.ozk", kMethods[i % 4],
                                            "/api/v1/items/" + std::to_string(i) + "/details"}));
  }
  return keys;
}

template <class Map>
void runUpdates(benchmark::State& state, const std::string& kind) {
  const int threads = static_cast<int>(state.range(0));
  const int64_t per_thread = kUpdatesPerRun / threads;
  const auto keys = Keys();
  double run_seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    Map map;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (int64_t i = 0; i < per_thread; ++i) {
          const auto& k = keys[static_cast<size_t>((i * 7 + t * 31) % kKeys)];
          if constexpr (std::is_same_v<Map, GlobalLockMap>) {
            map.calculateStat(0, 1, 0, 1, 512, k);
          } else {
            map.calculateStat(0, 1, 0, 1, 512, k.QueryResource, k);
          }
        }
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& w : workers) w.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    run_seconds += elapsed;
    total += per_thread * threads;
  }
  state.SetItemsProcessed(total);
  Figures()[{kind, threads}] = static_cast<double>(total) / run_seconds;
}

void BM_StatsUpdates(benchmark::State& state) { runUpdates<web::L7HttpStatsMap>(state, "agent"); }
void BM_StatsUpdatesGlobalLock(benchmark::State& state) {
  runUpdates<GlobalLockMap>(state, "global");
}
BENCHMARK(BM_StatsUpdates)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsUpdatesGlobalLock)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  log::Global().RemoveFilter("stdout");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int threads : {1, 8}) {
    auto a = Figures().find({"agent", threads});
    auto g = Figures().find({"global", threads});
    if (a == Figures().end() || g == Figures().end()) continue;
    std::printf("FIGURE web_stats_updates_per_s_%d_thread%s agent %.0f global-lock %.0f\n", threads,
                threads == 1 ? "" : "s", a->second, g->second);
  }
  if (AccessLogWriter()) AccessLogWriter()->Close();
  std::filesystem::remove_all(LogDir());
  if (PagesPerSecond() > 0) {
    std::printf("FIGURE web_refusal_pages_per_s %.0f\n", PagesPerSecond());
  }
  auto a = Figures().find({"agent", 8});
  auto g = Figures().find({"global", 8});
  if (a != Figures().end() && g != Figures().end()) {
    std::printf("RATIO web_stats_8_threads_vs_global_lock %.2f\n", a->second / g->second);
  }
  return 0;
}
