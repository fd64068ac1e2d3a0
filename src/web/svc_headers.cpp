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

std::vector<std::pair<std::string, TemplateValue>> deviceFields(const model::DeviceInfo& d) {
  return {
      {"DeviceID", TemplateValue::Text(d.DeviceID)},
      {"MACAddress", TemplateValue::Text(d.MACAddress)},
      {"UDID", TemplateValue::Text(d.UDID)},
      {"SerialNumber", TemplateValue::Text(d.SerialNumber)},
      {"RegisteredStatus", flag(d.RegisteredStatus)},
      {"CompromisedStatus", TemplateValue::Text(d.CompromisedStatus)},
      {"ComplianceStatus", TemplateValue::Text(d.ComplianceStatus)},
      {"OEMInfo", TemplateValue::Text(d.OEMInfo)},
      {"Model", TemplateValue::Text(d.Model)},
      {"Platform", TemplateValue::Text(d.Platform)},
      {"OS", TemplateValue::Text(d.OS)},
      {"Ownership", TemplateValue::Text(d.Ownership)},
      {"DeviceJSON", TemplateValue::Text(d.DeviceJSON)},
      {"Name", TemplateValue::Text(d.Name)},
      {"Email", TemplateValue::Strings(d.Email)},
      {"Groups", TemplateValue::Strings(d.Groups)},
      {"UserAgent", TemplateValue::Text(d.UserAgent)},
      {"IPAddress", TemplateValue::Text(d.IPAddress)},
      {"Architecture", TemplateValue::Text(d.Architecture)},
      {"Source", TemplateValue::Text(d.Source)},
      {"StavikUUID", TemplateValue::Text(d.StavikUUID)},
      {"DeviceFriendlyName", TemplateValue::Text(d.DeviceFriendlyName)},
      {"LastMDMDataSyncedAt", TemplateValue::Text(std::to_string(d.LastMDMDataSyncedAt))},
      {"MDMPresent", flag(d.MDMPresent)},
      {"IsStagedInstall", flag(d.IsStagedInstall)},
      {"Unregistered", flag(d.Unregistered)},
  };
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
  // The wrapper's own fields come first, so they hide the device's fields of the same name.
  std::vector<std::pair<std::string, TemplateValue>> fields{
      {"DeviceName", TemplateValue::Text(DeviceName)},
      {"EmailList", TemplateValue::Strings(EmailList)},
      {"Email", emailValue(Email)},
      {"JWT", TemplateValue::Text(JWT)},
      {"Name", TemplateValue::Text(Name)},
      {"Domain", TemplateValue::Text(Domain)},
  };
  auto device = deviceFields(DeviceInfo);
  for (auto& f : device) {
    if (f.first == "Name" || f.first == "Email") continue;
    fields.push_back(f);
  }
  fields.emplace_back("DeviceInfo", TemplateValue::Record("model.DeviceInfo", std::move(device)));
  return TemplateValue::Record("web.WrappedDeviceInfo", std::move(fields));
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

void setSvcInfoHeaders(Request& r, const model::DeviceInfo* device, std::string_view id_token,
                       const proxy::L7Conn* conn,
                       const std::map<std::string, std::string>& headers) {
  if (headers.empty()) return;
  applySvcInfoHeaders(r, NewWrappedDeviceInfo(device, id_token, conn), headers);
}

void applySvcInfoHeaders(Request& r, const WrappedDeviceInfo& wrapped,
                         const std::map<std::string, std::string>& headers) {
  const TemplateValue data = wrapped.Value();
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
    log::Info("set header {} for the backend", base::GoQuote(name));
  }
}

}  // namespace tollgate::web
