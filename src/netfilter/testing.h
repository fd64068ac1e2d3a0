// Test helpers for the packet-filter layers: a scripted runner installed as the process default
// for the life of a test.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/exec.h"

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

}  // namespace tollgate::netfilter::testing
