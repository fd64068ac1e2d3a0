#include "web/access_log.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>
#include <utility>

#include "base/json.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

// Hands the filter's runs of finished lines to the output as they are.
class LineRunWriter : public log::Writer {
 public:
  explicit LineRunWriter(std::shared_ptr<base::ByteWriter> out) : out_(std::move(out)) {}

  // Only the filter's own notice of dropped lines comes as a record: it belongs in the main log,
  // not among the JSON lines.
  void LogWrite(const log::Record& record) override {
    log::Warn("web access log: {}", record.message);
  }
  std::optional<std::string> LineFormat() const override { return std::string("%M"); }
  void WriteLines(std::string_view lines) override { (void)out_->Write(lines); }
  void Close() override { out_->Close(); }

 private:
  std::shared_ptr<base::ByteWriter> out_;
};

}  // namespace

void AppendL7Log(std::string& out, const l7Log& l, int64_t timestamp) {
  using base::json::AppendString;
  out.reserve(out.size() + 160 + l.Email.size() + l.DeviceID.size() + l.ServiceID.size() +
              l.ServiceName.size() + l.QueryResource.size() + l.OIDCClientID.size());
  // In the order the line has always had; every field is a JSON string but the timestamp.
  static constexpr std::pair<const char*, std::string l7Log::*> kFields[] = {
      {"{\"protocol\":", &l7Log::Protocol},
      {",\"email\":", &l7Log::Email},
      {",\"device_id\":", &l7Log::DeviceID},
      {",\"service_id\":", &l7Log::ServiceID},
      {",\"service_name\":", &l7Log::ServiceName},
      {",\"query_type\":", &l7Log::QueryType},
      {",\"query_resource\":", &l7Log::QueryResource},
      {",\"oidc_client_id\":", &l7Log::OIDCClientID},
  };
  for (const auto& [key, field] : kFields) {
    out += key;
    AppendString(out, l.*field);
  }
  out += ",\"timestamp\":";
  fmt::format_to(std::back_inserter(out), "{}", timestamp);
  out += '}';
}

std::string MarshalL7Log(const l7Log& l) {
  std::string out;
  AppendL7Log(out, l, l.Timestamp);
  return out;
}

void L7AccessLogger::Write(const l7Log& line) {
  if (!out_) return;
  int64_t timestamp = line.Timestamp;
  if (timestamp == 0) {
    timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }
  // A signed-in request writes two lines: each thread fills the same buffer again.
  thread_local std::string text;
  text.clear();
  AppendL7Log(text, line, timestamp);
  out_->Print(text);
}

void WriteL7Log(L7AccessLogger* logger, const l7Log& line) {
  if (logger != nullptr) logger->Write(line);
}

AsyncLineWriter::AsyncLineWriter(std::shared_ptr<base::ByteWriter> out, size_t capacity)
    : filter_(std::make_unique<log::Filter>(log::Level::kInfo,
                                            std::make_unique<LineRunWriter>(std::move(out)),
                                            capacity, "web access log")) {}

AsyncLineWriter::~AsyncLineWriter() { filter_->Close(); }

base::Result<size_t> AsyncLineWriter::Write(std::string_view line) {
  const size_t n = line.size();
  if (line.ends_with('\n')) line.remove_suffix(1);
  // Take hands back an earlier record's emptied buffer: reused, a line costs no allocation.
  thread_local log::Record r;
  r.level = log::Level::kInfo;
  r.message.assign(line);
  filter_->Take(r);
  return n;
}

void AsyncLineWriter::Close() { filter_->Close(); }

}  // namespace tollgate::web
