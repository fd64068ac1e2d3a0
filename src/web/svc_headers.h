// Request headers a hosted web service asks for (http_settings.headers): templates filled with
// the signed-in user's device information, ID token and the service's name parts, set on the
// request before it is forwarded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotemplate.h"
#include "model/messages.h"
#include "web/server.h"

namespace tollgate::proxy {
class L7Conn;
struct NameParts;
}  // namespace tollgate::proxy

namespace tollgate::web {

// The header data of one request. Templates name the device information's fields directly
// ({{.SerialNumber}}), except where a field below has the same name.
struct WrappedDeviceInfo {
  model::DeviceInfo DeviceInfo;
  std::string DeviceName;              // the device information's Name
  std::vector<std::string> EmailList;  // the device information's Email
  std::vector<std::string> Email;      // printed as its first address; .User and .Domain
  std::string JWT;                     // the sign-on's ID token
  std::string Name;                    // first label of the TLS server name
  std::string Domain;                  // the rest of it

  // What the template engine walks.
  base::TemplateValue Value() const;
};

WrappedDeviceInfo NewWrappedDeviceInfo(const model::DeviceInfo* device, std::string_view id_token,
                                       const proxy::L7Conn* conn);

// The template parsed afresh under the name "template" and executed with the data.
Result<std::string> customHeader(std::string_view text, const base::TemplateValue& data);

// Sets every header of the map from the data (the part of setSvcInfoHeaders after the data).
void applySvcInfoHeaders(Request& r, const WrappedDeviceInfo& data,
                         const std::map<std::string, std::string>& headers);

// A service's header map made ready for setting: made once and shared, for a caller that sets
// the same map request after request.
class SvcHeaderPlan {
 public:
  virtual ~SvcHeaderPlan() = default;
};
std::shared_ptr<const SvcHeaderPlan> PlanSvcInfoHeaders(
    const std::map<std::string, std::string>& headers);

// Fills and sets every header of the map; a header named "host" (any case) replaces the request's
// Host. A template that fails costs only its own header (Warn), which the request then carries
// not at all: the client's header of that name is removed too. Values lose CR, LF and NUL, so no
// claim can add a header or split the request.
void setSvcInfoHeaders(Request& r, const model::DeviceInfo* device, std::string_view id_token,
                       const proxy::L7Conn* conn,
                       const std::map<std::string, std::string>& headers);
// The same with the map's plan.
void setSvcInfoHeaders(Request& r, const model::DeviceInfo* device, std::string_view id_token,
                       const proxy::L7Conn* conn, const SvcHeaderPlan& plan);
// Whether the plan's headers print the parts of the connection's server name; the ID token.
bool SvcHeadersNeedNameParts(const SvcHeaderPlan& plan);
bool SvcHeadersNeedToken(const SvcHeaderPlan& plan);
// The same with the server name's parts (NameAndDomain) given by a caller that keeps them for
// its connection; read only where SvcHeadersNeedNameParts.
void setSvcInfoHeaders(Request& r, const model::DeviceInfo* device, std::string_view id_token,
                       const proxy::NameParts& parts, const SvcHeaderPlan& plan);

// Removes the client's headers of every name of the map but "host": for the roads that set no
// service headers (service accounts, exempted paths, workload certificates), on which a header
// the backend takes for the service's must not carry a client's value.
void DropSvcInfoHeaders(Request& r, const std::map<std::string, std::string>& headers);

// setSvcInfoHeaders for a caller that fills one plan for the same signed-in user request after
// request (a connection's): the values of the compiled headers are kept with what they were
// printed from, and set again as kept while the plan, the device record (held, so the same
// pointer is the same record), the name parts and, where a header prints it, the ID token are
// the same. Every other header is filled as setSvcInfoHeaders fills it.
class SvcHeaderMemo {
 public:
  void Set(Request& r, const std::shared_ptr<const model::DeviceInfo>& device,
           std::string_view id_token, const proxy::NameParts& parts,
           const std::shared_ptr<const SvcHeaderPlan>& plan);

 private:
  bool valid_ = false;
  std::shared_ptr<const SvcHeaderPlan> plan_;
  std::shared_ptr<const model::DeviceInfo> device_;
  std::string token_, name_, domain_;
  std::vector<std::string> values_;  // by the plan's header; empty for one without steps
};

}  // namespace tollgate::web
