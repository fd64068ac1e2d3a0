// What happens to a connection once intake built its record: the verdict for its kind of inner
// connection, the one relay it goes to, and the re-check that runs beside that relay.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/task.h"
#include "proxy/authorize.h"
#include "proxy/backend_name.h"
#include "proxy/conn.h"
#include "proxy/conn_table.h"
#include "proxy/intake.h"
#include "proxy/ozkconn.h"
#include "proxy/recheck.h"
#include "proxy/relay.h"

namespace tollgate::proxy {

struct Decision {
  bool authorized = false;
  std::string message;
};

// The verdict of a connection that brought no TLS: first of no policy (allowed), an enforcing
// policy (allowed only for a source-IP exception), a source-IP exception (allowed), refused.
// The message ends in ": client->server".
Decision PlainConnectionDecision(const OZKConn& c);

// What a TLS session's verdict leads to.
enum class TlsOutcome {
  kRelay,                  // authorized
  kHealthCheckServed,      // refused, enforcing, and the health-check path answered it
  kBlocked,                // refused, enforcing: an unauthorized event unless the verdict erred
  kBlockedDespitePermissive,  // refused, permissive, the verdict erred: no event
  kPermissiveHealthCheck,  // refused, permissive, the service has HTTPS health-check settings
  kPermissive,             // refused, permissive: relayed with an unauthorized event
};

struct TlsDecision {
  TlsOutcome outcome = TlsOutcome::kBlocked;
  Decision decision;
};

// `authorized_msg` stands in for an empty reason of an authorized verdict; `health_check_served`
// (whether the health-check path relay served the connection) counts only for a refusal under an
// enforcing policy.
TlsDecision DecideTLS(const OZKConn& c, const Verdict& v, const std::string& authorized_msg,
                      bool health_check_https, bool health_check_served);

// The policy's layer-7 protocol as written; empty without a policy.
std::string L7ProtocolOf(const OZKConn& c);

// The default reason of an authorized TLS connection, by the granted rules and the layer-7
// protocol, followed by ": Server " and the original destination.
std::string AuthorizedMsg(const OZKConn& c);

// The organisation's directory client: the certificate's first DNS name begins
// "ldap.<org_name>.". Its connections are not reported.
bool isLdapDexClient(X509* cert, const std::string& org_name);

// The relay a decided connection goes to.
enum class Dispatch { kHTTPConnect, kWebTunnel, kHTTPFront, kOwnDial };
Dispatch ChooseDispatch(bool http_connect, bool web_tunnel, const std::string& l7_protocol,
                        bool has_rules, bool has_oidc);

// How a connection whose backend the proxy dialled is relayed.
enum class RelayKind { kException, kFuse, kHTTPMisrouted, kKafka, kFuseNoL7 };
RelayKind ChooseRelay(bool server_exception, const std::string& l7_protocol, bool has_rules,
                      bool has_oidc);

// The relays and fronts that other parts of the agent provide. An empty operation is one this
// build does not have: dispatch then refuses the services that need it and says so in the log,
// and a health check is simply not recognised. Each operation runs in the connection's task
// and returns only once everything it started (its re-check included) has ended: the record,
// the resolution and the decision live in the caller's frame. The listener's helpers are the
// record's (`GetHelper`); the caller's close path closes the client connection afterwards.
struct HandOffs {
  // The connection is the service's HTTP health check (over TLS when `https`) and the
  // health-check path relay served it; the connection is consumed once the relay ran.
  std::function<Task<bool>(Intake& in, ConnDecision& decision, bool https)> isHealthCheck;
  // A refused connection under a permissive policy whose service has health-check settings:
  // classifies the first request, reports the connection itself and relays to `backend`.
  std::function<Task<void>(Intake& in, ConnDecision& decision, ConnPtr backend)>
      ozkServerHandlePermissiveHealthCheck;
  std::function<Task<void>(Intake& in, ConnDecision& decision)> ServerHandleHTTPConnect;
  std::function<Task<void>(Intake& in, ConnDecision& decision)> ServerHandleWebTunnel;
  // The layer-7 HTTP front with its CORS pre-handshake; the front dials the backend itself.
  std::function<Task<void>(Intake& in, ConnDecision& decision, BackendConnFields& fields)>
      ozkServerHandleWithPolicyBackendDial;
  // The Kafka-aware relay between the client and the dialled backend, checking each request
  // against the connection's authorized rules; the caller runs the re-check beside it.
  std::function<Task<void>(std::shared_ptr<OZKConn> conn, ConnPtr backend,
                           ConnDecision& decision)>
      ozkServerFuseKafka;
};

struct RelayDeps {
  RecheckDeps recheck;
  OZKProxiedState* state = nullptr;  // null: the process's table
  RelayOptions options;
  bool hasOIDC = false;
  const HandOffs* handOffs = nullptr;
};

// Relays a connection whose backend the proxy dialled, with the re-check beside the relay;
// returns once both have ended. A Kafka policy with rules needs the Kafka relay of `handOffs`;
// without one the session is refused rather than passed unchecked.
Task<void> ozkServerHandleWithPolicy(std::shared_ptr<OZKConn> conn, ConnPtr backend,
                                     ConnDecision* decision, RelayDeps deps);

// Everything that happens to an accepted connection once intake built its record and the
// helpers are attached: the verdict, the access event, the one relay it goes to, and the close
// with its bookkeeping (and the tarpit for a refused connection). Needs the helpers with their
// event queue, access events and tarpit; without them it logs "invalid nil arg" and leaves the
// connection alone.
Task<void> ServerModeHandleConn(Intake in);

}  // namespace tollgate::proxy
