// What happens to a connection once intake built its record: the verdict for its kind of inner
// connection, the one relay it goes to, and the re-check that runs beside that relay.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/task.h"
#include "proxy/authorize.h"
#include "proxy/conn.h"
#include "proxy/conn_table.h"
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

// `authorized_msg` stands in for an empty reason of an authorized verdict; `serve_health_check`
// is asked only for a refusal under an enforcing policy, and answers whether it served it.
TlsDecision DecideTLS(const OZKConn& c, const Verdict& v, const std::string& authorized_msg,
                      bool health_check_https, const std::function<bool()>& serve_health_check);

// The relay a decided connection goes to.
enum class Dispatch { kHTTPConnect, kWebTunnel, kHTTPFront, kOwnDial };
Dispatch ChooseDispatch(bool http_connect, bool web_tunnel, const std::string& l7_protocol,
                        bool has_rules, bool has_oidc);

// How a connection whose backend the proxy dialled is relayed.
enum class RelayKind { kException, kFuse, kHTTPMisrouted, kKafka, kFuseNoL7 };
RelayKind ChooseRelay(bool server_exception, const std::string& l7_protocol, bool has_rules,
                      bool has_oidc);

struct RelayDeps {
  RecheckDeps recheck;
  OZKProxiedState* state = nullptr;  // null: the process's table
  RelayOptions options;
  bool hasOIDC = false;
};

// Relays a connection whose backend the proxy dialled, with the re-check beside the relay;
// returns once both have ended. A Kafka policy with rules is refused: its relay is not part of
// this proxy yet.
Task<void> ozkServerHandleWithPolicy(std::shared_ptr<OZKConn> conn, ConnPtr backend,
                                     ConnDecision* decision, RelayDeps deps);

}  // namespace tollgate::proxy
