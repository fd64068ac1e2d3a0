// The agent's side of the proxy's callback: terminated TLS connections go to the link filer,
// service-account questions to the role table.
#pragma once

#include "model/role.h"
#include "proxy/link_record.h"
#include "topology/link_filer.h"

namespace tollgate::agent {

class ProxyLinks : public proxy::ProxyCallback {
 public:
  ProxyLinks(topology::LinkFiler& filer, const model::role::Records& roles)
      : filer_(filer), roles_(roles) {}

  base::Task<void> RecordConn(proxy::ProxiedLink link) override;
  void DeleteConn(const std::string& tuple) override;
  std::vector<std::string> RolesFromServiceAccount(const std::string& uri) override;

 private:
  topology::LinkFiler& filer_;
  const model::role::Records& roles_;
};

}  // namespace tollgate::agent
