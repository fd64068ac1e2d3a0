/*
 * Filters and queues what the agent's subsystems report, and keeps a connection to Stavik up to
 * carry it. The Send entry points wrap a record in a message and put it on one of the shared
 * queues; a batcher task collects from those queues, and the sender of the current connection
 * takes the batches from channels_. RunLink has to run for that to happen, as it starts the
 * batcher and the connection loop. Each round of the loop pauses the batcher, sets up a
 * connection, resumes the batcher, waits for the sender to return, and then sleeps for a
 * randomised delay.
 */
#include "stavik/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <random>
#include <sstream>

#include "base/blocking.h"
#include "base/log.h"
#include "base/thread_dump.h"

namespace tollgate::stavik {

namespace log = base::log;
using base::Fail;

StavikClient::StavikClient(model::LinkManager& lm, model::ContainerManager& cm,
                           model::CertManager& certMan, model::CSRManager& csrMan, GenManager& gm,
                           model::SecurityEventQueue& proxyEventChan, model::SendQueues& queues,
                           StavikLinkStatus& link_status, LinkOptions options)
    : lm_(lm),
      cm_(cm),
      certMan_(certMan),
      csrMan_(csrMan),
      gm_(gm),
      proxyEventChan_(proxyEventChan),
      queues_(queues),
      link_status_(link_status),
      opt_(std::move(options)) {
  if (!opt_.stack_dump) opt_.stack_dump = base::ThreadDump;
  if (!opt_.clock) opt_.clock = [] { return std::chrono::system_clock::now(); };
}

base::Result<std::unique_ptr<StavikClient>> StavikClient::NewStavikClient(
    model::LinkManager* lm, model::ContainerManager* cm, model::CertManager* certMan,
    model::CSRManager* csrMan, GenManager* gm, model::SecurityEventQueue* proxyEventChan,
    HealthHandler* healthHandler, model::SendQueues& queues, StavikLinkStatus& link_status,
    LinkOptions options) {
  // Tested before the other arguments, so a missing handler gets its own message even when others
  // are missing too.
  if (healthHandler == nullptr) return Fail("nil health handler");
  if (!lm || !cm || !certMan || !csrMan || !gm || !proxyEventChan) return Fail("nil arg");
  auto c = std::make_unique<StavikClient>(*lm, *cm, *certMan, *csrMan, *gm, *proxyEventChan, queues,
                                          link_status, std::move(options));
  // The handler gets a raw pointer into the client, so the client has to outlive the handler's use
  // of it. Registration follows the checks, so a refused call leaves the handler untouched.
  healthHandler->SetStavikGetter(&c->health_);
  return c;
}

// The first flag drops the link, the second also asks for it to be silenced again. The registry's
// filter is asked before the empty-field checks, so a link that meets both is still silenced.
std::pair<bool, bool> StavikClient::suppressLink(const model::LinksInfo& link) const {
  bool all_empty, connect_without_dest;
  {
    // Link records are changed in place by their writers, so the fields are read under the lock;
    // it is released before the registry is called below.
    std::shared_lock lock(lm_.LinkMutex());
    all_empty =
        link.SrcIP.empty() && link.DestIP.empty() && link.SrcName.empty() && link.DestName.empty();
    connect_without_dest = link.Type == "CONNECT" && link.DestIP.empty();
  }
  if (lm_.FilteredTollgateLink(link)) {
    log::Fine("link {} is a silenced tollgate link", link.LinkID);
    return {true, true};
  }
  if (all_empty) {
    log::Fine("link {} has empty source and destination IPs and names, suppressing", link.LinkID);
    return {true, false};
  }
  if (connect_without_dest) {
    log::Fine("link {} is a CONNECT with empty destination IP, suppressing", link.LinkID);
    return {true, false};
  }
  return {false, false};
}

void StavikClient::silenceLater(std::string link_id) {
  // The registry's write lock must not be taken by whoever is reporting the link.
  auto ex = handler_ex_ ? handler_ex_ : asio::any_io_executor(base::BlockingPool().get_executor());
  // The task owns its copy of the id, because the caller's link may be gone when it runs.
  asio::post(ex, [this, id = std::move(link_id)] { lm_.Silence({id}); });
}

base::Task<void> StavikClient::SendLinksInfo(std::shared_ptr<model::LinksInfo> link) {
  if (!link) co_return;
  auto [suppress, silence] = suppressLink(*link);
  // Done before the early return, since a link to be silenced is also suppressed, and before the
  // record is moved into the message.
  if (silence) silenceLater(link->LinkID);
  if (suppress) co_return;
  auto m = model::NewMessage(model::msgtype::kLinksInfo);
  m->LinksInfo = std::move(link);
  co_await queues_.StavikMsgQueue.Send(std::move(m));
}

// A plain function rather than a task, so it cannot suspend the caller while the queue is full.
void StavikClient::SendTLSInfo(std::shared_ptr<model::TLSInfo> info) {
  if (!info) return;
  auto m = model::NewMessage(model::msgtype::kTLSInfo);
  m->TLSInfo = std::move(info);
  queues_.StavikTLSInfoQueue.TrySend(std::move(m));
}

base::Task<void> StavikClient::SendContainerEventsInfo(
    std::shared_ptr<model::ContainerEventsInfo> record) {
  if (!record || record->ContainerID == "Unidentified") co_return;
  auto m = model::NewMessage(model::msgtype::kContainerEventsInfo);
  m->ContainerEventsInfo = std::move(record);
  co_await queues_.StavikMsgQueue.Send(std::move(m));
}

base::Task<void> StavikClient::SendCASignInfo(std::shared_ptr<model::CASignInfo> req) {
  if (!req) co_return;
  // The request is dropped here, not held back; runLoop clears the ready flag after each
  // connection ends.
  if (!csrMan_.Ready()) {
    log::Info("CCTRL not sending CASignInfo because CA cert isn't yet available");
    co_return;
  }
  auto m = model::NewMessage(model::msgtype::kCASignReqInfo);
  m->CASignInfo = std::move(req);
  co_await queues_.StavikCASignQueue.Send(std::move(m));
}

base::Task<void> StavikClient::RunLink(StatusQueue* statusChan) {
  auto ex = co_await asio::this_coro::executor;
  // Set before runLoop starts, because the loop spawns the batcher on this executor and not on the
  // connection's strand.
  handler_ex_ = ex;
  // Sender and receiver share the TLS stream, so everything of a connection runs on one strand.
  co_await asio::co_spawn(asio::make_strand(ex), runLoop(statusChan), asio::use_awaitable);
}

base::Task<void> StavikClient::runLoop(StatusQueue* statusChan) {
  if (statusChan == nullptr) {
    log::Error("nil statusChan arg");
    co_return;
  }
  if (gm_.StavikIP().empty()) {
    log::Error("empty Stavik host");
    co_return;
  }
  auto strand = co_await asio::this_coro::executor;
  // One batcher serves all connections of this client, so later rounds of the loop only pause and
  // resume it.
  if (!batcher_started_) {
    batcher_started_ = true;
    base::Spawn(handler_ex_, "stavik batcher",
                collectMsgBatches(queues_, proxyEventChan_, channels_, opt_.batcher));
  }
  BackoffState backoff = opt_.initial_backoff;
  std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    log::Info("Stavik client setting up connection");
    // Waiting for the acknowledgement makes sure that the batcher has seen the pause before set-up
    // begins.
    co_await channels_.pauseCh.Send(true);
    co_await channels_.pauseAckCh.Receive();

    LinkConn lc = co_await setupStavikConn(statusChan);
    // Drained while the batcher is still paused, so messages queued during set-up do not reach the
    // new connection as batches; the resynchronisation sends the current state whole.
    queues_.StavikMsgQueue.Drain();

    co_await channels_.pauseCh.Send(false);
    co_await channels_.pauseAckCh.Receive();

    auto closeNotifyCh = std::make_shared<base::Queue<bool>>(2);
    auto resyncReplyCh = std::make_shared<base::Queue<std::string>>(1);
    base::Spawn(strand, "stavik connection receiver",
                stavikConnectionReceiver(lc.conn, statusChan, closeNotifyCh, resyncReplyCh));

    log::Warn("Stavik client successfully set up connection");
    health_.recordStatus(kHealthUp);
    auto started = std::chrono::steady_clock::now();
    // The sender opens the connection with the resynchronisation handshake itself; queued
    // here, the request could follow a batch the batcher had already completed.
    link_status_.SetConnected(opt_.clock());

    // The loop stays here for the life of the connection. Raw pointers suffice for the sender
    // because the loop holds both shared queues until it returns.
    co_await stavikConnectionSender(lc, backoff.send_timeout, statusChan, &channels_.batchCh,
                                    closeNotifyCh.get(), resyncReplyCh.get());

    gm_.SetStavikIP({""});
    log::Warn("Stavik client closed connection");
    health_.recordStatus(kHealthDown);
    csrMan_.SetReady(false);
    link_status_.SetDisconnected();

    backoff =
        AdaptBackoff(backoff, std::chrono::steady_clock::now() - started, opt_.backoff_limits);
    // At least 1, since the distribution below needs an upper bound of 0 or more. A base delay of
    // 4 draws r from 0 to 3 and so waits 4 to 7 units, which spreads out reconnects.
    int64_t base_delay = std::max<int64_t>(backoff.base_delay, 1);
    int64_t r = std::uniform_int_distribution<int64_t>(0, base_delay - 1)(rng);
    log::Info("waiting {} seconds before attempting to reconnect to Stavik", base_delay + r);
    co_await base::Sleep((base_delay + r) * opt_.reconnect_unit);
  }
}

// Reads the three files in order and gives up at the first that fails, so a caller gets the whole
// set or an error naming the path.
base::Result<PersistentInfo> StavikClient::readPersistentInfo() const {
  std::string dir = gm_.ConfigDir();
  PersistentInfo out;
  for (auto [name, dest] : {std::pair<const char*, std::string*>{"/tollgate.crt", &out.cert_pem},
                            {"/tollgate.key", &out.key_pem},
                            {"/cacert.crt", &out.ca_pem}}) {
    std::string path = dir + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Failf("open {}: {}", path, std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return base::Failf("read {}: {}", path, std::strerror(errno));
    *dest = ss.str();
  }
  return out;
}

}  // namespace tollgate::stavik
