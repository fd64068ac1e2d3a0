// Identity configuration: a registered service's OIDC client settings, service accounts, and the
// issuer address derived from a trust provider's URL.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace tollgate::model::service {

// The object under which identity tokens and login certificates carry the device claims
// (ownership, platform, MDM, staged install). The issuer and the web front use the same key.
inline constexpr std::string_view kCustomClaimsNamespace = "https://vorevivov.com/claims";

// OIDC client settings of one service (JSON in OIDCClientSpec). ClientSecret is a secret.
struct OIDCClientInfo {
  std::string TrustAuth;  // the trust provider's URL; the issuer derives from it
  std::string TrustCB;
  std::string ClientID;
  std::string ClientSecret;
  std::map<std::string, std::string> TrustCallBacks;
  bool DisallowAsyncAuthRedirect = false;
};

struct OIDCTokens {
  std::string Type;
  std::vector<std::map<std::string, std::string>> Claims;
};

// A service account. ApiKey holds the SHA-256 digest of the key, still not for logs.
struct ServiceAccount {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Description;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string UpdatedBy;
  std::string ServiceAccountType;
  std::string ApiKey;
  std::optional<service::OIDCTokens> OIDCTokens;
};

// "https://issuer." followed by the trust URL's host (port kept) without its first label.
base::Result<std::string> IssuerFromTrustAuth(std::string_view trust_auth);

}  // namespace tollgate::model::service

TOLLGATE_RECORD(tollgate::model::service::OIDCClientInfo, TOLLGATE_FIELD(TrustAuth, "trust_auth"),
                TOLLGATE_FIELD(TrustCB, "trust_cb"), TOLLGATE_FIELD(ClientID, "client_id"),
                TOLLGATE_FIELD(ClientSecret, "client_secret"),
                TOLLGATE_FIELD(TrustCallBacks, "trust_callbacks"),
                TOLLGATE_FIELD(DisallowAsyncAuthRedirect, "disallow_async_auth_redirect"));
TOLLGATE_RECORD(tollgate::model::service::OIDCTokens, TOLLGATE_FIELD(Type, "type"),
                TOLLGATE_FIELD(Claims, "claims"));
TOLLGATE_RECORD(tollgate::model::service::ServiceAccount, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(OrgID, "org_id"), TOLLGATE_FIELD(Name, "name"),
                TOLLGATE_FIELD(Description, "description"), TOLLGATE_FIELD(CreatedAt, "created_at"),
                TOLLGATE_FIELD(UpdatedAt, "updated_at"), TOLLGATE_FIELD(UpdatedBy, "updated_by"),
                TOLLGATE_FIELD(ServiceAccountType, "service_account_type"),
                TOLLGATE_FIELD(ApiKey, "api_key,omitempty"),
                TOLLGATE_FIELD(OIDCTokens, "oidc_tokens,omitempty"));
