#include "web/svc_headers.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <memory>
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

// The header data's own fields, then the device information's, in the order of the bits of a
// field mask.
constexpr const char* kOwnFields[] = {"DeviceName", "EmailList", "Email", "JWT", "Name", "Domain"};
constexpr size_t kOwnCount = std::size(kOwnFields);
static_assert(kOwnCount + std::size(kDeviceFields) <= 64);
using FieldMask = uint64_t;
constexpr FieldMask kAllFields = ~FieldMask{0};
constexpr FieldMask bit(size_t i) { return FieldMask{1} << i; }
constexpr FieldMask kNameOrDomain = bit(4) | bit(5);

// The fields whose names occur in `used` (the templates' texts): a name a template cannot
// mention cannot be looked up, and making the others for every request of every signed-in user
// is most of the work.
FieldMask fieldsNamedIn(std::string_view used) {
  FieldMask m = 0;
  for (size_t i = 0; i < kOwnCount; ++i) {
    if (used.find(kOwnFields[i]) != std::string_view::npos) m |= bit(i);
  }
  for (size_t i = 0; i < std::size(kDeviceFields); ++i) {
    if (used.find(kDeviceFields[i].name) != std::string_view::npos) m |= bit(kOwnCount + i);
  }
  return m;
}

// The header data, with only the fields of `wanted`.
TemplateValue headerData(const model::DeviceInfo& device, const std::string& device_name,
                         const std::vector<std::string>& emails, std::string_view jwt,
                         std::string_view name, std::string_view domain, FieldMask wanted) {
  Fields fields;
  if (wanted & bit(0)) fields.emplace_back("DeviceName", text(device_name));
  if (wanted & bit(1)) fields.emplace_back("EmailList", TemplateValue::Strings(emails));
  if (wanted & bit(2)) fields.emplace_back("Email", emailValue(emails));
  if (wanted & bit(3)) fields.emplace_back("JWT", TemplateValue::Text(std::string(jwt)));
  if (wanted & bit(4)) fields.emplace_back("Name", TemplateValue::Text(std::string(name)));
  if (wanted & bit(5)) fields.emplace_back("Domain", TemplateValue::Text(std::string(domain)));
  for (size_t i = 0; i < std::size(kDeviceFields); ++i) {
    if (wanted & bit(kOwnCount + i)) {
      fields.emplace_back(kDeviceFields[i].name, kDeviceFields[i].get(device));
    }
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

std::string_view trimNameBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name a client's header of the service's one carries; empty for "host", which names the
// request's target rather than the user and stays as the client sent it.
std::string clientHeaderName(std::string_view name) {
  const std::string_view trimmed = trimNameBlanks(name);
  if (lower(trimmed) == "host") return {};
  return std::string(trimmed);
}

}  // namespace

TemplateValue WrappedDeviceInfo::Value() const {
  return headerData(DeviceInfo, DeviceName, Email, JWT, Name, Domain, kAllFields);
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

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Parsed templates by their text. Services keep the same few templates, and every request of a
// signed-in user fills them: parsing once saves that work on the busiest road. A parsed template
// is immutable, so readers share it; the map is dropped whole when it grows past its bound.
Result<base::Template> parsedTemplate(std::string_view text) {
  static constexpr size_t kMaxTemplates = 1024;
  static std::shared_mutex mu;
  static std::unordered_map<std::string, base::Template, TextHash, std::equal_to<>> parsed;
  {
    std::shared_lock lock(mu);
    if (auto it = parsed.find(text); it != parsed.end()) return it->second;
  }
  auto t = base::Template::Parse("template", text);
  if (!t) return t;
  std::unique_lock lock(mu);
  if (parsed.size() >= kMaxTemplates) parsed.clear();
  parsed.emplace(std::string(text), *t);
  return t;
}

// What a compiled header prints from: the request's data as the road holds it.
struct HeaderSource {
  const model::DeviceInfo& device;
  std::string_view jwt;
  std::string_view name;
  std::string_view domain;
};

std::string_view firstEmail(const model::DeviceInfo& d) {
  return d.Email.empty() ? std::string_view() : std::string_view(d.Email.front());
}

void printStrings(const std::vector<std::string>& list, std::string& out) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  out += ']';
}

// One step of a compiled header: literal text, one of the header data's own fields, or a field
// of the device information.
struct Step {
  enum class Kind {
    kText,
    kDeviceName,
    kEmail,
    kEmailUser,
    kEmailDomain,
    kEmailList,
    kJWT,
    kName,
    kDomain,
    kDevice
  };
  Kind kind = Kind::kText;
  std::string text;
  const DeviceField* device = nullptr;
};

Step fieldStep(Step::Kind kind, const DeviceField* device = nullptr) {
  Step s;
  s.kind = kind;
  s.device = device;
  return s;
}

// The step that prints a field chain as the template engine prints it from the header data;
// none for a chain the engine would refuse or that names something else.
std::optional<Step> stepOf(const std::vector<std::string>& chain) {
  using K = Step::Kind;
  if (chain.size() == 2 && chain[0] == "Email") {
    if (chain[1] == "String") return fieldStep(K::kEmail);
    if (chain[1] == "User") return fieldStep(K::kEmailUser);
    if (chain[1] == "Domain") return fieldStep(K::kEmailDomain);
    return std::nullopt;
  }
  if (chain.size() != 1) return std::nullopt;
  const std::string& f = chain[0];
  if (f == "DeviceName") return fieldStep(K::kDeviceName);
  if (f == "Email") return fieldStep(K::kEmail);
  if (f == "EmailList") return fieldStep(K::kEmailList);
  if (f == "JWT") return fieldStep(K::kJWT);
  if (f == "Name") return fieldStep(K::kName);
  if (f == "Domain") return fieldStep(K::kDomain);
  for (const DeviceField& d : kDeviceFields) {
    if (f == d.name) return fieldStep(K::kDevice, &d);
  }
  return std::nullopt;
}

void print(const Step& step, const HeaderSource& src, std::string& out) {
  using K = Step::Kind;
  switch (step.kind) {
    case K::kText:
      out += step.text;
      return;
    case K::kDeviceName:
      out += src.device.Name;
      return;
    case K::kEmail:
      out += firstEmail(src.device);
      return;
    case K::kEmailUser: {
      const std::string_view first = firstEmail(src.device);
      out += first.substr(0, first.find('@'));
      return;
    }
    case K::kEmailDomain: {
      const std::string_view first = firstEmail(src.device);
      if (const size_t at = first.find('@'); at != std::string_view::npos) {
        const std::string_view rest = first.substr(at + 1);
        out += rest.substr(0, rest.find('@'));
      }
      return;
    }
    case K::kEmailList:
      printStrings(src.device.Email, out);
      return;
    case K::kJWT:
      out += src.jwt;
      return;
    case K::kName:
      out += src.name;
      return;
    case K::kDomain:
      out += src.domain;
      return;
    case K::kDevice:
      out += step.device->get(src.device).Print();
      return;
  }
}

// One header of a service's map, with everything about it that does not depend on the request.
struct PlannedHeader {
  std::string quoted;     // the name as log lines show it
  std::string canonical;  // the name as it is set
  // The client's header of this name is removed whatever comes of the template: one that fails
  // must not let the client's value through as the service's.
  std::string clientName;
  http::field field = http::field::unknown;  // the canonical name's, found once
  bool valid = false;
  bool host = false;
  Result<base::Template> parsed = base::Fail("");  // or why the text does not parse
  // The template compiled to steps when every chain in it is one the header data has; such a
  // header never fails and needs no template data.
  std::optional<std::vector<Step>> steps;
};

// A service's header map made ready once: the same map comes with every request of every user
// of the service.
struct HeaderPlan : SvcHeaderPlan {
  std::map<std::string, std::string> source;
  std::vector<PlannedHeader> headers;
  // The fields the headers without steps may look up; none: no template data is made.
  FieldMask fields = 0;
  bool needsParts = false;  // some header prints the server name's parts
  bool needsToken = false;  // some header prints the ID token
  // The log line's list when every header that parsed is set.
  std::string setNames;
};

std::optional<std::vector<Step>> compile(const base::Template& t) {
  auto pieces = t.Pieces();
  if (!pieces) return std::nullopt;
  std::vector<Step> steps;
  for (auto& p : *pieces) {
    if (p.chain.empty()) {
      Step text;
      text.text = std::move(p.text);
      steps.push_back(std::move(text));
      continue;
    }
    auto step = stepOf(p.chain);
    if (!step) return std::nullopt;
    steps.push_back(std::move(*step));
  }
  return steps;
}

std::shared_ptr<const HeaderPlan> makePlan(const std::map<std::string, std::string>& headers) {
  auto plan = std::make_shared<HeaderPlan>();
  plan->source = headers;
  std::string used;
  for (const auto& [name, text] : headers) {
    PlannedHeader h;
    h.quoted = base::GoQuote(name);
    h.canonical = canonicalName(name);
    h.field = http::string_to_field(h.canonical);
    h.valid = validName(name);
    h.host = lower(name) == "host";
    h.clientName = clientHeaderName(name);
    if (h.valid) h.parsed = parsedTemplate(text);
    if (h.valid && h.parsed) h.steps = compile(*h.parsed);
    if (h.steps) {
      for (const Step& s : *h.steps) {
        plan->needsParts |= s.kind == Step::Kind::kName || s.kind == Step::Kind::kDomain;
        plan->needsToken |= s.kind == Step::Kind::kJWT;
      }
    } else {
      used += text;
    }
    if (h.valid && h.parsed) {
      if (!plan->setNames.empty()) plan->setNames += ", ";
      plan->setNames += h.quoted;
    }
    plan->headers.push_back(std::move(h));
  }
  plan->fields = fieldsNamedIn(used);
  plan->needsParts |= (plan->fields & kNameOrDomain) != 0;
  plan->needsToken |= (plan->fields & bit(3)) != 0;
  return plan;
}

// The plan of a header map. Each io thread keeps the plans of the maps it met lately, found by
// content, so that no lock or shared counter is touched on the request's road.
std::shared_ptr<const HeaderPlan> planOf(const std::map<std::string, std::string>& headers) {
  static constexpr size_t kPlansPerThread = 16;
  thread_local std::vector<std::shared_ptr<const HeaderPlan>> plans;
  for (const auto& p : plans) {
    if (p->source == headers) return p;
  }
  if (plans.size() >= kPlansPerThread) plans.erase(plans.begin());
  plans.push_back(makePlan(headers));
  return plans.back();
}

// No claim can add a header or split the request.
void scrub(std::string& value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
}

// `data` makes the template data, once, for the first header without steps. With `kept`, the
// values of the headers with steps are taken from it (`reuse`) or kept there as printed.
template <class MakeData>
void applyPlan(Request& r, const HeaderSource& src, MakeData&& data, const HeaderPlan& plan,
               std::vector<std::string>* kept = nullptr, bool reuse = false) {
  std::optional<TemplateValue> made;
  std::string value;
  if (kept != nullptr && !reuse) kept->assign(plan.headers.size(), std::string());
  // Built only once a header that parsed fails; until then the plan's list holds.
  std::string set;
  bool failed = false;
  auto& fields = r.Header();
  for (size_t i = 0; i < plan.headers.size(); ++i) {
    const PlannedHeader& h = plan.headers[i];
    if (!h.valid) {
      log::Warn("failed to set header {}: not a valid header name", h.quoted);
      if (!h.clientName.empty()) fields.erase(h.clientName);
      continue;
    }
    if (!h.parsed) {
      log::Warn("failed to set header {}: {}", h.quoted, h.parsed.error().message());
      if (!h.clientName.empty()) fields.erase(h.clientName);
      continue;
    }
    value.clear();
    std::string_view out;
    if (h.steps && kept != nullptr && reuse) {
      out = (*kept)[i];
    } else if (h.steps) {
      for (const Step& s : *h.steps) print(s, src, value);
      scrub(value);
      if (kept != nullptr) (*kept)[i] = value;
      out = value;
    } else {
      if (!made) made = data();
      auto v = h.parsed->Execute(*made);
      if (!v) {
        log::Warn("failed to set header {}: {}", h.quoted, v.error().message());
        if (!h.clientName.empty()) fields.erase(h.clientName);
        if (!failed) {
          failed = true;
          for (size_t j = 0; j < i; ++j) {
            const PlannedHeader& e = plan.headers[j];
            if (!e.valid || !e.parsed) continue;
            if (!set.empty()) set += ", ";
            set += e.quoted;
          }
        }
        continue;
      }
      value = std::move(*v);
      scrub(value);
      out = value;
    }
    if (h.host) {
      fields.set(http::field::host, out);
    } else {
      // As set() by name, without looking the name up again.
      fields.erase(h.canonical);
      fields.insert(h.field, h.canonical, out);
    }
    if (failed) {
      if (!set.empty()) set += ", ";
      set += h.quoted;
    }
  }
  // Names only: a value may hold the ID token.
  const std::string& names = failed ? set : plan.setNames;
  if (!names.empty()) log::Info("set headers {} for the backend", names);
}

// The plan's headers from the request's data.
void fillPlan(Request& r, const model::DeviceInfo* device, std::string_view id_token,
              const proxy::NameParts& parts, const HeaderPlan& plan, std::vector<std::string>* kept,
              bool reuse) {
  static const model::DeviceInfo kNone;
  const model::DeviceInfo& d = device ? *device : kNone;
  const HeaderSource src{d, id_token, parts.Name, parts.Domain};
  applyPlan(
      r, src,
      [&] {
        return headerData(d, d.Name, d.Email, id_token, parts.Name, parts.Domain, plan.fields);
      },
      plan, kept, reuse);
}

}  // namespace

Result<std::string> customHeader(std::string_view text, const TemplateValue& data) {
  auto t = parsedTemplate(text);
  if (!t) return std::unexpected(t.error());
  return t->Execute(data);
}

std::shared_ptr<const SvcHeaderPlan> PlanSvcInfoHeaders(
    const std::map<std::string, std::string>& headers) {
  return planOf(headers);
}

void setSvcInfoHeaders(Request& r, const model::DeviceInfo* device, std::string_view id_token,
                       const proxy::L7Conn* conn,
                       const std::map<std::string, std::string>& headers) {
  if (headers.empty()) return;
  setSvcInfoHeaders(r, device, id_token, conn, *planOf(headers));
}

void setSvcInfoHeaders(Request& r, const model::DeviceInfo* device, std::string_view id_token,
                       const proxy::L7Conn* conn, const SvcHeaderPlan& planned) {
  proxy::NameParts parts;
  if (conn && SvcHeadersNeedNameParts(planned)) {
    if (auto p = conn->NameAndDomain(); p) parts = std::move(*p);
  }
  setSvcInfoHeaders(r, device, id_token, parts, planned);
}

bool SvcHeadersNeedNameParts(const SvcHeaderPlan& planned) {
  return static_cast<const HeaderPlan*>(&planned)->needsParts;
}

bool SvcHeadersNeedToken(const SvcHeaderPlan& planned) {
  return static_cast<const HeaderPlan*>(&planned)->needsToken;
}

void setSvcInfoHeaders(Request& r, const model::DeviceInfo* device, std::string_view id_token,
                       const proxy::NameParts& parts, const SvcHeaderPlan& planned) {
  const auto* plan = static_cast<const HeaderPlan*>(&planned);
  if (plan->headers.empty()) return;
  fillPlan(r, device, id_token, parts, *plan, nullptr, false);
}

void SvcHeaderMemo::Set(Request& r, const std::shared_ptr<const model::DeviceInfo>& device,
                        std::string_view id_token, const proxy::NameParts& parts,
                        const std::shared_ptr<const SvcHeaderPlan>& planned) {
  const auto* plan = static_cast<const HeaderPlan*>(planned.get());
  if (plan->headers.empty()) return;
  const bool reuse = valid_ && plan_ == planned && device_ == device && name_ == parts.Name &&
                     domain_ == parts.Domain && (!plan->needsToken || token_ == id_token);
  if (!reuse) valid_ = false;
  fillPlan(r, device.get(), id_token, parts, *plan, &values_, reuse);
  if (reuse) return;
  plan_ = planned;
  device_ = device;
  name_ = parts.Name;
  domain_ = parts.Domain;
  if (plan->needsToken) {
    token_.assign(id_token);
  } else {
    token_.clear();
  }
  valid_ = true;
}

void DropSvcInfoHeaders(Request& r, const std::map<std::string, std::string>& headers) {
  auto& fields = r.Header();
  for (const auto& [name, text] : headers) {
    if (const std::string client = clientHeaderName(name); !client.empty()) fields.erase(client);
  }
}

void applySvcInfoHeaders(Request& r, const WrappedDeviceInfo& wrapped,
                         const std::map<std::string, std::string>& headers) {
  // The wrapped data's own copies of the device's name and addresses are what it prints.
  model::DeviceInfo d = wrapped.DeviceInfo;
  d.Name = wrapped.DeviceName;
  d.Email = wrapped.Email;
  const HeaderSource src{d, wrapped.JWT, wrapped.Name, wrapped.Domain};
  applyPlan(
      r, src, [&] { return wrapped.Value(); }, *planOf(headers));
}

}  // namespace tollgate::web
