/*
 * Works out which roles a login certificate's claims name gives its holder. The prefix is cut off,
 * the rest is decoded into device information, and the user and device claims taken from that are
 * matched against the role records. Decoding goes in two passes: DeviceInfo reads its own members
 * first, then the issuer's namespace object overwrites four of them. A step that fails returns at
 * once with its status.
 */
#include "model/login_claims.h"

#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"
#include "model/jwks.h"
#include "model/oidc.h"

namespace tollgate::model {

namespace log = base::log;

namespace {

std::string textMember(const base::json::Value& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagMember(const base::json::Value& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Starts without a label because the log call puts "user claims" in front. Doubled braces print as
// single ones.
std::string claimsText(const role::UserClaims& user, const role::DeviceClaims& device) {
  return fmt::format(
      "{{Name:{} Email:{} Phone:{} Groups:{}}}, device claims {{DeviceID:{} SerialNumber:{} "
      "DeviceOwnership:{} Platform:{} MDMPresent:{} IsStagedInstall:{} Unregistered:{}}}",
      user.Name, user.Email, user.Phone, base::GoValue(user.Groups), device.DeviceID,
      device.SerialNumber, device.DeviceOwnership, device.Platform, device.MDMPresent,
      device.IsStagedInstall, device.Unregistered);
}

}  // namespace

base::Status DecodeCSRClaimsString(std::string_view claims, DeviceInfo& out) {
  // Starts from an empty record, so nothing the caller left in `out` mixes with the claims.
  DeviceInfo read;
  auto status = read.DecodeClaimsString(claims);
  if (status) {
    // The text decoded and parsed once already; here only the namespace object is looked at.
    auto bytes = service::Base64URLDecode(claims, true);
    auto raw = bytes ? base::json::Parse(*bytes) : base::Result<base::json::Value>{};
    if (bytes && raw && raw->is_object()) {
      auto ns = raw->find(service::kCustomClaimsNamespace);
      if (ns != raw->end() && ns->is_object()) {
        // These four are assigned without asking whether the member is there. A plain platform of
        // "macOS" beside an empty namespace object therefore ends up empty.
        read.Platform = textMember(*ns, "platform");
        read.Ownership = textMember(*ns, "device_ownership");
        read.MDMPresent = flagMember(*ns, "mdm_present");
        read.IsStagedInstall = flagMember(*ns, "is_staged_install");
      }
    }
  }
  out = std::move(read);
  return status;
}

LoginCertRoles SimpleRolesFromLoginCertClaims(std::string_view claims_name,
                                              const role::Records* records, const WallClock& now) {
  LoginCertRoles out;
  if (claims_name.empty() || records == nullptr) {
    out.status = base::Fail("invalid argument");
    return out;
  }
  // The prefix has to stand at the very start, in this letter case: "nope.claims.x" is refused.
  if (!claims_name.starts_with(kLoginClaimsPrefix)) {
    out.status = base::Failf("invalid claims argument {}", claims_name);
    return out;
  }
  const std::string_view claims = claims_name.substr(kLoginClaimsPrefix.size());
  log::Info("claims string {}", claims);
  auto device = std::make_shared<DeviceInfo>();
  if (auto st = DecodeCSRClaimsString(claims, *device); !st) {
    out.status = st;
    return out;
  }
  log::Info("device info: {}", base::PlusV(*device));
  out.device = device;
  if (device->Email.empty()) {
    out.status = base::Fail("empty email list");
    return out;
  }
  if (device->Email.size() > 1) {
    out.status = base::Fail("more than one email");
    return out;
  }

  // Name and phone are passed empty, so only the e-mail address and the groups describe the user
  // to the role records.
  role::UserClaims user{"", device->Email.front(), "", device->Groups};
  role::DeviceClaims dev;
  dev.DeviceID = device->DeviceID;
  dev.SerialNumber = device->SerialNumber;
  dev.DeviceOwnership = device->Ownership;
  dev.Platform = device->Platform;
  dev.MDMPresent = device->MDMPresent;
  log::Info("user claims {}", claimsText(user, dev));

  auto matched = records->UserDeviceMatches(user, dev);
  auto roles = std::make_shared<TokenRoles>();
  // The three lists run in parallel: entry i of each belongs to the same role.
  roles->RoleNames = std::move(matched.names);
  roles->RoleIDs = std::move(matched.ids);
  roles->RoleVersions = std::move(matched.versions);
  // The clock is read once, so both expiry times count from the same instant. A caller may pass
  // its own clock to make them predictable; an empty one means the system clock.
  const auto t = now ? now() : std::chrono::system_clock::now();
  roles->RolesExpire = t + kTokenRolesLifetime;
  roles->TokenExpires = t + kLoginCertLifetime;
  out.roles = std::move(roles);
  return out;
}

}  // namespace tollgate::model
