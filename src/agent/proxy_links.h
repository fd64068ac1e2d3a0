// The agent's side of the proxy's callback: terminated TLS connections go to the link filer,
// service-account questions to the role table; for connections that local processes open
// through the proxy, the source's container is resolved and client-side links are recorded.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/source_resolution.h"
#include "model/role.h"
#include "proxy/link_record.h"
#include "topology/container_map.h"
#include "topology/link_filer.h"
#include "topology/link_map.h"

namespace tollgate::agent {

// One client-side ("CONNECT") connection as the registry files it.
struct ClientConnect {
  std::string tuple;
  uint16_t tls_version = 0;
  uint16_t cipher_suite = 0;
  const X509* client_cert = nullptr;
  const X509* server_cert = nullptr;
  std::string client_id;
  std::string client_name;
  int32_t tgid = 0;
  std::string server_id;
  uint64_t link_id = 0;
};

// The link registry's client-side records. One left empty is not part of this build: recording
// fails, and the others log that they did nothing.
struct ClientLinkRecords {
  // RecordClientProxyConnect: the new link (when not filed yet) and the TLS details.
  std::function<base::Result<topology::AcceptFiling>(const ClientConnect&)> record_connect;
  std::function<void(const std::string& tuple)> delete_connect;  // DeleteClientProxyConnect
  std::function<void(const std::string& tuple)> add_no_tls;      // AddClientProxyConnectNoTLS
  std::function<void(const std::string& tuple)> del_no_tls;      // DelClientProxyConnectNoTLS
};

struct ClientSide {
  topology::NamespaceContainerMap& containers;
  topology::LinkMap& links;
  topology::LinkCertMap& link_certs;
  topology::LinkReports reports;
  ClientLinkRecords records;
  SourceLookups lookups;
};

class ProxyLinks : public proxy::ProxyCallback, public proxy::ClientProxyCallback {
 public:
  ProxyLinks(topology::LinkFiler& filer, const model::role::Records& roles,
             std::optional<ClientSide> client = std::nullopt);

  base::Task<void> RecordConn(proxy::ProxiedLink link) override;
  void DeleteConn(const std::string& tuple) override;
  std::vector<std::string> RolesFromServiceAccount(const std::string& uri) override;

  base::Task<proxy::CallbackResult> Callback(std::string tuple, std::string conn_id) override;
  void DeleteClientConn(const std::string& tuple) override;
  void DeleteClientConnNoTLS(const std::string& tuple) override;
  base::Task<void> RecordClientConn(proxy::ProxiedLink link) override;
  void RecordClientConnNoTLS(const std::string& tuple) override;

 private:
  void recordOp(const std::function<void(const std::string&)>& op, std::string_view what,
                const std::string& tuple);

  topology::LinkFiler& filer_;
  const model::role::Records& roles_;
  std::optional<ClientSide> client_;
  std::optional<SourceResolver> resolver_;
};

}  // namespace tollgate::agent
