// The policy handler: the request road of a hosted web service's connection (method, health check,
// error-page assets, access log, identification, the connection's layer-7 rules, events) and the
// forwarding of what passes over the connection's one kept backend connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/queue.h"
#include "model/messages.h"
#include "proxy/access_events.h"
#include "proxy/l7_conn.h"
#include "web/access_log.h"
#include "web/buf_reader.h"
#include "web/cookie_strip.h"
#include "web/entry_handler.h"
#include "web/h2_backend.h"
#include "web/request_head.h"
#include "web/server.h"
#include "web/stats.h"

namespace tollgate::web {

class webHTMLFSAndHandler;
class PolicyHandler;

// What sign-on of one request works with.
// The request's own records, which outlive the sign-on.
struct SignOnRequest {
  PolicyHandler& handler;
  const std::shared_ptr<const model::service::Info>& svc;
  const std::shared_ptr<const model::service::OIDCClientInfo>& oidc;
  // Filled by sign-on: the token's roles become extra roles, the trust scores are added.
  proxy::QueryRequestInfo& query;
  const std::string& serviceID;
  const std::string& method;
  const std::string& path;
  // The request's first access-log line, written already: sign-on turns it into its own line.
  l7Log& line;
};

struct SignOnOutcome {
  enum class Kind {
    kNoHandler,  // no sign-on handler could be made for the service
    kAnswered,   // sign-on answered the request itself (a redirect, a callback, a refusal)
    kSignedIn,   // the user is known; the request goes on
  };
  Kind kind = Kind::kNoHandler;
  std::vector<model::NameVersionIDInfo> roles;
  std::shared_ptr<model::DeviceInfo> device;
  std::shared_ptr<model::AccessTrustScoreInfo> trust;
  // Set instead of `trust` where the record is the request's trust scores' (SignedInTrust) at
  // this time: it is made only for an event that reads it, which a suppressed repeat does not.
  std::optional<std::chrono::system_clock::time_point> trustAt;
  // Sign-on set the service's headers (http_settings.headers) on the request; otherwise the road
  // removes the client's headers of their names.
  bool serviceHeaders = false;
};

// What a sign-on keeps with a connection between its requests; each sign-on its own kind.
class SignOnState {
 public:
  virtual ~SignOnState() = default;
};

// OIDC sign-on of a request.
class SignOn {
 public:
  virtual ~SignOn() = default;
  virtual Task<SignOnOutcome> Run(ResponseWriter& w, Request& r, SignOnRequest& s) = 0;
};

struct ServiceAccountOutcome {
  bool handled = false;  // the request carries a service-account token or an API key
  bool valid = false;
  std::vector<model::NameVersionIDInfo> roles;
  std::shared_ptr<model::ServiceAccountEventInfo> account;
};

// Service-account tokens and API keys.
class ServiceAccounts {
 public:
  virtual ~ServiceAccounts() = default;
  virtual Task<ServiceAccountOutcome> processByServiceAccounts(PolicyHandler& h, Request& r) = 0;
  // False where processByServiceAccounts would answer "not handled" for any request of the
  // service, which the road then skips without a task.
  virtual bool MayHandle(const model::service::Info* /*svc*/) const { return true; }
};

// The websocket road of an upgrade request that passed the checks. It owns the request from here
// (clean-up of the backend and client connections, the server's shut-down once established) and
// returns the response bytes to count.
class WebSocketRoad {
 public:
  virtual ~WebSocketRoad() = default;
  virtual Task<uint64_t> Serve(PolicyHandler& h, ResponseWriter& w, Request& r) = 0;
};

// What the road needs beside the handler's own arguments; the same for every connection.
struct RoadOptions {
  // The installed error pages and assets; without them pages are answered as plain text.
  std::shared_ptr<const webHTMLFSAndHandler> html;
  // hosted_web_services.forward_trust_cookie.
  bool forwardTrustCookie = false;
  // The agent's cluster (learnt from the controller), for the services' full names.
  std::function<std::string()> clusterName;
  // Later parts of the front; absent ones answer as refusals (see the road).
  std::shared_ptr<SignOn> signOn;
  std::shared_ptr<ServiceAccounts> serviceAccounts;
  std::shared_ptr<WebSocketRoad> webSocket;
};

// Whether a request asks for a websocket upgrade (its Connection and Upgrade headers).
bool IsWebSocketUpgrade(const http::request_header<>& h);

// Whether the request's framing is one the backend reads the same way as the front: a
// Transfer-Encoding must end in "chunked". (Both lengths at once and differing lengths never get
// past the server's parser.)
bool framingUnambiguous(const http::request_header<>& h);

// Whether the request carries a trust cookie signed on for this OIDC client.
bool checkTrustCookieForService(const std::string& connection_id, const Request& r,
                                const model::service::OIDCClientInfo* oidc,
                                std::chrono::system_clock::time_point now);

// Whether the health check of `hc` is this request.
bool isHealthCheck(const model::service::HTTPHealthCheck& hc, const http::request_header<>& h,
                   std::string_view escaped_path);

// Bytes written to the client differ from bytes read from the backend.
struct ByteValueMismatchError {
  int64_t FrontendValue = 0;
  int64_t BackendValue = 0;
  std::string Error() const;
};

// Whether the answer is an event stream.
bool IsSSEResponse(const http::response_header<>& h);

class PolicyHandler : public EntryHandler, public std::enable_shared_from_this<PolicyHandler> {
 public:
  using Queues = EntryQueues;

  PolicyHandler(std::shared_ptr<Queues> queues, proxy::L7ConnPtr conn,
                std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
                bool verbose, L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores,
                bool persist_cookie, L7AccessLogger* logger, RoadOptions road = {});

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;

  const proxy::L7ConnPtr& Conn() const { return conn_; }
  const std::string& ConnectionID() const { return connectionID_; }
  const model::role::Records* Roles() const { return roles_; }
  bool PersistCookie() const { return persistCookie_; }
  const RoadOptions& Road() const { return road_; }
  L7AccessLogger* Logger() const { return logger_; }
  // Sign-on's state kept with the connection; the requests of one connection take turns with
  // it (a request that finds it taken makes its own).
  std::unique_ptr<SignOnState>& KeptSignOn() { return keptSignOn_; }
  const model::TrustScoreMap* TrustScores() const { return trustScores_; }

  // Asks the connection's exempted paths and patterns.
  bool checkOIDCExemption(const Request& r);
  // The 401 page.
  Task<void> handleUnauthorized(ResponseWriter& w, const Request& r, std::string_view path);

  struct Forwarded {
    std::chrono::nanoseconds responseTime{0};
    uint64_t responseBytes = 0;
    Status status;  // an error: the client connection is no longer usable
  };
  // Forwards the request over the backend connection and its answer back.
  Task<Forwarded> proxyRequest(ResponseWriter& w, Request& r, std::string_view escaped_path);

  proxy::ConnPtr GetBackend() const;
  std::shared_ptr<BufReader> GetBufRdr() const;
  std::pair<bool, std::string> GetBackendRecorded() const;
  // The kept backend connection, dialled once.
  Task<Result<proxy::ConnPtr>> DialBackend();
  // Closes the backend connection and releases its bookkeeping; once.
  void CloseBackend();
  bool HasBackend() const { return GetBackend() != nullptr; }

 private:
  struct RequestState;
  Task<void> road(ResponseWriter& w, Request& r, RequestState& s);
  // The road's steps.
  // The method's access kind, the framing and the path the rules judge; or the refusal (400).
  struct Refusal {
    std::string_view text;
    bool close = false;
  };
  std::optional<Refusal> readRequest(const Request& r, RequestState& s);
  // Whether the request is the service's health check or an error page's asset, which pass
  // without the rest of the road, and their serving.
  enum class Untraced { kNo, kHealthCheck, kAsset };
  Untraced untraced(const Request& r, const RequestState& s);
  Task<void> passUntraced(ResponseWriter& w, Request& r, RequestState& s, Untraced kind);
  // The request record, the statistics key and the first access-log line.
  void startRecord(RequestState& s);
  // Service account or API key, else a workload certificate or sign-on as the policy asks;
  // false: the request was answered (refused, or by sign-on).
  Task<bool> identify(ResponseWriter& w, Request& r, RequestState& s);
  // The identity of a valid service account's token; false for an invalid one.
  bool admitServiceAccount(RequestState& s, ServiceAccountOutcome& sa);
  // Under a policy mixing users and workloads: whether a workload certificate stands in for
  // sign-on.
  bool admitWorkload(RequestState& s);
  // The connection's layer-7 rules and the request's event; false: refused under enforcement.
  bool judge(RequestState& s);
  // Decision time, the service's headers withheld and X-Forwarded-For, before the hand-over.
  void prepareHandOver(Request& r, const RequestState& s);
  Task<void> serveWebSocket(ResponseWriter& w, Request& r, RequestState& s);
  // Removes the client's headers of the names the service's templates give, unless sign-on set
  // them: no road lets a client's value through as the service's.
  void withholdServiceHeaders(Request& r, const RequestState& s);
  void addDecisionTime(const RequestState& s);
  Task<void> answerText(ResponseWriter& w, unsigned status, std::string_view text,
                        bool close = false);
  // Forwards and counts; on an error both connections are closed.
  Task<void> forward(ResponseWriter& w, Request& r, RequestState& s);
  Task<void> serveAsset(ResponseWriter& w, std::string_view escaped_path);
  Task<void> servePage(ResponseWriter& w, unsigned status, std::string_view title,
                       std::string_view message);
  Task<Status> proxyHTTP2Request(ResponseWriter& w, Request& r);
  // The HTTP/2 road, made at the first request that needs it (`make`).
  std::shared_ptr<H2BackendRoad> h2Road(bool make);
  Task<SignOnOutcome> signOn(ResponseWriter& w, Request& r, RequestState& s);
  std::optional<Status> writeRequestNow(proxy::Conn& backend, Request& r, std::string_view& rest,
                                        bool& started);
  Task<Forwarded> relayAnswer(ResponseWriter& w, Request& r, std::string_view escaped_path,
                              proxy::Conn& backend, BufReader& rd, Forwarded out,
                              std::chrono::steady_clock::time_point start);

  // The protected part: the backend connection, its reader and what its dial returned.
  mutable std::shared_mutex mu_;
  proxy::ConnPtr backend_;
  std::shared_ptr<BufReader> bufRdr_;
  bool recorded_ = false;
  std::string tuple_;
  // One request at a time on the backend connection (HTTP/2 streams run side by side).
  base::Queue<bool> turn_{1};
  // Services that enable HTTP/2: their reverse proxy, made at the first such request.
  std::shared_ptr<H2BackendRoad> h2road_;
  // Body bytes on their way, and the request header block for the backend, used by the request
  // whose turn it is.
  std::vector<char> chunk_;
  std::string head_;
  // The backend's answer head as the plain reader left it, kept with the connection rather
  // than in each request's frame.
  PlainAnswerHead plainAnswer_;
  // The client's host for X-Forwarded-For, once known.
  std::string clientHost_;
  // The service's full name as the last request worked it out, with the name and cluster it
  // came from: the same for every request of a connection, as a rule.
  struct ServiceFQDN {
    std::string name, cluster, fqdn;
    bool made = false;
  };
  ServiceFQDN fqdn_;
  // The connection's last Cookie field and what stripping left of it.
  CookieStripMemo cookieStrip_;
  // The statistics key of the last request counted and its hash: a connection's requests mostly
  // count under the same key.
  L7HttpStatsKey statsKey_;
  size_t statsHash_ = 0;
  bool statsHashed_ = false;

  std::unique_ptr<SignOnState> keptSignOn_;

  bool persistCookie_;
  L7AccessLogger* logger_;
  RoadOptions road_;
};

}  // namespace tollgate::web
