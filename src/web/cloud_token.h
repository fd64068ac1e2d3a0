// Validation of cloud ID tokens presented by machine clients: the signature (RS256 or ES256)
// against the cloud provider's published keys, and the token's times. No audience is imposed;
// the service accounts' required claims decide what a token must say.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "model/jwks.h"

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
  // Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The validator over the provider's published keys, cached.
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

 private:
  using SetPtr = std::shared_ptr<const model::service::JWKSet>;
  std::chrono::system_clock::time_point now() const;
  // The cached set unless it is stale (or `refresh` asks for a newer one and the last download
  // is older than refreshAtMost).
  base::Task<base::Result<SetPtr>> keys(bool refresh);

  CloudKeysOptions options_;
  std::mutex mu_;
  SetPtr set_;
  std::chrono::system_clock::time_point fetched_{};
};

}  // namespace tollgate::web
