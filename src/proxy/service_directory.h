// The directory of the registered services that concern this host: the services this access tier
// fronts and the ones whose client address groups select this host. It answers which services
// listen on an address (for the proxy), which service a local address belongs to (for
// topology), which service owns a TLS server name and which entries the interception needs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/netutil.h"
#include "model/expanded_service.h"

namespace tollgate::proxy {

using model::ExpandedServiceInfo;
using model::ExpandedServicePtr;

struct DirectoryOptions {
  // The container's bound addresses ("ip:port"), for ContainerMatches.
  std::function<std::vector<std::string>(const std::string&)> host_port_bindings{};
  // Whether an address is one of the host's own (device addresses, bridge networks); nothing
  // while the host's interfaces are not known yet.
  std::function<std::optional<bool>(const std::string&)> local_address{};
  // The system resolver: addresses of a name, in answer order.
  std::function<base::Result<std::vector<std::string>>(const std::string&)> lookup{};
};

// The proxy's questions about registered services; the directory below answers them.
class ServiceInfoer {
 public:
  virtual ~ServiceInfoer() = default;
  virtual std::pair<std::vector<std::shared_ptr<const model::service::Info>>,
                    std::vector<std::shared_ptr<const model::service::OIDCClientInfo>>>
  CandidateServiceInfo(const std::string& address) const = 0;
  // Either may be absent.
  virtual std::pair<std::shared_ptr<const model::service::Info>,
                    std::shared_ptr<const model::service::OIDCClientInfo>>
  GetSvcOIDC(const std::string& service_id) const = 0;
};

class ExpandedServiceMapInfo : public model::ServiceSnapshotSource, public ServiceInfoer {
 public:
  explicit ExpandedServiceMapInfo(DirectoryOptions options = {});

  ExpandedServicePtr Get(const std::string& service_id) const;
  std::pair<std::shared_ptr<const model::service::Info>,
            std::shared_ptr<const model::service::OIDCClientInfo>>
  GetSvcOIDC(const std::string& service_id) const override;
  void Insert(const std::string& service_id, ExpandedServicePtr record);
  bool Delete(const std::string& service_id);
  void InsertAsClient(const std::string& service_id, ExpandedServicePtr record);
  bool DeleteAsClient(const std::string& service_id);
  struct SNIMatch {
    std::string service_id;
    std::shared_ptr<const model::service::Info> doc;
  };
  std::optional<SNIMatch> GetServiceInfoByTLSSNI(const std::string& name) const;
  bool ServiceEndpointCreated(const std::string& service_id) const;
  void SetServiceEndpointCreated(const std::string& service_id, bool created);
  model::ServiceSnapshot AllServices() const override;

  // The documents and OIDC clients of the fronted services listening on "ip:port".
  std::pair<std::vector<std::shared_ptr<const model::service::Info>>,
            std::vector<std::shared_ptr<const model::service::OIDCClientInfo>>>
  CandidateServiceInfo(const std::string& address) const override;
  base::Result<std::vector<ExpandedServiceInfo>> MatchesFrontendAddress(
      const std::string& ip, const std::string& port) const;
  base::Result<ExpandedServiceInfo> MatchesBackendAddress(const std::string& ip,
                                                          const std::string& port) const;
  base::Result<ExpandedServiceInfo> ContainerMatches(const std::string& container_id) const;

  // The addresses a backend target resolves to on this host.
  base::Result<std::vector<std::string>> resolveBackendAddress(
      const model::service::Backend* backend) const;

 private:
  bool isServiceFrontendAddress(const model::service::Info* doc, const base::IP& ip,
                                const std::string& port) const;
  bool isServiceBackendAddress(const model::service::Info* doc, const base::IP& ip,
                               const std::string& port) const;

  DirectoryOptions o_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ExpandedServicePtr> as_client_;
  std::map<std::string, ExpandedServicePtr> services_;
  std::map<std::string, bool> endpoint_created_;
  std::map<std::string, std::string> tlssnis_;
};

// Whether an "ip:port"-style candidate (":port", "ip", "ip:port" with a port list) takes in the
// address.
bool candidateMatches(const std::string& candidate, const base::IP& ip, const std::string& port);

}  // namespace tollgate::proxy
