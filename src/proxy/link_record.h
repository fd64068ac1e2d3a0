// How the proxy files the TLS connections it terminates as links, and asks which roles a service
// account holds: through the callback the agent hands it, since links and roles belong to other
// parts of the agent.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/messages.h"
#include "model/role.h"
#include "proxy/authorize.h"
#include "proxy/intake.h"

namespace tollgate::proxy {

// One terminated TLS connection with a backend connection up.
struct ProxiedLink {
  // "proxy-side src:port/original dst:port"; DeleteConn gets the same text.
  std::string tuple;
  uint16_t tlsVersion = 0;
  uint16_t cipherSuite = 0;
  const X509* clientCert = nullptr;  // absent without a client certificate
  const X509* serverCert = nullptr;  // the leaf of the connection's server configuration
  std::string clientCN;              // the first "Orwick Client " removed
  std::string clientName;
  std::string serverContainerID;
};

class ProxyCallback {
 public:
  virtual ~ProxyCallback() = default;
  virtual base::Task<void> RecordConn(ProxiedLink link) = 0;
  virtual void DeleteConn(const std::string& tuple) = 0;
  // Role names of the account a service-account URI names.
  virtual std::vector<std::string> RolesFromServiceAccount(const std::string& uri) = 0;
};

// What a source resolution found: whether the source is one of this host's addresses, the
// container of the local process that opened the connection, and its link.
struct CallbackResult {
  bool local = false;
  std::shared_ptr<model::ContainerEventsInfo> container;
  std::shared_ptr<model::LinksInfo> link;
  std::optional<base::Error> err;
};

// The callback's operations for connections that local processes open through the proxy
// (client-side interception). This proxy intercepts only connections to the services it
// fronts, so nothing in it calls these; the agent's callback provides them beside
// ProxyCallback.
class ClientProxyCallback {
 public:
  virtual ~ClientProxyCallback() = default;
  // `tuple` is "src:port/dst:port"; `conn_id` names the connection in the log.
  virtual base::Task<CallbackResult> Callback(std::string tuple, std::string conn_id) = 0;
  virtual void DeleteClientConn(const std::string& tuple) = 0;
  virtual void DeleteClientConnNoTLS(const std::string& tuple) = 0;
  // `link.clientCN` is the client ID and `link.serverContainerID` the server ID.
  virtual base::Task<void> RecordClientConn(ProxiedLink link) = 0;
  virtual void RecordClientConnNoTLS(const std::string& tuple) = 0;
};

// The account is the text after the URI's last "/" (the whole URI without one).
model::role::RoleRefs RolesFromServiceAccountURI(const model::role::Records& roles,
                                                 const std::string& uri);

// The link facts of a TLS client connection; none for a plain one. The certificates stay owned
// by the session and the configuration, which outlive the connection's relay.
std::optional<ProxiedLink> LinkOfConnection(const Intake& in, const ConnDecision& decision,
                                            const std::string& tuple);

// Files the connection through `callback`; whether it did (only TLS connections are filed).
base::Task<bool> ozkServerRecordConn(const Intake& in, const ConnDecision& decision,
                                     const std::string& tuple, ProxyCallback* callback);

}  // namespace tollgate::proxy
