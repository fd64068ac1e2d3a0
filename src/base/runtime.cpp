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

size_t ioThreads(size_t threads) {
  return threads == 0 ? std::max<size_t>(2, usableCores()) : threads;
}

}  // namespace

Runtime::Runtime(size_t threads)
    : io_(static_cast<int>(ioThreads(threads))), threads_(ioThreads(threads)) {}

Runtime::~Runtime() {
  Stop();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::Run() {
  auto work = boost::asio::make_work_guard(io_);
  for (size_t i = 1; i < threads_; ++i) pool_.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : pool_) t.join();
  pool_.clear();
  // Work on the blocking pool may still reference what the stopped tasks used; the owner
  // destroys that once Run returns.
  FinishBlockingWork(io_);
}

void Runtime::Stop() { io_.stop(); }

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
  g->threads = threads_;
  g->until = std::chrono::steady_clock::now() + wait;
  g->fn = std::move(fn);
  for (size_t i = 0; i < threads_; ++i) {
    boost::asio::post(io_, [g] {
      g->fn();
      std::unique_lock l(g->mu);
      if (++g->came == g->threads) {
        g->all_came.notify_all();
        return;
      }
      g->all_came.wait_until(l, g->until, [&] { return g->came == g->threads; });
    });
  }
}

}  // namespace tollgate::base
