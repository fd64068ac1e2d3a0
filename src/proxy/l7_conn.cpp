/*
 * Gives HTTP-level handling one object through which to reach an accepted connection, its decision
 * and its backend. Many methods forward to free functions of the same name, adding the
 * connection's service, address fields or dependencies. Backend dials start from dialRequest and
 * come in two kinds: the recorded ones also file the link with the client's TLS facts, while
 * DialBackend connects, encrypts if needed and records nothing. A single timer holds the current
 * deadline and cancels the connection when it passes.
 */
#include "proxy/l7_conn.h"

#include <openssl/ssl.h>

#include "base/log.h"
#include "proxy/authorize.h"
#include "proxy/client_tls.h"
#include "proxy/dbgconn.h"
#include "proxy/link_record.h"

namespace tollgate::proxy {

namespace log = base::log;

OZKConnL7::OZKConnL7(asio::any_io_executor ex, Intake& in, ConnDecision& decision,
                     BackendConnFields& fields, L7ConnDeps deps)
    : conn_(in.conn),
      in_(in),
      decision_(decision),
      fields_(fields),
      deps_(std::move(deps)),
      tls_(in.tls),
      deadline_(ex) {}

OZKConnL7::~OZKConnL7() { deadline_.cancel(); }

// Replaces the previous deadline; an empty one just clears it.
void OZKConnL7::setDeadline(Deadline t) {
  deadline_.cancel();
  if (!t) return;
  deadline_.expires_at(*t);
  // Held weakly so that a pending timer does not keep the connection alive. The handler does not
  // capture this object either.
  std::weak_ptr<OZKConn> conn = conn_;
  deadline_.async_wait([conn](const boost::system::error_code& ec) {
    // A cancelled wait arrives here with an error, so replacing or clearing a deadline does not
    // cancel the connection.
    if (ec) return;
    if (auto c = conn.lock()) c->Cancel();
  });
}

void OZKConnL7::BackendRecordDel(const std::string& tuple, bool delete_link) {
  // The qualifier is needed: inside the class the bare name would find this member instead of the
  // free function.
  proxy::BackendRecordDel(fields_, tuple, delete_link, deps_.record);
}

void OZKConnL7::CloseRead(Conn& c) {
  // The close happens inside the log call's argument, so removing the log line would remove the
  // close. CloseWrite works the same way.
  log::Info("[{}] Closed read: {}", GetConnectionID(), c.CloseRead());
}

void OZKConnL7::CloseWrite(Conn& c) {
  log::Info("[{}] Closed write: {}", GetConnectionID(), c.CloseWrite());
}

BackendDialRequest OZKConnL7::dialRequest() const {
  const auto& h = conn_->GetHelper();
  BackendDialRequest r;
  r.ConnectionID = GetConnectionID();
  r.ServerNetwork = conn_->ServerNetwork();
  r.ServerAddress = conn_->ServerAddress();
  r.ServerBackAddress = fields_.ServerBackAddress;
  r.ServiceID = conn_->ServiceID;
  r.SvcInfo = conn_->SvcInfo;
  // Without a helper these three fields keep their defaults. The statsd pointer is borrowed, so
  // the helper must outlive the use of the request.
  if (h) {
    r.provider = h->provider;
    r.statsd = h->statsdClient.get();
    r.keepIdle = h->backendKeepIdle;
  }
  return r;
}

Task<BackendDial> OZKConnL7::DialBackendAndRecordWithBackendAddress(std::string backend) {
  auto dialing =
      proxy::DialBackendAndRecordWithBackendAddress(fields_, dialRequest(), backend, deps_.record);
  DialRecordResult r = co_await std::move(dialing);
  // Copied back whether or not the dial succeeded, so the connection shows the address the fields
  // hold after the attempt.
  conn_->ServerBackAddress = fields_.ServerBackAddress;
  // The link is filed with the client's TLS facts, which the dial's own record step lacks.
  const auto& h = conn_->GetHelper();
  // Filing needs an open connection, a tuple to file it under and a callback. Its result replaces
  // the one from the dial's own record step.
  if (r.conn && !r.tuple.empty() && h && h->cb != nullptr) {
    auto filing = ozkServerRecordConn(in_, decision_, r.tuple, h->cb);
    r.recorded = co_await std::move(filing);
  }
  BackendDial out{std::move(r.conn), r.recorded, std::move(r.tuple), std::move(r.status)};
  // Wrapped last, after filing, so the logging connection is what the caller gets.
  if (out.conn && deps_.httpBackendLog) out.conn = dbgconn::NewConn(std::move(out.conn));
  co_return out;
}

Task<Result<ConnPtr>> OZKConnL7::DialBackend() {
  auto r = dialRequest();
  // Overrides the address dialRequest took from the fields with a fresh choice.
  r.ServerBackAddress = ChooseBackend(fields_);
  auto dialed = co_await OzkDialServerBackendNonTrans(r);
  if (!dialed) co_return std::unexpected(dialed.error());
  ConnPtr out = *dialed;
  // Without service information or TLS contexts the connection is returned as dialed.
  if (r.SvcInfo && deps_.record.contexts != nullptr) {
    auto tls = co_await possiblyEncryptBackend(
        out, r.SvcInfo.get(), r.ConnectionID, ClientAddress(), r.ServerAddress,
        fields_.BackendServerName, *deps_.record.contexts, deps_.record.handshakeTimeout);
    // On failure the session is closed if there is one, otherwise the bare connection, so a
    // half-made backend connection is not left open.
    if (!tls.status) {
      (void)(tls.session ? tls.session->Close() : out->Close());
      co_return std::unexpected(tls.status.error());
    }
    // A good status without a session means the backend stays unencrypted.
    if (tls.session) out = tls.session;
  }
  co_return out;
}

// This is a plain function, not a coroutine, so the backend is chosen at the call and not when the
// task is awaited.
Task<BackendDial> OZKConnL7::DialBackendAndRecord() {
  return DialBackendAndRecordWithBackendAddress(ChooseBackend(fields_));
}

std::pair<bool, std::string> OZKConnL7::ExemptPathsPatternCheck(const ExemptRequest& r) const {
  return proxy::ExemptPathsPatternCheck(*conn_, conn_->SvcInfo.get(), r);
}

// Tells only whether exempted paths are switched on for the service; ExemptPathsPatternCheck
// judges the single request.
bool OZKConnL7::MayExempt() const {
  const auto* svc = conn_->SvcInfo.get();
  return svc != nullptr && svc->Spec.HTTPSettings.ExemptedPaths.Enabled;
}

Task<Result<BackendDialer>> OZKConnL7::GetBackendAddrDialer() const {
  // Kept in a local so that the request lives through the await.
  auto r = dialRequest();
  co_return co_await proxy::GetBackendAddrDialer(r);
}

std::optional<BackendTLSSettings> OZKConnL7::GetBackendTLSConfig(
    const std::string& server_name) const {
  if (deps_.clientRegistry == nullptr) return std::nullopt;
  return OzkBackendTLSConfig(conn_->SvcInfo.get(), server_name, deps_.clientRegistry);
}

std::string OZKConnL7::GetBackendURL() const {
  return proxy::GetBackendURL(fields_, conn_->SvcInfo.get());
}

// The certificate is borrowed from the TLS session and lasts no longer than it. Null for a plain
// connection or a client that presented none.
X509* OZKConnL7::GetClientCertificate() const {
  return tls_ ? SSL_get0_peer_certificate(tls_->ssl()) : nullptr;
}

std::vector<model::NameVersionIDInfo> OZKConnL7::GetClientRoles() const {
  // The local share keeps the identity alive while its roles are copied out.
  const auto id = decision_.SharedIdentity();
  return id ? id->ClientRoles : std::vector<model::NameVersionIDInfo>{};
}

std::shared_ptr<model::DeviceInfo> OZKConnL7::GetDeviceInfo() const {
  const auto id = decision_.SharedIdentity();
  return id ? id->DeviceInfo : nullptr;
}

std::shared_ptr<model::AccessTrustScoreInfo> OZKConnL7::GetTrustScores(
    const model::TrustScoreMap& scores) const {
  // Shared, not copied: the scores read only the device record.
  const auto id = decision_.SharedIdentity();
  static const ClientIdentity kNone;
  return proxy::GetTrustScores(*conn_, id ? *id : kNone, scores, deps_.now);
}

// A check that is disabled or has no path counts as no check, so callers need not test either.
std::optional<model::service::HTTPHealthCheck> OZKConnL7::HTTPHealthCheck() const {
  if (!in_.res || !in_.res->HTTPHealthCheck) return std::nullopt;
  const auto& hc = *in_.res->HTTPHealthCheck;
  if (!hc.Enabled || hc.Path.empty()) return std::nullopt;
  return hc;
}

Result<NameParts> OZKConnL7::NameDomainParts(const std::string& separator) const {
  return proxy::NameDomainParts(conn_->FullServerName(), separator);
}

Result<NameParts> OZKConnL7::NameAndDomain() const {
  return proxy::NameAndDomain(conn_->FullServerName());
}

// Null means no rule check is set, which is different from a check that refused the request.
std::optional<RuleCheckResult> OZKConnL7::PolicyRuleCheck(const QueryRequestInfo& r) const {
  if (!L7RuleCheck) return std::nullopt;
  return L7RuleCheck(r);
}

std::optional<TLSSessionState> OZKConnL7::TLSState() const {
  if (!tls_) return std::nullopt;
  TLSSessionState s;
  if (const char* name = SSL_get_servername(tls_->ssl(), TLSEXT_NAMETYPE_host_name)) {
    s.ServerName = name;
  }
  s.HandshakeComplete = tls_->HandshakeComplete();
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(tls_->ssl(), &p, &len);
  // The selected protocol is not zero-terminated, so its length must be used. The pointer is null
  // when nothing was negotiated, and the text then stays empty.
  if (p != nullptr) s.NegotiatedProtocol.assign(reinterpret_cast<const char*>(p), len);
  return s;
}

Result<std::string> OZKConnL7::ValidateBackendName(const model::service::Backend* backend,
                                                   const std::string& target) const {
  return proxy::ValidateBackendName(GetConnectionID(), backend, target);
}

}  // namespace tollgate::proxy
