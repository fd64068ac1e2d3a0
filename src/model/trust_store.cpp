/*
 * Files trust scores by ID in one map per kind, all under one lock that readers share and writers
 * hold alone. Lookups and listings return shared pointers, so a record stays alive for its reader
 * after it is replaced or deleted.
 */
#include "model/trust_store.h"

#include <mutex>

#include "base/log.h"

namespace tollgate::model {
namespace log = base::log;

base::Status TrustScoreMap::Add(Ptr r) {
  if (!r) {
    log::Warn("nil arg");
    return {};
  }
  std::unique_lock lock(mu_);
  if (r->TrustID.empty()) return base::Fail("empty trust ID");
  secpolicy::KeyMap<Ptr>* target = nullptr;
  if (r->TrustType == "EndUser") {
    target = &userData_;
  } else if (r->TrustType == "Device") {
    target = &deviceData_;
  } else if (r->TrustType == "ServiceID") {
    target = &appData_;
  } else if (r->TrustType == "External") {
    target = &extData_;
  } else {
    return base::Fail("unknown trust type");
  }
  (*target)[r->TrustID] = std::move(r);
  return {};
}

base::Result<std::vector<TrustScoreMap::Ptr>> TrustScoreMap::Get(std::string_view trust_id) const {
  auto out = Find(trust_id);
  // Find has already taken and released the lock. Holding it here as well would lock it twice in
  // one thread, which a shared_mutex does not allow.
  if (out.empty()) return base::Fail("trust ID not found");
  return out;
}

std::vector<TrustScoreMap::Ptr> TrustScoreMap::Find(std::string_view trust_id) const {
  std::shared_lock lock(mu_);
  std::vector<Ptr> out;
  // This order is the order of the result, external scores first; callers see it.
  for (const auto* m : {&extData_, &userData_, &deviceData_, &appData_}) {
    // An empty map is skipped before the ID is hashed: most kinds hold no scores at all.
    if (m->empty()) continue;
    if (auto it = m->find(trust_id); it != m->end()) out.push_back(it->second);
  }
  return out;
}

std::vector<TrustScoreMap::Ptr> TrustScoreMap::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<Ptr> out;
  for (const auto* m : {&userData_, &deviceData_, &appData_, &extData_}) {
    for (const auto& [id, r] : *m) out.push_back(r);
  }
  return out;
}

void TrustScoreMap::Delete(std::string_view trust_id) {
  std::unique_lock lock(mu_);
  // One ID may be present under several kinds, so the search goes on after a match.
  for (auto* m : {&userData_, &deviceData_, &appData_, &extData_}) {
    if (auto it = m->find(trust_id); it != m->end()) m->erase(it);
  }
}

}  // namespace tollgate::model
