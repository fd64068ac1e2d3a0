// The agent's log set-up: the console and main file filters of the global logger, the layer-7
// access log, the DNS resolution and control-state dump loggers, and the routing of the plain
// logger into the leveled one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/settings.h"
#include "base/error.h"
#include "base/log.h"
#include "base/rotating_file.h"

namespace tollgate::agent {

inline constexpr std::string_view kConsoleFormat = "[%T %D %Z] [%L] (%S) %M";
inline constexpr std::string_view kFileFormat = "[%D %T %z] [%L] (%S) %M";
inline constexpr std::string_view kCtrlFormat = "[%T %d] [%L] %M";
inline constexpr int kLogMaxAgeDays = 28;

// $ORWICK_HOST_DIR; when unset or empty it is first set to $HOME + "/.orwick".
std::string HostDir();
// $ORWICK_DIR when set and not empty, else HostDir().
std::string LogDir();

// Every log file of the agent, fixed once when the process starts.
struct LogPaths {
  std::string main_log;  // tollgate.log
  std::string l7_log;    // web_service_accesses.log
  std::string dns_log;   // dns_proxy.log
  std::string ctrl_log;  // ctrl-tollgate.log, beside tollgate.log
  std::string service_tunnel_accesses_log;
  std::string service_tunnel_samples_log;

  static LogPaths InDir(const std::string& dir);
};

// A log writer over a byte stream: leveled records are formatted, raw writes pass unchanged.
class IOWriterLogger : public base::log::Writer, public base::ByteWriter {
 public:
  IOWriterLogger(std::shared_ptr<base::ByteWriter> w, std::string format);

  void LogWrite(const base::log::Record& record) override;
  void LogWriteBatch(std::span<const base::log::Record> records) override;
  std::optional<std::string> LineFormat() const override;
  void WriteLines(std::string_view lines) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Both Close operations close the stream.
  void Close() override;
  // A filter that already holds this writer keeps the line format it read.
  void SetFormat(std::string format);
  void SetOutput(std::shared_ptr<base::ByteWriter> w);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<base::ByteWriter> w_;
  std::string format_;
};

// The plain logger's output once leveled logging is set up: each line becomes an error record
// "standard logger output: <line>" of the global logger.
class StdLogOut : public base::ByteWriter {
 public:
  base::Result<size_t> Write(std::string_view line) override;
};

// Opens (creating with mode 0640) and closes `path`, so that a file that cannot be written is
// found before a writer is built on it.
base::Status TouchLogFile(const std::string& path);

// Builds the console filter and, when file logging is on, the "file" filter and the layer-7
// access log; routes the plain logger into the global logger. Failures are logged, not returned.
// Returns the layer-7 log: its own file's logger, or the process's plain logger when there is no
// file.
std::shared_ptr<base::PlainLogger> setupLogging(bool rotate, const LoggingSettings& settings,
                                                const LogPaths& paths);

// The layer-7 access log: a plain logger without prefix writing lines as they are, through a
// writer thread of their own, to web_service_accesses.log; null when the file cannot be opened.
std::shared_ptr<base::PlainLogger> setupL7Logging(bool rotate, const LoggingSettings& settings,
                                                  const LogPaths& paths);

struct FileLogger {
  std::unique_ptr<base::log::Logger> logger;
  base::Status status;
};

// A logger of its own with the filter "dnsresolution" on dns_proxy.log; without filter when the
// file cannot be opened (the status says why).
FileLogger setupDnsFilelogging(const LogPaths& paths);

// A logger of its own with the filter "ctrlfile" on ctrl-tollgate.log.
FileLogger setupCtrlFilelogging(const LogPaths& paths);

}  // namespace tollgate::agent
