#include "base/task.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <map>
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
  uint64_t next = 0;
  std::map<uint64_t, std::string> names;
};

LiveTaskTable& liveTasks() {
  // Never destroyed: tasks may end while the process exits.
  static auto* table = new LiveTaskTable;
  return *table;
}

}  // namespace

namespace detail {

uint64_t TaskStarted(std::string_view name) {
  auto& t = liveTasks();
  std::lock_guard lock(t.mu);
  t.names.emplace(++t.next, std::string(name));
  return t.next;
}

void TaskEnded(uint64_t id) {
  auto& t = liveTasks();
  std::lock_guard lock(t.mu);
  t.names.erase(id);
}

}  // namespace detail

std::vector<std::string> LiveTasks() {
  auto& t = liveTasks();
  std::lock_guard lock(t.mu);
  std::vector<std::string> out;
  out.reserve(t.names.size());
  for (const auto& [id, name] : t.names) out.push_back(name);
  return out;
}

void LogRecovered(std::string_view name, std::exception_ptr e) {
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  log::Error("panic detected: {}: {}: stack trace: {}", name, PanicText(e), stack.str());
}

}  // namespace tollgate::base
