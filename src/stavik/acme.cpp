/*
 * Keeps http-01 challenges by domain and answers lookups until they are purged. Insert and
 * DeleteAllExpired change the table under the exclusive lock and share one purge routine, while
 * Get reads under the shared lock. Expiry is judged by the injected clock now_.
 */
#include "stavik/acme.h"

#include <mutex>

#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/log.h"

namespace tollgate::stavik {

namespace log = base::log;

namespace {

std::string challengeText(const model::externalcert::Challenge& c) {
  return "&" + base::GoStruct({{"ID", c.ID},
                               {"OrgID", c.OrgID},
                               {"RegisteredServiceID", c.RegisteredServiceID},
                               {"Token", c.Token},
                               {"KeyAuth", c.KeyAuth},
                               {"ChallengeExpiresAt", c.ChallengeExpiresAt},
                               {"Domains", c.Domains}});
}

}  // namespace

void AcmeChallengeHttp01MapInfo::Insert(ChallengePtr challenge) {
  if (!challenge) return;
  // The expiry arrives as nanoseconds since the epoch; system_clock may tick more coarsely, so the
  // conversion needs an explicit cast.
  auto expires = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(challenge->ChallengeExpiresAt)));
  std::unique_lock lock(mu_);
  for (const auto& domain : challenge->Domains) {
    entries_.insert_or_assign(domain, acmeChallengeHttp01Entry{challenge, expires});
  }
  // mu_ is already held and is not recursive, so calling DeleteAllExpired here would lock it
  // twice.
  deleteAllExpiredLocked();
}

// An expired entry is still returned in full, with the flag set, until a purge removes it. The
// strings are copied, so the answer stays valid after the lock is released.
AcmeChallengeAnswer AcmeChallengeHttp01MapInfo::Get(std::string_view domain) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(domain);
  if (it == entries_.end()) return {};
  return {std::string(kAcmeChallengePrefix) + it->second.challenge->Token,
          it->second.challenge->KeyAuth, now_() > it->second.expiresAt};
}

void AcmeChallengeHttp01MapInfo::DeleteAllExpired() {
  std::unique_lock lock(mu_);
  deleteAllExpiredLocked();
}

void AcmeChallengeHttp01MapInfo::deleteAllExpiredLocked() {
  auto now = now_();
  std::erase_if(entries_, [&](const auto& kv) {
    const auto& [domain, entry] = kv;
    // An entry expiring exactly now stays, which agrees with the strict comparison in Get.
    if (!(entry.expiresAt < now)) return false;
    log::Info(
        "deleted expired challenge {} for domain {}",
        base::GoStruct({{"challenge", challengeText(*entry.challenge)},
                        {"expiresAt", base::Time::FromSystem(entry.expiresAt).RFC3339Nano()}}),
        domain);
    return true;
  });
}

}  // namespace tollgate::stavik
