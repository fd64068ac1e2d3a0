/*
 * Checks an ID token's signature against the keys its issuer publishes, and sums up a request's
 * trust scores for its access events. Both roads to the keys first derive the address from
 * trust_auth and end in the same signature check; they differ in whether a cache is awaited or a
 * download runs on the blocking pool. The summary walks the user, device and application lists
 * into one record, so the lowest external score found so far carries over from list to list.
 */
#include "web/trust.h"

#include <vector>

#include "base/blocking.h"
#include "model/jwks.h"
#include "model/oidc.h"
#include "model/token.h"
#include "proxy/rule_check.h"
#include "web/key_sets.h"

namespace tollgate::web {

namespace {

base::Result<std::string> keySetAddress(const std::string& trust_auth) {
  auto issuer = model::service::IssuerFromTrustAuth(trust_auth);
  if (!issuer) return std::unexpected(issuer.error());
  // Without an issuer the path alone would be left, which is no address to fetch.
  if (issuer->empty()) return base::Fail("invalid issuer");
  return *issuer + "/.well-known/jwks.json";
}

// May wait as long as fetch.timeout, so it belongs on the blocking pool and not on an executor's
// thread.
base::Status verifyBlocking(const std::string& token, const std::string& trust_auth,
                            const KeySetFetch& fetch) {
  auto url = keySetAddress(trust_auth);
  if (!url) return std::unexpected(url.error());
  auto set = model::service::GetJWKSet(*url, fetch.timeout, fetch.caFile);
  if (!set) return std::unexpected(set.error());
  return model::service::TokenValidateSignature(token, &*set);
}

// The fields one list's own trust type fills.
struct Slot {
  std::string_view type;
  std::string model::AccessTrustScoreInfo::*id;
  int32_t model::AccessTrustScoreInfo::*score;
  int64_t model::AccessTrustScoreInfo::*timestamp;
};

// An external entry that is taken also writes the slot's ID, but not its score or time, so the
// last entry taken names the subject. The comparison is strict: from 100, the scores 40, 30 and 30
// take the first two and skip the third.
void walk(const std::vector<model::TrustScoreInfo>& list, const Slot& slot,
          model::AccessTrustScoreInfo& out) {
  for (const auto& ts : list) {
    if (ts.TrustType == slot.type) {
      out.*slot.id = ts.TrustID;
      out.*slot.score = ts.Score;
      out.*slot.timestamp = ts.CreatedAt;
    } else if (ts.TrustType == "External" && ts.Score < out.ExtTS) {
      out.*slot.id = ts.TrustID;
      out.ExtTS = ts.Score;
      out.ExtSource = ts.ExtSource;
      out.ExtReason = ts.Reason;
    }
  }
}

}  // namespace

base::Task<base::Status> VerifyTokenSignature(std::string token, std::string trust_auth,
                                              KeySetFetch fetch, KeySetCache* keys) {
  if (keys == nullptr) {
    // By reference only: the frame outlives the wait (see scripts/check_coawait).
    auto verify = [&] { return verifyBlocking(token, trust_auth, fetch); };
    co_return co_await base::Blocking(verify);
  }
  auto url = keySetAddress(trust_auth);
  if (!url) co_return std::unexpected(url.error());
  auto kid = TokenKeyID(token);
  auto set = co_await keys->Get(*url, kid);
  if (!set) co_return std::unexpected(set.error());
  // One signature check of a key set already in memory: no longer than a request's other work.
  co_return model::service::TokenValidateSignature(token, set->get());
}

std::shared_ptr<model::AccessTrustScoreInfo> GetTrustScoresFromQueryRequestInfo(
    const proxy::QueryRequestInfo& request) {
  if (request.UserTrustScores.empty() && request.DeviceTrustScores.empty() &&
      request.AppTrustScores.empty()) {
    return nullptr;
  }
  using A = model::AccessTrustScoreInfo;
  auto out = std::make_shared<A>();
  // The bar for external scores: 99 is taken, 100 is not, and without an external entry the value
  // stays 100.
  out->ExtTS = 100;
  walk(request.UserTrustScores, {"EndUser", &A::EndUser, &A::EndUserTS, &A::EndUserTimestamp},
       *out);
  walk(request.DeviceTrustScores, {"Device", &A::Device, &A::DeviceTS, &A::DeviceTimestamp}, *out);
  walk(request.AppTrustScores, {"ServiceID", &A::App, &A::AppTS, &A::AppTimestamp}, *out);
  return out;
}

std::shared_ptr<model::AccessTrustScoreInfo> SignedInTrust(
    const proxy::QueryRequestInfo& request, std::string_view service_id,
    std::chrono::system_clock::time_point at) {
  auto trust = GetTrustScoresFromQueryRequestInfo(request);
  // A null picture stays null: knowing the service ID does not make a record for a request without
  // scores.
  if (trust && trust->App.empty()) {
    trust->App = std::string(service_id);
    trust->AppTS = 100;
    trust->AppTimestamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }
  return trust;
}

}  // namespace tollgate::web
