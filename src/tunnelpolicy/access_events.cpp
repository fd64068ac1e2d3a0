/*
 * Turns tunnel access decisions into security events, adding to an authorized one the endpoint its
 * device connects from. The handler task moves events from its queue into batch_, and flush
 * resolves both retry_ and batch_ against one listing of wg0's peers. Refusals skip that lookup.
 * Events ready to go pass through processServiceTunnelEvent, where the repeat key and the credit
 * may filter them before the outbound queue. batch_, retry_ and due_ have no lock, so add and
 * flush must run from a single task.
 */
#include "tunnelpolicy/access_events.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netutil.h"
#include "base/queue.h"
#include "base/record_text.h"

namespace tollgate::tunnelpolicy {

namespace log = base::log;
using base::PlusV;

namespace {

// The one action that needs a peer; any other value is handled as a refusal.
constexpr const char* kAuthorizedAction = "authorized";

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<WgPeerView> WireGuardPeerInfo(const std::vector<WgPeerView>& peers,
                                           const std::string& address) {
  base::IP ip = base::ParseIP(address);
  if (ip.empty()) return base::Failf("invalid tunnel ip: {}", address);
  for (const auto& peer : peers) {
    if (peer.allowed_ips.empty()) {
      log::Warn("peer (&WgPeerView{{PublicKey:\"{}\", Endpoint:\"{}\"}}) missing allowed ips",
                peer.public_key, peer.endpoint);
      // Skipped because front() below needs at least one entry; the remaining peers are still
      // searched.
      continue;
    }
    // Only the first network: it is the device's own tunnel address.
    if (base::IsMatchIPorCIDR(ip, peer.allowed_ips.front())) {
      log::Info("found peer info ({}) for tunnel IP ({})", peer.public_key, address);
      return peer;
    }
  }
  return base::Fail("peer not found");
}

// False for a refusal, as is peerDisconnected, so neither is the plain opposite of the other.
bool peerConnected(const std::string& action, const WgPeerView& peer) {
  return action == kAuthorizedAction && !peer.endpoint.empty();
}

bool peerDisconnected(const std::string& action, const WgPeerView& peer) {
  return action == kAuthorizedAction && peer.endpoint.empty();
}

TunnelAccessEvents::TunnelAccessEvents(WgPeerReader& wg, model::AccessEventLimits& limits,
                                       model::SecurityEventQueue& out, TunnelEventOptions options)
    : wg_(wg), limits_(limits), out_(out), options_(std::move(options)) {}

base::Task<void> TunnelAccessEvents::serviceTunnelEventHandler(ServiceTunnelEventQueue& in) {
  for (;;) {
    base::RecvCase<ServiceTunnelEvent> received(in);
    bool timed_out = false;
    if (due_) {
      // The deadline may have passed while a flush was running; clamping to zero makes the timer
      // fire at once instead of getting a negative wait.
      const auto left = std::max(*due_ - now(), std::chrono::steady_clock::duration::zero());
      base::After timer(left, options_.clock);
      timed_out = co_await base::Select(received, timer) == 1;
    } else {
      // With no deadline nothing is waiting to be flushed, so only a new event or the queue's
      // closing needs to wake the task.
      co_await base::Select(received);
    }
    if (!timed_out) {
      if (received.closed()) co_return;
      add(std::move(*received.value));
      // With a batch of 100, the 99th event goes back to waiting and the 100th falls through to
      // the flush.
      if (batch_.size() < options_.batch) continue;
    }
    co_await flush();
  }
}

void TunnelAccessEvents::add(ServiceTunnelEvent event) {
  batch_.push_back(std::move(event));
  // Set only by the first waiting event, so later arrivals cannot push the flush back: one at 0 s
  // and another at 50 s both go by 60 s with the default wait.
  if (!due_) due_ = now() + options_.wait;
  // Only a device that cannot be read lets events pile up; the oldest are the least useful.
  while (batch_.size() + retry_.size() > options_.held_limit) {
    // Events in retry_ come from an earlier batch, so its front is the oldest; batch_ loses events
    // only once retry_ is empty.
    auto& from = retry_.empty() ? batch_ : retry_;
    from.pop_front();
    ++dropped_;
    log::Warn("too many access events waiting for {}, dropped the oldest ({} dropped so far)",
              kEnduserDevice, dropped_);
  }
}

void TunnelAccessEvents::sendRefusals(std::deque<ServiceTunnelEvent>& list) {
  std::deque<ServiceTunnelEvent> kept;
  for (auto& event : list) {
    if (event.action == kAuthorizedAction) {
      kept.push_back(std::move(event));
    } else {
      processServiceTunnelEvent(event);
    }
  }
  list = std::move(kept);
}

// On false, lookup_error is written only if the lookup failed. A peer found without an endpoint
// leaves it untouched, so the caller's initial text remains.
bool TunnelAccessEvents::sendWithPeer(ServiceTunnelEvent& event,
                                      const std::vector<WgPeerView>& peers,
                                      std::string* lookup_error) {
  if (event.action != kAuthorizedAction) {
    processServiceTunnelEvent(event);
    return true;
  }
  auto& address = event.record.SourceData.IPAddr;
  auto peer = WireGuardPeerInfo(peers, address);
  if (!peer) {
    *lookup_error = peer.error().message();
    return false;
  }
  if (peerDisconnected(event.action, *peer)) return false;
  // The endpoint is appended to a copy, leaving the caller's event with the bare address that
  // lookups parse.
  ServiceTunnelEvent sent = event;
  if (peerConnected(event.action, *peer)) sent.record.SourceData.IPAddr += "," + peer->endpoint;
  processServiceTunnelEvent(sent);
  return true;
}

base::Task<void> TunnelAccessEvents::flush() {
  log::Info("processing access info batch, size = {}", batch_.size());
  // Ends each way out of flush: refusals leave now, and the deadline is renewed only if authorized
  // events remain, otherwise the handler would wake for nothing.
  auto postpone = [this] {
    sendRefusals(batch_);
    due_ = batch_.empty() && retry_.empty() ? std::nullopt
                                            : std::optional(now() + options_.wait);
  };
  if (!opened_) {
    auto opened = co_await base::Blocking([this] { return wg_.Open(); });
    if (!opened) {
      log::Warn("unable to create wg client: {}", opened.error());
      postpone();
      co_return;
    }
    // Set only after success, so a failed open is tried again at the next flush.
    opened_ = true;
  }
  auto peers = co_await base::Blocking([this] { return wg_.Peers(kEnduserDevice); });
  if (!peers) {
    log::Warn("unable to get wg device ({}), skipping this iteration", kEnduserDevice);
    postpone();
    co_return;
  }
  // Retries go before the batch, so that an event queued for retry below meets a fresh peer
  // listing next time, not this same one. A retried event that fails again is discarded.
  if (!retry_.empty()) {
    log::Info("processing retry batch, size = {}", retry_.size());
    for (auto& event : retry_) {
      std::string error;
      if (!sendWithPeer(event, *peers, &error)) {
        log::Warn("discarding access event {}", PlusV(event.record));
      }
    }
    retry_.clear();
  }
  for (auto& event : batch_) {
    // Logged as it stands when the peer was found but has no endpoint yet.
    std::string error = "<nil>";
    if (!sendWithPeer(event, *peers, &error)) {
      log::Warn("got error ({}) or invalid endpoint addrport for tunnel IP ({}), queue for retry",
                error, event.record.SourceData.IPAddr);
      retry_.push_back(std::move(event));
    }
  }
  batch_.clear();
  // The batch is empty by now, so this only sets the deadline for retry_ or clears it.
  postpone();
}

void TunnelAccessEvents::processServiceTunnelEvent(const ServiceTunnelEvent& event) {
  const auto& record = event.record;
  auto sec = std::make_shared<model::SecurityEventsInfo>();
  // Read once, so the event's timestamp and the key's expiry count from the same instant.
  const auto wall = options_.wall();
  sec->Timestamp = unixNanos(wall);
  sec->EventType = "access";
  sec->EventAction = event.action;
  sec->ServiceID = record.DestData.ServiceID;
  sec->ServiceName = record.DestData.ServiceName;
  sec->EventJSON = base::json::Marshal(record);
  log::Info("created access event {}", PlusV(*sec));

  // Repeats are filtered before the credit is touched, so they do not use any up. With the default
  // expiry, a key recorded now holds back its repeats for 60 seconds.
  if (limits_.KeyLimiting()) {
    const std::string key = limits_.AccessEventKey(event.action, "", record);
    if (!limits_.accessEventExpired(key)) {
      log::Info("tunnel: filtered out unexpired service tunnel access event: {} client {} ({})",
                key, record.SourceData.IPAddr, record.RequestData.Protocol);
      return;
    }
    limits_.accessEventRecord(key, wall + options_.key_expiry);
    log::Info("tunnel: sending filtered expired service tunnel access event: {} client {} ({})",
              key, record.SourceData.IPAddr, record.RequestData.Protocol);
  }
  if (!limits_.consumeAccessEventsCredit()) {
    log::Info("tunnel: filtered out service tunnel access event due to no credit: {}",
              PlusV(*sec));
    return;
  }
  // The pointer is moved away here, so any logging of the event has to come earlier. A full queue
  // costs the event, with no retry.
  if (!out_.TrySend(std::move(sec))) {
    log::Warn("could not send access event, channel is full");
  }
}

}  // namespace tollgate::tunnelpolicy
