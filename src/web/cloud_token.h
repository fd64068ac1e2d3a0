// Validation of cloud ID tokens presented by machine clients: the signature (RS256 or ES256)
// against the cloud provider's published keys, and the token's times. No audience is imposed;
// the service accounts' required claims decide what a token must say.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "model/jwks.h"
#include "web/key_sets.h"

namespace tollgate::web {

// What a valid token says.
struct CloudTokenPayload {
  std::string Issuer;
  std::string Audience;
  std::string Subject;
  nlohmann::json Claims;  // the whole claim set
};

class CloudIDTokenValidator {
 public:
  virtual ~CloudIDTokenValidator() = default;
  // The payload of a token whose signature verifies and which has not expired; `audience`,
  // when not empty, must be the token's audience.
  virtual base::Task<base::Result<CloudTokenPayload>> Validate(std::string token,
                                                               std::string audience) = 0;
};

struct CloudKeysOptions {
  // Where the provider publishes its keys (a JSON web key set).
  std::string keysURL = "https://www.googleapis.com/oauth2/v3/certs";
  // Bounds each download of the keys.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // PEM roots instead of the system's; empty: the system's.
  std::string caFile;
  // Keys are fetched again once this old.
  std::chrono::seconds keysLifetime{3600};
  // A token signed by a key the cached set lacks fetches the set again, at most this often:
  // tokens with made-up key IDs must not turn into one download each.
  std::chrono::seconds refreshAtMost{30};
  // A failed download is the answer for this long, so that tokens presented while the keys
  // cannot be had do not each ask for them again.
  std::chrono::seconds failureKeep{5};
  // The tokens' times; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The keys' ages (steady time); null: the steady clock.
  base::ManualClock* clock = nullptr;
  // The download of the set; empty: a GET of keysURL within the timeout. For tests.
  std::function<base::Task<base::Result<model::service::JWKSet>>(std::string url)> download;
};

// The validator over the provider's published keys, kept as the sign-on's key sets are: any
// client can present a token, and none may make the agent download the keys more than once at a
// time, for each of a burst of made-up key IDs or again while the key service fails.
class CloudKeysValidator : public CloudIDTokenValidator {
 public:
  explicit CloudKeysValidator(CloudKeysOptions options);
  base::Task<base::Result<CloudTokenPayload>> Validate(std::string token,
                                                       std::string audience) override;

  // Checks a token against a given key set at `now`: algorithm, signature, times, audience.
  static base::Result<CloudTokenPayload> Check(std::string_view token,
                                               const model::service::JWKSet& set,
                                               std::string_view audience,
                                               std::chrono::system_clock::time_point now);

  // Downloads of the keys started so far.
  uint64_t Downloads() const { return keys_.Downloads(); }

 private:
  std::chrono::system_clock::time_point now() const;

  CloudKeysOptions options_;
  KeySetCache keys_;
};

}  // namespace tollgate::web
