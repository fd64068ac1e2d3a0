/*
 * Keeps three things in step as roles come and go: the role table in records_, the client
 * certificates and their pending requests, and what the proxy and the event stream are told. Each
 * path changes the table first and then reads it back, so that a certificate request carries the
 * roles a container has now. Outside a transaction the affected containers are handled role by
 * role; at the end of one, requests wait until the whole table is settled and then follow from a
 * comparison with the old table. Errors about a single container are logged and the work goes on
 * with the next.
 */
#include "stavik/roles.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::SharpV;

namespace {

// A container ID with rules of its own: it may request a certificate with no roles, and losing its
// last role does not make it drop the one it has.
constexpr std::string_view kUnidentified = "Unidentified";

// A list as the controller's side prints one: "[a b c]".
template <class T>
std::string listText(const std::vector<T>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

}  // namespace

StavikRoles::StavikRoles(model::role::Records& records, model::ContainerDirectory& containers,
                         SecurityEvents& events, CertRequests& certs, model::ClientCertProxy& proxy,
                         std::function<void()> roles_changed)
    : records_(records),
      containers_(containers),
      events_(events),
      certs_(certs),
      proxy_(proxy),
      roles_changed_(std::move(roles_changed)) {}

// Two passes over the containers. With c1 and c2 bound and c2 and c3 matched, the first pass
// unbinds c1 and the second binds c2 and c3; c2 is announced and, with request_now, requested
// again although its binding stays.
base::Task<base::Status> StavikRoles::ProcessSecurityRole(RecordPtr<model::SecurityRoleInfo> role,
                                                          bool request_now) {
  if (!role) co_return base::Fail("nil argument");
  log::Info("processing security role {}", SharpV("&common.SecurityRoleInfo", *role));

  model::role::Info info;
  // Both failures return before a binding, certificate or event is touched, and roles_changed_
  // does not run.
  if (auto st = base::json::Unmarshal(role->RoleSpec, info); !st) co_return st;
  if (auto st = records_.AddInfo(info, role->RoleID, role->RoleVersion); !st) {
    log::Error("{}", st.error().message());
    co_return st;
  }
  const std::string& name = info.Metadata.Name;

  // A container can be listed twice under a role (matching binds without checking); it is
  // handled once.
  std::vector<std::string> bound;
  for (auto& id : records_.Containers(name)) {
    if (std::find(bound.begin(), bound.end(), id) == bound.end()) bound.push_back(id);
  }
  std::vector<std::string> matched = containers_.FilterRole(info);
  log::Info("RCTRL role name {}, role version {}, matches {} containers: container IDs={}", name,
            role->RoleVersion, matched.size(), listText(matched));

  std::set<std::string> matching(matched.begin(), matched.end());
  for (const auto& id : bound) {
    if (matching.contains(id)) continue;
    // The binding goes first, so that clientCSR and the check below see only the remaining roles.
    records_.DelRoleContainer(name, id);
    if (request_now) co_await clientCSR(id);
    auto remaining = records_.Roles(id);
    auto container = containers_.ContainerByID(id);
    const model::ContainerEventsInfo* c = container ? &*container : nullptr;
    // If the roles could not be read, an empty list proves nothing, so the certificate stays and
    // the error is logged below.
    if (remaining.status && remaining.names.empty() && id != kUnidentified) {
      log::Info("RCTRL role {} no longer bound to container ID={} which now has no roles", name,
                id);
      co_await dropClientCert(id, c);
    }
    if (!remaining.status) {
      log::Error("RCTRL {}", remaining.status.error().message());
    } else if (c) {
      events_.EventRoleUnbind(role->RoleID, id, c);
    }
  }

  for (const auto& id : matched) {
    // Bound before the request, which takes its role names and versions from the table.
    records_.AddRole(name, id);
    if (request_now) co_await clientCSR(id);
    if (auto container = containers_.ContainerByID(id)) {
      events_.EventRoleBind(role->RoleID, name, role->RoleVersion, id, &*container);
    }
  }

  if (roles_changed_) roles_changed_();
  co_return base::Status{};
}

// Takes the ID by value, so it lives in the coroutine frame across the wait. A container the
// directory does not know is passed over silently.
base::Task<void> StavikRoles::clientCSR(std::string container_id) {
  auto container = containers_.ContainerByID(container_id);
  if (!container) co_return;
  auto roles = records_.Roles(container_id);
  if (roles.names.empty() && container_id != kUnidentified) {
    log::Error("RCTRL no roles for container ID={}", container_id);
    co_return;
  }
  if (!roles.status) {
    log::Error("RCTRL {}", roles.status.error().message());
    co_return;
  }
  auto st = co_await certs_.sendClientCSR(container_id, &*container, roles.names, roles.versions);
  if (!st) log::Error("RCTRL {}", st.error().message());
}

// The pending requests and the stored certificate go even when the container's record is gone;
// only the proxy call needs the record and its addresses.
base::Task<void> StavikRoles::dropClientCert(std::string container_id,
                                             const model::ContainerEventsInfo* container) {
  certs_.csrs().ClientDelByContainerID(container_id);
  certs_.certs().DelClientContainer(container_id);
  if (!container) co_return;
  model::ContainerEventsInfo copy = *container;
  std::vector<std::string> ips = container->ContainerIPs;
  co_await proxy_.sendProxyClientDeleteCertContainer(std::move(copy), std::move(ips), false);
}

base::Task<void> StavikRoles::EndTransactionRoles(RecordList<model::SecurityRoleInfo> roles) {
  // The transaction's roles and their service accounts are put in place in one step, so that a
  // request decided meanwhile (on another thread) finds the old table or the new one, never an
  // empty one. Each is then processed as outside a transaction, which replaces it by itself.
  model::role::Records fresh;
  for (const auto& role : roles) {
    if (!role) continue;
    model::role::Info info;
    // A role that cannot be read is reported when it is processed below.
    if (!base::json::Unmarshal(role->RoleSpec, info)) continue;
    (void)fresh.AddInfo(info, role->RoleID, role->RoleVersion, /*quiet=*/true);
  }
  // The table from before the transaction is the baseline for the comparison below, so it must be
  // taken before a role is processed.
  auto previous = records_.ReplaceRoleInfo(fresh);
  for (const auto& role : roles) {
    if (!role) continue;
    log::Info("processing end transaction role {}", SharpV("&common.SecurityRoleInfo", *role));
    // With request_now false, new certificate requests are left to the comparison below.
    // Containers that lose their last role here still have their certificate dropped at once.
    auto st = co_await ProcessSecurityRole(role, false);
    if (!st) log::Error("{}", st.error().message());
  }
  // Runs before the comparison, so that it sees the table in its final state.
  records_.CleanupNonExistentRoles();

  for (const auto& diff : records_.ComputeDiffs(previous)) {
    auto container = containers_.ContainerByID(diff.ContainerID);
    if (!container) continue;
    // Three outcomes: c1 going from web to no role loses its certificate here and at the proxy; c3
    // gaining db skips this branch and is requested; "Unidentified" has only the proxy's copy
    // deleted, even if it has roles.
    if (diff.Roles.empty() || diff.ContainerID == kUnidentified) {
      // A container left without roles must not keep a client certificate or have one
      // installed by a late answer, as outside a transaction.
      if (diff.Roles.empty() && diff.ContainerID != kUnidentified) {
        certs_.csrs().ClientDelByContainerID(diff.ContainerID);
        certs_.certs().DelClientContainer(diff.ContainerID);
      }
      model::ContainerEventsInfo copy = *container;
      // May refresh the host's addresses (metadata requests): off the io threads.
      const std::string& id = diff.ContainerID;
      // The lambda borrows id from diff, which stays alive because the coroutine waits here for
      // the result.
      std::vector<std::string> ips =
          co_await base::Blocking([this, &id] { return containers_.IPsForProxy(id); });
      co_await proxy_.sendProxyClientDeleteCertContainer(std::move(copy), std::move(ips), false);
      continue;
    }
    auto st =
        co_await certs_.sendClientCSR(diff.ContainerID, &*container, diff.Roles, diff.Versions);
    if (!st) log::Error("RCTRL {}", st.error().message());
  }
}

base::Task<void> StavikRoles::DeleteRole(const std::string& role_id_ref) {
  // The parameter is a reference, so the waits and events below work from a copy held in the
  // coroutine frame.
  const std::string role_id = role_id_ref;
  auto name = records_.RoleName(role_id);
  if (!name) {
    log::Error("RCTRL: {}", name.error().message());
    co_return;
  }
  // DelRole removes the role before the loop body runs, so Roles(id) gives what is left without
  // it.
  for (const auto& id : records_.DelRole(*name)) {
    auto remaining = records_.Roles(id);
    // Unreadable roles leave the container's certificate as it is and announce nothing.
    if (!remaining.status) {
      log::Error("RCTRL {}", remaining.status.error().message());
      continue;
    }
    auto container = containers_.ContainerByID(id);
    const model::ContainerEventsInfo* c = container ? &*container : nullptr;
    if (!remaining.names.empty() || id == kUnidentified) {
      if (!c) continue;
      log::Info("RCTRL role {} deleted affecting container ID={}, container name={}", *name, id,
                c->ContainerName);
      auto st = co_await certs_.sendClientCSR(id, c, remaining.names, remaining.versions);
      if (!st) log::Error("RCTRL {}", st.error().message());
      events_.EventRoleUnbind(role_id, id, c);
      continue;
    }
    log::Info("RCTRL role {} deleted leaving container ID={} with no roles", *name, id);
    co_await dropClientCert(id, c);
    if (c) events_.EventRoleUnbind(role_id, id, c);
  }
}

// The shared pointer in the frame keeps the record alive across the waits, and with it id, which
// refers into the record.
base::Task<void> StavikRoles::AssignRoles(
    std::shared_ptr<const model::ContainerEventsInfo> container, bool events) {
  if (!container) co_return;
  const std::string& id = container->ContainerID;
  if (id == containers_.OwnContainerID()) {
    log::Info("RCTRL about to assign roles for tollgate container ID={} labels={}", id,
              base::GoValue(container->Labels));
  } else {
    log::Info("RCTRL about to assign roles for container ID={} labels={}", id,
              base::GoValue(container->Labels));
  }
  auto m = records_.AddRoleMatches(container.get());
  // The three lists are read by one index below, so unequal lengths would pair a role with
  // another's ID or version.
  if (m.names.size() != m.ids.size() || m.names.size() != m.versions.size()) {
    log::Error("count mismatch: {} role names and {} role IDs and {} role versions", m.names.size(),
               m.ids.size(), m.versions.size());
    co_return;
  }
  // Without roles there is nothing to certify: the proxy is sent an empty list, and no request or
  // event follows.
  if (m.names.empty() && id != kUnidentified) {
    model::ContainerEventsInfo copy = *container;
    std::vector<std::string> none;
    co_await proxy_.SendClientRoles(std::move(copy), std::move(none));
    co_return;
  }
  log::Info("RCTRL container ID={} matches roles: {}, versions: {}", id, listText(m.names),
            listText(m.versions));
  auto st = co_await certs_.sendClientCSR(id, container.get(), m.names, m.versions);
  if (!st) log::Error("RCTRL {}", st.error().message());
  if (!events) co_return;
  // Reached even when the request failed: the bindings were made regardless, so they are
  // announced.
  for (size_t i = 0; i < m.names.size(); ++i) {
    events_.EventRoleBind(m.ids[i], m.names[i], m.versions[i], id, container.get());
  }
}

}  // namespace tollgate::stavik
