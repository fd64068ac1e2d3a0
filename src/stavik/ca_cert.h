// Stavik's CA certificate: handed to the access proxy, and either releasing the signing
// requests that waited for it (the CA the agent already had) or starting the agent's local
// certificates over (a new CA). Every local certificate is issued by that CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/certmap.h"
#include "model/csr_map.h"
#include "model/messages.h"

namespace tollgate::stavik {

inline constexpr std::string_view kUnidentifiedContainerID = "Unidentified";
inline constexpr std::string_view kVPNServerID = "vpn-server";

using ContainerPtr = std::shared_ptr<model::ContainerEventsInfo>;

// What certificate handling asks of the container directory, the access proxy and the Stavik
// link. The link declares it; start-up hands in the directory-backed implementation.
class CertServices {
 public:
  virtual ~CertServices() = default;

  // Container directory.
  virtual void SetClusterName(const std::string& name) = 0;
  virtual std::string CACertPEM() const = 0;
  virtual void SetCACertPEM(const std::string& pem) = 0;
  virtual std::vector<ContainerPtr> AllContainers() const = 0;
  virtual ContainerPtr ContainerByID(const std::string& container_id) const = 0;
  virtual base::Result<ContainerPtr> NewUnidentifiedContainer() = 0;
  virtual void DelContainerMDs(const std::string& container_id) = 0;
  // Each requests the certificates that follow from what it assigns. Callers await them at
  // once, so references stay valid.
  virtual base::Task<void> AssignRoles(const ContainerPtr& container, bool events) = 0;
  virtual base::Task<void> AssignService(const ContainerPtr& container, bool events) = 0;
  virtual base::Task<void> AssignServiceAndRoles(const ContainerPtr& container) = 0;

  // Access proxy: the CA to its client side and then its server side, each waiting until taken.
  virtual base::Task<void> SendProxyCACert(const std::shared_ptr<const model::CACertInfo>& ca) = 0;
  virtual base::Task<void> SendProxyDeleteAllCerts() = 0;
  // A new request for the agent's VPN server certificate.
  virtual base::Task<base::Status> SendVPNServerCSR() = 0;

  // Stavik link: queues a "CASignReqInfo" message while the signing-request map is ready.
  virtual base::Task<void> SendCASignInfo(std::shared_ptr<model::CASignInfo> request) = 0;
};

// Sends one pending request; kind is "client" or "server".
base::Task<void> makeSendCASignInfo(CertServices& services, const std::string& request_id,
                                    const std::string& container_id, const std::string& csr,
                                    const std::string& kind);

base::Task<void> processCACertInfo(std::shared_ptr<const model::CACertInfo> ca,
                                   CertServices& services, model::CSRMap& csrs,
                                   model::CertMap& certs);

}  // namespace tollgate::stavik
