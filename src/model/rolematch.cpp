/*
 * Decides whether a single role applies to a container, or to a signed-in user on a device. A
 * container can match outright by its service account label; failing that, all label selectors and
 * one of the repository patterns, where given, must hold. Users and devices must satisfy every
 * constraint the role sets, and a role that sets none matches nobody. No state is kept between
 * calls.
 */
#include "model/rolematch.h"

#include <algorithm>
#include <span>

#include "base/log.h"
#include "base/strutil.h"
#include "model/messages.h"
#include "model/selector.h"

namespace tollgate::model::role {
namespace {

namespace log = base::log;

// Views the single value as a one-element span, so the list-against-list helper can be reused
// without copying the string.
bool inFolded(const std::string& value, const std::vector<std::string>& list) {
  return base::SliceStrInSlice(std::span<const std::string>(&value, 1), list);
}

}  // namespace

// A star is special only at either end: "web*" tests a prefix, "*web" a suffix, "*web*" a
// substring, while "a*b" is compared literally. An empty pattern matches nothing, not even an
// empty value.
bool stringWildMatch(std::string_view pattern, std::string_view value) {
  if (pattern.empty()) return false;
  if (pattern == "*") return true;
  bool lead = pattern.front() == '*';
  bool trail = pattern.back() == '*';
  if (lead && trail) {
    std::string_view inner = pattern.size() >= 2 ? pattern.substr(1, pattern.size() - 2) : "";
    return value.find(inner) != std::string_view::npos;
  }
  if (lead) return value.ends_with(pattern.substr(1));
  if (trail) return value.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == value;
}

bool Matches(const LabSel& selector, const ContainerEventsInfo* container) {
  if (container == nullptr) return false;
  return SelectorMatchesOR(selector, container->Labels);
}

bool Matches(const RepoTagList& patterns, const ContainerEventsInfo* container) {
  if (container == nullptr) return false;
  for (const auto& entry : patterns) {
    if (entry.empty()) continue;
    std::string_view e = entry;
    size_t colon = e.find(':');
    std::string_view repo = e.substr(0, colon);
    std::string_view tag;
    if (colon != std::string_view::npos) {
      tag = e.substr(colon + 1);
      tag = tag.substr(0, tag.find(':'));
    }
    // A missing half means anything: "nginx" accepts every tag and ":1.*" accepts every repository
    // with a tag starting "1.". Wholly empty entries were skipped above, so they cannot turn into
    // a match for everything.
    if (repo.empty()) repo = "*";
    if (tag.empty()) tag = "*";
    if (stringWildMatch(repo, container->Repo) && stringWildMatch(tag, container->Tag)) {
      return true;
    }
  }
  return false;
}

bool Info::Matches(const ContainerEventsInfo* container) const {
  if (container == nullptr) {
    log::Error("nil container");
    return false;
  }
  // An exact account match settles the question before selectors or repositories are looked at.
  auto label = container->Labels.find(std::string(kServiceAccountLabel));
  if (label != container->Labels.end() && !label->second.empty() &&
      std::find(Spec.ServiceAccts.begin(), Spec.ServiceAccts.end(), label->second) !=
          Spec.ServiceAccts.end()) {
    log::Info("Container {} matches service account {} in role {}", container->ContainerID,
              label->second, Metadata.Name);
    return true;
  }
  // Without this check a role naming neither labels nor repositories would fall through to the
  // final return and match every container.
  if (Spec.LabelSelector.empty() && Spec.RepoTag.empty()) return false;
  for (const auto& selector : Spec.LabelSelector) {
    // The role:: prefix is needed because the member function Matches hides the free overloads
    // inside this class.
    if (!role::Matches(selector, container)) return false;
  }
  if (!Spec.RepoTag.empty()) return role::Matches(Spec.RepoTag, container);
  return true;
}

bool Info::HasUserClaims() const { return !Spec.Email.empty() || !Spec.UserGroup.empty(); }

bool Info::HasDeviceClaims() const {
  return !Spec.DeviceOwnership.empty() || !Spec.Platform.empty() || !Spec.SerialNumbers.empty() ||
         Spec.KnownDeviceOnly || Spec.MDMPresent;
}

bool Info::UserDeviceMatches(const UserClaims& user, const DeviceClaims& device) const {
  // Each test below is skipped when its constraint is unset, so a role with none would otherwise
  // match everyone.
  if (!HasUserClaims() && !HasDeviceClaims()) return false;
  if (!Spec.DeviceOwnership.empty() && !inFolded(device.DeviceOwnership, Spec.DeviceOwnership)) {
    return false;
  }
  if (!Spec.Platform.empty() && !inFolded(device.Platform, Spec.Platform)) return false;
  if (!Spec.Email.empty() && !inFolded(user.Email, Spec.Email)) return false;
  if (!Spec.UserGroup.empty() && !base::SliceStrInSlice(user.Groups, Spec.UserGroup)) return false;
  // A known device needs an ID or a serial number and must not be marked unregistered.
  if (Spec.KnownDeviceOnly &&
      ((device.DeviceID.empty() && device.SerialNumber.empty()) || device.Unregistered)) {
    return false;
  }
  if (Spec.MDMPresent && !device.MDMPresent) return false;
  if (!Spec.SerialNumbers.empty() && !inFolded(device.SerialNumber, Spec.SerialNumbers)) {
    return false;
  }
  return true;
}

}  // namespace tollgate::model::role
