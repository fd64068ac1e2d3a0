// The JSON record mapping on arbitrary text: every body a security message can carry, the
// documents decoded out of them, the message envelope and Helmdeck's two replies. One parse,
// then a decode into each record; a record that decodes is encoded again.
#include <cstdint>
#include <string_view>

#include "agent/agent_cert.h"
#include "agent/settings.h"
#include "base/json.h"
#include "model/external_cert.h"
#include "model/messages.h"
#include "model/oidc.h"
#include "model/policy.h"
#include "model/role.h"
#include "model/service.h"
#include "model/tunnel_docs.h"

namespace {

namespace json = tollgate::base::json;
namespace model = tollgate::model;

template <class T>
void decodeAs(const json::Value& v) {
  T record{};
  if (json::FromValue(v, record)) (void)json::Marshal(record);
}

template <class... T>
void decodeAsEach(const json::Value& v) {
  (decodeAs<T>(v), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  if (!v) return 0;
  decodeAsEach<
      // Security-message bodies.
      model::SecurityPoliciesInfo, model::SecurityAttachPolicyInfo, model::SecurityRoleInfo,
      model::SecurityRoleBindingInfo, model::SecurityDeleteMessageInfo,
      model::SecurityTransactionInfo, model::CACertInfo, model::RegisteredServiceInfo,
      model::TrustScoreInfo, model::OneClickBundleInfo, model::AccessTierTunnelInfo,
      model::EnduserDeviceTunnelConfigInfo, model::SatelliteTunnelConfig, model::AccessTierInfo,
      model::externalcert::Challenge, model::externalcert::Info,
      model::externalcert::RegisteredServiceAttachmentInfo, model::ServiceConnTestReqInfo,
      model::ServiceTunnelInfo, model::servicetunnel::PolicyAttachmentInfo,
      model::service::ServiceAccount, model::AccessTierServiceInfoDetails,
      model::OrgErrorSupportInfo, model::OrgCustomBrandingInfo, model::AccessTierGroupInfo,
      model::AccessTierGroupMembership, model::AccessTierGroupServiceInfoDetails,
      // The documents inside them.
      model::policy::Object, model::role::Info, model::service::Info,
      model::servicetunnel::Info, model::satellite::Info,
      // The envelope, as the security message that carries a body.
      model::SecurityMessageInfo, model::TollgateMessage,
      // Helmdeck's replies.
      tollgate::agent::AccessTierLocalConfigV2Resp, tollgate::agent::CertRequestV2Resp>(*v);
  return 0;
}
