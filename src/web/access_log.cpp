#include "web/access_log.h"

#include <charconv>
#include <cstring>
#include <chrono>
#include <utility>

#include "base/json.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

// The largest line buffer a thread keeps for the next line; a longer line's is let go.
constexpr size_t kKeptLine = 4096;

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

std::string MarshalL7Log(const l7Log& l) {
  std::string out;
  AppendL7Log(out, l, l.Timestamp);
  return out;
}

void AppendL7Log(std::string& out, const l7Log& l, int64_t timestamp) {
  using base::json::AppendString;
  // In the order the line has always had; every field is a JSON string but the timestamp.
  static constexpr std::pair<std::string_view, std::string l7Log::*> kFields[] = {
      {"{\"protocol\":", &l7Log::Protocol},
      {",\"email\":", &l7Log::Email},
      {",\"device_id\":", &l7Log::DeviceID},
      {",\"service_id\":", &l7Log::ServiceID},
      {",\"service_name\":", &l7Log::ServiceName},
      {",\"query_type\":", &l7Log::QueryType},
      {",\"query_resource\":", &l7Log::QueryResource},
      {",\"oidc_client_id\":", &l7Log::OIDCClientID},
  };
  static constexpr std::string_view kTimestamp = ",\"timestamp\":";
  // A line whose texts need no escapes (the usual one) is written straight into its room, its
  // size known up front; any other goes piece by piece through the JSON writer.
  bool plain = true;
  size_t need = kTimestamp.size() + 21;  // the number and the closing brace
  for (const auto& [key, field] : kFields) {
    const std::string& v = l.*field;
    plain = plain && base::json::IsPlain(v);
    need += key.size() + v.size() + 2;
  }
  if (plain) {
    const size_t at = out.size();
    out.resize_and_overwrite(at + need, [&](char* p, size_t) {
      char* w = p + at;
      auto put = [&w](std::string_view text) {
        std::memcpy(w, text.data(), text.size());
        w += text.size();
      };
      for (const auto& [key, field] : kFields) {
        put(key);
        *w++ = '"';
        put(l.*field);
        *w++ = '"';
      }
      put(kTimestamp);
      w = std::to_chars(w, w + 20, timestamp).ptr;
      *w++ = '}';
      return static_cast<size_t>(w - p);
    });
    return;
  }
  out.reserve(out.size() + need + 64);
  for (const auto& [key, field] : kFields) {
    out += key;
    AppendString(out, l.*field);
  }
  out += kTimestamp;
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, timestamp);
  out.append(digits, static_cast<size_t>(end - digits));
  out += '}';
}

void L7AccessLogger::Write(const l7Log& line) {
  if (!out_) return;
  int64_t timestamp = line.Timestamp;
  if (timestamp == 0) {
    timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }
  // Built in a buffer the thread keeps, its line feed included so that the printer copies it
  // once: every request to a hosted service writes at least one of these lines.
  thread_local std::string text;
  if (text.capacity() > kKeptLine) std::string().swap(text);
  text.clear();
  AppendL7Log(text, line, timestamp);
  text += '\n';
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
  // The filter copies a line out of the record it is given: one record per thread carries them
  // all, its buffer reused.
  thread_local log::Record r;
  if (r.message.capacity() > kKeptLine) std::string().swap(r.message);
  r.level = log::Level::kInfo;
  r.message.assign(line);
  filter_->Take(r);
  return n;
}

void AsyncLineWriter::Close() { filter_->Close(); }

}  // namespace tollgate::web
