/*
 * Appends log records to a file, moves the file aside under a UTC timestamp when it would grow
 * past its limit, and prunes old backups. A write opens the file if no descriptor is held, rotates
 * if needed, then appends; one mutex guards the descriptor, the size and the loss counters. A
 * failed write drops the descriptor, so the next write starts again from what is on disk. The line
 * logger at the end adds an optional local-time prefix and passes each line to an output or to
 * standard error.
 */
#include "base/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <vector>

namespace tollgate::base {

namespace fs = std::filesystem;

namespace {

// Applies only when no earlier file exists; otherwise the new file takes the old one's mode.
constexpr mode_t kNewFileMode = 0640;
constexpr mode_t kDirMode = 0755;

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// "tollgate.log" -> ("tollgate", ".log")
std::pair<std::string, std::string> splitExt(const std::string& base) {
  // A leading dot does not start an extension: ".log" gives (".log", ""), and "a.b.log" gives
  // ("a.b", ".log").
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// Only its length, 23, is used, as a quick test before parsing. It must stay in step with
// BackupName and with the widths and separators in parseStamp.
constexpr std::string_view kStampFormat = "yyyy-mm-ddThh-mm-ss.mmm";

// Reads the rotation time back out of a backup name; false when it is not one of ours.
bool parseStamp(std::string_view stamp, std::chrono::system_clock::time_point& out) {
  if (stamp.size() != kStampFormat.size()) return false;
  int v[7] = {};
  const int width[7] = {4, 2, 2, 2, 2, 2, 3};
  // The character expected after each number; 0 means that nothing follows the milliseconds.
  const char sep[7] = {'-', '-', 'T', '-', '-', '.', 0};
  size_t pos = 0;
  for (int i = 0; i < 7; ++i) {
    for (int k = 0; k < width[i]; ++k) {
      char c = stamp[pos++];
      if (c < '0' || c > '9') return false;
      v[i] = v[i] * 10 + (c - '0');
    }
    if (sep[i] != 0 && stamp[pos++] != sep[i]) return false;
  }
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  // timegm reads the fields as UTC, matching gmtime_r in BackupName, so a stamp gives back the
  // instant it was made from, to the millisecond.
  out = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(v[6]);
  return true;
}

// write may take only part of the data, so the loop continues with the rest. A failure can
// therefore leave the beginning of a record in the file.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status MkdirAll(const std::string& dir, mode_t mode) {
  std::string partial;
  size_t pos = 0;
  // Makes each prefix in turn: "/a/b" tries "/a", then "/a/b". The empty prefix before a leading
  // slash is skipped.
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(errnoError("mkdir", partial, errno));
    }
  }
  // EEXIST is accepted above for anything of that name, so this check tells a directory from a
  // plain file.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(errnoError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("mkdir {}: not a directory", dir);
  return {};
}

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() { Close(); }

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
  fs::path p(options_.path);
  auto [stem, ext] = splitExt(p.filename().string());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string name =
      fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, ext);
  return (p.parent_path() / name).string();
}

Result<size_t> RotatingFile::Write(std::string_view data) {
  Status written;
  std::string trouble;
  {
    std::lock_guard lock(mu_);
    written = writeLocked(data);
    // Worked out under the same lock as the write, so the counters follow the order of the writes.
    trouble = troubleAfter(written);
  }
  // Outside the lock: the report may end up in a logger that writes to this very file.
  if (!trouble.empty()) {
    if (options_.report_trouble) {
      options_.report_trouble(trouble);
    } else {
      (void)writeAll(2, trouble + "\n", "standard error");
    }
  }
  if (!written) return Fail(written.error());
  return data.size();
}

Status RotatingFile::writeLocked(std::string_view data) {
  // The file is opened on the first write, and again after Close or a failure. The record's length
  // goes along so that an existing file that is already too full is rotated at once.
  if (fd_ < 0) {
    if (auto st = openExistingOrNew(data.size()); !st) return st;
  }
  // The limit itself may be reached: with 1 MB, a file of 1048575 bytes takes one more byte, and
  // the byte after that rotates.
  const int64_t max = options_.max_megabytes * kMegabyte;
  // A record larger than the limit still gets written, alone in a fresh file.
  if (max > 0 && size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max) {
    if (auto st = rotateLocked(); !st) return st;
  }
  if (auto st = writeAll(fd_, data, options_.path); !st) {
    // Opened afresh next time: what was written of this record, and whatever has become of the
    // file meanwhile, are looked at again then.
    ::close(fd_);
    fd_ = -1;
    return st;
  }
  size_ += static_cast<int64_t>(data.size());
  return {};
}

// With a 60 s interval, failures at 0, 30, 30 and 61 s give a line at 0 s and one at 61 s saying
// "3 more"; the next success reports 4 lost. An empty result means there is nothing to say.
std::string RotatingFile::troubleAfter(const Status& written) {
  const auto now = options_.now();
  if (written) {
    if (lost_ == 0) return {};
    std::string line = fmt::format("log file {} is written again; {} records were lost",
                                   options_.path, lost_);
    lost_ = lost_unreported_ = 0;
    return line;
  }
  ++lost_;
  ++lost_unreported_;
  if (lost_ == 1) {
    last_report_ = now;
    // The first line already announces this loss, so the count for the next line starts after it.
    lost_unreported_ = 0;
    return fmt::format("cannot write log file {}: {}; its records are lost until it can be "
                       "written again",
                       options_.path, written.error());
  }
  // last_report_ stays put here, so losses that pass in silence add to the count without pushing
  // the next report back.
  if (now - last_report_ < options_.trouble_interval) return {};
  std::string line = fmt::format("log file {} still cannot be written: {}; {} more records lost",
                                 options_.path, written.error(), lost_unreported_);
  last_report_ = now;
  lost_unreported_ = 0;
  return line;
}

// mu_ is not recursive, so code that already holds it calls rotateLocked instead.
Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return rotateLocked();
}

// Not final: a later Write opens the file again.
void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Backups are pruned only once the new file is open. On failure fd_ stays -1 and the next write
  // tries to open again.
  if (auto st = openNew(); !st) return st;
  removeOldBackups();
  return {};
}

Status RotatingFile::openExistingOrNew(size_t write_len) {
  const std::string& path = options_.path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file leads to a new one; other stat errors go back to the caller and leave
    // the disk as it is.
    if (errno == ENOENT) return openNew();
    return Fail(errnoError("stat", path, errno));
  }
  const int64_t max = options_.max_megabytes * kMegabyte;
  if (max > 0 && st.st_size > 0 && st.st_size + static_cast<int64_t>(write_len) > max) {
    return rotateLocked();
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is moved aside by openNew.
  if (fd < 0) return openNew();
  fd_ = fd;
  // Counting from the length on disk makes the limit cover what earlier runs wrote.
  size_ = st.st_size;
  return {};
}

// Expects fd_ to be closed already, since it is overwritten on success. The backup lies in the
// same directory, so the rename does not cross file systems.
Status RotatingFile::openNew() {
  const std::string& path = options_.path;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    if (auto st = MkdirAll(dir.string(), kDirMode); !st) return st;
  }
  mode_t mode = kNewFileMode;
  struct stat old {};
  bool had_old = ::stat(path.c_str(), &old) == 0;
  if (had_old) {
    // Keeps the permission bits and drops the file type.
    mode = old.st_mode & 07777;
    std::string backup = BackupName(options_.now());
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return Fail(errnoError("can't rename log file", path, errno));
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Fail(errnoError("can't open new logfile", path, errno));
  if (had_old) {
    ::fchmod(fd, mode);  // the creation mask may have narrowed it
    (void)!::fchown(fd, old.st_uid, old.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingFile::removeOldBackups() {
  fs::path p(options_.path);
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  auto [stem, ext] = splitExt(p.filename().string());
  const std::string prefix = stem + "-";

  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
    // Prefix and extension could overlap in a short name; without this check the length below
    // would wrap around.
    if (name.size() < prefix.size() + ext.size()) continue;
    std::string_view stamp(name);
    stamp = stamp.substr(prefix.size(), stamp.size() - prefix.size() - ext.size());
    Backup b{entry.path(), {}};
    // "tollgate-notes.log" leaves "notes", which is no stamp, so that file is not counted or
    // removed.
    if (parseStamp(stamp, b.time)) backups.push_back(std::move(b));
  }
  // Newest first, so that the index is the number of newer backups and the count limit becomes a
  // plain comparison. The time comes from the name, not from the file's own dates.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  const auto cutoff = options_.now() - std::chrono::hours(24) * options_.max_age_days;
  for (size_t i = 0; i < backups.size(); ++i) {
    // A negative max_backups turns the count limit off, while 0 removes every backup.
    bool too_many = options_.max_backups >= 0 && i >= static_cast<size_t>(options_.max_backups);
    bool too_old = options_.max_age_days > 0 && backups[i].time < cutoff;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

PlainLogger::PlainLogger(bool date_time_prefix, std::shared_ptr<ByteWriter> output)
    : prefix_(date_time_prefix), output_(std::move(output)) {}

void PlainLogger::SetOutput(std::shared_ptr<ByteWriter> output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void PlainLogger::SetDateTimePrefix(bool on) {
  std::lock_guard lock(mu_);
  prefix_ = on;
}

// The output is called with mu_ held, which keeps lines whole and in order; an output must not
// print to this same logger, or it would wait for itself.
void PlainLogger::Print(std::string_view text) {
  std::lock_guard lock(mu_);
  // A finished line without a prefix goes out as it is: the web access log prints one for every
  // request.
  if (!prefix_ && output_ && text.ends_with('\n')) {
    (void)output_->Write(text);
    return;
  }
  std::string& line = line_;
  // clear() keeps the capacity, which is what lets the next line reuse the buffer.
  line.clear();
  if (prefix_) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  line += text;
  // Empty text without a prefix still gives a line, a blank one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (output_) {
    (void)output_->Write(line);
  } else {
    (void)writeAll(2, line, "standard error");
  }
  // A rare long line does not stay allocated.
  if (line.capacity() > 4096) std::string().swap(line);
}

PlainLogger& PlainLog() {
  // Never deleted, so code that runs during static destruction can still print.
  static PlainLogger* logger = new PlainLogger(/*date_time_prefix=*/true);  // lives to the end
  return *logger;
}

}  // namespace tollgate::base
