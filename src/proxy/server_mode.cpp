#include "proxy/server_mode.h"

#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "base/log.h"
#include "base/queue.h"
#include "base/record_text.h"
#include "netfilter/breaker.h"
#include "proxy/access_events.h"
#include "proxy/backend_dial.h"
#include "proxy/backend_name.h"
#include "proxy/handoffs.h"
#include "proxy/link_record.h"
#include "proxy/login_claims.h"
#include "proxy/peek.h"
#include "proxy/resolve.h"
#include "proxy/service_directory.h"
#include "proxy/tracking.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

// ASCII case folding, as the C locale's tolower folds.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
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

// The text of a service record as the connection log line shows it. Records are shared and never
// changed (an update puts a new one in the directory), and every connection to a service logs
// the same one: its text is made once per record and thread, not once per connection.
const std::string& ServiceInfoText(const std::shared_ptr<const model::service::Info>& info) {
  struct Entry {
    const model::service::Info* record = nullptr;
    std::weak_ptr<const model::service::Info> info;
    std::string text;
  };
  constexpr size_t kEntries = 8;
  thread_local std::array<Entry, kEntries> cache;
  thread_local size_t next = 0;
  for (auto& e : cache) {
    // The same object, still alive: a record made later at a freed one's address is another.
    if (e.record == info.get() && !e.info.owner_before(info) && !info.owner_before(e.info) &&
        !e.info.expired()) {
      return e.text;
    }
  }
  Entry& e = cache[next];
  next = (next + 1) % kEntries;
  e.record = info.get();
  e.info = info;
  e.text = base::PlusV(*info);
  return e.text;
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
                      bool health_check_https, bool health_check_served) {
  const std::string& id = c.GetConnectionID();
  const std::string& client = c.ClientAddress();
  const std::string& server = c.ServerAddress();
  if (v.authorized) {
    return {TlsOutcome::kRelay,
            {true, (v.reason.empty() ? authorized_msg : v.reason) + ": " + client + "->" + server}};
  }
  const std::string refusal = v.reason + ": " + client + "->" + server;
  const bool erred = !v.err.has_value();
  if (c.PolicyEnabled()) {
    if (health_check_served) {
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

namespace {

// What a relay of a dialled backend does before its bytes move: the log of its kind, and the
// close of both connections for a kind this session cannot be relayed as. False when the session
// ends there; `kafka` tells whether the Kafka relay takes it.
bool relayPrologue(OZKConn& conn, Conn& backend, const RelayDeps& deps, OZKProxiedState& state,
                   bool& kafka) {
  const std::string& id = conn.GetConnectionID();
  const std::string& client = conn.ClientAddress();
  const std::string l7 = L7ProtocolOf(conn);
  const RelayKind kind =
      ChooseRelay(conn.ServerException(), l7, conn.HasAuthorizedRules(), deps.hasOIDC);
  auto close_both = [&] {
    (void)conn.Close();
    (void)backend.Close();
    state.ClientClosed(client);
    state.BackendClosed(client);
  };
  kafka = kind == RelayKind::kKafka && deps.handOffs != nullptr && deps.handOffs->ozkServerFuseKafka;

  switch (kind) {
    case RelayKind::kException:
      log::Info("PROXY [{}] source IP exception {}", id, client);
      state.SetException(client);
      break;
    case RelayKind::kFuse:
      break;
    case RelayKind::kHTTPMisrouted:
      log::Error("PROXY [{}] http l7 protocol should not come here", id);
      close_both();
      return false;
    case RelayKind::kKafka:
      if (!kafka) {
        // Passing the bytes unchecked would ignore the policy's rules.
        log::Warn("PROXY [{}] PCTRL the Kafka relay is not part of this build, refusing {}", id,
                  client);
        close_both();
        return false;
      }
      if (conn.PolicyEnabled()) {
        log::Info("PROXY [{}] PCTRL enforcing mode kafka policy {} {}", id, client,
                  RulesText(conn.AuthorizedRules()));
      } else {
        log::Info("PROXY [{}] PCTRL permissive mode kafka policy {} {}", id, client,
                  RulesText(conn.AuthorizedRules()));
      }
      break;
    case RelayKind::kFuseNoL7:
      if (l7.empty()) {
        log::Info("PROXY [{}] PCTRL {} no L7 protocol enforcement for policy {}", id, client,
                  conn.PolicyName());
      } else {
        log::Warn("PROXY [{}] PCTRL {} unsupported L7 protocol {} policy {}", id, client, l7,
                  conn.PolicyName());
      }
      break;
  }
  if (!kafka) log::Info("PROXY [{}] calling fuse {}", id, client);
  return true;
}

bool validRelayDeps(const RelayDeps& deps) {
  if (deps.recheck.events == nullptr || deps.recheck.trustScores == nullptr) {
    log::Error("PROXY invalid nil arg");
    return false;
  }
  return true;
}

}  // namespace

Task<void> ozkServerHandleWithPolicy(std::shared_ptr<OZKConn> conn, ConnPtr backend,
                                     ConnDecision* decision, RelayDeps deps) {
  if (!conn || !backend || decision == nullptr) {
    log::Error("PROXY invalid nil arg");
    co_return;
  }
  if (!validRelayDeps(deps)) co_return;
  OZKProxiedState& state = deps.state != nullptr ? *deps.state : ProxiedState();
  const std::string& client = conn->ClientAddress();
  bool kafka = false;
  if (!relayPrologue(*conn, *backend, deps, state, kafka)) co_return;

  DeferredRecheck recheck(co_await asio::this_coro::executor, conn, decision, deps.recheck);
  recheck.Start();
  if (kafka) {
    auto relay = deps.handOffs->ozkServerFuseKafka(conn, backend, *decision);
    co_await std::move(relay);
  } else {
    auto relay = fuse(conn, backend, deps.options);
    co_await std::move(relay);
  }
  // The re-check holds the decision, which lives in the caller's frame.
  co_await recheck.Stop();
  state.ClientClosed(client);
  state.BackendClosed(client);
}

namespace {

std::optional<std::string> firstDNSName(X509* cert) {
  int crit = 0;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr));
  if (!names) return std::nullopt;
  std::optional<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !out; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    out.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                ASN1_STRING_length(n->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// One accepted connection from its verdict to its close. The fields are the function's local
// state; the close path reads what the handling left in them.
class ServerMode {
 public:
  ServerMode(Intake in, const OzkConnHelpers& h)
      : in_(std::move(in)),
        h_(h),
        decision_(*in_.conn, AuthzContext{h.trustScoreMap, h.now ? &h.now : nullptr}) {
    // Read once here: an empty one is logged when read.
    (void)in_.conn->ClientAddress();
    // A connection that brought no ClientHello stays plain: every later re-decision must
    // judge it as such.
    decision_.SetTLS(in_.tls != nullptr);
  }

  // Decides and dials; true when the session goes on to relay(). Its frame and dial()'s are
  // gone before the relay, which may idle for hours.
  Task<bool> Handle();
  // Whether the relay runs from callbacks once started (RelayAlone), rather than in relay()'s
  // task: every relay but the Kafka and the permissive health-check ones.
  bool relaysAlone() const;
  // Starts the relay and its re-check and returns; the session's close runs when the relay
  // ends. No task frame stays beside an idle session, only this object.
  static void RelayAlone(std::shared_ptr<ServerMode> self, asio::any_io_executor strand);
  Task<void> relay();
  Task<void> Close();

 private:
  // The step that decides by the kind of inner connection intake left, into `d`; false ends the
  // handling.
  Task<bool> decideTLS(Decision& d);
  Task<bool> decidePeeked(Decision& d);
  bool decideRaw(Decision& d);
  bool resolve();
  bool serviceInfo();
  Task<bool> dial();

  bool permissiveRelay() const {
    return h_.handOffs && h_.handOffs->ozkServerHandlePermissiveHealthCheck;
  }
  Task<bool> healthCheckServed(bool https) {
    if (!h_.handOffs || !h_.handOffs->isHealthCheck) co_return false;
    auto served = h_.handOffs->isHealthCheck(in_, decision_, https);
    co_return co_await std::move(served);
  }
  std::shared_ptr<model::AccessTrustScoreInfo> trust() const {
    if (h_.trustScoreMap == nullptr) return nullptr;
    return GetTrustScores(c(), decision_.OwnIdentity(), *h_.trustScoreMap, now());
  }
  void unauthEvent(const std::string& reason) {
    h_.accessEvents->EventUnauth(h_.eventChan, &c(), decision_.OwnIdentity(), reason, nullptr,
                                 trust());
  }
  void count();
  // `batch`: the batch that holds the decision time, sent with it.
  void decisionTime(base::statsd::Batch* batch = nullptr);
  RecheckDeps recheckDeps() const { return RecheckDepsOf(h_, now()); }
  // Made from the helpers when asked, not kept: an idle session would carry it for hours.
  EventClock now() const { return h_.now ? h_.now : EventClock(std::chrono::system_clock::now); }
  RelayDeps relayDeps() const;
  const char* missing(Dispatch route, RelayKind relay) const;
  // The close in two halves, around a refused session's tarpit.
  void release();
  void finish();

  // Read through the intake and the helpers rather than kept beside them: every word of the
  // session stays for the life of an idle relay.
  OZKConn& c() const { return *in_.conn; }
  OZKProxiedState& state() const { return h_.proxied != nullptr ? *h_.proxied : ProxiedState(); }
  const std::string& id() const { return in_.conn->GetConnectionID(); }
  const std::string& server() const { return in_.conn->ServerAddress(); }
  const std::string& client() const { return in_.conn->RecordedClientAddress(); }

  Intake in_;
  const OzkConnHelpers& h_;
  ConnDecision decision_;
  base::statsd::TimePoint start_{};
  // What the backend's dial and name read; let go once the relay starts.
  std::unique_ptr<BackendConnFields> fields_ = std::make_unique<BackendConnFields>();
  ConnPtr backend_;
  // The connection's link filing, kept for its removal only when one was filed.
  std::unique_ptr<std::string> tuple_;
  // The flags side by side, where each alone would take a word of the session.
  bool blocked_ = false;
  bool counted_ = false;
  bool permissiveHealthCheck_ = false;
  bool httpConnect_ = false;
  bool webTunnel_ = false;
  bool recorded_ = false;
  // Clean-up armed by the own dial.
  enum class DstDecr : uint8_t { kNone, kDelayed, kNow } dstDecr_ = DstDecr::kNone;
  // After decision_, which it refers to.
  DeferredRecheck recheck_;
};

Task<bool> ServerMode::Handle() {
  log::Info("PROXY [{}] server mode connection {}->{}", id(), client(), server());
  state().AddConnection(client(), "", "");
  start_ = base::SteadyNow(h_.clock);

  // The decision lives in the record from here on (a copy that fits its text): an idle session
  // keeps none of its own.
  Decision d;
  bool go_on = false;
  if (in_.tls) {
    go_on = co_await decideTLS(d);
  } else if (dynamic_cast<peek::ReplayConn*>(c().Inner().get()) != nullptr) {
    go_on = co_await decidePeeked(d);
  } else {
    go_on = decideRaw(d);
  }
  if (!go_on || !serviceInfo()) co_return false;

  c().SetPolicyAuthorized(d.authorized);
  c().SetPolicyAuthMsg(d.message);
  // The connection's count and its decision time leave in one datagram. Nothing below waits
  // before the batch is sent.
  std::optional<base::statsd::Batch> metrics(std::in_place);
  count();

  if (!httpConnect_) {
    fields_->ConnectionID = id();
    fields_->ClientAddr = client();
    fields_->ServerAddress = server();
    fields_->ServiceID = c().ServiceID;
    fields_->FullServerName = c().FullServerName();
    if (const auto& dev = decision_.OwnIdentity().UserDeviceInfo) fields_->Emails = dev->Email;
    fields_->ReplaceInDecision = [this](const std::string& from, const std::string& to) {
      if (from.empty()) return;
      std::string msg = c().PolicyAuthMsg();
      for (size_t at = msg.find(from); at != std::string::npos;
           at = msg.find(from, at + to.size())) {
        msg.replace(at, from.size(), to);
      }
      c().SetPolicyAuthMsg(std::move(msg));
    };
    auto st = SetServerBackAddress(*fields_, c().SvcInfo.get());
    c().ServerBackAddress = fields_->ServerBackAddress;
    if (!st) {
      log::Error("PROXY [{}] failed to set service backend address: {}", id(),
                 st.error().message());
      co_return false;
    }
  }

  const std::string l7 = L7ProtocolOf(c());
  const bool has_rules = c().HasAuthorizedRules();
  const bool has_oidc = c().OIDCClientInfo != nullptr;
  const Dispatch route = ChooseDispatch(httpConnect_, webTunnel_, l7, has_rules, has_oidc);
  // A service whose relay this build lacks is turned away before it is reported as served.
  if (const char* what =
          missing(route, ChooseRelay(c().ServerException(), l7, has_rules, has_oidc))) {
    log::Warn("PROXY [{}] {} is not part of this build, refusing {}->{}", id(), what, client(),
              server());
    co_return false;
  }

  bool ldap = false;
  if (in_.tls && !h_.orgName.empty()) {
    if (X509* peer = SSL_get0_peer_certificate(in_.tls->ssl())) {
      ldap = isLdapDexClient(peer, h_.orgName);
    }
  }
  if (!permissiveHealthCheck_ && !ldap) {
    if (d.authorized) {
      h_.accessEvents->EventAuth(h_.eventChan, &c(), decision_.OwnIdentity(), c().PolicyAuthMsg(),
                                 nullptr, trust());
    } else {
      unauthEvent(c().PolicyAuthMsg());
    }
    decisionTime(&*metrics);
  }
  metrics.reset();

  switch (route) {
    case Dispatch::kHTTPConnect: {
      auto t = h_.handOffs->ServerHandleHTTPConnect(in_, decision_);
      co_await std::move(t);
      co_return false;
    }
    case Dispatch::kWebTunnel: {
      auto t = h_.handOffs->ServerHandleWebTunnel(in_, decision_);
      co_await std::move(t);
      co_return false;
    }
    case Dispatch::kHTTPFront: {
      auto t = h_.handOffs->ozkServerHandleWithPolicyBackendDial(in_, decision_, *fields_);
      co_await std::move(t);
      co_return false;
    }
    case Dispatch::kOwnDial:
      break;
  }
  co_return co_await dial();
}

const char* ServerMode::missing(Dispatch route, RelayKind relay) const {
  const HandOffs* ho = h_.handOffs.get();
  switch (route) {
    case Dispatch::kHTTPConnect:
      return ho && ho->ServerHandleHTTPConnect ? nullptr : "the HTTP CONNECT service";
    case Dispatch::kWebTunnel:
      return ho && ho->ServerHandleWebTunnel ? nullptr : "the web tunnel service";
    case Dispatch::kHTTPFront:
      return ho && ho->ozkServerHandleWithPolicyBackendDial ? nullptr : "the HTTP front";
    case Dispatch::kOwnDial:
      if (relay == RelayKind::kKafka && !permissiveHealthCheck_ &&
          !(ho && ho->ozkServerFuseKafka)) {
        return "the Kafka relay";
      }
      return nullptr;
  }
  return nullptr;
}

Task<bool> ServerMode::decideTLS(Decision& d) {
  AuthorizeDeps deps;
  deps.roles = h_.roles;
  if (!deps.roles.rolesFromServiceAccount && h_.cb != nullptr) {
    deps.roles.rolesFromServiceAccount = [cb = h_.cb](const std::string& uri) {
      return cb->RolesFromServiceAccount(uri);
    };
  }
  // Claims roles are derived per connection (its ID names it in their log lines), cached for
  // the process.
  if (!deps.roles.rolesFromClaims) {
    deps.roles.rolesFromClaims = LoginClaimsRoles(id(), h_.tokenRoles, h_.roleMap, now());
  }
  deps.trustScores = h_.trustScoreMap;
  deps.jail = h_.jail;
  deps.rule = h_.rule;
  deps.handshakeTimeout = h_.handshakeTimeout;
  auto authorizing = ozkServerAuthorize(in_, decision_, deps);
  const Verdict v = co_await std::move(authorizing);
  if (!v.err) log::Warn("PROXY [{}] ozkServerAuthorize: {}", id(), v.err.error().message());

  bool served = false;
  if (!v.authorized && c().PolicyEnabled()) served = co_await healthCheckServed(true);
  const auto& hc = in_.res ? in_.res->HTTPHealthCheck : std::nullopt;
  const bool hc_https = isHealthCheckHTTPS(hc) && permissiveRelay();
  TlsDecision td = DecideTLS(c(), v, AuthorizedMsg(c()), hc_https, served);
  d = std::move(td.decision);
  switch (td.outcome) {
    case TlsOutcome::kRelay:
    case TlsOutcome::kPermissive:
      co_return true;
    case TlsOutcome::kPermissiveHealthCheck:
      permissiveHealthCheck_ = true;
      co_return true;
    case TlsOutcome::kHealthCheckServed:
      co_return false;
    case TlsOutcome::kBlocked:
      if (v.err) unauthEvent(d.message);
      blocked_ = true;
      co_return false;
    case TlsOutcome::kBlockedDespitePermissive:
      blocked_ = true;
      co_return false;
  }
  co_return false;
}

bool ServerMode::resolve() {
  auto key = in_.res ? ResolveBasedOnNameOrAddress(c(), *in_.res, "")
                     : base::Result<std::string>(base::Fail("no resolution"));
  if (!key) {
    log::Warn("PROXY [{}] PCTRL rejected connection: no service found for {}: {}", id(), server(),
              key.error().message());
    blocked_ = true;
    return false;
  }
  return true;
}

Task<bool> ServerMode::decidePeeked(Decision& d) {
  if (!resolve()) co_return false;
  if (!c().PolicyEnabled()) {
    log::Info("PROXY [{}] permissive mode {}->{}", id(), client(), server());
    state().SetNoTLS(client());
    d = PlainConnectionDecision(c());
    const auto& hc = in_.res->HTTPHealthCheck;
    if (isHealthCheckHTTP(hc) && permissiveRelay()) {
      log::Info("PROXY [{}] PCTRL permissive possible health check or unauthorized {}->{}", id(),
                client(), server());
      permissiveHealthCheck_ = true;
    }
    co_return true;
  }
  if (co_await healthCheckServed(false)) {
    log::Info("PROXY [{}] detected health check {}->{}", id(), client(), server());
    co_return false;
  }
  log::Info("PROXY [{}] rejected unauthorized peek.Conn for connection from {}->{}", id(), client(),
            server());
  state().SetNoTLS(client());
  d = {false, "Non-TLS Connection" + Addresses(c())};
  unauthEvent(d.message);
  blocked_ = true;
  co_return false;
}

bool ServerMode::decideRaw(Decision& d) {
  if (!resolve()) return false;
  log::Info("PROXY [{}] skipped authorization {}->{}", id(), client(), server());
  state().SetNoTLS(client());
  d = PlainConnectionDecision(c());
  if (c().PolicyEnabled() && !d.authorized) {
    unauthEvent(d.message);
    blocked_ = true;
    return false;
  }
  return true;
}

bool ServerMode::serviceInfo() {
  if (c().ServiceID.empty()) {
    log::Warn("PROXY [{}] service ID is empty", id());
    blocked_ = true;
    return false;
  }
  std::shared_ptr<const model::service::Info> info;
  std::shared_ptr<const model::service::OIDCClientInfo> oidc;
  if (h_.svcInfoer != nullptr) std::tie(info, oidc) = h_.svcInfoer->GetSvcOIDC(c().ServiceID);
  if (!info) {
    log::Warn("PROXY [{}] service info is nil, service ID {}", id(), c().ServiceID);
    blocked_ = true;
    return false;
  }
  c().SvcInfo = info;
  // The whole service record as text is the largest piece of a connection's own work; made
  // only for a written line.
  if (log::Global().Enabled(log::Level::kInfo)) {
    log::Info("PROXY [{}] {}->{} service info {}", id(), client(), server(), ServiceInfoText(info));
  }
  if (oidc) {
    c().OIDCClientInfo = oidc;
    auto shown = *oidc;
    shown.ClientSecret.clear();
    log::Info("PROXY [{}] {}->{} OIDC client info {}", id(), client(), server(),
              base::PlusV(shown));
  }
  webTunnel_ = info->Spec.Attributes.WebTunnel;
  httpConnect_ = info->Spec.Backend.HttpConnect;
  return true;
}

Task<bool> ServerMode::dial() {
  if (h_.dstTrack != nullptr) h_.dstTrack->Incr(server());
  BackendDialRequest r;
  r.ConnectionID = id();
  r.ServerNetwork = c().ServerNetwork();
  r.ServerAddress = server();
  r.ServerBackAddress = c().ServerBackAddress;
  r.ServiceID = c().ServiceID;
  r.SvcInfo = c().SvcInfo;
  r.provider = h_.provider;
  r.statsd = h_.statsdClient.get();
  r.keepIdle = h_.backendKeepIdle;
  auto dialing = ozkDialServerBackend(&r);
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    dstDecr_ = DstDecr::kNow;
    log::Warn("PROXY [{}] failed to dial server backend {}->{}: {}", id(), client(), server(),
              dialed.error().message());
    // With several services behind one address the failure may be this service's alone; the
    // breaker would cut off the others too.
    const bool sni = in_.res && in_.res->IsSNI;
    if (sni && in_.res->cand.ServiceIDs.size() != 1) co_return false;
    if (h_.breaker) {
      auto failed = h_.breaker->Failed(server());
      auto open = co_await std::move(failed);
      if (!open) {
        log::Error("PROXY [{}] failed to add {} failure to circuit breaker", id(), server());
      } else if (*open) {
        log::Info("PROXY [{}] address {} placed in open circuit state", id(), server());
      }
    }
    co_return false;
  }
  dstDecr_ = DstDecr::kDelayed;
  backend_ = *dialed;
  const std::string local = backend_->LocalAddr();
  log::Info("PROXY [{}] dial server backend success {}->{} for {}->{}", id(), local,
            backend_->RemoteAddr(), client(), server());
  state().AddConnection(client(), local, server());
  std::string tuple = local + "/" + server();
  auto recording = ozkServerRecordConn(in_, decision_, tuple, h_.cb);
  recorded_ = co_await std::move(recording);
  if (recorded_) tuple_ = std::make_unique<std::string>(std::move(tuple));

  // Source-IP exceptions reach the backend as they came, without TLS.
  if (!c().ServerException() && c().SvcInfo && c().SvcInfo->Spec.Backend.BackendTarget.TLS) {
    if (h_.backendTLS == nullptr) {
      log::Error("PROXY [{}] backend TLS is not configured for this proxy", id());
      co_return false;
    }
    auto encrypting = possiblyEncryptBackend(backend_, c().SvcInfo.get(), id(), client(), server(),
                                             fields_->BackendServerName, *h_.backendTLS);
    auto tls = co_await std::move(encrypting);
    if (!tls.status) {
      log::Error("PROXY [{}] {}", id(), tls.status.error().message());
      co_return false;
    }
    if (tls.session) backend_ = tls.session;
  }
  co_return true;
}

RelayDeps ServerMode::relayDeps() const {
  RelayDeps deps;
  deps.recheck = recheckDeps();
  deps.state = &state();
  deps.options = h_.relay;
  deps.hasOIDC = c().OIDCClientInfo != nullptr;
  deps.handOffs = h_.handOffs.get();
  return deps;
}

bool ServerMode::relaysAlone() const {
  if (permissiveHealthCheck_) return false;
  return ChooseRelay(c().ServerException(), L7ProtocolOf(c()), c().HasAuthorizedRules(),
                     c().OIDCClientInfo != nullptr) != RelayKind::kKafka;
}

void ServerMode::RelayAlone(std::shared_ptr<ServerMode> self, asio::any_io_executor strand) {
  ServerMode& m = *self;
  // The relay and its re-check read the connection's own record: the candidates that resolved
  // it would otherwise stay for the life of the session, and so would what only the decision
  // and the dial read.
  m.in_.res.reset();
  m.in_.tls.reset();
  m.fields_.reset();
  RelayDeps deps = m.relayDeps();
  bool kafka = false;
  if (!validRelayDeps(deps) || !relayPrologue(m.c(), *m.backend_, deps, m.state(), kafka)) {
    m.release();
    m.finish();
    return;
  }
  m.recheck_ = DeferredRecheck(
      strand, m.in_.conn, &m.decision_,
      m.h_.recheck ? m.h_.recheck : std::make_shared<const RecheckDeps>(std::move(deps.recheck)));
  m.recheck_.Start();
  ConnPtr frontend = m.in_.conn;
  ConnPtr backend = m.backend_;
  fuse(std::move(strand), std::move(frontend), std::move(backend), deps.options,
       [self = std::move(self)](int64_t) {
         self->recheck_ = DeferredRecheck();
         self->state().ClientClosed(self->client());
         self->state().BackendClosed(self->client());
         self->release();
         self->finish();
       });
}

// Not a coroutine: the relay's own task is handed back, so no frame of this one stays beside it
// while the session idles.
Task<void> ServerMode::relay() {
  if (permissiveHealthCheck_) {
    return h_.handOffs->ozkServerHandlePermissiveHealthCheck(in_, decision_, backend_);
  }
  in_.res.reset();
  return ozkServerHandleWithPolicy(in_.conn, backend_, &decision_, relayDeps());
}

void ServerMode::count() {
  auto* sd = h_.statsdClient.get();
  if (sd == nullptr || counted_) return;
  (void)sd->Incr("orwick.connections",
                 {"service_id:" + (c().ServiceID.empty() ? std::string("none") : c().ServiceID)},
                 1);
  counted_ = true;
}

void ServerMode::decisionTime(base::statsd::Batch* batch) {
  auto* sd = h_.statsdClient.get();
  if (sd == nullptr) return;
  auto st = sd->DecisionTimeAdd(c().ServiceID, start_);
  if (st && batch != nullptr) st = batch->Send();
  if (!st) log::Warn("PROXY [{}] decision time: {}", id(), st.error().message());
}

void ServerMode::release() {
  if (backend_) {
    state().BackendClosed(client());
    (void)backend_->Close();
  }
  if (recorded_ && h_.cb != nullptr) h_.cb->DeleteConn(*tuple_);
  if (h_.dstTrack != nullptr) {
    if (dstDecr_ == DstDecr::kDelayed) (void)h_.dstTrack->Decr(server());
    if (dstDecr_ == DstDecr::kNow) (void)h_.dstTrack->DecrNow(server());
  }
  count();
}

void ServerMode::finish() {
  state().ClientClosed(client());
  (void)c().Close();
  log::Info("PROXY [{}] closed connection", id());
}

Task<void> ServerMode::Close() {
  release();
  if (blocked_) {
    auto hold = h_.tarpit->Hold(id(), client() + "->" + server());
    co_await std::move(hold);
    decisionTime();
  }
  finish();
}

}  // namespace

std::string L7ProtocolOf(const OZKConn& c) {
  auto p = c.PolicyObj();
  return p ? p->Spec.Options.L7Protocol : "";
}

std::string AuthorizedMsg(const OZKConn& c) {
  std::string text = "Authorized Connection: TLS";
  if (c.HasAuthorizedRules()) {
    const std::string l7 = L7ProtocolOf(c);
    text = SameText(l7, "kafka")  ? "Authorized Connection: Kafka TLS"
           : SameText(l7, "http") ? "Authorized Connection: HTTPS"
                                  : "Authorized Connection: Unsupported L7 Policy";
  }
  return text + ": Server " + c.ServerAddress();
}

bool isLdapDexClient(X509* cert, const std::string& org_name) {
  if (cert == nullptr) return false;
  auto name = firstDNSName(cert);
  return name && name->starts_with("ldap." + org_name + ".");
}

Task<void> ServerModeHandleConn(Intake in) {
  const OzkConnHelpers* h = in.conn ? in.conn->GetHelper().get() : nullptr;
  if (h == nullptr || h->eventChan == nullptr || h->accessEvents == nullptr ||
      h->tarpit == nullptr) {
    log::Error("invalid nil arg");
    co_return;
  }
  // The helpers outlive the connection; the record is kept by the mode's intake.
  auto mode = std::make_shared<ServerMode>(std::move(in), *h);
  if (co_await mode->Handle()) {
    if (mode->relaysAlone()) {
      auto strand = co_await asio::this_coro::executor;
      ServerMode::RelayAlone(std::move(mode), std::move(strand));
      co_return;
    }
    co_await mode->relay();
  }
  co_await mode->Close();
}

}  // namespace tollgate::proxy
