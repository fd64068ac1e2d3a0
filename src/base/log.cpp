#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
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
    case Level::kFinest:
      return "\x1b[0;34m";
    case Level::kFine:
      return "\x1b[0;36m";
    case Level::kDebug:
      return "\x1b[0;32m";
    case Level::kTrace:
      return "\x1b[0;35m";
    case Level::kWarning:
      return "\x1b[1;33m";
    case Level::kError:
      return "\x1b[0;31m";
    default:
      return "";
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

namespace {

// Each log call site has its own function name text, so its address identifies the call site's
// function for as long as the program runs.
const std::string& shortNameOf(const char* function_name) {
  thread_local std::unordered_map<const char*, std::string> short_names;
  auto [it, added] = short_names.try_emplace(function_name);
  if (added) it->second = shortFunctionName(function_name);
  return it->second;
}

}  // namespace

std::string SourceText(const std::source_location& where) {
  const std::string& name = shortNameOf(where.function_name());
  std::string out;
  out.reserve(name.size() + 6);
  out += name;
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
  std::string out;
  out.reserve(format.size() + record.source.size() + record.message.size() + 64);
  AppendRecord(out, format, record);
  return out;
}

namespace {

// A format text read once: its leading part of literals and time codes (the time stamp, as a
// rule), which reads the same for every record of one second, and the rest as pieces.
struct ParsedFormat {
  struct Piece {
    char code = 0;        // 0: the literal text
    std::string literal;  // the text, or for an unknown code "%c"
  };
  std::string format;
  size_t lead_end = 0;  // where the rest of the format starts
  std::vector<Piece> rest;
  // The leading part rendered for `secs`.
  std::time_t secs = -1;
  std::string lead;
  // How many pieces of `rest` come before the message and read the same for every record of
  // one call site and level (no time in them): rendered once per call site, they go on as one
  // text. 0 when the message is not among them.
  size_t siteEnd = 0;
  // Told apart from the format this slot held before.
  uint64_t generation = 0;
};

bool isTimeCode(char c) { return std::string_view("TtDdZz").find(c) != std::string_view::npos; }

void parseFormat(ParsedFormat& p, std::string_view format) {
  thread_local uint64_t generations = 0;
  p.generation = ++generations;
  p.format.assign(format);
  p.secs = -1;
  p.rest.clear();
  p.siteEnd = 0;
  size_t i = 0;
  while (i < format.size() &&
         (format[i] != '%' || i + 1 == format.size() || isTimeCode(format[i + 1]))) {
    i += format[i] == '%' && i + 1 < format.size() ? 2 : 1;
  }
  p.lead_end = i;
  for (; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      if (p.rest.empty() || p.rest.back().code != 0) p.rest.emplace_back();
      p.rest.back().literal.push_back(format[i]);
      continue;
    }
    const char code = format[++i];
    ParsedFormat::Piece piece{code, {}};
    if (std::string_view("LSsM").find(code) == std::string_view::npos && !isTimeCode(code)) {
      piece.code = 0;
      piece.literal = {'%', code};
    }
    if (piece.code == 0 && !p.rest.empty() && p.rest.back().code == 0) {
      p.rest.back().literal += piece.literal;
    } else {
      p.rest.push_back(std::move(piece));
    }
  }
  for (size_t i = 0; i < p.rest.size(); ++i) {
    const char code = p.rest[i].code;
    if (code == 'M') {
      p.siteEnd = i;
      break;
    }
    if (code != 0 && code != 'L' && code != 'S' && code != 's') break;
  }
}

// A small per-thread cache of texts by call site: a writer sees the same dozen or so call sites
// again and again. Two ways per set, the one used last kept on a miss, so that two busy sites
// whose keys meet in one set do not evict each other on every line as they would in one slot.
template <class Entry, size_t kSets>
struct SiteCache {
  std::array<std::array<Entry, 2>, kSets> sets;
  std::array<uint8_t, kSets> recent{};  // the way of each set used last

  // The entry of `key` (found by `same`), or the set's other entry to be refilled (`hit` false).
  template <class Same>
  Entry& find(uint64_t key, const Same& same, bool& hit) {
    // Fibonacci hashing: the top bits mix every bit of the key.
    static_assert(std::has_single_bit(kSets) && kSets > 1);
    const size_t set =
        static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(kSets)));
    auto& ways = sets[set];
    for (uint8_t way = 0; way < 2; ++way) {
      if (same(ways[way])) {
        recent[set] = way;
        hit = true;
        return ways[way];
      }
    }
    recent[set] ^= 1;
    hit = false;
    return ways[recent[set]];
  }
};

uint64_t siteKey(const char* function, uint32_t line) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(function)) ^
         (uint64_t{line} * 0x9E3779B1u);
}

// "Class::Method:line" of a record.
void appendCallSite(std::string& out, const char* function, uint32_t line) {
  struct Entry {
    const char* function = nullptr;
    uint32_t line = 0;
    std::string text;
  };
  thread_local SiteCache<Entry, 128> cache;
  bool hit = false;
  Entry& e = cache.find(
      siteKey(function, line),
      [&](const Entry& e) { return e.function == function && e.line == line; }, hit);
  if (!hit) {
    e.function = function;
    e.line = line;
    e.text = shortNameOf(function);
    e.text.push_back(':');
    appendDigits(e.text, line, 1);
  }
  out += e.text;
}

}  // namespace

namespace {
void appendPieces(std::string& out, std::span<const ParsedFormat::Piece> pieces,
                  const Record& record, std::time_t secs);
}  // namespace

void AppendRecord(std::string& out, std::string_view format, const Record& record) {
  // Kept per thread: a logging thread renders many lines of a few formats (one per file) and of
  // one second.
  thread_local std::array<ParsedFormat, 4> formats;
  thread_local size_t next_evicted = 0;
  ParsedFormat* found = nullptr;
  for (ParsedFormat& f : formats) {
    // An unused slot reads as the empty format, which it renders rightly.
    if (f.format == format) {
      found = &f;
      break;
    }
  }
  if (found == nullptr) {
    found = &formats[next_evicted];
    next_evicted = (next_evicted + 1) % formats.size();
    parseFormat(*found, format);
  }
  ParsedFormat& parsed = *found;
  const std::time_t secs = std::chrono::system_clock::to_time_t(record.time);
  if (parsed.secs != secs) {
    const std::tm& tm = localTime(secs);
    parsed.lead.clear();
    for (size_t i = 0; i < parsed.lead_end; ++i) {
      if (format[i] == '%' && i + 1 < parsed.lead_end &&
          appendTimeCode(parsed.lead, format[i + 1], tm)) {
        ++i;
      } else {
        parsed.lead.push_back(format[i]);
      }
    }
    parsed.secs = secs;
  }
  out += parsed.lead;
  size_t from = 0;
  if (parsed.siteEnd > 0 && record.source.empty() && record.function != nullptr) {
    // The text between the time stamp and the message, by call site, level and format.
    struct Site {
      const char* function = nullptr;
      uint32_t line = 0;
      Level level = Level::kInfo;
      uint64_t generation = 0;
      std::string text;
    };
    thread_local SiteCache<Site, 128> sites;
    const uint64_t key = siteKey(record.function, record.line) ^
                         (static_cast<uint64_t>(record.level) << 20) ^ (parsed.generation << 24);
    bool hit = false;
    Site& site = sites.find(
        key,
        [&](const Site& s) {
          return s.function == record.function && s.line == record.line &&
                 s.level == record.level && s.generation == parsed.generation;
        },
        hit);
    if (!hit) {
      site.function = record.function;
      site.line = record.line;
      site.level = record.level;
      site.generation = parsed.generation;
      site.text.clear();
      appendPieces(site.text, {parsed.rest.data(), parsed.siteEnd}, record, secs);
    }
    out += site.text;
    from = parsed.siteEnd;
  }
  appendPieces(out, std::span(parsed.rest).subspan(from), record, secs);
  out.push_back('\n');
}

namespace {

void appendPieces(std::string& out, std::span<const ParsedFormat::Piece> pieces,
                  const Record& record, std::time_t secs) {
  for (const ParsedFormat::Piece& piece : pieces) {
    switch (piece.code) {
      case 0:
        out += piece.literal;
        break;
      case 'L':
        out += LevelName(record.level);
        break;
      case 'S':
      case 's': {
        if (record.source.empty() && record.function != nullptr) {
          appendCallSite(out, record.function, record.line);
          break;
        }
        // Only a given source text can carry a path, which %s leaves out.
        std::string_view src = record.source;
        if (piece.code == 's') {
          if (auto slash = src.rfind('/'); slash != std::string_view::npos) {
            src = src.substr(slash + 1);
          }
        }
        out += src;
        break;
      }
      case 'M':
        out += record.message;
        break;
      default:
        appendTimeCode(out, piece.code, localTime(secs));
    }
  }
}

}  // namespace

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

namespace {
// A line writer's waiting lines may take this many bytes per line of capacity.
constexpr size_t kLineBytes = 512;
// What the line buffers of a filter at rest may keep: a steady trickle of lines fits.
constexpr size_t kIdleLineBytes = 64 * 1024;
}  // namespace

Filter::Filter(Level level, std::unique_ptr<Writer> writer, size_t capacity, std::string name,
               std::chrono::milliseconds linger, std::chrono::milliseconds quick_linger)
    : level_(level),
      name_(std::move(name)),
      writer_(std::move(writer)),
      capacity_(std::max<size_t>(capacity, 1)),
      line_format_(writer_->LineFormat()),
      linger_(linger),
      quick_linger_(std::min(quick_linger, linger)),
      press_count_(std::max<size_t>(capacity_ / 2, 1)),
      press_bytes_(capacity_ * kLineBytes / 2),
      ring_(line_format_.has_value() ? 0 : capacity_),
      thread_([this] { Run(); }) {}

bool Filter::pressing() const {
  return size_ + pending_lines_ >= press_count_ || pending_.size() >= press_bytes_;
}

void Filter::wakeWriter() {
  if (sleeping_) {
    not_empty_.notify_one();
  } else if (lingering_ && !nudged_ && pressing()) {
    nudged_ = true;
    not_empty_.notify_one();
  }
}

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

Record* Filter::freeSlot() {
  if (closed_) return nullptr;
  if (size_ == ring_.size()) {
    ++dropped_;
    return nullptr;
  }
  Record* slot = &ring_[(head_ + size_) % ring_.size()];
  ++size_;
  wakeWriter();
  return slot;
}

void Filter::logLine(const Record& record) {
  // A writer of bare messages (the access logs' JSON lines) takes the message as it stands,
  // without a copy rendered first.
  const bool message_only = *line_format_ == "%M";
  std::string_view text = record.message;
  size_t size = text.size() + 1;
  thread_local std::string line;
  if (!message_only) {
    if (line.capacity() > kLineBytes * 8) std::string().swap(line);
    line.clear();
    AppendRecord(line, *line_format_, record);
    text = line;
    size = line.size();
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The byte bound holds back a writer that is behind, not one line: a line longer than the
  // bound with nothing waiting is taken whole rather than lost as if the writer were slow.
  if (pending_lines_ + taken_lines_ >= capacity_ ||
      (!pending_.empty() && pending_.size() + size > capacity_ * kLineBytes)) {
    ++dropped_;
    return;
  }
  pending_ += text;
  if (message_only) pending_ += '\n';
  ++pending_lines_;
  wakeWriter();
}

void Filter::Log(const Record& record) {
  if (line_format_.has_value()) {
    logLine(record);
    return;
  }
  std::lock_guard lock(mu_);
  // Assigned, the slot's emptied buffers take the texts.
  if (Record* slot = freeSlot()) *slot = record;
}

void Filter::Take(Record& record) {
  if (line_format_.has_value()) {
    logLine(record);
    return;
  }
  std::lock_guard lock(mu_);
  Record* slot = freeSlot();
  if (slot == nullptr) return;
  slot->level = record.level;
  slot->time = record.time;
  slot->function = record.function;
  slot->line = record.line;
  slot->source.swap(record.source);
  slot->message.swap(record.message);
}

namespace {

// Emptied for the next record; a buffer grown past a common line is let go, so that a ring
// that once carried long lines does not keep them.
void recycle(Record& r) {
  constexpr size_t kKeep = 512;
  auto empty = [](std::string& s) {
    if (s.capacity() > kKeep) {
      std::string().swap(s);
    } else {
      s.clear();
    }
  };
  empty(r.source);
  empty(r.message);
  r.function = nullptr;
  r.line = 0;
}

}  // namespace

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
  constexpr size_t kGiveBack = 256;
  // After a write the thread waits out its linger before it takes what came meanwhile, woken
  // early only when the room runs short or the filter closes: woken for every record, it would
  // cost a busy logger two thread switches per line and a write each, where this way one write
  // carries a run of lines.
  bool wrote = false;
  size_t last_run = 0;  // lines or records the last write carried
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_.load(std::memory_order_relaxed)) return;
    const size_t waiting = size_ + pending_lines_;
    if (wrote && waiting < kGiveBack && dropped_ == 0) {
      wrote = false;
      if (waiting == 0) drained_.notify_all();
      lingering_ = true;
      nudged_ = false;
      not_empty_.wait_for(lock, last_run >= kBusyRun ? linger_ : quick_linger_, [&] {
        return stop_.load(std::memory_order_relaxed) || closed_ || pressing();
      });
      lingering_ = false;
      continue;
    }
    if (waiting == 0) {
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
      // A burst grows the line buffers to its own size and a swap never shrinks them: an idle
      // filter lets a grown pair go, so that the process does not keep a flood's peak for good.
      if (pending_.capacity() > kIdleLineBytes) std::string().swap(pending_);
      if (batch_.capacity() > kIdleLineBytes) std::string().swap(batch_);
      sleeping_ = true;
      not_empty_.wait(lock, [&] {
        return size_ > 0 || pending_lines_ > 0 || stop_.load(std::memory_order_relaxed);
      });
      sleeping_ = false;
      continue;
    }
    if (line_format_.has_value()) {
      // Swapped, the two buffers take turns: neither is allocated again once grown.
      batch_.swap(pending_);
      taken_lines_ = std::exchange(pending_lines_, 0);
      last_run = taken_lines_;
      writing_ = true;
      lock.unlock();
      writer_->WriteLines(batch_);
      batch_.clear();
      wrote = true;
      lock.lock();
      writing_ = false;
      taken_lines_ = 0;
      continue;
    }
    // The slots [head_, head_ + n) are this thread's until they are given back; loggers only
    // fill slots past them.
    const size_t first = head_;
    const size_t n = std::min({size_, ring_.size() - first, kGiveBack});
    last_run = n;
    writing_ = true;
    lock.unlock();
    size_t done = 0;
    if (!stop_.load(std::memory_order_relaxed)) {
      writer_->LogWriteBatch(std::span<const Record>(ring_.data() + first, n));
      for (size_t i = 0; i < n; ++i) recycle(ring_[first + i]);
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
  // A lingering writer thread takes what waits now instead of after its linger.
  not_empty_.notify_all();
  if (!on_writer_thread) {
    drained_.wait_for(lock, std::chrono::seconds(1), [&] {
      return size_ == 0 && pending_lines_ == 0 && dropped_ == 0 && !writing_;
    });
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
  std::string left_lines;
  int64_t lost = std::exchange(dropped_, 0);
  if (on_writer_thread) {
    // Called from a write on the writer thread: the ring is still that write's to give back.
    lost += static_cast<int64_t>(size_ + pending_lines_);
  } else {
    left_lines.swap(pending_);
    pending_lines_ = 0;
    left.reserve(size_);
    for (; size_ > 0; --size_, head_ = (head_ + 1) % ring_.size()) {
      left.push_back(std::exchange(ring_[head_], Record{}));
    }
  }
  lock.unlock();
  for (const Record& r : left) writer_->LogWrite(r);
  if (!left_lines.empty()) writer_->WriteLines(left_lines);
  if (lost > 0) writer_->LogWrite(droppedRecord(lost));
  writer_->Close();
  if (!on_writer_thread) {
    // A closed filter may outlive its logger's change (log calls can still reach it, and drop
    // what they bring): it keeps nothing it no longer needs.
    lock.lock();
    std::vector<Record>().swap(ring_);
    std::string().swap(batch_);
    writer_.reset();
  }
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
    if (old) retired_.push_back(old);
    publish();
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
    retired_.push_back(old);
    publish();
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
    if (filters_.empty()) return;
    all.swap(filters_);
    for (auto& [name, filter] : all) retired_.push_back(filter);
    publish();
  }
  for (auto& [name, filter] : all) filter->Close();
}

void Logger::Log(Record record) { Take(record); }

void Logger::Take(Record& record) {
  const Snapshot* now = current_.load(std::memory_order_acquire);
  if (now == nullptr) return;
  Filter* last = nullptr;
  for (const auto& [level, filter] : now->filters) {
    if (record.level < level) continue;
    if (last != nullptr) last->Log(record);
    last = filter;
  }
  if (last != nullptr) last->Take(record);
}

std::chrono::system_clock::time_point RecordTime() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

namespace detail {

namespace {
thread_local Record scratch_record;
thread_local fmt::memory_buffer scratch_text;
thread_local bool scratch_in_use = false;
}  // namespace

ScratchRecord::ScratchRecord() {
  if (scratch_in_use) {
    own_ = std::make_unique<Own>();
    record_ = &own_->record;
    text_ = &own_->text;
    return;
  }
  scratch_in_use = true;
  record_ = &scratch_record;
  text_ = &scratch_text;
}

ScratchRecord::~ScratchRecord() {
  if (own_) return;
  // An overgrown buffer (one long line) is let go rather than kept for the thread's life.
  constexpr size_t kKeep = 4096;
  if (scratch_record.message.capacity() > kKeep) std::string().swap(scratch_record.message);
  if (scratch_text.capacity() > kKeep) scratch_text = fmt::memory_buffer();
  scratch_in_use = false;
}

}  // namespace detail

void Logger::publish() {
  auto next = std::make_unique<Snapshot>();
  int min = 100;
  for (auto& [name, filter] : filters_) {
    next->filters.emplace_back(filter->level(), filter.get());
    min = std::min(min, static_cast<int>(filter->level()));
  }
  current_.store(next.get(), std::memory_order_release);
  snapshots_.push_back(std::move(next));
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
