// The agent's leveled logger: named filters, each a writer with its own level, format and
// writer thread behind a bounded queue (of records, or of finished lines for a file). Log calls
// format only when some filter wants the level, and never wait for a writer.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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
  // "function:line". A log call leaves it empty and gives where it was written instead: the
  // short text is made by whoever prints the record, off the logging thread.
  std::string source;
  const char* function = nullptr;  // the compiler's signature text, alive for the whole run
  uint32_t line = 0;
  std::string message;
};

// Renders a record through a format text (%T %t %D %d %Z %z %L %S %s %M); ends with a line feed.
std::string FormatRecord(std::string_view format, const Record& record);
// The same, appended to `out`: a writer that gathers a run of lines formats them in place.
void AppendRecord(std::string& out, std::string_view format, const Record& record);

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
  // A writer that prints every record through one format and needs only the finished text may
  // give that format: its filter then renders each line on the logging thread and hands the
  // writer runs of lines (WriteLines) instead of records, which costs far less per line than
  // keeping records for the writer thread. The filter reads it once, when it is made.
  virtual std::optional<std::string> LineFormat() const { return std::nullopt; }
  virtual void WriteLines(std::string_view /*lines*/) {}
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

// One named filter: a level, a writer and the writer's own thread fed through a bounded ring
// of records, or for a line writer a buffer of finished lines. Log calls come from io threads,
// so they never wait for the writer: when the ring is full the record is dropped and counted,
// and once the ring has drained the filter writes one line saying how many were lost.
class Filter {
 public:
  // Enough for the bursts of a busy proxy while the disk catches up.
  static constexpr size_t kDefaultCapacity = 4096;

  // How long the writer thread lets records gather after a write before it takes them, unless
  // half the capacity fills first: `quick_linger` after a write of a few lines, as a quiet
  // filter's come, so that they reach the file close behind each other; `linger` once a write
  // carried kBusyRun or more. Each wake-up of the thread costs a busy io thread two thread
  // switches where the agent has one core: a busy filter's thread wakes about a hundred times
  // a second, and 4,096 waiting lines fill half the ring only past 200,000 lines a second.
  static constexpr std::chrono::milliseconds kDefaultLinger{10};
  static constexpr std::chrono::milliseconds kQuickLinger{2};
  static constexpr size_t kBusyRun = 16;

  // `name` is the filter's name in the line about dropped records.
  Filter(Level level, std::unique_ptr<Writer> writer, size_t capacity = kDefaultCapacity,
         std::string name = "", std::chrono::milliseconds linger = kDefaultLinger,
         std::chrono::milliseconds quick_linger = kQuickLinger);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  Level level() const { return level_; }
  // Never waits for the writer. Records after Close are dropped without being counted. The
  // capacity counts records waiting or being written, lines for a line writer.
  void Log(const Record& record);
  // The same, taking the record's texts: on return they hold emptied buffers of earlier
  // records, which the caller may fill again. Lines then cost no allocation once the ring
  // has gone round.
  void Take(Record& record);
  // Waits up to a second for the writer thread to drain the ring, writes what it has not
  // reached itself, reports any records dropped, and closes the writer.
  void Close();

 private:
  void Run();
  Record droppedRecord(int64_t count) const;
  // Under mu_: the slot the next record goes to, or null when it must be dropped.
  Record* freeSlot();
  void logLine(const Record& record);
  // Under mu_: after a record or line was added, wakes the writer thread when it sleeps, or
  // when it lingers and what waits has grown to half the room.
  void wakeWriter();
  // Under mu_: what waits has grown to half the room.
  bool pressing() const;

  const Level level_;
  const std::string name_;
  std::unique_ptr<Writer> writer_;
  const size_t capacity_;
  const std::optional<std::string> line_format_;  // set for a line writer
  const std::chrono::milliseconds linger_;
  const std::chrono::milliseconds quick_linger_;
  // Waiting lines or records, and a line writer's waiting bytes, at which a lingering writer
  // thread is woken.
  const size_t press_count_;
  const size_t press_bytes_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable drained_;
  // ring_[head_], ... the next size_ slots (modulo the capacity) wait for the writer thread,
  // which owns those slots until it gives them back.
  std::vector<Record> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  // A line writer's lines, waiting in order, and how many the writer thread has taken and not
  // yet finished writing.
  std::string pending_;
  size_t pending_lines_ = 0;
  size_t taken_lines_ = 0;
  std::string batch_;  // the writer thread's
  int64_t dropped_ = 0;
  bool closed_ = false;
  bool sleeping_ = false;  // the writer thread waits for records
  bool lingering_ = false;  // the writer thread waits out its linger after a write
  bool nudged_ = false;     // woken from this linger already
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
  // As Log, handing over the record's texts (see Filter::Take).
  void Take(Record& record);

 private:
  // What log calls read: the filters as they stood at the last change, never changed once
  // published, so a log call takes no lock.
  struct Snapshot {
    std::vector<std::pair<Level, Filter*>> filters;
  };
  // Under mu_: publishes the current filter set.
  void publish();

  // Held for changes of the filter set only.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Filter>> filters_;
  std::atomic<const Snapshot*> current_{nullptr};
  // Every filter and snapshot ever published stays allocated until the logger goes: a log call
  // may still be reading an old one. Changes are rare (start-up, a new log setting), and a
  // closed filter keeps no ring or thread.
  std::vector<std::unique_ptr<const Snapshot>> snapshots_;
  std::vector<std::shared_ptr<Filter>> retired_;
  std::atomic<int> min_level_{100};
};

// A record's time. The formats print whole seconds, so the cheap coarse clock (a few
// milliseconds' resolution) serves.
std::chrono::system_clock::time_point RecordTime();

namespace detail {
// The calling thread's record and text buffer to fill, reused from call to call so that a log
// call allocates nothing once its buffers have grown (formatting into a string directly costs
// more than copying the finished text once); a log call made while formatting another gets
// its own.
class ScratchRecord {
 public:
  ScratchRecord();
  ~ScratchRecord();
  ScratchRecord(const ScratchRecord&) = delete;
  ScratchRecord& operator=(const ScratchRecord&) = delete;
  Record& record() { return *record_; }
  fmt::memory_buffer& text() { return *text_; }

 private:
  struct Own {
    Record record;
    fmt::memory_buffer text;
  };
  Record* record_;
  fmt::memory_buffer* text_;
  std::unique_ptr<Own> own_;
};
}  // namespace detail

// The process-wide logger. Until start-up replaces it, "stdout" logs everything from debug up
// in the plain "%T %L %s %M" form.
Logger& Global();

namespace detail {

// A format text whose fields are all the plain "{}", one per argument in order, split once at
// compile time into the literal runs between the fields, so that a log call appends the runs and
// its arguments instead of having the text parsed again on every call: the parse costs more than
// the formatting itself for most lines. Texts with anything else in braces are not split.
template <size_t kFields>
struct SplitFormat {
  bool split = false;
  // The literal run before field i is [start[i], start[i] + size[i]); the last one ends the text.
  std::array<uint32_t, kFields + 1> start{};
  std::array<uint32_t, kFields + 1> size{};

  constexpr explicit SplitFormat(std::string_view text) {
    size_t field = 0;
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '}') return;  // "}}" or a stray brace
      if (text[i] != '{') continue;
      if (i + 1 >= text.size() || text[i + 1] != '}' || field == kFields) return;
      start[field] = static_cast<uint32_t>(run);
      size[field] = static_cast<uint32_t>(i - run);
      ++field;
      run = ++i + 1;
    }
    if (field != kFields) return;
    start[kFields] = static_cast<uint32_t>(run);
    size[kFields] = static_cast<uint32_t>(text.size() - run);
    split = true;
  }
};

// Appends one argument as "{}" prints it. Texts, numbers and pointers are written here; every
// other type goes through its formatter.
template <class T>
void AppendArg(std::string& out, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    out.append(value);
  } else if constexpr (std::is_array_v<V> && std::is_same_v<std::decay_t<V>, char*>) {
    out.append(value);
  } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
    if (value == nullptr) {
      fmt::format_to(std::back_inserter(out), "{}", value);  // fmt's own refusal
    } else {
      out.append(value);
    }
  } else if constexpr (std::is_same_v<V, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<V, char>) {
    out.push_back(value);
  } else if constexpr (std::is_integral_v<V>) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<size_t>(end - digits));
  } else if constexpr (std::is_same_v<V, void*> || std::is_same_v<V, const void*>) {
    char digits[2 + 2 * sizeof(void*)] = {'0', 'x'};
    auto [end, ec] =
        std::to_chars(digits + 2, digits + sizeof digits, reinterpret_cast<uintptr_t>(value), 16);
    out.append(digits, static_cast<size_t>(end - digits));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", std::forward<T>(value));
  }
}

}  // namespace detail

// A format text together with where the log call was written.
template <class... Args>
struct At {
  fmt::format_string<Args...> format;
  std::source_location where;
  detail::SplitFormat<sizeof...(Args)> split;

  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval At(const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w), split(std::string_view(s)) {}
};

namespace detail {

// The argument types AppendArg writes itself, and whose text is therefore known before any of
// the message is written.
template <class T>
constexpr bool kTextArg = [] {
  using V = std::remove_cvref_t<T>;
  return std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view> ||
         (std::is_array_v<V> && std::is_same_v<std::decay_t<V>, char*>) ||
         std::is_same_v<V, const char*> || std::is_same_v<V, char*> || std::is_integral_v<V> ||
         std::is_same_v<V, void*> || std::is_same_v<V, const void*>;
}();

// One argument's text as AppendArg writes it: a view of the argument, or of the digits in buf.
struct ArgText {
  std::string_view view;
  char buf[24];
};

// False for a null text pointer, which fmt refuses in its own way.
template <class T>
bool argText(ArgText& a, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view> ||
                std::is_array_v<V>) {
    a.view = value;
  } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
    if (value == nullptr) return false;
    a.view = value;
  } else if constexpr (std::is_same_v<V, bool>) {
    a.view = value ? "true" : "false";
  } else if constexpr (std::is_same_v<V, char>) {
    a.buf[0] = value;
    a.view = {a.buf, 1};
  } else if constexpr (std::is_integral_v<V>) {
    auto [end, ec] = std::to_chars(a.buf, a.buf + sizeof a.buf, value);
    a.view = {a.buf, static_cast<size_t>(end - a.buf)};
  } else {
    a.buf[0] = '0';
    a.buf[1] = 'x';
    auto [end, ec] = std::to_chars(a.buf + 2, a.buf + sizeof a.buf,
                                   reinterpret_cast<uintptr_t>(value), 16);
    a.view = {a.buf, static_cast<size_t>(end - a.buf)};
  }
  return true;
}

// Writes the message into `out` (emptied) at its final size in one go: the runs and the
// arguments' texts are known first, so the text is not grown piece by piece. False, with `out`
// untouched, when an argument has no text of its own.
template <class... Args, size_t... I>
bool writeSplit(std::string& out, std::string_view text, const SplitFormat<sizeof...(Args)>& f,
                std::index_sequence<I...>, const Args&... args) {
  std::array<ArgText, sizeof...(Args)> texts;
  if (!(argText(texts[I], args) && ...)) return false;
  size_t total = f.size[sizeof...(Args)];
  ((total += f.size[I] + texts[I].view.size()), ...);
  // The length is the total, not the lambda's size argument: GCC 12's library passes the grown
  // capacity there when it had to allocate.
  out.resize_and_overwrite(total, [&](char* p, size_t) {
    auto put = [&p](const char* from, size_t size) {
      if (size == 0) return;
      std::memcpy(p, from, size);
      p += size;
    };
    ((put(text.data() + f.start[I], f.size[I]), put(texts[I].view.data(), texts[I].view.size())),
     ...);
    put(text.data() + f.start[sizeof...(Args)], f.size[sizeof...(Args)]);
    return total;
  });
  return true;
}

template <class... Args, size_t... I>
void appendSplit(std::string& out, std::string_view text, const SplitFormat<sizeof...(Args)>& f,
                 std::index_sequence<I...>, Args&&... args) {
  ((out.append(text.data() + f.start[I], f.size[I]), AppendArg(out, std::forward<Args>(args))),
   ...);
  out.append(text.data() + f.start[sizeof...(Args)], f.size[sizeof...(Args)]);
}
}  // namespace detail

template <class... Args>
void Write(Logger& logger, Level level, const At<Args...>& at, Args&&... args) {
  if (!logger.Enabled(level)) return;
  detail::ScratchRecord scratch;
  Record& r = scratch.record();
  r.level = level;
  r.time = RecordTime();
  r.function = at.where.function_name();
  r.line = at.where.line();
  if (at.split.split) {
    const fmt::string_view format = at.format;
    const std::string_view text(format.data(), format.size());
    bool written = false;
    if constexpr ((detail::kTextArg<Args> && ...)) {
      written = detail::writeSplit<std::remove_reference_t<Args>...>(
          r.message, text, at.split, std::index_sequence_for<Args...>{}, args...);
    }
    if (!written) {
      r.message.clear();
      detail::appendSplit<Args...>(r.message, text, at.split, std::index_sequence_for<Args...>{},
                                   std::forward<Args>(args)...);
    }
  } else {
    fmt::memory_buffer& buf = scratch.text();
    buf.clear();
    fmt::format_to(fmt::appender(buf), at.format, std::forward<Args>(args)...);
    r.message.assign(buf.data(), buf.size());
  }
  logger.Take(r);
}

#define TOLLGATE_LOG_LEVEL_FN(Name, Lvl)                                            \
  template <class... Args>                                                          \
  void Name(At<std::type_identity_t<Args>...> at, Args&&... args) {                 \
    Write<Args...>(Global(), Lvl, at, std::forward<Args>(args)...);                 \
  }                                                                                 \
  template <class... Args>                                                          \
  void Name(Logger& logger, At<std::type_identity_t<Args>...> at, Args&&... args) { \
    Write<Args...>(logger, Lvl, at, std::forward<Args>(args)...);                   \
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
