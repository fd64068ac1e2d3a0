#include "base/health.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tollgate::base::health {

Time InLocalZone(const Time& t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return t.UTC();
  if (local.tm_gmtoff == 0 && local.tm_zone != nullptr &&
      std::string_view(local.tm_zone) == "UTC") {
    return t.UTC();
  }
  return t.In(static_cast<int32_t>(local.tm_gmtoff));
}

namespace {

// Insignificant white space removed; numbers and key order stay exactly as written.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      out += ch;
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
      out += ch;
    } else if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
      out += ch;
    }
  }
  return out;
}

// Info is spliced in as it stands, so text that is not JSON must be caught here rather than
// produce a broken reply.
Result<std::string> marshal(const Component& c) {
  std::string info = c.Info.text.empty() ? "null" : c.Info.text;
  if (!nlohmann::json::accept(info)) {
    return Fail("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
  }
  std::string out = "{\"status\":";
  json::AppendString(out, c.Status);
  out += ",\"timestamp\":\"";
  out += InLocalZone(c.Timestamp).RFC3339Nano();
  out += "\",\"info\":";
  out += compact(info);
  out += '}';
  return out;
}

}  // namespace

std::string Component::String() const {
  auto text = marshal(*this);
  if (!text) return "unable to parse component: " + text.error().message();
  return *text;
}

std::string Component::JSON() const {
  auto text = marshal(*this);
  return text ? *text : std::string();
}

}  // namespace tollgate::base::health
