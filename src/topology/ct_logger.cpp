/*
 * Turns connection-tracking events into batched log messages with two cooperating tasks.
 * `subscribe` dials, sets up the kernel filter, starts `batch`, and then waits for quit, a
 * subscription error or a stop. `batch` takes events from `events_`, lets `handle` turn the
 * qualifying ones into records in `pending_`, and has `processLog` send them at a tick, at a full
 * batch or at the end. The tasks are joined by `stop_`, whose closing ends both, and by `ended_`,
 * which counts them out.
 */
#include "topology/ct_logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/task.h"
#include "model/messages.h"
#include "topology/send_tracker.h"

namespace tollgate::topology {

namespace {

namespace log = base::log;
namespace asio = boost::asio;
using netfilter::ConntrackEvent;

using Record = std::shared_ptr<model::ConntrackLog>;

std::string trackerKey(const model::ConntrackLog& r) {
  return fmt::format("{}_{}_{}_{}", r.DestinationIP, r.DestinationPort, r.Protocol,
                     r.ServiceTunnelID);
}
// Adds the source, so that a second device reaching a destination already reported by the first
// still gets its own record.
std::string filterKey(const model::ConntrackLog& r) {
  return fmt::format("{}_{}", trackerKey(r), r.SourceIP);
}
std::string batchKey(const model::ConntrackLog& r) {
  return fmt::format("{}{}{}{}{}", r.SourceIP, r.DestinationIP, r.Protocol, r.DestinationPort,
                     r.ServiceTunnelID);
}

// The range as the kernel's filter compares it.
base::AddressRange kernelRange(const Prefix& p) {
  base::AddressRange r;
  r.v4 = p.base.is_v4();
  size_t n = 16;
  if (r.v4) {
    const auto b = p.base.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), r.net.begin());
    n = b.size();
  } else {
    const auto b = p.base.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), r.net.begin());
  }
  for (size_t i = 0; i < n; ++i) {
    const unsigned used = 8 * static_cast<unsigned>(i);
    const unsigned take = p.bits > used ? std::min(8u, p.bits - used) : 0;
    r.mask[i] = take == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - take));
    r.net[i] &= r.mask[i];
  }
  return r;
}

class ConntrackLogger : public CTLogger, public std::enable_shared_from_this<ConntrackLogger> {
 public:
  explicit ConntrackLogger(CTLoggerOptions o) : o_(std::move(o)) {}

  void SetConnectorConfigService(const ConnectorConfigService* service) override {
    connectors_.Set(service);
  }
  // Closing wakes both tasks, where a sent value would reach one of them. It returns at once; the
  // last batch may still be on its way until `Ended` is true.
  void Stop() override { stop_.Close(); }
  bool Ended() const { return ended_.load() == 2; }

  base::Task<void> subscribe(asio::any_io_executor ex) {
    // An unparsable `cidr` leaves `range_` empty: no kernel filter is set, and `handle` then makes
    // no records at all. It is set before the batching task starts and not changed afterwards.
    range_ = ParsePrefix(o_.cidr);
    auto conn = o_.dial(ex);
    if (!conn) {
      log::Error("conntrack logger connection err: {}", conn.error());
      endWithoutBatching();
      co_return;
    }
    auto sub = std::move(*conn);
    log::Info("conntrack logger connected");
    // Only connections from the tunnel range can qualify: the kernel keeps the rest, most of a
    // busy host's, from being copied here at all. Without the filter, they are sorted out here.
    if (range_) (void)sub->FilterOrigSource(kernelRange(*range_));
    if (auto st = sub->Listen(events_); !st) {
      log::Error("error while listening conntrack logger {}", st.error());
    }
    // With this netlink option the kernel drops events quietly when the socket buffer overruns.
    // Without it, a burst would surface as an ENOBUFS error, and an error ends the logger below.
    if (auto st = sub->SetNoENOBUFS(); !st) {
      log::Error("error while setting conntrack logger option netlink.NoENOBUFS, error: {}",
                 st.error());
      sub->Close();
      endWithoutBatching();
      co_return;
    }
    base::Spawn(ex, "conntrack logger batching",
                [self = shared_from_this()]() -> base::Task<void> { co_await self->batch(); });

    base::RecvCase<bool> quit(*o_.quit);
    base::RecvCase<base::Error> error(sub->Errors());
    base::RecvCase<bool> stop(stop_);
    size_t fired = co_await base::Select(quit, error, stop);
    if (fired == 1 && error.value) {
      log::Warn("error from conntrack logger {}", *error.value);
      stop_.Close();
    } else if (fired == 0) {
      log::Warn("closing conntrack logger");
      // A value put on the quit queue reaches one reader only: the batching task hears it here.
      stop_.Close();
    }
    sub->Close();
    ended_.fetch_add(1);
  }

 private:
  // Nobody will take the access tier's values: whoever hands them over must not wait.
  void endWithoutBatching() {
    o_.access_tier_id->Close();
    o_.access_tier_ip->Close();
    events_->Close();
    // Counts for both tasks, since `batch` was not started and will not add its own share.
    ended_.store(2);
  }

  base::Task<void> batch() {
    log::Info("waiting for new conntrack event....");
    // Stand-ins for queues that were closed, which would otherwise fire at every turn.
    base::Queue<std::string> never;
    netfilter::ConntrackEvents no_events;
    base::Queue<std::string>* at_id = o_.access_tier_id;
    base::Queue<std::string>* at_ip = o_.access_tier_ip;
    netfilter::ConntrackEvents* events = events_.get();
    auto next_tick = base::SteadyNow(o_.clock) + o_.msg_timeout;
    for (;;) {
      base::RecvCase<bool> quit(*o_.quit);
      base::RecvCase<bool> stop(stop_);
      base::RecvCase<std::string> id(*at_id);
      base::RecvCase<std::string> ip(*at_ip);
      base::RecvCase<ConntrackEvent> ev(*events);
      size_t fired;
      if (pending_.empty()) {
        // A tick with nothing pending does nothing: most events of a busy host qualify for no
        // record, and a timer armed and cancelled around each of them would cost more than the
        // event. The ticks missed meanwhile are skipped when a record comes.
        fired = co_await base::Select(quit, stop, id, ip, ev);
        // Without the tick case the later cases sit one index lower. The shift lets both branches
        // share the numbers below: an event fires as 4 here and is handled as 5.
        if (fired >= 2) ++fired;
      } else {
        // The wait is worked out anew from the fixed `next_tick` at each turn, so a steady flow of
        // events cannot keep pushing the tick back.
        base::After tick(next_tick - base::SteadyNow(o_.clock), o_.clock);
        fired = co_await base::Select(quit, stop, tick, id, ip, ev);
      }
      if (fired == 0 || fired == 1) {
        log::Info("processing pending conntrack logs");
        co_await processLog();
        break;
      }
      if (fired == 2) {
        next_tick += o_.msg_timeout;
        if (!pending_.empty()) {
          log::Info("processing conntrack log from msg timeout {}", pending_.size());
          co_await processLog();
        }
      } else if (fired == 3) {
        if (!id.value) {
          at_id = &never;
          continue;
        }
        log::Info("conntrack logger received accesstier id: {}", *id.value);
        access_tier_id_ = *id.value;
      } else if (fired == 4) {
        if (!ip.value) {
          at_ip = &never;
          continue;
        }
        log::Info("conntrack logger received accesstier tunnel ip address: {}", *ip.value);
        access_tier_ip_ = *ip.value;
        // The source is compared as text with what was received: only an address whose own
        // text is exactly that can match.
        access_tier_addr_.reset();
        if (auto a = ParseAddress(access_tier_ip_); a && a->to_string() == access_tier_ip_) {
          access_tier_addr_ = *a;
        }
      } else if (fired == 5) {
        if (!ev.value) {
          events = &no_events;
          continue;
        }
        const bool was_empty = pending_.empty();
        handle(*ev.value);
        if (was_empty && !pending_.empty()) next_tick = nextTickAfter(next_tick);
        if (pending_.size() >= o_.batch_size) {
          log::Info("processing conntrack log from batch {}", pending_.size());
          co_await processLog();
        }
      }
    }
    o_.access_tier_id->Close();
    o_.access_tier_ip->Close();
    events_->Close();
    ended_.fetch_add(1);
  }

  // The first tick of the schedule that `next` belongs to after now.
  std::chrono::steady_clock::time_point nextTickAfter(std::chrono::steady_clock::time_point next) {
    const auto now = base::SteadyNow(o_.clock);
    if (next > now || o_.msg_timeout <= std::chrono::steady_clock::duration::zero()) return next;
    // With `next` at 10 s, now at 35 s and a 10 s period: 25 / 10 = 2, plus 1 is 3 periods, giving
    // 40 s. When now equals `next` the result is one full period later. A zero period returned
    // above, as it would divide by zero.
    return next + ((now - next) / o_.msg_timeout + 1) * o_.msg_timeout;
  }

  void handle(const ConntrackEvent& ev) {
    if (!ev.flow || !ev.flow->orig.src) {
      log::Info("invalid event, event flow or source ip is nil");
      return;
    }
    const auto& orig = ev.flow->orig;
    // Most events of a busy host do not qualify: they are sorted out on the binary addresses,
    // and texts are made only for the few that do.
    bool qualifies = orig.dst && IsPrivateAddress(*orig.dst) && range_ &&
                     range_->Contains(*orig.src) &&
                     !(access_tier_addr_ && *orig.src == *access_tier_addr_);
    if (!qualifies) return;
    // Nothing is remembered about a connection without a reply, so a later event that carries the
    // flag is treated as new.
    if ((ev.flow->status & netfilter::kStatusSeenReply) == 0) {
      if (log::Global().Enabled(log::Level::kDebug)) {
        log::Debug("ignoring CT log with status: {} for destination address: {}", ev.flow->status,
                   orig.dst->to_string());
      }
      return;
    }
    std::string src = orig.src->to_string();
    std::string dst = orig.dst->to_string();
    // A device found here implies that `tunnels` is not null, which the lookups further down rely
    // on.
    auto device = o_.tunnels != nullptr ? o_.tunnels->DeviceByAddress(src) : nullptr;
    if (!device) {
      log::Warn("unable to find enduser tunnel config for remote address {}", src);
      return;
    }
    auto r = std::make_shared<model::ConntrackLog>();
    r->SourceIP = src;
    r->DestinationIP = dst;
    r->DestinationPort = orig.dst_port;
    r->Protocol = netfilter::protoLookup(orig.proto);
    r->AccessTierID = access_tier_id_;
    r->ServiceTunnelID = device->ServiceTunnelID;

    auto now = base::SteadyNow(o_.clock);
    // A record is dropped only when its destination was reported within `log_expiration` and this
    // source was part of an earlier report. Either condition alone lets it through.
    if (!tracker_.Expired(trackerKey(*r), now, o_.log_expiration) &&
        o_.filter->Test(filterKey(*r))) {
      return;
    }
    std::string key = batchKey(*r);
    // The tracker and the filter learn of a record only once it is sent, so repeats within the
    // same batch have to be caught here.
    if (pending_.contains(key)) return;
    if (const auto* service = connectors_.Get()) {
      auto tunnel = o_.tunnels->ServiceTunnel(r->ServiceTunnelID);
      if (!tunnel) {
        log::Warn("missing service tunnel config for service tunnel id {}, ignoring CT log.",
                  r->ServiceTunnelID);
        return;
      }
      attribute(*service, *tunnel, *orig.dst, *r);
    }
    pending_.emplace(std::move(key), std::move(r));
  }

  // The last connector of the tunnel on this tier whose ranges hold the destination.
  void attribute(const ConnectorConfigService& service, const model::ServiceTunnelInfo& tunnel,
                 const asio::ip::address& dst, model::ConntrackLog& r) {
    for (const auto& name : o_.tunnels->ConnectorsOnThisTier(tunnel)) {
      auto config = service.GetConnectorConfig(name);
      if (!config) continue;
      for (const auto& cidr : config->CIDRs) {
        auto range = ParsePrefix(cidr);
        if (!range) {
          log::Warn("connector cidr parse error: {}", cidr);
          continue;
        }
        if (range->Contains(dst)) {
          r.ConnectorID = config->ID;
          log::Info("found connector config for: {}, destination ip: {}, CIDR: {}", name,
                    r.DestinationIP, cidr);
          // Leaves the loop over this connector's ranges only. The outer loop goes on, and a later
          // connector that also matches overwrites the ID.
          break;
        }
      }
    }
  }

  base::Task<void> processLog() {
    if (pending_.empty()) co_return;
    std::unordered_map<std::string, Record> batch;
    // Empties `pending_` before the waits below. While they last this task takes no events, so new
    // ones gather in `events_`.
    batch.swap(pending_);
    co_await o_.limiter->Wait();
    auto m = std::make_shared<model::TollgateMessage>();
    m->MsgType = std::string(model::msgtype::kConntrackLog);
    m->ConntrackLogs.reserve(batch.size());
    for (auto& [k, r] : batch) m->ConntrackLogs.push_back(r);
    co_await o_.stavik_msgs->Send(m);
    std::vector<std::string> keys;
    keys.reserve(batch.size());
    // Marked as reported only after the send has completed, and the expiry period counts from that
    // moment rather than from when the event came.
    for (const auto& r : m->ConntrackLogs) {
      keys.push_back(trackerKey(*r));
      o_.filter->Add(filterKey(*r));
    }
    tracker_.Sent({keys.begin(), keys.end()}, base::SteadyNow(o_.clock));
    log::Info("sent bulk conntrack log to stavik {}", m->ConntrackLogs.size());
  }

  // The queues, filter, limiter and tunnels are plain pointers that both tasks use, so they must
  // outlive the logger's end, not just the caller's handle.
  CTLoggerOptions o_;
  ConnectorConfigSlot connectors_;
  base::Queue<bool> stop_{1};
  std::shared_ptr<netfilter::ConntrackEvents> events_ =
      std::make_shared<netfilter::ConntrackEvents>(netfilter::kConntrackEventCapacity);
  std::optional<Prefix> range_;
  // The batching task's own.
  std::unordered_map<std::string, Record> pending_;
  std::string access_tier_id_;
  std::string access_tier_ip_;
  std::optional<asio::ip::address> access_tier_addr_;
  SendTracker tracker_;
  std::atomic<int> ended_{0};
};

}  // namespace

std::shared_ptr<CTLogger> NewConntrackLogger(asio::any_io_executor ex, CTLoggerOptions options) {
  // `subscribe` calls `shared_from_this`, which needs an object owned by a shared pointer. The
  // task's copy keeps the logger alive even if the caller drops the returned one.
  auto logger = std::make_shared<ConntrackLogger>(std::move(options));
  base::Spawn(ex, "conntrack logger",
              [logger, ex]() -> base::Task<void> { co_await logger->subscribe(ex); });
  return logger;
}

bool CTLoggerEnded(const CTLogger& logger) {
  // The cast is unchecked: pass only a logger that came from `NewConntrackLogger`.
  return static_cast<const ConntrackLogger&>(logger).Ended();
}

}  // namespace tollgate::topology
