#include "proxy/link_record.h"

#include <openssl/ssl.h>

#include "proxy/resolve.h"
#include "proxy/server_tls.h"
#include "proxy/tls_stream.h"

namespace tollgate::proxy {

model::role::RoleRefs RolesFromServiceAccountURI(const model::role::Records& roles,
                                                 const std::string& uri) {
  const auto slash = uri.rfind('/');
  return roles.RolesFromServiceAccount(slash == std::string::npos ? uri : uri.substr(slash + 1));
}

std::optional<ProxiedLink> LinkOfConnection(const Intake& in, const ConnDecision& decision,
                                            const std::string& tuple) {
  if (!in.tls || in.tls->ssl() == nullptr) return std::nullopt;
  SSL* ssl = in.tls->ssl();
  ProxiedLink link;
  link.tuple = tuple;
  link.tlsVersion = static_cast<uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    link.cipherSuite = SSL_CIPHER_get_protocol_id(cipher);
  }
  link.clientCert = SSL_get0_peer_certificate(ssl);
  // The session's own: the certificate chosen for the client's hello lives in a context of its
  // own, not in the address's template.
  link.serverCert = SSL_get_certificate(ssl);
  const ClientIdentity id = decision.Identity();
  link.clientCN = ClientNameFromCN(id.ClientCN);
  link.clientName = id.ClientName;
  if (in.res) link.serverContainerID = in.res->ServerContainerID;
  return link;
}

base::Task<bool> ozkServerRecordConn(const Intake& in, const ConnDecision& decision,
                                     const std::string& tuple, ProxyCallback* callback) {
  if (callback == nullptr) co_return false;
  auto link = LinkOfConnection(in, decision, tuple);
  if (!link) co_return false;
  // The call stands apart from the co_await, whose temporaries the compiler may destroy twice.
  auto filing = callback->RecordConn(std::move(*link));
  co_await std::move(filing);
  co_return true;
}

}  // namespace tollgate::proxy
