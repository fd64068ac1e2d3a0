// The agent's one link to Stavik: the client record, the entry points every subsystem reports
// through, the run loop that keeps a connection up, and each connection's sender and receiver.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "gob/decoder.h"
#include "gob/encoder.h"
#include "model/messages.h"
#include "model/send_queues.h"
#include "stavik/backoff.h"
#include "stavik/batcher.h"
#include "stavik/dial.h"
#include "stavik/health.h"
#include "stavik/interfaces.h"
#include "stavik/link_status.h"
#include "stavik/link_tls.h"

namespace tollgate::stavik {

using namespace std::chrono_literals;

// What the host-address watch knows of the host (its GetInfo).
struct HostFacts {
  std::string hostname;
  std::vector<std::string> ips;
  std::string public_ip;  // may be empty
};
using HostInfoSource = std::function<base::Result<HostFacts>()>;

// Every period and time-out of the link; the defaults are the production values.
struct LinkOptions {
  // debugging.stavik_timeout: after this long without a connection, policies turn permissive.
  // Zero: never (fail-secure).
  std::chrono::nanoseconds stavik_timeout{0};
  Duration setup_pause = 10s;          // after every failed try
  Duration dial_timeout = 5s;          // TCP to Stavik or to an "http" proxy
  Duration bootstrap_timeout = 1s;     // the clear frame
  Duration handshake_timeout = 5s;     // TLS
  Duration setup_write_timeout = 30s;  // renewal request, host information
  // How long a renewal waits for Stavik's answer, and a CONNECT proxy for its answer.
  Duration renewal_answer_timeout = 30s;
  std::string server_name = "stavik-CN";
  size_t max_bootstrap_object = kMaxBootstrapObject;

  BackoffState initial_backoff;
  BackoffLimits backoff_limits;
  Duration reconnect_unit = 1s;  // one unit of the base reconnect delay
  BatcherOptions batcher;

  Duration keepalive = 120s;
  Duration handler_limit = 600s;
  Duration resync_retry_base = 3s;
  Duration resync_retry_jitter = 4s;
  Duration min_watchdog = 300s;
  size_t chunk_messages = 1000;

  // The host's name, addresses and public address (required).
  HostInfoSource get_info;
  // Lines logged when a sending cycle's watchdog fires; the default lists the process's threads.
  std::function<std::vector<std::string>()> stack_dump;
  std::function<SysTime()> clock = [] { return std::chrono::system_clock::now(); };
};

// One link connection as the set-up hands it over.
struct LinkConn {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<gob::Encoder> encoder;  // every write of this connection goes through it
  std::string public_ip;
};

// The certificate files as read from the configuration directory.
struct PersistentInfo {
  std::string cert_pem;
  std::string key_pem;  // secret
  std::string ca_pem;
};

// Reads whole gob messages off the link so that a decoder always finds a complete value
// (with the type descriptions before it) without blocking a thread.
class MessageReader : public gob::Reader {
 public:
  explicit MessageReader(Conn& conn) : conn_(conn) {}
  // Reads until the messages buffered end with one value.
  base::Task<base::Status> FillValue(Duration timeout = Duration::zero());
  base::Result<size_t> Read(uint8_t* buf, size_t len) override;

 private:
  Conn& conn_;
  std::string rx_;     // raw bytes not yet split
  std::string ready_;  // whole messages for the decoder
  size_t ready_pos_ = 0;
};

class StavikClient {
 public:
  StavikClient(model::LinkManager& lm, model::ContainerManager& cm, model::CertManager& certMan,
               model::CSRManager& csrMan, GenManager& gm, model::SecurityEventQueue& proxyEventChan,
               model::SendQueues& queues, StavikLinkStatus& link_status, LinkOptions options);

  // Registers the link's health with the handler ("nil health handler" without one).
  static base::Result<std::unique_ptr<StavikClient>> NewStavikClient(
      model::LinkManager* lm, model::ContainerManager* cm, model::CertManager* certMan,
      model::CSRManager* csrMan, GenManager* gm, model::SecurityEventQueue* proxyEventChan,
      HealthHandler* healthHandler, model::SendQueues& queues, StavikLinkStatus& link_status,
      LinkOptions options = {});

  // The run loop: never ends while Stavik's address is known. Run it in a task of its own.
  base::Task<void> RunLink(StatusQueue* statusChan);

  // Entry points for every subsystem.
  base::Task<void> SendLinksInfo(std::shared_ptr<model::LinksInfo> link);
  void SendTLSInfo(std::shared_ptr<model::TLSInfo> info);
  base::Task<void> SendContainerEventsInfo(std::shared_ptr<model::ContainerEventsInfo> record);
  base::Task<void> SendCASignInfo(std::shared_ptr<model::CASignInfo> req);
  // (suppress, silence again)
  std::pair<bool, bool> suppressLink(const model::LinksInfo& link) const;

  const LinkHealth& health() const { return health_; }
  const LinkOptions& options() const { return opt_; }

  // --- the pieces of the run loop, open to tests ---------------------------------------------

  base::Task<LinkConn> setupStavikConn(StatusQueue* statusChan);
  base::Task<base::Status> ResolveStavikAddr();
  // On success the connection runs TLS.
  base::Task<base::Status> bootstrapHandshake(Conn& conn);
  base::Result<PersistentInfo> readPersistentInfo() const;
  base::Task<base::Status> forceRenewTollgateCert(const std::string& dir, Conn& conn,
                                                  gob::Encoder& enc, const PersistentInfo& old);

  base::Task<void> stavikConnectionSender(LinkConn& lc, Duration send_timeout,
                                          StatusQueue* statusChan, base::Queue<Batch>* batchCh,
                                          base::Queue<bool>* closeNotifyCh,
                                          base::Queue<std::string>* resyncReplyCh);
  base::Task<base::Status> sendToStavik(base::Queue<std::string>& resyncReplyCh, Batch batch,
                                        LinkConn& lc, Duration send_timeout,
                                        base::Queue<bool>& watchdogCh, StatusQueue* statusChan);
  Batch extendForStavik(const Batch& batch, const std::string& public_ip) const;
  // The queues are shared with handlers that may outlive the connection.
  base::Task<void> stavikConnectionReceiver(
      std::shared_ptr<Conn> conn, StatusQueue* statusChan,
      std::shared_ptr<base::Queue<bool>> closeNotifyCh,
      std::shared_ptr<base::Queue<std::string>> resyncReplyCh);
  base::Task<base::Status> processSingleMessageFromStavik(
      model::MessagePtr msg, StatusQueue* statusChan,
      std::shared_ptr<base::Queue<std::string>> resyncReplyCh);
  void stavikPrintMsgs(const Batch& batch) const;
  // false restarts the period; true or closing the queue ends the watchdog.
  static base::Task<void> stavikClientWatchDog(Duration period,
                                               std::shared_ptr<base::Queue<bool>> watchdogCh,
                                               std::function<std::vector<std::string>()> dump);

 private:
  base::Task<base::Status> handleMessage(model::MessagePtr msg, StatusQueue* statusChan,
                                         std::shared_ptr<base::Queue<std::string>> resyncReplyCh);
  base::Task<void> runLoop(StatusQueue* statusChan);
  // The steps of setupStavikConn, in its order. The address once it resolves, retried after
  // each pause.
  base::Task<std::string> resolvedStavikAddr();
  // Through the CONNECT proxy the environment names, if any; none when the dial fails.
  base::Task<std::shared_ptr<Conn>> dialStavik(const std::string& addr);
  // The clear bootstrap frame and TLS, then the renewal check: a certificate due for renewal
  // is renewed over this connection, which is then given up for one that uses the new one.
  base::Task<bool> secureStavikConn(Conn& conn, gob::Encoder& enc);
  // The host announcement; the public address the host facts gave, none when it failed.
  base::Task<std::optional<std::string>> announceHost(Conn& conn, gob::Encoder& enc);
  base::Task<base::Status> writeBatch(LinkConn& lc, const Batch& batch, Duration timeout);
  // The steps of sendToStavik. The resynchronisation request is repeated, after a pause, for as
  // long as Stavik denies it.
  base::Task<base::Status> resyncHandshake(base::Queue<std::string>& resyncReplyCh,
                                           const Batch& request, LinkConn& lc,
                                           Duration send_timeout, base::Queue<bool>& watchdogCh);
  // What the agent knows, sent whole once Stavik allows the resynchronisation: containers, the
  // links it may send, TLS records, and the closing ResyncDone.
  Batch resyncContent();
  // A link whose other end is not known yet stays back.
  bool unresolvedLink(const model::LinksInfo& link) const;
  // Messages [start, end) of a batch as they go on the wire: link records are copied under the
  // link lock, since their writers change them in place, and a discard order keeps only the
  // links that are gone by now.
  Batch wireChunk(const Batch& out, size_t start, size_t end, bool& has_done) const;
  void silenceLater(std::string link_id);

  model::LinkManager& lm_;
  model::ContainerManager& cm_;
  model::CertManager& certMan_;
  model::CSRManager& csrMan_;
  GenManager& gm_;
  model::SecurityEventQueue& proxyEventChan_;
  model::SendQueues& queues_;
  StavikLinkStatus& link_status_;
  LinkOptions opt_;
  LinkHealth health_;
  BatcherChannels channels_;
  bool batcher_started_ = false;
  // Where message handlers run: off the connection's strand, so that a slow one never holds up
  // the sender.
  asio::any_io_executor handler_ex_;
};

}  // namespace tollgate::stavik
