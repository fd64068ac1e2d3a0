// Test helper: collects what the global logger writes while it lives.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tollgate::model::testing {

class LogCapture {
 public:
  struct Line {
    base::log::Level level;
    std::string message;
  };

  LogCapture() {
    auto w = std::make_unique<Writer>(this);
    base::log::Global().AddFilter(kName, base::log::Level::kFinest, std::move(w));
  }
  ~LogCapture() { Stop(); }

  // Flushes the filter; the lines are complete afterwards.
  const std::vector<Line>& Stop() {
    if (!stopped_) {
      base::log::Global().RemoveFilter(kName);
      stopped_ = true;
    }
    return lines_;
  }

  // How many lines (of any level when level is null) contain the text. Ends the capture.
  size_t Count(std::string_view text, const base::log::Level* level = nullptr) {
    Stop();
    return std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.message.find(text) != std::string::npos && (!level || l.level == *level);
    });
  }
  size_t Count(std::string_view text, base::log::Level level) { return Count(text, &level); }

 private:
  static constexpr const char* kName = "model-test-capture";

  class Writer : public base::log::Writer {
   public:
    explicit Writer(LogCapture* owner) : owner_(owner) {}
    void LogWrite(const base::log::Record& r) override {
      std::lock_guard lock(owner_->mu_);
      owner_->lines_.push_back({r.level, r.message});
    }

   private:
    LogCapture* owner_;
  };

  std::mutex mu_;
  std::vector<Line> lines_;
  bool stopped_ = false;
};

}  // namespace tollgate::model::testing
