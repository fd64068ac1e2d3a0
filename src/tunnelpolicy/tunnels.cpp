/*
 * Decides which end-user devices may be peers of a service tunnel and tells the tunnel task when
 * that answer changes. A device is judged by finding its active tunnel, the tunnel's deciding
 * attachment and that attachment's policy, then matching the device's roles and lowest trust score
 * against the policy's access blocks. The accepted-peer flag in devices_ remembers the last
 * outcome, so a repeated evaluation sends only differences. Evaluation reads the held records, so
 * handlers store or delete a record first and evaluate afterwards. The L4 store, the tunnel task,
 * the event receiver and the logger queues may each be absent, and are checked for before use.
 */
#include "tunnelpolicy/tunnels.h"

#include <algorithm>
#include <chrono>

#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/record_text.h"
#include "base/strutil.h"
#include "model/policy.h"
#include "model/trust_level.h"

namespace tollgate::tunnelpolicy {

namespace log = base::log;
using base::PlusV;

namespace {

constexpr const char* kAuthorized = "authorized";
constexpr const char* kUnauthorized = "unauthorized";

// A deep comparison of two records through their complete encodings.
template <class T>
bool sameRecord(const T& a, const T& b) {
  return base::json::Marshal(a) == base::json::Marshal(b);
}

// Log lines print tunnel configurations without their private key.
template <class T>
T withoutKey(const T& r) {
  // The key is cleared in a copy because callers go on to store or send the original, which still
  // needs it.
  T copy = r;
  copy.WireguardPrivateKey.clear();
  return copy;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal takes no end for b and would read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, and a plain char may be
           // negative, hence the cast.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The violated flag and its reason; an unknown level imposes nothing.
std::pair<bool, std::string> trustLevelCondition(const std::string& level, int32_t score) {
  auto threshold = model::TrustScoreFromLevel(level);
  if (!threshold) return {false, ""};
  // A score equal to the threshold passes: for a level whose threshold is 50, a score of 49
  // violates the condition and 50 does not.
  if (*threshold > score) return {true, "trust level condition"};
  return {false, ""};
}

// The part of a connector record whose change matters: everything the tunnel task, the
// connector name look-ups and the address translation read of it.
bool sameEssentials(const model::SatelliteTunnelConfig& a, const model::SatelliteTunnelConfig& b) {
  using base::json::Marshal;
  // A record that differs only in a field missing from this list counts as unchanged, so
  // processSatelliteTunnelConfig neither stores nor sends it. A field that a reader of these
  // records starts to use has to be added here.
  return a.ID == b.ID && a.OrgID == b.OrgID && a.Name == b.Name &&
         a.TunnelIPAddress == b.TunnelIPAddress && a.Keepalive == b.Keepalive &&
         a.WireguardPublicKey == b.WireguardPublicKey &&
         a.WireguardPrivateKey == b.WireguardPrivateKey && a.CIDRs == b.CIDRs &&
         a.Domains == b.Domains && a.NATIndex == b.NATIndex && a.GreIPAddress == b.GreIPAddress &&
         Marshal(a.AccessTiers) == Marshal(b.AccessTiers) && a.Spec == b.Spec;
}

}  // namespace

// tunnels_ and devices_ are built from options_, not from the moved-from parameter. Members are
// initialised in the order of their declaration, so options_ has to stay declared before both.
TunnelAccess::TunnelAccess(model::LiveStores& stores, TunnelAccessOptions options)
    : stores_(stores),
      options_(std::move(options)),
      tunnels_(options_.site_name, options_.cluster_name,
               TierStores{stores.AccessTiers, stores.AccessTierGroups,
                          stores.AccessTierGroupMemberships}),
      devices_(options_.now_ns) {}

// --- the tunnel provider's questions ----------------------------------------------------------

std::optional<model::AccessTierInfo> TunnelAccess::GetAccessTierInfo(const std::string& id) const {
  auto tier = stores_.AccessTiers.Get(id);
  if (!tier) return std::nullopt;
  return *tier;
}

std::optional<std::set<std::string>> TunnelAccess::GetConnectorsByServiceTunnelID(
    const std::string& id) const {
  return tunnels_.ConnectorsOfID(id);
}

std::optional<std::set<std::string>> TunnelAccess::GetServiceTunnelIDsByConnector(
    const std::string& connector) const {
  return tunnels_.ServiceTunnelIDsByConnector(connector);
}

// --- sends ------------------------------------------------------------------------------------

base::Task<void> TunnelAccess::SendDeletion(model::TunnelDeletion d) {
  // Without a task the deletion is logged and dropped; nothing here keeps it for a later attempt.
  if (!task_) {
    log::Info("service tunnel: no tunnel task, deletion {} {} not sent", d.Type, d.ID);
    co_return;
  }
  co_await task_->SendDeletion(std::move(d));
}

// Braced temporaries and copies stay out of co_await expressions (see base/blocking.h): a
// coroutine's by-value argument is always a named local moved in.
base::Task<void> TunnelAccess::sendDeletion(const char* type, const std::string& id) {
  model::TunnelDeletion d{type, id};
  co_await SendDeletion(std::move(d));
}

base::Task<void> TunnelAccess::sendPeer(const DeviceRecord& device) {
  if (!task_) co_return;
  std::vector<DeviceRecord> list{device};
  co_await task_->SendEnduserDevices(std::move(list));
}

base::Task<void> TunnelAccess::sendPeers(std::vector<DeviceRecord> devices) {
  // The list may well be empty, since an evaluation pass calls this even when it admitted no
  // device.
  if (!task_ || devices.empty()) co_return;
  co_await task_->SendEnduserDevices(std::move(devices));
}

base::Task<void> TunnelAccess::sendDeviceDeletions(const std::vector<std::string>& ids) {
  // Tested before the task, so that a pass without removals writes no log line about unsent
  // deletions.
  if (ids.empty()) co_return;
  if (!task_) {
    log::Info("service tunnel: no tunnel task, {} device deletions not sent", ids.size());
    co_return;
  }
  std::vector<model::TunnelDeletion> list;
  list.reserve(ids.size());
  for (const auto& id : ids) {
    model::TunnelDeletion d;
    d.Type = "EnduserDevice";
    d.ID = id;
    list.push_back(std::move(d));
  }
  co_await task_->SendDeletions(std::move(list));
}

// The flag is the policy's answer, not whether the device was let in. A device admitted under an
// attachment that does not enforce is still reported as unauthorized.
base::Task<void> TunnelAccess::sendEvent(const model::ServiceAccessInfo& record, bool authorized) {
  if (!events_) co_return;
  ServiceTunnelEvent event{record, authorized ? kAuthorized : kUnauthorized};
  co_await events_->Send(std::move(event));
}

base::Task<void> TunnelAccess::feed(base::Queue<std::string>* queue, const std::string& value) {
  if (!queue) co_return;
  // The queue gets its own copy because the log line below still reads the value after the send.
  // The caller must therefore keep the referenced string alive until this coroutine ends.
  std::string copy = value;
  if (!co_await queue->Send(std::move(copy))) {
    log::Debug("service tunnel: logger has ended, {} not handed over", value);
  }
}

// --- the decision -----------------------------------------------------------------------------

AttachmentPtr TunnelAccess::attachmentOf(const std::string& tunnel_id) const {
  // Several attachments may name the same tunnel, and one has to decide. The earliest pair in
  // attach_order_ whose policy is still attached wins. With attachments a1 for P1 and a2 for P2
  // and the recorded order P2, P1, a2 decides; with nothing recorded for the tunnel, a1 does, as
  // the lowest ID.
  std::vector<AttachmentPtr> found;
  for (auto& a : attachments_.GetAll()) {
    if (a->ServiceTunnelID == tunnel_id) found.push_back(std::move(a));
  }
  if (found.empty()) return nullptr;
  // Sorting makes the result independent of the order in which GetAll lists the records, both for
  // the fallback and for two attachments of the same policy.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
  std::lock_guard lock(order_mu_);
  for (const auto& [tunnel, policy] : attach_order_) {
    if (tunnel != tunnel_id) continue;
    for (const auto& a : found) {
      if (a->PolicyID == policy) return a;
    }
  }
  return found.front();
}

// Parsed documents are cached by policy ID, so a pass over many devices parses a policy once
// rather than once per device. A failed parse is not cached and is tried again on the next call.
base::Result<std::shared_ptr<const model::policy::Object>> TunnelAccess::policyDocument(
    const std::shared_ptr<const model::SecurityPoliciesInfo>& policy) const {
  {
    std::lock_guard lock(doc_mu_);
    // The entry counts only if it was parsed from this very record, compared by pointer. The entry
    // shares ownership of its record, so a newer record cannot turn up at the same address and be
    // mistaken for it.
    if (auto it = docs_.find(policy->PolicyID); it != docs_.end() && it->second.first == policy) {
      return it->second.second;
    }
  }
  // Parsing runs without the lock, so other evaluations need not wait for it. Two callers may then
  // parse the same record at once; their documents are equal and the later one stays in the cache.
  auto doc = std::make_shared<model::policy::Object>();
  if (auto st = base::json::Unmarshal(policy->PolicySpec, *doc); !st) {
    return std::unexpected(st.error());
  }
  std::lock_guard lock(doc_mu_);
  // Overwriting the entry drops the document of the previous record, so the cache holds at most
  // one document per policy ID.
  docs_[policy->PolicyID] = {policy, doc};
  return doc;
}

namespace {

// Two flags are kept so that the access record can tell a refusal for missing roles from one for a
// low score.
struct AccessMatch {
  bool authorized = false;
  // Some block's roles matched, whatever its trust level condition said.
  bool roles_matched = false;
};

// The first access block whose roles the device has and whose trust level condition its score
// meets authorizes it.
AccessMatch matchAccess(const model::policy::Object& doc,
                        const model::EnduserDeviceTunnelConfigInfo& c, int32_t score, bool debug) {
  AccessMatch match;
  for (const auto& block : doc.Spec.Access) {
    // The wildcard is tested before the device's roles, so a block with ANY, in whatever case,
    // also matches a device that has no roles.
    const bool any = std::any_of(block.Roles.begin(), block.Roles.end(),
                                 [](const auto& r) { return equalsIgnoringCase(r, "ANY"); });
    if (any) {
      log::Debug("role matched: wildcard ANY");
    } else if (base::SliceStrInSlice(c.Roles, block.Roles)) {
      if (debug) {
        log::Debug("role matched: enduser device roles {}, policy access roles {}",
                   base::GoList(c.Roles), base::GoList(block.Roles));
      }
    } else {
      if (debug) {
        log::Debug("no role match: enduser device roles {}, policy access roles {}",
                   base::GoList(c.Roles), base::GoList(block.Roles));
      }
      continue;
    }
    // Set before the trust level is looked at, and never reset, so that a later block without
    // matching roles does not hide that an earlier one matched.
    match.roles_matched = true;
    const std::string& level = block.Rules.Conditions.TrustLevel;
    if (!level.empty()) {
      auto [violated, reason] = trustLevelCondition(level, score);
      if (violated) {
        log::Debug("trust level condition violated: reason not allowed={}, condition={}", reason,
                   level);
        // A violated condition rules out this block only. Say block 1 wants role Eng and a
        // threshold of 80, and block 2 takes ANY without a level: an Eng device with score 50
        // fails the first and is authorized by the second.
        continue;
      }
      log::Debug("authorized: satisfied trust level condition");
    } else {
      log::Debug("authorized: no trust level condition");
    }
    match.authorized = true;
    break;
  }
  return match;
}

}  // namespace

// Sends nothing and touches no accepted flag; it only fills the result, which callers then act on.
// The other fields count as a decision only when the status is good. The trust score is the
// exception: it is set as soon as the tunnel, attachment and policy are found, and its presence
// tells callers to place the device in the L4 store.
Evaluation TunnelAccess::Evaluate(const model::EnduserDeviceTunnelConfigInfo* config) const {
  Evaluation out;
  if (!config) {
    out.status = base::Fail("nil enduser device tunnel config");
    return out;
  }
  const auto& c = *config;
  const std::string& tunnel_id = c.ServiceTunnelID;
  if (tunnel_id.empty()) {
    out.status = base::Failf("no service tunnel ID for enduser device tunnel config {}", c.ID);
    return out;
  }
  // The debug lines print whole records: made only when they are written, they cost a pass
  // over thousands of devices nothing.
  const bool debug = log::Global().Enabled(log::Level::kDebug);
  log::Debug("evaluating policy for service tunnel ID {}", tunnel_id);
  auto policy = attachedPolicy(tunnel_id, debug, out);
  if (!policy) return out;
  auto [trust, score] = trustPicture(c, debug);
  // Filled in before the document is parsed, so a device is still placed in the L4 store when the
  // policy text cannot be read, even though the status then reports a failure.
  out.trust_score = score;
  auto doc = policyDocument(policy);
  if (!doc) {
    out.status = std::unexpected(doc.error());
    return out;
  }
  const AccessMatch match = matchAccess(**doc, c, score, debug);
  out.authorized = match.authorized;
  out.record =
      accessRecord(c, *policy, std::move(trust), match.roles_matched, out.authorized, out.enforced);
  return out;
}

// The policy of the tunnel's deciding attachment, with whether that attachment enforces it; none
// (and the reason in `out.status`) when the tunnel is inactive or has no policy.
model::RecordPtr<model::SecurityPoliciesInfo> TunnelAccess::attachedPolicy(
    const std::string& tunnel_id, bool debug, Evaluation& out) const {
  // An inactive tunnel ends the evaluation with a failed status, not with a refusal. Taking its
  // devices out is left to the handlers, which call refuseDevices or send the deletion themselves.
  if (!tunnels_.IsActive(tunnel_id)) {
    out.status = base::Failf("service tunnel {} is not active", tunnel_id);
    return nullptr;
  }
  auto attachment = attachmentOf(tunnel_id);
  if (!attachment) {
    out.status = base::Failf("service tunnel {} has no policy attachment", tunnel_id);
    return nullptr;
  }
  if (debug) log::Debug("policy attachment {}", PlusV(*attachment));
  // An attachment that is not enabled still decides and is still evaluated, but permissively:
  // callers admit the device whatever the policy answers.
  out.enforced = attachment->Enabled;
  auto policy = stores_.Policies.Get(attachment->PolicyID);
  if (!policy) {
    out.status = base::Failf("policy {} does not exist", attachment->PolicyID);
    return nullptr;
  }
  if (debug) log::Debug("policy details: {}", PlusV(*policy));
  return policy;
}

// The trust picture of the user and the device, and the lowest of their scores.
std::pair<std::shared_ptr<model::AccessTrustScoreInfo>, int32_t> TunnelAccess::trustPicture(
    const model::EnduserDeviceTunnelConfigInfo& c, bool debug) const {
  // The external and application scores start at 100 and are only reported. They do not enter the
  // list from which the lowest score is taken, so an absent external score does not change the
  // result.
  auto trust = std::make_shared<model::AccessTrustScoreInfo>();
  trust->ExtTS = 100;
  trust->App = c.ServiceTunnelID;
  trust->AppTS = 100;
  trust->AppTimestamp = nowNs();
  std::vector<int32_t> scores;
  if (auto user = stores_.TrustScores.Get(c.Email)) {
    trust->EndUser = c.Email;
    for (const auto& s : *user) {
      if (debug) log::Debug("user trustscore: {}", PlusV(*s));
      // Each score filed under the user counts toward the minimum whatever its type, while only
      // the EndUser type fills the user's fields of the picture. The device loop below works
      // alike.
      scores.push_back(s->Score);
      if (s->TrustType == "EndUser") {
        trust->EndUserTS = s->Score;
        trust->EndUserTimestamp = s->LastUpdatedAt;
      }
    }
  }
  if (debug) log::Debug("after trust scores populate enduser {}", PlusV(*trust));
  if (auto device = stores_.TrustScores.Get(c.SerialNumber)) {
    trust->Device = c.SerialNumber;
    for (const auto& s : *device) {
      if (debug) log::Debug("device trustscore: {}", PlusV(*s));
      scores.push_back(s->Score);
      if (s->TrustType == "Device") {
        trust->DeviceTS = s->Score;
        trust->DeviceTimestamp = s->LastUpdatedAt;
      } else if (s->TrustType == "External") {
        trust->ExtTS = s->Score;
        trust->ExtSource = s->ExtSource;
        trust->ExtReason = s->Reason;
      }
    }
  }
  if (debug) log::Debug("after trust scores populate device {}", PlusV(*trust));
  // User 80, device 60 and external 40 give 40. A device without a single score gets 0, which
  // violates every level whose threshold is above 0 but still passes a block that sets no level.
  const int32_t score = scores.empty() ? 0 : *std::min_element(scores.begin(), scores.end());
  if (debug) log::Debug("final trustscore: {}, trustscores {}", score, base::GoList(scores));
  return {std::move(trust), score};
}

// The access record the decision's event and log line carry.
model::ServiceAccessInfo TunnelAccess::accessRecord(
    const model::EnduserDeviceTunnelConfigInfo& c, const model::SecurityPoliciesInfo& policy,
    std::shared_ptr<model::AccessTrustScoreInfo> trust, bool roles_matched, bool authorized,
    bool enforced) const {
  // Built for refusals as well as admissions, since both are reported as events.
  model::ServiceAccessInfo r;
  const std::string& tunnel_id = c.ServiceTunnelID;
  r.SourceData.IPAddr = c.TunnelIPAddress;
  r.DestData.ServiceID = tunnel_id;
  if (auto tunnel = tunnels_.Get(tunnel_id)) {
    // The friendly name stands in for an empty name. If the tunnel is no longer held, the service
    // name stays empty and the ID alone identifies it.
    r.DestData.ServiceName = tunnel->Name.empty() ? tunnel->FriendlyName : tunnel->Name;
  }
  r.Roles = c.RolesInfo;
  r.Policy = {policy.PolicyName, policy.PolicyVersion, policy.PolicyID};
  r.AccessLevel = "connection";
  r.UserDevice = std::make_shared<model::UserDeviceInfo>();
  r.UserDevice->Email = {c.Email};
  r.UserDevice->SerialNumber = c.SerialNumber;
  r.AccessTrustScoreInfo = std::move(trust);
  r.AuthMessage = authorized      ? "Authorized"
                  : roles_matched ? "trust level condition"
                                  : "Unauthorized: no matching roles";
  // The prefix is put before the policy's own answer, so a low score under an attachment that does
  // not enforce reads "Permissive: trust level condition", and a passing one "Permissive:
  // Authorized".
  if (!enforced) r.AuthMessage = "Permissive: " + r.AuthMessage;
  r.Enforced = enforced;
  return r;
}

base::Task<Evaluation> TunnelAccess::ServiceTunnelPolicyEvaluation(const DeviceRecord& config,
                                                                   Store* store) {
  Evaluation out = Evaluate(config.get());
  // Placement depends on there being a score, not on the device being authorized. It also guards
  // the dereference in the error line, because a null record never gets a score.
  if (store && out.trust_score) {
    const int32_t score = *out.trust_score;
    // The lambda refers to this coroutine's parameters and locals, which live in its frame and
    // stay valid while it waits for the result. A failure is logged and leaves the decision as it
    // is.
    auto st = co_await base::Blocking([&] { return store->AddEnduserDevice(config, score); });
    if (!st) {
      log::Error(
          "failed to add enduser device tunnel config to L4 policy layer, err={}, eudtc={}, "
          "final trustscore={}",
          st.error(), PlusV(*config), score);
    }
  }
  co_return out;
}

base::Task<void> TunnelAccess::placeDevices(std::vector<DevicePlacement> placements) {
  if (!store_ || placements.empty()) co_return;
  // With a batch of 1000, 2500 placements go out as 1000, 1000 and 500. The lower bound of 1
  // matters: a batch of 0 would never advance the loop below.
  const size_t batch = std::max<size_t>(1, options_.placement_batch);
  for (size_t i = 0; i < placements.size(); i += batch) {
    std::vector<DevicePlacement> part(placements.begin() + i,
                                      placements.begin() + std::min(placements.size(), i + batch));
    Store* store = store_;
    auto st = co_await base::Blocking([&] { return store->AddEnduserDevices(std::move(part)); });
    // A failed batch does not stop the ones after it.
    if (!st) {
      log::Error("failed to add enduser device tunnel configs to L4 policy layer, err={}",
                 st.error());
    }
  }
}

// Works in phases: decide on every device, place them in the L4 store, update the flags and push
// the differences, then write logs and events. configs and decided run in parallel, so index i
// means the same device in all of them.
base::Task<void> TunnelAccess::RedoServiceTunnelPolicyEvaluation(
    std::vector<DeviceRecord> configs) {
  log::Info("service tunnel: policy evaluation: number of enduser device tunnel configs = {}",
            configs.size());
  const bool debug = log::Global().Enabled(log::Level::kDebug);
  std::vector<Evaluation> decided;
  decided.reserve(configs.size());
  std::vector<DevicePlacement> placements;
  for (const auto& c : configs) {
    if (debug) {
      log::Debug("service tunnel: policy evaluation: enduser device tunnel config = {}",
                 c ? PlusV(*c) : std::string("<nil>"));
    }
    // A null record yields a failed status, and both loops below test the status before they
    // dereference the record.
    decided.push_back(Evaluate(c.get()));
    if (decided.back().trust_score) placements.push_back({c, *decided.back().trust_score});
  }
  // Awaited before any peer is pushed, so the L4 store has been offered the devices by the time
  // the tunnel task hears of them.
  co_await placeDevices(std::move(placements));

  // The tunnel task gets every change of the pass at once: one peer push for the added
  // devices, one for the removed. The changes are told (log lines, access events) once the task
  // has them: with thousands of devices the telling takes longer than the deciding, and wg0
  // need not wait for it.
  std::vector<DeviceRecord> added;
  std::vector<std::string> removed;
  // Indexes are appended in ascending order, which lets the last loop walk this list with a single
  // iterator.
  std::vector<size_t> changed;
  for (size_t i = 0; i < configs.size(); ++i) {
    const auto& c = configs[i];
    const Evaluation& e = decided[i];
    // A failed evaluation is no refusal: the device keeps the flag and the peer state it had.
    if (!e.status) continue;
    // The flag is read anew for each entry. When a device is listed twice, as an External score
    // can cause, the first entry has already changed the flag and the second finds nothing to do.
    const bool accepted = devices_.IsAcceptedPeer(c->ID);
    if (accepted && !e.authorized && e.enforced) {
      devices_.SetIsAcceptedPeer(c->ID, false);
      removed.push_back(c->ID);
      // Only an enforced refusal removes a peer, and either an authorization or a lack of
      // enforcement adds one. The remaining cases, such as an accepted device that is authorized
      // again, change nothing and send nothing.
      changed.push_back(i);
    } else if (!accepted && (e.authorized || !e.enforced)) {
      devices_.SetIsAcceptedPeer(c->ID, true);
      added.push_back(c);
      changed.push_back(i);
    }
  }
  co_await sendDeviceDeletions(removed);
  co_await sendPeers(std::move(added));

  auto next = changed.begin();
  for (size_t i = 0; i < configs.size(); ++i) {
    const auto& c = configs[i];
    const Evaluation& e = decided[i];
    if (!e.status) {
      log::Warn("{}", e.status.error());
      continue;
    }
    if (debug) {
      log::Debug(
          "service tunnel: policy evaluation: authorized={}, enforced={}, enduser device "
          "tunnel config = {}",
          e.authorized, e.enforced, PlusV(*c));
    }
    // With changed holding 2 and 5, indexes 0 and 1 are skipped, 2 is told and moves the iterator
    // on to 5. Failed entries were never put in the list, so skipping them above cannot leave the
    // iterator behind.
    if (next == changed.end() || *next != i) continue;
    ++next;
    // Whether it came or went follows from the decision: a device changes only one way.
    if (!e.authorized && e.enforced) {
      log::Info("removing from service tunnel: {}", PlusV(*c));
      co_await sendEvent(e.record, false);
    } else {
      log::Info("adding to service tunnel: {}", PlusV(*c));
      co_await sendEvent(e.record, e.authorized);
    }
  }
}

// --- trust scores -----------------------------------------------------------------------------

base::Task<base::Status> TunnelAccess::ProcessSecurityTrustScore(
    model::RecordPtr<model::TrustScoreInfo> score) {
  if (!score) co_return base::Fail("nil argument");
  log::Info("processing security trust score {}", model::secpolicy::detail::GoText(*score));
  (void)stores_.TrustScores.Add(score);
  // The score is already in the store here, as it must be, because Evaluate reads it from there
  // and not from this argument. A score of another type is kept but re-evaluates no device.
  std::vector<DeviceRecord> configs;
  if (score->TrustType == "EndUser") {
    configs = devices_.GetByEmail(score->TrustID);
  } else if (score->TrustType == "Device") {
    configs = devices_.GetBySerialNumber(score->TrustID);
  } else if (score->TrustType == "External") {
    // An External score may be filed under a serial number or an e-mail address, so both look-ups
    // are made. A device found by both appears twice in the list, which the re-evaluation copes
    // with.
    configs = devices_.GetBySerialNumber(score->TrustID);
    auto by_email = devices_.GetByEmail(score->TrustID);
    configs.insert(configs.end(), by_email.begin(), by_email.end());
  } else {
    co_return base::Status{};
  }
  co_await RedoServiceTunnelPolicyEvaluation(std::move(configs));
  co_return base::Status{};
}

base::Task<void> TunnelAccess::EndTransactionTrustScoreMap(
    model::RecordList<model::TrustScoreInfo> scores) {
  // Scores that are held but absent from the list stay in force; nothing is removed here. One
  // failing score does not stop the rest.
  for (auto& s : scores) {
    auto score = s;
    if (auto st = co_await ProcessSecurityTrustScore(std::move(score)); !st) {
      log::Error("failed to process security trust score: {}", st.error());
    }
  }
}

// --- device records ---------------------------------------------------------------------------

base::Task<void> TunnelAccess::processEnduserDeviceTunnelConfig(
    model::RecordPtr<model::EnduserDeviceTunnelConfigInfo> config) {
  if (!config) co_return;
  const auto& c = *config;
  log::Info("service tunnel: processing enduser device tunnel config {}",
            base::SharpV("&common.EnduserDeviceTunnelConfigInfo", c));
  // Both times are in nanoseconds. A record that expires at exactly the current time is still
  // taken, while an expiration time of zero counts as expired.
  if (c.ExpirationTime < nowNs()) {
    log::Info("service tunnel: ignoring expired enduser device tunnel config, ID={}", c.ID);
    co_return;
  }
  // These two fields are the keys under which trust scores are found and by which a new score
  // finds its devices, so a record without them could not be judged properly.
  if (c.Email.empty() || c.SerialNumber.empty()) {
    log::Warn(
        "service tunnel: refusing enduser device tunnel config {} without e-mail or serial "
        "number",
        c.ID);
    co_return;
  }
  if (auto stored = devices_.Get(c.ID)) {
    auto a = *stored;
    auto b = c;
    // RolesInfo is left out of the comparison because matching uses Roles; RolesInfo is only
    // copied into the access record. A change in it alone therefore causes no new evaluation.
    a.RolesInfo.clear();
    b.RolesInfo.clear();
    if (sameRecord(a, b)) {
      log::Info("service tunnel: no change");
      co_return;
    }
  }
  // Stored before the tunnel is checked, so that a device of an inactive tunnel is found and
  // evaluated once that tunnel becomes active.
  devices_.Insert(config);
  if (!tunnels_.IsActive(c.ServiceTunnelID)) {
    log::Info("not activating enduser device tunnel config {}, service tunnel ID {} is not active",
              c.ID, c.ServiceTunnelID);
    // The deletion is sent only for a device that had been let in, since the tunnel task was not
    // given the others as peers.
    if (devices_.IsAcceptedPeer(c.ID)) {
      devices_.SetIsAcceptedPeer(c.ID, false);
      co_await sendDeletion("EnduserDevice", c.ID);
    }
    co_return;
  }
  Evaluation e = co_await ServiceTunnelPolicyEvaluation(config, store_);
  if (!e.status) {
    log::Warn(
        "not activating enduser device tunnel config {} for active service tunnel {}, policy "
        "evaluation unsuccessful: {}",
        c.ID, c.ServiceTunnelID, e.status.error());
    co_return;
  }
  co_await sendEvent(e.record, e.authorized);
  // The peer is sent even if the device was accepted already. Reaching this point means the record
  // is new or has changed, so the tunnel task may need its new contents, whereas a re-evaluation
  // sends only changes of the flag.
  if (e.authorized || !e.enforced) {
    devices_.SetIsAcceptedPeer(c.ID, true);
    co_await sendPeer(config);
    log::Info("service tunnel: wrote client config to tunnel channel: {}", PlusV(c));
    co_return;
  }
  log::Warn(
      "service tunnel: enduser device is not authorized for service tunnel: enduser device "
      "config {}",
      PlusV(c));
  devices_.SetIsAcceptedPeer(c.ID, false);
  co_await sendDeletion("EnduserDevice", c.ID);
}

base::Task<void> TunnelAccess::DeleteEnduserDeviceConfig(const std::string& id) {
  // The tunnel task and the L4 store are told of the deletion whether or not the ID was held here.
  devices_.Delete(id);
  co_await sendDeletion("EnduserDevice", id);
  if (store_) {
    Store* store = store_;
    auto st = co_await base::Blocking([&] { return store->DeleteEnduserDevice(id); });
    if (!st)
      log::Error("failed to delete enduser device {} from the L4 policy layer: {}", id, st.error());
  }
}

// --- service tunnels --------------------------------------------------------------------------

base::Task<void> TunnelAccess::serviceTunnelConnectorAddDel(const std::string& tunnel_id,
                                                            bool add) {
  // The connectors are worked out from the held tunnel record, so a removal has to come here
  // before the tunnel is deleted from tunnels_.
  auto tunnel = tunnels_.Get(tunnel_id);
  if (!tunnel) {
    log::Error(
        "skip connector rules configuration, configuration not found for service tunnel ID:{}, "
        "add/delete:{}",
        tunnel_id, add);
    co_return;
  }
  auto connectors = tunnels_.ConnectorsOf(*tunnel);
  if (connectors.empty()) {
    log::Info(
        "no connectors in service tunnel configuration skip connector rules, service tunnel "
        "ID:{}, add:{}",
        tunnel_id, add);
    co_return;
  }
  // The store supplies the integer that the rules are made with. Without a store, or before the
  // store knows the tunnel, no rule is added or deleted.
  auto [alias, ok] = store_ ? store_->GetTunnelInteger(tunnel_id) : std::pair<int, bool>{0, false};
  if (!ok) {
    log::Error(
        "service tunnel is yet to be configured skip connector rules, service tunnel ID:{}, "
        "add:{}",
        tunnel_id, add);
    co_return;
  }
  if (!task_) co_return;
  if (!add) {
    co_await task_->DelSTunnelConnectorRules(tunnel_id, alias);
    co_return;
  }
  if (auto st = co_await task_->AddSTunnelConnectorRules(tunnel_id, alias, connectors); !st) {
    log::Error(
        "connector mangle table rule updation not successful for service tunnel ID:{}, "
        "add:{}",
        tunnel_id, add);
  }
}

// The second argument is the connector set from before the new record was inserted, and is
// empty-handed (no value) for a tunnel not held until then. Such a tunnel never counts as
// unchanged.
base::Task<void> TunnelAccess::serviceTunnelConnectorEvaluation(
    const model::ServiceTunnelInfo& tunnel, const std::optional<std::set<std::string>>& before) {
  auto now = tunnels_.ConnectorsOf(tunnel);
  auto [alias, ok] = store_ ? store_->GetTunnelInteger(tunnel.ID) : std::pair<int, bool>{0, false};
  // Nothing is lost by leaving here: a newly made policy attachment later calls
  // serviceTunnelConnectorAddDel, which adds the rules from the record held by then.
  if (!ok) {
    log::Info("service tunnel is yet to be configured skip connector rules, service tunnel ID:{}",
              tunnel.ID);
    co_return;
  }
  if (before && *before == now) {
    log::Info("service tunnel with same connectors list, service tunnel info: {}", PlusV(tunnel));
    co_return;
  }
  if (!task_) co_return;
  // The deletion takes no connector list, so a change replaces the tunnel's rules as a whole.
  // Going from {a, b} to {b, c} deletes the tunnel's rules and then adds those for b and c; going
  // to an empty set only deletes.
  if (before && !before->empty()) co_await task_->DelSTunnelConnectorRules(tunnel.ID, alias);
  if (!now.empty()) (void)co_await task_->AddSTunnelConnectorRules(tunnel.ID, alias, now);
}

// Clears the accepted flags but keeps the device records, so that a later evaluation can let the
// same devices in again. Devices that were not accepted are passed over, and the deletions go out
// as one list.
base::Task<void> TunnelAccess::refuseDevices(const std::string& tunnel_id, bool log_each) {
  std::vector<std::string> removed;
  for (const auto& d : devices_.GetByServiceTunnelID(tunnel_id)) {
    if (!devices_.IsAcceptedPeer(d->ID)) continue;
    devices_.SetIsAcceptedPeer(d->ID, false);
    removed.push_back(d->ID);
    if (log_each) {
      log::Info(
          "removing enduser-device as peer, service tunnel {}, enduser-device tunnel config {}",
          tunnel_id, PlusV(*d));
    }
  }
  co_await sendDeviceDeletions(removed);
}

base::Task<void> TunnelAccess::processServiceTunnelType(
    model::RecordPtr<model::ServiceTunnelInfo> tunnel) {
  if (!tunnel) co_return;
  const auto& t = *tunnel;
  // Read before the insertion below, which replaces the record the old connectors come from.
  auto before = tunnels_.ConnectorsOfID(t.ID);
  if (!before) log::Info("new service tunnel configuration, service tunnel ID:{}", t.ID);
  if (!t.Spec.Spec.PeerAccessTiers.empty()) {
    log::Info("st.Spec.PeerAccessTiers[0].AccessTierGroup: {}",
              t.Spec.Spec.PeerAccessTiers[0].AccessTierGroup);
  }
  log::Info("inserting service tunnel info {}", PlusV(t));
  tunnels_.Insert(tunnel);
  co_await serviceTunnelConnectorEvaluation(t, before);
  // An active tunnel has its devices judged again, since the new record may have just activated
  // it. For an inactive one Evaluate would only fail and change nothing, so its peers are taken
  // out directly.
  if (tunnels_.IsActive(t.ID)) {
    auto configs = devices_.GetByServiceTunnelID(t.ID);
    co_await RedoServiceTunnelPolicyEvaluation(std::move(configs));
  } else {
    co_await refuseDevices(t.ID, true);
  }
}

base::Task<void> TunnelAccess::withdrawServiceTunnel(const std::string& id) {
  // Must precede the deletion of the tunnel: the connector rules can be found only while its
  // record is still held.
  co_await serviceTunnelConnectorAddDel(id, false);
  tunnels_.Delete(id);
  co_await refuseDevices(id, true);
}

base::Task<void> TunnelAccess::DeleteServiceTunnel(const std::string& id) {
  co_await withdrawServiceTunnel(id);
}

// Brings the held tunnels in line with the list: those absent from it are withdrawn first, then
// new and newer ones are processed.
base::Task<void> TunnelAccess::EndTransactionServiceTunnelMap(
    model::RecordList<model::ServiceTunnelInfo> tunnels) {
  std::map<std::string, model::RecordPtr<model::ServiceTunnelInfo>> carried;
  for (const auto& t : tunnels) {
    if (t) carried[t->ID] = t;
  }
  for (const auto& held : tunnels_.GetAll()) {
    if (carried.contains(held->ID)) continue;
    // The loop variable keeps the record alive, and with it the ID passed by reference, while the
    // withdrawal deletes it from tunnels_.
    co_await withdrawServiceTunnel(held->ID);
  }
  // A newer version replaces the held one in place, so that its connector rules and devices
  // follow the change instead of going and coming back.
  for (const auto& t : tunnels) {
    if (!t) continue;
    auto held = tunnels_.Get(t->ID);
    // Only a strictly newer record is processed. With a held UpdatedAt of 5, an arriving 5 is
    // skipped and a 6 replaces it.
    if (held && held->UpdatedAt >= t->UpdatedAt) continue;
    auto record = t;
    co_await processServiceTunnelType(std::move(record));
  }
}

// --- policy attachments -----------------------------------------------------------------------

base::Task<void> TunnelAccess::processServiceTunnelPolicyAttachmentType(
    model::RecordPtr<model::servicetunnel::PolicyAttachmentInfo> attachment) {
  if (!attachment) co_return;
  const auto& a = *attachment;
  if (store_) {
    // The store is given a policy it does not know before the attachment that refers to it. If
    // that fails, the error is logged and the attachment is processed all the same.
    if (auto [version, known] = store_->PolicyVersion(a.PolicyID); !known) {
      log::Info("policy is not inserted yet for service tunnel, policy ID={}", a.PolicyID);
      std::string policy_id = a.PolicyID;
      if (auto st = co_await store_->InsertPolicy(std::move(policy_id)); !st) {
        log::Error("failed to insert policy for service tunnel: policy ID={}, err={}", a.PolicyID,
                   st.error());
      }
    }
  }
  auto stored = attachments_.Get(a.ID);
  // Only a new ID, or a changed policy or tunnel, concerns the store and the connector rules. A
  // change of Enabled alone skips both, but still takes effect through the re-evaluation at the
  // end, which reads it from attachments_.
  const bool fresh =
      !stored || stored->PolicyID != a.PolicyID || stored->ServiceTunnelID != a.ServiceTunnelID;
  log::Info("inserting service tunnel policy attachment {}, new attach policy:{}", PlusV(a), fresh);
  attachments_.Insert(attachment);
  if (fresh) {
    if (store_) {
      Store* store = store_;
      auto st = co_await base::Blocking(
          [&] { return store->InsertPolicyAttachment(a.ServiceTunnelID, a.PolicyID); });
      if (!st) {
        log::Error("failed to insert L4 policy attachment, attachment={}, err={}", PlusV(a),
                   st.error());
      } else {
        // The pair is noted only after the store has accepted it, and only once, so its place in
        // the order is that of its first insertion. No co_await may come inside this scope,
        // because the mutex would stay locked while the coroutine is suspended.
        std::lock_guard lock(order_mu_);
        std::pair<std::string, std::string> key{a.ServiceTunnelID, a.PolicyID};
        if (std::find(attach_order_.begin(), attach_order_.end(), key) == attach_order_.end()) {
          attach_order_.push_back(std::move(key));
        }
      }
    }
    // Comes after the store's insertion because the connector rules need the tunnel's integer from
    // the store and are skipped without it.
    co_await serviceTunnelConnectorAddDel(a.ServiceTunnelID, true);
  }
  if (tunnels_.Get(a.ServiceTunnelID) && tunnels_.IsActive(a.ServiceTunnelID)) {
    auto configs = devices_.GetByServiceTunnelID(a.ServiceTunnelID);
    co_await RedoServiceTunnelPolicyEvaluation(std::move(configs));
  }
}

base::Task<void> TunnelAccess::removeAttachment(const model::servicetunnel::PolicyAttachmentInfo& a,
                                                std::string_view failure) {
  // The attachment stops deciding at once, whatever the store answers later. The reference must
  // stay valid after this deletion, so callers hold the record's pointer until the call returns.
  attachments_.Delete(a.ID);
  co_await serviceTunnelConnectorAddDel(a.ServiceTunnelID, false);
  if (!store_) co_return;
  Store* store = store_;
  auto st = co_await base::Blocking(
      [&] { return store->DeletePolicyAttachment(a.ServiceTunnelID, a.PolicyID); });
  if (!st) {
    log::Error("{}, attachment={}, err={}", failure, PlusV(a), st.error());
    co_return;
  }
  // Taken after the last co_await, so the mutex is not held across a suspension. When the store
  // fails, the pair stays in the order; attachmentOf ignores a pair whose policy is no longer
  // attached.
  std::lock_guard lock(order_mu_);
  std::erase(attach_order_, std::pair<std::string, std::string>{a.ServiceTunnelID, a.PolicyID});
}

base::Task<void> TunnelAccess::EndTransactionServiceTunnelPolicyAttachmentMap(
    model::RecordList<model::servicetunnel::PolicyAttachmentInfo> attachments) {
  std::map<std::string, AttachmentPtr> carried;
  for (const auto& a : attachments) {
    if (a) carried[a->ID] = a;
  }
  for (const auto& stored : attachments_.GetAll()) {
    auto it = carried.find(stored->ID);
    // An attachment is kept only if the list carries it with no later AttachedAt. Held at 10 and
    // arriving at 12, it is removed here and then processed below as a fresh one; arriving at 10,
    // it is kept here and skipped below.
    if (it != carried.end() && it->second->AttachedAt <= stored->AttachedAt) continue;
    co_await removeAttachment(*stored, "failed to delete service tunnel policy attachment");
  }
  for (const auto& a : attachments) {
    if (!a) continue;
    auto stored = attachments_.Get(a->ID);
    if (stored && stored->AttachedAt >= a->AttachedAt) continue;
    auto record = a;
    co_await processServiceTunnelPolicyAttachmentType(std::move(record));
  }
}

base::Task<void> TunnelAccess::DeleteServiceTunnelPolicyAttachment(
    const model::SecurityDeleteMessageInfo& order) {
  // An unknown ID ends the call. This pointer keeps the record alive past its removal, so its
  // tunnel ID can still be used to refuse the devices.
  auto stored = attachments_.Get(order.ServiceTunnelPolicyAttachmentID);
  if (!stored) co_return;
  co_await removeAttachment(*stored, "failed to delete policy attachment");
  co_await refuseDevices(stored->ServiceTunnelID, false);
}

// The policy must already be in stores_.Policies, because the re-evaluation reads it from there;
// the argument supplies only its ID and version.
base::Task<void> TunnelAccess::PolicyChanged(model::RecordPtr<model::SecurityPoliciesInfo> policy) {
  if (!policy) co_return;
  // A set, so that a tunnel with two attachments of this policy is evaluated once.
  std::set<std::string> tunnels;
  for (const auto& a : attachments_.GetAll()) {
    if (a->PolicyID == policy->PolicyID) tunnels.insert(a->ServiceTunnelID);
  }
  if (tunnels.empty()) co_return;
  if (store_) {
    auto [version, known] = store_->PolicyVersion(policy->PolicyID);
    // Only a store that holds another version is given the policy again. One that does not know it
    // is left alone here, since processing an attachment inserts an unknown policy.
    if (known && version != policy->PolicyVersion) {
      std::string policy_id = policy->PolicyID;
      if (auto st = co_await store_->InsertPolicy(std::move(policy_id)); !st) {
        log::Error("failed to insert policy for service tunnel: policy ID={}, err={}",
                   policy->PolicyID, st.error());
      }
    }
  }
  for (const auto& id : tunnels) {
    // The devices of an inactive tunnel are judged when a tunnel record makes it active.
    if (!tunnels_.IsActive(id)) continue;
    auto configs = devices_.GetByServiceTunnelID(id);
    co_await RedoServiceTunnelPolicyEvaluation(std::move(configs));
  }
}

// --- the access tier's own records ------------------------------------------------------------

bool TunnelAccess::isOwnAccessTier(const std::string& access_tier_id) const {
  // The tier is recognised by its name, found through its ID. Its record therefore has to be in
  // the store before the tunnel or satellite records that refer to it, which are otherwise
  // ignored.
  auto tier = stores_.AccessTiers.Get(access_tier_id);
  if (!tier) {
    log::Warn("service tunnel: access tier id {} does not exist", access_tier_id);
    return false;
  }
  if (tier->Name != options_.site_name) {
    log::Info("service tunnel: access tier name {} is not site name {}", tier->Name,
              options_.site_name);
    return false;
  }
  return true;
}

base::Task<void> TunnelAccess::processAccessTierTunnelConfig(
    model::RecordPtr<model::AccessTierTunnelInfo> config) {
  if (!config) {
    log::Info("service tunnel: config is nil");
    co_return;
  }
  const auto& c = *config;
  log::Info("service tunnel: processing access tier tunnel config {}",
            base::SharpV("&common.AccessTierTunnelInfo", withoutKey(c)));
  log::Info("service tunnel: processing access tier tunnel config for id {}", c.AccessTierID);
  if (!isOwnAccessTier(c.AccessTierID)) co_return;
  // Runs before the comparison below, so the port is configured even when the record turns out to
  // be unchanged.
  if (c.TunnelPeerType == "enduser_device") co_await ConfigureWebTunnel(c.UDPPortNumber);
  if (auto list = stores_.AccessTierTunnels.Get(c.ID)) {
    for (const auto& held : *list) {
      // One ID can be held for several access tiers, since a group gives its configuration to each
      // member, so only the entry of the same tier is compared.
      if (held->AccessTierID != c.AccessTierID) continue;
      auto a = *held;
      auto b = c;
      // The time is blanked on both copies, so a record that differs only in UpdatedAt counts as
      // unchanged and is neither stored nor sent again.
      a.UpdatedAt = 0;
      b.UpdatedAt = 0;
      if (sameRecord(a, b)) {
        log::Info(
            "service tunnel: received same access tier tunnel configuration, skip "
            "updating: ID={}",
            c.ID);
        co_return;
      }
    }
  }
  stores_.AccessTierTunnels.Insert(config);
  log::Info("service tunnel: writing server config to tunnel channel: {}", PlusV(withoutKey(c)));
  if (task_) {
    auto record = config;
    co_await task_->SendAccessTier(std::move(record));
  }
  co_await feed(loggers_.access_tier_tunnel_ip, c.TunnelIPAddress);
  co_await feed(loggers_.access_tier_id_ct, c.AccessTierID);
  co_await feed(loggers_.access_tier_id_dns, c.AccessTierID);
  co_await feed(loggers_.service_tunnel_at_ip, c.TunnelIPAddress);
}

base::Task<void> TunnelAccess::processAccessTierGroupConfig(
    model::RecordPtr<model::AccessTierGroupInfo> group) {
  // Groups with another peer type are not stored, so a membership that arrives for one stops at
  // the missing group.
  if (!group || group->TunnelConfig.TunnelPeerType != "enduser_device") co_return;
  stores_.AccessTierGroups.Insert(group);
}

base::Task<void> TunnelAccess::processAccessTierGroupMembership(
    model::RecordPtr<model::AccessTierGroupMembership> membership) {
  if (!membership) co_return;
  auto group = stores_.AccessTierGroups.Get(membership->ID);
  if (!group) {
    log::Info("GlobalAccesstierGroupInfoMap: does not have AT Group: {}", membership->ID);
    co_return;
  }
  // Needs the old membership, so it comes before the insertion below. Going from tiers {t1, t2} to
  // {t2, t3}, it deletes the group's tunnel entry for t1 only.
  if (auto held = stores_.AccessTierGroupMemberships.Get(membership->ID)) {
    for (const auto& tier : held->AccessTierIDs) {
      if (std::find(membership->AccessTierIDs.begin(), membership->AccessTierIDs.end(), tier) ==
          membership->AccessTierIDs.end()) {
        stores_.AccessTierTunnels.Delete(group->TunnelConfig.ID, tier);
      }
    }
  }
  stores_.AccessTierGroupMemberships.Insert(membership);
  for (const auto& tier : membership->AccessTierIDs) {
    auto config = std::make_shared<model::AccessTierTunnelInfo>();
    // Assigns only the base part, which all members of the group share; the tier's own ID is set
    // on the next line.
    static_cast<model::TunnelConfigInfo&>(*config) = group->TunnelConfig;
    config->AccessTierID = tier;
    log::Info("accesstier group tunnel config: processing access tier tunnel config for id {}",
              PlusV(withoutKey(*config)));
    // A configuration is made for each member, but processAccessTierTunnelConfig drops those that
    // are not for this access tier.
    co_await processAccessTierTunnelConfig(std::move(config));
  }
}

base::Task<void> TunnelAccess::processAccessTierGroupServiceInfo(
    model::RecordPtr<model::AccessTierGroupServiceInfoDetails> service) {
  if (!service) co_return;
  // The earlier entries go first, because the group may have lost tiers since they were made and
  // those would otherwise keep the service.
  stores_.AccessTierGroupServices.Delete(service->ServiceID);
  stores_.AccessTierServices.Delete(service->ServiceID);
  // Without a known membership no entry per tier is made, but the group's service is still stored
  // below.
  if (auto membership = stores_.AccessTierGroupMemberships.Get(service->AccessTierGroupID)) {
    for (const auto& tier : membership->AccessTierIDs) {
      log::Info("{}", tier);
      auto details = std::make_shared<model::AccessTierServiceInfoDetails>();
      details->AccessTierID = tier;
      details->ServiceID = service->ServiceID;
      details->ServiceType = service->ServiceType;
      details->OrgID = service->OrgID;
      details->CreatedAt = service->CreatedAt;
      log::Info("processing accesstier registered service mapping {}", PlusV(*details));
      stores_.AccessTierServices.Insert(std::move(details));
    }
  }
  stores_.AccessTierGroupServices.Insert(service);
}

base::Task<void> TunnelAccess::processSatelliteTunnelConfig(
    model::RecordPtr<model::SatelliteTunnelConfig> config) {
  if (!config) co_return;
  const auto& c = *config;
  // One matching tier is enough. A satellite that lists only other tiers is neither stored nor
  // sent.
  bool peers = false;
  for (const auto& tier : c.AccessTiers) {
    if (isOwnAccessTier(tier.AccessTierID)) {
      peers = true;
      break;
    }
  }
  if (!peers) {
    log::Info("service tunnel: this access tier does not peer with satellite {}", c.Name);
    co_return;
  }
  log::Info("service tunnel: processing satellite tunnel config {}",
            base::SharpV("&common.SatelliteTunnelConfig", withoutKey(c)));
  if (auto held = stores_.Satellites.Get(c.ID); held && sameEssentials(*held, c)) {
    log::Info("service tunnel: no change to satellite tunnel config {} {}", c.ID, c.Name);
    co_return;
  }
  stores_.Satellites.Insert(config);
  if (task_) {
    std::vector<SatellitePtr> list{config};
    co_await task_->SendSatellites(std::move(list));
  }
  log::Info("service tunnel: wrote satellite config to tunnel channel: {}", PlusV(withoutKey(c)));
}

base::Task<void> TunnelAccess::EndTransactionAccessTierTunnel(
    model::RecordList<model::AccessTierTunnelInfo> configs) {
  // Entries are identified by ID and tier together, so the same configuration can remain for one
  // tier and go for another.
  std::set<std::pair<std::string, std::string>> carried;
  for (const auto& c : configs) {
    if (c) carried.insert({c->ID, c->AccessTierID});
  }
  // Entries a group membership made count as carried: the transaction's memberships were
  // applied just before, and their entries are not in the transaction's own list.
  for (const auto& m : stores_.AccessTierGroupMemberships.GetAll()) {
    auto group = stores_.AccessTierGroups.Get(m->ID);
    if (!group) continue;
    for (const auto& tier : m->AccessTierIDs) carried.insert({group->TunnelConfig.ID, tier});
  }
  // Stale entries are removed before the arriving ones are processed. The deletion message carries
  // only the configuration's ID, while the store is given the tier as well.
  for (const auto& held : stores_.AccessTierTunnels.GetAll()) {
    if (carried.contains({held->ID, held->AccessTierID})) continue;
    stores_.AccessTierTunnels.Delete(held->ID, held->AccessTierID);
    co_await sendDeletion("AccessTierTunnel", held->ID);
  }
  // Null records need no check here, because processAccessTierTunnelConfig returns on them.
  for (auto& c : configs) {
    auto record = c;
    co_await processAccessTierTunnelConfig(std::move(record));
  }
}

base::Task<void> TunnelAccess::EndTransactionSatelliteTunnel(
    model::RecordList<model::SatelliteTunnelConfig> configs) {
  std::set<std::string> carried;
  for (const auto& c : configs) {
    if (c) carried.insert(c->ID);
  }
  // A satellite missing from the list is deleted and announced to the tunnel task. One that is
  // still listed stays, and sameEssentials then decides whether it has to be sent again.
  for (const auto& held : stores_.Satellites.GetAll()) {
    if (carried.contains(held->ID)) continue;
    stores_.Satellites.Delete(held->ID);
    co_await sendDeletion("Satellite", held->ID);
  }
  for (auto& c : configs) {
    auto record = c;
    co_await processSatelliteTunnelConfig(std::move(record));
  }
}

}  // namespace tollgate::tunnelpolicy
