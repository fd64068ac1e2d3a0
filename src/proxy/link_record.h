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

#include "base/task.h"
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
