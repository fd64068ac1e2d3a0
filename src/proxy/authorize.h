// The authorization decision for one proxied connection: may this client use the resolved
// service under its attached policy? It rests on how the client proved itself, which of its
// roles the policy's access entries grant, whether the granting entries' conditions hold, and
// the client's access trust score.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/small_mutex.h"
#include "model/policy.h"
#include "model/trust_store.h"
#include "proxy/identity.h"

namespace tollgate::proxy {

class OZKConn;

struct AuthzContext {
  const model::TrustScoreMap* trustScores = nullptr;
  // The wall clock, which outlives the decision (a listener's helpers keep it); null: the
  // system's. A pointer, where a copy would take four words of every idle session.
  const std::function<std::chrono::system_clock::time_point()>* now = nullptr;
};

struct Verdict {
  bool authorized = false;
  std::string reason;
  base::Status err;  // set only when the connection could not be decided
};

// A connection's decision state next to its OZKConn, which holds the policy fields. Every field
// here is read and written under `mu`; the granted lists live in the OZKConn and are replaced as
// a whole.
class ConnDecision {
 public:
  ConnDecision(OZKConn& conn, AuthzContext ctx) : conn_(conn), ctx_(std::move(ctx)) {}

  // Written once on the connection's own task, before the record is shared.
  void SetIdentity(ClientIdentity id);
  ClientIdentity Identity() const;
  // The identity as set, shared rather than copied: a later SetIdentity replaces it without
  // changing what an earlier caller holds. Null before any is set.
  std::shared_ptr<const ClientIdentity> SharedIdentity() const;
  // The identity without a copy, for the connection's own task: the one that sets it.
  const ClientIdentity& OwnIdentity() const { return identity_ ? *identity_ : kNoIdentity; }
  void SetTLS(bool tls) { tls_ = tls; }
  bool TLS() const { return tls_; }
  std::string L7Protocol() const;
  std::string ReasonNotAllowed() const;

  // The first violated condition's name ("start time condition", "end time condition", "trust
  // level condition"); none when they hold. Unparsable times and unknown levels count as met.
  std::optional<std::string> PolicyConditionsViolated(const model::policy::Conditions& c,
                                                      int32_t trust_score) const;
  // The lowest score filed under the service, the device ID, the serial number and the first
  // e-mail address; 0 without a user-device record or without any score.
  int32_t ComputeAccessTrustScore() const;
  // The role names and layer-7 rules the policy grants to `roles`; stores the access trust
  // score and the refusing condition (cleared at the start of every computation).
  std::pair<std::vector<std::string>, std::vector<model::policy::Rules>> AuthorizedRolesAndRules(
      const std::set<std::string>& roles);
  // Grants for the client's own roles, stored in the OZKConn.
  void ComputeAuthorizations();
  Verdict PolicyCheck();
  // The decision after a successful handshake and the service's resolution. With a verified
  // client certificate the identity must already be set from its leaf.
  Verdict AuthorizeAfterHandshake(bool has_verified_cert);
  // The re-decision of a running connection; stores the verdict and its reason in the OZKConn.
  bool CheckAuthorization();

 private:
  OZKConn& conn_;
  AuthzContext ctx_;
  bool tls_ = true;
  static const ClientIdentity kNoIdentity;

  // Beside tls_, in the room its word leaves: an idle session keeps this record for hours.
  mutable base::SmallMutex mu_;
  // Set for clients that showed a certificate only: a plain session, which may relay for
  // hours, carries no empty identity.
  std::shared_ptr<const ClientIdentity> identity_;
  std::string l7Protocol_;
  std::string reasonNotAllowed_;
};

// The client-name form of a certificate CN: the first "Orwick Client " removed.
std::string ClientNameFromCN(const std::string& cn);

}  // namespace tollgate::proxy
