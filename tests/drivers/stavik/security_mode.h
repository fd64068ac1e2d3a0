// The driver's --security mode: the link's security messages and container metadata go
// through the real dispatcher and handlers, over live stores the driver owns and the real
// container directory; roles, CA certificates, signing requests and signed answers go through
// the real role and certificate handling. After each security message, container metadata
// message and signed answer the driver logs the keys of every live store the messages can
// reach (with the external certificate each attached service is served, and the containers
// holding a client certificate), so the e2e suite sees the state each message left behind.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/certmap.h"
#include "model/csr_map.h"
#include "model/role.h"
#include "stavik/ca_cert.h"
#include "stavik/cert_requests.h"
#include "stavik/container_md.h"
#include "stavik/link.h"
#include "stavik/roles.h"
#include "stavik/security.h"
#include "stavik/security_context.h"
#include "stavik/security_events.h"
#include "stavik/security_genmanager.h"
#include "stavik/proxy_control_testing.h"
#include "stavik/security_placeholders.h"
#include "stavik/waiting_managers.h"
#include "topology/container_map.h"

namespace tollgate::driver {

// Certificate handling over the container directory. The access proxy and topology's service
// assignment do not exist yet; the roles are assigned by the real role handling.
class DriverCertServices : public stavik::CertServices {
 public:
  DriverCertServices(topology::NamespaceContainerMap& containers, stavik::StavikRoles& roles,
                     stavik::StavikClient*& client)
      : containers_(containers), roles_(roles), client_(client) {}

  void SetClusterName(const std::string& name) override;
  std::string CACertPEM() const override;
  void SetCACertPEM(const std::string& pem) override;
  std::vector<stavik::ContainerPtr> AllContainers() const override;
  stavik::ContainerPtr ContainerByID(const std::string& container_id) const override;
  base::Result<stavik::ContainerPtr> NewUnidentifiedContainer() override;
  void DelContainerMDs(const std::string& container_id) override;
  base::Task<void> AssignRoles(const stavik::ContainerPtr& container, bool events) override;
  base::Task<void> AssignService(const stavik::ContainerPtr&, bool) override;
  base::Task<void> AssignServiceAndRoles(const stavik::ContainerPtr& container) override;
  base::Task<void> SendProxyCACert(const std::shared_ptr<const model::CACertInfo>&) override;
  base::Task<void> SendProxyDeleteAllCerts() override;
  base::Task<base::Status> SendVPNServerCSR() override;
  base::Task<void> SendCASignInfo(std::shared_ptr<model::CASignInfo> request) override;

 private:
  topology::NamespaceContainerMap& containers_;
  stavik::StavikRoles& roles_;
  stavik::StavikClient*& client_;
};

// CA certificates go to the real handling; every other kind stays a placeholder.
class DriverOtherHandlers : public stavik::NotBuiltOtherHandlers {
 public:
  DriverOtherHandlers(stavik::CertServices& services, model::CSRMap& csrs, model::CertMap& certs)
      : services_(services), csrs_(csrs), certs_(certs) {}
  base::Task<void> processCACertInfo(stavik::RecordPtr<model::CACertInfo> ca) override;

 private:
  stavik::CertServices& services_;
  model::CSRMap& csrs_;
  model::CertMap& certs_;
};

// The link alone has no access proxy: what certificate handling tells it is logged.
class RecordingClientCertProxy : public model::ClientCertProxy, public stavik::NotBuiltRecorder {
 public:
  RecordingClientCertProxy() : NotBuiltRecorder("access proxy") {}
  base::Task<void> SendClientRoles(model::ContainerEventsInfo container,
                                   std::vector<std::string> roles) override {
    record("roles of container " + container.ContainerID + " (" +
           std::to_string(roles.size()) + ")");
    co_return;
  }
  base::Task<void> sendProxyClientDeleteCertContainer(model::ContainerEventsInfo container,
                                                      std::vector<std::string>, bool) override {
    record("delete client certificate of container " + container.ContainerID);
    co_return;
  }
  base::Task<void> sendProxyClientCert(model::ContainerEventsInfo container,
                                       std::vector<std::string>, std::string,
                                       std::string) override {
    record("client certificate of container " + container.ContainerID);
    co_return;
  }
  base::Task<void> sendProxyVPNClientCert(std::string, std::string) override {
    record("VPN client certificate");
    co_return;
  }
};

class SecurityMode {
 public:
  // The fixture containers are filed in the container directory as process containers (the
  // agent discovers none of its own yet), beside the agent's own process container.
  SecurityMode(stavik::GenManager& inner, model::SecurityEventQueue& events,
               model::SendQueues& queues, std::string access_tier_name,
               const std::vector<std::shared_ptr<model::ContainerEventsInfo>>& containers,
               topology::HostFactsSource host_facts);

  // The adapter and the signing-request map the link is given.
  stavik::GenManager& gm() { return logging_; }
  model::CSRManager& csrs() { return csrs_; }
  model::ContainerManager& containers() { return containers_; }
  // The restart report goes out through the link client, made after the adapter.
  void SetClient(stavik::StavikClient* client) { client_ = client; }

  // One line per live store with its sorted keys.
  void DumpStores() const;

 private:
  // Logs the live stores after every security message it passes on.
  class LoggingGenManager : public stavik::GenManager {
   public:
    LoggingGenManager(stavik::GenManager& inner, SecurityMode& mode) : inner_(inner), mode_(mode) {}
    base::Task<void> HandleSecurityMessageInfo(std::shared_ptr<model::SecurityMessageInfo> msg,
                                               stavik::StatusQueue& status) override;
    base::Status AddException(const std::string& e) override { return inner_.AddException(e); }
    std::string ConfigDir() const override { return inner_.ConfigDir(); }
    base::Status DeleteAllExceptions() override { return inner_.DeleteAllExceptions(); }
    base::Task<void> HandleContainerMDs(
        std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) override;
    base::Task<void> ReceiveCert(std::shared_ptr<model::CASignInfo> answer) override;
    base::Task<void> SetAllPoliciesToPermissive() override;
    void SetStavikIP(std::vector<std::string> ips) override { inner_.SetStavikIP(std::move(ips)); }
    std::string StavikAddr() const override { return inner_.StavikAddr(); }
    std::vector<std::string> StavikIP() const override { return inner_.StavikIP(); }
    uint64_t StavikPort() const override { return inner_.StavikPort(); }

   private:
    stavik::GenManager& inner_;
    SecurityMode& mode_;
    std::atomic<int> handled_{0};
    std::atomic<int> answers_{0};
    std::atomic<int> metadata_{0};
  };

  stavik::StavikClient* client_ = nullptr;
  model::LiveStores stores_;
  stavik::SecurityEvents events_;
  stavik::testing::RecordingProxyControl proxy_;
  topology::NamespaceContainerMap containers_;
  stavik::NotBuiltRegisteredServices services_;
  model::role::Records roles_table_;
  model::CSRMap csrs_;
  model::CertMap certs_;
  RecordingClientCertProxy client_cert_proxy_;
  stavik::CertRequests cert_requests_;
  stavik::StavikRoles roles_;
  stavik::NotBuiltTunnelPolicy tunnel_;
  DriverCertServices cert_services_;
  DriverOtherHandlers others_;
  stavik::ContainerMDDeps container_md_deps_;
  stavik::LinkRestartHooks restart_;
  stavik::SecurityContext ctx_;
  stavik::SecurityDispatcher dispatcher_;
  stavik::SecurityGenManager security_gm_;
  LoggingGenManager logging_;
};

}  // namespace tollgate::driver
