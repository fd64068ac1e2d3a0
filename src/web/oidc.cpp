#include <fmt/format.h>

#include <algorithm>
#include <typeinfo>

#include "base/gofmt.h"
#include "base/html_escape.h"
#include "base/log.h"
#include "base/netutil.h"
#include "base/record_text.h"
#include "model/trust_store.h"
#include "proxy/rule_check.h"
#include "web/noncemgr.h"
#include "web/oidc_form.h"
#include "web/oidc_handler.h"
#include "web/oidc_signon.h"
#include "web/policy.h"
#include "web/svc_headers.h"
#include "web/wire.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

// ASCII case folding, as the C locale's tolower that the agent runs under.
char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return foldASCII(x) == foldASCII(y);
         });
}

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldASCII(c);
  return out;
}

std::string stripBearer(std::string s) {
  if (s.starts_with("Bearer ")) s.erase(0, 7);
  return s;
}

int64_t unixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A client's callback URLs (the trust callback, then the others), parsed; or the first one's
// parse error. A handler is made for every request of a sign-on service, so each io thread keeps
// the URLs of the clients it met lately, found by their texts.
const Result<std::vector<model::service::URL>>& callbackURLs(
    const model::service::OIDCClientInfo& oidc) {
  struct Parsed {
    std::vector<std::string> texts;
    Result<std::vector<model::service::URL>> urls;
  };
  static constexpr size_t kClientsPerThread = 16;
  thread_local std::vector<std::unique_ptr<Parsed>> seen;
  auto same = [&oidc](const Parsed& p) {
    if (p.texts.size() != oidc.TrustCallBacks.size() + 1 || p.texts[0] != oidc.TrustCB) {
      return false;
    }
    size_t i = 1;
    for (const auto& [name, url] : oidc.TrustCallBacks) {
      if (p.texts[i++] != url) return false;
    }
    return true;
  };
  for (const auto& p : seen) {
    if (same(*p)) return p->urls;
  }
  auto p = std::make_unique<Parsed>();
  p->texts.push_back(oidc.TrustCB);
  for (const auto& [name, url] : oidc.TrustCallBacks) p->texts.push_back(url);
  std::vector<model::service::URL> urls;
  for (const auto& text : p->texts) {
    auto u = model::service::ParseURL(text);
    if (!u) {
      p->urls = std::unexpected(u.error());
      break;
    }
    urls.push_back(std::move(*u));
  }
  if (p->urls) p->urls = std::move(urls);
  if (seen.size() >= kClientsPerThread) seen.erase(seen.begin());
  seen.push_back(std::move(p));
  return seen.back()->urls;
}

}  // namespace

std::unique_ptr<OIDCHandler> OIDCHandler::NewOIDCHandler(
    proxy::L7ConnPtr conn, std::shared_ptr<const model::service::Info> svc,
    std::shared_ptr<const model::service::OIDCClientInfo> oidc, const model::role::Records* roles,
    bool persist_cookie, const OIDCSettings& settings) {
  if (!conn || !svc || !oidc) return nullptr;
  auto h = std::make_unique<OIDCHandler>();
  h->ConnectionID = conn->GetConnectionID();
  const auto& urls = callbackURLs(*oidc);
  if (!urls) {
    log::Error("PROXY [{}] {}", h->ConnectionID, urls.error().message());
    return nullptr;
  }
  h->TrustCBURLs = *urls;
  h->OZKc = std::move(conn);
  h->SvcInfo = std::move(svc);
  h->OIDCClientInfo = std::move(oidc);
  h->RoleMap = roles;
  h->TokenRoles = settings.tokenRoles;
  h->TokenGroups = settings.tokenGroups;
  h->PersistCookie = persist_cookie;
  h->Settings = settings;
  return h;
}

SystemTime OIDCHandler::Now() const {
  return Settings.now ? Settings.now() : std::chrono::system_clock::now();
}

Result<std::string> OIDCHandler::DeriveTokenEndPoint() const {
  const std::string& auth = OIDCClientInfo->TrustAuth;
  if (auth.size() <= 4) return base::Fail("failed to derive token endpoint");
  return auth.substr(0, auth.size() - 4) + "token";
}

bool isOIDCRedirectHost(std::string_view host, const model::service::URL& callback) {
  const std::string cb = callback.Hostname();
  if (cb == host) return true;
  if (!cb.starts_with("*.")) return false;
  const auto labels = [](std::string_view s) { return std::count(s.begin(), s.end(), '.') + 1; };
  if (labels(cb) != labels(host) || labels(host) < 2) return false;
  const size_t dot = host.find('.');
  return host.substr(dot + 1) == std::string_view(cb).substr(2);
}

// The road of a request that needs the user: the host the browser used, then the provider's
// callback, the CORS client's token headers, the browser's trust cookies, and for anybody else
// the way to the provider.
Task<OIDCResult> OIDCHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  // Read before any wait of this request, and not split again until its next one.
  const form::Target& target = split_.Split(r.Header().target());
  const bool hsts = settleHost(r);
  log::Info("PROXY [{}] request URL path {}, host {}, port {}", ConnectionID, target.escapedPath,
            host, port);
  if (hsts) {
    // As set() does, the fields of that code found in a walk rather than by name in the tree.
    static constexpr http::field kHSTS[] = {http::field::strict_transport_security};
    EraseFields(w.Header(), kHSTS);
    w.Header().insert(http::field::strict_transport_security, "max-age=31536000");
  }
  if (RedirectURL && target.path == RedirectURL->path) {
    if (Settings.codeFlow) {
      co_await handleCodeFlowTrustCB(w, r);
    } else {
      co_await handleTrustCB(w, r);
    }
    co_return OIDCResult{};
  }
  if (SvcInfo->Spec.Attributes.CorsEnabled) {
    if (auto res = co_await signInByTokenHeaders(w, r)) co_return std::move(*res);
  }
  // In the order the browser sent them: views into the request's header, which nothing changes
  // while they are checked (a trust cookie is some kilobytes). The usual request of a signed-in
  // user carries the cookie this handler found valid last, which needs no wait.
  std::vector<std::string_view> cookies;
  trustCookies(r.Header(), cookies);
  std::optional<TokenCheck> remembered;
  if (!cookies.empty()) remembered = rememberedTrustCookie(cookies.front());
  if (remembered) co_return signedInByCookie(r, cookies.front(), *remembered);
  co_return co_await signInByTrustCookies(w, r, cookies);
}

bool OIDCHandler::settleHost(const Request& r) {
  const auto host_field = FindField(r.Header(), http::field::host);
  const std::string_view host_header =
      host_field == r.Header().end() ? std::string_view() : std::string_view(host_field->value());
  if (!settled_.hostHeader.empty() && settled_.hostHeader == host_header &&
      settled_.svc == SvcInfo.get()) {
    // The connection's last request named the same host: host, port and callback URLs stand.
    return settled_.hsts;
  }
  settled_.hostHeader.clear();
  host.clear();
  port.clear();
  RedirectURLWildcard.reset();
  RedirectURL.reset();
  // The host and port the browser used.
  bool from_header = false;
  if (auto hp = base::ExtractHostnamePort(host_header); hp && !hp->host.empty()) {
    host = hp->host;
    port = hp->port;
    from_header = true;
  } else if (auto u = model::service::ParseURL(r.Header().target()); u && !u->host.empty()) {
    host = u->Hostname();
    port = u->Port();
  }
  // A host other than the TLS server name is kept only where the service allows it.
  const auto tls = OZKc->TLSState();
  if (tls && !equalFold(host, tls->ServerName)) {
    if (host.empty()) {
      host = lowerText(tls->ServerName);
    } else {
      const auto& domain = SvcInfo->Spec.HTTPSettings.OIDCSettings.ServiceDomainName;
      if (!domain.empty()) {
        auto u = model::service::ParseURL(domain);
        if (u && !equalFold(u->Hostname(), host)) host = lowerText(tls->ServerName);
      }
    }
  }
  if (host.empty()) {
    if (auto hp = base::ExtractHostnamePort(host_header); hp) {
      host = hp->host;
      port = hp->port;
    }
  }
  const bool hsts = tls && tls->HandshakeComplete && !Settings.disableHSTS;
  // The callback URL that serves this host.
  for (const auto& u : TrustCBURLs) {
    if (!isOIDCRedirectHost(host, u)) continue;
    RedirectURLWildcard = u;
    RedirectURL = u;
    RedirectURL->host = port.empty() ? host : host + ":" + port;
    break;
  }
  // Kept for the connection's next request when it all came from the Host header and a finished
  // handshake (the TLS server name does not change on a connection).
  if (from_header && (!tls || tls->HandshakeComplete)) {
    settled_.hostHeader.assign(host_header);
    settled_.svc = SvcInfo.get();
    settled_.hsts = hsts;
  }
  return hsts;
}

Task<std::optional<OIDCResult>> OIDCHandler::signInByTokenHeaders(ResponseWriter& w, Request& r) {
  // The tokens in headers, else those of the HTTP CONNECT request that opened the connection.
  const auto& h = r.Header();
  std::string id_token = h.count("X-Proxy-Authorization") > 0
                             ? std::string(h["X-Proxy-Authorization"])
                             : OZKc->GetIDToken();
  std::string access_token = h.count("X-Proxy-Authorization-Access") > 0
                                 ? std::string(h["X-Proxy-Authorization-Access"])
                                 : OZKc->GetAccessToken();
  // With only one of the two, the trust cookies decide.
  if (id_token.empty() || access_token.empty()) co_return std::nullopt;
  id_token = stripBearer(std::move(id_token));
  access_token = stripBearer(std::move(access_token));
  auto checked = co_await handleCheckToken(id_token, access_token);
  if (!checked) {
    log::Warn("PROXY [{}] token error: {}", ConnectionID, checked.error().message());
    co_await handleNoTrustCookie(w, r);
    co_return OIDCResult{};
  }
  const SvcHeaderPlan& plan = headerPlan();
  setSvcInfoHeaders(r, checked->device.get(), id_token, nameParts(plan), plan);
  co_return OIDCResult{checked->roles, checked->device, true};
}

Task<OIDCResult> OIDCHandler::signInByTrustCookies(ResponseWriter& w, Request& r,
                                                   const std::vector<std::string_view>& cookies) {
  int invalid = 0;
  std::string last_error;
  for (size_t i = 0; i < cookies.size(); ++i) {
    const std::string_view value = cookies[i];
    // The first was found not remembered already.
    Result<TokenCheck> checked;
    if (auto remembered = i == 0 ? std::nullopt : rememberedTrustCookie(value)) {
      checked = std::move(*remembered);
    } else {
      checked = co_await checkTrustCookieAfresh(value);
    }
    if (!checked) {
      ++invalid;
      last_error = checked.error().message();
      continue;
    }
    co_return signedInByCookie(r, value, *checked);
  }
  std::string message = "found no trust cookies in the request";
  if (invalid > 0) {
    message = fmt::format("found {} trust cookies in the request, but all were invalid: {}",
                          invalid, last_error);
    RemoveTrustCookie(w, ConnectionID, getSameSite(SvcInfo.get(), CookieKind::kTrust),
                      getCookiePath(SvcInfo.get()),
                      RedirectURLWildcard ? RedirectURLWildcard->Hostname() : "");
  }
  log::Warn("PROXY [{}] {}", ConnectionID, message);
  co_await handleNoTrustCookie(w, r);
  co_return OIDCResult{};
}

OIDCResult OIDCHandler::signedInByCookie(Request& r, std::string_view cookie,
                                         const TokenCheck& checked) {
  // The ID token (the first three parts) for the header templates that print it, copied: a
  // template may replace the Cookie header it lies in.
  const SvcHeaderPlan& plan = headerPlan();
  std::string id_token;
  if (SvcHeadersNeedToken(plan)) {
    size_t third = 0;
    for (int i = 0; i < 3 && third != std::string_view::npos; ++i) {
      third = cookie.find('.', i == 0 ? 0 : third + 1);
    }
    id_token.assign(cookie.substr(0, third));
  }
  headerValues_.Set(r, checked.device, id_token, nameParts(plan), headerPlan_);
  return OIDCResult{checked.roles, checked.device, true};
}

void OIDCHandler::trustCookies(const http::fields& h, std::vector<std::string_view>& out) {
  const auto field = SingleCookieField(h);
  if (field && cookiesAt_.valid && cookiesAt_.field == *field) {
    for (const auto& [at, size] : cookiesAt_.at) out.push_back(field->substr(at, size));
    return;
  }
  ForEachCookie(
      h, false, [](std::string_view name) { return name == kTrustCookieName; },
      [&](std::string_view, std::string_view value) { out.push_back(value); });
  cookiesAt_.valid = false;
  if (!field) return;
  cookiesAt_.field.assign(*field);
  cookiesAt_.at.clear();
  for (const std::string_view value : out) {
    cookiesAt_.at.emplace_back(static_cast<size_t>(value.data() - field->data()), value.size());
  }
  cookiesAt_.valid = true;
}

const SvcHeaderPlan& OIDCHandler::headerPlan() {
  if (!headerPlan_ || headerPlanSvc_ != SvcInfo) {
    headerPlan_ = PlanSvcInfoHeaders(SvcInfo->Spec.HTTPSettings.Headers);
    headerPlanSvc_ = SvcInfo;
  }
  return *headerPlan_;
}

const proxy::NameParts& OIDCHandler::nameParts(const SvcHeaderPlan& plan) {
  static const proxy::NameParts kNone;
  if (!SvcHeadersNeedNameParts(plan)) return kNone;
  if (!nameParts_) {
    nameParts_.emplace();
    if (auto p = OZKc ? OZKc->NameAndDomain() : base::Fail("no connection"); p) {
      *nameParts_ = std::move(*p);
    }
  }
  return *nameParts_;
}

Task<void> OIDCHandler::handleNoTrustCookie(ResponseWriter& w, Request& r) {
  if (!RedirectURL) {
    log::Error("PROXY [{}] redirect URL is nil", ConnectionID);
    co_await form::Error(w, 500, "Redirect URL is nil");
    co_return;
  }
  const std::string method(r.Header().method_string());
  const auto target = form::SplitTarget(r.Header().target());
  log::Info("PROXY [{}] request {} {} has no {} cookie", ConnectionID, method, target.escapedPath,
            kTrustCookieName);
  // Programmatic calls get an answer they can act on instead of a sign-on page. An empty API
  // path names no API (every path would begin with it).
  const auto& api = SvcInfo->Spec.HTTPSettings.OIDCSettings.APIPath;
  if (!api.empty() && target.path.starts_with(api)) {
    log::Info("PROXY [{}] request {} {} matches API path {}", ConnectionID, method,
              target.escapedPath, api);
    co_await form::Error(w, 401, "Please refresh the page to login");
    co_return;
  }
  w.Header().set(http::field::cache_control, kNoCacheValue);
  const std::string path = getCookiePath(SvcInfo.get());
  auto ns =
      noncemgr::GenerateNonceState(w, getSameSite(SvcInfo.get(), CookieKind::kNonce), path, Now());
  if (!ns) {
    log::Warn("PROXY [{}] {}", ConnectionID, ns.error().message());
    co_await form::Error(w, 500, ns.error().message());
    co_return;
  }
  log::Info("PROXY [{}] generated nonce {} and state {}", ConnectionID, ns->nonce, ns->state);
  if (method == "GET") {
    if (target.path == "/robots.txt" || target.path == "/favicon.ico" ||
        target.path == "/sitemap.xml") {
      log::Info("PROXY [{}] rejecting unauthenticated {}", ConnectionID, target.escapedPath);
      co_await form::Error(w, 401, "Requires authentication");
      co_return;
    }
    const SameSite mode = getSameSite(SvcInfo.get(), CookieKind::kReturnPath);
    if (target.path == "/" && !target.rawQuery.empty()) {
      SetReturnPathCookie(w, ConnectionID, mode, path, "/", target.rawQuery, ns->nonce, ns->state,
                          Now());
    } else if (target.path == "/") {
      RemoveReturnPathCookie(w, mode, path, ns->nonce, ns->state);
      log::Info("PROXY [{}] removed return path cookie", ConnectionID);
    } else {
      SetReturnPathCookie(w, ConnectionID, mode, path, target.escapedPath, target.rawQuery,
                          ns->nonce, ns->state, Now());
      log::Info("PROXY [{}] set the return path cookie, value={}, nonce={}", ConnectionID,
                target.escapedPath, ns->nonce);
    }
  }
  const std::string query = form::Encode({
      {"client_id", OIDCClientInfo->ClientID},
      {"nonce", ns->nonce},
      {"redirect_uri", RedirectURL->String()},
      {"response_type", Settings.codeFlow ? "code" : "id_token"},
      {"scope", "openid profile email"},
      {"state", ns->state},
  });
  const std::string location = OIDCClientInfo->TrustAuth + "?" + query;
  w.Header().set(http::field::location, location);
  w.WriteHeader(302);
  if (method == "GET" || method == "HEAD") {
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    const std::string body = "<a href=\"" + base::HTMLEscape(location) + "\">Found</a>.\n\n";
    if (method == "GET") (void)co_await w.Write({body.data(), body.size()});
  }
  log::Info("PROXY [{}] redirecting web client to {}", ConnectionID, location);
}

Result<SystemTime> postOIDC(PolicyHandler& h, const model::DeviceInfo* device,
                            const model::TokenRoles* roles, bool signed_in,
                            proxy::QueryRequestInfo& query, std::string_view service_id,
                            std::string_view method, l7Log& first) {
  const std::string& cid = h.ConnectionID();
  const auto now = std::chrono::system_clock::now();
  // The sign-on line of the web access log, also for a request that sign-on answered: the first
  // line, written already, with the sign-on's fields.
  l7Log& line = first;
  line.Protocol = "http";
  line.Email.clear();
  line.DeviceID = "UNKNOWN";
  if (device) {
    for (size_t i = 0; i < device->Email.size(); ++i) {
      if (i > 0) line.Email += ',';
      line.Email += device->Email[i];
    }
    line.DeviceID = device->DeviceID;
  }
  line.OIDCClientID.clear();
  line.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  WriteL7Log(h.Logger(), line);

  void* conn = static_cast<void*>(h.Conn().get());
  if (!signed_in) {
    log::Info("PROXY [{}] OIDC handler not forwarding request {} {} {} to backend: conn={}", cid,
              method, line.QueryResource, service_id, conn);
    return base::Fail("OIDC handler not forwarding request");
  }
  const model::TrustScoreMap* scores = h.TrustScores();
  auto fill = [&](const std::string& id, std::vector<model::TrustScoreInfo>& into) -> bool {
    if (!scores || id.empty()) return false;
    const auto found = scores->Find(id);
    if (found.empty()) return false;
    into.clear();
    log::Info("PROXY [{}] trust scores for {}:", cid, id);
    for (const auto& s : found) {
      if (!s) continue;
      into.push_back(*s);
      log::Info("PROXY [{}] {}", cid, base::PlusV(*s));
    }
    return true;
  };
  if (device) {
    if (!device->Email.empty()) fill(device->Email.front(), query.UserTrustScores);
    if (!device->SerialNumber.empty()) fill(device->SerialNumber, query.DeviceTrustScores);
  }
  const std::string sid(service_id);
  if (!sid.empty() && !fill(sid, query.AppTrustScores)) {
    const int64_t ns = unixNanos(now);
    query.AppTrustScores.push_back({"ServiceID", sid, 100, ns, "", "", ns});
  }
  log::Info("PROXY [{}] OIDC handler is forwarding request {} {} {} to backend, conn={}", cid,
            method, line.QueryResource, service_id, conn);
  if (roles) {
    // Joined in a text the thread keeps, which the log call copies as it stands.
    thread_local std::string names;
    names.clear();
    for (size_t i = 0; i < roles->RoleNames.size(); ++i) {
      if (i > 0) names += ',';
      names += roles->RoleNames[i];
    }
    log::Info("PROXY [{}] token roles: {}", cid, names);
    for (const auto& name : roles->RoleNames) query.ExtraRoles.push_back(name);
  }
  return now;
}

namespace {
struct KeptHandler final : SignOnState {
  std::unique_ptr<OIDCHandler> handler;
};

// The connection's kept state when it is this sign-on's; told by its exact type, which costs
// less than a cast that searches the hierarchy.
KeptHandler* keptHandler(const std::unique_ptr<SignOnState>& kept) {
  SignOnState* state = kept.get();
  return state && typeid(*state) == typeid(KeptHandler) ? static_cast<KeptHandler*>(state)
                                                        : nullptr;
}
}  // namespace

// The policy handler's sign-on: the connection's handler, then the after-sign-on bookkeeping.
Task<SignOnOutcome> OIDCSignOn::Run(ResponseWriter& w, Request& r, SignOnRequest& s) {
  SignOnOutcome out;
  // The connection's handler from its last request serves this one while the service and its
  // client are the same ones; taken out, so that requests served side by side (HTTP/2 streams)
  // never share one.
  std::unique_ptr<OIDCHandler> h;
  auto& kept = s.handler.KeptSignOn();
  if (auto* k = keptHandler(kept); k != nullptr && k->handler && k->handler->SvcInfo == s.svc &&
                                   k->handler->OIDCClientInfo == s.oidc) {
    h = std::move(k->handler);
  } else {
    h = OIDCHandler::NewOIDCHandler(s.handler.Conn(), s.svc, s.oidc, s.handler.Roles(),
                                    s.handler.PersistCookie(), settings_);
  }
  if (!h) co_return out;
  OIDCResult res = co_await h->ServeHTTP(w, r);
  if (auto* k = keptHandler(kept)) {
    if (!k->handler) k->handler = std::move(h);
  } else {
    auto fresh = std::make_unique<KeptHandler>();
    fresh->handler = std::move(h);
    kept = std::move(fresh);
  }
  auto signed_on = postOIDC(s.handler, res.device.get(), res.roles.get(), res.signedIn, s.query,
                            s.serviceID, s.method, s.line);
  if (!signed_on) {
    out.kind = SignOnOutcome::Kind::kAnswered;
    co_return out;
  }
  out.kind = SignOnOutcome::Kind::kSignedIn;
  out.serviceHeaders = true;
  if (res.roles) {
    const auto& t = *res.roles;
    for (size_t i = 0; i < t.RoleNames.size(); ++i) {
      out.roles.push_back({t.RoleNames[i], i < t.RoleVersions.size() ? t.RoleVersions[i] : 0,
                           i < t.RoleIDs.size() ? t.RoleIDs[i] : ""});
    }
  }
  // Shared rather than copied: the roles cache keeps it, and the request's records only read it.
  out.device = std::const_pointer_cast<model::DeviceInfo>(res.device);
  out.trustAt = *signed_on;
  co_return out;
}

}  // namespace tollgate::web
