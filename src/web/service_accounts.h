// Machine clients of hosted web services: a request's API key or cloud ID token admitted through
// a service account that a role of the connection's policy names, and the front's store of
// service accounts as the controller sends them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/role.h"
#include "model/stores.h"
#include "web/cloud_token.h"
#include "web/policy.h"

namespace tollgate::model::policy {
struct Object;
}

namespace tollgate::web {

using ServiceAccountStore = model::secpolicy::ServiceAccountMapInfo;
using ServiceAccountPtr = ServiceAccountStore::Ptr;

// Files one account (replacing one of the same name); a missing record is ignored.
void ProcessServiceAccount(ServiceAccountStore& store, ServiceAccountPtr account);
// Replaces the whole store by `accounts` in one step: a request sees the old accounts or the
// new ones, never an empty store in between.
void EndTransactionServiceAccount(ServiceAccountStore& store,
                                  const std::vector<ServiceAccountPtr>& accounts);

// The role table's answers the matching needs.
class AccountRoles {
 public:
  virtual ~AccountRoles() = default;
  virtual std::map<std::string, std::vector<std::string>> RolesToServiceAccounts(
      const std::vector<std::string>& roles) const = 0;
  virtual base::Result<model::role::RoleIDVersion> GetRoleIDVersion(
      const std::string& role) const = 0;
};

class RecordsAccountRoles : public AccountRoles {
 public:
  explicit RecordsAccountRoles(const model::role::Records& records) : records_(records) {}
  std::map<std::string, std::vector<std::string>> RolesToServiceAccounts(
      const std::vector<std::string>& roles) const override {
    return records_.RolesToServiceAccounts(roles);
  }
  base::Result<model::role::RoleIDVersion> GetRoleIDVersion(
      const std::string& role) const override {
    return records_.GetRoleIDVersion(role);
  }

 private:
  const model::role::Records& records_;
};

// The token a service's token location points at: the first location it configures, and only
// that one. Empty when there is none.
std::string extractToken(const std::string& connection_id, const model::service::TokenLocation& loc,
                         const http::request_header<>& h);
std::string extractTokenFromAuthHdr(const std::string& connection_id,
                                    const http::request_header<>& h);
std::string extractTokenFromQueryParam(const std::string& connection_id, std::string_view target,
                                       const std::string& param);
std::string extractTokenFromCustomHdr(const std::string& connection_id,
                                      const http::request_header<>& h, const std::string& name);

// Whether the cloud token's payload holds every entry of the required set (texts compared
// exactly; a claim that is not a JSON text never matches).
bool validateGCPTokenClaims(const std::string& connection_id,
                            const std::map<std::string, std::string>& required,
                            const CloudTokenPayload* payload);

class ServiceAccountMatcher : public ServiceAccounts {
 public:
  ServiceAccountMatcher(const ServiceAccountStore& store,
                        std::shared_ptr<CloudIDTokenValidator> validator);

  Task<ServiceAccountOutcome> processByServiceAccounts(PolicyHandler& h, Request& r) override;
  // Only a service that says where its tokens are looks for them.
  bool MayHandle(const model::service::Info* svc) const override;

  // What the matching reads of the connection.
  struct Inputs {
    std::string connectionID;
    const model::service::Info* svc = nullptr;
    const model::service::OIDCClientInfo* oidc = nullptr;
    const model::policy::Object* policy = nullptr;
    const AccountRoles* roles = nullptr;
    std::chrono::system_clock::time_point now;
  };
  // The outcome for a request (null: no request).
  Task<ServiceAccountOutcome> Match(const Request* r, const Inputs& in);

 private:
  struct Attempt;
  Task<std::optional<model::ServiceAccountEventInfo>> handleTokenByServiceAccounts(
      Attempt& a, ServiceAccountOutcome& out);
  Task<std::optional<model::ServiceAccountEventInfo>> handleByServiceAccountType(
      Attempt& a, const std::vector<std::string>& names);
  std::optional<model::ServiceAccountEventInfo> handleAPIKey(
      Attempt& a, const model::service::ServiceAccount* account);
  Task<std::optional<model::ServiceAccountEventInfo>> handleToken(
      Attempt& a, const model::service::ServiceAccount* account);
  Task<std::optional<model::ServiceAccountEventInfo>> handleGCPToken(
      Attempt& a, const model::service::ServiceAccount* account);

  const ServiceAccountStore& store_;
  std::shared_ptr<CloudIDTokenValidator> validator_;
};

}  // namespace tollgate::web
