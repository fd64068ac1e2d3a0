#include "base/log.h"

#include <unistd.h>

#include <array>
#include <ctime>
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

std::string SourceText(const std::source_location& where) {
  std::string full = where.function_name();
  // "void ns::{anonymous}::Class::Method(args) [with ...]" -> "Class::Method"; clang spells the
  // anonymous namespace "(anonymous namespace)".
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
  return fmt::format("{}:{}", fn, where.line());
}

std::string FormatRecord(std::string_view format, const Record& record) {
  std::time_t secs = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out;
  out.reserve(format.size() + record.message.size() + 32);
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char code = format[++i];
    switch (code) {
      case 'T': fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec); break;
      case 't': fmt::format_to(std::back_inserter(out), "{:02}:{:02}", tm.tm_hour, tm.tm_min); break;
      case 'D': fmt::format_to(std::back_inserter(out), "{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday); break;
      case 'd': fmt::format_to(std::back_inserter(out), "{:02}/{:02}/{:02}", tm.tm_mday, tm.tm_mon + 1, (tm.tm_year + 1900) % 100); break;
      case 'Z': out += tm.tm_zone != nullptr ? tm.tm_zone : ""; break;
      case 'z': {
        long off = tm.tm_gmtoff / 60;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", sign, off / 60, off % 60);
        break;
      }
      case 'L': out += LevelName(record.level); break;
      case 'S': out += record.source; break;
      case 's': {
        std::string_view s = record.source;
        if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
        out += s;
        break;
      }
      case 'M': out += record.message; break;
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

Filter::Filter(Level level, std::unique_ptr<Writer> writer)
    : level_(level), writer_(std::move(writer)), thread_([this] { Run(); }) {}

Filter::~Filter() {
  Close();
  if (thread_.joinable()) thread_.join();
}

void Filter::Log(Record record) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || queue_.size() < kQueueSize; });
  if (closed_) return;
  queue_.push_back(std::move(record));
  not_empty_.notify_one();
}

void Filter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed and drained
    Record r = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    not_full_.notify_one();
    lock.unlock();
    writer_->LogWrite(r);
    lock.lock();
    writing_ = false;
    if (queue_.empty()) drained_.notify_all();
    if (closed_) return;
  }
}

void Filter::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  drained_.wait_for(lock, std::chrono::seconds(1), [&] { return queue_.empty() && !writing_; });
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
  // Wait for the writer thread to finish its current record, then write the rest here.
  lock.unlock();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  lock.lock();
  while (!queue_.empty()) {
    writer_->LogWrite(queue_.front());
    queue_.pop_front();
  }
  writer_->Close();
}

Logger::~Logger() { Close(); }

void Logger::AddFilter(const std::string& name, Level level, std::unique_ptr<Writer> writer) {
  auto filter = std::make_shared<Filter>(level, std::move(writer));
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
  std::lock_guard lock(mu_);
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
  std::vector<std::shared_ptr<Filter>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, filter] : filters_) {
      if (record.level >= filter->level()) targets.push_back(filter);
    }
  }
  for (size_t i = 0; i + 1 < targets.size(); ++i) targets[i]->Log(record);
  if (!targets.empty()) targets.back()->Log(std::move(record));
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
