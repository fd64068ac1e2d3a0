#include "base/task.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <boost/stacktrace.hpp>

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

void LogRecovered(std::string_view name, std::exception_ptr e) {
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  log::Error("panic detected: {}: {}: stack trace: {}", name, PanicText(e), stack.str());
}

}  // namespace tollgate::base
