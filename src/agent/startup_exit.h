// The way out of start-up once the host identity step has begun: whatever ends start-up (a fatal
// step, a panic, or the main loop returning), the same steps run in the same order, and the
// process status follows from what was recorded.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tollgate::agent {

class StartupExit {
 public:
  struct Hooks {
    std::function<void()> stop_rusage;    // one value on the resource-usage stop queue
    std::function<void()> close_filters;  // closes every log filter
    std::function<void()> delete_cgroup;  // only when start-up set one up
    std::function<void()> close_logging;
    // Ends the process at once with the status. Tests record it and return.
    std::function<void(int)> exit;
  };

  explicit StartupExit(Hooks hooks) : hooks_(std::move(hooks)) {}

  // The start-up error: the first one recorded wins.
  void RecordError(std::string error);
  // A panic caught in the start-up task (its text and the stack where it was caught).
  void RecordPanic(std::string what, std::string stack);

  // Runs the way out: stop the resource-usage loop, log a caught panic, then end with status 1
  // after a recorded error or a panic; otherwise close the filters, delete the cgroup and close
  // logging. Returns the process status (1 only when the exit hook returned).
  int Leave();

 private:
  Hooks hooks_;
  std::mutex mu_;
  std::optional<std::string> error_;
  std::optional<std::pair<std::string, std::string>> panic_;
};

}  // namespace tollgate::agent
