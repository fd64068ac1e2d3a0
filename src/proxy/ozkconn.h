// OZKConn: the proxy's record of one accepted client connection. It is itself a connection (it
// wraps the client side and counts the bytes that pass) and carries the decision fields the
// connection task, the re-check and the layer-7 front share under its lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/statsd.h"
#include "model/policy.h"
#include "model/send_queues.h"
#include "netfilter/jail.h"
#include "proxy/conn.h"

namespace tollgate::model {
class AttachPolicyMapInfo;
class TrustScoreMap;
namespace role {
class Records;
}
}  // namespace tollgate::model

namespace tollgate::netfilter {
class Breaker;
class Jail;
}  // namespace tollgate::netfilter

namespace tollgate::proxy {

class AccessEvents;
class ConnectorLookup;
class DstTrack;
class ExpandedServiceMapInfo;
class ProxyCallback;
class RateLimiter;

// The shared services every stage of a proxied connection reads. All but conn are shared by
// every connection of the listener. The record a connection becomes holds its bundle, so the
// bundle does not point back at it: conn stays empty once the record exists.
struct OzkConnHelpers {
  ConnPtr conn;
  std::string connectionID;
  model::SecurityEventQueue* eventChan = nullptr;
  bool requestLevelEvents = false;
  ProxyCallback* cb = nullptr;
  std::shared_ptr<netfilter::Breaker> breaker;
  RateLimiter* limiter = nullptr;
  DstTrack* dstTrack = nullptr;
  const ExpandedServiceMapInfo* svcInfoer = nullptr;
  const model::AttachPolicyMapInfo* ap = nullptr;
  const model::role::Records* roleMap = nullptr;
  const model::TrustScoreMap* trustScoreMap = nullptr;
  std::shared_ptr<netfilter::Jail> jail;
  netfilter::Rule rule;
  const ConnectorLookup* provider = nullptr;
  std::shared_ptr<base::statsd::Client> statsdClient;
  bool persistCookie = false;
  // The agent's access-event limiting state.
  AccessEvents* accessEvents = nullptr;
};

// A failed trial connection to a candidate backend; intake tells it apart by its kind.
struct OzkError {
  std::string msg;
  const std::string& Error() const { return msg; }
};

class OZKConn : public Conn, public std::enable_shared_from_this<OZKConn> {
 public:
  OZKConn(std::string connection_id, std::string client_addr, std::string server_network,
          std::string server_address, std::shared_ptr<const OzkConnHelpers> helpers = nullptr);
  ~OZKConn() override;

  // Set before the record is shared.
  void SetInner(ConnPtr conn) { conn_ = std::move(conn); }
  const ConnPtr& Inner() const { return conn_; }
  void SetCloseHook(std::function<void()> hook) { closeHook_ = std::move(hook); }
  std::string ServiceID;
  std::string ServiceName;
  // The backend address while a trial dial or the relay uses one; empty otherwise.
  std::string ServerBackAddress;

  // Plain getters: written before the record is shared.
  const std::string& GetConnectionID() const { return connectionID_; }
  const std::string& ServerNetwork() const { return serverNetwork_; }
  const std::string& ServerAddress() const { return serverAddress_; }
  const std::shared_ptr<const OzkConnHelpers>& GetHelper() const { return helpers_; }
  base::statsd::Client* GetStatsdClient() const;
  // The client's address; logs "PROXY [%s] client address is empty" when there is none.
  std::string ClientAddress() const;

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
  void SetAuthorizedRules(std::vector<model::policy::Rules> v);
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
  Task<void> Drain() override {
    if (conn_) co_await conn_->Drain();
  }
  Task<Status> WaitReadable() override {
    if (!conn_) co_return Status{};
    co_return co_await conn_->WaitReadable();
  }
  // Half-close of the client side. A plain connection (peeked or not) is half-closed on its
  // socket: "CloseWrite OZK TCP connection: c->s" / "OZK TCP: c->s". A TLS session sends its
  // close_notify ("CloseWrite OZK TLS connection: c->s") and cannot close its reading side
  // ("Noop OZK (TLS?): c->s"); anything else does nothing and returns empty text.
  std::string CloseWrite() override;
  std::string CloseRead() override;

  // Hands the bytes counted since the last flush to the service's statsd counters, creating
  // them once when missing. Safe from any thread.
  void FlushStats();

 private:
  std::string description() const;

  const std::string connectionID_;
  ConnPtr conn_;
  std::function<void()> closeHook_;
  std::shared_ptr<const OzkConnHelpers> helpers_;
  const std::string clientAddr_;
  const std::string serverNetwork_;
  const std::string serverAddress_;
  std::atomic<uint64_t> rx_{0};
  std::atomic<uint64_t> tx_{0};

  mutable std::shared_mutex mu_;
  std::string policyID_;
  bool policyEnabled_ = false;
  bool policyAuthorized_ = false;
  std::string policyAuthMsg_;
  std::shared_ptr<const model::policy::Object> policyObj_;
  int64_t policyVersion_ = 0;
  bool serverException_ = false;
  bool serverExceptionTLS_ = false;
  std::vector<std::string> authorizedRoles_;
  std::vector<model::policy::Rules> authorizedRules_;
  int32_t accessTrustScore_ = 0;
  std::string fullServerName_;
  std::string wildcardServerName_;
  bool ignoredClientSNI_ = false;
};

using OZKConnPtr = std::shared_ptr<OZKConn>;

}  // namespace tollgate::proxy
