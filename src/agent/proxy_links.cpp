#include "agent/proxy_links.h"

namespace tollgate::agent {

base::Task<void> ProxyLinks::RecordConn(proxy::ProxiedLink link) {
  // The call stands apart from the co_await: a temporary inside a co_await expression is
  // destroyed twice by the compiler the agent is built with.
  topology::TerminatedConn conn{
      .tuple = std::move(link.tuple),
      .tls_version = link.tlsVersion,
      .cipher_suite = link.cipherSuite,
      .client_cert = link.clientCert,
      .server_cert = link.serverCert,
      .client_cn = std::move(link.clientCN),
      .client_name = std::move(link.clientName),
      .server_container_id = std::move(link.serverContainerID)};
  auto filing = filer_.RecordConn(std::move(conn));
  co_await std::move(filing);
}

void ProxyLinks::DeleteConn(const std::string& tuple) { filer_.DeleteConn(tuple); }

std::vector<std::string> ProxyLinks::RolesFromServiceAccount(const std::string& uri) {
  return proxy::RolesFromServiceAccountURI(roles_, uri).names;
}

}  // namespace tollgate::agent
