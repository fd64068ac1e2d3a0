/*
 * Builds a ClientIdentity from a client's certificate. PopulateClientRoles gathers candidate
 * texts, first the roles mapped from service-account URIs and then the DNS names, and hands each
 * to classifyRoleCandidate, which appends to the identity. The name set is rebuilt from the
 * finished role list, so that step has to follow classification. Either lookup in RoleSources may
 * be unset, and a failed one costs its own roles without stopping the rest.
 */
#include "proxy/identity.h"

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include <charconv>

#include "base/log.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

// Empty parts are kept and there is at least one part: "claims." gives "claims" and "", and an
// empty text gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// Null unless the whole text is a number that fits 64 bits, so "3a" is refused. from_chars takes a
// minus sign but no plus, so a leading plus is dropped first.
std::optional<int64_t> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The URIs and DNS names of the subject-alternative-name extension, each in order, from one
// decoding of it. Null when the extension is present but cannot be read.
struct AltNames {
  std::vector<std::string> uris;
  std::vector<std::string> dns;
};
std::optional<AltNames> altNames(X509* cert) {
  AltNames out;
  int crit = 0;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr));
  if (!names) {
    // -1: absent, which is no error; anything else is a damaged extension.
    if (crit == -1) return out;
    return std::nullopt;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_URI && n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->type == GEN_DNS ? n->d.dNSName : n->d.uniformResourceIdentifier;
    (n->type == GEN_DNS ? out.dns : out.uris)
        .emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      ASN1_STRING_length(s));
  }
  // The decoded list belongs to the caller of X509_get_ext_d2i. The strings in `out` are copies
  // and outlive it.
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<std::string> subjectEntries(X509* cert, int nid) {
  std::vector<std::string> out;
  X509_NAME* name = X509_get_subject_name(cert);
  // Each search starts after the index it is given, so -1 begins at the first entry and a negative
  // result ends the loop. Entries keep their certificate order, which tells the first unit from
  // the second.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     ASN1_STRING_length(s));
  }
  return out;
}

// Copies just these four fields; the others keep their defaults.
std::shared_ptr<model::UserDeviceInfo> userDevice(const model::DeviceInfo& d) {
  auto u = std::make_shared<model::UserDeviceInfo>();
  u->DeviceID = d.DeviceID;
  u->SerialNumber = d.SerialNumber;
  u->Email = d.Email;
  u->Groups = d.Groups;
  return u;
}

}  // namespace

std::string RolesText(const std::vector<model::NameVersionIDInfo>& roles) {
  std::string out = "[";
  for (size_t i = 0; i < roles.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{{{} {} {}}}", roles[i].Name, roles[i].Version, roles[i].ID);
  }
  return out + "]";
}

// A text without a dot is a role of version 0; otherwise the claims prefix is tried, then a number
// before the first dot. A dotted text that fits neither, such as "db.prod", adds nothing and is
// not logged.
void classifyRoleCandidate(const std::string& connection_id, const std::string& text,
                           const RoleSources& sources, ClientIdentity& id) {
  auto parts = split(text, '.');
  // Tested before the claims prefix, so the bare word "claims" is an ordinary role name.
  if (parts.size() == 1) {
    id.ClientRoles.push_back({text, 0, ""});
    return;
  }
  if (parts[0] == "claims") {
    if (parts.size() != 2 || parts[1].empty()) {
      log::Warn("PROXY [{}] invalid client role: {}", connection_id, text);
      return;
    }
    log::Info("PROXY [{}] claims in client cert {}", connection_id, text);
    if (!sources.rolesFromClaims) return;
    auto got = sources.rolesFromClaims(text);
    if (!got) {
      log::Warn("PROXY [{}] Failed to get roles from token: {}", connection_id,
                got.error().message());
      return;
    }
    if (got->device) {
      // Later claims with device facts replace both records; claims without them leave the earlier
      // ones in place.
      id.DeviceInfo = got->device;
      id.UserDeviceInfo = userDevice(*got->device);
    }
    for (const auto& r : got->roles) {
      log::Debug("PROXY [{}] Role from token: {} {} {}", connection_id, r.Name, r.ID, r.Version);
      id.ClientRoles.push_back(r);
    }
    return;
  }
  if (auto v = decimal(parts[0])) {
    std::string name = text.substr(parts[0].size() + 1);
    id.ClientRoles.push_back({std::move(name), *v, ""});
  }
}

// A null certificate leaves `id` untouched. An unreadable alternative-name extension gives no
// candidates, but the subject fields are still filled.
void PopulateClientRoles(const std::string& connection_id, const std::string& client_addr,
                         const std::string& server_addr, X509* cert, const RoleSources& sources,
                         ClientIdentity& id) {
  if (!cert) {
    log::Error("nil argument");
    return;
  }
  std::vector<std::string> candidates;
  const auto alt = altNames(cert);
  if (!alt) log::Error("PROXY [{}] unable to find service accounts in cert", connection_id);
  static const std::vector<std::string> kNone;
  for (const auto& uri : alt ? alt->uris : kNone) {
    log::Info("PROXY [{}] service account {} mapping to role", connection_id, uri);
    std::vector<std::string> names;
    if (sources.rolesFromServiceAccount) names = sources.rolesFromServiceAccount(uri);
    if (names.empty()) {
      log::Info("PROXY [{}] service account {} mapping to no roles", connection_id, uri);
      continue;
    }
    log::Info("PROXY [{}] service account {} mapping to roles: [{}]", connection_id, uri,
              fmt::join(names, " "));
    candidates.insert(candidates.end(), names.begin(), names.end());
  }
  if (alt) candidates.insert(candidates.end(), alt->dns.begin(), alt->dns.end());
  for (const auto& c : candidates) classifyRoleCandidate(connection_id, c, sources, id);

  // Covers roles `id` held before the call too; roles that differ just in version or ID share one
  // name.
  id.ClientRoleMap.clear();
  for (const auto& r : id.ClientRoles) id.ClientRoleMap.insert(r.Name);
  auto cn = subjectEntries(cert, NID_commonName);
  // The CN is overwritten even when the subject has none, while name and host keep their old
  // values if their unit is missing.
  id.ClientCN = cn.empty() ? "" : cn.front();
  auto ou = subjectEntries(cert, NID_organizationalUnitName);
  if (!ou.empty()) id.ClientName = ou[0];
  if (ou.size() >= 2) id.ClientHost = ou[1];
  if (log::Global().Enabled(log::Level::kInfo)) {
    log::Info("PROXY [{}] RCTRL {}->{} client CN {}, name {}, host {} roles {}", connection_id,
              client_addr, server_addr, id.ClientCN, id.ClientName, id.ClientHost,
              RolesText(id.ClientRoles));
  }
}

}  // namespace tollgate::proxy
