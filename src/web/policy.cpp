/*
 * Decides what happens to each HTTP request on an access-controlled connection and passes the
 * admitted ones to the backend. ServeHTTP runs road inside a try block and afterwards reports
 * statistics from RequestState, the record that the steps of one request fill in turn. road
 * refuses malformed requests, passes health checks and error-page assets, then identifies the
 * caller, asks the connection's rules and forwards or serves a WebSocket. The order counts:
 * startRecord must run before identify and judge, since it fills the query and service data they
 * read. Across requests the handler keeps the statistics hash, service FQDN and client host.
 */
#include "web/policy.h"

#include <openssl/x509.h>

#include <boost/beast/core/string.hpp>
#include <exception>
#include <typeinfo>

#include "base/log.h"
#include "base/netutil.h"
#include "model/service.h"
#include "model/token.h"
#include "web/cookie_strip.h"
#include "web/front.h"
#include "web/pages.h"
#include "web/svc_headers.h"
#include "web/trust.h"
#include "web/wire.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

constexpr std::string_view kUnknownMethod = "unknown method";
constexpr std::string_view kInvalidKey = "invalid token/api key found";
constexpr std::string_view kNoOIDCHandler = "failed to create OIDC Handler";

// Looks for one token in a comma-separated header value, ignoring case and surrounding blanks: in
// "keep-alive, Upgrade" the second item matches "upgrade". A whole item has to match, so
// "upgrade-x" does not.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (boost::beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The subject's common name of a certificate; empty without one.
std::string commonName(X509* cert) {
  if (cert == nullptr) return {};
  X509_NAME* name = X509_get_subject_name(cert);
  // With -1 the search starts at the first entry; it gives the first common name, or a negative
  // index when there is none.
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  // The string still belongs to the certificate and need not end in a null byte, so it is copied
  // by its length.
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s))};
}

// A null certificate has an empty common name and so matches neither prefix.
bool workloadCertificate(X509* cert) {
  const std::string cn = commonName(cert);
  return cn.starts_with("Orwick Client") || cn.starts_with("Orwick Tollgate");
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The trust record for a workload admitted without sign-on: the score is fixed at 100 and stamped
// with the current time.
std::shared_ptr<model::AccessTrustScoreInfo> workloadTrust(const std::string& service_id) {
  auto t = std::make_shared<model::AccessTrustScoreInfo>();
  t->App = service_id;
  t->AppTS = 100;
  t->AppTimestamp = nowNanos();
  return t;
}

proxy::ExemptRequest exemptRequestOf(const Request& r) {
  proxy::ExemptRequest e;
  const auto& h = r.Header();
  e.method = std::string(h.method_string());
  e.target = std::string(h.target());
  if (auto host = h.find(http::field::host); host != h.end()) e.host = std::string(host->value());
  // An absolute target names the host itself and overrides the Host field. Without a slash after
  // the host, find gives npos and the substring runs to the end.
  if (e.target.starts_with("http://") || e.target.starts_with("https://")) {
    const size_t at = e.target.find("://") + 3;
    e.host = e.target.substr(at, e.target.find('/', at) - at);
  }
  e.headers.reserve(static_cast<size_t>(std::distance(h.begin(), h.end())));
  for (const auto& f : h) e.headers.emplace_back(f.name_string(), f.value());
  e.remoteAddr = r.remoteAddr;
  e.tls = r.tls;
  return e;
}

}  // namespace

// Connection is a token list and may name upgrade among others, so neither field is compared as a
// whole.
bool IsWebSocketUpgrade(const http::request_header<>& h) {
  auto c = FindField(h, http::field::connection);
  auto u = FindField(h, http::field::upgrade);
  return c != h.end() && u != h.end() && hasToken(c->value(), "upgrade") &&
         hasToken(u->value(), "websocket");
}

bool framingUnambiguous(const http::request_header<>& h) {
  // Repeated Transfer-Encoding fields are joined in order, as if sent as one list, because the
  // last coding decides where the body ends. "gzip, chunked" passes, and so do two fields holding
  // gzip and then chunked; "chunked, gzip" is refused.
  std::string codings;
  for (auto [f, end] = h.equal_range(http::field::transfer_encoding); f != end; ++f) {
    if (!codings.empty()) codings += ',';
    codings.append(f->value());
  }
  if (codings.empty()) return true;
  std::string_view last = codings;
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) {
    last.remove_prefix(comma + 1);
  }
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return boost::beast::iequals(last, "chunked");
}

bool isHealthCheck(const model::service::HTTPHealthCheck& hc, const http::request_header<>& h,
                   std::string_view escaped_path) {
  // Path, method and User-Agent are compared exactly, case included. An empty configured method
  // stands for GET, so a HEAD probe then fails; an empty configured User-Agent accepts a request
  // with none.
  if (!hc.Enabled || escaped_path != hc.Path) return false;
  const std::string_view method = h.method_string();
  const bool method_ok = hc.Method.empty() ? method == "GET" : method == hc.Method;
  if (!method_ok) return false;
  if (hc.UserAgent.empty()) return true;
  auto ua = h.find(http::field::user_agent);
  return ua != h.end() && ua->value() == hc.UserAgent;
}

bool checkTrustCookieForService(const std::string& id, const Request& r,
                                const model::service::OIDCClientInfo* oidc,
                                std::chrono::system_clock::time_point now) {
  log::Debug("PROXY [{}] check for trust cookie", id);
  if (oidc == nullptr) {
    log::Debug("PROXY [{}] OIDC client info is nil", id);
    return false;
  }
  // Several cookies may bear the name, so a malformed one or one for another client is skipped and
  // the search goes on.
  for (const auto& c : ozkReadCookies(r.Header())) {
    if (c.Name != "ozk_trust") continue;
    // ID token (three parts), state, check value, access token (three parts).
    std::vector<std::string_view> parts;
    std::string_view v = c.Value;
    for (size_t dot; (dot = v.find('.')) != std::string_view::npos; v.remove_prefix(dot + 1)) {
      parts.push_back(v.substr(0, dot));
    }
    parts.push_back(v);
    if (c.Value.empty() || parts.size() != 8) {
      log::Debug("PROXY [{}] failed to extract token from trust cookie", id);
      continue;
    }
    // The first three parts are taken back as one view, dots included, from the start of the value
    // to the end of the third part: "h.p.s.st.ck.a.b.c" has eight parts and gives "h.p.s". This
    // works because the parts are views into c.Value.
    const std::string_view id_token(c.Value.data(),
                                    parts[2].data() + parts[2].size() - c.Value.data());
    auto token = model::service::ParseToken(id_token);
    if (!token) {
      log::Debug("PROXY [{}] failed to parse token from trust cookie", id);
      continue;
    }
    auto claims = model::service::TokenGetClaims(*token, now);
    if (!claims) {
      log::Debug("PROXY [{}] failed to get audience field from ID token", id);
      continue;
    }
    if (claims->audience == oidc->ClientID) {
      log::Info("PROXY [{}] found matching trust cookie, aud: {}", id, claims->audience);
      return true;
    }
  }
  return false;
}

// What one request carries through the road.
struct PolicyHandler::RequestState {
  std::string method;
  std::string crud;
  // The path as received, used for forwarding, logs and events; judgedPath goes only to the rules.
  std::string escapedPath;
  std::string judgedPath;  // the escaped path normalised, as the rules judge it
  proxy::QueryRequestInfo query;
  L7HttpStatsKey key;
  bool counted = false;  // reached the statistics step
  uint64_t errors = 0, authEvents = 0, unauthEvents = 0, responses = 0, responseBytes = 0;
  // Set only by forward, so a refused, untraced or WebSocket request adds no response time.
  bool success = false;
  bool timed = false;  // reached the response-time step
  std::chrono::steady_clock::time_point start;
  // From here to statsd the fields stay empty until startRecord, except svc, which passUntraced
  // loads for a health check.
  std::string serviceID;
  std::shared_ptr<const model::service::Info> svc;
  std::shared_ptr<const model::service::OIDCClientInfo> oidc;
  base::statsd::Client* statsd = nullptr;
  // What is known of the caller, filled by sign-on, a service account or a workload certificate;
  // with none of them these fields stay empty.
  std::vector<model::NameVersionIDInfo> tokenRoles;
  std::shared_ptr<model::DeviceInfo> device;
  std::shared_ptr<model::ServiceAccountEventInfo> account;
  std::shared_ptr<model::AccessTrustScoreInfo> trust;
  std::optional<std::chrono::system_clock::time_point> trustAt;  // trust made from query then
  bool serviceHeadersSet = false;  // sign-on set the service's headers
  l7Log line;

  // The trust record, made at its first reader.
  const std::shared_ptr<model::AccessTrustScoreInfo>& Trust() {
    // trustAt is cleared after the first use, so the record is made at most once; with neither
    // trust nor trustAt set the result stays null.
    if (!trust && trustAt) trust = SignedInTrust(query, serviceID, *trustAt);
    trustAt.reset();
    return trust;
  }
};

PolicyHandler::PolicyHandler(std::shared_ptr<Queues> queues, proxy::L7ConnPtr conn,
                             std::shared_ptr<proxy::AuthHandler> auth,
                             const model::role::Records* roles, bool verbose, L7HttpStatsMap* stats,
                             const model::TrustScoreMap* trust_scores, bool persist_cookie,
                             L7AccessLogger* logger, RoadOptions road)
    : EntryHandler(std::move(queues), std::move(conn), std::move(auth), roles, verbose, stats,
                   trust_scores),
      persistCookie_(persist_cookie),
      logger_(logger),
      road_(std::move(road)) {
  turn_.TrySend(true);
}

bool PolicyHandler::checkOIDCExemption(const Request& r) {
  // MayExempt comes first so that the copy of all headers in exemptRequestOf is made only when an
  // exemption is possible.
  if (!conn_->MayExempt()) return false;
  auto [exempt, reason] = conn_->ExemptPathsPatternCheck(exemptRequestOf(r));
  if (exempt) log::Info("PROXY [{}] relay the packets matched, reason:{}", connectionID_, reason);
  return exempt;
}

Task<void> PolicyHandler::servePage(ResponseWriter& w, unsigned status, std::string_view title,
                                    std::string_view message) {
  w.WriteHeader(status);
  if (!road_.html) {
    const std::string text = std::string(title) + "\n";
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    (void)co_await w.Write({text.data(), text.size()});
    co_return;
  }
  auto page =
      road_.html->RenderError(message, title, connectionID_, std::chrono::system_clock::now());
  if (!page) {
    log::Error("error rendering template {}", page.error().message());
    co_return;
  }
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  (void)co_await w.Write({page->data(), page->size()});
}

Task<void> PolicyHandler::serveAsset(ResponseWriter& w, std::string_view escaped_path) {
  AssetAnswer a;
  // Without page templates there are no assets either, and the answer is a plain 404.
  if (road_.html) {
    a = road_.html->ServeAsset(escaped_path);
  } else {
    a = {404, "text/plain; charset=utf-8", "404 page not found\n"};
  }
  // Into a fresh header it is handed over whole: the writer keeps it in its wire form rather
  // than as a node of the header.
  if (http::fields& h = w.Header(); h.begin() == h.end()) {
    const FieldView type{http::field::content_type, "Content-Type", a.content_type};
    w.AppendFields({&type, 1});
  } else {
    h.set(http::field::content_type, a.content_type);
  }
  w.WriteHeader(static_cast<unsigned>(a.status));
  const std::span<const char> body(a.body.data(), a.body.size());
  // Gather returns false when it has not taken the body, and only then is it written separately.
  if (!w.Gather(body)) (void)co_await w.Write(body);
}

Task<void> PolicyHandler::handleUnauthorized(ResponseWriter& w, const Request& r,
                                             std::string_view path) {
  log::Info("PROXY [{}] request {} {} unauthorized.", connectionID_, r.Header().method_string(),
            path);
  co_await servePage(w, 401, kUnauthorizedTitle, kUnauthorizedMessage);
}

Task<void> PolicyHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  RequestState s;
  std::string panic;
  try {
    co_await road(w, r, s);
  } catch (const std::exception& e) {
    // co_await is not allowed inside a catch handler, so only the text is kept here and the 500 is
    // sent after the block.
    panic = e.what();
  } catch (...) {
    panic = "unknown panic";
  }
  if (!panic.empty()) {
    log::Error("PROXY [{}] recovered from panic: {}", connectionID_, panic);
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)co_await w.Write({panic.data(), panic.size()});
  }
  if (s.counted && stats_ != nullptr) {
    // The hash is reused while the key equals the previous request's, and is worked out anew when
    // it differs. Keys are compared as a whole, so calculateStat gets a hash that belongs to its
    // key.
    if (!statsHashed_ || !(statsKey_ == s.key)) {
      statsHash_ = L7HttpStatsKeyHash{}(s.key);
      statsKey_ = s.key;
      statsHashed_ = true;
    }
    stats_->calculateStat(s.errors, s.authEvents, s.unauthEvents, s.responses, s.responseBytes,
                          s.escapedPath, HashedStatsKey{s.key, statsHash_});
  }
  if (s.timed && s.statsd != nullptr && s.success) {
    if (auto st = s.statsd->ResponseTimeAdd(s.serviceID, s.start); !st) {
      log::Error("PROXY [{}] {}", connectionID_, st.error().message());
    }
  }
}

Task<void> PolicyHandler::forward(ResponseWriter& w, Request& r, RequestState& s) {
  auto f = co_await proxyRequest(w, r, s.escapedPath);
  if (!f.status) {
    // A failed exchange may have left either side in the middle of a message, so both connections
    // are closed and no later request uses them.
    CloseBackend();
    (void)conn_->Close();
    ++s.errors;
    co_return;
  }
  s.success = true;
  ++s.responses;
  s.responseBytes += f.responseBytes;
}

Task<SignOnOutcome> PolicyHandler::signOn(ResponseWriter& w, Request& r, RequestState& s) {
  log::Info("PROXY [{}] relying party request {} {} for client ID {} of service {}, conn={}",
            connectionID_, s.method, s.escapedPath,
            s.oidc ? std::string_view(s.oidc->ClientID) : std::string_view(), s.serviceID,
            static_cast<void*>(conn_.get()));
  SignOnOutcome out;
  if (road_.signOn && s.svc && s.oidc) {
    SignOnRequest req{*this, s.svc, s.oidc, s.query, s.serviceID, s.method, s.escapedPath, s.line};
    out = co_await road_.signOn->Run(w, r, req);
  } else if (!road_.signOn) {
    log::Error("PROXY [{}] sign-on is not part of this build", connectionID_);
  }
  // kNoHandler comes without an answer, so the 500 is sent here; for kAnswered sign-on has already
  // replied, and the request only counts as an error.
  if (out.kind == SignOnOutcome::Kind::kNoHandler) {
    log::Error("PROXY [{}] {}", connectionID_, kNoOIDCHandler);
    co_await answerText(w, 500, kNoOIDCHandler);
  } else if (out.kind == SignOnOutcome::Kind::kAnswered) {
    ++s.errors;
  } else {
    // Moved: the road's callers read only the outcome's kind.
    s.tokenRoles = std::move(out.roles);
    s.device = std::move(out.device);
    s.trust = std::move(out.trust);
    // The trust record may come finished or only as a time, from which Trust builds it when first
    // read.
    s.trustAt = out.trustAt;
    s.serviceHeadersSet = out.serviceHeaders;
  }
  co_return out;
}

// The road of one request, in its fixed order: a request that cannot be judged is refused; the
// service's health check and the error pages' assets pass untraced; every other request is
// counted, identified unless exempted, judged by the connection's rules and handed to the
// backend. Steps that cannot wait are plain calls: the road of a signed-in user's request makes
// no task frame more than it needs.
Task<void> PolicyHandler::road(ResponseWriter& w, Request& r, RequestState& s) {
  if (const auto refusal = readRequest(r, s)) {
    co_await answerText(w, 400, refusal->text, refusal->close);
    co_return;
  }
  // This comes before startRecord, so health checks and assets get no access-log line, statistics
  // or events.
  if (const Untraced kind = untraced(r, s); kind != Untraced::kNo) {
    co_await passUntraced(w, r, s, kind);
    co_return;
  }
  startRecord(s);
  const bool websocket = IsWebSocketUpgrade(r.Header());
  const bool exempt = checkOIDCExemption(r);
  // An exempt WebSocket request takes the lower road: it skips identification and rules as well,
  // but gets the decision time and X-Forwarded-For in prepareHandOver.
  if (exempt && !websocket) {
    // No identification, rule check, event, decision time or X-Forwarded-For.
    withholdServiceHeaders(r, s);
    co_await forward(w, r, s);
    co_return;
  }
  if (!exempt) {
    // identify has already answered the client when it gives false.
    if (!co_await identify(w, r, s)) co_return;
    if (!judge(s)) {
      co_await handleUnauthorized(w, r, s.escapedPath);
      // A refusal's decision time is added here, since prepareHandOver does it only for requests
      // that go on.
      addDecisionTime(s);
      co_return;
    }
  }
  prepareHandOver(r, s);
  if (websocket) {
    co_await serveWebSocket(w, r, s);
  } else {
    co_await forward(w, r, s);
  }
}

Task<void> PolicyHandler::answerText(ResponseWriter& w, unsigned status, std::string_view text,
                                     bool close) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  if (close) w.Header().set(http::field::connection, "close");
  w.WriteHeader(status);
  const std::string line = std::string(text) + "\n";
  (void)co_await w.Write({line.data(), line.size()});
}

std::optional<PolicyHandler::Refusal> PolicyHandler::readRequest(const Request& r,
                                                                 RequestState& s) {
  const auto& h = r.Header();
  // The method's access kind; a method outside the table leaves no trace.
  s.method = std::string(h.method_string());
  s.crud = CRUD(s.method);
  if (s.crud == "INVALID") {
    log::Error("PROXY [{}] {}", connectionID_, kUnknownMethod);
    return Refusal{kUnknownMethod};
  }
  // A body the front and the backend could delimit differently never goes on.
  if (!framingUnambiguous(h)) {
    log::Warn("PROXY [{}] ambiguous request framing: Transfer-Encoding {}", connectionID_,
              std::string(h[http::field::transfer_encoding]));
    // The end of the body is in doubt, so the connection has to close rather than read a next
    // request from an uncertain place.
    return Refusal{"bad request framing", true};
  }
  // The rules judge the path the backend will serve (dot segments resolved, unreserved escapes
  // decoded); the request itself goes on as received.
  s.escapedPath = proxy::EscapedPath(h.target());
  auto judged = proxy::NormalizePath(s.escapedPath);
  if (!judged) {
    log::Warn("PROXY [{}] {}", connectionID_, judged.error().message());
    return Refusal{"invalid request path"};
  }
  s.judgedPath = std::move(*judged);
  return std::nullopt;
}

PolicyHandler::Untraced PolicyHandler::untraced(const Request& r, const RequestState& s) {
  // The service's own health check goes straight through.
  if (auto hc = conn_->HTTPHealthCheck(); hc && isHealthCheck(*hc, r.Header(), s.escapedPath)) {
    log::Info("PROXY [{}] health check detected", connectionID_);
    return Untraced::kHealthCheck;
  }
  // The error pages' assets load even for a refused user.
  if (webHTMLFSAndHandler::IsAssetPath(s.escapedPath)) {
    log::Info("PROXY [{}] path={}", connectionID_, s.escapedPath);
    return Untraced::kAsset;
  }
  return Untraced::kNo;
}

Task<void> PolicyHandler::passUntraced(ResponseWriter& w, Request& r, RequestState& s,
                                       Untraced kind) {
  if (kind == Untraced::kAsset) {
    co_await serveAsset(w, s.escapedPath);
    co_return;
  }
  // startRecord has not run, so the service is fetched here; without it withholdServiceHeaders
  // would see no service and drop nothing.
  s.svc = std::get<1>(conn_->ServiceInfo());
  withholdServiceHeaders(r, s);
  auto f = co_await proxyRequest(w, r, s.escapedPath);
  if (!f.status) {
    CloseBackend();
    (void)conn_->Close();
  }
}

void PolicyHandler::startRecord(RequestState& s) {
  // The rules' question, asked from here on.
  s.query.QueryCRUDType.push_back(s.crud);
  // judgedPath is moved out, so later steps must read it from the query.
  s.query.QueryResources.push_back(std::move(s.judgedPath));
  std::tie(s.serviceID, s.svc, s.oidc) = conn_->ServiceInfo();
  s.statsd = conn_->GetStatsdClient();
  // The clock starts before identification, so a wait for sign-on is part of both the decision and
  // the response time.
  s.start = std::chrono::steady_clock::now();
  s.timed = true;
  // The statistics key and the first access-log line.
  QueryInfo qi;
  if (s.svc) {
    qi.RequestService = s.svc->Metadata.Name;
    const std::string cluster = road_.clusterName ? road_.clusterName() : std::string();
    // The FQDN is built again only when the service name or cluster changed, because
    // road_.clusterName is asked for each request and can give another value later.
    if (!fqdn_.made || fqdn_.name != s.svc->Metadata.Name || fqdn_.cluster != cluster) {
      fqdn_.fqdn = model::service::GetServiceFQDN(s.svc->Metadata.Name, "", cluster);
      fqdn_.name = s.svc->Metadata.Name;
      fqdn_.cluster = cluster;
      fqdn_.made = true;
    }
    qi.RequestServiceID = fqdn_.fqdn;
  }
  qi.QueryType = s.method;
  qi.QueryResource = s.escapedPath;
  s.line.ServiceID = qi.RequestServiceID;
  s.line.ServiceName = qi.RequestService;
  s.line.QueryType = s.method;
  s.line.QueryResource = s.escapedPath;
  if (s.oidc) s.line.OIDCClientID = s.oidc->ClientID;
  // The key takes qi by move, which is why the log line is filled before it.
  s.key = L7HttpStatsKey::Of("", "", std::move(qi));
  WriteL7Log(logger_, s.line);
  s.counted = true;
}

Task<bool> PolicyHandler::identify(ResponseWriter& w, Request& r, RequestState& s) {
  // A service account that handles the request settles it: a valid one goes on, an invalid one
  // ends in a 401. Only a request it did not handle reaches the steps below.
  if (road_.serviceAccounts && road_.serviceAccounts->MayHandle(s.svc.get())) {
    auto sa = co_await road_.serviceAccounts->processByServiceAccounts(*this, r);
    if (sa.handled) {
      if (admitServiceAccount(s, sa)) co_return true;
      log::Info("PROXY [{}] {}", connectionID_, kInvalidKey);
      co_await answerText(w, 401, kInvalidKey);
      co_return false;
    }
  }
  auto policy = conn_->PolicyObj();
  // In mixed mode a workload certificate replaces sign-on, and a caller without one is sent to
  // signOn whatever the service's own OIDC switch says.
  if (policy && policy->Spec.Options.MixedUsersAndWorkloads) {
    if (admitWorkload(s)) co_return true;
    co_return (co_await signOn(w, r, s)).kind == SignOnOutcome::Kind::kSignedIn;
  }
  // Ordinary sign-on.
  if (!policy) log::Info("PROXY [{}] policy is nil", connectionID_);
  if (s.svc && s.svc->Spec.HTTPSettings.Enabled && s.svc->Spec.HTTPSettings.OIDCSettings.Enabled &&
      s.oidc) {
    co_return (co_await signOn(w, r, s)).kind == SignOnOutcome::Kind::kSignedIn;
  }
  log::Info("[L7STATS] Skipping lookup of device info details!");
  // The caller stays unidentified, and judge then asks the rules with a query to which no roles or
  // scores were added.
  co_return true;
}

bool PolicyHandler::admitServiceAccount(RequestState& s, ServiceAccountOutcome& sa) {
  if (!sa.valid) return false;
  // The names are copied for the rules before the roles themselves are moved into tokenRoles for
  // the events.
  for (const auto& role : sa.roles) s.query.ExtraRoles.push_back(role.Name);
  const int64_t now = nowNanos();
  s.query.UserTrustScores.push_back({"ServiceID", s.serviceID, 100, now, "", "", now});
  s.tokenRoles = std::move(sa.roles);
  s.account = std::move(sa.account);
  return true;
}

// A workload certificate skips sign-on whether the policy is enforcing or permissive; the two
// branches differ in what they log. False means that the caller goes to sign-on.
bool PolicyHandler::admitWorkload(RequestState& s) {
  X509* cert = conn_->GetClientCertificate();
  if (conn_->PolicyEnabled()) {
    if (workloadCertificate(cert)) {
      log::Info("PROXY [{}] mixed mode, workload certificate is presented, skipping OIDC",
                connectionID_);
      s.trust = workloadTrust(s.serviceID);
      return true;
    }
    log::Info("PROXY [{}] mixed mode, workload certificate is not presented, doing OIDC",
              connectionID_);
  } else if (cert == nullptr) {
    log::Info("PROXY [{}] mixed mode, client did not present a certificate", connectionID_);
  } else if (workloadCertificate(cert)) {
    log::Info(
        "PROXY [{}] mixed mode, permissive mode, workload presented a certificate: skipping OIDC",
        connectionID_);
    s.trust = workloadTrust(s.serviceID);
    return true;
  } else {
    log::Info("PROXY [{}] mixed mode, permissive mode, user presented a certificate",
              connectionID_);
  }
  return false;
}

bool PolicyHandler::judge(RequestState& s) {
  auto refused = conn_->PolicyRuleCheck(s.query);
  const bool enforcing = conn_->PolicyEnabled();
  // Copies what is known of the request into an event record. The resources differ by case: the
  // escaped path when allowed, the refused ones otherwise.
  auto request_info = [&](std::vector<std::string> resources) {
    model::RequestInfo ri;
    ri.Protocol = "http";
    ri.RequestType = s.method;
    ri.QueryCRUDTypes = s.query.QueryCRUDType;
    ri.QueryResources = std::move(resources);
    ri.RequestRoles = s.tokenRoles;
    ri.DeviceInfo = s.device;
    ri.ServiceAccountEventInfo = s.account;
    return ri;
  };
  if (!refused || refused->empty()) {
    // Allowed requests make an event only in verbose mode, so authEvents stays 0 without it.
    if (verbose_) {
      ++s.authEvents;
      auth_->AuthEventReq("Authorized", request_info({s.escapedPath}), s.Trust());
    }
    return true;
  }
  // The refusal's reason and record are made only for an event that goes on: the repeats of a
  // refused but permitted user are suppressed, as a rule, and read no more than the request's
  // device and service account.
  model::RequestInfo keyed;
  keyed.DeviceInfo = s.device;
  keyed.ServiceAccountEventInfo = s.account;
  // Joins the non-empty reasons with commas: two resources, one with reason r1 and the other with
  // none, give "Unauthorized r1"; with no reason at all the text is "Unauthorized". It refers to
  // locals of judge, so it may only be called before judge returns.
  auto fill = [&](std::string& text, model::RequestInfo& ri,
                  std::shared_ptr<model::AccessTrustScoreInfo>& trust) {
    if (!trust) trust = s.Trust();
    std::vector<std::string> resources;
    std::string reasons;
    for (const auto& [resource, reason] : *refused) {
      resources.push_back(resource);
      if (reason.empty()) continue;
      if (!reasons.empty()) reasons += ',';
      reasons += reason;
    }
    text = reasons.empty() ? "Unauthorized" : "Unauthorized " + reasons;
    ri = request_info(std::move(resources));
  };
  const proxy::RequestFill made(fill);
  // s.trust is passed as it stands, possibly null, since calling Trust() here would build the
  // record even for a suppressed event.
  auth_->UnauthEventReq(keyed, made, s.trust);
  ++s.unauthEvents;
  // A permissive policy forwards the refused request anyway.
  return !enforcing || !conn_->PolicyEnabled();
}

void PolicyHandler::addDecisionTime(const RequestState& s) {
  if (s.statsd == nullptr) return;
  if (auto st = s.statsd->DecisionTimeAdd(s.serviceID, s.start); !st) {
    log::Warn("PROXY [{}] {}", connectionID_, st.error().message());
  }
}

void PolicyHandler::withholdServiceHeaders(Request& r, const RequestState& s) {
  // Once sign-on has set the service's headers, dropping them again would remove its own values,
  // so the drop is limited to requests that did not get them.
  if (!s.serviceHeadersSet && s.svc && !s.svc->Spec.HTTPSettings.Headers.empty()) {
    DropSvcInfoHeaders(r, s.svc->Spec.HTTPSettings.Headers);
  }
}

void PolicyHandler::prepareHandOver(Request& r, const RequestState& s) {
  addDecisionTime(s);
  withholdServiceHeaders(r, s);
  // The client's address for the backend. The connection's client stays the same: its host is
  // worked out at the first request.
  if (clientHost_.empty()) {
    // A failed parse is logged and leaves clientHost_ empty: the request goes on without the
    // header, and the next one tries again.
    if (auto hp = base::ExtractHostnamePort(conn_->ClientAddress()); !hp || hp->host.empty()) {
      log::Error("PROXY [{}] {}", connectionID_,
                 hp ? std::string("missing address") : hp.error().message());
    } else {
      clientHost_ = std::move(hp->host);
    }
  }
  if (!clientHost_.empty()) r.Header().insert("X-Forwarded-For", clientHost_);
}

Task<void> PolicyHandler::serveWebSocket(ResponseWriter& w, Request& r, RequestState& s) {
  if (!road_.webSocket) {
    log::Error("PROXY [{}] websocket upgrade of {} refused: websockets are not part of this build",
               connectionID_, s.escapedPath);
    co_await answerText(w, 501, "websockets are not supported");
    co_return;
  }
  // Only the bytes are counted here; success and responses stay untouched, so no response time is
  // reported.
  s.responseBytes += co_await road_.webSocket->Serve(*this, w, r);
}

}  // namespace tollgate::web
