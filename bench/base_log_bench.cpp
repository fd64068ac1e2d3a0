// Leveled logging into a rotating file at INFO, the agent's main log set-up. A proxied
// connection logs 25 to 40 lines from io threads, so what matters is how many records per second
// reach the file and how long a log call keeps the calling thread.
//
// Each run logs a fixed number of records from 1 to 8 threads and closes the logger, which
// drains the filter. items_per_second counts the records that reached the file; "call_ns" is
// the mean time of one log call on a logging thread; "dropped" the share of records the filter
// let go because its writer was behind.
//
// Goal: records/s with a file filter at INFO >= 1 M/s, with one logging thread and with four.
// The last lines printed are "RATIO <figure> <measured/goal>".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/rotating_file.h"

namespace {

namespace log = tollgate::base::log;
using tollgate::base::RotatingFile;
using tollgate::base::RotatingFileOptions;
using Clock = std::chrono::steady_clock;

constexpr double kGoalRecordsPerSecond = 1e6;
constexpr int64_t kRecordsPerRun = 400000;

// The file writer the agent puts behind its "file" filter: it takes runs of finished lines and
// appends them to a file that rotates by size.
constexpr const char* kFormat = "[%D %T %z] [%L] (%S) %M";

class FileWriter : public log::Writer {
 public:
  FileWriter(std::shared_ptr<RotatingFile> file, std::shared_ptr<std::atomic<int64_t>> written)
      : file_(std::move(file)), written_(std::move(written)) {}
  void LogWrite(const log::Record& r) override { WriteLines(log::FormatRecord(kFormat, r)); }
  std::optional<std::string> LineFormat() const override { return std::string(kFormat); }
  void WriteLines(std::string_view lines) override {
    (void)file_->Write(lines);
    written_->fetch_add(std::count(lines.begin(), lines.end(), '\n'), std::memory_order_relaxed);
  }
  void Close() override { file_->Close(); }

 private:
  std::shared_ptr<RotatingFile> file_;
  std::shared_ptr<std::atomic<int64_t>> written_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "base_log_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Records per second reaching the file, by number of logging threads, for the RATIO lines.
std::map<int, double>& Figures() {
  static std::map<int, double> figures;
  return figures;
}

void BM_FileFilterAtInfo(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int64_t per_thread = kRecordsPerRun / threads;
  TempDir dir;
  if (dir.path().empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  int64_t written_total = 0;
  int64_t logged_total = 0;
  double call_seconds = 0;
  double run_seconds = 0;
  for (auto _ : state) {
    RotatingFileOptions o;
    o.path = dir.path() + "/tollgate.log";
    o.max_megabytes = 10;
    o.max_backups = 2;
    auto written = std::make_shared<std::atomic<int64_t>>(0);
    log::Logger logger;
    logger.AddFilter("file", log::Level::kInfo,
                     std::make_unique<FileWriter>(std::make_shared<RotatingFile>(o), written));

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> calls(static_cast<size_t>(threads));
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
      loggers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        auto t0 = Clock::now();
        for (int64_t i = 0; i < per_thread; ++i) {
          log::Info(logger, "proxy connection {} from {}:{} to {} accepted", i, "10.20.30.40",
                    40000 + t, "backend.internal:443");
          // Below the filter's level: only the level check.
          log::Debug(logger, "relay {} read {} bytes", i, 1500);
        }
        calls[static_cast<size_t>(t)] = std::chrono::duration<double>(Clock::now() - t0).count();
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (auto& th : loggers) th.join();
    logger.Close();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);

    run_seconds += elapsed;
    for (double c : calls) call_seconds += c;
    logged_total += per_thread * threads;
    written_total += written->load();
  }
  state.SetItemsProcessed(written_total);
  state.counters["call_ns"] = call_seconds * 1e9 / static_cast<double>(logged_total);
  state.counters["dropped"] =
      1.0 - static_cast<double>(written_total) / static_cast<double>(logged_total);
  Figures()[threads] = static_cast<double>(written_total) / run_seconds;
}
BENCHMARK(BM_FileFilterAtInfo)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The process-wide console filter is not part of what is measured.
  log::Global().RemoveFilter("stdout");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int kGoalThreads[] = {1, 4};
  for (int threads : kGoalThreads) {
    auto it = Figures().find(threads);
    if (it == Figures().end()) continue;
    std::printf("goal: records/s with a file filter at INFO, %d logging thread%s, >= %.0f: %.0f\n",
                threads, threads == 1 ? "" : "s", kGoalRecordsPerSecond, it->second);
  }
  for (int threads : kGoalThreads) {
    auto it = Figures().find(threads);
    if (it == Figures().end()) continue;
    std::printf("RATIO log_records_per_s_%d_thread%s_vs_1M %.2f\n", threads,
                threads == 1 ? "" : "s", it->second / kGoalRecordsPerSecond);
  }
  return 0;
}
