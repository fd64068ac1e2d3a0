#include "agent/startup_exit.h"

#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;

void StartupExit::RecordError(std::string error) {
  std::lock_guard lock(mu_);
  if (!error_) error_ = std::move(error);
}

void StartupExit::RecordPanic(std::string what, std::string stack) {
  std::lock_guard lock(mu_);
  if (!panic_) panic_.emplace(std::move(what), std::move(stack));
}

int StartupExit::Leave() {
  std::optional<std::string> error;
  std::optional<std::pair<std::string, std::string>> panic;
  {
    std::lock_guard lock(mu_);
    error = error_;
    panic = panic_;
  }
  if (hooks_.stop_rusage) hooks_.stop_rusage();
  if (panic) log::Error("panic detected: {}: stack trace: {}", panic->first, panic->second);
  // A panic is a failure as much as a fatal step: the process must not look like it ended well.
  if (error || panic) {
    if (error) log::Error("{}", *error);
    if (hooks_.close_filters) hooks_.close_filters();
    if (hooks_.exit) hooks_.exit(1);
    return 1;
  }
  if (hooks_.close_filters) hooks_.close_filters();
  if (hooks_.delete_cgroup) hooks_.delete_cgroup();
  if (hooks_.close_logging) hooks_.close_logging();
  return 0;
}

}  // namespace tollgate::agent
