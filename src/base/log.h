// The agent's leveled logger: named filters, each a writer with its own level, format and
// writer thread behind a bounded ring of records. Log calls format only when some filter wants
// the level, and never wait for a writer.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace tollgate::base::log {

enum class Level : int {
  kFinest = 0,
  kFine = 1,
  kDebug = 2,
  kTrace = 3,
  kInfo = 4,
  kWarning = 5,
  kError = 6,
  kCritical = 7,
};

// "FINEST", "FINE", "DEBUG", "INFO", "WARN", "ERR", "CRITICAL", exact; anything else is info.
Level ParseLevel(std::string_view word);
// The four-letter name printed by %L: "FNST" ... "CRIT".
std::string_view LevelName(Level level);

struct Record {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string source;  // "function:line"
  std::string message;
};

// Renders a record through a format text (%T %t %D %d %Z %z %L %S %s %M); ends with a line feed.
std::string FormatRecord(std::string_view format, const Record& record);

// Turns a compiler function signature and line into the short "Class::Method:line" form.
std::string SourceText(const std::source_location& where);

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void LogWrite(const Record& record) = 0;
  // A run of records the writer thread took at once; a writer that pays per write (a file)
  // writes them together.
  virtual void LogWriteBatch(std::span<const Record> records) {
    for (const Record& r : records) LogWrite(r);
  }
  virtual void Close() {}
};

// Standard output (or any descriptor), optionally coloured by level.
class ConsoleWriter : public Writer {
 public:
  ConsoleWriter(std::string format, bool colour, int fd = 1);
  void LogWrite(const Record& record) override;
  void SetFormat(std::string format) { format_ = std::move(format); }

 private:
  std::string format_;
  bool colour_;
  int fd_;
};

// One named filter: a level, a writer and the writer's own thread fed through a bounded ring.
// Log calls come from io threads, so they never wait for the writer: when the ring is full the
// record is dropped and counted, and once the ring has drained the filter writes one line
// saying how many were lost.
class Filter {
 public:
  // Enough for the bursts of a busy proxy while the disk catches up.
  static constexpr size_t kDefaultCapacity = 4096;

  // `name` is the filter's name in the line about dropped records.
  Filter(Level level, std::unique_ptr<Writer> writer, size_t capacity = kDefaultCapacity,
         std::string name = "");
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  Level level() const { return level_; }
  // Never waits for the writer. Records after Close are dropped without being counted.
  void Log(Record record);
  // Waits up to a second for the writer thread to drain the ring, writes what it has not
  // reached itself, reports any records dropped, and closes the writer.
  void Close();

 private:
  void Run();
  Record droppedRecord(int64_t count) const;

  const Level level_;
  const std::string name_;
  std::unique_ptr<Writer> writer_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable drained_;
  // ring_[head_], ... the next size_ slots (modulo the capacity) wait for the writer thread,
  // which owns those slots until it gives them back.
  std::vector<Record> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  int64_t dropped_ = 0;
  bool closed_ = false;
  bool sleeping_ = false;  // the writer thread waits for records
  bool writing_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Adds or replaces (closing the old one) the filter of that name.
  void AddFilter(const std::string& name, Level level, std::unique_ptr<Writer> writer,
                 size_t capacity = Filter::kDefaultCapacity);
  void RemoveFilter(const std::string& name);
  bool HasFilter(const std::string& name) const;
  // Closes every filter (flushing its file) and removes it.
  void Close();

  bool Enabled(Level level) const {
    return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed);
  }
  void Log(Record record);

 private:
  void recomputeMinLevel();

  // Shared by log calls, exclusive for changes of the filter set.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Filter>> filters_;
  std::atomic<int> min_level_{100};
};

// The process-wide logger. Until start-up replaces it, "stdout" logs everything from debug up
// in the plain "%T %L %s %M" form.
Logger& Global();

// A format text together with where the log call was written.
template <class... Args>
struct At {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval At(const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w) {}
};

template <class... Args>
void Write(Logger& logger, Level level, const At<Args...>& at, Args&&... args) {
  if (!logger.Enabled(level)) return;
  Record r;
  r.level = level;
  r.time = std::chrono::system_clock::now();
  r.source = SourceText(at.where);
  r.message = fmt::format(at.format, std::forward<Args>(args)...);
  logger.Log(std::move(r));
}

#define TOLLGATE_LOG_LEVEL_FN(Name, Lvl)                                               \
  template <class... Args>                                                             \
  void Name(At<std::type_identity_t<Args>...> at, Args&&... args) {                    \
    Write<Args...>(Global(), Lvl, at, std::forward<Args>(args)...);                    \
  }                                                                                    \
  template <class... Args>                                                             \
  void Name(Logger& logger, At<std::type_identity_t<Args>...> at, Args&&... args) {    \
    Write<Args...>(logger, Lvl, at, std::forward<Args>(args)...);                      \
  }

TOLLGATE_LOG_LEVEL_FN(Finest, Level::kFinest)
TOLLGATE_LOG_LEVEL_FN(Fine, Level::kFine)
TOLLGATE_LOG_LEVEL_FN(Debug, Level::kDebug)
TOLLGATE_LOG_LEVEL_FN(Trace, Level::kTrace)
TOLLGATE_LOG_LEVEL_FN(Info, Level::kInfo)
TOLLGATE_LOG_LEVEL_FN(Warn, Level::kWarning)
TOLLGATE_LOG_LEVEL_FN(Error, Level::kError)
TOLLGATE_LOG_LEVEL_FN(Critical, Level::kCritical)
#undef TOLLGATE_LOG_LEVEL_FN

}  // namespace tollgate::base::log
