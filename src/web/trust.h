// What the sign-on checks of a token's origin and what it reports of a request's trust: the
// signature check of an ID token against its issuer's published keys, and the trust-score summary
// that access events carry.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "model/messages.h"

namespace tollgate::proxy {
struct QueryRequestInfo;
}

namespace tollgate::web {

struct KeySetFetch {
  // Bounds the whole download: a key server that never answers must not hold a sign-on.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // PEM roots instead of the system's; empty: the system's.
  std::string caFile;
};

class KeySetCache;

// Verifies the token's signature with the issuer's key set ("<issuer>/.well-known/jwks.json",
// the issuer derived from the service's trust_auth URL): the set `keys` holds for that address,
// else one fetched anew on the blocking pool. Success when the signature verifies; the errors of
// the three steps pass unchanged.
base::Task<base::Status> VerifyTokenSignature(std::string token, std::string trust_auth,
                                              KeySetFetch fetch = {}, KeySetCache* keys = nullptr);

// The trust picture of a request for its access events; null when the request carries no trust
// scores at all. The external fields hold the lowest external score below 100 of all three lists
// (the first found among equals).
std::shared_ptr<model::AccessTrustScoreInfo> GetTrustScoresFromQueryRequestInfo(
    const proxy::QueryRequestInfo& request);

// The trust record of a request signed on at `at`: its trust scores' picture, the service scored
// 100 at that time when no list named it.
std::shared_ptr<model::AccessTrustScoreInfo> SignedInTrust(
    const proxy::QueryRequestInfo& request, std::string_view service_id,
    std::chrono::system_clock::time_point at);

}  // namespace tollgate::web
