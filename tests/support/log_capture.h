// Collects what a logger (the process-wide one unless told otherwise) writes while a test runs.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tollgate::testsupport {

class LogCapture {
 public:
  struct Line {
    base::log::Level level;
    std::string message;
  };

  explicit LogCapture(base::log::Level level = base::log::Level::kFinest);
  LogCapture(base::log::Logger& logger, base::log::Level level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture once every queued line is written; later calls return the same lines.
  const std::vector<Line>& Stop();
  // The messages, and the lines as "LEVL message", after Stop.
  std::vector<std::string> Messages();
  std::vector<std::string> Lines();
  // How many messages (of that level, when given) contain the text, after Stop.
  size_t Count(std::string_view text, std::optional<base::log::Level> level = std::nullopt);
  bool Contains(std::string_view text) { return Count(text) > 0; }

  // Whether one of `lines` is exactly `line`.
  static bool Has(const std::vector<std::string>& lines, std::string_view line);

 private:
  struct State {
    std::mutex mu;
    std::vector<Line> lines;
  };
  class Writer;

  base::log::Logger& logger_;
  std::string name_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<Line> stopped_lines_;
  bool stopped_ = false;
};

// While it lives the process-wide logger writes no line below a warning, as the agent usually
// runs, so that code which makes its texts only for a written line takes its quiet path.
class QuietLog {
 public:
  QuietLog();
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
};

}  // namespace tollgate::testsupport
