// The access proxy's control side as the rest of the agent sees it: the control message and
// the two ways of handing the proxy its messages (server side and client side).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/task.h"
#include "model/messages.h"
#include "model/record_ptr.h"
#include "model/service.h"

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

// The type's text form: its name for 0 to 8, "UserProxyMsgType(<n>)" for anything else.
std::string UserProxyMsgTypeString(int64_t type);

// A certificate for one side of the proxy, or the withdrawal of one.
struct UserProxyCertInfo {
  bool Client = false;
  bool Server = false;
  // "ip" or "ip:port" entries; a server-side delete of the single entry "*" means every address.
  std::vector<std::string> IP;
  std::string Cert;  // PEM, with the chain appended when it has one
  std::string Priv;  // secret: never log it
  std::string ServiceID;
  std::string ServiceName;
  std::string ContainerID;  // "vpn-server" names the VPN server certificate
  std::string ContainerName;
  // The container as the directory had it when the message was built (labels included), and
  // the registered service attached to it, if any. Absent in deletes.
  RecordPtr<ContainerEventsInfo> Container;
  RecordPtr<service::Info> ContainerService;
  bool NetEqualsHost = false;
  bool Tollgate = false;
  bool DeleteAll = false;
  bool DeleteContainer = false;
  std::string SNI;
};

struct UserProxyNameRolesInfo {
  std::vector<std::string> IPs;
  std::vector<std::string> NameRoles;  // container name first, then the role entries
  RecordPtr<ContainerEventsInfo> Container;
  bool NetEqualsHost = false;
  bool Tollgate = false;
};

// Obsolete: no sender builds it and the proxy refuses its type.
struct UserProxyPolicyIPInfo {
  std::vector<std::string> IPs;
  std::string PolicyID;
  bool Enabled = false;
};

// One control message; exactly the payload of its type is set.
struct UserProxyInfo {
  int64_t Type = 0;
  RecordPtr<model::SecurityPoliciesInfo> SecurityPoliciesInfo;
  RecordPtr<model::SecurityDeleteMessageInfo> SecurityDeleteMessageInfo;
  RecordPtr<model::UserProxyCertInfo> UserProxyCertInfo = nullptr;
  RecordPtr<model::UserProxyPolicyIPInfo> UserProxyPolicyIPInfo = nullptr;
  RecordPtr<model::UserProxyNameRolesInfo> UserProxyNameRolesInfo = nullptr;
};

class ProxyControl {
 public:
  virtual ~ProxyControl() = default;
  // Puts the message on the server-side control queue, waiting until the proxy takes it.
  virtual base::Task<void> SendServerControl(UserProxyInfo msg) = 0;
  // Drops the container's server certificate at the proxy and forgets its record.
  virtual base::Task<void> deleteProxyServer(ContainerEventsInfo container) = 0;
  // Sends the container's filed server certificate again, bound to its current addresses.
  virtual base::Task<void> updateProxyServer(ContainerEventsInfo container) = 0;
  // A signed (or custom) server certificate for a container: sent bound to the container's
  // addresses when the directory knows the container; nothing otherwise.
  virtual base::Task<void> sendProxyServerCertOf(std::string container_id, std::string cert,
                                                 std::string key, std::string service_id,
                                                 std::string service_name) = 0;
  // The certificate the proxy keeps for VPN connections ("vpn-server").
  virtual base::Task<void> sendProxyVPNServerCert(std::string cert, std::string key,
                                                  std::string service_id,
                                                  std::string service_name) = 0;
};

// What the certificate handling tells the client side of the access proxy. Each call waits
// until the proxy takes the message.
class ClientCertProxy {
 public:
  virtual ~ClientCertProxy() = default;
  // The container's name and its roles (sendProxyClientNameRoles).
  virtual base::Task<void> SendClientRoles(ContainerEventsInfo container,
                                           std::vector<std::string> roles) = 0;
  // Drops the container's client certificate at the proxy.
  virtual base::Task<void> sendProxyClientDeleteCertContainer(ContainerEventsInfo container,
                                                              std::vector<std::string> ips,
                                                              bool delete_container) = 0;
  // The container's client certificate, bound to the given addresses.
  virtual base::Task<void> sendProxyClientCert(ContainerEventsInfo container,
                                               std::vector<std::string> ips, std::string cert,
                                               std::string key) = 0;
  // The client certificate that belongs to no container ("vpn-client"), bound to no address.
  virtual base::Task<void> sendProxyVPNClientCert(std::string cert, std::string key) = 0;
};

}  // namespace tollgate::model
