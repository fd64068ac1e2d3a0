// Roles from Stavik: filing a role and binding the containers its document matches, the
// client certificates that follow from a container's roles, the rebuild of the role table at
// the end of a transaction, role deletion, and the role assignment of a single container.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "model/certmap.h"
#include "model/csr_map.h"
#include "model/messages.h"
#include "model/role.h"
#include "stavik/cert_requests.h"
#include "stavik/security_deps.h"
#include "stavik/security_events.h"

namespace tollgate::stavik {

class StavikRoles : public RoleHandler {
 public:
  // `roles_changed` runs after every role that was filed without error (the layer-7 front's
  // token-roles cache is emptied there); may be empty.
  StavikRoles(model::role::Records& records, model::ContainerDirectory& containers,
              SecurityEvents& events, CertRequests& certs, model::ClientCertProxy& proxy,
              std::function<void()> roles_changed = {});

  // Files the role and rebinds the containers its document matches; with request_now each
  // affected container's client certificate is requested again.
  base::Task<base::Status> ProcessSecurityRole(RecordPtr<model::SecurityRoleInfo> role,
                                               bool request_now) override;
  base::Task<void> EndTransactionRoles(RecordList<model::SecurityRoleInfo> roles) override;
  base::Task<void> DeleteRole(const std::string& role_id) override;

  // Requests the container's client certificate from its present roles.
  base::Task<void> clientCSR(std::string container_id);

  // Binds the container to the roles it matches and requests its client certificate; with
  // `events` one "role"/"affix" announcement per role. A null record does nothing.
  base::Task<void> AssignRoles(std::shared_ptr<const model::ContainerEventsInfo> container,
                               bool events);

  model::role::Records& records() { return records_; }

 private:
  // The container lost its last role: its requests and client certificate go.
  base::Task<void> dropClientCert(std::string container_id,
                                  const model::ContainerEventsInfo* container);

  model::role::Records& records_;
  model::ContainerDirectory& containers_;
  SecurityEvents& events_;
  CertRequests& certs_;
  model::ClientCertProxy& proxy_;
  std::function<void()> roles_changed_;
};

}  // namespace tollgate::stavik
