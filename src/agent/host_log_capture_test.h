// Collects what the process-wide logger writes while a test runs, as "LEVL message" lines.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tollgate::agent::testing {

class LogCapture {
 public:
  LogCapture() {
    auto writer = std::make_unique<Sink>(state_);
    base::log::Global().AddFilter(kName, base::log::Level::kFinest, std::move(writer));
  }
  ~LogCapture() { base::log::Global().RemoveFilter(kName); }

  // Stops capturing (flushing what is queued) and returns every line.
  std::vector<std::string> Take() {
    base::log::Global().RemoveFilter(kName);
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }

  // Whether a line is exactly this text (level word, blank, message).
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  static constexpr const char* kName = "test-capture";
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  class Sink : public base::log::Writer {
   public:
    explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void LogWrite(const base::log::Record& r) override {
      std::string line = base::log::FormatRecord("%L %M", r);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::lock_guard lock(s_->mu);
      s_->lines.push_back(std::move(line));
    }

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tollgate::agent::testing
