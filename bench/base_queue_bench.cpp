// Queue throughput across threads: the baseline for the controller send path, where many
// tasks feed one batcher.
#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/queue.h"

namespace {

using tollgate::base::Queue;
namespace asio = boost::asio;

// One producer coroutine and one consumer coroutine on a two-thread io_context.
void BM_QueueCoroutines(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  const int64_t n = 200000;
  for (auto _ : state) {
    asio::io_context io(2);
    Queue<int64_t> q(capacity);
    int64_t sum = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int64_t i = 0; i < n; ++i) co_await q.Send(i);
      q.Close();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (auto v = co_await q.Receive()) sum += *v;
    }, asio::detached);
    std::thread t([&] { io.run(); });
    io.run();
    t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueueCoroutines)->Arg(0)->Arg(1000)->Arg(100000)->UseRealTime();

// Four producing threads that never wait (TrySend), one consuming thread.
void BM_QueueTrySendManyThreads(benchmark::State& state) {
  const int64_t per_thread = 100000;
  for (auto _ : state) {
    Queue<int64_t> q(100000);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int64_t i = 0; i < per_thread; ++i) {
          while (!q.TrySend(i)) std::this_thread::yield();
        }
      });
    }
    int64_t got = 0;
    while (got < 4 * per_thread) {
      if (q.ReceiveBlocking()) ++got;
    }
    for (auto& t : producers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * 4 * per_thread);
}
BENCHMARK(BM_QueueTrySendManyThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
