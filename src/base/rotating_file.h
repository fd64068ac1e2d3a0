// Log files that rotate by size, keep a bounded number of timestamped backups and forget
// backups past an age, plus the plain line logger that writes through such a file (or any other
// byte stream).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tollgate::base {

// A write-and-close byte stream.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data`; returns how many bytes were taken.
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual void Close() {}
};

// Creates `dir` and its missing parents with `mode` (before the creation mask).
Status MkdirAll(const std::string& dir, mode_t mode);

struct RotatingFileOptions {
  std::string path;
  int64_t max_megabytes = 0;  // the file rotates before it would pass this; 0: never by size
  int max_backups = 0;        // newest backups kept
  int max_age_days = 0;       // backups older than this are removed; 0: no age limit
  // Wall clock for rotation times, backup ages and the pace of trouble reports.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Where a file that cannot be written (a full disk, say) says so, since its own records are
  // lost: a line when writing starts failing, at most one more per `trouble_interval` while it
  // goes on, and one when writing works again. Standard error when unset.
  std::function<void(std::string_view line)> report_trouble;
  std::chrono::seconds trouble_interval{60};
};

// Appends to `path`; when a write would take the file past its limit, the file is renamed to
// "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>" beside it and a new one is started with the old
// file's mode and owner. Writes are serialised. A write that fails is lost and reported (see
// report_trouble); the next one opens the file afresh, so writing resumes once it can.
class RotatingFile : public ByteWriter {
 public:
  static constexpr int64_t kMegabyte = 1024 * 1024;

  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Result<size_t> Write(std::string_view data) override;
  // Moves the current file (even an empty one) to a backup now and starts a new one.
  Status Rotate();
  void Close() override;

  const std::string& path() const { return options_.path; }
  // The backup name of this file for a rotation at `t`.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  Status writeLocked(std::string_view data);
  Status openExistingOrNew(size_t write_len);
  Status openNew();
  Status rotateLocked();
  void removeOldBackups();
  // The trouble line due after a write, if any; called with mu_ held.
  std::string troubleAfter(const Status& written);

  RotatingFileOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  // Writes lost since writing started failing (0: it works), and since the last report.
  int64_t lost_ = 0;
  int64_t lost_unreported_ = 0;
  std::chrono::system_clock::time_point last_report_{};
};

// A line logger without levels: each call writes one line, optionally after a local
// "yyyy/mm/dd hh:mm:ss " prefix, to its output. The output can be swapped while others log.
class PlainLogger {
 public:
  // With no output, lines go to standard error.
  explicit PlainLogger(bool date_time_prefix, std::shared_ptr<ByteWriter> output = nullptr);

  void SetOutput(std::shared_ptr<ByteWriter> output);
  void SetDateTimePrefix(bool on);
  // Writes `text` as one line, adding the line feed when it is missing.
  void Print(std::string_view text);
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
  bool prefix_;
  std::shared_ptr<ByteWriter> output_;
  std::string line_;  // the line being written, under mu_; kept so that lines cost no allocation
};

// The process's plain logger: messages printed before leveled logging exists, and the output of
// components that only know how to print lines. Start-up routes it into the leveled logger.
PlainLogger& PlainLog();

}  // namespace tollgate::base
