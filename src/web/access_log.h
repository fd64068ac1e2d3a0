// The web access log: one JSON line per request to a hosted web service, and one more after a
// sign-on naming the user and device, in web_service_accesses.log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/rotating_file.h"

namespace tollgate::web {

// One line; the keys are written in this order and always present.
struct l7Log {
  std::string Protocol = "http";
  std::string Email;          // the sign-on line's e-mail addresses, joined by ","
  std::string DeviceID;       // the sign-on line's device ID, or "UNKNOWN"
  std::string ServiceID;      // the service's full name
  std::string ServiceName;    // the service document's name
  std::string QueryType;      // the HTTP method as received
  std::string QueryResource;  // the escaped request path, without the query
  std::string OIDCClientID;   // the first line's OIDC client ID, if the service has one
  int64_t Timestamp = 0;      // Unix seconds
};

// The JSON object, with "<", ">", "&", U+2028 and U+2029 escaped so that no line can pass for
// markup, and bytes that are not UTF-8 replaced.
std::string MarshalL7Log(const l7Log& line);
// The same appended to `out`, with `timestamp` in place of the line's.
void AppendL7Log(std::string& out, const l7Log& line, int64_t timestamp);

// The access logger start-up makes once and the front writes each request's lines through: a
// plain line logger (its own rotating file, or the process's standard logger when file logging
// is off).
class L7AccessLogger {
 public:
  explicit L7AccessLogger(std::shared_ptr<base::PlainLogger> out) : out_(std::move(out)) {}
  // One JSON line; with `line.Timestamp` 0 the line says now.
  void Write(const l7Log& line);

 private:
  std::shared_ptr<base::PlainLogger> out_;
};

// Writes the line through the access logger; nothing without one (start-up could not open its
// file).
void WriteL7Log(L7AccessLogger* logger, const l7Log& line);

// The access log file's writer: lines are taken without waiting and written, whole and in order,
// by a thread of their own, so that a busy service never waits for the disk and the lines of
// concurrent requests never mix. When the writer falls `capacity` lines behind, further lines are
// dropped and counted, and the main log says how many once it has caught up.
class AsyncLineWriter : public base::ByteWriter {
 public:
  static constexpr size_t kDefaultCapacity = 16384;

  explicit AsyncLineWriter(std::shared_ptr<base::ByteWriter> out,
                           size_t capacity = kDefaultCapacity);
  ~AsyncLineWriter() override;

  // Takes one line (its line feed is added when missing).
  base::Result<size_t> Write(std::string_view line) override;
  // Writes what is waiting, then closes the output.
  void Close() override;

 private:
  std::unique_ptr<base::log::Filter> filter_;
};

}  // namespace tollgate::web
