// Connections that server mode does not relay itself: the service's configured health checks
// (served as a one-path allowlist under an enforcing policy, relayed and classified under a
// permissive one), HTTP CONNECT and web-tunnel services, which the layer-7 front serves, and the
// CORS pre-handshake, which answers a CONNECT and runs a second TLS handshake inside the first.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netutil.h"
#include "base/task.h"
#include "model/external_cert_map.h"
#include "model/service.h"
#include "proxy/access_events.h"
#include "proxy/client_tls.h"
#include "proxy/conn.h"
#include "proxy/conn_table.h"
#include "proxy/l7_conn.h"
#include "proxy/ozkconn.h"
#include "proxy/reader_conn.h"
#include "proxy/recheck.h"
#include "proxy/relay.h"
#include "proxy/server_mode.h"
#include "proxy/server_tls.h"
#include "proxy/tls_stream.h"
#include "proxy/tracking.h"

namespace tollgate::model::role {
class Records;
}

namespace tollgate::proxy {

// How the layer-7 front reaches a service's backend for one connection.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<ConnPtr>> Dial() = 0;
};

struct HandlePathsResult {
  // The last refused request, as text; empty when none was refused.
  std::string refused;
  int64_t forwarded = 0;
};

// The entry points of the layer-7 front that the hand-offs use. Each serves the connection until
// it ends.
class L7Front {
 public:
  virtual ~L7Front() = default;
  // Forwards through `dialer` only requests for one of `paths` carrying `user_agent`; refusals go
  // to `handler`. `description` is "client->server". `service_headers` is the service's header
  // templates (http_settings.headers): the headers they name reach the backend with no client's
  // value.
  virtual Task<HandlePathsResult> HandlePaths(
      ConnPtr conn, std::vector<std::string> paths, std::string user_agent,
      std::shared_ptr<Dialer> dialer, std::shared_ptr<AuthHandler> handler, std::string description,
      std::map<std::string, std::string> service_headers) = 0;
  virtual Task<Status> HandleHTTPConnect(L7ConnPtr conn, bool request_level_events,
                                         std::shared_ptr<AuthHandler> handler,
                                         const model::role::Records* roles,
                                         const model::TrustScoreMap* trust_scores) = 0;
  virtual Task<Status> HandleWebTunnel(L7ConnPtr conn, bool request_level_events,
                                       std::shared_ptr<AuthHandler> handler,
                                       const model::role::Records* roles,
                                       const model::TrustScoreMap* trust_scores) = 0;
  // Serves a hosted web service's connection, reporting through `handler`, until its server
  // ended. The statistics map and the access log are the front's own, made once at start.
  virtual Task<Status> HandlePolicy(L7ConnPtr conn, bool request_level_events,
                                    std::shared_ptr<AuthHandler> handler,
                                    const model::role::Records* roles,
                                    const model::TrustScoreMap* trust_scores,
                                    bool persist_cookie) = 0;
};

inline constexpr std::chrono::hours kMaximumSessionTimeout{12};
inline constexpr std::chrono::seconds kHealthCheckPeekTimeout{1};
inline constexpr std::chrono::seconds kCORSConnectReadTimeout{10};
inline constexpr std::chrono::seconds kCORSHandshakeTimeout{5};

// What the hand-offs share with the rest of server mode.
struct HandoffDeps {
  // The re-check beside each relay; its events, trust scores, access events and clock serve the
  // hand-offs too (the clock also drives the maximum-session timer and the time limits below).
  RecheckDeps recheck;
  L7Front* front = nullptr;
  const model::role::Records* roles = nullptr;
  OZKProxiedState* state = nullptr;  // null: the process's table
  RelayOptions relay;
  // Holds a connection closed for its session time; null: a tarpit over the helpers' limiter.
  Tarpit* tarpit = nullptr;
  // Zero means no limit.
  std::chrono::nanoseconds maximumSessionTimeout = kMaximumSessionTimeout;
  std::chrono::nanoseconds healthCheckPeekTimeout = kHealthCheckPeekTimeout;
};

// Whether `ip` is one of the entries: an entry without "/" by its exact text, one with "/" as a
// CIDR range holding it.
bool AddrContainedInList(const base::IP& ip, const std::vector<std::string>& list);

// Health-check settings count only when enabled with a path.
using HealthCheckSettings = std::optional<model::service::HTTPHealthCheck>;
bool isHealthCheckHTTPS(const HealthCheckSettings& hc);
bool isHealthCheckHTTP(const HealthCheckSettings& hc);

// Under an enforcing policy: serves the connection as the health-check path allowlist when its
// settings match `https` and the client's address. True when the configured request was
// forwarded and nothing was refused. Once the front ran, the connection has been consumed either
// way; otherwise it is untouched.
Task<bool> isHealthCheck(OZKConnPtr conn, const HealthCheckSettings& hc, bool https,
                         std::shared_ptr<Dialer> dialer, const ConnDecision* decision,
                         const HandoffDeps& deps);

// Whether the connection's first bytes (read for up to deps' peek time) are the configured health
// check. Every byte read is handed out again: the connection's inner connection is replaced by
// one that returns them first, whatever the outcome (an error met while reading comes after
// them).
Task<bool> isPermissiveHealthCheck(OZKConn& conn, const HealthCheckSettings& hc,
                                   const HandoffDeps& deps);

// The permissive relay of a refused connection of a service with health-check settings: an
// unauthorized event unless the first request is the health check, the re-check beside the
// relay, and the session closed through the tarpit once it outlives the maximum session time.
Task<void> ozkServerHandlePermissiveHealthCheck(OZKConnPtr conn, ConnPtr backend,
                                                std::string client_addr,
                                                std::shared_ptr<const OzkConnHelpers> helpers,
                                                ConnDecision* decision, HealthCheckSettings hc,
                                                HandoffDeps deps);

// Services served by the layer-7 front's CONNECT and web-tunnel entry points, with the re-check
// beside them. The connection is closed on return.
Task<void> ServerHandleHTTPConnect(Intake& in, ConnDecision* decision, HandoffDeps deps);
Task<void> ServerHandleWebTunnel(Intake& in, ConnDecision* decision, HandoffDeps deps);

// The server side of the inner TLS session: the service certificate alone counts.
struct CORSTLSConfig {
  model::TLSCertificatePtr certificate;
  CertPoolPtr roots;
  std::string serverName;
};
// Error "certificate is nil, for host: %s" without a certificate.
Result<CORSTLSConfig> NewTLSConfig(const std::string& host, model::TLSCertificatePtr cert,
                                   CertPoolPtr roots = nullptr);

// A server session over `conn`, its handshake bounded by `timeout`; on failure the session is
// closed (and with it `conn`).
Task<Result<std::shared_ptr<TlsConn>>> performTLSHandshake(
    ConnPtr conn, const CORSTLSConfig& config, const std::string& connection_id,
    std::chrono::nanoseconds timeout = kCORSHandshakeTimeout, base::ManualClock* clock = nullptr);

struct CORSTLSHandshakeResult {
  std::shared_ptr<TlsConn> TLSConn;
  std::string IDToken;
  std::string AccessToken;
};

struct CORSOptions {
  const ServerConfigMap* store = nullptr;  // null: the process's store
  CertPoolPtr roots;                       // the agent's CA pool
  std::chrono::nanoseconds readTimeout = kCORSConnectReadTimeout;
  std::chrono::nanoseconds handshakeTimeout = kCORSHandshakeTimeout;
  base::ManualClock* clock = nullptr;
};

// Reads the client's CONNECT request from `reader` (over the connection's inner connection) and
// answers it on the inner connection; on success the inner TLS session and the two tokens. A
// request that does not come within the read limit is answered 400 and the inner connection
// closed.
Task<Result<CORSTLSHandshakeResult>> HandleCORSHTTPConnect(OZKConnPtr conn, BufferedReader& reader,
                                                           CORSOptions options = {});

// The front's way to the backend of a path allowlist: the connection's backend as
// DialBackendAndRecord picks it, without a link record.
class ozkServerDialer : public Dialer {
 public:
  explicit ozkServerDialer(std::shared_ptr<OZKConnL7> conn) : conn_(std::move(conn)) {}
  Task<Result<ConnPtr>> Dial() override;

 private:
  std::shared_ptr<OZKConnL7> conn_;
};

// Serves `conn` with the front's HandlePolicy and an event handler with both kinds of events on;
// then closes the connection and marks both sides closed.
Task<void> ozkServerFuseHTTP(std::shared_ptr<OZKConnL7> conn, ConnDecision* decision,
                             const HandoffDeps& deps, bool request_level_events,
                             bool persist_cookie);

// The hand-off of a hosted web service with layer-7 rules or sign-on: the connection's rule
// check, the CORS pre-handshake where the service enables it, and the front beside the
// re-check. `fields` are the connection's backend fields, which the front's dials update.
Task<void> ozkServerHandleWithPolicyBackendDial(Intake& in, ConnDecision& decision,
                                                BackendConnFields& fields, HandoffDeps deps,
                                                CORSOptions cors = {});

// The hand-offs server mode can reach in this proxy: the permissive health-check relay, and with
// a front the hosted web services, the health-check path allowlist, CONNECT and the web tunnel;
// without a front server mode refuses those. The permissive relay closes a
// session at `maximum_session_timeout` (zero: never). `front` outlives the proxy.
std::shared_ptr<const HandOffs> ServerHandOffs(
    std::chrono::nanoseconds maximum_session_timeout = kMaximumSessionTimeout,
    L7Front* front = nullptr);

}  // namespace tollgate::proxy
