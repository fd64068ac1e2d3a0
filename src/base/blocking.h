// Blocking work (running programs, libcurl, getaddrinfo, large file I/O) runs on a separate pool
// so that io threads never block: `auto r = co_await Blocking([&] { return Run(cmd); });`
//
// Capture by reference (the awaiting coroutine's frame outlives the call). GCC 12 destroys a
// temporary with a non-trivial destructor twice when it appears inside a co_await expression,
// so a lambda that owns strings or vectors must not be written inline there; the same holds
// for braced temporaries (`co_await f(Options{})`) and defaulted `= {}` coroutine parameters.
//
// No job outlives the io_context its result goes to: the context's destruction (or
// FinishBlockingWork) waits for the jobs that are running and drops those not yet started, so a
// job never touches a context, or a coroutine frame, that is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/task.h"

namespace tollgate::base {

// The process-wide blocking pool.
asio::thread_pool& BlockingPool();

// Waits for the blocking jobs whose results go to `ctx` and drops those not yet started; later
// jobs for it are dropped too. For the end of a runtime, before what its tasks use is destroyed.
void FinishBlockingWork(asio::execution_context& ctx);
// Jobs posted for `ctx` whose results have not been handed over yet; tests that move time by
// hand wait for them first.
size_t PendingBlockingWork(asio::execution_context& ctx);

namespace detail {

// The blocking jobs of one execution context. A service, so that the context's destruction
// closes it before the context's own parts go: a service added after the scheduler is shut
// down before it.
class BlockingJobs : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  struct State {
    std::mutex mu;
    std::condition_variable idle;
    size_t active = 0;
    bool closed = false;

    // A job is counted from its posting until it has handed its result over.
    bool Enter() {
      std::lock_guard lock(mu);
      if (closed) return false;
      ++active;
      return true;
    }
    bool Closed() {
      std::lock_guard lock(mu);
      return closed;
    }
    size_t Active() {
      std::lock_guard lock(mu);
      return active;
    }
    void Leave() {
      std::lock_guard lock(mu);
      if (--active == 0) idle.notify_all();
    }
    void Close() {
      std::unique_lock lock(mu);
      closed = true;
      idle.wait(lock, [this] { return active == 0; });
    }
  };

  explicit BlockingJobs(asio::execution_context& ctx) : service(ctx) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override { state_->Close(); }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

std::exception_ptr AbortedError();

// Runs f on `target` (the pool, or a strand of it) and hands its outcome back to the awaiting
// coroutine's executor.
template <class F, class R = std::invoke_result_t<F>, class Target>
auto AsyncBlockingOn(Target target, F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingOutcome<R>)>(
      [target](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        auto jobs = asio::use_service<BlockingJobs>(asio::query(ex, asio::execution::context))
                        .state();
        if (!jobs->Enter()) {
          // The context is closing: the caller gets operation_aborted, should it still run.
          BlockingOutcome<R> out;
          out.error = AbortedError();
          asio::post(ex, [h = std::move(handler), out = std::move(out)]() mutable {
            std::move(h)(std::move(out));
          });
          return;
        }
        auto work = asio::make_work_guard(ex);
        asio::post(target, [h = std::move(handler), fn = std::optional<F>(std::move(fn)),
                            work = std::optional(std::move(work)),
                            jobs = std::move(jobs)]() mutable {
          BlockingOutcome<R> out;
          if (jobs->Closed()) {
            out.error = AbortedError();  // never started: the awaiting frame is going away
          } else {
            try {
              if constexpr (std::is_void_v<R>) {
                (*fn)();
              } else {
                out.value.emplace((*fn)());
              }
            } catch (...) {
              out.error = std::current_exception();
            }
          }
          fn.reset();
          {
            // Scoped: a strand executor holds its strand, whose last release touches the
            // context's strand service, so no copy may outlive Leave below.
            auto ex = asio::get_associated_executor(h);
            asio::dispatch(ex, [h = std::move(h), out = std::move(out)]() mutable {
              std::move(h)(std::move(out));
            });
          }
          work.reset();
          // Nothing of the context is touched after this.
          jobs->Leave();
        });
      },
      asio::use_awaitable, std::move(f));
}

template <class F, class R = std::invoke_result_t<F>>
auto AsyncBlocking(F f) {
  return AsyncBlockingOn<F, R>(BlockingPool().get_executor(), std::move(f));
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
