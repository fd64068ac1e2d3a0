#include "web/svc_headers.h"

#include <fmt/format.h>

#include <shared_mutex>
#include <unordered_map>

#include "base/gofmt.h"
#include "base/log.h"
#include "proxy/l7_conn.h"

namespace tollgate::web {

namespace log = base::log;
using base::TemplateValue;

namespace {

TemplateValue flag(bool b) { return TemplateValue::Text(b ? "true" : "false"); }

TemplateValue emailValue(const std::vector<std::string>& list) {
  const std::string first = list.empty() ? "" : list.front();
  const size_t at = first.find('@');
  std::string user = first.substr(0, at);
  std::string domain;
  if (at != std::string::npos) {
    const std::string rest = first.substr(at + 1);
    domain = rest.substr(0, rest.find('@'));
  }
  return TemplateValue::Record("web.Email",
                               {{"String", TemplateValue::Text(first)},
                                {"User", TemplateValue::Text(std::move(user))},
                                {"Domain", TemplateValue::Text(std::move(domain))}},
                               first);
}

using Fields = std::vector<std::pair<std::string, TemplateValue>>;

TemplateValue text(const std::string& s) { return TemplateValue::Text(s); }

struct DeviceField {
  const char* name;
  TemplateValue (*get)(const model::DeviceInfo&);
};
// Name and Email are left out: the header data's own fields of those names hide them.
constexpr DeviceField kDeviceFields[] = {
    {"DeviceID", [](const model::DeviceInfo& d) { return text(d.DeviceID); }},
    {"MACAddress", [](const model::DeviceInfo& d) { return text(d.MACAddress); }},
    {"UDID", [](const model::DeviceInfo& d) { return text(d.UDID); }},
    {"SerialNumber", [](const model::DeviceInfo& d) { return text(d.SerialNumber); }},
    {"RegisteredStatus", [](const model::DeviceInfo& d) { return flag(d.RegisteredStatus); }},
    {"CompromisedStatus", [](const model::DeviceInfo& d) { return text(d.CompromisedStatus); }},
    {"ComplianceStatus", [](const model::DeviceInfo& d) { return text(d.ComplianceStatus); }},
    {"OEMInfo", [](const model::DeviceInfo& d) { return text(d.OEMInfo); }},
    {"Model", [](const model::DeviceInfo& d) { return text(d.Model); }},
    {"Platform", [](const model::DeviceInfo& d) { return text(d.Platform); }},
    {"OS", [](const model::DeviceInfo& d) { return text(d.OS); }},
    {"Ownership", [](const model::DeviceInfo& d) { return text(d.Ownership); }},
    {"DeviceJSON", [](const model::DeviceInfo& d) { return text(d.DeviceJSON); }},
    {"Groups", [](const model::DeviceInfo& d) { return TemplateValue::Strings(d.Groups); }},
    {"UserAgent", [](const model::DeviceInfo& d) { return text(d.UserAgent); }},
    {"IPAddress", [](const model::DeviceInfo& d) { return text(d.IPAddress); }},
    {"Architecture", [](const model::DeviceInfo& d) { return text(d.Architecture); }},
    {"Source", [](const model::DeviceInfo& d) { return text(d.Source); }},
    {"StavikUUID", [](const model::DeviceInfo& d) { return text(d.StavikUUID); }},
    {"DeviceFriendlyName", [](const model::DeviceInfo& d) { return text(d.DeviceFriendlyName); }},
    {"LastMDMDataSyncedAt",
     [](const model::DeviceInfo& d) { return text(std::to_string(d.LastMDMDataSyncedAt)); }},
    {"MDMPresent", [](const model::DeviceInfo& d) { return flag(d.MDMPresent); }},
    {"IsStagedInstall", [](const model::DeviceInfo& d) { return flag(d.IsStagedInstall); }},
    {"Unregistered", [](const model::DeviceInfo& d) { return flag(d.Unregistered); }},
};

// The header data. With `used` (the templates' texts), only the fields whose names occur in them
// are made: a name a template cannot mention cannot be looked up, and making the others for
// every request of every signed-in user is most of the work.
TemplateValue headerData(const model::DeviceInfo& device, const std::string& device_name,
                         const std::vector<std::string>& emails, std::string_view jwt,
                         std::string_view name, std::string_view domain,
                         std::optional<std::string_view> used) {
  auto wanted = [&](std::string_view field) {
    return !used || used->find(field) != std::string_view::npos;
  };
  Fields fields;
  if (wanted("DeviceName")) fields.emplace_back("DeviceName", text(device_name));
  if (wanted("EmailList")) fields.emplace_back("EmailList", TemplateValue::Strings(emails));
  if (wanted("Email")) fields.emplace_back("Email", emailValue(emails));
  if (wanted("JWT")) fields.emplace_back("JWT", TemplateValue::Text(std::string(jwt)));
  if (wanted("Name")) fields.emplace_back("Name", TemplateValue::Text(std::string(name)));
  if (wanted("Domain")) fields.emplace_back("Domain", TemplateValue::Text(std::string(domain)));
  for (const auto& f : kDeviceFields) {
    if (wanted(f.name)) fields.emplace_back(f.name, f.get(device));
  }
  return TemplateValue::Record("web.WrappedDeviceInfo", std::move(fields));
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The canonical form of a header name: the first letter and every letter after "-" in upper
// case, the others in lower case. A name that is not a token is returned as it is.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!tokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

TemplateValue WrappedDeviceInfo::Value() const {
  return headerData(DeviceInfo, DeviceName, Email, JWT, Name, Domain, std::nullopt);
}

WrappedDeviceInfo NewWrappedDeviceInfo(const model::DeviceInfo* device, std::string_view id_token,
                                       const proxy::L7Conn* conn) {
  WrappedDeviceInfo w;
  if (device) {
    w.DeviceInfo = *device;
    w.DeviceName = device->Name;
    w.EmailList = device->Email;
    w.Email = device->Email;
  }
  w.JWT = std::string(id_token);
  if (conn) {
    if (auto parts = conn->NameDomainParts(""); parts) {
      w.Name = parts->Name;
      w.Domain = parts->Domain;
    }
  }
  return w;
}

namespace {

// Parsed templates by their text. Services keep the same few templates, and every request of a
// signed-in user fills them: parsing once saves that work on the busiest road. A parsed template
// is immutable, so readers share it; the map is dropped whole when it grows past its bound.
Result<base::Template> parsedTemplate(std::string_view text) {
  static constexpr size_t kMaxTemplates = 1024;
  static std::shared_mutex mu;
  static std::unordered_map<std::string, base::Template> parsed;
  {
    std::shared_lock lock(mu);
    if (auto it = parsed.find(std::string(text)); it != parsed.end()) return it->second;
  }
  auto t = base::Template::Parse("template", text);
  if (!t) return t;
  std::unique_lock lock(mu);
  if (parsed.size() >= kMaxTemplates) parsed.clear();
  parsed.emplace(std::string(text), *t);
  return t;
}

}  // namespace

Result<std::string> customHeader(std::string_view text, const TemplateValue& data) {
  auto t = parsedTemplate(text);
  if (!t) return std::unexpected(t.error());
  return t->Execute(data);
}

namespace {

void applyHeaders(Request& r, const TemplateValue& data,
                  const std::map<std::string, std::string>& headers) {
  std::string set;
  for (const auto& [name, text] : headers) {
    if (!validName(name)) {
      log::Warn("failed to set header {}: not a valid header name", base::GoQuote(name));
      continue;
    }
    auto value = customHeader(text, data);
    if (!value) {
      log::Warn("failed to set header {}: {}", base::GoQuote(name), value.error().message());
      continue;
    }
    for (char& c : *value) {
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    if (lower(name) == "host") {
      r.Header().set(http::field::host, *value);
    } else {
      r.Header().set(canonicalName(name), *value);
    }
    if (!set.empty()) set += ", ";
    set += base::GoQuote(name);
  }
  // Names only: a value may hold the ID token.
  if (!set.empty()) log::Info("set headers {} for the backend", set);
}

}  // namespace

void setSvcInfoHeaders(Request& r, const model::DeviceInfo* device, std::string_view id_token,
                       const proxy::L7Conn* conn,
                       const std::map<std::string, std::string>& headers) {
  if (headers.empty()) return;
  static const model::DeviceInfo kNone;
  const model::DeviceInfo& d = device ? *device : kNone;
  proxy::NameParts parts;
  if (conn) {
    if (auto p = conn->NameDomainParts(""); p) parts = std::move(*p);
  }
  std::string used;
  for (const auto& [name, text] : headers) used += text;
  applyHeaders(r, headerData(d, d.Name, d.Email, id_token, parts.Name, parts.Domain, used),
               headers);
}

void applySvcInfoHeaders(Request& r, const WrappedDeviceInfo& wrapped,
                         const std::map<std::string, std::string>& headers) {
  applyHeaders(r, wrapped.Value(), headers);
}

}  // namespace tollgate::web
