#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tollgate::base::log {

namespace {

constexpr std::array<std::string_view, 8> kLevelNames = {"FNST", "FINE", "DEBG", "TRAC",
                                                         "INFO", "WARN", "EROR", "CRIT"};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view colourOf(Level level) {
  switch (level) {
    case Level::kFinest: return "\x1b[0;34m";
    case Level::kFine: return "\x1b[0;36m";
    case Level::kDebug: return "\x1b[0;32m";
    case Level::kTrace: return "\x1b[0;35m";
    case Level::kWarning: return "\x1b[1;33m";
    case Level::kError: return "\x1b[0;31m";
    default: return "";
  }
}

}  // namespace

Level ParseLevel(std::string_view word) {
  if (word == "FINEST") return Level::kFinest;
  if (word == "FINE") return Level::kFine;
  if (word == "DEBUG") return Level::kDebug;
  if (word == "INFO") return Level::kInfo;
  if (word == "WARN") return Level::kWarning;
  if (word == "ERR") return Level::kError;
  if (word == "CRITICAL") return Level::kCritical;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : "INFO";
}

namespace {

// "void ns::{anonymous}::Class::Method(args) [with ...]" -> "Class::Method"; clang spells the
// anonymous namespace "(anonymous namespace)".
std::string shortFunctionName(const char* function_name) {
  std::string full = function_name;
  for (std::string_view anon : {"{anonymous}::", "(anonymous namespace)::"}) {
    for (size_t at; (at = full.find(anon)) != std::string::npos;) full.erase(at, anon.size());
  }
  std::string_view fn = full;
  if (auto paren = fn.find('('); paren != std::string_view::npos) fn = fn.substr(0, paren);
  if (auto space = fn.rfind(' '); space != std::string_view::npos) fn = fn.substr(space + 1);
  size_t cut = fn.rfind("::");
  if (cut != std::string_view::npos && cut > 0) {
    size_t prev = fn.rfind("::", cut - 1);
    if (prev != std::string_view::npos) fn = fn.substr(prev + 2);
  }
  return std::string(fn);
}

void appendDigits(std::string& out, unsigned value, int width) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 10);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// Local time of a record, converted once per second and thread: a busy writer formats many
// records of the same second.
const std::tm& localTime(std::time_t secs) {
  thread_local std::time_t cached_secs = -1;
  thread_local std::tm cached{};
  if (secs != cached_secs) {
    localtime_r(&secs, &cached);
    cached_secs = secs;
  }
  return cached;
}

}  // namespace

std::string SourceText(const std::source_location& where) {
  // Each log call site has its own function name text, so its address identifies the call
  // site's function for as long as the program runs.
  thread_local std::unordered_map<const char*, std::string> short_names;
  auto [it, added] = short_names.try_emplace(where.function_name());
  if (added) it->second = shortFunctionName(where.function_name());
  std::string out;
  out.reserve(it->second.size() + 6);
  out += it->second;
  out.push_back(':');
  appendDigits(out, where.line(), 1);
  return out;
}

namespace {

// Appends the text of a time code; false when `code` is not one.
bool appendTimeCode(std::string& out, char code, const std::tm& tm) {
  auto two = [&](int v) { appendDigits(out, static_cast<unsigned>(v), 2); };
  auto then_two = [&](char sep, int v) {
    out.push_back(sep);
    two(v);
  };
  switch (code) {
    case 'T':
      two(tm.tm_hour);
      then_two(':', tm.tm_min);
      then_two(':', tm.tm_sec);
      return true;
    case 't':
      two(tm.tm_hour);
      then_two(':', tm.tm_min);
      return true;
    case 'D':
      appendDigits(out, static_cast<unsigned>(tm.tm_year + 1900), 4);
      then_two('/', tm.tm_mon + 1);
      then_two('/', tm.tm_mday);
      return true;
    case 'd':
      two(tm.tm_mday);
      then_two('/', tm.tm_mon + 1);
      then_two('/', (tm.tm_year + 1900) % 100);
      return true;
    case 'Z':
      out += tm.tm_zone != nullptr ? tm.tm_zone : "";
      return true;
    case 'z': {
      long off = tm.tm_gmtoff / 60;
      out.push_back(off < 0 ? '-' : '+');
      if (off < 0) off = -off;
      two(static_cast<int>(off / 60));
      two(static_cast<int>(off % 60));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::string FormatRecord(std::string_view format, const Record& record) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(record.time);
  // A format's leading part of literals and time codes (the time stamp, as a rule) reads the
  // same for every record of one second: it is rendered once per second and thread, since a
  // busy writer formats many records of the same second.
  struct Lead {
    std::time_t secs = -1;
    std::string format;
    std::string text;
    size_t end = 0;  // where the rest of the format starts
  };
  thread_local Lead lead;
  if (lead.secs != secs || lead.format != format) {
    const std::tm& tm = localTime(secs);
    lead.text.clear();
    size_t i = 0;
    for (; i < format.size(); ++i) {
      if (format[i] != '%' || i + 1 == format.size()) {
        lead.text.push_back(format[i]);
      } else if (appendTimeCode(lead.text, format[i + 1], tm)) {
        ++i;
      } else {
        break;
      }
    }
    lead.end = i;
    lead.secs = secs;
    lead.format.assign(format);
  }
  std::string out;
  out.reserve(format.size() + record.source.size() + record.message.size() + 32);
  out += lead.text;
  for (size_t i = lead.end; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char code = format[++i];
    if (appendTimeCode(out, code, localTime(secs))) continue;
    switch (code) {
      case 'L':
        out += LevelName(record.level);
        break;
      case 'S':
        out += record.source;
        break;
      case 's': {
        std::string_view s = record.source;
        if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
        out += s;
        break;
      }
      case 'M':
        out += record.message;
        break;
      default:
        out.push_back('%');
        out.push_back(code);
    }
  }
  out.push_back('\n');
  return out;
}

ConsoleWriter::ConsoleWriter(std::string format, bool colour, int fd)
    : format_(std::move(format)), colour_(colour), fd_(fd) {}

void ConsoleWriter::LogWrite(const Record& record) {
  std::string line = FormatRecord(format_, record);
  std::string_view colour = colour_ ? colourOf(record.level) : "";
  if (colour.empty()) {
    writeAll(fd_, line);
    return;
  }
  line.pop_back();
  writeAll(fd_, fmt::format("{}{}\x1b[0m\n", colour, line));
}

Filter::Filter(Level level, std::unique_ptr<Writer> writer, size_t capacity, std::string name)
    : level_(level),
      name_(std::move(name)),
      writer_(std::move(writer)),
      ring_(std::max<size_t>(capacity, 1)),
      thread_([this] { Run(); }) {}

Filter::~Filter() {
  Close();
  if (!thread_.joinable()) return;
  // A writer that dropped the last reference to its own filter.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Filter::Log(Record record) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (size_ == ring_.size()) {
    ++dropped_;
    return;
  }
  ring_[(head_ + size_) % ring_.size()] = std::move(record);
  ++size_;
  if (sleeping_) not_empty_.notify_one();
}

Record Filter::droppedRecord(int64_t count) const {
  Record r;
  r.level = std::max(Level::kWarning, level_);
  r.time = std::chrono::system_clock::now();
  r.source = SourceText(std::source_location::current());
  r.message = fmt::format("logger: dropped {} records while the {} writer was behind", count,
                          name_.empty() ? std::string_view("unnamed") : std::string_view(name_));
  return r;
}

void Filter::Run() {
  // Slots go back to the loggers this often within a long run of records, so that a slow
  // writer frees room as it goes.
  constexpr size_t kGiveBack = 64;
  // After a write the thread waits this long, unwoken, before it takes what came meanwhile:
  // woken for every record, it would cost a busy logger two thread switches per line and a
  // write each, where this way one write carries a run of lines.
  constexpr auto kLinger = std::chrono::milliseconds(2);
  bool wrote = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_.load(std::memory_order_relaxed)) return;
    if (wrote && size_ < kGiveBack && dropped_ == 0) {
      wrote = false;
      if (size_ == 0) drained_.notify_all();
      not_empty_.wait_for(lock, kLinger, [&] { return stop_.load(std::memory_order_relaxed); });
      continue;
    }
    if (size_ == 0) {
      if (dropped_ > 0) {
        Record notice = droppedRecord(std::exchange(dropped_, 0));
        writing_ = true;
        lock.unlock();
        writer_->LogWrite(notice);
        lock.lock();
        writing_ = false;
        continue;
      }
      drained_.notify_all();
      sleeping_ = true;
      not_empty_.wait(lock, [&] { return size_ > 0 || stop_.load(std::memory_order_relaxed); });
      sleeping_ = false;
      continue;
    }
    // The slots [head_, head_ + n) are this thread's until they are given back; loggers only
    // fill slots past them.
    const size_t first = head_;
    const size_t n = std::min({size_, ring_.size() - first, kGiveBack});
    writing_ = true;
    lock.unlock();
    size_t done = 0;
    if (!stop_.load(std::memory_order_relaxed)) {
      writer_->LogWriteBatch(std::span<const Record>(ring_.data() + first, n));
      // Freed here rather than by the logger that next fills the slot.
      for (size_t i = 0; i < n; ++i) ring_[first + i] = Record{};
      done = n;
    }
    wrote = true;
    lock.lock();
    writing_ = false;
    head_ = (head_ + done) % ring_.size();
    size_ -= done;
  }
}

void Filter::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  const bool on_writer_thread = thread_.get_id() == std::this_thread::get_id();
  if (!on_writer_thread) {
    drained_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return size_ == 0 && dropped_ == 0 && !writing_; });
  }
  stop_.store(true, std::memory_order_relaxed);
  not_empty_.notify_all();
  lock.unlock();
  // The writer thread finishes the record it is writing.
  if (!on_writer_thread && thread_.joinable()) thread_.join();
  lock.lock();
  // What the writer did not reach is written here: the last records before an exit (a panic's
  // stack among them) matter most. The ring bounds how long that takes.
  std::vector<Record> left;
  int64_t lost = std::exchange(dropped_, 0);
  if (on_writer_thread) {
    // Called from a write on the writer thread: the ring is still that write's to give back.
    lost += static_cast<int64_t>(size_);
  } else {
    left.reserve(size_);
    for (; size_ > 0; --size_, head_ = (head_ + 1) % ring_.size()) {
      left.push_back(std::exchange(ring_[head_], Record{}));
    }
  }
  lock.unlock();
  for (const Record& r : left) writer_->LogWrite(r);
  if (lost > 0) writer_->LogWrite(droppedRecord(lost));
  writer_->Close();
}

Logger::~Logger() { Close(); }

void Logger::AddFilter(const std::string& name, Level level, std::unique_ptr<Writer> writer,
                       size_t capacity) {
  auto filter = std::make_shared<Filter>(level, std::move(writer), capacity, name);
  std::shared_ptr<Filter> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = filters_[name];
    old = std::move(slot);
    slot = std::move(filter);
    recomputeMinLevel();
  }
  if (old) old->Close();
}

void Logger::RemoveFilter(const std::string& name) {
  std::shared_ptr<Filter> old;
  {
    std::lock_guard lock(mu_);
    auto it = filters_.find(name);
    if (it == filters_.end()) return;
    old = std::move(it->second);
    filters_.erase(it);
    recomputeMinLevel();
  }
  old->Close();
}

bool Logger::HasFilter(const std::string& name) const {
  std::shared_lock lock(mu_);
  return filters_.contains(name);
}

void Logger::Close() {
  std::map<std::string, std::shared_ptr<Filter>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(filters_);
    recomputeMinLevel();
  }
  for (auto& [name, filter] : all) filter->Close();
}

void Logger::Log(Record record) {
  // Filters never wait for their writers, so logging under the lock keeps it short.
  std::shared_lock lock(mu_);
  Filter* last = nullptr;
  for (auto& [name, filter] : filters_) {
    if (record.level < filter->level()) continue;
    if (last != nullptr) last->Log(record);
    last = filter.get();
  }
  if (last != nullptr) last->Log(std::move(record));
}

void Logger::recomputeMinLevel() {
  int min = 100;
  for (auto& [name, filter] : filters_) min = std::min(min, static_cast<int>(filter->level()));
  min_level_.store(min, std::memory_order_relaxed);
}

Logger& Global() {
  static Logger* logger = [] {
    auto* l = new Logger();  // never destroyed: tasks may log during process exit
    l->AddFilter("stdout", Level::kDebug,
                 std::make_unique<ConsoleWriter>("%T %L %s %M", /*colour=*/false));
    return l;
  }();
  return *logger;
}

}  // namespace tollgate::base::log
