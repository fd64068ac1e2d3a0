// Roles: the role document (who a role names: containers by labels, image and service account;
// users by e-mail and group; devices by ownership, platform, registration, MDM and serial) and
// the process-wide role table that keeps every role, the containers bound to each role and the
// service accounts each role names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/record.h"

namespace tollgate::model {
struct ContainerEventsInfo;
}

namespace tollgate::model::role {

// The container label that names a container's service account.
inline constexpr std::string_view kServiceAccountLabel = "com.vorevivov.serviceaccount";

// One label selector: label name -> pattern.
using LabSel = std::map<std::string, std::string>;
// Repository and tag patterns, "repo:tag".
using RepoTagList = std::vector<std::string>;

// Who signed in (from token or login-certificate claims).
struct UserClaims {
  std::string Name;
  std::string Email;
  std::string Phone;
  std::vector<std::string> Groups;
};

// The device the user signed in from.
struct DeviceClaims {
  std::string DeviceID;
  std::string SerialNumber;
  std::string DeviceOwnership;
  std::string Platform;
  bool MDMPresent = false;
  bool IsStagedInstall = false;
  bool Unregistered = false;
};

struct Tags {
  std::string Template;
};

struct Metadata {
  std::string ID;
  std::string Name;
  std::string Description;
  role::Tags Tags;
};

struct Spec {
  std::vector<std::string> ContainerFQDN;
  std::vector<std::string> Image;
  RepoTagList RepoTag;
  std::vector<LabSel> LabelSelector;
  std::vector<std::string> ServiceAccts;
  std::vector<std::string> UserGroup;
  std::vector<std::string> Email;
  std::vector<std::string> DeviceOwnership;
  std::vector<std::string> Platform;
  bool KnownDeviceOnly = false;
  bool MDMPresent = false;
  std::vector<std::string> SerialNumbers;
};

struct Info {
  std::string Kind;
  std::string APIVersion;
  std::string Type;
  role::Metadata Metadata;
  role::Spec Spec;

  // Whether the role names this container (null: no container, no match).
  bool Matches(const ContainerEventsInfo* container) const;
  // Whether the role names this user on this device.
  bool UserDeviceMatches(const UserClaims& user, const DeviceClaims& device) const;
  bool HasUserClaims() const;
  bool HasDeviceClaims() const;
};

// Answers which service account a container runs as.
class ServiceAccounter {
 public:
  virtual ~ServiceAccounter() = default;
  virtual std::string ServiceAccount(const std::string& container_id) = 0;
};

// One container whose roles changed; Versions are index-aligned with Roles.
struct Diff {
  std::string ContainerID;
  std::vector<std::string> Roles;
  std::vector<int64_t> Versions;
};

// Roles found for a client; the three lists are index-aligned.
struct RoleRefs {
  std::vector<std::string> names;
  std::vector<std::string> ids;
  std::vector<int64_t> versions;
};

// A container's bound roles and their versions. When a bound role is no longer known the
// status says so, `names` is complete and `versions` stops before that role.
struct ContainerRoles {
  std::vector<std::string> names;
  std::vector<int64_t> versions;
  base::Status status;
};

struct RoleIDVersion {
  std::string id;
  int64_t version = 0;
};

// The role table. Every operation takes the table's lock itself and returns its own copies.
// Make it empty (the default); there is one process-wide table.
class Records {
 public:
  Records() = default;
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Files a role under its metadata name (replacing an earlier one) and indexes the service
  // accounts it names, logging each (`quiet` for a table being built aside). Error when the name
  // is empty.
  base::Status AddInfo(const Info& info, const std::string& role_id, int64_t version,
                       bool quiet = false);
  // Binds a container to a role unless already bound.
  void AddRole(const std::string& role, const std::string& container);
  void DelRoleContainer(const std::string& role, const std::string& container);
  void DelContainer(const std::string& container);
  // Forgets a role; returns the containers it was bound to.
  std::vector<std::string> DelRole(const std::string& role);
  // Drops the bindings of roles that are no longer filed.
  void CleanupNonExistentRoles();
  // Takes over the other table's roles and service-account indexes (the container bindings
  // stay) and returns the container -> roles map as it stood before.
  std::map<std::string, std::vector<std::string>> ReplaceRoleInfo(const Records& other);
  std::vector<Diff> ComputeDiffs(
      const std::map<std::string, std::vector<std::string>>& previous) const;

  ContainerRoles Roles(const std::string& container) const;
  std::vector<std::string> Containers(const std::string& role) const;
  base::Result<std::string> RoleName(const std::string& role_id) const;
  base::Result<RoleIDVersion> GetRoleIDVersion(const std::string& role) const;
  RoleRefs RolesFromServiceAccount(const std::string& account) const;
  std::map<std::string, std::vector<std::string>> RolesToServiceAccounts(
      const std::vector<std::string>& roles) const;

  // Matches a container against every role and binds it to the roles it matches.
  RoleRefs AddRoleMatches(const ContainerEventsInfo* container);
  RoleRefs UserDeviceMatches(const UserClaims& user, const DeviceClaims& device) const;

  // Logs every container with its roles; with only_if_changed, nothing when the table has not
  // changed since the last such call. Returns the container IDs logged.
  std::vector<std::string> Dump(base::log::Logger& logger, std::string_view prefix,
                                bool only_if_changed);
  void SetServiceAccounter(std::shared_ptr<ServiceAccounter> hook);

 private:
  struct infoID {
    Info info;
    std::string id;
    int64_t version = 0;
  };

  void dropServiceAccounts(const std::string& role);

  mutable std::shared_mutex mu_;
  bool dirty_ = false;
  std::shared_ptr<ServiceAccounter> service_accounter_;
  std::unordered_map<std::string, infoID> role_info_from_role_name_;
  std::unordered_map<std::string, std::vector<std::string>> roles_from_container_id_;
  std::unordered_map<std::string, std::vector<std::string>> container_ids_from_role_name_;
  std::unordered_map<std::string, std::set<std::string>> roles_from_service_account_;
  std::unordered_map<std::string, std::set<std::string>> service_accounts_from_role_;
};

}  // namespace tollgate::model::role

TOLLGATE_RECORD(tollgate::model::role::Tags, TOLLGATE_FIELD(Template, "template"));
TOLLGATE_RECORD(tollgate::model::role::Metadata, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(Name, "name"), TOLLGATE_FIELD(Description, "description"),
                TOLLGATE_FIELD(Tags, "tags"));
TOLLGATE_RECORD(tollgate::model::role::Spec, TOLLGATE_FIELD(ContainerFQDN, "container_fqdn"),
                TOLLGATE_FIELD(Image, "image"), TOLLGATE_FIELD(RepoTag, "repo_tag"),
                TOLLGATE_FIELD(LabelSelector, "label_selector"),
                TOLLGATE_FIELD(ServiceAccts, "service_account"), TOLLGATE_FIELD(UserGroup, "group"),
                TOLLGATE_FIELD(Email, "email"), TOLLGATE_FIELD(DeviceOwnership, "device_ownership"),
                TOLLGATE_FIELD(Platform, "platform"),
                TOLLGATE_FIELD(KnownDeviceOnly, "known_device_only"),
                TOLLGATE_FIELD(MDMPresent, "mdm_present"),
                TOLLGATE_FIELD(SerialNumbers, "serial_numbers"));
TOLLGATE_RECORD(tollgate::model::role::Info, TOLLGATE_FIELD(Kind, "kind"),
                TOLLGATE_FIELD(APIVersion, "apiVersion"), TOLLGATE_FIELD(Type, "type"),
                TOLLGATE_FIELD(Metadata, "metadata"), TOLLGATE_FIELD(Spec, "spec"));
