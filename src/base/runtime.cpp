#include "base/runtime.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/blocking.h"

namespace tollgate::base {

namespace {

// The cores this process may run on: an agent confined to a few cores (taskset, a cpuset) that
// ran a thread for every core of the machine would have its threads take turns on those few,
// waking each other for every completion.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

size_t ioThreads(size_t threads) { return threads == 0 ? usableCores() : threads; }

}  // namespace

size_t Runtime::UsableCores() { return usableCores(); }

Runtime::Runtime(size_t threads, size_t cores)
    : io_(static_cast<int>(ioThreads(threads))), threads_(ioThreads(threads)) {
  // A hint of one thread: the scheduler then runs the reactor itself and wakes nobody else.
  for (size_t i = 0; i < cores; ++i) cores_.push_back(std::make_unique<boost::asio::io_context>(1));
}

Runtime::~Runtime() {
  Stop();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
}

std::vector<boost::asio::any_io_executor> Runtime::CoreExecutors() {
  std::vector<boost::asio::any_io_executor> out;
  for (auto& core : cores_) out.emplace_back(core->get_executor());
  return out;
}

void Runtime::Run() {
  auto work = boost::asio::make_work_guard(io_);
  for (size_t i = 1; i < threads_; ++i) pool_.emplace_back([this] { io_.run(); });
  for (auto& core : cores_) {
    pool_.emplace_back([ctx = core.get()] {
      auto core_work = boost::asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  io_.run();
  // The shared context stops only through Stop, which stops the cores' as well.
  for (auto& t : pool_) t.join();
  pool_.clear();
  // Work on the blocking pool may still reference what the stopped tasks used; the owner
  // destroys that once Run returns.
  FinishBlockingWork(io_);
  for (auto& core : cores_) FinishBlockingWork(*core);
}

void Runtime::Stop() {
  io_.stop();
  for (auto& core : cores_) core->stop();
}

void Runtime::OnEachThread(std::function<void()> fn, std::chrono::milliseconds wait) {
  struct Gathering {
    std::mutex mu;
    std::condition_variable all_came;
    size_t came = 0;
    size_t threads = 0;
    std::chrono::steady_clock::time_point until;
    std::function<void()> fn;
  };
  auto g = std::make_shared<Gathering>();
  g->threads = threads_ + cores_.size();
  g->until = std::chrono::steady_clock::now() + wait;
  g->fn = std::move(fn);
  auto gather = [g] {
    g->fn();
    std::unique_lock l(g->mu);
    if (++g->came == g->threads) {
      g->all_came.notify_all();
      return;
    }
    g->all_came.wait_until(l, g->until, [&] { return g->came == g->threads; });
  };
  for (size_t i = 0; i < threads_; ++i) boost::asio::post(io_, gather);
  for (auto& core : cores_) boost::asio::post(*core, gather);
}

}  // namespace tollgate::base
