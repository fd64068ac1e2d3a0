// The proxy's own connection to a service's backend: the address to dial (rewritten when the
// backend lies behind a connector), the socket mark that routes it into the connector's tunnel,
// a bounded dial with keep-alive, and the optional TLS session towards the backend, presenting
// the agent's client certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/statsd.h"
#include "base/task.h"
#include "model/service.h"
#include "proxy/backend_name.h"
#include "proxy/client_tls.h"
#include "proxy/conn.h"
#include "proxy/conn_table.h"
#include "proxy/tls_stream.h"
#include "proxy/tracking.h"

namespace tollgate::proxy {

// The tunnel provider's connector look-ups, as the backend dial asks them.
class ConnectorLookup {
 public:
  virtual ~ConnectorLookup() = default;
  // Set for connectors that translate addresses.
  virtual std::optional<uint32_t> ConnectorNatIndex(const std::string& connector) const = 0;
  virtual std::optional<uint32_t> ConnectorGreIndex(const std::string& connector) const = 0;
  virtual base::Result<std::string> ConnectorTunnelIP(const std::string& connector) const = 0;
};

// The connector routes' firewall mark; a GRE connector's mark adds its index.
inline constexpr uint32_t kConnectorMark = 0x10000000;
inline constexpr std::chrono::seconds kBackendDialTimeout{4};
inline constexpr std::chrono::seconds kBackendKeepAliveInterval{15};
inline constexpr int kBackendKeepAliveProbes = 9;
inline constexpr std::chrono::seconds kConnectorDNSTimeout{2};
// A backend that accepts the connection and then never answers the hello must not hold the
// client's connection for ever.
inline constexpr std::chrono::seconds kBackendTLSHandshakeTimeout{5};

// What the dial reads of the connection and its helpers.
struct BackendDialRequest {
  std::string ConnectionID;
  std::string ServerNetwork = "tcp";
  std::string ServerAddress;
  std::string ServerBackAddress;
  std::string ServiceID;
  std::shared_ptr<const model::service::Info> SvcInfo;
  const ConnectorLookup* provider = nullptr;
  base::statsd::Client* statsd = nullptr;
  // Idle time before the first keep-alive probe (debugging.keep_interval when
  // debugging.keep_alive is on).
  std::chrono::seconds keepIdle = kBackendKeepAliveInterval;
  // Where connector DNS servers listen; tests move it off 53.
  uint16_t dnsPort = 53;
};

struct BackendDialer {
  std::string address;  // "ip:port", or "host:port" for a direct backend named by host
  std::optional<uint32_t> mark;
  std::chrono::steady_clock::duration timeout = kBackendDialTimeout;
  std::chrono::seconds keepIdle = kBackendKeepAliveInterval;
};

// The address and dialer of the connection's backend.
Task<Result<BackendDialer>> GetBackendAddrDialer(const BackendDialRequest& r);

// Resolves `host` through the DNS server at `dns_server` (the connector's tunnel address),
// never through the host's resolver, within kConnectorDNSTimeout.
Task<Result<tcp::endpoint>> ResolveServerHostnameWithConnector(
    const std::string& host, const std::string& port, const std::string& connector,
    const std::string& dns_server, const std::string& connection_id,
    const ConnectorLookup* provider, uint16_t dns_port = 53);

// Opens the TCP connection: mark set before connecting, keep-alive on, bounded by the
// dialer's time-out.
Task<Result<std::shared_ptr<TcpConn>>> DialBackend(const BackendDialer& d,
                                                   const std::string& connection_id);

Task<Result<std::shared_ptr<TcpConn>>> OzkDialServerBackendNonTrans(const BackendDialRequest& r);
Task<Result<std::shared_ptr<TcpConn>>> ozkDialServerBackend(const BackendDialRequest* r);

// The backend's client TLS settings: the agent's own client certificate, the agent's CA pool
// (client_certificate) or the system roots (roots null), the server name and the no-verify flag.
struct BackendTLSSettings {
  ClientTlsConfigPtr certificate;
  CertPoolPtr roots;
  std::string serverName;
  bool insecure = false;
};
std::optional<BackendTLSSettings> OzkBackendTLSConfig(const model::service::Info* svc,
                                                      const std::string& server_name,
                                                      const ozkClientConfigMap* registry);

// TLS contexts for backends, one per configuration (client certificate, roots, verification),
// shared by every connection and rebuilt only when the registry's certificate or pool changes.
class BackendTLSContexts {
 public:
  explicit BackendTLSContexts(const ozkClientConfigMap* registry) : registry_(registry) {}
  Result<SslCtxPtr> Get(const BackendTLSSettings& s);
  const ozkClientConfigMap* registry() const { return registry_; }
  // Contexts built so far (for tests).
  size_t Builds() const;

 private:
  struct Entry {
    ClientTlsConfigPtr certificate;
    CertPoolPtr roots;
    SslCtxPtr ctx;
  };
  const ozkClientConfigMap* registry_;
  mutable std::mutex mu_;
  Entry entries_[2][2];  // [uses the agent's pool][skips verification]
  size_t builds_ = 0;
};

struct BackendTLSResult {
  std::shared_ptr<TlsConn> session;  // none when no TLS was asked for
  Status status;
};

// The client-side TLS session over `backend` when the service's backend speaks TLS; the session
// is returned also when its handshake failed.
Task<BackendTLSResult> OzkDoBackendTLSConn(
    ConnPtr backend, const model::service::Info* svc, const std::string& server_name,
    BackendTLSContexts& contexts,
    std::chrono::steady_clock::duration handshake_timeout = kBackendTLSHandshakeTimeout);

// OzkDoBackendTLSConn with the failure wrapped as "failed TLS handshake l->r for c->s: ...".
Task<BackendTLSResult> possiblyEncryptBackend(
    ConnPtr backend, const model::service::Info* svc, const std::string& connection_id,
    const std::string& client_addr, const std::string& server_addr,
    const std::string& backend_server_name, BackendTLSContexts& contexts,
    std::chrono::steady_clock::duration handshake_timeout = kBackendTLSHandshakeTimeout);

// --- dial and record ---------------------------------------------------------------------------

// The bookkeeping a backend connection of a proxied connection goes through.
struct BackendRecordDeps {
  DstTrack* dstTrack = nullptr;
  OZKProxiedState* proxied = nullptr;
  // The record step of dispatch: files the tuple with the connection's TLS facts when the client
  // connection is a TLS session; true when it did.
  std::function<bool(const std::string& tuple)> recordConn;
  // Removes the link association filed under the tuple.
  std::function<void(const std::string& tuple)> deleteConn;
  BackendTLSContexts* contexts = nullptr;
  std::chrono::steady_clock::duration handshakeTimeout = kBackendTLSHandshakeTimeout;
};

struct DialRecordResult {
  ConnPtr conn;  // the TLS session when the backend speaks TLS; the plain connection otherwise
  bool recorded = false;
  std::string tuple;  // "<backend>/<original destination>"
  Status status;
};

// Counts, dials, enters and records one backend connection at `backend`. After a failed backend
// handshake the plain connection comes back with the error: the caller closes it and calls
// BackendRecordDel.
Task<DialRecordResult> DialBackendAndRecordWithBackendAddress(BackendConnFields& c,
                                                              BackendDialRequest r,
                                                              const std::string& backend,
                                                              BackendRecordDeps& deps);
// The same at the backend ChooseBackend picks.
Task<DialRecordResult> DialBackendAndRecord(BackendConnFields& c, BackendDialRequest r,
                                            BackendRecordDeps& deps);
// Ends the bookkeeping of a backend connection with exactly what the dial returned.
void BackendRecordDel(const BackendConnFields& c, const std::string& tuple, bool recorded,
                      BackendRecordDeps& deps);

}  // namespace tollgate::proxy
