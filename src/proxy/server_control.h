// The server side of the proxy's control: the handler task that applies the agent's
// certificate, policy and delete messages to the server TLS store and the decoded policies and
// answers dump requests, and the sending half the rest of the agent uses (model::ProxyControl).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/task.h"
#include "model/certmap.h"
#include "model/proxy_control.h"
#include "proxy/conn_table.h"
#include "proxy/decoded_policy.h"
#include "proxy/server_tls.h"

namespace tollgate::proxy {

using CACertPtr = std::shared_ptr<const model::CACertInfo>;
using DumpReply = std::vector<std::string>;  // OZKDumpInfo: its lines

// What the handler changes and reads; the process's instances unless a test gives its own.
struct ServerHandlerTargets {
  ServerConfigMap* store = &ozkServerConfigMap();
  DecodedPolicyMap* policies = &DecodedPolicies();
  OZKProxiedState* conns = &ProxiedState();
  TemplateOptions options;
};

// A CA certificate: a new template from it, or (error log) the old one stays.
void handleServerCACert(const model::CACertInfo& ca, const ServerHandlerTargets& t);
// One control message; a refusal is returned (the handler logs it). A dump request waits for
// room on `dump` for each of its four replies.
Task<Status> handleServerControl(const model::UserProxyInfo& msg, base::Queue<DumpReply>& dump,
                                 const ServerHandlerTargets& t);
// A delete order of the policy kind drops the decoded policy; other orders are ignored.
void ozkServerProcessSecurityDelete(const model::SecurityDeleteMessageInfo* order,
                                    DecodedPolicyMap& policies);

// Serves both queues one message at a time until either is closed (never, in the agent).
// Without a queue: error "invalid arg", returns at once.
Task<void> ozkServerTollgateHandler(base::Queue<CACertPtr>* cacert,
                                    base::Queue<model::UserProxyInfo>* control,
                                    base::Queue<DumpReply>* dump, ServerHandlerTargets t = {});

// A container as the certificate messages carry it: the directory's record and its service.
struct ContainerSnapshot {
  model::RecordPtr<model::ContainerEventsInfo> record;
  model::RecordPtr<model::service::Info> service;
};

// What building the server-side certificate messages reads from the rest of the agent.
struct ServerCertSources {
  model::CertMap* certs = nullptr;
  std::function<std::vector<std::string>(const std::string& container_id)> ips_for_proxy;
  std::function<std::optional<ContainerSnapshot>(const std::string& container_id)> container;
  // The non-root part of the cluster CA, appended to server certificates when full_chain.
  std::function<std::string()> ca_non_root;
  bool full_chain = true;
  // The service ID the container directory files for the container, if any.
  std::function<std::optional<std::string>(const std::string& container_id)> service_id_of;
};

// "%s\n%s\n" of the trimmed texts (just "%s\n" without a second); empty without a first.
std::string concatPEMs(std::string_view first, std::string_view second);

// The sending half: every message waits until the handler takes it.
class ServerProxyControl : public model::ProxyControl {
 public:
  ServerProxyControl(base::Queue<model::UserProxyInfo>& control, base::Queue<CACertPtr>& cacert,
                     ServerCertSources sources);

  Task<void> SendServerControl(model::UserProxyInfo msg) override;
  // Withdraws the container's server certificate at its addresses and from the certificate map.
  Task<void> deleteProxyServer(model::ContainerEventsInfo container) override;
  Task<void> updateProxyServer(model::ContainerEventsInfo container) override;
  Task<void> sendProxyServerCertOf(std::string container_id, std::string cert, std::string key,
                                   std::string service_id, std::string service_name) override;
  Task<void> sendProxyVPNServerCert(std::string cert, std::string key, std::string service_id,
                                    std::string service_name) override;

  Task<void> sendProxyServerCert(std::vector<std::string> ips, std::string cert, std::string key,
                                 std::string service_id, std::string service_name,
                                 std::optional<ContainerSnapshot> container);
  Task<void> sendProxyDeleteAllCerts();
  Task<void> SendCACert(CACertPtr ca);
  // A dump request on the server control queue.
  Task<void> RequestDump();

 private:
  std::string withChain(const std::string& cert) const;
  // Says when the container directory and the certificate map disagree on the container's
  // service; `skipping` also notes a delete that had no address to send.
  void logConsistency(const std::string& container_id,
                      const base::Result<model::ServerCertInfo>& filed, bool skipping) const;

  base::Queue<model::UserProxyInfo>& control_;
  base::Queue<CACertPtr>& cacert_;
  ServerCertSources sources_;
};

}  // namespace tollgate::proxy
