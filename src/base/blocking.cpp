#include "base/blocking.h"

#include <latch>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/thread_dump.h"

namespace tollgate::base {

namespace detail {

asio::execution_context::id BlockingJobs::id;

std::exception_ptr AbortedError() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

}  // namespace detail

void FinishBlockingWork(asio::execution_context& ctx) {
  asio::use_service<detail::BlockingJobs>(ctx).state()->Close();
}

asio::thread_pool& BlockingPool() {
  // Sized for many slow calls at once (name lookups, REST requests, program runs), not for CPU.
  static asio::thread_pool* pool = [] {
    constexpr int kThreads = 32;
    auto* p = new asio::thread_pool(kThreads);
    // The pool's threads start with every signal blocked; let each answer stack dumps. Every
    // job waits for all the others, so each thread takes exactly one.
    auto started = std::make_shared<std::latch>(kThreads + 1);
    for (int i = 0; i < kThreads; ++i) {
      asio::post(*p, [started] {
        AllowStackDumps();
        started->arrive_and_wait();
      });
    }
    started->arrive_and_wait();
    return p;
  }();
  return *pool;
}

}  // namespace tollgate::base

namespace tollgate::base {

size_t PendingBlockingWork(asio::execution_context& ctx) {
  return asio::use_service<detail::BlockingJobs>(ctx).state()->Active();
}

}  // namespace tollgate::base
