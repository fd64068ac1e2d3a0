// Packet-filter changes that a proxy connection waits on must neither block an io thread nor
// interleave with each other. A SerialWorker runs its jobs on the blocking pool one at a time,
// in the order they were handed over, and resumes the waiting coroutine on its own executor.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/blocking.h"

namespace tollgate::netfilter {

namespace asio = boost::asio;

class SerialWorker {
 public:
  SerialWorker() : strand_(asio::make_strand(base::BlockingPool().get_executor())) {}

  // Runs f after every job handed over before it and waits for its result.
  template <class F>
  auto Run(F f) -> base::Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto out = co_await base::detail::AsyncBlockingOn<F, R>(strand_, std::move(f));
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
  }

  // Hands f over without waiting.
  template <class F>
  void Post(F f) {
    asio::post(strand_, [f = std::move(f)]() mutable {
      try {
        f();
      } catch (...) {
        base::PanicCrash("serial worker: " + base::PanicText(std::current_exception()));
      }
    });
  }

 private:
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace tollgate::netfilter
