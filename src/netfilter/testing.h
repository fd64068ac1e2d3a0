// Test helpers for the packet-filter layers: a scripted runner installed as the process default
// for the life of a test, a log capture, and a way to run coroutines on a hand-held clock.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock_testing.h"
#include "base/exec.h"
#include "base/log.h"
#include "base/task.h"

// ASSERT_* for coroutines, which cannot use a plain return.
#define CO_ASSERT_TRUE(cond)          \
  if (!(cond)) {                      \
    ADD_FAILURE() << "false: " #cond; \
    co_return;                        \
  }

namespace tollgate::netfilter::testing {

// Records every command (argv and time-out) and answers through `answer` (success when unset).
class FakeRunner : public base::Runner {
 public:
  using Answer = std::function<base::Result<base::CommandOutput>(const base::Command&)>;

  base::Result<base::CommandOutput> Run(const base::Command& cmd) override {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      commands_.push_back(cmd);
      answer = answer_;
    }
    if (answer) return answer(cmd);
    return base::CommandOutput{};
  }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<base::Command> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& c : Commands()) out.push_back(c.Text());
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    commands_.clear();
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<base::Command> commands_;
};

inline base::Result<base::CommandOutput> Exit(int code, std::string output = "") {
  return base::CommandOutput{code, std::move(output)};
}

// Installs a FakeRunner as the default runner; puts the real one back afterwards.
struct UseFakeRunner {
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  UseFakeRunner() { base::SetDefaultRunner(runner); }
  ~UseFakeRunner() { base::SetDefaultRunner(std::make_shared<base::ProcessRunner>()); }
  UseFakeRunner(const UseFakeRunner&) = delete;
  UseFakeRunner& operator=(const UseFakeRunner&) = delete;
};

// Runs the coroutine made by `make` on a fresh io_context and a hand-held clock, which `make` gets
// beside the executor: whenever nothing is ready, time jumps to the next timer. Ends once the
// coroutine has; timers still armed then are dropped (the clock goes before the io_context, and
// with it the frames that sleep on it).
template <class F>
void RunIoSimulated(F make) {
  boost::asio::io_context io;
  base::ManualClock clock;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, make(io.get_executor(), clock), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  if (!base::testing::RunSimulated(io, clock, [&] { return done; })) {
    ADD_FAILURE() << "the test coroutine never finished";
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tollgate::netfilter::testing
