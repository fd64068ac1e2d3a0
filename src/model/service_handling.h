// How the agent handles each registered service: what it intercepts for the service's server and
// client sides and why, or why it does not handle the service. The registered-service handling
// and the interception pass write records; the service-handling reporter sends the new ones to
// Stavik.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/record.h"
#include "model/service.h"

namespace tollgate::model {

struct ServiceHandlingInfo {
  std::string Error;
  std::vector<std::string> ServerCIDRs;
  std::string ServerCIDRReason;
  std::vector<std::string> ServerSNI;
  std::vector<std::string> ClientCIDRs;
  std::string ClientCIDRReason;
  std::shared_ptr<const service::Backend> Backend;
};

using HandlingTime = std::chrono::system_clock::time_point;
using HandlingClock = std::function<HandlingTime()>;
using ServiceHandlingRecords = std::map<std::string, std::shared_ptr<const ServiceHandlingInfo>>;

// The service handling map as the reporter reads it.
class ServiceHandlingSource {
 public:
  virtual ~ServiceHandlingSource() = default;
  // Every record (shared, not copied) whose change stamp is strictly after `since`, keyed by
  // service ID; HandlingTime{} gives all. Read under the map's lock.
  virtual ServiceHandlingRecords NewerThan(HandlingTime since) const = 0;
};

// Keyed by service ID. A stored record is never changed: writers store a changed copy, so a
// reader never sees half of a change. Each Put stamps its record with the clock's time.
class ServiceHandlingMap : public ServiceHandlingSource {
 public:
  explicit ServiceHandlingMap(HandlingClock clock = [] { return std::chrono::system_clock::now(); })
      : clock_(std::move(clock)) {}

  void Put(const std::string& service_id, ServiceHandlingInfo info);
  // The stored record, or null.
  std::shared_ptr<const ServiceHandlingInfo> Get(const std::string& service_id) const;
  void Delete(const std::string& service_id);
  ServiceHandlingRecords NewerThan(HandlingTime since) const override;

 private:
  struct Stamped {
    HandlingTime changed;
    std::shared_ptr<const ServiceHandlingInfo> info;
  };
  HandlingClock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Stamped> records_;
};

}  // namespace tollgate::model

TOLLGATE_RECORD(tollgate::model::ServiceHandlingInfo, TOLLGATE_FIELD(Error, "error,omitempty"),
                TOLLGATE_FIELD(ServerCIDRs, "server_cidrs,omitempty"),
                TOLLGATE_FIELD(ServerCIDRReason, "server_cidr_reason,omitempty"),
                TOLLGATE_FIELD(ServerSNI, "server_sni,omitempty"),
                TOLLGATE_FIELD(ClientCIDRs, "client_cidrs,omitempty"),
                TOLLGATE_FIELD(ClientCIDRReason, "client_cidr_reason,omitempty"),
                TOLLGATE_FIELD(Backend, "backend,omitempty"));
