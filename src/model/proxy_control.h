// The access proxy's control side as the rest of the agent sees it: the control message and
// the two ways of handing the proxy its messages (server side and client side).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/task.h"
#include "model/messages.h"
#include "model/record_ptr.h"

namespace tollgate::model {

// The control message types (UserProxyMsgType).
inline constexpr int64_t DUMMY_USER_PROXY_MSG_TYPE = 0;
inline constexpr int64_t USER_PROXY_CERT_INFO = 1;
inline constexpr int64_t USER_PROXY_DELETE_CERT_INFO = 2;
inline constexpr int64_t USER_PROXY_SECURITY_POLICIES_INFO = 3;
inline constexpr int64_t USER_PROXY_SECURITY_DELETE_MESSAGE_INFO = 4;
inline constexpr int64_t USER_PROXY_POLICY_IP_INFO = 5;  // obsolete: refused
inline constexpr int64_t USER_PROXY_DUMP = 6;
inline constexpr int64_t USER_PROXY_NAMEROLES_INFO = 7;
inline constexpr int64_t MAX_SIZE_USER_PROXY_MSG_TYPE = 8;

// A certificate bound to addresses, or its removal (types 1 and 2).
struct UserProxyCertInfo {
  bool Client = false;
  bool Server = false;
  std::vector<std::string> IP;
  std::string Cert;
  std::string Priv;  // secret: never log it
  std::string ServiceID;
  std::string ServiceName;
  std::string ContainerID;
  std::string ContainerName;
  RecordPtr<model::ContainerEventsInfo> Container;
  bool NetEqualsHost = false;
  bool Tollgate = false;
  bool DeleteAll = false;
  bool DeleteContainer = false;
  std::string SNI;
};

// A container's name followed by its roles (type 7, client side only).
struct UserProxyNameRolesInfo {
  std::vector<std::string> IPs;
  std::vector<std::string> NameRoles;
  RecordPtr<model::ContainerEventsInfo> Container;
  bool NetEqualsHost = false;
  bool Tollgate = false;
};

struct UserProxyInfo {
  int64_t Type = 0;
  RecordPtr<model::UserProxyCertInfo> UserProxyCertInfo;
  RecordPtr<model::SecurityPoliciesInfo> SecurityPoliciesInfo;
  RecordPtr<model::SecurityDeleteMessageInfo> SecurityDeleteMessageInfo;
  RecordPtr<model::UserProxyNameRolesInfo> UserProxyNameRolesInfo;
};

class ProxyControl {
 public:
  virtual ~ProxyControl() = default;
  // Puts the message on the server-side control queue, waiting until the proxy takes it.
  virtual base::Task<void> SendServerControl(UserProxyInfo msg) = 0;
  // Drops the container's server certificate at the proxy and forgets its record.
  virtual base::Task<void> deleteProxyServer(ContainerEventsInfo container) = 0;
};

// What the certificate handling tells the client side of the access proxy, and the proxy's
// installing of certificates. Each call waits until the proxy takes the message.
class ClientCertProxy {
 public:
  virtual ~ClientCertProxy() = default;
  // The container's name and its roles.
  virtual base::Task<void> SendClientRoles(ContainerEventsInfo container,
                                           std::vector<std::string> roles) = 0;
  // Drops the container's client certificate at the proxy.
  virtual base::Task<void> sendProxyClientDeleteCertContainer(ContainerEventsInfo container,
                                                              std::vector<std::string> ips,
                                                              bool delete_container) = 0;
  // A signed certificate is in the certificate map for the container (server or client side).
  virtual base::Task<void> CertInstalled(std::string container_id, bool server) = 0;
};

}  // namespace tollgate::model
