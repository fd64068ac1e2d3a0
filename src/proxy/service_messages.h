// Stavik's registered-service messages: each is decoded and normalised, then filed in the
// directory as a fronted service (this access tier terminates it), an as-client service (its
// client address groups select this host), both or neither; its handling report is replaced and
// the interception is told to rebuild when the entries may have changed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/expanded_service.h"
#include "model/live_stores.h"
#include "model/messages.h"
#include "model/registered_services.h"
#include "model/service_handling.h"
#include "proxy/service_directory.h"

namespace tollgate::proxy {

inline constexpr std::string_view kAccessTierGroupHostTag =
    "com.vorevivov.hosttag.access_tier_group";
inline constexpr std::string_view kVisibilityOnlyPrefix = "Visibility-Only Mode: ";

struct ServiceMessageDeps {
  ExpandedServiceMapInfo* directory = nullptr;    // required
  model::ServiceHandlingMap* handling = nullptr;  // required
  const model::LiveStores* stores = nullptr;      // the access tier groups; may be null
  std::string access_tier_name{};
  model::HostTagTable host_tags{};
  bool visibility_only = false;
  // The container directory's cluster name, "" while unknown.
  std::function<std::string()> cluster_name{};
  // Assigns every container (but service endpoints and the agent's own) its service again.
  std::function<base::Task<void>()> reassign_containers{};
  // Makes or refreshes the endpoint container of every fronted service.
  std::function<base::Task<void>()> endpoint_containers{};
  // Forgets the service everywhere (directory, handling report, its containers); true when it
  // was fronted.
  std::function<base::Task<bool>(std::string)> cleanup_service{};
  // Offers one interception change signal without waiting.
  std::function<void()> schedule_update{};
};

// The records whose document selects this host and cluster, in input order.
std::vector<ExpandedServicePtr> FilterServicesByHostTagsAndCluster(
    const std::vector<ExpandedServicePtr>& records, const model::HostTagTable& host_tags,
    const std::string& cluster);

class RegisteredServiceHandler : public model::RegisteredServices {
 public:
  explicit RegisteredServiceHandler(ServiceMessageDeps deps) : d_(std::move(deps)) {}

  base::Task<base::Status> processSecurityRegisteredService(
      model::RecordPtr<model::RegisteredServiceInfo> service, bool last) override;
  base::Task<void> EndTransactionRegisteredServicesMap(
      model::RecordList<model::RegisteredServiceInfo> services) override;
  bool DeleteAsClient(const std::string& service_id) override;
  std::optional<Expanded> Get(const std::string& service_id) const override;
  bool Delete(const std::string& service_id) override;
  void DeleteServiceHandling(const std::string& service_id) override;

  // The body of one message: whether the interception entries may have changed.
  base::Task<base::Result<bool>> handleSecurityRegisteredService(
      const model::RegisteredServiceInfo& service, std::shared_ptr<ExpandedServiceInfo> record,
      model::ServiceHandlingInfo& report);

 private:
  void selectAccessTierGroups(model::service::Info& doc) const;

  ServiceMessageDeps d_;
};

}  // namespace tollgate::proxy
