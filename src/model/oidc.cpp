/*
 * Builds a new https URL from the trust URL's host alone, dropping scheme and path; a host without
 * a dot fails.
 */
#include "model/oidc.h"

#include "model/service_url.h"

namespace tollgate::model::service {

base::Result<std::string> IssuerFromTrustAuth(std::string_view trust_auth) {
  auto u = ParseURL(trust_auth);
  if (!u) return std::unexpected(u.error());
  size_t dot = u->host.find('.');
  if (dot == std::string::npos) return base::Fail("invalid url host");
  return "https://issuer." + u->host.substr(dot + 1);
}

}  // namespace tollgate::model::service
