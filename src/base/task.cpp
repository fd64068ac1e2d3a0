#include "base/task.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "base/log.h"

namespace tollgate::base {

std::string PanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void PanicCrash(std::string_view what, int exit_status) {
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  log::Error("panic detected: {}: stack trace: {}", what, stack.str());
  log::Global().Close();
  std::string line = fmt::format("panic: {}\n", what);
  (void)!::write(2, line.data(), line.size());
  std::_Exit(exit_status);
}

namespace {

struct LiveTaskTable {
  std::mutex mu;
  detail::LiveTask* first = nullptr;
  detail::LiveTask* last = nullptr;
};

LiveTaskTable& liveTasks() {
  // Never destroyed: tasks may end while the process exits.
  static auto* table = new LiveTaskTable;
  return *table;
}

}  // namespace

namespace detail {

// A list rather than a map: a task costs one allocation and a few pointer writes under the lock,
// which matters to the tasks started for each request.
LiveTask* TaskStarted(std::string name) {
  auto* task = new LiveTask{std::move(name)};
  auto& t = liveTasks();
  std::lock_guard lock(t.mu);
  task->prev = t.last;
  (t.last != nullptr ? t.last->next : t.first) = task;
  t.last = task;
  return task;
}

void TaskEnded(LiveTask* task) {
  {
    auto& t = liveTasks();
    std::lock_guard lock(t.mu);
    (task->prev != nullptr ? task->prev->next : t.first) = task->next;
    (task->next != nullptr ? task->next->prev : t.last) = task->prev;
  }
  delete task;
}

}  // namespace detail

std::vector<std::string> LiveTasks() {
  auto& t = liveTasks();
  std::lock_guard lock(t.mu);
  std::vector<std::string> out;
  for (const detail::LiveTask* task = t.first; task != nullptr; task = task->next) {
    out.push_back(task->name);
  }
  return out;
}

void LogRecovered(std::string_view name, std::exception_ptr e) {
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  log::Error("panic detected: {}: {}: stack trace: {}", name, PanicText(e), stack.str());
}

}  // namespace tollgate::base
