/*
 * Prints numbered message kinds, decides whether newly seen TLS facts differ from stored ones, and
 * turns a device record into a text claims string and back. Kind names come from tables indexed by
 * the enum value, with a numeric form for values outside them. A claims string is the record
 * written as JSON and then encoded as base64url; reading reverses the two steps and stops at the
 * first one that fails.
 */
#include "model/messages.h"

#include <fmt/format.h>

#include <array>

#include "base/json.h"

namespace tollgate::model {

namespace {
// A name's position is its enum value, so the order must follow SecurityMessageType: index 6 is
// TRANSACTION_TYPE. The size is fixed at 36, so dropping an entry would still compile, shift the
// names after it and leave an empty one at the end.
constexpr std::array<std::string_view, 36> kSecurityMessageTypeNames = {
    "DUMMY_SECURITY_MESSAGE_TYPE",
    "POLICY_TYPE",
    "ATTACH_POLICY_TYPE",
    "ROLE_TYPE",
    "ROLE_BINDING_TYPE",
    "DELETE_TYPE",
    "TRANSACTION_TYPE",
    "CACERT_TYPE",
    "CSR_TYPE",
    "SCEP_TYPE",
    "REGISTERED_SERVICE_TYPE",
    "MAX_SECURITY_MESSAGE_TYPE",
    "TRUSTSCORE_TYPE",
    "TOLLGATE_SERVICE_HANDLING_TYPE",
    "OCSP_REQUEST_TYPE",
    "OCSP_RESPONSE_TYPE",
    "ONE_CLICK_BUNDLE_TYPE",
    "ACCESS_TIER_TUNNEL_TYPE",
    "ENDUSER_DEVICE_TUNNEL_CONFIG_TYPE",
    "SATELLITE_TUNNEL_CONFIG_TYPE",
    "ACCESS_TIER_TYPE",
    "EXTERNALCERT_CHALLENGE_TYPE",
    "EXTERNALCERT_INFO_TYPE",
    "EXTERNALCERT_REGISTERED_SERVICE_ATTACHMENT_TYPE",
    "SERVICE_CONN_TEST_TYPE",
    "SERVICE_TUNNEL_INFO_TYPE",
    "SERVICE_TUNNEL_POLICY_ATTACHMENT_TYPE",
    "SERVICE_ACCOUNT_TYPE",
    "ACCESS_TIER_REGISTERED_SERVICE_TYPE",
    "ORG_ERROR_SUPPORT_TYPE",
    "KEEP_ALIVE_TYPE",
    "ORG_CUSTOM_BRANDING_TYPE",
    "ACCESS_TIER_GROUP_TYPE",
    "ACCESS_TIER_GROUP_MEMBERSHIP_TYPE",
    "ACCESS_TIER_GROUP_SERVICE_TYPE",
    "ACCESS_TIER_RESTART",
};

constexpr std::array<std::string_view, 6> kL7ProtoTypeNames = {
    "DUMMY_L7_PROTO", "HTTP", "MYSQL", "UNKNOWN_L7_PROTO", "TLS", "MAX_SIZE_L7_PROTO",
};

// The bound N follows the table: with six L7 names, 4 prints TLS and 6 prints L7ProtoType(6).
template <size_t N>
std::string Name(const std::array<std::string_view, N>& names, std::string_view type, int64_t v) {
  if (v >= 0 && static_cast<uint64_t>(v) < N) return std::string(names[static_cast<size_t>(v)]);
  return fmt::format("{}({})", type, v);
}

constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeBase64Url(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through uint8_t keeps a byte such as 0xFF at 255; where char is signed, widening it
  // directly would set the high bits and spoil the other bytes in v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kBase64Url[(v >> s) & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kBase64Url[(v >> 18) & 63];
    out += kBase64Url[(v >> 12) & 63];
    out += kBase64Url[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict padded base64url, as Go's base64.URLEncoding reads it (line breaks are ignored).
base::Result<std::string> DecodeBase64Url(std::string_view in) {
  std::string clean;
  std::vector<size_t> offsets;  // position in the input of each kept character
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    clean += in[i];
    offsets.push_back(i);
  }
  // Maps an index among the kept characters back to the input. For QQ, a line break and a single
  // =, the = is kept character 2 but is reported as byte 3.
  auto illegal = [&](size_t k) {
    return base::Failf("illegal base64 data at input byte {}",
                       k < offsets.size() ? offsets[k] : in.size());
  };
  std::string out;
  size_t i = 0;
  while (i < clean.size()) {
    uint32_t v = 0;
    int got = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j, ++i) {
      // Text that ends inside a group of four is reported at the group's first character: six
      // characters give i = 6, j = 2 and so index 4.
      if (i >= clean.size()) return illegal(i - (j == 0 ? 0 : static_cast<size_t>(j)));
      char c = clean[i];
      if (c == '=') {
        if (j < 2) return illegal(i);
        // Padding ends the text: "x=" needs a second '=' and nothing may follow.
        if (j == 2) {
          if (i + 1 >= clean.size() || clean[i + 1] != '=') return illegal(i);
          if (i + 2 != clean.size()) return illegal(i + 2);
          pad = 2;
        } else {
          if (i + 1 != clean.size()) return illegal(i + 1);
          pad = 1;
        }
        // Steps over the rest of the group, since break skips the loop's own ++i.
        i += static_cast<size_t>(4 - j);
        break;
      }
      size_t d = kBase64Url.find(c);
      if (d == std::string_view::npos) return illegal(i);
      v = v << 6 | static_cast<uint32_t>(d);
      ++got;
    }
    if (pad == 0 && got < 4) return illegal(i);
    // Aligns a short group to 24 bits. QQ== gives got = 2 and v = 0x410, shifted by 12 to
    // 0x410000, so one byte 0x41 comes out. Leftover low bits are dropped unchecked: QR== yields
    // the same byte.
    v <<= 6 * (4 - got);
    out += static_cast<char>(v >> 16);
    if (got >= 3) out += static_cast<char>((v >> 8) & 0xff);
    if (got == 4) out += static_cast<char>(v & 0xff);
  }
  return out;
}
}  // namespace

std::string String(SecurityMessageType t) {
  return Name(kSecurityMessageTypeNames, "SecurityMessageType", static_cast<int64_t>(t));
}

std::string String(L7ProtoType t) {
  return Name(kL7ProtoTypeNames, "L7ProtoType", static_cast<int64_t>(t));
}

bool TLSInfo::Updated(const TLSInfo* stored) const {
  if (stored == nullptr) return true;
  if (LinkID != stored->LinkID || Version != stored->Version ||
      CipherSuite != stored->CipherSuite || Subject != stored->Subject) {
    return true;
  }
  // Vector comparison is by position, so the same names in another order count as a change.
  if (DNSNames != stored->DNSNames) return true;
  if (Issuer != stored->Issuer || ALPN != stored->ALPN || ClientSubject != stored->ClientSubject ||
      ClientIssuer != stored->ClientIssuer) {
    return true;
  }
  if (stored->NotBefore.Before(NotBefore)) return true;
  if (stored->ClientNotBefore.Before(ClientNotBefore)) return true;
  return false;
}

std::string DeviceInfo::GetDeviceID() const {
  for (const std::string* id : {&DeviceID, &SerialNumber, &MACAddress, &UDID}) {
    if (!id->empty()) return *id;
  }
  return "";
}

base::Result<std::string> DeviceInfo::EncodeClaimsString() const {
  return EncodeBase64Url(base::json::Marshal(*this));
}

base::Status DeviceInfo::DecodeClaimsString(std::string_view claims) {
  auto raw = DecodeBase64Url(claims);
  if (!raw) return std::unexpected(raw.error());
  // JSON is read straight into this object, so the promise to leave it unchanged covers just the
  // base64 step before it.
  return base::json::Unmarshal(*raw, *this);
}

}  // namespace tollgate::model
