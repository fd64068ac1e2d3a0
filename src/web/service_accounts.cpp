/*
 * Decides whether a request's token belongs to a configured service account, and which role that
 * grants. Accounts reach a store one at a time or as a complete list. For a request, the token is
 * taken from the one place its service configures, then tried against the accounts of each role in
 * the policy's access entries until one matches. Key accounts compare a digest of the token, while
 * token accounts compare claims from the cloud validator's payload. State for one request sits in
 * an Attempt passed down the calls, so hashing and validation happen at most once however many
 * candidates there are.
 */
#include "web/service_accounts.h"

#include <openssl/crypto.h>

#include <boost/beast/core/string.hpp>

#include "base/log.h"
#include "base/record_text.h"
#include "base/sha256.h"
#include "model/policy.h"

namespace tollgate::web {

namespace log = base::log;
using base::PlusV;
using model::ServiceAccountEventInfo;
using model::service::ServiceAccount;

namespace {

// The trailing blank is part of the prefix, so a header holding just "Bearer" is refused as too
// short: 6 characters against 7. Letter case doesn't matter, as the comparison uses iequals.
constexpr std::string_view kBearer = "BEARER ";

// The result is a view into the argument and lives no longer than it does. For " ab " the first
// kept index is 1 and the last is 2, giving length 2 - 1 + 1 = 2. Once a first character is found,
// the backward search must find one too, so its result needs no check.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Returns 0 to 15, or -1 for anything that is not a hex digit; callers must test for the negative
// value before doing arithmetic with it.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank, "%XX" a byte; nullopt on a broken escape.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the string: "%4" has size 2 and fails on 0 + 2 >= 2, while
      // "%41" has size 3 and goes on.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then steps past the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// False as soon as one non-empty set lacks "aud". Empty sets are passed over, as they are in
// handleGCPToken, and an account with no sets at all yields true.
bool hasAudienceEntry(const model::service::OIDCTokens& tokens) {
  for (const auto& set : tokens.Claims) {
    if (!set.empty() && !set.contains("aud")) return false;
  }
  return true;
}

// The record carries the account's key digest and token claims: only its ID and name go out.
void logAccount(const model::service::ServiceAccount& account) {
  log::Info("processing security account {{ID:{} Name:{}}}", account.ID, account.Name);
  if (account.ServiceAccountType == "jwttoken" && account.OIDCTokens &&
      !hasAudienceEntry(*account.OIDCTokens)) {
    log::Warn(
        "service account {{ID:{} Name:{}}} has a required-claim set without \"aud\": that set "
        "never admits a token",
        account.ID, account.Name);
  }
}

}  // namespace

// --- the store ----------------------------------------------------------------------------------

void ProcessServiceAccount(ServiceAccountStore& store, ServiceAccountPtr account) {
  // A null account is dropped before logAccount dereferences it. The logging also has to precede
  // the insert, which moves the pointer away.
  if (!account) return;
  logAccount(*account);
  store.Insert(std::move(account));
}

// Gathers the non-null accounts first and hands them to the store in a single ReplaceAll, which is
// made even when nothing was kept.
void EndTransactionServiceAccount(ServiceAccountStore& store,
                                  const std::vector<ServiceAccountPtr>& accounts) {
  std::vector<ServiceAccountPtr> kept;
  kept.reserve(accounts.size());
  for (const auto& account : accounts) {
    if (!account) continue;
    logAccount(*account);
    kept.push_back(account);
  }
  store.ReplaceAll(kept);
}

// --- token extraction ---------------------------------------------------------------------------

std::string extractTokenFromAuthHdr(const std::string& id, const http::request_header<>& h) {
  auto it = h.find(http::field::authorization);
  if (it == h.end() || it->value().empty()) {
    log::Info("PROXY [{}] missing authorization header fields", id);
    return {};
  }
  const std::string_view value = it->value();
  if (value.size() < kBearer.size() ||
      !boost::beast::iequals(value.substr(0, kBearer.size()), kBearer)) {
    log::Info("PROXY [{}] invalid authorization header: not a bearer token", id);
    return {};
  }
  log::Debug("PROXY [{}] token found in the authorization header", id);
  // A header with nothing but blanks after the prefix yields an empty string, which Match treats
  // like a missing token.
  return std::string(trim(value.substr(kBearer.size())));
}

// Walks the pairs from left to right, decoding each name before comparing it. With param "tok",
// the target "/p?a=1&tok=x%2By" gives "x+y". An empty result means no token was found.
std::string extractTokenFromQueryParam(const std::string& id, std::string_view target,
                                       const std::string& param) {
  const size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (const size_t hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest of the query is advanced before the pair is examined, so each continue below moves
    // on to the next pair instead of looping on the same one.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // A name with a broken escape cannot match and skips just its own pair.
    if (!key || *key != param) continue;
    auto value =
        unescapeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A broken value lets a later duplicate count, whereas an empty one ends the search:
    // "t=%zz&t=abc" gives "abc", but "t=&t=abc" gives nothing.
    if (!value) continue;
    if (value->empty()) break;
    log::Debug("PROXY [{}] token found in the query parameter {}", id, param);
    return *value;
  }
  log::Info("PROXY [{}] failed to get token from http query param", id);
  return {};
}

// The header's value is the token as it stands: no prefix is expected and no blanks are trimmed
// here.
std::string extractTokenFromCustomHdr(const std::string& id, const http::request_header<>& h,
                                      const std::string& name) {
  auto it = h.find(name);  // names compare without regard to case
  if (it == h.end() || it->value().empty()) {
    log::Info("PROXY [{}] missing token in custom header, {}", id, name);
    return {};
  }
  log::Debug("PROXY [{}] token found in the custom header {}", id, name);
  return std::string(it->value());
}

// The first configured location wins, in the order authorization header, query parameter, custom
// header. There is no fallback: if the chosen place has no token, the others are not tried even
// when they are configured too.
std::string extractToken(const std::string& id, const model::service::TokenLocation& loc,
                         const http::request_header<>& h) {
  if (loc.AuthorizationHeader) return extractTokenFromAuthHdr(id, h);
  if (!loc.QueryParam.empty()) return extractTokenFromQueryParam(id, h.target(), loc.QueryParam);
  if (!loc.CustomHeader.empty()) return extractTokenFromCustomHdr(id, h, loc.CustomHeader);
  log::Info("PROXY [{}] token location not set", id);
  return {};
}

// --- required claims of cloud tokens ------------------------------------------------------------

bool validateGCPTokenClaims(const std::string& id,
                            const std::map<std::string, std::string>& required,
                            const CloudTokenPayload* payload) {
  if (payload == nullptr) {
    log::Info("PROXY [{}] GCP token payload is NIL", id);
    return false;
  }
  // Every required claim has to match, and the first mismatch ends the check. An empty map would
  // pass, so handleGCPToken skips empty sets before calling.
  for (const auto& [key, want] : required) {
    // The audience, issuer and subject are compared with the payload's own fields; other names are
    // looked up in its Claims.
    if (key == "aud") {
      if (payload->Audience != want) {
        log::Info("PROXY [{}] GCP token audience not matching, aud:{} required:{}", id,
                  payload->Audience, want);
        return false;
      }
    } else if (key == "iss") {
      if (payload->Issuer != want) {
        log::Info("PROXY [{}] GCP token issuer not matching, iss:{} required:{}", id,
                  payload->Issuer, want);
        return false;
      }
    } else if (key == "sub") {
      if (payload->Subject != want) {
        log::Info("PROXY [{}] GCP token subject not matching, sub:{} required:{}", id,
                  payload->Subject, want);
        return false;
      }
    } else {
      log::Info("PROXY [{}] validate gcp token claim field key {}", id, key);
      auto it = payload->Claims.find(key);
      if (it == payload->Claims.end()) {
        log::Info("PROXY [{}] GCP token claim key is missing {}", id, key);
        return false;
      }
      // Just a JSON string can match, and by exact equality: a claim holding the boolean true does
      // not satisfy a required "true". The type test must come first, since get_ref to a string
      // throws on other types.
      if (!it->is_string() || it->get_ref<const std::string&>() != want) {
        log::Info("PROXY [{}] GCP token claim value mismatch, expected:{}, got:{}", id, want,
                  it->is_string() ? it->get<std::string>() : it->dump());
        return false;
      }
    }
  }
  log::Info("PROXY [{}] GCP token matched the required claims: {}", id, base::GoValue(required));
  return true;
}

// --- matching -----------------------------------------------------------------------------------

// One request's token and what was worked out of it once: its digest and the cloud validator's
// verdict are the same for every candidate account.
struct ServiceAccountMatcher::Attempt {
  Attempt(const Inputs& inputs, std::string t) : in(inputs), token(std::move(t)) {}

  // A reference, not a copy: the Inputs must outlive the attempt, including the time its
  // coroutines are suspended.
  const Inputs& in;
  std::string token;
  // Filled by the first key account that is tried, so a request that meets none is never hashed.
  std::optional<std::string> digest;
  // The outer optional tells whether validation was attempted, the inner Result how it ended. A
  // failure is kept as well and is not retried for the next account.
  std::optional<base::Result<CloudTokenPayload>> cloud;
  // Counts failed key comparisons, not distinct accounts: one account listed under two roles can
  // add 2. Accounts without a key add nothing.
  size_t keysTried = 0;

  const std::string& id() const { return in.connectionID; }
};

ServiceAccountMatcher::ServiceAccountMatcher(const ServiceAccountStore& store,
                                             std::shared_ptr<CloudIDTokenValidator> validator)
    : store_(store), validator_(std::move(validator)) {}

// Collects the connection's service, policy and roles into Inputs and leaves the decision to
// Match.
Task<ServiceAccountOutcome> ServiceAccountMatcher::processByServiceAccounts(PolicyHandler& h,
                                                                            Request& r) {
  auto [service_id, svc, oidc] = h.Conn()->ServiceInfo();
  auto policy = h.Conn()->PolicyObj();
  std::optional<RecordsAccountRoles> roles;
  if (h.Roles() != nullptr) roles.emplace(*h.Roles());
  // Inputs takes raw pointers from the locals above. They stay in this coroutine's frame until
  // Match has finished, so awaiting it here, rather than returning its task, is what keeps them
  // usable.
  Inputs in;
  in.connectionID = h.ConnectionID();
  in.svc = svc.get();
  in.oidc = oidc.get();
  in.policy = policy.get();
  in.roles = roles ? &*roles : nullptr;
  in.now = std::chrono::system_clock::now();
  co_return co_await Match(&r, in);
}

// Match dereferences the service and its TokenLoc relying on this check.
bool ServiceAccountMatcher::MayHandle(const model::service::Info* svc) const {
  return svc != nullptr && svc->Spec.HTTPSettings.TokenLoc;
}

// Before a token is found, each early return leaves handled untouched. Once there is one, handled
// is set, and valid follows only if an account matched and its role could be resolved; handled
// without valid thus means a token was presented but not accepted.
Task<ServiceAccountOutcome> ServiceAccountMatcher::Match(const Request* r, const Inputs& in) {
  ServiceAccountOutcome out;
  if (r == nullptr) {
    log::Info("PROXY [{}] request is nil", in.connectionID);
    co_return out;
  }
  if (!MayHandle(in.svc)) co_return out;
  // A request that passes the trust cookie check leaves here, before its token is extracted or any
  // account is tried.
  if (checkTrustCookieForService(in.connectionID, *r, in.oidc, in.now)) co_return out;
  Attempt a{in, extractToken(in.connectionID, *in.svc->Spec.HTTPSettings.TokenLoc, r->Header())};
  if (a.token.empty()) {
    log::Info(
        "PROXY [{}] skip OIDC not successful, service account token not present/extraction "
        "failed",
        in.connectionID);
    co_return out;
  }
  out.handled = true;
  auto account = co_await handleTokenByServiceAccounts(a, out);
  if (!account) {
    if (a.keysTried > 0) {
      log::Info("PROXY [{}] api key did not match any of {} service accounts with a key",
                in.connectionID, a.keysTried);
    }
    co_return out;
  }
  out.valid = true;
  out.account = std::make_shared<ServiceAccountEventInfo>(std::move(*account));
  log::Info("PROXY [{}] skipping OIDC by service account, info:{}", in.connectionID,
            PlusV(*out.account));
  co_return out;
}

// The first role with a matching account wins, and out.roles then holds that single role. A
// missing policy or missing roles end the search with no match.
Task<std::optional<ServiceAccountEventInfo>> ServiceAccountMatcher::handleTokenByServiceAccounts(
    Attempt& a, ServiceAccountOutcome& out) {
  if (a.in.policy == nullptr) {
    log::Error("PROXY [{}] policy object missing", a.id());
    co_return std::nullopt;
  }
  if (a.in.roles == nullptr) {
    log::Error("PROXY [{}] failed to get roles", a.id());
    co_return std::nullopt;
  }
  for (const auto& access : a.in.policy->Spec.Access) {
    const auto accounts = a.in.roles->RolesToServiceAccounts(access.Roles);
    for (const auto& [role, names] : accounts) {
      if (names.empty()) continue;
      // The list is rendered only for a reader: a role may name a thousand accounts.
      if (log::Global().Enabled(log::Level::kDebug)) {
        log::Debug("PROXY [{}] service accounts configured for role: {}, service accounts: {}",
                   a.id(), role, base::GoValue(names));
      }
      auto matched = co_await handleByServiceAccountType(a, names);
      if (!matched) continue;
      auto idv = a.in.roles->GetRoleIDVersion(role);
      // A matched account is not enough: if the role's ID and version cannot be resolved, the
      // match is dropped and the search goes on with the next role.
      if (!idv) {
        log::Warn("PROXY [{}] {}", a.id(), idv.error().message());
        continue;
      }
      model::NameVersionIDInfo granted{role, idv->version, idv->id};
      log::Info("PROXY [{}] matching role with service account: {}", a.id(), PlusV(granted));
      out.roles = {std::move(granted)};
      co_return matched;
    }
  }
  co_return std::nullopt;
}

// Tries the names in order and returns the first match. Unknown names and unsupported types are
// logged and passed over, so one bad entry does not block those after it.
Task<std::optional<ServiceAccountEventInfo>> ServiceAccountMatcher::handleByServiceAccountType(
    Attempt& a, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // This local must stay in place across the co_await below, because both the type reference and
    // the raw pointer given to handleToken depend on it.
    auto account = store_.Get(name);
    if (!account) {
      log::Error("PROXY [{}] service account not found: {}", a.id(), name);
      continue;
    }
    std::optional<ServiceAccountEventInfo> matched;
    const std::string& type = account->ServiceAccountType;
    if (type == "orwickkey") {
      log::Debug("PROXY [{}] process orwick api key", a.id());
      matched = handleAPIKey(a, account.get());
    } else if (type == "externalkey") {
      log::Debug("PROXY [{}] process external api key", a.id());
      matched = handleAPIKey(a, account.get());
    } else if (type == "jwttoken") {
      log::Debug("PROXY [{}] process OIDC JWT token", a.id());
      matched = co_await handleToken(a, account.get());
    } else {
      log::Info("PROXY [{}] unsupported service account type: {}", a.id(), type);
    }
    if (matched) co_return matched;
  }
  co_return std::nullopt;
}

// Matches when the account's stored ApiKey equals the token's digest byte for byte, so ApiKey has
// to be in the same text form that CreateSHA256Hash produces.
std::optional<ServiceAccountEventInfo> ServiceAccountMatcher::handleAPIKey(
    Attempt& a, const ServiceAccount* account) {
  if (account == nullptr) {
    log::Error("PROXY [{}] service account is not valid", a.id());
    return std::nullopt;
  }
  if (account->ApiKey.empty()) {
    log::Error("PROXY [{}] api key is not valid for service account:{}", a.id(), PlusV(*account));
    return std::nullopt;
  }
  if (!a.digest) a.digest = base::CreateSHA256Hash(a.token);
  const std::string& want = account->ApiKey;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be equal
  // first. Its running time does not depend on where the contents differ, unlike an ordinary
  // string comparison.
  if (want.size() != a.digest->size() ||
      CRYPTO_memcmp(want.data(), a.digest->data(), want.size()) != 0) {
    // One line per candidate would be a thousand lines per request of a role with many
    // accounts; the request's own line sums them up.
    log::Debug("PROXY [{}] api key did not match service account {{ID:{} Name:{}}}", a.id(),
               account->ID, account->Name);
    ++a.keysTried;
    return std::nullopt;
  }
  // The request's "skipping OIDC by service account" line names the account at info level.
  log::Debug("PROXY [{}] api key matched service account {{ID:{} Name:{}}}", a.id(), account->ID,
             account->Name);
  return ServiceAccountEventInfo{account->ID, account->Name, {}};
}

Task<std::optional<ServiceAccountEventInfo>> ServiceAccountMatcher::handleToken(
    Attempt& a, const ServiceAccount* account) {
  if (a.token.empty()) {
    log::Info("PROXY [{}] request token is not valid", a.id());
    co_return std::nullopt;
  }
  if (account == nullptr || !account->OIDCTokens) {
    log::Info("PROXY [{}] service account/token configuration is not valid", a.id());
    co_return std::nullopt;
  }
  // Further token providers would branch here; any type other than "gcp" is logged and gives no
  // match.
  if (account->OIDCTokens->Type == "gcp") co_return co_await handleGCPToken(a, account);
  log::Info("PROXY [{}] skip OIDC not successful, unsupported token provider type:{}", a.id(),
            account->OIDCTokens->Type);
  co_return std::nullopt;
}

// The claim sets are alternatives, while the claims within a set must all hold. With the sets
// {aud: a, sub: x} and {aud: b}, a token for audience b is accepted through the second.
Task<std::optional<ServiceAccountEventInfo>> ServiceAccountMatcher::handleGCPToken(
    Attempt& a, const ServiceAccount* account) {
  // handleToken, its only caller, has checked that there is a token and a token configuration.
  log::Info("PROXY [{}] handle GCP token in the request", a.id());
  // The token is the same for all candidates, so a thousand accounts still cost one Validate call.
  // A missing validator is stored as a failure and takes the same path as a refused token.
  if (!a.cloud) {
    if (validator_) {
      a.cloud = co_await validator_->Validate(a.token, "");
    } else {
      a.cloud = base::Fail("no cloud ID-token validator");
    }
  }
  // One star reaches the Result inside the optional, which is certainly filled by now; the second
  // star further down reaches the payload inside the Result.
  if (!*a.cloud) {
    log::Info("PROXY [{}] GCP token validation failed, err: {}", a.id(),
              a.cloud->error().message());
    co_return std::nullopt;
  }
  for (const auto& required : account->OIDCTokens->Claims) {
    if (required.empty()) continue;
    // A set that does not name the audience would admit any token of the provider signed for
    // anyone.
    if (!required.contains("aud")) {
      log::Info("PROXY [{}] required claims of service account {} name no audience, skipped",
                a.id(), account->Name);
      continue;
    }
    if (validateGCPTokenClaims(a.id(), required, &**a.cloud)) {
      // The set that matched goes into the event info, which shows the basis for admission; key
      // accounts leave that member empty.
      co_return ServiceAccountEventInfo{account->ID, account->Name, required};
    }
  }
  co_return std::nullopt;
}

}  // namespace tollgate::web
