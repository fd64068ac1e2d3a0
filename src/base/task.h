// Long-running tasks are Asio coroutines started through Spawn, which names them and arms the
// panic guard: an exception escaping a task is a bug, logged with the stack, after which every
// log filter is flushed and the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace tollgate::base {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The process's exit status after a panic, as an unrecovered panic ends a Go-style program.
inline constexpr int kPanicExitStatus = 2;

// Logs "panic detected: %v: stack trace: %s", closes every filter of the global logger and
// ends the process with `exit_status`.
[[noreturn]] void PanicCrash(std::string_view what, int exit_status = kPanicExitStatus);
// The text of an exception for the panic line.
std::string PanicText(std::exception_ptr e);

// The names of the tasks started through Spawn or SpawnRecovering that have not ended, for the
// stack dumps of the watchdogs.
std::vector<std::string> LiveTasks();
namespace detail {
// A started task's entry in the live-task list, which keeps the order the tasks started in.
struct LiveTask {
  std::string name;
  LiveTask* prev = nullptr;
  LiveTask* next = nullptr;
};
LiveTask* TaskStarted(std::string name);
void TaskEnded(LiveTask* task);
}  // namespace detail

// Starts a task on `ex` with the panic guard armed. `task` is either a Task<void> or a callable
// returning one; pass a capturing lambda itself rather than calling it, so that its captures
// live as long as the coroutine (a called lambda's captures die with the temporary).
template <class Executor, class TaskOrFn>
void Spawn(const Executor& ex, std::string name, TaskOrFn&& task) {
  detail::LiveTask* live = detail::TaskStarted(std::move(name));
  asio::co_spawn(ex, std::forward<TaskOrFn>(task), [live](std::exception_ptr e) {
    if (e) PanicCrash(live->name + ": " + PanicText(e));
    detail::TaskEnded(live);
  });
}

// Starts a task whose panic is logged and ends only that task.
void LogRecovered(std::string_view name, std::exception_ptr e);
template <class Executor, class TaskOrFn>
void SpawnRecovering(const Executor& ex, std::string name, TaskOrFn&& task) {
  detail::LiveTask* live = detail::TaskStarted(std::move(name));
  asio::co_spawn(ex, std::forward<TaskOrFn>(task), [live](std::exception_ptr e) {
    if (e) LogRecovered(live->name, e);
    detail::TaskEnded(live);
  });
}

// Waits for `d` on the current coroutine's executor.
template <class Rep, class Period>
Task<void> Sleep(std::chrono::duration<Rep, Period> d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace tollgate::base
