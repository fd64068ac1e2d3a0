/*
 * Works out the log paths from the environment and builds the writers behind them. Each file is
 * prepared in the same order: make its directory, touch the file, and only then put a rotating
 * writer on it, so a bad path shows up as an error during set-up. setupLogging installs the
 * console filter first, then the main file, then the layer-7 log through setupL7Logging. The DNS
 * and control loggers are separate Logger objects that hand their status back to the caller.
 */
#include "agent/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/signals.h"
#include "web/access_log.h"

namespace tollgate::agent {

namespace log = base::log;

namespace {

constexpr mode_t kLogDirMode = 0755;

// Unset and empty variables both come back as an empty string, so callers test for one case only.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string dirOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

std::shared_ptr<base::RotatingFile> rotatingFile(const std::string& path, int64_t megabytes,
                                                 int64_t backups) {
  base::RotatingFileOptions o;
  o.path = path;
  o.max_megabytes = megabytes;
  o.max_backups = static_cast<int>(backups);
  o.max_age_days = kLogMaxAgeDays;
  return std::make_shared<base::RotatingFile>(std::move(o));
}

FileLogger ownFileLogger(const std::string& path, const std::string& filter,
                         std::string_view format) {
  // The logger exists before the first step that can fail, so a caller gets a usable object even
  // when the status is an error; it then merely lacks the filter.
  FileLogger out{std::make_unique<log::Logger>(), {}};
  if (auto st = base::MkdirAll(dirOf(path), kLogDirMode); !st) {
    out.status = st;
    return out;
  }
  if (auto st = TouchLogFile(path); !st) {
    out.status = st;
    return out;
  }
  // These files have a fixed limit of 5 megabytes and 2 backups; the size and count in
  // LoggingSettings do not apply to them.
  out.logger->AddFilter(
      filter, log::Level::kInfo,
      std::make_unique<IOWriterLogger>(rotatingFile(path, 5, 2), std::string(format)));
  return out;
}

}  // namespace

std::string HostDir() {
  // The derived path is written back to the environment, so later calls and child processes see
  // the same directory even if HOME changes afterwards.
  std::string dir = envOr("ORWICK_HOST_DIR");
  if (dir.empty()) {
    dir = envOr("HOME") + "/.orwick";
    ::setenv("ORWICK_HOST_DIR", dir.c_str(), 1);
  }
  return dir;
}

std::string LogDir() {
  // With ORWICK_DIR set, HostDir is not called and ORWICK_HOST_DIR stays as it was.
  std::string dir = envOr("ORWICK_DIR");
  return dir.empty() ? HostDir() : dir;
}

LogPaths LogPaths::InDir(const std::string& dir) {
  auto in = [&](std::string_view name) { return (std::filesystem::path(dir) / name).string(); };
  LogPaths p;
  p.main_log = in("tollgate.log");
  p.l7_log = in("web_service_accesses.log");
  p.dns_log = in("dns_proxy.log");
  p.ctrl_log = (std::filesystem::path(p.main_log).parent_path() / "ctrl-tollgate.log").string();
  p.service_tunnel_accesses_log = in("service_tunnel_accesses.log");
  p.service_tunnel_samples_log = in("service_tunnel_samples.log");
  return p;
}

IOWriterLogger::IOWriterLogger(std::shared_ptr<base::ByteWriter> w, std::string format)
    : w_(std::move(w)), format_(std::move(format)) {}

void IOWriterLogger::LogWrite(const log::Record& record) {
  // The lock covers the formatting as well as the write, so SetFormat cannot replace the string
  // while this record is being formatted.
  std::lock_guard lock(mu_);
  (void)w_->Write(log::FormatRecord(format_, record));
}

void IOWriterLogger::LogWriteBatch(std::span<const log::Record> records) {
  // One write for the run: a system call per line is most of a busy log's cost.
  std::string lines;
  // Room for 160 bytes a record, so 10 records reserve 1600; longer lines only make the string
  // grow.
  lines.reserve(records.size() * 160);
  for (const log::Record& r : records) log::AppendRecord(lines, format_, r);
  std::lock_guard lock(mu_);
  (void)w_->Write(lines);
}

std::optional<std::string> IOWriterLogger::LineFormat() const {
  std::lock_guard lock(mu_);
  return format_;
}

// The lines arrive already formatted, so format_ is not applied to them.
void IOWriterLogger::WriteLines(std::string_view lines) {
  std::lock_guard lock(mu_);
  (void)w_->Write(lines);
}

base::Result<size_t> IOWriterLogger::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  return w_->Write(data);
}

void IOWriterLogger::Close() {
  std::lock_guard lock(mu_);
  w_->Close();
}

void IOWriterLogger::SetFormat(std::string format) {
  std::lock_guard lock(mu_);
  format_ = std::move(format);
}

// The former stream is not closed here; only this object's share in it is given up.
void IOWriterLogger::SetOutput(std::shared_ptr<base::ByteWriter> w) {
  std::lock_guard lock(mu_);
  w_ = std::move(w);
}

base::Result<size_t> StdLogOut::Write(std::string_view line) {
  // One newline at most is removed, so "x\n\n" still ends in one. Only the view shrinks; the
  // caller's text is untouched.
  if (line.ends_with('\n')) line.remove_suffix(1);
  log::Error("standard logger output: {}", line);
  return size_t{0};
}

base::Status TouchLogFile(const std::string& path) {
  // Without O_TRUNC an existing log keeps its contents. The mode counts only when the file is
  // created, and the umask can narrow it further.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return base::Fail(std::strerror(errno));
  ::close(fd);
  return {};
}

std::shared_ptr<base::PlainLogger> setupL7Logging(bool rotate, const LoggingSettings& settings,
                                                  const LogPaths& paths) {
  const std::string dir = dirOf(paths.l7_log);
  // The directory has to come first, because O_CREAT makes the file but not its missing parents.
  if (auto st = base::MkdirAll(dir, kLogDirMode); !st) {
    log::Error("failed to create l7 logging directory {}: {}", dir, st.error());
    return nullptr;
  }
  if (auto st = TouchLogFile(paths.l7_log); !st) {
    log::Error("{}: error in opening log file: {}", st.error(), paths.l7_log);
    return nullptr;
  }
  auto file = rotatingFile(paths.l7_log, settings.log_size, settings.log_num);
  if (rotate) {
    // A failed rotation is only logged; set-up goes on with the file as it is.
    if (auto st = file->Rotate(); !st) log::Error("{}", st.error());
  }
  // The lines are written off the requests' threads, whole and in order; a stop signal writes
  // what still waits before the process ends.
  auto writer = std::make_shared<web::AsyncLineWriter>(file);
  // The handler holds a weak pointer so that it does not keep the writer alive: releasing the last
  // logger can still destroy the writer, and a later stop signal then finds nothing to close.
  AtStopSignal([weak = std::weak_ptr<web::AsyncLineWriter>(writer)] {
    if (auto w = weak.lock()) w->Close();
  });
  return std::make_shared<base::PlainLogger>(/*date_time_prefix=*/false, writer);
}

std::shared_ptr<base::PlainLogger> setupLogging(bool rotate, const LoggingSettings& settings,
                                                const LogPaths& paths) {
  const log::Level file_level = log::ParseLevel(settings.file_log_level);
  const log::Level console_level = log::ParseLevel(settings.console_log_level);
  // The process's own plain logger lives for the whole process; this handle never frees it.
  std::shared_ptr<base::PlainLogger> l7(&base::PlainLog(), [](base::PlainLogger*) {});

  // Added before the file steps, so that their errors can reach the console.
  log::Global().AddFilter("stdout", console_level,
                          std::make_unique<log::ConsoleWriter>(std::string(kConsoleFormat),
                                                               /*colour=*/true));
  if (settings.file_log) {
    const std::string dir = dirOf(paths.main_log);
    if (auto st = base::MkdirAll(dir, kLogDirMode); !st) {
      log::Error("failed to create logging directory {}: {}", dir, st.error());
      return l7;
    }
    if (auto st = TouchLogFile(paths.main_log); !st) {
      log::Error("{}: error in opening log file: {}", st.error(), paths.main_log);
      return l7;
    }
    auto file = rotatingFile(paths.main_log, settings.log_size, settings.log_num);
    if (rotate) {
      if (auto st = file->Rotate(); !st) log::Error("{}", st.error());
    }
    log::Global().AddFilter("file", file_level,
                            std::make_unique<IOWriterLogger>(file, std::string(kFileFormat)));
    // A null result leaves the process's plain logger in l7, so the caller still gets something to
    // write to.
    if (auto own = setupL7Logging(rotate, settings, paths)) l7 = std::move(own);
  }
  base::PlainLog().SetOutput(std::make_shared<StdLogOut>());
  return l7;
}

FileLogger setupDnsFilelogging(const LogPaths& paths) {
  return ownFileLogger(paths.dns_log, "dnsresolution", kFileFormat);
}

// kCtrlFormat has no %S, so these lines carry no source position, unlike those of the DNS log.
FileLogger setupCtrlFilelogging(const LogPaths& paths) {
  return ownFileLogger(paths.ctrl_log, "ctrlfile", kCtrlFormat);
}

}  // namespace tollgate::agent
