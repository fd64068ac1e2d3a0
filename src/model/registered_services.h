// The registered-service directory as the security-message handlers see it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "model/messages.h"
#include "model/record_ptr.h"
#include "model/service.h"

namespace tollgate::model {

class RegisteredServices {
 public:
  // What clean-up reads of a fronted service: its document, which may be absent.
  struct Expanded {
    std::shared_ptr<const service::Info> SvcInfo;
  };

  virtual ~RegisteredServices() = default;
  virtual base::Task<base::Status> processSecurityRegisteredService(
      RecordPtr<RegisteredServiceInfo> service, bool last) = 0;
  virtual base::Task<void> EndTransactionRegisteredServicesMap(
      RecordList<RegisteredServiceInfo> services) = 0;
  // True when the service was listed as one the agent reaches as a client; removes it.
  virtual bool DeleteAsClient(const std::string& service_id) = 0;
  virtual std::optional<Expanded> Get(const std::string& service_id) const = 0;
  // True when the fronted service was there; removes it.
  virtual bool Delete(const std::string& service_id) = 0;
  // Forgets the service's handling report.
  virtual void DeleteServiceHandling(const std::string& service_id) = 0;
};

}  // namespace tollgate::model
