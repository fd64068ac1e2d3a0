#include "proxy/server_mode.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "base/log.h"
#include "base/queue.h"
#include "base/record_text.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

bool SameText(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Addresses(const OZKConn& c) {
  return ": " + c.ClientAddress() + "->" + c.ServerAddress();
}

std::string RulesText(const std::vector<model::policy::Rules>& rules) {
  std::string out = "[";
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i != 0) out += " ";
    out += base::PlusV(rules[i]);
  }
  return out + "]";
}

}  // namespace

Decision PlainConnectionDecision(const OZKConn& c) {
  const std::string tail = Addresses(c);
  if (c.PolicyID().empty()) return {true, "Non-TLS Connection and No Attached Policy" + tail};
  if (c.PolicyEnabled()) return {c.ServerException(), "Non-TLS Connection" + tail};
  if (c.ServerException()) return {true, "Authorized Connection: Source IP Exception" + tail};
  return {false, "Non-TLS Connection and Not Server IP Exception" + tail};
}

TlsDecision DecideTLS(const OZKConn& c, const Verdict& v, const std::string& authorized_msg,
                      bool health_check_https, const std::function<bool()>& serve_health_check) {
  const std::string& id = c.GetConnectionID();
  const std::string client = c.ClientAddress();
  const std::string& server = c.ServerAddress();
  if (v.authorized) {
    return {TlsOutcome::kRelay,
            {true, (v.reason.empty() ? authorized_msg : v.reason) + ": " + client + "->" + server}};
  }
  const std::string refusal = v.reason + ": " + client + "->" + server;
  const bool erred = !v.err.has_value();
  if (c.PolicyEnabled()) {
    if (serve_health_check && serve_health_check()) {
      log::Info("PROXY [{}] detected health check {}->{}", id, client, server);
      return {TlsOutcome::kHealthCheckServed, {false, refusal}};
    }
    log::Info("PROXY [{}] PCTRL blocked unauthorized connection {}->{}", id, client, server);
    return {TlsOutcome::kBlocked, {false, refusal}};
  }
  if (erred) {
    log::Info("PROXY [{}] PCTRL permissive but blocked anyway {}->{}", id, client, server);
    return {TlsOutcome::kBlockedDespitePermissive,
            {false, refusal + " -- blocking despite permissive mode policy attachment"}};
  }
  if (health_check_https) {
    log::Info("PROXY [{}] PCTRL permissive possible health check or unauthorized {}->{}", id,
              client, server);
    return {TlsOutcome::kPermissiveHealthCheck, {false, refusal}};
  }
  log::Info("PROXY [{}] PCTRL permissive unauthorized connection {}->{}", id, client, server);
  return {TlsOutcome::kPermissive, {false, refusal}};
}

Dispatch ChooseDispatch(bool http_connect, bool web_tunnel, const std::string& l7_protocol,
                        bool has_rules, bool has_oidc) {
  if (http_connect) return Dispatch::kHTTPConnect;
  if (web_tunnel) return Dispatch::kWebTunnel;
  if (SameText(l7_protocol, "http") && (has_rules || has_oidc)) return Dispatch::kHTTPFront;
  return Dispatch::kOwnDial;
}

RelayKind ChooseRelay(bool server_exception, const std::string& l7_protocol, bool has_rules,
                      bool has_oidc) {
  if (server_exception) return RelayKind::kException;
  if (!has_rules && !has_oidc) return RelayKind::kFuse;
  if (SameText(l7_protocol, "http")) return RelayKind::kHTTPMisrouted;
  if (SameText(l7_protocol, "kafka") && has_rules) return RelayKind::kKafka;
  return RelayKind::kFuseNoL7;
}

Task<void> ozkServerHandleWithPolicy(std::shared_ptr<OZKConn> conn, ConnPtr backend,
                                     ConnDecision* decision, RelayDeps deps) {
  if (!conn || !backend || decision == nullptr || deps.recheck.events == nullptr ||
      deps.recheck.trustScores == nullptr) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  OZKProxiedState& state = deps.state != nullptr ? *deps.state : ProxiedState();
  const std::string& id = conn->GetConnectionID();
  const std::string client = conn->ClientAddress();
  const std::string l7 = decision->L7Protocol();
  const auto rules = conn->AuthorizedRules();
  const RelayKind kind = ChooseRelay(conn->ServerException(), l7, !rules.empty(), deps.hasOIDC);

  switch (kind) {
    case RelayKind::kException:
      log::Info("PROXY [{}] source IP exception {}", id, client);
      state.SetException(client);
      break;
    case RelayKind::kFuse:
      break;
    case RelayKind::kHTTPMisrouted:
      log::Error("PROXY [{}] http l7 protocol should not come here", id);
      (void)conn->Close();
      (void)backend->Close();
      state.ClientClosed(client);
      state.BackendClosed(client);
      co_return;
    case RelayKind::kKafka:
      if (conn->PolicyEnabled()) {
        log::Info("PROXY [{}] PCTRL enforcing mode kafka policy {} {}", id, client,
                  RulesText(rules));
      } else {
        log::Info("PROXY [{}] PCTRL permissive mode kafka policy {} {}", id, client,
                  RulesText(rules));
      }
      // Relaying a Kafka policy's rules needs the Kafka-aware relay; until the proxy has it,
      // the session is refused rather than passed unchecked.
      log::Warn("PROXY [{}] PCTRL kafka relay not available, refusing {}", id, client);
      (void)conn->Close();
      (void)backend->Close();
      state.ClientClosed(client);
      state.BackendClosed(client);
      co_return;
    case RelayKind::kFuseNoL7:
      if (l7.empty()) {
        log::Info("PROXY [{}] PCTRL {} no L7 protocol enforcement for policy {}", id, client,
                  conn->PolicyName());
      } else {
        log::Warn("PROXY [{}] PCTRL {} unsupported L7 protocol {} policy {}", id, client, l7,
                  conn->PolicyName());
      }
      break;
  }

  log::Info("PROXY [{}] calling fuse {}", id, client);
  base::Queue<bool> stop(1);
  base::Queue<bool> recheckDone(1);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ozkServerPeriodicAuthEvent(conn, decision, deps.recheck, &stop),
                 [&recheckDone](std::exception_ptr) { recheckDone.TrySend(true); });
  auto relay = fuse(conn, backend, deps.options);
  co_await std::move(relay);
  stop.TrySend(true);
  // The re-check holds the decision and the stop queue, which live in this frame.
  co_await recheckDone.Receive();
  state.ClientClosed(client);
  state.BackendClosed(client);
}

}  // namespace tollgate::proxy
