// The identity provider's return to the service: the authorisation-code exchange, the implicit
// flow's fragment page and its header request, and where the browser goes afterwards.
#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/log.h"
#include "model/token.h"
#include "web/noncemgr.h"
#include "web/oidc_form.h"
#include "web/oidc_handler.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

// A return path's query may carry an API key or an application secret: log lines show the
// target without it.
std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

}  // namespace

// The cookie comes back from the browser, where a sibling host of the cookie's domain can plant
// one: only a path of this host is followed. A browser reads "\" as "/" and drops tabs and line
// breaks from a URL, so "/\x" and "/<tab>/x" are "//x", a host of their own once a later hop
// resolves the path relatively; an escaped slash or backslash at the start is refused with them,
// for backends that decode before they redirect.
bool isSameHostReturnPath(std::string_view path) {
  // Also refuses an empty cookie value, so the substr(1) below has at least one character to skip.
  // A bare "/" leaves an empty rest, passes the remaining tests and is accepted.
  if (!path.starts_with('/')) return false;
  for (const char c : path) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, compare below 0x20 and get an ordinary path refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
  }
  const std::string_view rest = path.substr(1);
  if (rest.starts_with('/')) return false;
  // Looks at the first escape alone: "/%2Fx" leaves rest "%2Fx" and code "2F", which matches in
  // either case and is refused, while "/a%2Fb" passes because its slash comes later in the path.
  // The size test keeps both hex digits inside the view.
  if (rest.size() >= 3 && rest[0] == '%') {
    const std::string_view code = rest.substr(1, 2);
    if (boost::beast::iequals(code, "2f") || boost::beast::iequals(code, "5c")) return false;
  }
  return true;
}

namespace {

// Claims read before validateTokenGetRolesFromClaims has accepted the token. The nonce serves to
// find this sign-in's cookies; the expiry goes into the trust cookie, and only after validation
// has succeeded.
struct UnverifiedToken {
  std::string nonce;
  SystemTime expiry{};
};

// The "nonce" and "exp" claims of a token whose signature is checked later.
Result<UnverifiedToken> readUnverified(std::string_view id_token, bool* parse_failed) {
  // Sets *parse_failed when the token cannot be read at all and never clears it, so callers pass a
  // flag that starts as false. A readable token without a text nonce fails with the flag
  // untouched, which lets the code flow give the two cases different answers.
  auto token = model::service::ParseToken(id_token);
  if (!token) {
    *parse_failed = true;
    return std::unexpected(token.error());
  }
  UnverifiedToken out;
  const auto& claims = token->claims;
  auto nonce = claims.find("nonce");
  if (nonce == claims.end() || !nonce->is_string()) {
    return base::Fail("missing nonce in ID token");
  }
  out.nonce = nonce->get<std::string>();
  auto exp = claims.find("exp");
  // A missing or non-numeric "exp" is not an error here: expiry keeps its default value. A
  // fractional number loses its fraction, so 1700000000.9 counts as 1700000000 seconds.
  if (exp != claims.end() && exp->is_number()) {
    out.expiry = SystemTime(std::chrono::seconds(exp->get<int64_t>()));
  }
  return out;
}

struct TokenResponse {
  std::string idToken;
  std::string accessToken;
};

// The token endpoint's JSON answer; only its two tokens are used, but a member of the wrong type
// is an error, as is anything other than an object.
Result<TokenResponse> parseTokenResponse(std::string_view body) {
  // The false argument turns exceptions off, so malformed text comes back as a discarded value
  // that the next line turns into an error.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON in the token response");
  TokenResponse out;
  // A literal null is the one non-object let through. It yields two empty tokens, and the caller
  // then answers "Empty ID token".
  if (j.is_null()) return out;
  if (!j.is_object())
    return base::Failf("cannot read a JSON {} as a token response", j.type_name());
  // Null counts as absent for these members, and the unused ones are checked too: "refresh_token":
  // 5 fails the whole answer even though nothing reads that token.
  for (const char* name : {"access_token", "token_type", "refresh_token", "id_token"}) {
    auto it = j.find(name);
    if (it != j.end() && !it->is_null() && !it->is_string()) {
      return base::Failf("token response member {} is a {}, not a text", name, it->type_name());
    }
  }
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null() && !it->is_number()) {
    return base::Failf("token response member expires_in is a {}, not a number", it->type_name());
  }
  // The second is_string test skips a null member, which passed the loop above; converting null to
  // a string would throw.
  if (auto it = j.find("id_token"); it != j.end() && it->is_string()) out.idToken = *it;
  if (auto it = j.find("access_token"); it != j.end() && it->is_string()) out.accessToken = *it;
  return out;
}

// The implicit flow's page: sends the URL fragment back to the callback path in the trust
// header and follows the location of the answer.
std::string fragmentPage(std::string_view callback_path) {
  // The path sits in a script as a JSON string; "<" escaped so it cannot end the script.
  std::string path = nlohmann::json(std::string(callback_path)).dump();
  std::string safe;
  for (char c : path) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  // Doubled braces come out as single ones, so a brace added to the script must be doubled too.
  // The two {} take the quoted path and the header name, in that order. Browsers do not send the
  // fragment to a server, which is why a script has to read it and pass it on.
  return fmt::format(R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Signing in</title></head>
<body>
<script>
(function () {{
  var fragment = window.location.hash.substring(1);
  var xhr = new XMLHttpRequest();
  xhr.open("GET", {}, true);
  xhr.setRequestHeader("{}", fragment);
  xhr.onreadystatechange = function () {{
    if (xhr.readyState !== 4) return;
    console.log(xhr.responseText);
    window.location = JSON.parse(xhr.responseText).location;
  }};
  xhr.send();
}})();
</script>
</body>
</html>
)",
                     safe, kTrustHeader);
}

}  // namespace

// Runs in a fixed order: read code and state, exchange the code for tokens, match the nonce to
// this browser, validate the ID token, then set the trust cookie and redirect. Each failure
// answers and returns at once, so no later step sees a value an earlier one refused. Missing
// parameters and a failed nonce check give 400, trouble with the token exchange or the token's
// form 500, a refused token or cookie 401.
Task<void> OIDCHandler::handleCodeFlowTrustCB(ResponseWriter& w, Request& r) {
  w.Header().set(http::field::cache_control, kNoCacheValue);
  const std::string method(r.Header().method_string());
  log::Info("PROXY [{}] at the code flow trust callback, method {}", ConnectionID, method);
  const auto target = form::SplitTarget(r.Header().target());
  // query.status is not consulted in this flow: a malformed pair is dropped, and it ends the
  // sign-in here only if code or state is lost with it.
  const auto query = form::ParseQuery(target.rawQuery);
  const std::string code = query.Get("code");
  if (code.empty()) {
    log::Warn("PROXY [{}] authorization code is not present", ConnectionID);
    co_await form::Error(w, 400, "missing authorization code");
    co_return;
  }
  const std::string state = query.Get("state");
  if (state.empty()) {
    log::Warn("PROXY [{}] state is not present", ConnectionID);
    co_await form::Error(w, 400, "missing state parameter");
    co_return;
  }
  auto endpoint = DeriveTokenEndPoint();
  if (!endpoint) {
    log::Warn("PROXY [{}] failed to derive token endpoint, err: {}", ConnectionID,
              endpoint.error().message());
    co_await form::Error(w, 500, "Could not derive token endpoint");
    co_return;
  }
  base::HttpRequest post;
  post.method = "POST";
  post.url = *endpoint;
  post.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // OAuth requires redirect_uri to equal the one sent with the authorisation request, or the
  // provider refuses the code. Encode escapes the values and sorts the names, so the order written
  // here does not reach the wire. The client secret travels in this body, and the log line below
  // names only the URL.
  post.body = form::Encode({{"client_id", OIDCClientInfo->ClientID},
                            {"client_secret", OIDCClientInfo->ClientSecret},
                            {"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", RedirectURL->String()}});
  // A provider that never answers must not hold the connection's server.
  post.timeout = Settings.provider.timeout;
  post.ca_file = Settings.provider.caFile;
  log::Info("PROXY [{}] posting the token request to {}", ConnectionID, post.url);
  auto answer = co_await base::HttpDoAsync(std::move(post));
  if (!answer) {
    log::Warn("PROXY [{}] failed to send the POST request, err: {}", ConnectionID,
              answer.error().message());
    co_await form::Error(w, 500, "Post failure");
    co_return;
  }
  // The answer's HTTP status is not looked at. A provider's JSON error object has no id_token, so
  // it parses into empty tokens and stops at the next check.
  auto tokens = parseTokenResponse(answer->body);
  if (!tokens) {
    log::Warn("PROXY [{}] failed to parse JSON data, err: {}", ConnectionID,
              tokens.error().message());
    co_await form::Error(w, 500, "Failed to parse JSON data");
    co_return;
  }
  if (tokens->idToken.empty()) {
    log::Warn("PROXY [{}] empty ID token, err: empty ID token", ConnectionID);
    co_await form::Error(w, 500, "Empty ID token");
    co_return;
  }
  bool parse_failed = false;
  auto claims = readUnverified(tokens->idToken, &parse_failed);
  if (!claims && parse_failed) {
    log::Warn("PROXY [{}] failed to parse ID token, err: {}", ConnectionID,
              claims.error().message());
    co_await form::Error(w, 500, "Failed to parse ID token");
    co_return;
  }
  if (!claims) {
    log::Warn("PROXY [{}] missing nonce in ID token, err: {}", ConnectionID,
              claims.error().message());
    co_await form::Error(w, 500, "Missing nonce in ID token ");
    co_return;
  }
  // Ties the token to the browser that began the sign-in: the request has to match the token's
  // nonce and the state. The check value found here is needed twice more, for validation and for
  // the trust cookie.
  auto check_val = noncemgr::CheckValFromRequest(&r, claims->nonce, state);
  if (!check_val) {
    log::Warn("PROXY [{}] nonce check failed, err: {}", ConnectionID, check_val.error().message());
    co_await form::Error(w, 400, "Nonce check failed ");
    co_return;
  }
  log::Info("PROXY [{}] nonce {}, state {}", ConnectionID, claims->nonce, state);
  const std::string path = getCookiePath(SvcInfo.get());
  // Cookie changes travel in the response headers, so this call and constructRedirectPath must
  // come before anything that writes the status. They also precede validation, so a 401 for a
  // refused token carries the removals too.
  noncemgr::RemoveNonceCookie(w, claims->nonce, state,
                              getSameSite(SvcInfo.get(), CookieKind::kNonce), path);
  std::string redirect = constructRedirectPath(w, r, claims->nonce, state);
  auto valid = co_await validateTokenGetRolesFromClaims(tokens->idToken, state, *check_val, false,
                                                        true, tokens->accessToken);
  if (!valid) {
    log::Warn("PROXY [{}] token failed validation: {}", ConnectionID, valid.error().message());
    co_await form::Error(w, 401, valid.error().message());
    co_return;
  }
  // Must stay behind the validation above: the expiry was read from the token before its signature
  // was checked, and this cookie is what makes the sign-in last.
  auto set = SetTrustCookie(w, getSameSite(SvcInfo.get(), CookieKind::kTrust), path,
                            RedirectURLWildcard->Hostname(), tokens->idToken, state, *check_val,
                            tokens->accessToken, PersistCookie, claims->expiry);
  if (!set) {
    log::Warn("PROXY [{}] {}", ConnectionID, set.error().message());
    co_await form::Error(w, 401, set.error().message());
    co_return;
  }
  log::Info("PROXY [{}] set the trust cookie", ConnectionID);
  // constructRedirectPath returns an empty text when the redirect URL has no host or no http
  // scheme; the browser then goes to the root of the host it called.
  if (redirect.empty()) redirect = "/";
  w.Header().set(http::field::location, redirect);
  w.WriteHeader(302);
  log::Info("PROXY [{}] sent redirect response with trust cookie to client {}", ConnectionID,
            r.remoteAddr);
}

// Serves both visits of the implicit flow on one path. The first arrives without the trust header
// and gets the script page; the script then calls the same path with the fragment in that header,
// and this visit goes to handleTrustCBHeader. An empty header counts as none.
Task<void> OIDCHandler::handleTrustCB(ResponseWriter& w, Request& r) {
  const std::string method(r.Header().method_string());
  const auto target = form::SplitTarget(r.Header().target());
  log::Info("PROXY [{}] at trust callback {} {}", ConnectionID, method, target.escapedPath);
  if (auto it = r.Header().find(kTrustHeader); it != r.Header().end() && !it->value().empty()) {
    co_await handleTrustCBHeader(w, r, std::string(it->value()));
    co_return;
  }
  w.Header().set(http::field::cache_control, kNoCacheValue);
  log::Info("PROXY [{}] no {} header, sending back javascript to extract token from URL fragment",
            ConnectionID, kTrustHeader);
  const std::string page = fragmentPage(target.path);
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(200);
  // Write gets a view, so page has to live until the await ends; as a local of this coroutine it
  // does. The status has gone out by then, which leaves a failed write nothing but a log line.
  auto st = co_await w.Write({page.data(), page.size()});
  if (!st) {
    log::Warn("PROXY [{}] failed to send the javascript, n={}: err={}", ConnectionID, 0,
              st.error().message());
    co_return;
  }
  log::Info("PROXY [{}] sent the javascript successfully", ConnectionID);
}

Task<void> OIDCHandler::handleTrustCBHeader(ResponseWriter& w, Request& r, std::string value) {
  w.Header().set(http::field::cache_control, kNoCacheValue);
  // Every failure answers 401 with its text, once.
  auto run = [&]() -> Task<Result<std::string>> {
    const auto query = form::ParseQuery(value);
    // Stricter than the code flow: one malformed pair anywhere in the fragment refuses the
    // sign-in, even if the tokens and state were read.
    if (!query.status) {
      log::Warn("PROXY [{}] failed to extract ID token and state from the trust header: {}",
                ConnectionID, query.status.error().message());
      co_return std::unexpected(query.status.error());
    }
    const std::string id_token = query.Get("id_token");
    if (id_token.empty()) {
      log::Warn("PROXY [{}] empty ID token", ConnectionID);
      co_return base::Fail("empty ID token");
    }
    const std::string state = query.Get("state");
    if (state.empty()) {
      log::Warn("PROXY [{}] empty state", ConnectionID);
      co_return base::Fail("empty state");
    }
    const std::string access_token = query.Get("access_token");
    // Required here, whereas the code flow passes on whatever access token the provider returned,
    // even an empty one.
    if (access_token.empty()) {
      log::Warn("PROXY [{}] empty access token", ConnectionID);
      co_return base::Fail("empty access token");
    }
    bool parse_failed = false;
    auto claims = readUnverified(id_token, &parse_failed);
    // The flag is not needed in this flow, since an unreadable token and a missing nonce both end
    // in the same 401.
    if (!claims) co_return std::unexpected(claims.error());
    auto check_val = noncemgr::CheckValFromRequest(&r, claims->nonce, state);
    if (!check_val) {
      log::Warn("PROXY [{}] nonce check failed: {}", ConnectionID, check_val.error().message());
      co_return std::unexpected(check_val.error());
    }
    const std::string path = getCookiePath(SvcInfo.get());
    // Same order as in the code flow: nonce check, cookie removals, validation, trust cookie. The
    // removals are already in the headers when a later step fails, so the 401 carries them.
    noncemgr::RemoveNonceCookie(w, claims->nonce, state,
                                getSameSite(SvcInfo.get(), CookieKind::kNonce), path);
    std::string redirect = constructRedirectPath(w, r, claims->nonce, state);
    auto valid = co_await validateTokenGetRolesFromClaims(id_token, state, *check_val, false, true,
                                                          access_token);
    if (!valid) {
      log::Warn("PROXY [{}] token failed validation: {}", ConnectionID, valid.error().message());
      co_return std::unexpected(valid.error());
    }
    log::Info("PROXY [{}] found {} header, issuing set cookie and redirect to {}", ConnectionID,
              kTrustHeader, withoutQuery(redirect));
    auto set = SetTrustCookie(w, getSameSite(SvcInfo.get(), CookieKind::kTrust), path,
                              RedirectURLWildcard->Hostname(), id_token, state, *check_val,
                              access_token, PersistCookie, claims->expiry);
    if (!set) co_return std::unexpected(set.error());
    co_return redirect;
  };
  auto redirect = co_await run();
  if (!redirect) {
    log::Warn("PROXY [{}] {}", ConnectionID, redirect.error().message());
    co_await form::Error(w, 401, redirect.error().message());
    co_return;
  }
  // Answers 200 with JSON rather than a redirect, because XMLHttpRequest would follow a 302 itself
  // and the browser window would stay on the callback page.
  log::Info("PROXY [{}] set the trust cookie", ConnectionID);
  // The target travels as a JSON string, escaped, so no part of it can change the document.
  const std::string body = "{ \"location\": " + nlohmann::json(*redirect).dump() + " }";
  w.Header().set(http::field::content_type, "application/json");
  w.WriteHeader(200);
  auto st = co_await w.Write({body.data(), body.size()});
  if (!st) {
    log::Warn("PROXY [{}] failed to send location, n={}: {}", ConnectionID, 0,
              st.error().message());
    co_return;
  }
  log::Info("PROXY [{}] sent location {} to the javascript", ConnectionID, withoutQuery(*redirect));
}

// Picks the target by precedence: a configured path other than "/" first, then the browser's
// return path if it stays on this host, then the root. It also writes a cookie removal to w, so it
// must run before the status is sent.
std::string OIDCHandler::constructRedirectPath(ResponseWriter& w, const Request& r,
                                               std::string_view nonce, std::string_view state) {
  // With nonce and state in the name, sign-ins running in several tabs each keep their own return
  // path.
  const std::string name =
      std::string(kReturnCookiePrefix) + std::string(nonce) + std::string(state);
  auto return_path = CookieValue(r, name);
  if (!return_path) {
    log::Info("PROXY [{}] no return path cookie {}: http: named cookie not present", ConnectionID,
              name);
  } else {
    // Removed as soon as it is found, even when a configured path wins or the value is refused
    // below, so a return path serves one sign-in.
    RemoveReturnPathCookie(w, getSameSite(SvcInfo.get(), CookieKind::kReturnPath),
                           getCookiePath(SvcInfo.get()), nonce, state);
  }
  // The prefix test admits both http and https. The empty result leaves the choice of a fallback
  // to the caller.
  if (!RedirectURL || RedirectURL->host.empty() || !RedirectURL->scheme.starts_with("http")) {
    return "";
  }
  const std::string base = RedirectURL->scheme + "://" + RedirectURL->host;
  const std::string& fixed = SvcInfo->Spec.HTTPSettings.OIDCSettings.PostAuthRedirectPath;
  if (!fixed.empty() && fixed != "/") {
    return base + (fixed.starts_with("/") ? "" : "/") + fixed;
  }
  // base ends right after the host, so the leading slash that isSameHostReturnPath demands
  // matters: a value such as ".other" would otherwise extend the host name. "/reports?id=7" is
  // appended whole, query included.
  if (return_path && isSameHostReturnPath(*return_path)) return base + *return_path;
  if (return_path) {
    log::Warn("PROXY [{}] the return path does not stay on this host: returning to /",
              ConnectionID);
    return base + "/";
  }
  return fixed.empty() ? base + "/" : base;
}

}  // namespace tollgate::web
