#include "base/runtime.h"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>

#include "base/blocking.h"

namespace tollgate::base {

Runtime::Runtime(size_t threads)
    : io_(static_cast<int>(threads == 0 ? std::max<size_t>(2, std::thread::hardware_concurrency())
                                        : threads)),
      threads_(threads == 0 ? std::max<size_t>(2, std::thread::hardware_concurrency()) : threads) {}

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

}  // namespace tollgate::base
