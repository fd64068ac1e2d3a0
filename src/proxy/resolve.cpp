/*
 * Works out what a proxied connection may reach and what certificate its client must show.
 * PopulateServerConfigPolicyInfo looks up the destination in the store, waits for a late
 * configuration, and fills the candidate tables in ConnResolution. ChooseForClientHello then reads
 * those tables, and ResolveBasedOnNameOrAddress narrows them to one service and policy, so both
 * need the filling to have succeeded. FailCache and TrialCache are shared between connections and
 * locked, while ConnResolution is written here without a lock.
 */
#include "proxy/resolve.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/netutil.h"
#include "proxy/backend_name.h"
#include "proxy/ozkconn.h"

namespace tollgate::proxy {

namespace log = base::log;
using base::Task;

namespace {

constexpr auto kShortWait = std::chrono::milliseconds(199);
constexpr auto kLongWait = std::chrono::seconds(10);

// Renders a table as "map[k:v k:v]". The text also ends up in the "no policy ID found" error, and
// the maps' sorted keys keep it the same from run to run. Policy and extension pointers print as
// set or <nil>, since their contents have no short form.
template <class M>
std::string tableText(const M& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    if constexpr (std::is_same_v<typename M::mapped_type, ExtensionsPtr> ||
                  std::is_same_v<typename M::mapped_type, PolicyPtr>) {
      out += fmt::format("{}:{}", k, v ? "set" : "<nil>");
    } else {
      out += fmt::format("{}:{}", k, v);
    }
  }
  return out + "]";
}

bool listed(const model::policy::Object& policy, std::string_view host, bool tls) {
  const auto& list = tls ? policy.Spec.Exception.TLSSrcAddr : policy.Spec.Exception.SrcAddr;
  for (const auto& entry : list) {
    if (entry == host) return true;
    if (entry.contains('/') && base::IPMatchCIDR(host, entry)) return true;
  }
  return false;
}

// Reads a table without inserting the key, as operator[] would. A missing key and a stored default
// look the same in the result, so code that must tell them apart asks contains() instead.
template <class M>
auto valueOr(const M& m, const std::string& k, typename M::mapped_type dflt = {}) {
  auto it = m.find(k);
  return it == m.end() ? dflt : it->second;
}

}  // namespace

// The bound is raised to at least one: with zero, Add would evict the entry it had just filed.
FailCache::FailCache(SteadyClockFn now, std::chrono::nanoseconds ttl, size_t max_entries)
    : now_(std::move(now)), ttl_(ttl), max_(std::max<size_t>(max_entries, 1)) {}

// Drops filings from the front until the oldest one is current, unexpired and within both bounds.
// The caller must hold mu_ exclusively. A filing is current only if its time equals the one in
// keys_, so an old filing of a key that was filed again is dropped without touching the newer
// entry.
void FailCache::evictLocked(TimePoint now) {
  while (!order_.empty()) {
    auto& [filed, key] = order_.front();
    auto it = keys_.find(key);
    const bool current = it != keys_.end() && it->second == filed;
    // Filings of keys cleared since stay queued until they come up; the queue is kept within
    // twice the set's bound all the same.
    if (current && now - filed < ttl_ && keys_.size() <= max_ && order_.size() <= 2 * max_) {
      break;
    }
    // The key has to be erased before the pop, because filed and key refer into the front element.
    if (current) keys_.erase(it);
    order_.pop_front();
  }
  size_.store(keys_.size(), std::memory_order_relaxed);
}

// Filing a key again restarts its lifetime: the map takes the new time and the earlier filing
// turns stale in the queue. Eviction runs after the insert, so the set is back within its bound
// before the lock is released.
void FailCache::Add(const std::string& key) {
  const auto now = now_();
  std::unique_lock l(mu_);
  keys_[key] = now;
  order_.emplace_back(now, key);
  evictLocked(now);
}

void FailCache::Del(const std::string& key) {
  // Every configured connection clears its destination; almost always there is nothing to clear.
  if (size_.load(std::memory_order_relaxed) == 0) return;
  {
    std::shared_lock l(mu_);
    if (!keys_.contains(key)) return;
  }
  // The shared lock is given up before this one is taken, so the key may be gone by now; erasing
  // an absent key does nothing. The key's filing stays in the queue.
  std::unique_lock l(mu_);
  keys_.erase(key);
  size_.store(keys_.size(), std::memory_order_relaxed);
}

// An expired entry counts as absent but stays in the map, because a shared lock does not allow
// erasing it. The next Add sweeps it out, and until then Size still counts it.
bool FailCache::Get(const std::string& key) const {
  if (size_.load(std::memory_order_relaxed) == 0) return false;
  const auto now = now_();
  std::shared_lock l(mu_);
  auto it = keys_.find(key);
  return it != keys_.end() && now - it->second < ttl_;
}

size_t FailCache::Size() const {
  std::shared_lock l(mu_);
  return keys_.size();
}

FailCache& ozkFailCache() {
  // Allocated once and never deleted, so it stays usable for code that still runs during process
  // exit.
  static FailCache* c = new FailCache;
  return *c;
}

TrialCache::TrialCache(Clock now, std::chrono::nanoseconds window, size_t max_entries)
    : now_(std::move(now)), timeout_(window), max_(std::max<size_t>(max_entries, 1)) {}

void TrialCache::expireLocked(TimePoint now) {
  // Entries older than the window are gone, as if a timer had removed them.
  while (!order_.empty() && now - order_.front().first >= timeout_) {
    trials_.erase(order_.front().second);
    order_.pop_front();
  }
}

// Grants a trial and records it in one locked step, so two connections racing for the same key
// cannot both win. A refusal records nothing and does not extend the running window. Each queued
// grant matches exactly one map entry, which is why expiry needs no staleness check.
bool TrialCache::initiateTrial(const std::string& key) {
  auto now = now_();
  std::lock_guard l(mu_);
  expireLocked(now);
  if (trials_.contains(key) || trials_.size() >= max_) return false;
  trials_.emplace(key, now);
  order_.emplace_back(now, key);
  return true;
}

// Expires old grants before counting, so it changes the cache and cannot be const.
size_t TrialCache::Size() {
  std::lock_guard l(mu_);
  expireLocked(now_());
  return trials_.size();
}

TrialCache& ozkTrialCache() {
  static TrialCache* c = new TrialCache;
  return *c;
}

// On a server, SSL_VERIFY_PEER alone lets a client finish without a certificate; the second flag
// makes its absence fail the handshake.
void ApplyClientAuth(SSL* ssl, ClientAuth mode) {
  int flags = SSL_VERIFY_NONE;
  if (mode == ClientAuth::kVerifyIfGiven) flags = SSL_VERIFY_PEER;
  if (mode == ClientAuth::kRequireAndVerify) {
    flags = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_set_verify(ssl, flags, SSL_get_verify_callback(ssl));
}

// Reads the policy currently set on the connection, so the answer can change once the connection
// is narrowed to another one. Without a policy, or with a client address that does not split into
// host and port, there is no exception.
bool ozkServerException(const OZKConn& conn, bool tls) {
  auto policy = conn.PolicyObj();
  if (!policy) return false;
  auto hp = SplitHostPortView(conn.ClientAddress());
  if (!hp) return false;
  return listed(*policy, hp->host, tls);
}

// Decides in order: the waivers and service found under the name or its wildcard, then the server
// address's own waivers, then mixed mode. A mixed name skips the first two steps, so its optional
// certificate is not overridden by a waiver. None means that nothing applied.
std::optional<HelloChoice> ChooseForClientHello(const std::string& cid, const std::string& S,
                                                const std::string& R, const ConnResolution& res,
                                                const SvcLookup& svc) {
  const auto& c = res.cand;
  const std::string K = R.empty() ? S : R;
  // The wildcard replaces the first label, and only for names with at least two dots: "x.w.c"
  // gives "*.w.c", while "b.c" gives none.
  std::optional<std::string> W;
  if (auto first = R.find('.');
      first != std::string::npos && R.find('.', first + 1) != std::string::npos) {
    W = "*" + R.substr(first);
  }
  const bool mixed = valueOr(c.MixedUsersAndWorkloads, K);
  if (!mixed) {
    std::optional<std::string> E;
    if (c.ServiceNames.contains(K)) {
      E = K;
    } else if (W) {
      // The wildcard is taken without checking that a service has it; the look-ups below then
      // yield defaults, and control falls through to the address's flags.
      E = W;
    }
    bool D = E && valueOr(c.DisableClientCert, *E);
    bool X = E && valueOr(c.ServerExceptionTLS, *E);
    std::string I = E ? valueOr(c.ServiceIDs, *E) : "";
    if (D || X || !I.empty()) {
      if (D) {
        log::Info(
            "PROXY [{}] connection is disable TLS client auth for name {} so replacing TLS "
            "config to not ask for client cert",
            cid, *E);
      }
      if (X) {
        log::Info(
            "PROXY [{}] connection is server exception TLS for name {} so replacing TLS "
            "config to not ask for client cert",
            cid, *E);
      }
      // A service ID alone also brings control here. The demand then stays at the connection's
      // mode, and only the protocols may change.
      HelloChoice out{(D || X) ? ClientAuth::kNone : res.mode, {}};
      // Both the look-up function and its result may be empty; the protocols are then left
      // unchanged.
      if (!I.empty() && svc) {
        if (auto info = svc(I); info && info->Spec.HTTPSettings.EnableHTTP2) {
          out.protocols = kHTTP2Protocols;
          log::Info("PROXY [{}] connection is associated to service ID:{} name:{}, enable HTTP2",
                    cid, I, *E);
        }
      }
      return out;
    }
  }
  // Presence counts here, not the value: attachPolicies stores false for candidates that are not
  // excepted, and such an entry keeps the address's exception from applying to the name.
  bool keyedX = c.ServerExceptionTLS.contains(K) || (W && c.ServerExceptionTLS.contains(*W));
  if (!keyedX && valueOr(c.ServerExceptionTLS, S) && !mixed) {
    log::Info(
        "PROXY [{}] connection is server exception TLS so replacing TLS config to not ask "
        "for client cert",
        cid);
    return HelloChoice{ClientAuth::kNone, {}};
  }
  // An explicit false under the name blocks the address's waiver too. With "q.r" false and the
  // address true, a client asking for "q.r" gets no change.
  if (!c.DisableClientCert.contains(K) && valueOr(c.DisableClientCert, S) && !mixed) {
    log::Info(
        "PROXY [{}] connection is disable TLS client auth so replacing TLS config to not "
        "ask for client cert",
        cid);
    return HelloChoice{ClientAuth::kNone, {}};
  }
  if (mixed) {
    log::Info("PROXY [{}] mixed mode connection", cid);
    return HelloChoice{ClientAuth::kVerifyIfGiven, {}};
  }
  log::Info("PROXY [{}] not candidate server exception TLS or disable TLS client auth for name={}",
            cid, K);
  return std::nullopt;
}

// Picks one key and copies that key's row from every candidate table to the connection and res. A
// failure comes after ServiceID has been overwritten with an empty string, but before the policy
// setters run.
base::Result<std::string> ResolveBasedOnNameOrAddress(OZKConn& conn, ConnResolution& res,
                                                      const std::string& requested) {
  const auto& cid = conn.GetConnectionID();
  // ASCII lower case, as the C locale's tolower.
  std::string name = requested;
  for (char& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string key;
  if (!name.empty() && !conn.IgnoredClientSNI()) {
    log::Info("PROXY [{}] PCTRL client used SNI, looking up by {}", cid, name);
    key = name;
    // A wildcard set on the connection replaces the requested name as the key, since the tables
    // hold such a service under "*.corp.example" and not under "x.corp.example".
    if (auto w = conn.WildcardServerName(); !w.empty()) {
      log::Info("PROXY [{}] PCTRL client wildcard SNI name {}", cid, w);
      key = w;
    }
  } else {
    log::Info(
        "PROXY [{}] PCTRL client did not use SNI or it was ignored, looking up by service "
        "address {}",
        cid, conn.ServerAddress());
    key = conn.ServerAddress();
  }
  const auto& c = res.cand;
  conn.ServiceID = valueOr(c.ServiceIDs, key);
  // A missing service is an error only when there are candidates to choose from; with an empty
  // table the connection goes on without a service.
  if (!c.ServiceIDs.empty() && conn.ServiceID.empty()) return base::Fail("no service found");
  res.IsSNI = valueOr(c.IsSNIs, key);
  conn.ServiceName = valueOr(c.ServiceNames, key);
  res.ServerContainerID = valueOr(c.ServerContainerIDs, key);
  res.ServerContainerName = valueOr(c.ServerContainerNames, key);
  log::Info("PROXY [{}] PCTRL resolved to service ID {} service name {} based on {}, SNI {}", cid,
            conn.ServiceID, conn.ServiceName, key, res.IsSNI);
  // Health check and redirect are taken only when enabled and complete, that is with a path or a
  // URL.
  if (auto ext = valueOr(c.Extensions, key)) {
    if (ext->HTTPHealthCheck && ext->HTTPHealthCheck->Enabled &&
        !ext->HTTPHealthCheck->Path.empty()) {
      res.HTTPHealthCheck = ext->HTTPHealthCheck;
    }
    if (ext->HTTPRedirect && ext->HTTPRedirect->Enabled && !ext->HTTPRedirect->URL.empty()) {
      res.HTTPRedirect = ext->HTTPRedirect;
    }
  }
  auto policyID = valueOr(c.PolicyID, key);
  log::Info("PROXY [{}] PCTRL resolved to policy {} based on {}", cid, policyID, key);
  // All four policy fields are set even when the key has no policy. The connection then holds an
  // empty ID, disabled, a null object and version zero, and nothing from an earlier policy
  // remains.
  conn.SetPolicyID(policyID);
  conn.SetPolicyEnabled(valueOr(c.PolicyEnabled, key));
  conn.SetPolicyObj(valueOr(c.PolicyObj, key));
  conn.SetPolicyVersion(valueOr(c.PolicyVersion, key));
  return key;
}

void LogCandidates(const std::string& cid, const Candidates& c) {
  // Every connection comes here; the tables are rendered only for a debugging log.
  if (!log::Global().Enabled(log::Level::kDebug)) return;
  auto p = fmt::format("PROXY [{}] candidate", cid);
  log::Debug("{} service IDs {}", p, tableText(c.ServiceIDs));
  log::Debug("{} isSNIs {}", p, tableText(c.IsSNIs));
  log::Debug("{} service names {}", p, tableText(c.ServiceNames));
  log::Debug("{} container names {}", p, tableText(c.ServerContainerNames));
  log::Debug("{} container IDs {}", p, tableText(c.ServerContainerIDs));
  log::Debug("{} extensions count {}", p, c.Extensions.size());
  log::Debug("{} policy IDs {}", p, tableText(c.PolicyID));
  log::Debug("{} policy enabled {}", p, tableText(c.PolicyEnabled));
  log::Debug("{} policy versions {}", p, tableText(c.PolicyVersion));
  log::Debug("{} disable client certs {}", p, tableText(c.DisableClientCert));
  log::Debug("{} mixed users and workloads {}", p, tableText(c.MixedUsersAndWorkloads));
}

namespace {

// Marks the failure as something other than a failed trial dial.
PopulateError noConfig(std::string msg) { return PopulateError{false, std::move(msg)}; }

// The address alone first, then with the port. A miss's tables would be dropped for the next
// look-up's, so they are not built for an address known to have no configuration.
std::pair<AddressConfig, Status> lookupServerConfig(const ServerConfigMap& store,
                                                    const std::string& ip,
                                                    const std::string& address) {
  if (store.HasConfig(ip)) {
    auto got = store.Config(ip);
    if (got.second) return got;
  }
  // A miss returns more than the error: the configuration beside it may still name candidate
  // services, and configWait reads them to pick the limit.
  return store.Config(address);
}

// How long a missing configuration is waited for: long while a candidate service has a policy
// attached, since its configuration is then on its way.
std::chrono::nanoseconds configWait(const std::string& cid, const std::string& ip,
                                    const AddressConfig& cfg,
                                    const model::AttachPolicyMapInfo& ap) {
  // Evaluated anew on every round of the wait, so a policy attached meanwhile can stretch the
  // limit from short to long. One candidate with a policy is enough.
  if (cfg.serviceIDs.empty()) return kShortWait;
  std::vector<std::string> ids;
  for (const auto& [n, id] : cfg.serviceIDs) ids.push_back(id);
  log::Info("PCTRL [{}] candidate service IDs [{}]", cid, fmt::join(ids, " "));
  for (const auto& id : ids) {
    if (!ap.Policies(id).PolicyIDs.empty()) {
      log::Info("PROXY [{}] Using long timeout: policy exists for {}", cid, ip);
      return kLongWait;
    }
    log::Info("PCTRL [{}] service ID {} has no policy attachment", cid, id);
  }
  return kShortWait;
}

// After a first miss (`miss`): refused at once for a destination that timed out before, else a
// trial dial, then look-ups at doubling pauses until the configuration comes or the wait, counted
// from `start`, runs out.
Task<std::expected<AddressConfig, PopulateError>> awaitServerConfig(
    OZKConn& conn, const std::string& ip, const std::string& address, const Status& miss,
    std::chrono::steady_clock::time_point start, const PopulateDeps& deps) {
  using Out = std::expected<AddressConfig, PopulateError>;
  const auto& cid = conn.GetConnectionID();
  // A destination that timed out is refused by one look-up, before any trial dial.
  if (deps.failCache->Get(address)) {
    log::Info("PROXY [{}] (failcache hit) no config for {}", cid, address);
    co_return Out(std::unexpect, noConfig(miss.error().message()));
  }
  // The dial function is tested first, so that a missing one does not use up the destination's
  // grant. Connections refused a grant go straight to waiting.
  if (deps.trialDial && deps.trialCache->initiateTrial(address)) {
    auto dialed = co_await deps.trialDial(conn);
    // A failed dial is not filed in the fail cache, so later connections are not refused because
    // of it.
    if (!dialed) co_return Out(std::unexpect, PopulateError{true, dialed.error().message()});
  }
  // Pauses of 1, 2, 4 ms and so on add up to 127 ms after seven rounds, still within the 199 ms
  // limit. The eighth brings 255 ms and ends the wait, so the limit is a lower bound on the time
  // spent.
  std::chrono::nanoseconds pause = std::chrono::milliseconds(1);
  for (;;) {
    auto [cfg, st] = lookupServerConfig(*deps.store, ip, address);
    if (st) co_return std::move(cfg);
    // Another connection to the same destination may have timed out during the pause; this one
    // then gives up too. The look-up comes first, so a configuration that has just arrived still
    // wins.
    if (deps.failCache->Get(address)) {
      log::Info("PROXY [{}] (failcache hit) no config for {}", cid, address);
      co_return Out(std::unexpect, noConfig(st.error().message()));
    }
    if (deps.now() - start > configWait(cid, ip, cfg, *deps.ap)) {
      log::Info("PROXY [{}] (timeout) no config for {}", cid, address);
      deps.failCache->Add(address);
      co_return Out(std::unexpect, noConfig(st.error().message()));
    }
    co_await deps.sleep(pause);
    pause *= 2;
  }
}

// The address's configuration and service tables become the connection's candidates; a client
// certificate is demanded until a permissive policy says otherwise.
void takeCandidates(ConnResolution& res, AddressConfig cfg) {
  res.ServerConfig = cfg.config;
  res.mode = ClientAuth::kRequireAndVerify;
  // Starts from empty tables, so that no policy or exception from an earlier filling survives. The
  // policy tables stay empty until attachPolicies runs.
  res.cand = Candidates{};
  res.cand.ServiceIDs = std::move(cfg.serviceIDs);
  res.cand.IsSNIs = std::move(cfg.isSNIs);
  res.cand.ServiceNames = std::move(cfg.serviceNames);
  res.cand.ServerContainerIDs = std::move(cfg.containerIDs);
  res.cand.ServerContainerNames = std::move(cfg.containerNames);
  res.cand.Extensions = std::move(cfg.extensions);
}

// Each candidate service's attached policy with its options, exception lists and extensions.
// Fails when a policy's document is missing.
std::expected<void, PopulateError> attachPolicies(OZKConn& conn, ConnResolution& res,
                                                  const std::string& address,
                                                  const PopulateDeps& deps) {
  const auto& cid = conn.GetConnectionID();
  const auto client = SplitHostPortView(conn.ClientAddress());
  const std::string_view host = client ? client->host : std::string_view();
  bool exception = false;
  for (const auto& [N, I] : res.cand.ServiceIDs) {
    auto attached = deps.ap->Policies(I);
    if (attached.PolicyIDs.empty()) {
      log::Info("PROXY [{}] no policy for server address {}, service ID {}", cid, address, I);
      continue;
    }
    // Only the first attached policy governs a service. A missing enforcing flag counts as
    // permissive.
    const auto& D = attached.PolicyIDs.front();
    bool E = !attached.Enforcing.empty() && attached.Enforcing.front();
    if (!E) {
      // One permissive candidate makes the certificate optional for the whole connection, since
      // the requested name plays no part yet. Later enforcing candidates do not raise the demand
      // again.
      res.mode = ClientAuth::kVerifyIfGiven;
      log::Info("PROXY [{}] permissive mode policy ID {}, so client certificate is optional", cid,
                D);
    }
    res.cand.PolicyID[N] = D;
    res.cand.PolicyEnabled[N] = E;
    auto [doc, version] = deps.policies->Get(D);
    if (!doc) {
      log::Error("PROXY [{}] nil policy object for server address {} policy ID {}", cid, address,
                 D);
      return std::unexpected(
          noConfig(fmt::format("no policy object found for {} policyID: {}", address, D)));
    }
    res.cand.PolicyObj[N] = doc;
    res.cand.PolicyVersion[N] = version;
    // A mixed policy leaves no DisableClientCert entry, so its disable option has no effect on the
    // name.
    if (doc->Spec.Options.MixedUsersAndWorkloads) {
      res.cand.MixedUsersAndWorkloads[N] = true;
    } else {
      res.cand.DisableClientCert[N] = doc->Spec.Options.DisableTLSClientAuthentication;
    }
    // A match in one candidate's policy marks the whole connection; the flag keeps it from being
    // set and logged again.
    if (!exception && listed(*doc, host, false)) {
      log::Info("PROXY [{}] PCTRL client IP address {} is exception source IP, policy ID {} v. {}",
                cid, conn.ClientAddress(), D, version);
      conn.SetServerException(true);
      exception = true;
    }
    res.cand.ServerExceptionTLS[N] = listed(*doc, host, true);
    if (auto ext = valueOr(res.cand.Extensions, N)) {
      if (ext->HTTPRedirect) res.cand.HTTPRedirect[N] = *ext->HTTPRedirect;
      if (ext->HTTPHealthCheck) res.cand.HTTPHealthCheck[N] = *ext->HTTPHealthCheck;
    }
  }
  return {};
}

}  // namespace

// Tries one look-up, waits only if it misses, then builds the tables. The reference arguments are
// used across suspensions, so the caller must keep them alive until the task finishes. On failure
// res may be partly filled.
Task<std::expected<TlsConfigPtr, PopulateError>> PopulateServerConfigPolicyInfo(
    OZKConn& conn, ConnResolution& res, const std::string& ip, uint16_t port,
    const PopulateDeps& deps) {
  using Out = std::expected<TlsConfigPtr, PopulateError>;
  // The trial dial is the one optional function and is not checked here.
  if (!deps.store || !deps.policies || !deps.failCache || !deps.trialCache || !deps.sleep) {
    co_return Out(std::unexpect, noConfig("nil arg"));
  }
  if (!deps.ap) co_return Out(std::unexpect, noConfig("nil ap"));
  const std::string P = fmt::format("{}:{}", ip, port);
  // Taken before the first look-up, so the time spent in a trial dial counts against the wait.
  const auto start = deps.now();
  auto [cfg, st] = lookupServerConfig(*deps.store, ip, P);
  if (!st) {
    auto waited = co_await awaitServerConfig(conn, ip, P, st, start, deps);
    if (!waited) co_return Out(std::unexpect, std::move(waited.error()));
    cfg = std::move(*waited);
  }
  takeCandidates(res, std::move(cfg));
  if (auto attached = attachPolicies(conn, res, P, deps); !attached) {
    co_return Out(std::unexpect, std::move(attached.error()));
  }
  // Candidates without any policy fail at once, because the wait covers only a missing
  // configuration. If at least one has a policy, the others may lack one.
  if (res.cand.PolicyID.empty()) {
    co_return Out(std::unexpect, noConfig(fmt::format("no policy ID found for {} serviceIDs {}", P,
                                                      tableText(res.cand.ServiceIDs))));
  }
  // Cleared only after both a configuration and a policy were found; a failure above leaves the
  // entry in place.
  deps.failCache->Del(P);
  const auto& cid = conn.GetConnectionID();
  log::Info("PROXY [{}] PCTRL server certificate for address {}", cid, P);
  LogCandidates(cid, res.cand);
  co_return res.ServerConfig;
}

}  // namespace tollgate::proxy
