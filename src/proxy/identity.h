// Who a client with a verified certificate is, and which roles it holds: role names come from
// its service-account URIs and its DNS names ("admin", "3.admin"), and an end user's login
// certificate carries its sign-on claims as one DNS name beginning "claims.".
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/messages.h"

namespace tollgate::proxy {

// The client's identity as the decision and the access events read it.
struct ClientIdentity {
  std::vector<model::NameVersionIDInfo> ClientRoles;
  std::set<std::string> ClientRoleMap;
  std::string ClientCN;
  std::string ClientName;  // first organisational unit
  std::string ClientHost;  // second organisational unit
  std::shared_ptr<model::UserDeviceInfo> UserDeviceInfo;
  std::shared_ptr<model::DeviceInfo> DeviceInfo;
};

// Roles and device facts derived from a login certificate's claims text.
struct ClaimsRoles {
  std::vector<model::NameVersionIDInfo> roles;
  std::shared_ptr<model::DeviceInfo> device;  // null without device facts
};

// Where role names and claims come from. Either may be empty: no service-account roles, or no
// roles from claims.
struct RoleSources {
  std::function<std::vector<std::string>(const std::string& uri)> rolesFromServiceAccount;
  std::function<base::Result<ClaimsRoles>(const std::string& claims)> rolesFromClaims;
};

// The roles one candidate text stands for, appended to `out`. A "claims." text goes to
// sources.rolesFromClaims and may set the identity's device records.
void classifyRoleCandidate(const std::string& connection_id, const std::string& text,
                           const RoleSources& sources, ClientIdentity& id);

// Fills `id` from the client's leaf certificate: roles (appended to those it has), the role-name
// set and the subject's CN and first two organisational units.
void PopulateClientRoles(const std::string& connection_id, const std::string& client_addr,
                         const std::string& server_addr, X509* cert, const RoleSources& sources,
                         ClientIdentity& id);

// Roles printed as a list of records, "[{admin 3 } {ops 0 id}]".
std::string RolesText(const std::vector<model::NameVersionIDInfo>& roles);

}  // namespace tollgate::proxy
