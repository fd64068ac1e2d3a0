// Running system programs: argv only (never a shell), combined output, an optional time-out
// that kills the program. Every run goes through a Runner so that tests can record or script
// exact command lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tollgate::base {

struct Command {
  Command(std::vector<std::string> args = {}, std::chrono::milliseconds limit = {},
          std::vector<std::string> extra_env = {})
      : argv(std::move(args)), timeout(limit), env(std::move(extra_env)) {}

  std::vector<std::string> argv;
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Extra "KEY=value" entries added to the inherited environment.
  std::vector<std::string> env;
  // Written to the program's standard input, which is then closed; empty: /dev/null.
  std::string input;

  std::string Text() const;  // argv joined by blanks, for logs and errors
};

struct CommandOutput {
  int exit_code = 0;   // the program's status; -1 when killed by a signal
  std::string output;  // standard output and standard error, interleaved as written
  // Killed at its time-out (exit_code is then -1); `output` holds what it printed until then,
  // which is often what says why it hung.
  bool timed_out = false;
};

// The error a run killed at its time-out stands for: "command timed out after 200ms: sleep 30".
Error TimeoutError(const Command& cmd);

// A run that started is a value, whatever its end: a status, or a kill at the time-out (flagged,
// with the output so far). Failing to start it is an error.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<CommandOutput> Run(const Command& cmd) = 0;
};

// Runs real programs. Blocking: call it from the blocking pool, never from an io thread.
class ProcessRunner : public Runner {
 public:
  Result<CommandOutput> Run(const Command& cmd) override;
};

// The process-wide runner; tests may swap it for a recording one.
std::shared_ptr<Runner> DefaultRunner();
void SetDefaultRunner(std::shared_ptr<Runner> runner);

// Records every command and answers from a script (or runs nothing and succeeds).
class RecordingRunner : public Runner {
 public:
  using Answer = std::function<Result<CommandOutput>(const Command&)>;

  explicit RecordingRunner(Answer answer = nullptr) : answer_(std::move(answer)) {}
  Result<CommandOutput> Run(const Command& cmd) override;

  std::vector<std::vector<std::string>> Commands() const;
  std::vector<std::string> CommandTexts() const;
  void Clear();

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Command> commands_;
};

}  // namespace tollgate::base
