// The client side of the proxy's control: the registry of client TLS material (the template built
// from Stavik's CA, the agent's CA pool for TLS backends, one client configuration per container
// or address that got a client certificate, and the names and roles those certificates carry),
// the host's addresses and bridges with their ebtables redirect rules, the handler task that
// applies the client-side queues to the registry, and the sender the certificate handling uses
// to reach that handler.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "model/certmap.h"
#include "model/container_directory.h"
#include "model/messages.h"
#include "model/proxy_control.h"

namespace tollgate::proxy {

// A set of trusted certificates, shared by every TLS context built on it and never changed once
// published.
using CertPoolPtr = std::shared_ptr<X509_STORE>;

// Client TLS settings: the roots and server name of the template, and the one key pair of the
// certificate message it was made for (none in the template itself).
struct ClientTlsConfig {
  CertPoolPtr roots;
  std::string server_name;
  std::shared_ptr<X509> leaf;
  std::vector<std::shared_ptr<X509>> chain;  // certificates after the leaf
  std::shared_ptr<EVP_PKEY> key;
};
using ClientTlsConfigPtr = std::shared_ptr<const ClientTlsConfig>;

// The pool of the PEM certificates alone: "empty cacert string", or "AppendCertsFromPEM failed
// to parse the cert PEM" when the text holds no certificate.
base::Result<CertPoolPtr> CertPoolFromPEM(const std::string& pem);
// The system's roots plus the PEM certificates; "failed to add CACert to system cert pool" when
// the PEM adds nothing.
base::Result<CertPoolPtr> SystemPoolWithPEM(const std::string& pem);

// What the registry needs of the host: its own IPv4 addresses, the public address (empty when
// none) and its bridges in link order. Blocks.
struct ClientHostInfo {
  std::vector<std::string> ips;
  std::string public_ip;
  std::vector<std::string> bridges;
};
using ClientHostInfoSource = std::function<base::Result<ClientHostInfo>()>;

// The ebtables nat chain the bridge redirect rules live in.
inline constexpr const char* kEbtablesChain = "ORWICK";
inline constexpr const char* kEbtables = "/sbin/ebtables";

// Makes the chain and hooks it into PREROUTING; a chain left from an earlier run stays as it is.
// Blocks.
void ebtablesChain();
// One redirect rule for bridged IPv4 TCP arriving on `bridge`; failures are logged. Block.
void ebtablesAdd(const std::string& bridge);
void ebtablesDel(const std::string& bridge);

// The registry (ozkClientConfigMap). One instance, made by ozkClientInitialize; every operation
// takes the registry's lock.
class ozkClientConfigMap {
 public:
  ozkClientConfigMap(ClientHostInfoSource source, ClientHostInfo host, base::Queue<bool>* ip_added,
                     base::Queue<bool>* ip_removed);

  // The agent's own client configuration; none until its certificate arrived.
  ClientTlsConfigPtr TollgateClientConfig() const;
  // The agent's CA pool; none until the first CA certificate.
  CertPoolPtr TollgateCertPool() const;
  void SetTemplate(ClientTlsConfigPtr config);
  void SetTollgateCertPool(CertPoolPtr pool);

  base::Status Add(const model::UserProxyCertInfo* m);
  base::Status Del(const model::UserProxyCertInfo* m);
  void AddNameRoleInfo(const model::UserProxyNameRolesInfo* m);
  std::vector<std::string> DumpInfo() const;

  // Reads the host again and brings the bridge rules in step; a failed read changes nothing.
  // Blocks (host read, ebtables).
  base::Status RefreshHostInfo();

  base::Queue<bool>* IPAddedCh() const { return ip_added_; }
  base::Queue<bool>* IPRemovedCh() const { return ip_removed_; }

  // For tests and the dump: the stored configuration of a container or an address.
  ClientTlsConfigPtr ContainerConfig(const std::string& id) const;
  ClientTlsConfigPtr AddressConfig(const std::string& ip) const;

 private:
  ClientTlsConfigPtr withKeyPair(const ClientTlsConfigPtr& tmpl, const std::shared_ptr<X509>& leaf,
                                 const std::vector<std::shared_ptr<X509>>& chain,
                                 const std::shared_ptr<EVP_PKEY>& key) const;

  const ClientHostInfoSource source_;
  base::Queue<bool>* const ip_added_;
  base::Queue<bool>* const ip_removed_;

  mutable std::shared_mutex mu_;
  std::set<std::string> hostIP_;
  std::vector<std::string> bridges_;
  ClientTlsConfigPtr template_;
  CertPoolPtr tollgateCertPool_;
  std::map<std::string, ClientTlsConfigPtr> config_;
  std::map<std::string, ClientTlsConfigPtr> containerConfig_;
  std::map<std::string, std::vector<std::string>> nameRoles_;
  std::map<std::string, std::vector<std::string>> containerNameRoles_;
  std::string tollgateContainerID_;
};

// Builds the registry: reads the host, makes the ebtables chain and adds one rule per bridge.
// When the host cannot be read the registry starts with no host addresses and no bridges, and
// the next refresh fills them in. Blocks.
std::unique_ptr<ozkClientConfigMap> ozkClientInitialize(ClientHostInfoSource source,
                                                        base::Queue<bool>* ip_added,
                                                        base::Queue<bool>* ip_removed);

using CACertQueue = base::Queue<std::shared_ptr<const model::CACertInfo>>;
using ControlQueue = base::Queue<model::UserProxyInfo>;
using DumpQueue = base::Queue<std::vector<std::string>>;

// The client-side handler: applies CA certificates and control messages to the registry, one at
// a time, and answers dump requests with one reply. Returns only when a queue is missing ("nil
// chan arg") or closed.
base::Task<void> ozkClientTollgateHandler(ozkClientConfigMap& registry, CACertQueue* cacert,
                                          ControlQueue* control, DumpQueue* dump);

// Refreshes the host facts when an address is added or removed and every `period`.
inline constexpr std::chrono::seconds kClientRefreshPeriod{420};
base::Task<void> ozkClientRefresher(ozkClientConfigMap& registry,
                                    std::chrono::steady_clock::duration period);

// The certificate handling's way to the client-side handler: each call builds a control message
// and waits until the handler takes it.
class ClientCertControl : public model::ClientCertProxy {
 public:
  struct Deps {
    const model::ContainerDirectory& containers;
    // Whether the container shares the host's network.
    std::function<bool(const std::string&)> net_equals_host;
    ControlQueue& control;
    // The container's host port bindings ("ip:port").
    std::function<std::vector<std::string>(const std::string&)> host_port_bindings;
  };

  explicit ClientCertControl(Deps deps) : d_(std::move(deps)) {}

  // sendProxyClientNameRoles.
  base::Task<void> SendClientRoles(model::ContainerEventsInfo container,
                                   std::vector<std::string> roles) override;
  base::Task<void> sendProxyClientDeleteCertContainer(model::ContainerEventsInfo container,
                                                      std::vector<std::string> ips,
                                                      bool delete_container) override;
  base::Task<void> sendProxyClientCert(model::ContainerEventsInfo container,
                                       std::vector<std::string> ips, std::string cert,
                                       std::string key) override;
  base::Task<void> sendProxyVPNClientCert(std::string cert, std::string key) override;

  // Drops the container's client entry at its proxy addresses, and the container with it.
  base::Task<void> deleteProxyClient(model::ContainerEventsInfo container);
  // The same at the container's own addresses and host port bindings, so that the host's
  // addresses stay with the entries that share them.
  base::Task<void> deleteProxyClientPreserveHostIPs(model::ContainerEventsInfo container);

 private:
  base::Task<void> send(int64_t type, std::shared_ptr<model::UserProxyCertInfo> cert,
                        std::shared_ptr<model::UserProxyNameRolesInfo> roles);

  Deps d_;
};

}  // namespace tollgate::proxy
