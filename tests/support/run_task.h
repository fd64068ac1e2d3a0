// Runs coroutines to completion inside a test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/task.h"

namespace tollgate::testsupport {

namespace detail {

template <class T>
T Run(boost::asio::io_context& io, base::Task<T> task, int threads) {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Value> value;
  std::exception_ptr failure;
  auto done = [&](std::exception_ptr e, auto&&... v) {
    if (e) {
      // Whatever the task left running would keep the test waiting; the exception says enough.
      failure = e;
      io.stop();
    } else if constexpr (std::is_void_v<T>) {
      value = true;
    } else {
      value.emplace(std::move(v)...);
    }
  };
  boost::asio::co_spawn(io, std::move(task), done);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
  if (!value) throw std::logic_error("the task waited for something nothing would deliver");
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace detail

// Runs `task` on a fresh io_context until it and everything it started (timers included) have
// finished, and returns its value. What the task throws is rethrown here.
template <class T>
T RunTask(base::Task<T> task) {
  boost::asio::io_context io;
  return detail::Run<T>(io, std::move(task), 1);
}

// The same on `io`, which the test has already given sockets or timers and may have run before.
template <class T>
T RunTask(boost::asio::io_context& io, base::Task<T> task) {
  io.restart();
  return detail::Run<T>(io, std::move(task), 1);
}

// The same for the task that `make` returns when given the io_context's executor, with
// `threads` threads running the io_context.
template <class F>
auto RunIo(F make, int threads = 1) {
  boost::asio::io_context io(threads);
  auto task = make(io.get_executor());
  using T = typename decltype(task)::value_type;
  return detail::Run<T>(io, std::move(task), threads);
}

}  // namespace tollgate::testsupport
