// The process-wide store of the latest trust scores, one map per kind of trust. Read by every
// proxied connection, layer-7 request and tunnel evaluation; written by one task.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/messages.h"
#include "model/store_core.h"

namespace tollgate::model {

class TrustScoreMap {
 public:
  using Ptr = std::shared_ptr<const TrustScoreInfo>;

  // Files the score under its trust ID in the map of its TrustType ("EndUser", "Device",
  // "ServiceID" or "External", exact). Errors: "empty trust ID", "unknown trust type". A
  // missing record is logged and is no error.
  base::Status Add(Ptr r);
  // The ID's scores: external, end user, device, service, in that order, those present.
  // Error "trust ID not found" when there is none.
  base::Result<std::vector<Ptr>> Get(std::string_view trust_id) const;
  // The same scores, none for an unknown ID: for callers on a request's road, where an unknown
  // ID is the usual case and needs no error text.
  std::vector<Ptr> Find(std::string_view trust_id) const;
  // End-user scores, then device, service and external ones.
  std::vector<Ptr> GetAll() const;
  // From all four maps; an unknown ID is no error.
  void Delete(std::string_view trust_id);

 private:
  mutable std::shared_mutex mu_;
  secpolicy::KeyMap<Ptr> userData_;
  secpolicy::KeyMap<Ptr> deviceData_;
  secpolicy::KeyMap<Ptr> appData_;
  secpolicy::KeyMap<Ptr> extData_;
};

}  // namespace tollgate::model
