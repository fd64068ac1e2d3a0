/*
 * Decides whether a connection is allowed by its policy and which roles and L7 rules it gets.
 * AuthorizeAfterHandshake leads to PolicyCheck, which has ComputeAuthorizations match the client's
 * roles and the access conditions and store the result on the connection. CheckAuthorization then
 * turns the stored roles into a verdict and message, so the computation has to come first. The
 * identity, L7 protocol and refusal reason are guarded by mu_, which is held for short copies and
 * released before calling other methods that lock it.
 */
#include "proxy/authorize.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gotime.h"
#include "base/log.h"
#include "model/trust_level.h"
#include "proxy/backend_name.h"
#include "proxy/ozkconn.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

// A policy role that matches whatever roles the client has, including none.
constexpr std::string_view kAny = "ANY";

}  // namespace

// Cuts the first occurrence of the prefix wherever it stands, so the prefix followed by alice
// gives alice. A CN without it comes back unchanged.
std::string ClientNameFromCN(const std::string& cn) {
  static constexpr std::string_view kPrefix = "Orwick Client ";
  std::string out = cn;
  if (auto pos = out.find(kPrefix); pos != std::string::npos) out.erase(pos, kPrefix.size());
  return out;
}

const ClientIdentity ConnDecision::kNoIdentity;

void ConnDecision::SetIdentity(ClientIdentity id) {
  // Built before the lock is taken and then swapped in whole. The object is const, so a pointer
  // handed out earlier by SharedIdentity keeps showing the old identity.
  auto set = std::make_shared<const ClientIdentity>(std::move(id));
  std::lock_guard lock(mu_);
  identity_ = std::move(set);
}

ClientIdentity ConnDecision::Identity() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, because the return value is built before the guard is
  // destroyed.
  return OwnIdentity();
}

std::shared_ptr<const ClientIdentity> ConnDecision::SharedIdentity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

std::string ConnDecision::L7Protocol() const {
  std::lock_guard lock(mu_);
  return l7Protocol_;
}

std::string ConnDecision::ReasonNotAllowed() const {
  std::lock_guard lock(mu_);
  return reasonNotAllowed_;
}

// Returns the reason for the first condition that fails, in the order start, end, trust level, or
// nullopt when none does. The score is passed in, so one lookup serves all entries of a policy.
std::optional<std::string> ConnDecision::PolicyConditionsViolated(
    const model::policy::Conditions& c, int32_t trust_score) const {
  const auto& id = conn_.GetConnectionID();
  if (c.StartTime.empty() && c.EndTime.empty() && c.TrustLevel.empty()) return std::nullopt;
  auto now = base::Time::FromSystem(ctx_.now != nullptr ? (*ctx_.now)()
                                                        : std::chrono::system_clock::now());
  if (!c.StartTime.empty()) {
    // Both bounds are exclusive. With a window from 09:00 to 17:00, a connection at exactly
    // 09:00:00 or exactly 17:00:00 is refused.
    if (auto start = base::Time::ParseRFC3339(c.StartTime); start && !start->Before(now)) {
      log::Info("PROXY [{}] rule starttime condition violated", id);
      return "start time condition";
    }
  }
  if (!c.EndTime.empty()) {
    if (auto end = base::Time::ParseRFC3339(c.EndTime); end && !now.Before(*end)) {
      log::Info("PROXY [{}] rule endtime condition violated", id);
      return "end time condition";
    }
  }
  // Only the presence of device info is read under the lock; the trust level is checked just for
  // identities that have it.
  bool user = false;
  {
    std::lock_guard lock(mu_);
    user = OwnIdentity().UserDeviceInfo != nullptr;
  }
  if (!c.TrustLevel.empty() && user) {
    auto min = model::TrustScoreFromLevel(c.TrustLevel);
    if (!min) {
      log::Warn("PROXY [{}] PCTRL bogus trust level {}: {}", id, c.TrustLevel,
                min.error().message());
    } else if (trust_score < *min) {
      // A score equal to the minimum is enough: with a minimum of 50, 49 is refused and 50 passes.
      log::Info("PROXY [{}] trust score is too low: {} < {}", id, trust_score, *min);
      return "trust level condition";
    } else {
      log::Info("PROXY [{}] trust score is high enough {} >= {}", id, trust_score, *min);
    }
  }
  return std::nullopt;
}

// The weakest score counts. The service, device ID, serial number and first email are looked up,
// and the lowest score found is returned: 70 and 40 for a device beside 90 for its user give 40.
// Without device info, a score map or any score the result is 0.
int32_t ConnDecision::ComputeAccessTrustScore() const {
  const auto& cid = conn_.GetConnectionID();
  std::shared_ptr<model::UserDeviceInfo> ud;
  {
    std::lock_guard lock(mu_);
    ud = OwnIdentity().UserDeviceInfo;
  }
  if (!ud || !ctx_.trustScores) return 0;
  std::vector<std::string> ids{conn_.ServiceID, ud->DeviceID, ud->SerialNumber};
  if (!ud->Email.empty()) ids.push_back(ud->Email.front());
  // Stays empty until a score is seen; a plain 0 as the start would win against all positive
  // scores.
  std::optional<int32_t> lowest;
  std::vector<std::string> seen;
  for (const auto& tid : ids) {
    if (tid.empty()) continue;
    log::Fine("PROXY [{}] looking up trust score for ID {}", cid, tid);
    auto got = ctx_.trustScores->Get(tid);
    // An ID that has no scores is passed over and does not pull the result down.
    if (!got) {
      log::Fine("PROXY [{}] trust score map lookup: ID={}, err={}", cid, tid,
                got.error().message());
      continue;
    }
    for (const auto& s : *got) {
      if (!s) continue;
      log::Fine("PROXY [{}] trust score {} for ID {}", cid, s->Score, tid);
      seen.push_back(fmt::format("{}", s->Score));
      lowest = lowest ? std::min(*lowest, s->Score) : s->Score;
    }
  }
  if (!lowest) return 0;
  log::Fine("PROXY [{}] all trust scores for this access: [{}]", cid, fmt::join(seen, " "));
  return *lowest;
}

// Walks the policy's access entries and collects the roles they grant together with their rules. A
// role granted by two entries appears twice. As side effects it stores the trust score on the
// connection and the refusal reason in reasonNotAllowed_.
std::pair<std::vector<std::string>, std::vector<model::policy::Rules>>
ConnDecision::AuthorizedRolesAndRules(const std::set<std::string>& roles) {
  const auto& cid = conn_.GetConnectionID();
  auto policy = conn_.PolicyObj();
  if (!policy) {
    log::Warn("PROXY [{}] nil policy object", cid);
    return {};
  }
  int32_t score = ComputeAccessTrustScore();
  conn_.SetAccessTrustScore(score);
  std::string l7;
  {
    std::lock_guard lock(mu_);
    // Each decision starts without a refusal: an earlier one's reason must not leak into it.
    reasonNotAllowed_.clear();
    // Copied out so that the lock is free during the loop, where PolicyConditionsViolated takes
    // it.
    l7 = l7Protocol_;
  }
  std::vector<std::string> granted;
  std::vector<model::policy::Rules> rules;
  std::string reason;
  for (const auto& entry : policy->Spec.Access) {
    bool grants = false;
    for (const auto& role : entry.Roles) {
      bool any = role == kAny;
      if (!any && !roles.contains(role)) continue;
      if (auto violated = PolicyConditionsViolated(entry.Rules.Conditions, score)) {
        log::Info("PROXY [{}] policy conditions were violated because {}", cid, *violated);
        // The latest violation is kept until an entry grants. One that comes after the last grant
        // leaves a reason although roles were granted, which is why PolicyCheck reads it only when
        // there are no roles.
        reason = *violated;
        continue;
      }
      grants = true;
      if (any) {
        // A client without roles gets ANY itself, since an empty list would later read as no
        // authorized role. A client with roles a and b gets a and b, and the rest of the entry
        // could only repeat them, hence the break.
        if (roles.empty()) granted.emplace_back(kAny);
        granted.insert(granted.end(), roles.begin(), roles.end());
        break;
      }
      granted.push_back(role);
    }
    if (!grants) continue;
    reason.clear();
    // Added once per granting entry, however many of its roles matched.
    if (!l7.empty() && !entry.Rules.L7Access.empty()) rules.push_back(entry.Rules);
  }
  {
    std::lock_guard lock(mu_);
    reasonNotAllowed_ = reason;
  }
  if (!granted.empty()) {
    if (!rules.empty()) {
      log::Info("PROXY [{}] PCTRL client {} roles [{}] match policy rules ({} records)", cid,
                conn_.ClientAddress(), fmt::join(granted, " "), rules.size());
    } else if (!l7.empty()) {
      log::Error("PROXY [{}] PCTRL client {} roles [{}] match without L7 policy rules", cid,
                 conn_.ClientAddress(), fmt::join(granted, " "));
    }
  }
  return {std::move(granted), std::move(rules)};
}

// Without a policy object both results are stored empty, which clears roles and rules left by an
// earlier decision.
void ConnDecision::ComputeAuthorizations() {
  std::pair<std::vector<std::string>, std::vector<model::policy::Rules>> out;
  if (auto policy = conn_.PolicyObj()) {
    std::set<std::string> roles;
    {
      std::lock_guard lock(mu_);
      // Has to be set before AuthorizedRolesAndRules, which reads it to decide whether to collect
      // rules.
      l7Protocol_ = policy->Spec.Options.L7Protocol;
      roles = OwnIdentity().ClientRoleMap;
    }
    out = AuthorizedRolesAndRules(roles);
  }
  conn_.SetAuthorizedRoles(std::move(out.first));
  conn_.SetAuthorizedRules(std::move(out.second));
}

// Setup failures (bad address, no policy ID, no policy object) carry an error in the verdict,
// while a client refused by the policy gets a message and an empty error. The enforcing mode is
// only logged here; the refusal is returned in either mode.
Verdict ConnDecision::PolicyCheck() {
  const auto& cid = conn_.GetConnectionID();
  auto hp = SplitHostPortView(conn_.ServerAddress());
  if (!hp) {
    auto msg = fmt::format("invalid server address {}", conn_.ServerAddress());
    return {false, msg, base::Fail(msg)};
  }
  std::string server;
  server.reserve(hp->host.size() + 1 + hp->port.size());
  server.append(hp->host).append(1, ':').append(hp->port);
  const std::string& client = conn_.ClientAddress();
  const std::string& service = conn_.ServiceName;
  auto policyID = conn_.PolicyID();
  if (policyID.empty()) {
    log::Warn("PROXY [{}] PCTRL service {} has no policy {}->{}", cid, service, client, server);
    auto msg = fmt::format("service {} has no policy {}->{}", service, client, server);
    return {false, msg, base::Fail(msg)};
  }
  auto policy = conn_.PolicyObj();
  if (!policy) {
    log::Warn("PROXY [{}] PCTRL service {} has nil policy object for policy ID {}: {}->{}", cid,
              service, policyID, client, server);
    auto msg = fmt::format("service {} has nil policy object for policy ID {}: {}->{}", service,
                           policyID, client, server);
    return {false, msg, base::Fail(msg)};
  }
  log::Info("PROXY [{}] PCTRL checking policy ID {}", cid, policyID);
  // Comes before the early return below, so roles, rules and trust score are stored even when the
  // policy asks for no client certificate.
  ComputeAuthorizations();
  if (policy->Spec.Options.DisableTLSClientAuthentication) {
    log::Info("PROXY [{}] PCTRL TLS client authentication disabled {}->{}", cid, client, server);
    return {true, "", {}};
  }
  if (!conn_.ServerExceptionTLS() && conn_.AuthorizedRoles().empty()) {
    log::Info("PROXY [{}] PCTRL policy violated, enforcing mode={}", cid, conn_.PolicyEnabled());
    auto id = Identity();
    auto name = ClientNameFromCN(id.ClientCN);
    // Non-empty when a role matched but its conditions failed. The message about missing roles is
    // left for clients whose roles matched no entry.
    auto why = ReasonNotAllowed();
    if (!why.empty()) {
      return {false,
              fmt::format("{}: Client {}: Policy {} version {}", why, name, policy->Metadata.Name,
                          conn_.PolicyVersion()),
              {}};
    }
    return {
        false,
        fmt::format("Client {} has NO authorized role. Policy {} version {}: Client roles={}", name,
                    policy->Metadata.Name, conn_.PolicyVersion(), RolesText(id.ClientRoles)),
        {}};
  }
  return {true, "", {}};
}

// With a verified certificate the decision is PolicyCheck's. Without one the connection goes on
// only if the policy waives client certificates or the TLS source exception applies; otherwise it
// is refused before PolicyCheck runs.
Verdict ConnDecision::AuthorizeAfterHandshake(bool has_verified_cert) {
  const auto& cid = conn_.GetConnectionID();
  if (has_verified_cert) {
    // The identity is copied and its roles printed for the line alone.
    if (log::Global().Enabled(log::Level::kInfo)) {
      auto id = Identity();
      log::Info("PROXY [{}] PCTRL {} client certificate {} {} {} has roles: {}", cid,
                conn_.ClientAddress(), id.ClientCN, id.ClientName, id.ClientHost,
                RolesText(id.ClientRoles));
    }
    return PolicyCheck();
  }
  auto policy = conn_.PolicyObj();
  std::string reason;
  if (policy && policy->Spec.Options.DisableTLSClientAuthentication) {
    reason = policy->Spec.Options.L7Protocol == "http"
                 ? "Authorized Connection: Web service"
                 : "Authorized Connection: No client cert was required";
  } else if (conn_.ServerExceptionTLS()) {
    reason = "Authorized Connection: TLS Source IP Exception";
  } else {
    log::Info("PROXY [{}] PCTRL no valid client certificate {}", cid, conn_.RemoteAddr());
    return {false, "No valid client certificate", {}};
  }
  log::Info("PROXY [{}] PCTRL {} {}", cid, reason, conn_.RemoteAddr());
  // Still needed here: it stores the roles and rules and can refuse, for instance on an empty
  // policy ID. Its message on success is empty, so the reason found above takes its place.
  auto v = PolicyCheck();
  if (v.authorized) return {true, reason, {}};
  return v;
}

// The first branch that fits decides, so their order is the precedence; a source exception is
// settled before TLS is considered. The roles are the ones ComputeAuthorizations stored.
bool ConnDecision::CheckAuthorization() {
  std::string server =
      conn_.ServerBackAddress.empty() ? conn_.ServerAddress() : conn_.ServerBackAddress;
  std::string client = conn_.ClientAddress();
  auto policy = conn_.PolicyObj();
  bool ok = false;
  std::string msg;
  bool noRole = conn_.AuthorizedRoles().empty();
  if (!policy) {
    ok = true;
    msg = fmt::format("No policy for {}", server);
  } else if (conn_.ServerException()) {
    ok = true;
    msg = fmt::format("Authorized Connection: Exception Source IP for {}->{}", client, server);
  } else if (tls_ && policy->Spec.Options.DisableTLSClientAuthentication) {
    ok = true;
    msg = fmt::format("Authorized Connection: No client cert was required for {}->{}", client,
                      server);
  } else if (tls_ && conn_.ServerExceptionTLS() && noRole) {
    // Reached only without a role; a client that has one gets the ordinary TLS message even if the
    // exception covers it.
    ok = true;
    msg = fmt::format("Authorized Connection: Exception TLS Source IP for {}->{}", client, server);
  } else if (tls_ && noRole) {
    auto id = Identity();
    msg = fmt::format(
        "Client {} has NO authorized role. Server {} Policy {} version {}: Client roles={}",
        id.ClientCN, conn_.ServerAddress(), policy->Metadata.Name, conn_.PolicyVersion(),
        RolesText(id.ClientRoles));
  } else if (tls_) {
    ok = true;
    msg = fmt::format("Authorized TLS Connection: {}->{}", client, server);
  } else {
    msg = fmt::format("Non-TLS Connection: {}->{}", client, server);
  }
  // Verdict and message are written together on every path, so neither is left over from an
  // earlier decision.
  conn_.SetPolicyAuthorized(ok);
  conn_.SetPolicyAuthMsg(msg);
  return ok;
}

}  // namespace tollgate::proxy
