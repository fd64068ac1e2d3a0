// Per-connection resolution: which registered services live at a connection's original
// destination, which policy governs each, and what the TLS server side must demand of the
// client. Filled once when the destination is known; narrowed to one service and policy after
// the handshake by the requested name or the address.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "model/policy.h"
#include "model/policy_attach.h"
#include "model/service.h"
#include "proxy/decoded_policy.h"
#include "proxy/server_tls.h"

namespace tollgate::proxy {

class OZKConn;

using SteadyClockFn = std::function<std::chrono::steady_clock::time_point()>;

// Destinations whose last wait for a configuration ran out. Any client can name any destination,
// so the set is bounded: an entry expires after `ttl` (the next connection then waits for a
// configuration again and files it anew) and, when the set is full, the oldest entry goes.
class FailCache {
 public:
  explicit FailCache(SteadyClockFn now = std::chrono::steady_clock::now,
                     std::chrono::nanoseconds ttl = std::chrono::minutes(5),
                     size_t max_entries = 10000);
  void Add(const std::string& key);
  void Del(const std::string& key);
  bool Get(const std::string& key) const;
  size_t Size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  void evictLocked(TimePoint now);

  const SteadyClockFn now_;
  const std::chrono::nanoseconds ttl_;
  const size_t max_;
  mutable std::shared_mutex mu_;
  // Key -> when it was filed; the queue holds the filings oldest first (a key filed again has a
  // newer filing, and its older one is skipped when it comes up).
  std::unordered_map<std::string, TimePoint> keys_;
  std::deque<std::pair<TimePoint, std::string>> order_;
  // Lets the configured connections, which all clear their destination, skip the lock while the
  // set is empty, as it is on a healthy tier.
  std::atomic<size_t> size_{0};
};
FailCache& ozkFailCache();

// At most one trial dial per destination and window, counted from the grant. At most
// `max_entries` trials are granted per window; beyond that a destination gets no trial and
// simply waits for its configuration.
class TrialCache {
 public:
  using Clock = SteadyClockFn;
  explicit TrialCache(Clock now = std::chrono::steady_clock::now,
                      std::chrono::nanoseconds window = std::chrono::milliseconds(55),
                      size_t max_entries = 10000);
  bool initiateTrial(const std::string& key);
  size_t Size();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  void expireLocked(TimePoint now);

  const Clock now_;
  const std::chrono::nanoseconds timeout_;
  const size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, TimePoint> trials_;
  // Grants oldest first: the window is the same for all, so they expire in this order.
  std::deque<std::pair<TimePoint, std::string>> order_;
};
TrialCache& ozkTrialCache();

// What the server side asks of the client.
enum class ClientAuth { kNone, kVerifyIfGiven, kRequireAndVerify };

// Sets the session's client-certificate demand, keeping the context's verification callback.
void ApplyClientAuth(SSL* ssl, ClientAuth mode);

// The candidate tables, keyed by candidate name (a server name or an address text).
struct Candidates {
  std::map<std::string, std::string> ServiceIDs;
  std::map<std::string, bool> IsSNIs;
  std::map<std::string, std::string> ServiceNames;
  std::map<std::string, std::string> ServerContainerIDs;
  std::map<std::string, std::string> ServerContainerNames;
  std::map<std::string, ExtensionsPtr> Extensions;
  std::map<std::string, std::string> PolicyID;
  std::map<std::string, bool> PolicyEnabled;
  std::map<std::string, PolicyPtr> PolicyObj;
  std::map<std::string, int64_t> PolicyVersion;
  std::map<std::string, model::service::HTTPHealthCheck> HTTPHealthCheck;
  std::map<std::string, model::service::HTTPRedirect> HTTPRedirect;
  std::map<std::string, bool> ServerExceptionTLS;
  std::map<std::string, bool> DisableClientCert;
  std::map<std::string, bool> MixedUsersAndWorkloads;
};

// A connection's resolution state beside its OZKConn. Belongs to the connection's own task.
struct ConnResolution {
  Candidates cand;
  TlsConfigPtr ServerConfig;
  // The demand the configuration makes before the per-hello choice.
  ClientAuth mode = ClientAuth::kRequireAndVerify;
  bool IsSNI = false;
  std::string ServerContainerID;
  std::string ServerContainerName;
  std::optional<model::service::HTTPHealthCheck> HTTPHealthCheck;
  std::optional<model::service::HTTPRedirect> HTTPRedirect;
};

// Whether the client's host is listed in the current policy's tls_src_addr (tls) or src_addr
// exceptions, by exact text or by CIDR.
bool ozkServerException(const OZKConn& conn, bool tls);
inline bool OzkServerException(const OZKConn& conn) { return ozkServerException(conn, false); }
inline bool OzkServerExceptionTLS(const OZKConn& conn) { return ozkServerException(conn, true); }

// The per-hello choice for the requested name: the client-certificate demand and application
// protocols to use, or none to keep the connection's configuration as it is.
struct HelloChoice {
  ClientAuth mode;
  std::vector<std::string> protocols;  // empty: unchanged
};
using SvcLookup =
    std::function<std::shared_ptr<const model::service::Info>(const std::string& service_id)>;
std::optional<HelloChoice> ChooseForClientHello(const std::string& connection_id,
                                                const std::string& server_address,
                                                const std::string& requested,
                                                const ConnResolution& res, const SvcLookup& svc);

// Narrows the candidates to one service and policy by the requested name (empty: none) or the
// server address; sets them on the connection. The key it chose, or "no service found".
base::Result<std::string> ResolveBasedOnNameOrAddress(OZKConn& conn, ConnResolution& res,
                                                      const std::string& requested);

void LogCandidates(const std::string& connection_id, const Candidates& c);

// What filling a connection's tables needs. `trialDial` dials the connection's backends for a
// trial (TrialDial) and gives the dial error's text on failure; without it there is no trial.
struct PopulateDeps {
  const ServerConfigMap* store = nullptr;
  const DecodedPolicyMap* policies = nullptr;
  const model::AttachPolicyMapInfo* ap = nullptr;
  FailCache* failCache = nullptr;
  TrialCache* trialCache = nullptr;
  std::function<base::Task<base::Status>(OZKConn& conn)> trialDial;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<base::Task<void>(std::chrono::nanoseconds)> sleep;
};

// Why no configuration came: a failed trial dial (the caller refuses the client and tells the
// breaker) or anything else (the caller relays the connection as plain TCP).
struct PopulateError {
  bool trialFailed = false;
  std::string msg;
};

base::Task<std::expected<TlsConfigPtr, PopulateError>> PopulateServerConfigPolicyInfo(
    OZKConn& conn, ConnResolution& res, const std::string& ip, uint16_t port,
    const PopulateDeps& deps);

}  // namespace tollgate::proxy
