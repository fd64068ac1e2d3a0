// The proxied connection as the layer-7 front sees it: a byte stream with deadlines, plus what
// the proxy learned while accepting it (service, policy, identity, backend). The front never
// reaches the proxy's records any other way; the adapter below reads them in place.
#pragma once

#include <openssl/x509.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/statsd.h"
#include "model/oidc.h"
#include "model/policy.h"
#include "model/service.h"
#include "proxy/access_events.h"
#include "proxy/backend_dial.h"
#include "proxy/backend_name.h"
#include "proxy/conn.h"
#include "proxy/intake.h"
#include "proxy/ozkconn.h"
#include "proxy/rule_check.h"
#include "proxy/tls_stream.h"

namespace tollgate::model {
class TrustScoreMap;
}

namespace tollgate::proxy {

class ozkClientConfigMap;

// What the front reads of the client's TLS session.
struct TLSSessionState {
  std::string ServerName;
  bool HandshakeComplete = false;
  std::string NegotiatedProtocol;
};

struct BackendDial {
  ConnPtr conn;
  bool recorded = false;
  std::string tuple;
  Status status;
};

// The connection interface of the layer-7 front. The stream operations (Read, Write, Close,
// LocalAddr, RemoteAddr) are those of Conn.
class L7Conn : public Conn {
 public:
  using Conn::CloseRead;
  using Conn::CloseWrite;

  virtual void BackendRecordDel(const std::string& tuple, bool delete_link) = 0;
  virtual std::string ClientAddress() const = 0;
  // Half-closes `c` (which may be this connection) and logs "[%s] Closed read: %s".
  virtual void CloseRead(Conn& c) = 0;
  virtual void CloseWrite(Conn& c) = 0;
  virtual Task<BackendDial> DialBackendAndRecord() = 0;
  virtual Task<BackendDial> DialBackendAndRecordWithBackendAddress(std::string backend) = 0;
  virtual std::pair<bool, std::string> ExemptPathsPatternCheck(const ExemptRequest& r) const = 0;
  // False when no request can be exempted (the service exempts nothing), so that the front need
  // not gather a request's view for ExemptPathsPatternCheck.
  virtual bool MayExempt() const { return true; }
  virtual std::string GetAccessToken() const = 0;
  virtual Task<Result<BackendDialer>> GetBackendAddrDialer() const = 0;
  virtual std::optional<BackendTLSSettings> GetBackendTLSConfig(
      const std::string& server_name) const = 0;
  virtual std::string GetBackendURL() const = 0;
  virtual X509* GetClientCertificate() const = 0;
  virtual std::vector<model::NameVersionIDInfo> GetClientRoles() const = 0;
  virtual const std::string& GetConnectionID() const = 0;
  virtual std::shared_ptr<model::DeviceInfo> GetDeviceInfo() const = 0;
  virtual std::string GetIDToken() const = 0;
  virtual base::statsd::Client* GetStatsdClient() const = 0;
  virtual std::shared_ptr<model::AccessTrustScoreInfo> GetTrustScores(
      const model::TrustScoreMap& scores) const = 0;
  virtual std::optional<model::service::HTTPHealthCheck> HTTPHealthCheck() const = 0;
  virtual Result<NameParts> NameDomainParts(const std::string& separator) const = 0;
  // The server name's first label and the rest (Name and Domain of NameDomainParts, without its
  // Parts): what header templates print, for each request of a signed-in user.
  virtual Result<NameParts> NameAndDomain() const { return NameDomainParts(""); }
  virtual std::string PolicyAuthMsg() const = 0;
  virtual bool PolicyEnabled() const = 0;
  virtual std::shared_ptr<const model::policy::Object> PolicyObj() const = 0;
  // Resources the connection's layer-7 rules refuse; none without a rule check.
  virtual std::optional<RuleCheckResult> PolicyRuleCheck(const QueryRequestInfo& r) const = 0;
  virtual std::tuple<std::string, std::shared_ptr<const model::service::Info>,
                     std::shared_ptr<const model::service::OIDCClientInfo>>
  ServiceInfo() const = 0;
  // Both directions, reading, writing: once the time passes, the waiting and every later
  // operation ends timed out. A time of none disarms.
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  virtual void SetDeadline(Deadline t) = 0;
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
  // The server side TLS session under the connection; null for a plain one.
  virtual std::shared_ptr<TlsConn> TLSConn() const = 0;
  virtual std::optional<TLSSessionState> TLSState() const = 0;
  virtual Result<std::string> ValidateBackendName(const model::service::Backend* backend,
                                                  const std::string& target) const = 0;
  // The process's backend TLS contexts, so that connections a front makes itself share them and
  // the agent's certificate and pool; null: none.
  virtual BackendTLSContexts* BackendTLS() const { return nullptr; }
};

using L7ConnPtr = std::shared_ptr<L7Conn>;

// What the adapter needs beside the connection's own records.
struct L7ConnDeps {
  // Its record step is left empty: the adapter files links itself through the helpers'
  // callback.
  BackendRecordDeps record;
  const ozkClientConfigMap* clientRegistry = nullptr;
  // debugging.http_backend_log: backend connections log every byte.
  bool httpBackendLog = false;
  EventClock now = std::chrono::system_clock::now;
};

// The adapter over the proxy's records of one connection: the record, its intake (TLS session,
// resolution), its decision and its backend fields, which all outlive the front's work. The
// stream operations go to the record, so bytes are counted as for any relay.
class OZKConnL7 : public L7Conn {
 public:
  OZKConnL7(asio::any_io_executor ex, Intake& in, ConnDecision& decision, BackendConnFields& fields,
            L7ConnDeps deps);
  ~OZKConnL7() override;

  // The connection's layer-7 rule check; set by the hand-off.
  std::function<RuleCheckResult(const QueryRequestInfo&)> L7RuleCheck;
  // Tokens of a CORS pre-handshake, and the inner TLS session it made.
  std::string IDToken;
  std::string AccessToken;
  void SetTLS(std::shared_ptr<TlsConn> tls) { tls_ = std::move(tls); }

  const OZKConnPtr& Record() const { return conn_; }
  // The backend as DialBackendAndRecord picks it, in TLS when the service asks, filed nowhere.
  Task<Result<ConnPtr>> DialBackend();

  Task<Result<size_t>> Read(std::span<char> buf) override { return conn_->Read(buf); }
  Task<Result<size_t>> Write(std::span<const char> buf) override { return conn_->Write(buf); }
  Status Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  bool Tls() const override { return conn_->Tls(); }
  Task<Status> WaitReadable() override { return conn_->WaitReadable(); }
  std::string CloseWrite() override { return conn_->CloseWrite(); }
  std::string CloseRead() override { return conn_->CloseRead(); }
  void Cancel() override { conn_->Cancel(); }
  // The relay's ways of moving bytes without a task per step, as the record offers them.
  bool Plain() const override { return conn_->Plain(); }
  tcp::socket* RawSocket() override { return conn_->RawSocket(); }
  void CountRead(uint64_t n) override { conn_->CountRead(n); }
  void CountWritten(uint64_t n) override { conn_->CountWritten(n); }
  void FlushCounters() override { conn_->FlushCounters(); }
  Task<void> Drain() override { return conn_->Drain(); }
  bool Drained() const override { return conn_->Drained(); }
  bool DrainNow() override { return conn_->DrainNow(); }
  Task<Status> WaitWritable() override { return conn_->WaitWritable(); }
  bool HandOverReading(std::string& held) override { return conn_->HandOverReading(held); }
  void HalfCloseWrite() override { conn_->HalfCloseWrite(); }
  void HalfCloseRead() override { conn_->HalfCloseRead(); }
  bool Steppable() const override { return conn_->Steppable(); }
  IoStep TryRead(std::span<char> buf) override { return conn_->TryRead(buf); }
  IoStep TryWrite(std::span<const char> buf) override { return conn_->TryWrite(buf); }
  IoStep TryFlush() override { return conn_->TryFlush(); }

  void BackendRecordDel(const std::string& tuple, bool delete_link) override;
  std::string ClientAddress() const override { return conn_->ClientAddress(); }
  void CloseRead(Conn& c) override;
  void CloseWrite(Conn& c) override;
  Task<BackendDial> DialBackendAndRecord() override;
  Task<BackendDial> DialBackendAndRecordWithBackendAddress(std::string backend) override;
  std::pair<bool, std::string> ExemptPathsPatternCheck(const ExemptRequest& r) const override;
  bool MayExempt() const override;
  std::string GetAccessToken() const override { return AccessToken; }
  Task<Result<BackendDialer>> GetBackendAddrDialer() const override;
  std::optional<BackendTLSSettings> GetBackendTLSConfig(
      const std::string& server_name) const override;
  std::string GetBackendURL() const override;
  X509* GetClientCertificate() const override;
  std::vector<model::NameVersionIDInfo> GetClientRoles() const override;
  const std::string& GetConnectionID() const override { return conn_->GetConnectionID(); }
  std::shared_ptr<model::DeviceInfo> GetDeviceInfo() const override;
  std::string GetIDToken() const override { return IDToken; }
  base::statsd::Client* GetStatsdClient() const override { return conn_->GetStatsdClient(); }
  std::shared_ptr<model::AccessTrustScoreInfo> GetTrustScores(
      const model::TrustScoreMap& scores) const override;
  std::optional<model::service::HTTPHealthCheck> HTTPHealthCheck() const override;
  Result<NameParts> NameDomainParts(const std::string& separator) const override;
  Result<NameParts> NameAndDomain() const override;
  std::string PolicyAuthMsg() const override { return conn_->PolicyAuthMsg(); }
  bool PolicyEnabled() const override { return conn_->PolicyEnabled(); }
  std::shared_ptr<const model::policy::Object> PolicyObj() const override {
    return conn_->PolicyObj();
  }
  std::optional<RuleCheckResult> PolicyRuleCheck(const QueryRequestInfo& r) const override;
  std::tuple<std::string, std::shared_ptr<const model::service::Info>,
             std::shared_ptr<const model::service::OIDCClientInfo>>
  ServiceInfo() const override {
    return {conn_->ServiceID, conn_->SvcInfo, conn_->OIDCClientInfo};
  }
  void SetDeadline(Deadline t) override { setDeadline(t); }
  void SetReadDeadline(Deadline t) override { setDeadline(t); }
  void SetWriteDeadline(Deadline t) override { setDeadline(t); }
  std::shared_ptr<TlsConn> TLSConn() const override { return tls_; }
  std::optional<TLSSessionState> TLSState() const override;
  BackendTLSContexts* BackendTLS() const override { return deps_.record.contexts; }
  Result<std::string> ValidateBackendName(const model::service::Backend* backend,
                                          const std::string& target) const override;

 private:
  BackendDialRequest dialRequest() const;
  // The record's stream has one cancel for both directions, so the three deadlines share it.
  void setDeadline(Deadline t);

  OZKConnPtr conn_;
  Intake& in_;
  ConnDecision& decision_;
  BackendConnFields& fields_;
  L7ConnDeps deps_;
  std::shared_ptr<TlsConn> tls_;
  asio::steady_timer deadline_;
};

}  // namespace tollgate::proxy
