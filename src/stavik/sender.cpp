// The sender of one connection: batches, keep-alives and the resynchronisation that opens
// every connection. It is the only writer of the connection and its encoder.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <random>
#include <unordered_set>

#include "base/gofmt.h"
#include "base/log.h"
#include "gob/gob.h"
#include "stavik/link.h"

namespace tollgate::stavik {

namespace log = base::log;
namespace mt = model::msgtype;
using base::After;
using base::Fail;
using base::RecvCase;

namespace {

// Base 16 without a prefix, and the whole string has to be digits: "1f" gives 31, while "1fz" and
// "0x1f" fail because parsing stops early. A value beyond 64 bits fails through ec. out may
// already hold a partial value when false comes back, so callers must test the result before using
// it.
bool parseHexLinkID(const std::string& id, uint64_t& out) {
  if (id.empty()) return false;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), out, 16);
  return ec == std::errc() && p == id.data() + id.size();
}

constexpr std::string_view kReceiverClosed =
    "Stavik connection sender is returning because Stavik connection receiver closed the "
    "connection";

// Twice the send timeout, but not below min_period: a 10 s timeout with a 30 s floor gives 30 s, a
// 20 s timeout gives 40 s. The factor leaves room for a write that runs to its limit plus the work
// around it.
Duration watchdogPeriod(Duration send_timeout, Duration min_period) {
  return std::max(2 * send_timeout, min_period);
}

}  // namespace

// Runs beside one lap of the sender. A false on the queue restarts the period, while a true or a
// closed queue ends it quietly. Silence for a full period makes it log the dump and return; it
// reports a stuck sender but does not stop it or close the connection.
base::Task<void> StavikClient::stavikClientWatchDog(
    Duration period, std::shared_ptr<base::Queue<bool>> watchdogCh,
    std::function<std::vector<std::string>()> dump) {
  if (!watchdogCh) co_return;
  for (;;) {
    // Both cases are rebuilt on each pass, which is what gives a false its fresh, full period.
    RecvCase<bool> r(*watchdogCh);
    After timer(period);
    size_t fired = co_await base::Select(r, timer);
    if (fired == 0) {
      if (!r.value || *r.value) co_return;
      continue;  // false: a full period again
    }
    log::Error("Stavik client watchdog fired!");
    // dump may be an empty function; the log then holds just the lines before and after it.
    for (const auto& line : dump ? dump() : std::vector<std::string>{}) log::Error("{}", line);
    log::Info("EOF");
    co_return;
  }
}

// Encodes into a fresh string first, so an encoding error puts nothing on the wire. A gob stream
// describes a type once and refers back to it later, so everything sent on a connection has to go
// through that connection's own encoder.
base::Task<base::Status> StavikClient::writeBatch(LinkConn& lc, const Batch& batch,
                                                  Duration timeout) {
  std::string out;
  if (auto st = lc.encoder->EncodeTo(out, batch); !st) co_return st;
  co_return co_await lc.conn->Write(out, timeout);
}

// Runs until the receiver reports a close or a send fails. lc and the queues are borrowed, so they
// must outlive the coroutine. statusChan may be null, which merely drops the resync status report.
base::Task<void> StavikClient::stavikConnectionSender(LinkConn& lc, Duration send_timeout,
                                                      StatusQueue* statusChan,
                                                      base::Queue<Batch>* batchCh,
                                                      base::Queue<bool>* closeNotifyCh,
                                                      base::Queue<std::string>* resyncReplyCh) {
  if (!lc.conn || !lc.encoder || !batchCh || !closeNotifyCh || !resyncReplyCh) co_return;
  log::Info("started Stavik connection sender");
  auto ex = co_await asio::this_coro::executor;
  // Keep-alives follow this absolute time rather than a timer restarted per lap, so steady batch
  // traffic does not push them back.
  auto next_tick = std::chrono::steady_clock::now() + opt_.keepalive;
  const Duration watchdog = watchdogPeriod(send_timeout, opt_.min_watchdog);
  // Stavik takes nothing before the resynchronisation handshake, so the sender opens with it
  // itself: a batch the batcher completed meanwhile waits on batchCh until the full content
  // has been written, however early it was ready.
  bool opening = true;
  // A lap does one thing: the opening resync, a batch, a keep-alive or the shutdown. Its watchdog
  // starts before the wait for work, so the period covers idle waiting as well as sending.
  for (;;) {
    // Closing the queue ends this cycle's watchdog even while a restart order still sits in
    // its one place.
    auto watchdogCh = std::make_shared<base::Queue<bool>>(1);
    // The watchdog shares ownership of the queue, so it can still finish after the lap has dropped
    // its own pointer.
    base::Spawn(handler_ex_ ? handler_ex_ : ex, "stavik client watchdog",
                stavikClientWatchDog(watchdog, watchdogCh, opt_.stack_dump));

    base::Status st;
    if (opening) {
      opening = false;
      Batch request;
      // A batch holding just this message is the form sendToStavik recognises as a call for the
      // handshake.
      request.push_back(model::NewMessage(mt::kResyncRequest));
      st = co_await sendToStavik(*resyncReplyCh, std::move(request), lc, send_timeout, *watchdogCh,
                                 statusChan);
    } else {
      RecvCase<Batch> batch(*batchCh);
      // An overdue tick would give a negative wait; clamped to zero, it fires at once.
      After tick(std::max(next_tick - std::chrono::steady_clock::now(), Duration::zero()));
      RecvCase<bool> closed(*closeNotifyCh);
      // The result is the position among the arguments: 0 batch, 1 tick, 2 closed.
      size_t fired = co_await base::Select(batch, tick, closed);
      if (fired == 0) {
        // With nothing to send, st keeps its default success and the lap ends normally.
        if (batch.value && !batch.value->empty()) {
          st = co_await sendToStavik(*resyncReplyCh, std::move(*batch.value), lc, send_timeout,
                                     *watchdogCh, statusChan);
        }
      } else if (fired == 1) {
        // A ticker: ticks that could not be taken in time are dropped, not bunched up.
        auto now = std::chrono::steady_clock::now();
        // With a 30 s keep-alive, a tick due at 60 s but taken at 70 s sets the next to 90 s and
        // keeps the rhythm. Taken at 95 s, 90 s is already past, so the next becomes 125 s.
        next_tick += opt_.keepalive;
        if (next_tick <= now) next_tick = now + opt_.keepalive;
        log::Info("sending keepalive to Stavik");
        Batch keepalive;
        keepalive.push_back(model::NewMessage(mt::kKeepAlive));
        st = co_await sendToStavik(*resyncReplyCh, std::move(keepalive), lc, send_timeout,
                                   *watchdogCh, statusChan);
        if (st) log::Info("sent keepalive to Stavik");
      } else {
        log::Info("{}", kReceiverClosed);
        // The receiver has closed the connection already, so this exit just ends the watchdog and
        // sends no notice back.
        watchdogCh->Close();
        co_return;
      }
    }
    // Any failed send ends the connection, since the peer may have received part of a gob value
    // and the stream cannot be resumed. The notice uses TrySend so that a full queue cannot hold
    // up the exit.
    if (!st) {
      log::Error("Stavik connection sender closing connection: {}", st.error());
      watchdogCh->Close();
      log::Info("Stavik client sender closing connection");
      lc.conn->Close();
      closeNotifyCh->TrySend(true);
      co_return;
    }
    watchdogCh->Close();
  }
}

// Common path for resyncs, batches and keep-alives: optional handshake, regrouping by
// extendForStavik, then chunks through wireChunk and writeBatch. An error can come after earlier
// chunks have gone out. batch is taken by value because a resync replaces it.
base::Task<base::Status> StavikClient::sendToStavik(base::Queue<std::string>& resyncReplyCh,
                                                    Batch batch, LinkConn& lc,
                                                    Duration send_timeout,
                                                    base::Queue<bool>& watchdogCh,
                                                    StatusQueue* statusChan) {
  if (!lc.conn || !lc.encoder) co_return Fail("nil pointer argument");
  // The request must be alone in the batch; among other messages it would be sent as ordinary
  // content with no handshake.
  if (batch.size() == 1 && batch[0] && batch[0]->MsgType == mt::kResyncRequest) {
    if (auto st = co_await resyncHandshake(resyncReplyCh, batch, lc, send_timeout, watchdogCh);
        !st) {
      co_return st;
    }
    // The handshake has written the request itself, so it is replaced here and not sent twice. The
    // content is gathered after the permission, which may have taken several retries.
    batch = resyncContent();
  }
  Batch out = extendForStavik(batch, lc.public_ip);
  // At least 1, because a step of zero would keep the loop at the same start forever. With 250
  // messages and a size of 100, the chunks are 0-100, 100-200 and 200-250.
  const size_t chunk_size = std::max<size_t>(opt_.chunk_messages, 1);
  for (size_t start = 0; start < out.size(); start += chunk_size) {
    bool has_done = false;
    Batch chunk = wireChunk(out, start, std::min(out.size(), start + chunk_size), has_done);
    if (auto st = co_await writeBatch(lc, chunk, send_timeout); !st) co_return st;
    health_.recordTX();
    // Reported after the write has succeeded, so a listener does not hear of a finished resync
    // whose closing message failed to leave.
    if (has_done && statusChan) co_await statusChan->Send(std::string(mt::kResyncDone));
    stavikPrintMsgs(chunk);
  }
  co_return base::Status{};
}

// Repeats the request until Stavik allows it. A denial leads to a pause and another request; a
// timeout, a closed connection or any other word is an error, on which the sender closes the
// connection.
base::Task<base::Status> StavikClient::resyncHandshake(base::Queue<std::string>& resyncReplyCh,
                                                       const Batch& request, LinkConn& lc,
                                                       Duration send_timeout,
                                                       base::Queue<bool>& watchdogCh) {
  // The watchdog may already have ended; a full queue then means nobody listens.
  auto pet = [&] { watchdogCh.TrySend(false); };
  std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    if (auto st = co_await writeBatch(lc, request, send_timeout); !st) co_return st;
    health_.recordTX();
    stavikPrintMsgs(request);
    // The write and the wait for a reply may each last send_timeout, so the watchdog is reset
    // between them.
    pet();
    RecvCase<std::string> reply(resyncReplyCh);
    After timer(send_timeout);
    if (co_await base::Select(reply, timer) == 1) {
      co_return Fail("timed out waiting for Stavik ResyncAllow/ResyncDeny");
    }
    pet();
    // A queue closed without a value becomes an empty word, which ends as an unknown error below.
    std::string word = reply.value.value_or(std::string());
    if (word == mt::kResyncAllow) {
      log::Info("Resync Allowed");
      co_return base::Status{};
    }
    if (word == mt::kResyncDeny) {
      log::Info("Resync Denied. Waiting to retry");
      auto jitter_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.resync_retry_jitter).count();
      // The distribution includes both ends, hence the minus one: 5 ns of jitter gives 0 to 4.
      // Zero jitter skips the draw, as a range from 0 to -1 is not valid.
      std::chrono::nanoseconds jitter(
          jitter_ns > 0 ? std::uniform_int_distribution<int64_t>(0, jitter_ns - 1)(rng) : 0);
      // No reset happens during this sleep, so the pause and the next write together count against
      // one watchdog period.
      co_await base::Sleep(opt_.resync_retry_base + jitter);
      continue;
    }
    if (word == "Connection Closed") co_return Fail("connection closed");
    co_return Fail("unknown error");
  }
}

// Builds the full state from the three managers: containers, links, then TLS records, and the done
// marker. Null entries are skipped.
Batch StavikClient::resyncContent() {
  Batch batch;
  auto containers = cm_.AllContainers();
  log::Info("Resync sending {} current containers to Stavik", containers.size());
  for (auto& c : containers) {
    if (!c) continue;
    log::Info("Resync sending container ID={}, container name={}", c->ContainerID,
              c->ContainerName);
    auto m = model::NewMessage(mt::kContainerEventsInfo);
    m->ContainerEventsInfo = c;
    batch.push_back(std::move(m));
  }
  // Comes before the loop, which picks links to silence again; the reverse order could undo those
  // choices.
  lm_.UnSilenceAll();
  for (auto& link : lm_.GetAll()) {
    if (!link) continue;
    auto [suppress, silence] = suppressLink(*link);
    // The two flags are independent: a link can be marked for silencing and still be sent in this
    // resync.
    if (silence) silenceLater(link->LinkID);
    if (suppress || unresolvedLink(*link)) continue;
    auto m = model::NewMessage(mt::kLinksInfo);
    m->LinksInfo = link;
    batch.push_back(std::move(m));
  }
  for (auto& tls : certMan_.GetAll()) {
    if (!tls) continue;
    auto m = model::NewMessage(mt::kTLSInfo);
    m->TLSInfo = tls;
    batch.push_back(std::move(m));
  }
  // Added even when there is nothing else to send; wireChunk looks for it to trigger the status
  // report.
  batch.push_back(model::NewMessage(mt::kResyncDone));
  return batch;
}

// Checks just the source end of a CONNECT and the destination end of an ACCEPT. A CONNECT with
// SrcIP set but SrcID empty is held back; one with an empty DestIP is not.
bool StavikClient::unresolvedLink(const model::LinksInfo& link) const {
  bool unresolved_connect, unresolved_accept;
  {
    std::shared_lock lock(lm_.LinkMutex());
    unresolved_connect = link.Type == "CONNECT" && (link.SrcIP.empty() || link.SrcID.empty());
    unresolved_accept = link.Type == "ACCEPT" && (link.DestIP.empty() || link.DestID.empty());
  }
  if (unresolved_connect) {
    log::Fine("Not sending unresolved link {}", link.LinkID);
    return true;
  }
  if (unresolved_accept) {
    log::Fine("not sending unresolved link {}", link.LinkID);
    return true;
  }
  return false;
}

// Prepares messages start up to but not including end. has_done is set but not cleared here, so
// the caller resets it for each chunk.
Batch StavikClient::wireChunk(const Batch& out, size_t start, size_t end, bool& has_done) const {
  Batch chunk;
  chunk.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    model::MessagePtr m = out[i];
    if (!m) {
      chunk.push_back(std::move(m));
      continue;
    }
    if (m->MsgType == mt::kLinksInfo && m->LinksInfo) {
      auto copy = model::NewMessage(mt::kLinksInfo);
      {
        std::shared_lock lock(lm_.LinkMutex());
        // Links are shared with the link manager and can change under its lock. Encoding happens
        // later without that lock, so it needs a private copy.
        copy->LinksInfo = std::make_shared<model::LinksInfo>(*m->LinksInfo);
      }
      m = std::move(copy);
    } else if (m->MsgType == mt::kDiscardLinks) {
      // The message may be shared with other holders, so the list is filtered in a copy.
      auto copy = std::make_shared<model::TollgateMessage>(*m);
      copy->DiscardLinks.clear();
      for (const auto& id : m->DiscardLinks) {
        uint64_t n;
        // Keeps an id only if it parses and the manager no longer has that link: "1a" is looked up
        // as 26 and dropped if 26 exists. The message goes out even if its list ends up empty.
        if (parseHexLinkID(id, n) && !lm_.Exists(n)) copy->DiscardLinks.push_back(id);
      }
      m = std::move(copy);
    } else if (m->MsgType == mt::kResyncDone) {
      has_done = true;
    }
    chunk.push_back(std::move(m));
  }
  return chunk;
}

// Groups the output as containers, others, TLS, keeping the input order within each group. Null
// messages and container messages without a record are dropped.
Batch StavikClient::extendForStavik(const Batch& batch, const std::string& public_ip) const {
  Batch tls, others, containers;
  std::vector<std::shared_ptr<model::ContainerEventsInfo>> records;
  // Duplicates are found by pointer, not by container ID. A record queued twice is sent once,
  // whereas two separate records of the same container both go out.
  std::unordered_set<const model::ContainerEventsInfo*> seen;
  for (const auto& m : batch) {
    if (!m) continue;
    if (m->MsgType == mt::kTLSInfo) {
      tls.push_back(m);
    } else if (m->MsgType == mt::kContainerEventsInfo) {
      if (!m->ContainerEventsInfo) continue;
      const auto& action = m->ContainerEventsInfo->Action;
      // These two actions skip both the duplicate check and the copying below.
      if (action == "IPTABLE" || action == "ManagedRestart") {
        others.push_back(m);
      } else if (seen.insert(m->ContainerEventsInfo.get()).second) {
        records.push_back(m->ContainerEventsInfo);
      }
    } else {
      others.push_back(m);
    }
  }
  for (const auto& rec : records) {
    // The bindings are extended in a copy, so the added public addresses do not end up in the
    // manager's own record.
    auto copy = cm_.CopyContainer(rec);
    if (!copy || !*copy) continue;
    if (!public_ip.empty()) {
      for (auto& [port, bindings] : (*copy)->PortMap) {
        // The size is fixed before anything is appended; otherwise the twins would be visited and
        // grow twins of their own without end.
        size_t n = bindings.size();
        for (size_t i = 0; i < n; ++i) {
          // This reference can dangle once push_back reallocates the vector, so it must not be
          // used after that call.
          const std::string& ip = bindings[i].HostIP;
          // Wildcard and loopback bindings get no twin. A binding of port 8080 on another
          // interface gains a second entry with the public address and the same port.
          if (ip.starts_with("0.") || ip.starts_with("127")) continue;
          model::PortBindingInfo twin;
          twin.HostIP = public_ip;
          twin.HostPort = bindings[i].HostPort;
          bindings.push_back(std::move(twin));
        }
      }
    }
    auto m = model::NewMessage(mt::kContainerEventsInfo);
    m->ContainerEventsInfo = std::move(*copy);
    containers.push_back(std::move(m));
  }
  Batch out;
  out.reserve(containers.size() + others.size() + tls.size());
  for (auto* part : {&containers, &others, &tls}) {
    for (auto& m : *part) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tollgate::stavik
