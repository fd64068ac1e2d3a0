// OZKConn: the proxy's record of one accepted client connection. It is itself a connection (it
// wraps the client side and counts the bytes that pass) and carries the decision fields the
// connection task, the re-check and the layer-7 front share under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/small_mutex.h"
#include "base/statsd.h"
#include "model/oidc.h"
#include "model/policy.h"
#include "model/send_queues.h"
#include "model/service.h"
#include "netfilter/jail.h"
#include "proxy/conn.h"
#include "proxy/identity.h"
#include "proxy/relay.h"

namespace tollgate::netfilter {
class Breaker;
}  // namespace tollgate::netfilter

namespace tollgate::model {
class AttachPolicyMapInfo;
class TokenRolesCache;
class TrustScoreMap;
}  // namespace tollgate::model
namespace tollgate::model::role {
class Records;
}  // namespace tollgate::model::role

namespace tollgate::base {
class ManualClock;
}  // namespace tollgate::base

namespace tollgate::proxy {

class AccessEvents;
class BackendTLSContexts;
class ConnectorLookup;
class DecodedPolicyMap;
class DstTrack;
class OZKProxiedState;
class ProxyCallback;
class RateLimiter;
struct RecheckDeps;
class ServiceInfoer;
class Tarpit;
struct HandOffs;

// The shared services every stage of a proxied connection reads. One bundle serves every
// connection of the listener and outlives them all; pointers left null are services this
// listener runs without. The record a connection becomes holds the bundle, so the bundle does
// not point back at it.
struct OzkConnHelpers {
  // The accepted connection while intake runs. Dispatch reads the record itself instead, so
  // that a record never owns itself through its helpers.
  ConnPtr conn;
  model::SecurityEventQueue* eventChan = nullptr;
  bool requestLevelEvents = false;
  ProxyCallback* cb = nullptr;
  std::shared_ptr<netfilter::Breaker> breaker;
  RateLimiter* limiter = nullptr;
  DstTrack* dstTrack = nullptr;
  const ServiceInfoer* svcInfoer = nullptr;
  const model::AttachPolicyMapInfo* ap = nullptr;
  const model::role::Records* roleMap = nullptr;
  const model::TrustScoreMap* trustScoreMap = nullptr;
  // The process's token-roles cache, which keeps login-certificate roles; null: none (the roles
  // are derived for every connection).
  model::TokenRolesCache* tokenRoles = nullptr;
  std::shared_ptr<netfilter::Jail> jail;
  netfilter::Rule rule;
  const ConnectorLookup* provider = nullptr;
  std::shared_ptr<base::statsd::Client> statsdClient;
  bool persistCookie = false;
  // debugging.http_backend_log: the layer-7 front's backend connections log their bytes.
  bool httpBackendLog = false;

  // What the decision, the re-check and the relays of this proxy need beside the above.
  // The listener's tarpit over `limiter`: refused connections wait there before their close.
  Tarpit* tarpit = nullptr;
  AccessEvents* accessEvents = nullptr;
  const DecodedPolicyMap* policies = nullptr;
  // Role sources of the client's certificate; the service-account source falls back to cb.
  RoleSources roles;
  // base.org_name: names the organisation's directory client, which gets no access events.
  std::string orgName;
  BackendTLSContexts* backendTLS = nullptr;
  // Idle time before the first keep-alive probe on backend connections.
  std::chrono::seconds backendKeepIdle{15};
  std::chrono::seconds handshakeTimeout{10};
  RelayOptions relay;
  OZKProxiedState* proxied = nullptr;  // null: the process's table
  // The relays and fronts other parts of the agent provide; null: none of them.
  std::shared_ptr<const HandOffs> handOffs;
  // Drives the tarpit and the re-check timers; null: the steady clock.
  base::ManualClock* clock = nullptr;
  // Wall time of access events and the re-check; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Seconds since the process started, for the re-check's start stamp; may be empty.
  std::function<double()> monotonic;
  // What the re-checks read of the above, made once for the relays to share; null: each relay
  // copies its own.
  std::shared_ptr<const RecheckDeps> recheck;
};

// A failed trial connection to a candidate backend; intake tells it apart by its kind.
struct OzkError {
  std::string msg;
  const std::string& Error() const { return msg; }
};

class OZKConn : public Conn {
 public:
  OZKConn(std::string connection_id, std::string client_addr, std::string server_network,
          std::string server_address, std::shared_ptr<const OzkConnHelpers> helpers = nullptr);
  ~OZKConn() override;

  // Set before the record is shared; Settle may put the connection beneath in its place.
  void SetInner(ConnPtr conn) { conn_ = std::move(conn); }
  const ConnPtr& Inner() const { return conn_; }
  // Only TLS sessions set one: the many plain records, which may live for hours, carry none.
  void SetCloseHook(std::function<void()> hook);
  // The accept loop attaches the listener's helpers once intake built the record.
  void SetHelper(std::shared_ptr<const OzkConnHelpers> helpers) { helpers_ = std::move(helpers); }
  std::string ServiceID;
  std::string ServiceName;
  // The backend address while a trial dial or the relay uses one; empty otherwise.
  std::string ServerBackAddress;
  // The resolved service and its OIDC client, set by dispatch before the relay starts.
  std::shared_ptr<const model::service::Info> SvcInfo;
  std::shared_ptr<const model::service::OIDCClientInfo> OIDCClientInfo;

  // Plain getters: written before the record is shared.
  const std::string& GetConnectionID() const { return connectionID_; }
  const std::string& ServerNetwork() const { return *serverNetwork_; }
  const std::string& ServerAddress() const { return serverAddress_; }
  const std::shared_ptr<const OzkConnHelpers>& GetHelper() const { return helpers_; }
  base::statsd::Client* GetStatsdClient() const;
  // The client's address; logs "PROXY [%s] client address is empty" when there is none.
  const std::string& ClientAddress() const;
  // The same without the warning, for a reader that gave it once already.
  const std::string& RecordedClientAddress() const { return clientAddr_; }

  // The decision fields, under the record's lock.
  std::string PolicyID() const;
  void SetPolicyID(std::string v);
  bool PolicyEnabled() const;
  void SetPolicyEnabled(bool v);
  bool PolicyAuthorized() const;
  void SetPolicyAuthorized(bool v);
  std::string PolicyAuthMsg() const;
  void SetPolicyAuthMsg(std::string v);
  std::shared_ptr<const model::policy::Object> PolicyObj() const;
  void SetPolicyObj(std::shared_ptr<const model::policy::Object> v);
  int64_t PolicyVersion() const;
  void SetPolicyVersion(int64_t v);
  bool ServerException() const;
  void SetServerException(bool v);
  bool ServerExceptionTLS() const;
  void SetServerExceptionTLS(bool v);
  std::vector<std::string> AuthorizedRoles() const;
  void SetAuthorizedRoles(std::vector<std::string> v);
  std::vector<model::policy::Rules> AuthorizedRules() const;
  // The same rules shared rather than copied, for a check made on every request; a later
  // SetAuthorizedRules replaces them without changing what an earlier caller holds. Null when
  // none were granted.
  std::shared_ptr<const std::vector<model::policy::Rules>> SharedAuthorizedRules() const;
  void SetAuthorizedRules(std::vector<model::policy::Rules> v);
  // Whether any rule was granted, without a copy of the rules.
  bool HasAuthorizedRules() const;
  int32_t GetAccessTrustScore() const;
  void SetAccessTrustScore(int32_t v);
  // The attached policy's name; empty without one.
  std::string PolicyName() const;
  // What the certificate choice of the handshake found: the requested name as matched, the
  // wildcard that matched it, and whether the name was ignored for the address's certificate.
  std::string FullServerName() const;
  void SetFullServerName(std::string v);
  std::string WildcardServerName() const;
  void SetWildcardServerName(std::string v);
  bool IgnoredClientSNI() const;
  void SetIgnoredClientSNI(bool v);

  // Connection operations. Bytes are counted in atomics and handed to statsd by FlushStats.
  Task<Result<size_t>> Read(std::span<char> buf) override;
  Task<Result<size_t>> Write(std::span<const char> buf) override;
  // Closes the inner connection, flushes the counts, then runs the close hook.
  Status Close() override;
  std::string LocalAddr() const override { return conn_ ? conn_->LocalAddr() : ""; }
  std::string RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : ""; }
  bool Plain() const override { return conn_ && conn_->Plain(); }
  bool Tls() const override { return conn_ && conn_->Tls(); }
  tcp::socket* RawSocket() override { return conn_ ? conn_->RawSocket() : nullptr; }
  void CountRead(uint64_t n) override { rx_.fetch_add(n, std::memory_order_relaxed); }
  void CountWritten(uint64_t n) override { tx_.fetch_add(n, std::memory_order_relaxed); }
  void FlushCounters() override { FlushStats(); }
  bool Drained() const override { return !conn_ || conn_->Drained(); }
  bool DrainNow() override { return !conn_ || conn_->DrainNow(); }
  Task<void> Drain() override {
    if (conn_) co_await conn_->Drain();
  }
  Task<Status> WaitReadable() override {
    if (!conn_) return ReadyNow();
    return conn_->WaitReadable();
  }
  bool Steppable() const override { return conn_ && conn_->Steppable(); }
  IoStep TryRead(std::span<char> buf) override {
    IoStep s = conn_->TryRead(buf);
    if (s.kind == IoStep::Kind::kMoved) CountRead(s.n);
    return s;
  }
  IoStep TryWrite(std::span<const char> buf) override {
    IoStep s = conn_->TryWrite(buf);
    if (s.kind == IoStep::Kind::kMoved) CountWritten(s.n);
    return s;
  }
  IoStep TryFlush() override { return conn_->TryFlush(); }
  void Cancel() override {
    if (conn_) conn_->Cancel();
  }
  // A replayed peek whose bytes are all out goes: the record keeps the socket's connection.
  void Settle() override;
  // Half-close of the client side. A plain connection (peeked or not) is half-closed on its
  // socket: "CloseWrite OZK TCP connection: c->s" / "OZK TCP: c->s". A TLS session sends its
  // close_notify ("CloseWrite OZK TLS connection: c->s") and cannot close its reading side
  // ("Noop OZK (TLS?): c->s"); anything else does nothing and returns empty text.
  std::string CloseWrite() override;
  std::string CloseRead() override;
  void HalfCloseWrite() override;
  void HalfCloseRead() override;

  // Hands the bytes counted since the last flush to the service's statsd counters, creating
  // them once when missing. Safe from any thread.
  void FlushStats();

 private:
  std::string description() const;

  // What the certificate choice of a handshake found, what the policy grants the client's roles,
  // and a TLS session's close hook; made only when there is something to keep, so that the many
  // plain records, which may live for hours and are granted nothing, carry a pointer.
  struct Rare {
    std::function<void()> closeHook;
    std::string full;
    std::string wildcard;
    bool ignoredClientSNI = false;
    std::vector<std::string> authorizedRoles;
    // Never empty when set.
    std::shared_ptr<const std::vector<model::policy::Rules>> authorizedRules;
  };
  Rare& rare();

  const std::string connectionID_;
  ConnPtr conn_;
  std::shared_ptr<const OzkConnHelpers> helpers_;
  const std::string clientAddr_;
  // One text per network name in the process, kept once however many records name it.
  const std::string* serverNetwork_;
  const std::string serverAddress_;
  std::atomic<uint64_t> rx_{0};
  std::atomic<uint64_t> tx_{0};

  // The fields below, under mu_; once made, rare_ stays for the record's life.
  std::string policyID_;
  std::string policyAuthMsg_;
  std::shared_ptr<const model::policy::Object> policyObj_;
  int64_t policyVersion_ = 0;
  std::unique_ptr<Rare> rare_;
  // Held only to copy a field in or out; beside the small fields, in the room their word leaves.
  mutable base::SmallMutex mu_;
  int32_t accessTrustScore_ = 0;
  bool policyEnabled_ = false;
  bool policyAuthorized_ = false;
  bool serverException_ = false;
  bool serverExceptionTLS_ = false;
};

using OZKConnPtr = std::shared_ptr<OZKConn>;

}  // namespace tollgate::proxy
