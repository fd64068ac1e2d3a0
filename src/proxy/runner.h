// The access proxy's runner: it checks its inputs, sets up the bad-actor jail, starts the
// proxy's control handlers and the host-address refresher, waits until the main loop opens the
// proxy, creates the circuit breaker and then serves the proxy port for the rest of the process:
// one listener on the local host, a watchdog that ends the process should that listener vanish,
// an accept loop that never ends, and one task per accepted connection that validates it and
// hands it to the server-mode handling.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/health.h"
#include "base/queue.h"
#include "base/statsd.h"
#include "base/task.h"
#include "model/send_queues.h"
#include "netfilter/jail.h"
#include "proxy/client_tls.h"
#include "proxy/intake.h"
#include "proxy/ozkconn.h"
#include "proxy/relay.h"
#include "proxy/server_control.h"
#include "proxy/server_tls.h"
#include "proxy/tls_libraries.h"
#include "proxy/tracking.h"

namespace tollgate::model {
class AttachPolicyMapInfo;
class TrustScoreMap;
class TokenRolesCache;
namespace role {
class Records;
}
}  // namespace tollgate::model

namespace tollgate::netfilter {
class IPTBLer;
class Manager;
}  // namespace tollgate::netfilter

// The layer-7 front's shared pieces, which the proxy only carries to the front's entry points.
namespace tollgate::web {
class L7AccessLogger;
class L7HttpStatsMap;
class webHTMLFSAndHandler;
}  // namespace tollgate::web

namespace tollgate::proxy {

class AccessEvents;
class BackendTLSContexts;
class ConnectorLookup;
class ServiceInfoer;
class ProxyCallback;

inline constexpr const char* kJailSet = "ORWICKJAIL";
inline constexpr const char* kJailMessage = "You have failed to handshake properly too many times";
inline constexpr std::chrono::seconds kHostRefreshPeriod{420};
inline constexpr std::chrono::seconds kListenerProbePeriod{30};
inline constexpr std::chrono::seconds kOtherAcceptErrorPause{60};
inline constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
inline constexpr std::chrono::seconds kMaxAcceptBackoff{1};
// Refused connections held in the tarpit at once; more close at once.
inline constexpr size_t kMaxTarpitHeld = 4096;
inline constexpr size_t kPanicDumpLimit = 10485760;
inline constexpr int kProxyListenerKind = 1;

// The settings record of Run, in the order the proxy start fills it.
struct ProxyRunSettings {
  // Capacity 1; the main loop puts one value on it when the proxy may listen.
  base::Queue<bool>* ready = nullptr;
  ProxyCallback* callback = nullptr;
  std::chrono::nanoseconds maxClientCertAge = std::chrono::hours(24);
  const ServiceInfoer* svcInfoer = nullptr;
  const model::AttachPolicyMapInfo* ap = nullptr;
  const model::role::Records* roleMap = nullptr;
  const model::TrustScoreMap* trustScoreMap = nullptr;
  // The process's token-roles cache (login-certificate roles); null: derived per connection.
  model::TokenRolesCache* tokenRoles = nullptr;
  GetCerter getCerter;
  const ConnectorLookup* provider = nullptr;
  std::shared_ptr<base::statsd::Client> statsdClient;  // may be absent (statsd off)
  base::Queue<bool>* ipAdded = nullptr;
  base::Queue<bool>* ipRemoved = nullptr;
  bool persistCookie = false;
  // The layer-7 front's request statistics, web access log (none when its file could not be
  // opened) and error pages (none when their templates could not be parsed), one each for the
  // process.
  std::shared_ptr<web::L7HttpStatsMap> l7StatsMap;
  std::shared_ptr<web::L7AccessLogger> l7Logger;
  std::shared_ptr<const web::webHTMLFSAndHandler> htmlFS;
};

// debugging.keep_alive, keep_idle, keep_interval and keep_count.
struct KeepAliveSettings {
  bool keepAlive = true;
  std::chrono::nanoseconds keepIdle = std::chrono::seconds(59);
  std::chrono::nanoseconds keepInterval = std::chrono::seconds(59);
  int64_t keepCount = 3;
};

// Sets the keep-alive options of an accepted socket; the first failure is logged as "PROXY %s"
// and the rest are skipped. Durations are cut to whole seconds.
void setTCPKeepalive(int fd, const KeepAliveSettings& settings);

// "cid-N" from a 32-bit counter that wraps; the first is cid-1.
class ConnectionIDs {
 public:
  explicit ConnectionIDs(uint32_t last = 0) : last_(last) {}
  std::string Next();

 private:
  std::atomic<uint32_t> last_;
};
// The process's connection IDs.
std::string NewID();

// "CLOSED" until the accept loop runs, "OPEN" while it does.
std::string ProxyListenStatus();

// The jail's set and its DROP rule at the head of ORWICK_INPUT. In visibility-only mode nothing
// is run.
base::Status initPunishment(netfilter::Manager& ipset, netfilter::IPTBLer& iptables,
                            bool visibility_only);

// Jailed actors' packets are dropped through the jail's set.
class PunishmentAction : public netfilter::Action {
 public:
  PunishmentAction(netfilter::Manager& ipset, bool visibility_only)
      : ipset_(ipset), visibilityOnly_(visibility_only) {}
  base::Status WhenJailed(const std::string& name, netfilter::Jail& jail) override;
  base::Status WhenReleased(const std::string& name, netfilter::Jail& jail) override;

 private:
  netfilter::Manager& ipset_;
  const bool visibilityOnly_;
};

using StreamSocket = boost::asio::generic::stream_protocol::socket;

// What the proxy's listener accepts from: a listening socket, TCP or local.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // The next connection, its socket bound to `conn_ex`.
  virtual Task<std::pair<boost::system::error_code, StreamSocket>> Accept(
      boost::asio::any_io_executor conn_ex) = 0;
  virtual std::string Addr() const = 0;
  virtual void Close() = 0;

  // A TCP listener accepts straight into the socket the connection keeps: registered with the
  // reactor once, never handed over from a generic socket. Only when AcceptsTcp.
  virtual bool AcceptsTcp() const { return false; }
  virtual Task<std::pair<boost::system::error_code, tcp::socket>> AcceptTcp(
      boost::asio::any_io_executor conn_ex);
  // Puts the keep-alive options and no-delay on the listening socket, from which every accepted
  // socket inherits them; false when this listener cannot (each accepted socket then gets them).
  virtual bool SetInheritedOptions(const KeepAliveSettings&) { return false; }
  // Another listener on the same listening socket whose waits run on `ex`'s reactor, so that
  // several threads accept from one port without a hand-off; null when this one cannot.
  virtual std::unique_ptr<StreamListener> Share(boost::asio::any_io_executor /*ex*/) {
    return nullptr;
  }
};

// Opens a listening socket on network ("tcp4", "tcp6" or "unix") and address, with address
// reuse (as every listener of the agent) and without port sharing, so that a second listener on
// the same address fails.
base::Result<std::unique_ptr<StreamListener>> ListenStream(boost::asio::any_io_executor ex,
                                                           const std::string& network,
                                                           const std::string& address);

// Whether an accept error passes by itself: interrupted or timed-out calls, connections reset
// or aborted before they were taken, and a process or system short of descriptors, buffers or
// memory.
bool temporaryAcceptError(const boost::system::error_code& ec);

struct AcceptError {
  std::string message;
  bool temporary = false;
};
using AcceptOutcome = std::expected<tcp::socket, AcceptError>;

// The proxy's listener: only TCP connections with a client address are handed on, each with
// the keep-alive options set.
class OZKListener {
 public:
  OZKListener(std::unique_ptr<StreamListener> listener, int kind, KeepAliveSettings keep_alive);

  // The client's address goes to `client` when the accept learnt it on its way.
  Task<AcceptOutcome> Accept(boost::asio::any_io_executor conn_ex,
                             std::optional<tcp::endpoint>* client = nullptr);
  std::string Addr() const { return listener_->Addr(); }
  void Close() { listener_->Close(); }
  // This listener's socket, waited on from `ex`; null when it cannot be shared.
  std::unique_ptr<OZKListener> Share(boost::asio::any_io_executor ex) const;
  int Kind() const { return kind_; }

 private:
  void setAcceptedOptions(tcp::socket& sock) const;

  std::unique_ptr<StreamListener> listener_;
  const int kind_;
  const KeepAliveSettings keepAlive_;
  // The listening socket carries the options; accepted sockets need no calls of their own.
  bool inherited_ = false;
};

// Where the listener watchdog writes before it ends the process.
struct WatchdogOptions {
  std::chrono::nanoseconds period = kListenerProbePeriod;
  base::ManualClock* clock = nullptr;
  std::string panicLogPath;  // panic.log in the log directory; no file when empty
  std::string panicLogFormat = "[%D %T %z] [%L] (%S) %M";
  // The fatal error; the process's panic guard when empty.
  std::function<void(const std::string&)> fatal;
  // Takes the stacks of every thread and task; the process's dump when empty.
  std::function<std::vector<std::string>()> stackDump;
};

// Probes the listener's address every period; once a probe listens, the proxy's listener is
// gone: the stacks go to panic.log and the process ends. Returns only when `fatal` does.
Task<void> monitorListener(std::string network, std::string address, WatchdogOptions options);

// Runs the handling of a validated connection to its end.
using ServerModeHandler = std::function<Task<void>(Intake in)>;
using Validator = std::function<Task<Result<Intake>>(std::string connection_id, tcp::socket socket,
                                                     const IntakeDeps& deps)>;

struct ProxyRunnerOptions {
  KeepAliveSettings keepAlive;
  // dos_protection.bad_actor: a failed client handshake counts as an infraction in the jail.
  bool badActor = false;
  // dos_protection.infraction_count and sentence_time.
  int64_t infractionCount = 10;
  std::chrono::nanoseconds sentenceTime = std::chrono::seconds(600);
  // debugging.visibility_only: the jail, the breaker and the destination clean-up leave the
  // packet filter alone.
  bool visibilityOnly = false;
  // debugging.use_rsa, for the server TLS template.
  bool useRSA = false;
  // The access events whose tasks Run starts; may be absent.
  AccessEvents* accessEvents = nullptr;
  // The host facts of the client TLS registry.
  ClientHostInfoSource hostInfo;
  ServerModeHandler serverMode;
  // The relays server mode reaches beside its own; none when absent.
  std::shared_ptr<const HandOffs> handOffs;
  // debugging.http_backend_log.
  bool httpBackendLog = false;
  // base.org_name: names the organisation's directory client.
  std::string orgName;
  RelayOptions relay;
  // How long a client has to complete its TLS handshake.
  std::chrono::seconds handshakeTimeout{10};
  // The validation of accepted connections; ozkValidateConnection when empty.
  Validator validate;
  WatchdogOptions watchdog;
  std::chrono::nanoseconds refreshPeriod = kHostRefreshPeriod;
  // Times the accept back-off, the refresher and the jail; the steady clock when absent.
  base::ManualClock* clock = nullptr;
  // The process's command layers when absent.
  netfilter::Manager* ipset = nullptr;
  netfilter::IPTBLer* iptables = nullptr;
  // The process's server TLS store when absent.
  ServerConfigMap* serverStore = nullptr;
  // Whether Run starts the watchdog (tests that end the accept loop leave it off).
  bool watchListener = true;
  // Executors each run by one thread (one per core): each accepts from the proxy's port and
  // keeps every connection it accepted, its TLS, backend and relay, on its own thread. Empty:
  // connections run on strands of the runner's own executor.
  std::vector<boost::asio::any_io_executor> connExecutors;
};

class ProxyRunner {
 public:
  explicit ProxyRunner(ProxyRunnerOptions options = {});
  ~ProxyRunner();
  ProxyRunner(const ProxyRunner&) = delete;
  ProxyRunner& operator=(const ProxyRunner&) = delete;

  // The live-connection count as the health component "hosted_services".
  std::shared_ptr<const base::health::Getter> Health() const { return healthCheck_; }
  int64_t LiveConnections() const { return healthCheck_->Count(); }

  // Returns only when an input is refused, the breaker cannot be made or listening fails;
  // otherwise it serves for the life of the process. Each queue list holds the client side's
  // queue first and the server side's second.
  Task<Status> Run(std::string listen, std::vector<CACertQueue*> cacertChan,
                   std::vector<ControlQueue*> proxyDataChan, std::vector<DumpQueue*> dumpChan,
                   model::SecurityEventQueue* eventChan, bool requestLevelEvents,
                   ProxyRunSettings settings);

  // Listens on `listen` and serves it; an error only when listening failed. `shared` is the
  // bundle every connection of the listener shares.
  Task<Status> ozkCommonListen(std::string listen, OzkConnHelpers shared);
  // Accepts for ever; returns only for a missing input.
  Task<void> ozkCommonAccept(OZKListener& listener, OzkConnHelpers shared);
  // One accepted connection from validation to the end of its handling; `helpers` is the
  // listener's bundle, shared by all its connections. `client` is the peer's address when the
  // accept knows it already.
  Task<void> ozkHandleConn(std::shared_ptr<const OzkConnHelpers> helpers, std::string id,
                           tcp::socket socket, std::optional<tcp::endpoint> client = {});

  // The client TLS registry once Run has made it.
  const ozkClientConfigMap* ClientRegistry() const { return clientTLS_.get(); }

 private:
  // Accepts from `listener` for ever. `single_threaded`: the executor the loop runs on is run
  // by one thread, so connections need no strand of their own, and their TLS sessions run in
  // the library context of `tls_slot` (see TlsLibraries).
  Task<void> acceptLoop(std::shared_ptr<OZKListener> listener,
                        std::shared_ptr<const OzkConnHelpers> helpers, bool single_threaded,
                        size_t tls_slot = 0);
  IntakeDeps intakeDeps(const std::shared_ptr<const OzkConnHelpers>& helpers);
  // The intake in a frame of its own, which goes before the session's relay.
  Task<Result<Intake>> validateConn(const std::shared_ptr<const OzkConnHelpers>& helpers,
                                    const std::string& id, tcp::socket socket,
                                    const tcp::endpoint& remote);
  // Idle time before the first keep-alive probe on backend connections.
  std::chrono::seconds backendKeepIdle() const;

  ProxyRunnerOptions o_;
  std::shared_ptr<healthCheck> healthCheck_ = std::make_shared<healthCheck>();
  std::unique_ptr<ozkClientConfigMap> clientTLS_;
  // The listener's own bookkeepers, shared by its connections through their bundles.
  std::unique_ptr<DstTrack> dstTrack_;
  std::unique_ptr<RateLimiter> limiter_;
  std::unique_ptr<Tarpit> tarpit_;
  std::unique_ptr<BackendTLSContexts> backendTLS_;
  // The serving threads' TLS library contexts, each warmed up by its accept loop.
  TlsLibrariesPtr libraries_;
};

}  // namespace tollgate::proxy
