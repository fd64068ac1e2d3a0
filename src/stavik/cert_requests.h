// Client and server certificate requests for local containers, and the signed answers that
// come back from Stavik. A request is filed in the signing-request map with its key and handed
// to the Stavik link; the answer moves it into the certificate map.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/messages.h"
#include "stavik/certmap.h"
#include "stavik/csr_map.h"
#include "stavik/security_placeholders.h"

namespace tollgate::stavik {

// Hands a request to the Stavik link, which queues it as "CASignReqInfo" while the
// signing-request map is ready (StavikClient::SendCASignInfo).
using SendCASignInfoFn = std::function<base::Task<void>(std::shared_ptr<model::CASignInfo>)>;

// What the certificate handling tells the client side of the access proxy, and the proxy's
// installing of certificates. Each call waits until the proxy takes the message.
class ClientCertProxy {
 public:
  virtual ~ClientCertProxy() = default;
  // The container's name and its roles.
  virtual base::Task<void> SendClientRoles(model::ContainerEventsInfo container,
                                           std::vector<std::string> roles) = 0;
  // Drops the container's client certificate at the proxy.
  virtual base::Task<void> sendProxyClientDeleteCertContainer(model::ContainerEventsInfo container,
                                                              std::vector<std::string> ips,
                                                              bool delete_container) = 0;
  // A signed certificate is in the certificate map for the container (server or client side).
  virtual base::Task<void> CertInstalled(std::string container_id, bool server) = 0;
};

// Until the access proxy exists: records and logs.
class NotBuiltClientCertProxy : public ClientCertProxy, public NotBuiltRecorder {
 public:
  NotBuiltClientCertProxy() : NotBuiltRecorder("access proxy") {}
  base::Task<void> SendClientRoles(model::ContainerEventsInfo container,
                                   std::vector<std::string> roles) override;
  base::Task<void> sendProxyClientDeleteCertContainer(model::ContainerEventsInfo container,
                                                      std::vector<std::string> ips,
                                                      bool delete_container) override;
  base::Task<void> CertInstalled(std::string container_id, bool server) override;
};

// The host name for a client request's second organisational unit; empty when unreadable.
std::string ReadHostname();

class CertRequests {
 public:
  CertRequests(CSRMap& csrs, CertMap& certs, ClientCertProxy& proxy, SendCASignInfoFn send,
               std::function<std::string()> hostname = ReadHostname);

  // Tells the proxy the container's roles (in a task of its own) and, unless the only role is
  // "insecure", requests a client certificate named after the container ID with one DNS name
  // "<version>.<role>" per role. Error "container <id> is unknown" without a record.
  base::Task<base::Status> sendClientCSR(std::string container_id,
                                         const model::ContainerEventsInfo* container,
                                         std::vector<std::string> roles,
                                         std::vector<int64_t> versions);
  // Files a server request and hands it to the link; the filing's error otherwise.
  base::Task<base::Status> sendServerCSR(std::string container_id, std::string service_id,
                                         std::string service_name, std::string csr,
                                         std::string key);
  // A signed answer: stored with its request's key, the request dropped.
  base::Task<void> ReceiveCert(std::shared_ptr<const model::CASignInfo> answer);

  CSRMap& csrs() { return csrs_; }
  CertMap& certs() { return certs_; }

 private:
  CSRMap& csrs_;
  CertMap& certs_;
  ClientCertProxy& proxy_;
  SendCASignInfoFn send_;
  std::function<std::string()> hostname_;
};

}  // namespace tollgate::stavik
