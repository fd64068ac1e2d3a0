/*
 * Gathers a logger's records into a list that tests can query. The constructor registers a Writer
 * as a filter, and LogWrite appends to the shared state under its lock until Stop removes the
 * filter and takes the lines. Messages, Lines and Count all go through Stop, so the first of them
 * ends the capture. QuietLog works the other way, taking the "stdout" filter off the global logger
 * for its lifetime.
 */
#include "support/log_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace tollgate::testsupport {

namespace log = base::log;

class LogCapture::Writer : public log::Writer {
 public:
  explicit Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void LogWrite(const log::Record& r) override {
    std::lock_guard lock(state_->mu);
    state_->lines.push_back({r.level, r.message});
  }

 private:
  // Shared with the capture, so the lock and the list last until both are gone.
  std::shared_ptr<State> state_;
};

LogCapture::LogCapture(log::Level level) : LogCapture(log::Global(), level) {}

LogCapture::LogCapture(log::Logger& logger, log::Level level) : logger_(logger) {
  // Each capture has a filter of its own, so that two never replace each other.
  static std::atomic<int> next{0};
  name_ = fmt::format("test-capture-{}", next++);
  logger_.AddFilter(name_, level, std::make_unique<Writer>(state_));
}

LogCapture::~LogCapture() { Stop(); }

QuietLog::QuietLog() { log::Global().RemoveFilter("stdout"); }

QuietLog::~QuietLog() {
  // Installs a new console filter with these fixed settings, whatever the removed one had.
  log::Global().AddFilter("stdout", log::Level::kDebug,
                          std::make_unique<log::ConsoleWriter>("%T %L %s %M", /*colour=*/false));
}

const std::vector<LogCapture::Line>& LogCapture::Stop() {
  if (!stopped_) {
    // Must come before the lock: LogWrite needs the same mutex to write the lines still queued.
    logger_.RemoveFilter(name_);  // drains the filter's queue
    std::lock_guard lock(state_->mu);
    stopped_lines_ = std::move(state_->lines);
    stopped_ = true;
  }
  return stopped_lines_;
}

std::vector<std::string> LogCapture::Messages() {
  std::vector<std::string> out;
  for (const auto& l : Stop()) out.push_back(l.message);
  return out;
}

std::vector<std::string> LogCapture::Lines() {
  std::vector<std::string> out;
  for (const auto& l : Stop()) {
    out.push_back(fmt::format("{} {}", log::LevelName(l.level), l.message));
  }
  return out;
}

size_t LogCapture::Count(std::string_view text, std::optional<log::Level> level) {
  const auto& lines = Stop();
  return std::count_if(lines.begin(), lines.end(), [&](const Line& l) {
    // Without a level, a line of any level counts.
    return l.message.find(text) != std::string::npos && (!level || l.level == *level);
  });
}

bool LogCapture::Has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace tollgate::testsupport
