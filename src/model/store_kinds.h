// The kinds of state store: for each, its key, the records it refuses, its log lines and any
// secondary index, and the stores with look-ups of their own, built on the core's operations.
// Written over the record type, so that the store logic does not depend on where each record
// is defined; stores.h names the real ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "model/store_core.h"

namespace tollgate::model::secpolicy {

namespace log = base::log;

// --- plain keyed stores -------------------------------------------------------------------

struct PolicyTraits {
  static constexpr bool kPrintable = true;
  // The view points into the record's own PolicyID, so it stays valid only while that record is
  // alive and must not be kept longer.
  static std::string_view Key(const auto& r) { return r.PolicyID; }
  // Nothing is refused here, so an empty PolicyID is an ordinary key: after such an insert,
  // Get("") finds the record and Delete("") removes it.
  static bool Accept(const auto&) { return true; }
  // The argument is the incoming record, not the one being dropped: storing p1 "two" over p1 "one"
  // logs "p1 two".
  static void Replaced(const auto& r) {
    log::Info("policy already exists -- overwriting it: {} {}", r.PolicyID, r.PolicyName);
  }
  static void GetMiss(std::string_view k) { log::Debug("policy {} doesn't exist!", k); }
  static void DeleteMiss(std::string_view k) { log::Debug("policy {} doesn't exist!", k); }
};

struct AttachPolicyTraits {
  static constexpr bool kPrintable = false;
  // The key is joined on the spot, so it is returned as a string by value; a string_view would
  // point into a temporary that is already gone. Policy "p1" on service "s1" gets the key "p1:s1",
  // and a look-up by key has to use that same joined form, in that order.
  static std::string Key(const auto& r) { return r.PolicyID + ":" + r.ServiceID; }
  static bool Accept(const auto&) { return true; }
  static void Replaced(const auto& r) {
    log::Info("attach policy already exists -- overwriting it: {} {}", r.PolicyID, r.ServiceID);
  }
};

struct RoleTraits {
  static constexpr bool kPrintable = false;
  static std::string_view Key(const auto& r) { return r.RoleID; }
  static bool Accept(const auto&) { return true; }
  static void Replaced(const auto& r) {
    log::Info("role already exists -- overwriting it: {} {}", r.RoleID, r.RoleName);
  }
};

struct RegisteredServiceTraits {
  static constexpr bool kPrintable = false;
  static std::string_view Key(const auto& r) { return r.ServiceID; }
  // An empty ServiceID would otherwise be a usable key, as it is for policies. A refused record is
  // not stored, so GetAll does not list it.
  static bool Accept(const auto& r) { return !r.ServiceID.empty(); }
  static void Replaced(const auto& r) {
    log::Info("service {} already exists -- overwriting it", r.ServiceID);
  }
};

struct TrustScoreTraits {
  static constexpr bool kPrintable = false;
  static std::string_view Key(const auto& r) { return r.TrustID; }
  static bool Accept(const auto& r) { return !r.TrustID.empty(); }
  static void Replaced(const auto& r) {
    log::Info("trust ID {} already exists -- overwriting it", r.TrustID);
  }
};

struct SatelliteTunnelConfigTraits {
  static constexpr bool kPrintable = false;
  static std::string_view Key(const auto& r) { return r.ID; }
  static bool Accept(const auto& r) { return !r.ID.empty(); }
  // These lines name the record a connector tunnel config, or just a connector in DeleteMiss, so
  // search the logs for those words and not for the type's name.
  static void Replaced(const auto& r) {
    log::Info("connector tunnel config {} already exists -- overwriting it", r.ID);
  }
  static void GetMiss(std::string_view k) {
    log::Debug("connector tunnel config: {} doesn't exist!", k);
  }
  static void DeleteMiss(std::string_view k) { log::Debug("connector {} doesn't exist!", k); }
};

struct AccessTierConfigTraits {
  static constexpr bool kPrintable = false;
  static std::string_view Key(const auto& r) { return r.ID; }
  static bool Accept(const auto& r) { return !r.ID.empty(); }
  static void Replaced(const auto& r) {
    log::Info("access tier info {} already exists -- overwriting it", r.ID);
  }
  static void GetMiss(std::string_view k) { log::Debug("access tier info: {} doesn't exist!", k); }
  static void DeleteMiss(std::string_view k) {
    log::Debug("access tier info {} doesn't exist!", k);
  }
};

struct ExternalcertTraits {
  static constexpr bool kPrintable = false;
  static std::string_view Key(const auto& r) { return r.ID; }
  static bool Accept(const auto& r) { return !r.ID.empty(); }
  static void Replaced(const auto& r) {
    log::Info("externalcert info {} already exists -- overwriting it", r.ID);
  }
  static void DeleteMiss(std::string_view k) {
    log::Debug("externalcert info {} doesn't exist!", k);
  }
};

struct ExternalcertAttachmentTraits {
  static constexpr bool kPrintable = false;
  static std::string_view Key(const auto& r) { return r.ID; }
  static bool Accept(const auto& r) { return !r.ID.empty(); }
  static void Replaced(const auto& r) {
    log::Info("externalcert registered service attachment info {} already exists -- overwriting it",
              r.ID);
  }
  static void GetMiss(std::string_view k) {
    log::Debug("externalcert registered service attachment info: {} doesn't exist!", k);
  }
  static void DeleteMiss(std::string_view k) {
    log::Debug("externalcert registered service attachment {} doesn't exist!", k);
  }
};

struct ServiceTunnelTraits {
  static constexpr bool kPrintable = false;
  static std::string_view Key(const auto& r) { return r.ID; }
  static bool Accept(const auto& r) { return !r.ID.empty(); }
  static void Replaced(const auto& r) {
    log::Info("service tunnel info {} already exists -- overwriting it", r.ID);
  }
  static void GetMiss(std::string_view k) { log::Debug("access tier info: {} doesn't exist!", k); }
  static void DeleteMiss(std::string_view k) {
    log::Debug("service tunnel info {} doesn't exist!", k);
  }
};

struct ServiceTunnelPolicyAttachmentTraits {
  static constexpr bool kPrintable = false;
  static std::string_view Key(const auto& r) { return r.ID; }
  static bool Accept(const auto& r) { return !r.ID.empty(); }
  static void Replaced(const auto& r) {
    log::Info("service tunnel policy attachment {} already exists -- overwriting it: {} {}", r.ID,
              r.PolicyID, r.ServiceTunnelID);
  }
  static void GetMiss(std::string_view k) {
    log::Debug("service tunnel policy attachment {} doesn't exist!", k);
  }
  static void DeleteMiss(std::string_view k) {
    log::Debug("service tunnel policy attachment {} doesn't exist!", k);
  }
};

// --- access-tier tunnel settings: one list per tunnel configuration ID ----------------------

// At most one entry per access tier under each tunnel configuration ID. Lists are never changed
// in place: every change stores a new list, so a list handed out by Get stays as it was.
template <class R>
class AccessTierTunnelConfigStore {
 public:
  using Ptr = std::shared_ptr<const R>;
  using List = std::vector<Ptr>;
  using ListPtr = std::shared_ptr<const List>;

  // Copies the ID's current list without any entry for the same access tier, then appends the new
  // record. A replaced entry therefore moves to the end: with A for tier X and B for tier Y,
  // inserting C for tier X gives B, C.
  void Insert(Ptr r) {
    // A null record or an empty ID is dropped without a log line, before the lock is taken. The
    // access tier ID is not checked.
    if (!r || r->ID.empty()) return;
    // The exclusive lock covers the whole read, copy and store. If it were released in between,
    // two inserts could start from the same old list and the later store would lose the other's
    // entry.
    std::unique_lock lock(mu_);
    auto next = std::make_shared<List>();
    if (auto it = dataMap_.find(r->ID); it != dataMap_.end()) {
      for (const Ptr& e : *it->second) {
        // The old entry is replaced by not being copied over; the list that readers may still hold
        // keeps it.
        if (e->AccessTierID == r->AccessTierID) {
          log::Info("access tier tunnel config {} already exists -- overwriting it", r->ID);
        } else {
          next->push_back(e);
        }
      }
    }
    // The pointer is copied rather than moved because the next line still reads r->ID.
    next->push_back(r);
    // Creates the entry for a new ID, or swaps the pointer for a known one. The old list is freed
    // once the last reader holding it lets go.
    dataMap_[r->ID] = std::move(next);
  }

  // The ID's list (possibly empty), or null when the ID is unknown.
  ListPtr Get(std::string_view id) const {
    std::shared_lock lock(mu_);
    auto it = dataMap_.find(id);
    if (it == dataMap_.end()) {
      log::Debug("access tier tunnel config: {} doesn't exist!", id);
      return nullptr;
    }
    // The shared pointer is copied while the lock is held, so the caller can read the list after
    // the lock is released, even if a writer replaces or erases it meanwhile.
    return it->second;
  }

  List GetAll() const {
    std::shared_lock lock(mu_);
    List out;
    // Joins the lists of all IDs into one. An ID whose list is empty adds nothing, so the result
    // cannot show that such an ID is known.
    for (const auto& [id, list] : dataMap_) out.insert(out.end(), list->begin(), list->end());
    return out;
  }

  // Removes one access tier's entries, or with an empty access tier ID the whole ID. The ID
  // stays known with an empty list when its last entry goes.
  void Delete(std::string_view id, std::string_view access_tier_id) {
    std::unique_lock lock(mu_);
    auto it = dataMap_.find(id);
    if (it == dataMap_.end()) {
      log::Debug("access tier tunnel config {} doesn't exist!", id);
      return;
    }
    // The empty string means the whole ID here, not an entry whose access tier ID is empty.
    // Afterwards Get returns null for the ID, unlike after removing its last entry one tier at a
    // time.
    if (access_tier_id.empty()) {
      dataMap_.erase(it);
      return;
    }
    // The list is rebuilt even if no entry matches; then an equal copy is stored and nothing is
    // logged.
    auto next = std::make_shared<List>();
    for (const Ptr& e : *it->second) {
      if (e->AccessTierID == access_tier_id) {
        log::Info("access tier tunnel config {} deleted for access tier id {}", id, access_tier_id);
      } else {
        next->push_back(e);
      }
    }
    // Storing the list even when it is empty is what keeps the ID known: Get then returns an empty
    // list instead of null.
    it->second = std::move(next);
  }

 private:
  // Mutable so that the const readers can lock it. It guards the map and its pointers; the lists
  // themselves are const and are read without it once handed out.
  mutable std::shared_mutex mu_;
  // The stored pointers are never null, since Insert and Delete put in freshly made lists. Both
  // dereference them unchecked and rely on this.
  KeyMap<ListPtr> dataMap_;
};

// --- end-user devices, also found by tunnel address -----------------------------------------

struct EnduserDeviceTraits {
  static std::string_view Key(const auto& r) { return r.ID; }
  // The ID is not checked, so a device with an empty ID is kept under the key "" as long as its
  // e-mail and serial number are both set.
  static bool Accept(const auto& r) { return !r.Email.empty() && !r.SerialNumber.empty(); }
  static const std::string& IndexText(const auto& r) { return r.TunnelIPAddress; }
  static void Replaced(const auto& r) {
    log::Info("enduser device tunnel config {} already exists -- overwriting it", r.ID);
  }
  // A miss by ID is logged at info level, while a miss by address or on deletion is logged at
  // debug level.
  static void GetMiss(std::string_view k) {
    log::Info("enduser_device tunnel config: {} doesn't exist!", k);
  }
  static void IndexMiss(std::string_view address) {
    log::Debug("enduser_device tunnel config by ip adress: {} doesn't exist!", address);
  }
  static void DeleteMiss(std::string_view k) {
    log::Debug("enduser_device tunnel config {} doesn't exist!", k);
  }
};

template <class R>
class EnduserDeviceTunnelConfigStore : public KeyedStore<R, EnduserDeviceTraits> {
 public:
  using typename KeyedStore<R, EnduserDeviceTraits>::Ptr;

  // The device whose current tunnel address this is, or null.
  Ptr GetByIpAddress(std::string_view address) const { return this->FindIndexed(address); }
};

// --- access-tier groups, also found by name -------------------------------------------------

struct AccessTierGroupTraits {
  static std::string_view Key(const auto& r) { return r.ID; }
  // The name is required as well as the ID, because it is the text the group is indexed by.
  static bool Accept(const auto& r) { return !r.Name.empty() && !r.ID.empty(); }
  static const std::string& IndexText(const auto& r) { return r.Name; }
  static void Replaced(const auto& r) {
    // Logs the new name and not the ID: renaming g1 from "west" to "east" prints "east".
    log::Info("access tier group already exists -- overwriting it: {}", r.Name);
  }
  static void GetMiss(std::string_view k) { log::Debug("access tier group {} doesn't exist!", k); }
  // A failed look-up by name gives the same line as one by ID, so the log alone does not tell
  // which of the two was tried.
  static void IndexMiss(std::string_view name) { GetMiss(name); }
  static void DeleteMiss(std::string_view k) {
    log::Debug("access tier group {} doesn't exist!", k);
  }
};

// The name index follows renames: once g1 goes from "west" to "east", "west" no longer finds it
// and can belong to g2. Deleting g1 then leaves g2 reachable by "west".
template <class R>
class AccessTierGroupStore : public KeyedStore<R, AccessTierGroupTraits> {
 public:
  using typename KeyedStore<R, AccessTierGroupTraits>::Ptr;

  // The group that currently has this name, or null.
  Ptr GetByName(std::string_view name) const { return this->FindIndexed(name); }
};

// --- access tiers, also found by name (by walking the table) --------------------------------

template <class R>
class AccessTierConfigStore : public KeyedStore<R, AccessTierConfigTraits> {
 public:
  using typename KeyedStore<R, AccessTierConfigTraits>::Ptr;

  // Some tier with exactly this name, or null. Logs nothing.
  Ptr GetByName(std::string_view name) const {
    // The cost grows with the number of tiers, as there is no name index to keep up to date. The
    // comparison is case-sensitive: "East" does not match "east". The explicit this-> is needed
    // because the base class depends on R.
    return this->FindIf([&](const R& r) { return r.Name == name; });
  }
};

// --- access-tier group memberships: Delete is DeleteByID ------------------------------------

struct AccessTierGroupMembershipTraits {
  static std::string_view Key(const auto& r) { return r.ID; }
  static bool Accept(const auto& r) { return !r.ID.empty(); }
  // The log lines of this type use the same "access tier group" wording as those of
  // AccessTierGroupTraits, but this one prints the ID where the other prints the name.
  static void Replaced(const auto& r) {
    log::Info("access tier group already exists -- overwriting it: {}", r.ID);
  }
  static void GetMiss(std::string_view k) { log::Debug("access tier group {} doesn't exist!", k); }
  static void DeleteMiss(std::string_view k) {
    log::Debug("access tier group {} doesn't exist!", k);
  }
};

// Private inheritance hides the base's Delete, and outside code cannot treat this store as a plain
// KeyedStore. A further base operation becomes public only when a using line is added for it.
template <class R>
class AccessTierGroupMembershipStore : private KeyedStore<R, AccessTierGroupMembershipTraits> {
  using Base = KeyedStore<R, AccessTierGroupMembershipTraits>;

 public:
  using Base::Get;
  using Base::GetAll;
  using Base::Insert;
  using Base::ReplaceAll;
  using typename Base::Ptr;

  void DeleteByID(std::string_view id) { Base::Delete(id); }
};

// --- service accounts, keyed by name --------------------------------------------------------

struct ServiceAccountTraits {
  // Two accounts with one name replace each other even if their IDs differ, while accounts with
  // different names are kept apart even if they share an ID.
  static std::string_view Key(const auto& r) { return r.Name; }
  static bool Accept(const auto&) { return true; }
  static void Replaced(const auto& r) {
    log::Info("service account already exists -- overwriting it: {} {}", r.ID, r.Name);
  }
  static void GetMiss(std::string_view k) { log::Debug("service account {} doesn't exist!", k); }
  static void DeleteMiss(std::string_view k) { log::Debug("service account {} doesn't exist!", k); }
};

template <class R>
class ServiceAccountStore : private KeyedStore<R, ServiceAccountTraits> {
  using Base = KeyedStore<R, ServiceAccountTraits>;

 public:
  using Base::Get;  // by name
  using Base::GetAll;
  using Base::Insert;
  using Base::ReplaceAll;
  using typename Base::Ptr;

  void DeleteByName(std::string_view name) { Base::Delete(name); }

  // Removes the account with this ID, whatever its name.
  void DeleteByID(std::string_view id) {
    // The table is keyed by name, so the account has to be found by testing records against the
    // ID. The miss is logged here, with the ID in the place where DeleteByName prints the name.
    if (!Base::DeleteIf([&](const R& r) { return r.ID == id; })) {
      ServiceAccountTraits::DeleteMiss(id);
    }
  }
};

// --- two-level stores -----------------------------------------------------------------------

struct AccessTierRegisteredServiceTraits {
  // A record is identified by the pair of service and access tier. Inserting (svc, X) twice and
  // (svc, Y) once leaves two records under svc, and the replacement is not logged.
  static const std::string& OuterKey(const auto& r) { return r.ServiceID; }
  static const std::string& InnerKey(const auto& r) { return r.AccessTierID; }
  static void GetMiss(std::string_view k) {
    log::Debug("accesstier/service {} mapping doesn't exist!", k);
  }
  static void DeleteMiss(std::string_view k) {
    log::Debug("accesstier registered service {} doesn't exist!", k);
  }
};

template <class R>
class AccessTierRegisteredServiceStore
    : public TwoLevelStore<R, AccessTierRegisteredServiceTraits> {
 public:
  // Removes, from every service, this access tier's record when it was created before
  // `limit` (in the unit of CreatedAt). Services stay, even with nothing left.
  void DeleteByAccesstierID(std::string_view access_tier_id, int64_t limit) {
    // The comparison is strict: with a limit of 101, a record created at 100 goes and one created
    // at 101 stays. The time test applies just to records whose inner key is this access tier.
    this->DeleteInnerIf(access_tier_id, [&](const R& r) { return r.CreatedAt < limit; });
  }
};

// Same layout as AccessTierRegisteredServiceTraits, but with the access tier group as the inner
// key, so one service can hold a record for several groups.
struct AccessTierGroupServiceTraits {
  static const std::string& OuterKey(const auto& r) { return r.ServiceID; }
  static const std::string& InnerKey(const auto& r) { return r.AccessTierGroupID; }
  static void DeleteMiss(std::string_view k) {
    log::Debug("accesstier group service {} doesn't exist!", k);
  }
};

}  // namespace tollgate::model::secpolicy
