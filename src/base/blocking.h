// Blocking work (running programs, libcurl, getaddrinfo, large file I/O) runs on a separate pool
// so that io threads never block: `auto r = co_await Blocking([&] { return Run(cmd); });`
//
// Capture by reference (the awaiting coroutine's frame outlives the call). GCC 12 destroys a
// temporary with a non-trivial destructor twice when it appears inside a co_await expression,
// so a lambda that owns strings or vectors must not be written inline there; the same holds
// for braced temporaries (`co_await f(Options{})`) and defaulted `= {}` coroutine parameters.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/task.h"

namespace tollgate::base {

// The process-wide blocking pool.
asio::thread_pool& BlockingPool();

namespace detail {
template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

template <class F, class R = std::invoke_result_t<F>>
auto AsyncBlocking(F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingOutcome<R>)>(
      [](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(BlockingPool(), [h = std::move(handler), fn = std::move(fn),
                                    work = std::move(work)]() mutable {
          BlockingOutcome<R> out;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              out.value.emplace(fn());
            }
          } catch (...) {
            out.error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(ex, [h = std::move(h), out = std::move(out)]() mutable {
            std::move(h)(std::move(out));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}
}  // namespace detail

template <class F>
auto Blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto out = co_await detail::AsyncBlocking<F, R>(std::move(f));
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace tollgate::base
