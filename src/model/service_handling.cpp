/*
 * Stores handling records by service ID under a reader-writer lock, handing out shared pointers
 * that outlive a later replacement or removal.
 */
#include "model/service_handling.h"

#include <mutex>

namespace tollgate::model {

void ServiceHandlingMap::Put(const std::string& service_id, ServiceHandlingInfo info) {
  auto record = std::make_shared<const ServiceHandlingInfo>(std::move(info));
  std::unique_lock lock(mu_);
  // The clock is read under the exclusive lock, so stamps are taken in write order.
  records_[service_id] = Stamped{clock_(), std::move(record)};
}

std::shared_ptr<const ServiceHandlingInfo> ServiceHandlingMap::Get(
    const std::string& service_id) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(service_id);
  return it == records_.end() ? nullptr : it->second.info;
}

void ServiceHandlingMap::Delete(const std::string& service_id) {
  std::unique_lock lock(mu_);
  records_.erase(service_id);
}

ServiceHandlingRecords ServiceHandlingMap::NewerThan(HandlingTime since) const {
  ServiceHandlingRecords out;
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : records_) {
    // The zero time selects everything, whatever the stamps.
    if (since == HandlingTime{} || r.changed > since) out.emplace(id, r.info);
  }
  return out;
}

}  // namespace tollgate::model
