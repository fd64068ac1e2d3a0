// Client and server certificate requests for local containers and the agent's VPN server, and
// the signed answers that come back from Stavik. A request is filed in the signing-request map
// with its key and handed to the Stavik link; the answer moves it into the certificate map and
// on to the side of the access proxy that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/certmap.h"
#include "model/container_directory.h"
#include "model/csr_map.h"
#include "model/messages.h"
#include "model/proxy_control.h"
#include "model/registered_services.h"
#include "stavik/security_placeholders.h"

namespace tollgate::stavik {

// Hands a request to the Stavik link, which queues it as "CASignReqInfo" while the
// signing-request map is ready (StavikClient::SendCASignInfo).
using SendCASignInfoFn = std::function<base::Task<void>(std::shared_ptr<model::CASignInfo>)>;

// The host name for a client request's second organisational unit; empty when unreadable.
std::string ReadHostname();

// The name under which the agent's own VPN client certificate is filed; it belongs to no
// container ("vpn-server" is its server counterpart, kVPNServerID).
inline constexpr std::string_view kVPNClientID = "vpn-client";

class CertRequests {
 public:
  CertRequests(model::CSRMap& csrs, model::CertMap& certs, model::ClientCertProxy& client_proxy,
               model::ProxyControl& server_proxy, const model::ContainerDirectory& containers,
               SendCASignInfoFn send, std::function<std::string()> hostname = ReadHostname);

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
  // A new key and request for the agent's own VPN server certificate ("vpn-server").
  base::Task<base::Status> sendVPNServerCSR();
  // A signed answer: filed in the certificate map with its request's key (or the fronted
  // service's custom certificate) and handed to the proxy side it belongs to.
  base::Task<void> ReceiveCert(std::shared_ptr<const model::CASignInfo> answer);

  // Where a fronted service's custom certificate settings are looked up (none: never).
  void SetServices(const model::RegisteredServices* services) { services_ = services; }
  // The cluster name the VPN server certificate's service ID is made from.
  void SetClusterName(std::function<std::string()> cluster_name) {
    cluster_name_ = std::move(cluster_name);
  }

  model::CSRMap& csrs() { return csrs_; }
  model::CertMap& certs() { return certs_; }

 private:
  // The fronted service's own certificate and key, when it has them and they can be read.
  std::optional<std::pair<std::string, std::string>> customCert(
      const std::string& service_id, const std::string& service_name) const;

  model::CSRMap& csrs_;
  model::CertMap& certs_;
  model::ClientCertProxy& client_proxy_;
  model::ProxyControl& server_proxy_;
  const model::ContainerDirectory& containers_;
  SendCASignInfoFn send_;
  std::function<std::string()> hostname_;
  std::function<std::string()> cluster_name_;
  const model::RegisteredServices* services_ = nullptr;
};

// Custom certificate and key files are PEM texts; anything larger is not one.
inline constexpr size_t kMaxCustomPEMBytes = 1 << 20;

}  // namespace tollgate::stavik
