// Answers to the public certificate authority's http-01 challenges, by domain. Stavik pushes
// the challenges; the port-80 responder reads them while the authority validates a domain.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "model/external_cert.h"
#include "model/store_core.h"

namespace tollgate::stavik {

inline constexpr std::string_view kAcmeChallengePrefix = "/.well-known/acme-challenge/";

struct AcmeChallengeAnswer {
  std::string path;      // the only path that gets the answer; empty when the domain has none
  std::string key_auth;  // the whole body of that answer
  bool expired = false;
};

class AcmeChallengeHttp01MapInfo {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using ChallengePtr = std::shared_ptr<const model::externalcert::Challenge>;

  explicit AcmeChallengeHttp01MapInfo(Clock now = std::chrono::system_clock::now)
      : now_(std::move(now)) {}

  // Files the challenge under each of its domains, replacing their earlier entries, then drops
  // every expired entry (the new ones too, when they come already expired).
  void Insert(ChallengePtr challenge);
  AcmeChallengeAnswer Get(std::string_view domain) const;
  void DeleteAllExpired();

 private:
  struct acmeChallengeHttp01Entry {
    ChallengePtr challenge;
    std::chrono::system_clock::time_point expiresAt;
  };

  void deleteAllExpiredLocked();

  Clock now_;
  mutable std::shared_mutex mu_;
  model::secpolicy::KeyMap<acmeChallengeHttp01Entry> entries_;
};

}  // namespace tollgate::stavik
