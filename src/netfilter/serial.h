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
    auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(base::detail::BlockingOutcome<R>)>(
        [this](auto handler, F fn) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(strand_, [h = std::move(handler), fn = std::move(fn),
                               work = std::move(work)]() mutable {
            base::detail::BlockingOutcome<R> outcome;
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
              } else {
                outcome.value.emplace(fn());
              }
            } catch (...) {
              outcome.error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(h);
            asio::dispatch(ex, [h = std::move(h), outcome = std::move(outcome)]() mutable {
              std::move(h)(std::move(outcome));
            });
          });
        },
        asio::use_awaitable, std::move(f));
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
