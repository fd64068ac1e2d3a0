// External (publicly issued) certificates of registered services, their issuance challenges
// and their attachments to services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"

namespace tollgate::model::externalcert {

// ExternalcertMapInfo files a record under ID and ignores one whose ID is empty. Certificate may
// hold several PEM blocks; the first must be the one PrivateKey belongs to, or the record is
// refused.
struct Info {
  std::string ID;
  std::string OrgID;
  std::vector<std::string> Domains;
  std::string Certificate;  // PEM
  std::string PrivateKey;   // PEM, secret
  int64_t CertificateExpiresAt = 0;
  int64_t CreatedAt = 0;

  // Clears the key in place, so use it on a copy: a record without its key can no longer be
  // inserted into the certificate table.
  void Sanitize() { PrivateKey.clear(); }
};

struct Challenge {
  std::string ID;
  std::string OrgID;
  std::string RegisteredServiceID;
  std::string Token;
  std::string KeyAuth;
  // A signed 64-bit count of nanoseconds spans about 292 years, so it reaches to the year 2262.
  int64_t ChallengeExpiresAt = 0;  // nanoseconds since the Unix epoch
  std::vector<std::string> Domains;
};

// Links a service to a certificate: ExternalcertID is looked up as the ID of an Info. The
// attachment table serves one attachment per service, the one inserted last.
struct RegisteredServiceAttachmentInfo {
  std::string ID;
  std::string OrgID;
  std::string RegisteredServiceID;
  std::string ExternalcertID;
  int64_t CreatedAt = 0;
};

}  // namespace tollgate::model::externalcert

TOLLGATE_RECORD(tollgate::model::externalcert::Info, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(OrgID, "org_id"), TOLLGATE_FIELD(Domains, "domains"),
                TOLLGATE_FIELD(Certificate, "certificate"),
                TOLLGATE_FIELD(PrivateKey, "private_key"),
                TOLLGATE_FIELD(CertificateExpiresAt, "certificate_expires_at"),
                TOLLGATE_FIELD(CreatedAt, "created_at"));
TOLLGATE_RECORD(tollgate::model::externalcert::Challenge, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(OrgID, "org_id"),
                TOLLGATE_FIELD(RegisteredServiceID, "registered_service_id"),
                TOLLGATE_FIELD(Token, "token"), TOLLGATE_FIELD(KeyAuth, "key_auth"),
                TOLLGATE_FIELD(ChallengeExpiresAt, "challenge_expires_at"),
                TOLLGATE_FIELD(Domains, "domains"));
TOLLGATE_RECORD(tollgate::model::externalcert::RegisteredServiceAttachmentInfo,
                TOLLGATE_FIELD(ID, "id"), TOLLGATE_FIELD(OrgID, "org_id"),
                TOLLGATE_FIELD(RegisteredServiceID, "registered_service_id"),
                TOLLGATE_FIELD(ExternalcertID, "externalcert_id"),
                TOLLGATE_FIELD(CreatedAt, "created_at"));
