// Which backend a proxied connection goes to: the service's backend name (literal, or a template
// over the server name the client asked for and the user's e-mail), checked against the
// service's allow-list or allow patterns and rewritten by its DNS overrides, with the service's
// port; without a backend name, the connection's original destination.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/service.h"

namespace tollgate::proxy {

// The connection fields backend selection reads and writes.
struct BackendConnFields {
  std::string ConnectionID;
  std::string ClientAddr;
  std::string ServerAddress;  // the original destination
  std::string ServiceID;
  // The server name a certificate matched in the client's TLS hello; empty for plain TCP.
  std::string FullServerName;
  // The user's e-mail addresses, when the connection has user facts.
  std::optional<std::vector<std::string>> Emails;

  // Written here.
  std::string ServerBackAddress;
  std::string BackendServerName;  // the backend's TLS server name
  // Replaces every occurrence of the first text by the second in the decision text.
  std::function<void(const std::string&, const std::string&)> ReplaceInDecision;
};

struct NameParts {
  std::string Name;
  std::string Domain;
  std::vector<std::string> Parts;
};

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" and "[v6]:port" ("address X: missing port in address", ...).
base::Result<HostPort> SplitHostPort(const std::string& addr);
// The same split as views into `addr`, for callers that need neither copies nor the reason;
// none where SplitHostPort fails.
struct HostPortView {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPortView> SplitHostPortView(std::string_view addr);

// Splits the requested server name: the first label, the rest, and the labels with the first one
// split again at `delimiter` ("no server name" without one).
base::Result<NameParts> NameDomainParts(const std::string& full_server_name,
                                        const std::string& delimiter);
// Its Name and Domain alone, Parts left empty.
base::Result<NameParts> NameAndDomain(std::string_view full_server_name);

// Sets ServerBackAddress (falling back to ServerAddress on every way out) from the service's
// backend target.
base::Status SetServerBackAddress(BackendConnFields& c, const model::service::Info* svc);

// The backend "host[:port]" of the connection, checked and overridden; sets BackendServerName.
base::Result<std::string> BackendName(BackendConnFields& c, const model::service::Backend* backend);

// Checks `name` against the allow-list (which, when present, replaces the patterns) or the allow
// patterns, then applies the DNS override of its host.
base::Result<std::string> ValidateBackendName(const std::string& connection_id,
                                              const model::service::Backend* backend,
                                              const std::string& name);

base::Status IsBackendWhitelisted(const model::service::Backend& backend, const std::string& host);
base::Status CheckBackendAllowedPatterns(const model::service::Backend* backend,
                                         const std::string& host, const std::string& port);
// Equal texts match; a pattern without "*" matches nothing else (its dots are dots); a wildcard
// or expression must cover the whole host.
bool MatchBackendHostName(const std::string& host, const std::string& pattern);

// The address to dial: ServerBackAddress when set and different from ServerAddress, else
// ServerAddress (logged either way).
std::string ChooseBackend(const BackendConnFields& c);
// "https://<backend>" when the service's backend speaks TLS, else "http://<backend>".
std::string GetBackendURL(const BackendConnFields& c, const model::service::Info* svc);

}  // namespace tollgate::proxy
