/*
 * Keeps role documents, and the bindings of roles to containers and to service accounts, in pairs
 * of maps that can be searched from either side. Public methods lock mu_ themselves, shared for
 * queries and exclusive for changes. AddInfo files a document, AddRoleMatches tests a container
 * against the filed documents and records the outcome, and removals have to undo a binding in both
 * maps. For a reload, ReplaceRoleInfo takes over the documents of another Records and returns the
 * container bindings as they stand, and ComputeDiffs later compares that snapshot with the current
 * ones.
 */
#include "model/role.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/gofmt.h"
#include "model/messages.h"

namespace tollgate::model::role {
namespace {

namespace log = base::log;

// Writes a list in Go syntax under the given type name: two entries give []string{"a", "b"}. An
// empty list is written as []string(nil), since a vector cannot tell nil from empty.
std::string goStrings(std::string_view type, const std::vector<std::string>& v) {
  if (v.empty()) return fmt::format("{}(nil)", type);
  std::string out = fmt::format("{}{{", type);
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::GoQuote(v[i]);
  }
  return out + "}";
}

// Gives text such as role.LabSel{"app":"web", "tier":"db"}, with the pairs in the order the
// container yields them.
std::string goLabSel(const LabSel& m) {
  std::string out = "role.LabSel{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += base::GoQuote(k) + ":" + base::GoQuote(v);
  }
  return out + "}";
}

// The document as Go's %#v writes it, for the error about a role without a name.
std::string goSyntax(const Info& info) {
  const Spec& s = info.Spec;
  std::string selectors = "[]role.LabSel(nil)";
  if (!s.LabelSelector.empty()) {
    selectors = "[]role.LabSel{";
    for (size_t i = 0; i < s.LabelSelector.size(); ++i) {
      if (i > 0) selectors += ", ";
      selectors += goLabSel(s.LabelSelector[i]);
    }
    selectors += "}";
  }
  // Doubled braces are literal braces to fmt and single pairs are the fields, so the arguments
  // must stay in the order of the names in the text.
  return fmt::format(
      "role.Info{{Kind:{}, APIVersion:{}, Type:{}, Metadata:role.Metadata{{ID:{}, Name:{}, "
      "Description:{}, Tags:role.Tags{{Template:{}}}}}, Spec:role.Spec{{ContainerFQDN:{}, "
      "Image:{}, RepoTag:{}, LabelSelector:{}, ServiceAccts:{}, UserGroup:{}, Email:{}, "
      "DeviceOwnership:{}, Platform:{}, KnownDeviceOnly:{}, MDMPresent:{}, SerialNumbers:{}}}}}",
      base::GoQuote(info.Kind), base::GoQuote(info.APIVersion), base::GoQuote(info.Type),
      base::GoQuote(info.Metadata.ID), base::GoQuote(info.Metadata.Name),
      base::GoQuote(info.Metadata.Description), base::GoQuote(info.Metadata.Tags.Template),
      goStrings("[]string", s.ContainerFQDN), goStrings("[]string", s.Image),
      goStrings("role.RepoTagList", s.RepoTag), selectors, goStrings("[]string", s.ServiceAccts),
      goStrings("[]string", s.UserGroup), goStrings("[]string", s.Email),
      goStrings("[]string", s.DeviceOwnership), goStrings("[]string", s.Platform),
      s.KnownDeviceOnly, s.MDMPresent, goStrings("[]string", s.SerialNumbers));
}

// Removes the first occurrence, keeping the order of the rest.
void eraseFirst(std::vector<std::string>& list, const std::string& value) {
  auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) list.erase(it);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The caller must hold mu_ exclusively. Takes the role out of the set of each account it listed,
// drops accounts left without a role, and then forgets the role's own list. A role without
// accounts is left alone.
void Records::dropServiceAccounts(const std::string& role) {
  auto it = service_accounts_from_role_.find(role);
  if (it == service_accounts_from_role_.end()) return;
  for (const auto& account : it->second) {
    log::Info("istio-server removing role {} from service account {}", role, account);
    auto roles = roles_from_service_account_.find(account);
    if (roles == roles_from_service_account_.end()) continue;
    roles->second.erase(role);
    if (roles->second.empty()) roles_from_service_account_.erase(roles);
  }
  service_accounts_from_role_.erase(it);
}

base::Status Records::AddInfo(const Info& info, const std::string& role_id, int64_t version,
                              bool quiet) {
  std::unique_lock lock(mu_);
  dirty_ = true;
  const std::string& name = info.Metadata.Name;
  if (name.empty()) {
    return base::Failf("role info has empty metadata name: {}", goSyntax(info));
  }
  // Filing a name again replaces its document, ID and version together. Container bindings are not
  // touched here; AddRoleMatches makes those.
  role_info_from_role_name_[name] = infoID{info, role_id, version};
  // The accounts of the earlier document go first. If a role changes from accounts {a, b} to {b,
  // c}, account a would otherwise still lead to it.
  dropServiceAccounts(name);
  if (info.Spec.ServiceAccts.empty()) {
    if (!quiet) log::Info("Role {} has no service accounts", name);
    // Returns before operator[] below would create an empty account set for the role.
    return {};
  }
  auto& accounts = service_accounts_from_role_[name];
  for (const auto& account : info.Spec.ServiceAccts) {
    if (!quiet) log::Info("Role {} matches service account {}", name, account);
    accounts.insert(account);
    roles_from_service_account_[account].insert(name);
  }
  return {};
}

// Binds the pair without asking for a document. A role bound this way but never filed has no
// version, which Roles reports as an error, and CleanupNonExistentRoles removes it.
void Records::AddRole(const std::string& role, const std::string& container) {
  std::unique_lock lock(mu_);
  auto& roles = roles_from_container_id_[container];
  // Checking one side is enough because both lists are extended together. It keeps a pair from
  // being listed twice, which eraseFirst relies on when it removes a single occurrence.
  if (contains(roles, role)) return;
  roles.push_back(role);
  container_ids_from_role_name_[role].push_back(container);
  dirty_ = true;
}

// Unbinds one pair and leaves both keys in place, even with empty lists. ComputeDiffs therefore
// sees a container with no roles, not one that is gone as after DelContainer.
void Records::DelRoleContainer(const std::string& role, const std::string& container) {
  std::unique_lock lock(mu_);
  if (auto it = roles_from_container_id_.find(container); it != roles_from_container_id_.end()) {
    eraseFirst(it->second, role);
  }
  if (auto it = container_ids_from_role_name_.find(role);
      it != container_ids_from_role_name_.end()) {
    eraseFirst(it->second, container);
  }
}

void Records::DelContainer(const std::string& container) {
  std::unique_lock lock(mu_);
  dirty_ = true;
  auto it = roles_from_container_id_.find(container);
  if (it == roles_from_container_id_.end()) return;
  // The container's own list names the roles to visit, so it is erased only after this loop.
  for (const auto& role : it->second) {
    if (auto c = container_ids_from_role_name_.find(role);
        c != container_ids_from_role_name_.end()) {
      eraseFirst(c->second, container);
    }
  }
  roles_from_container_id_.erase(it);
}

// Removes the role's bindings, document and service accounts, and returns the containers that were
// bound to it, which is empty for an unbound role.
std::vector<std::string> Records::DelRole(const std::string& role) {
  std::unique_lock lock(mu_);
  dirty_ = true;
  std::vector<std::string> containers;
  if (auto it = container_ids_from_role_name_.find(role);
      it != container_ids_from_role_name_.end()) {
    // Moved out before the entry is erased, because the loop below and the return value still need
    // the list.
    containers = std::move(it->second);
    container_ids_from_role_name_.erase(it);
  }
  for (const auto& container : containers) {
    if (auto r = roles_from_container_id_.find(container); r != roles_from_container_id_.end()) {
      eraseFirst(r->second, role);
    }
  }
  role_info_from_role_name_.erase(role);
  dropServiceAccounts(role);
  return containers;
}

// Removes bindings whose role has no document, as can remain after ReplaceRoleInfo brings in a set
// without that role. Containers keep their entry even when their last role goes.
void Records::CleanupNonExistentRoles() {
  std::unique_lock lock(mu_);
  for (auto it = container_ids_from_role_name_.begin();
       it != container_ids_from_role_name_.end();) {
    if (role_info_from_role_name_.contains(it->first)) {
      ++it;
      continue;
    }
    for (const auto& container : it->second) {
      auto r = roles_from_container_id_.find(container);
      if (r == roles_from_container_id_.end()) continue;
      std::erase(r->second, it->first);
    }
    // erase returns the next valid iterator, which is why the loop header does not advance. The
    // key is read through `it` above, so the entry must last until here.
    it = container_ids_from_role_name_.erase(it);
  }
}

// Copies the documents and both service account maps but leaves the container bindings alone. The
// returned copy of those bindings is the `previous` that ComputeDiffs expects.
std::map<std::string, std::vector<std::string>> Records::ReplaceRoleInfo(const Records& other) {
  // Takes no lock itself; both uses below run with mu_ held.
  auto snapshot = [this] {
    return std::map<std::string, std::vector<std::string>>(roles_from_container_id_.begin(),
                                                           roles_from_container_id_.end());
  };
  // Locking the same mutex shared and then exclusively on one thread would deadlock, so replacing
  // with itself only takes the snapshot.
  if (&other == this) {
    std::shared_lock lock(mu_);
    return snapshot();
  }
  // Always the argument's lock first, then our own.
  std::shared_lock other_lock(other.mu_);
  std::unique_lock lock(mu_);
  role_info_from_role_name_ = other.role_info_from_role_name_;
  roles_from_service_account_ = other.roles_from_service_account_;
  service_accounts_from_role_ = other.service_accounts_from_role_;
  return snapshot();
}

// The first pass reports containers that vanished or changed since the snapshot, the second those
// that are new. The result carries the current role names with a version for each.
std::vector<Diff> Records::ComputeDiffs(
    const std::map<std::string, std::vector<std::string>>& previous) const {
  std::shared_lock lock(mu_);
  auto versionsOf = [this](const std::vector<std::string>& roles) {
    std::vector<int64_t> versions;
    versions.reserve(roles.size());
    for (const auto& role : roles) {
      auto it = role_info_from_role_name_.find(role);
      // A role without a document gets version 0 so that versions stay aligned with the names.
      versions.push_back(it == role_info_from_role_name_.end() ? 0 : it->second.version);
    }
    return versions;
  };
  std::vector<Diff> diffs;
  for (const auto& [container, before] : previous) {
    auto it = roles_from_container_id_.find(container);
    if (it == roles_from_container_id_.end()) {
      // A vanished container is reported with one empty role name and no versions, which sets it
      // apart from a container that still exists with an empty role list.
      diffs.push_back(Diff{container, {""}, {}});
      continue;
    }
    const auto& now = it->second;
    // Order does not matter: {a, b} and {b, a} are the same. Equal sizes alone are not enough, as
    // {a, b} against {a, c} shows, where b is not found.
    bool same = before.size() == now.size() &&
                std::all_of(before.begin(), before.end(),
                            [&](const std::string& r) { return contains(now, r); });
    if (!same) diffs.push_back(Diff{container, now, versionsOf(now)});
  }
  for (const auto& [container, now] : roles_from_container_id_) {
    if (previous.contains(container)) continue;
    diffs.push_back(Diff{container, now, versionsOf(now)});
  }
  return diffs;
}

// Returns all names, but stops collecting versions at the first role without a document. With
// roles {a, b, c} and b unfiled, versions holds only that of a and status carries the error. An
// unknown container gives an empty result without an error.
ContainerRoles Records::Roles(const std::string& container) const {
  std::shared_lock lock(mu_);
  ContainerRoles out;
  auto it = roles_from_container_id_.find(container);
  if (it == roles_from_container_id_.end()) return out;
  out.names = it->second;
  for (const auto& role : out.names) {
    auto info = role_info_from_role_name_.find(role);
    if (info == role_info_from_role_name_.end()) {
      out.status = base::Failf("version unknown for role {}", role);
      break;
    }
    out.versions.push_back(info->second.version);
  }
  return out;
}

std::vector<std::string> Records::Containers(const std::string& role) const {
  std::shared_lock lock(mu_);
  auto it = container_ids_from_role_name_.find(role);
  return it == container_ids_from_role_name_.end() ? std::vector<std::string>{} : it->second;
}

base::Result<std::string> Records::RoleName(const std::string& role_id) const {
  std::shared_lock lock(mu_);
  // The map is keyed by name, so finding an ID takes a scan of the documents.
  for (const auto& [name, entry] : role_info_from_role_name_) {
    if (entry.id == role_id) return name;
  }
  return base::Fail("ID not found");
}

base::Result<RoleIDVersion> Records::GetRoleIDVersion(const std::string& role) const {
  std::shared_lock lock(mu_);
  auto it = role_info_from_role_name_.find(role);
  if (it == role_info_from_role_name_.end()) {
    return base::Failf("information missing for role:{}", role);
  }
  return RoleIDVersion{it->second.id, it->second.version};
}

RoleRefs Records::RolesFromServiceAccount(const std::string& account) const {
  std::shared_lock lock(mu_);
  RoleRefs out;
  auto it = roles_from_service_account_.find(account);
  if (it == roles_from_service_account_.end()) {
    log::Info("istio-server rolesFromServiceAccount {} is nil", account);
    return out;
  }
  if (it->second.empty()) {
    log::Info("istio-server rolesFromServiceAccount {} has zero length", account);
    return out;
  }
  std::string set = "map[";
  for (const auto& role : it->second) {
    // "map[" is 4 characters long, so the blank is added only from the second role on; the log
    // line supplies the closing bracket, as in map[a:true b:true].
    if (set.size() > 4) set += ' ';
    set += role + ":true";
  }
  log::Info("istio-server rolesFromServiceAccount {} has contents: {}]", account, set);
  for (const auto& role : it->second) {
    auto info = role_info_from_role_name_.find(role);
    if (info == role_info_from_role_name_.end()) {
      log::Error("Failed to find role {} matching service account {}", role, account);
      // Skipping the role entirely keeps names, versions and ids aligned by index.
      continue;
    }
    out.names.push_back(role);
    out.versions.push_back(info->second.version);
    out.ids.push_back(info->second.id);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> Records::RolesToServiceAccounts(
    const std::vector<std::string>& roles) const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& role : roles) {
    auto it = service_accounts_from_role_.find(role);
    // Roles without accounts are absent from the result rather than mapped to an empty list.
    if (it == service_accounts_from_role_.end()) continue;
    out[role].assign(it->second.begin(), it->second.end());
  }
  return out;
}

// Tests a container against every filed document, first by service account and then by the
// document's own rules, and returns the matching roles as three lists aligned by index. The
// exclusive lock covers both the matching and the update of the bindings, so no reader sees a
// half-changed pair.
RoleRefs Records::AddRoleMatches(const ContainerEventsInfo* container) {
  std::unique_lock lock(mu_);
  RoleRefs out;
  // A null container is looked up under the empty ID and is passed on to Matches as null.
  const std::string container_id = container ? container->ContainerID : std::string();
  for (const auto& [name, entry] : role_info_from_role_name_) {
    // The hook is called with mu_ held, so it must not call back into this object. Without a hook
    // the account stays empty and only Matches decides.
    std::string account =
        service_accounter_ ? service_accounter_->ServiceAccount(container_id) : std::string();
    const auto& accounts = entry.info.Spec.ServiceAccts;
    bool matched = false;
    // An unknown account (empty) never matches, even a role that lists an empty name.
    if (!account.empty() && contains(accounts, account)) {
      log::Info("Container {} matches service account {} in role {}", container_id, account, name);
      matched = true;
    } else {
      matched = entry.info.Matches(container);
    }
    if (!matched) continue;
    out.names.push_back(name);
    out.ids.push_back(entry.id);
    out.versions.push_back(entry.version);
  }
  if (out.names.empty()) return out;

  // Repeated matching of the same container (rotation passes, repeated events) must leave one
  // binding per pair, and a role the container no longer matches must not keep it listed.
  dirty_ = true;
  auto& bound = roles_from_container_id_[container_id];
  // With bound {a, b} and new matches {b, c}, the container leaves the list of a here; the next
  // loop keeps its single entry under b and adds one under c.
  for (const auto& old_role : bound) {
    if (contains(out.names, old_role)) continue;
    if (auto c = container_ids_from_role_name_.find(old_role);
        c != container_ids_from_role_name_.end()) {
      std::erase(c->second, container_id);
    }
  }
  for (const auto& name : out.names) {
    auto& containers = container_ids_from_role_name_[name];
    if (!contains(containers, container_id)) containers.push_back(container_id);
  }
  // Assigned last, because the loop over the old roles above still reads the previous list.
  bound = out.names;
  return out;
}

// Only answers which documents fit the user and device; unlike AddRoleMatches it records nothing,
// so a shared lock is enough.
RoleRefs Records::UserDeviceMatches(const UserClaims& user, const DeviceClaims& device) const {
  std::shared_lock lock(mu_);
  RoleRefs out;
  for (const auto& [name, entry] : role_info_from_role_name_) {
    if (!entry.info.UserDeviceMatches(user, device)) continue;
    out.names.push_back(name);
    out.ids.push_back(entry.id);
    out.versions.push_back(entry.version);
  }
  return out;
}

// Returns the IDs of the containers it listed, or an empty list when only changes are wanted and
// nothing was marked as changed.
std::vector<std::string> Records::Dump(base::log::Logger& logger, std::string_view prefix,
                                       bool only_if_changed) {
  if (only_if_changed) {
    // Resetting the flag is a write and needs the exclusive lock, which has to end with this block
    // before the shared one is taken.
    std::unique_lock lock(mu_);
    if (!dirty_) return {};
    dirty_ = false;
  }
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [container, roles] : roles_from_container_id_) {
    log::Info(logger, "{} Container ID {} has roles: {}", prefix, container, base::GoList(roles));
    out.push_back(container);
  }
  return out;
}

void Records::SetServiceAccounter(std::shared_ptr<ServiceAccounter> hook) {
  // AddRoleMatches reads the hook under the same mutex, so it cannot be swapped in the middle of a
  // matching pass. A null hook turns account matching off.
  std::unique_lock lock(mu_);
  service_accounter_ = std::move(hook);
}

}  // namespace tollgate::model::role
