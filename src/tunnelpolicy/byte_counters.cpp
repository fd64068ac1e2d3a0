/*
 * Turns running byte counters into statsd traffic, one cycle at a time. The endless task calls
 * Cycle, which first drains the per-service counters, then reads the WireGuard peers, follows each
 * usable peer through its device to a service tunnel, and sends client gauges and byte sums per
 * tunnel. Two things carry over between cycles: the last peer snapshot, from which deltas are
 * taken, and the names of tunnels last gauged above zero. Both are changed without a lock, so
 * cycles must not overlap.
 */
#include "tunnelpolicy/byte_counters.h"

#include <utility>

#include "base/blocking.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/record_text.h"

namespace tollgate::tunnelpolicy {

namespace log = base::log;

namespace {

constexpr const char* kReceiveRate = "orwick.receive_rate";
constexpr const char* kTransmitRate = "orwick.transmit_rate";

void count(base::statsd::Client& client, const char* name, uint64_t value,
           const std::string& tag) {
  // A quiet service or tunnel sends no packet at all rather than a count of 0.
  if (value == 0) return;
  auto st = client.Count(name, static_cast<int64_t>(value), {tag}, 1);
  if (!st) log::Warn("{}", st.error().message());
}

std::string peerText(const WgPeerView& p) {
  std::string allowed;
  for (const auto& a : p.allowed_ips) allowed += (allowed.empty() ? "" : ",") + a;
  return fmt::format("{{PublicKey:{} Endpoint:{} AllowedIPs:{} ReceiveBytes:{} TransmitBytes:{}}}",
                     p.public_key, p.endpoint, allowed, p.receive_bytes, p.transmit_bytes);
}

}  // namespace

// The two directions are compared separately: 5000/5000 followed by 300/5000 gives tx 300 and rx
// 0. A peer found just in `old` yields nothing, and the tunnel name is the one in `now`.
peerTxRx NewMinusOld(const peerTxRx& now, const peerTxRx& old) {
  peerTxRx out;
  for (const auto& [address, n] : now) {
    txrx d = n;
    if (auto it = old.find(address); it != old.end()) {
      d.tx = n.tx >= it->second.tx ? n.tx - it->second.tx : n.tx;
      d.rx = n.rx >= it->second.rx ? n.rx - it->second.rx : n.rx;
    }
    out.emplace(address, std::move(d));
  }
  return out;
}

TxRxReporter::TxRxReporter(base::statsd::Client& client, WgPeerReader* wg,
                           const DeviceDirectory& devices, const ServiceTunnelDirectory& tunnels,
                           TxRxOptions options)
    : client_(client), wg_(wg), devices_(devices), tunnels_(tunnels), options_(std::move(options)) {}

base::Task<void> TxRxReporter::ReportTxRxCounts() {
  // Ticks keep their phase however long a cycle takes.
  auto next = base::SteadyNow(options_.clock) + kTxRxPeriod;
  for (;;) {
    const auto left = next - base::SteadyNow(options_.clock);
    // After an overrun the sleep is skipped. With ticks at 13, 26 and 39 s, a cycle lasting from
    // 13 to 33 s is followed at once by the one due at 26, and the next waits for 39.
    if (left > std::chrono::steady_clock::duration::zero()) {
      co_await base::Sleep(left, options_.clock);
    }
    next += kTxRxPeriod;
    // Awaiting the cycle keeps the next one from starting before it ends. The reporter must
    // outlive the task, which works through `this`.
    co_await base::Blocking([this] { Cycle(); });
  }
}

void TxRxReporter::Cycle() {
  reportServices();
  previous_ = ReportTxRxCountsTunnels(previous_);
}

void TxRxReporter::reportServices() {
  for (const auto& [id, c] : client_.GetCountersAndReset()) {
    const std::string tag = fmt::format("service_id:{}", id);
    count(client_, kReceiveRate, c.RxBytes, tag);
    count(client_, kTransmitRate, c.TxBytes, tag);
  }
}

std::optional<peerTxRx> TxRxReporter::ReportTxRxCountsTunnels(
    const std::optional<peerTxRx>& previous) {
  // Once stored in previous_, nullopt ends later calls here too. An empty map is different: it has
  // no old values, so peers count in full.
  if (wg_ == nullptr || !previous) return std::nullopt;
  peerTxRx snapshot;
  auto peers = wg_->Peers(kEnduserDevice);
  // This exit leaves gauged_ alone, so a tunnel that vanishes during the failure still gets its 0
  // after the next good read.
  if (!peers) return snapshot;

  const auto recent = options_.wall() - kRecentHandshake;
  std::map<std::string, int64_t> clients;  // every tunnel seen, active or not
  for (const auto& peer : *peers) {
    if (peer.allowed_ips.empty()) {
      log::Warn("peer missing allowed ips: {}", peerText(peer));
      continue;
    }
    if (peer.allowed_ips.size() > 1) {
      log::Warn("unexpected multiple allowed IPs: peer={}", peerText(peer));
      continue;
    }
    std::string address = peer.allowed_ips.front();
    if (auto at = address.find("/32"); at != std::string::npos) address.erase(at, 3);
    DeviceRecord device = devices_.GetByIpAddress(address);
    if (!device) {
      log::Warn("tunnel config does not exist for tunnel IP {}", address);
      continue;
    }
    TunnelPtr tunnel = tunnels_.Get(device->ServiceTunnelID);
    if (!tunnel) {
      log::Warn("service tunnel {} does not exist", device->ServiceTunnelID);
      continue;
    }
    // Makes the entry even for an idle peer, so a tunnel with no active device is gauged as 0.
    auto& active = clients[tunnel->Name];
    snapshot[address] = {peer.transmit_bytes, peer.receive_bytes, tunnel->Name};
    // The comparison is strict: a handshake exactly 180 s old no longer counts as active.
    if (peer.last_handshake > recent) ++active;
  }

  for (const auto& [name, n] : clients) client_.CreateTunnelStatsIfNotExists(name);
  // A tunnel whose devices went quiet, or went altogether, gets its 0 once.
  std::set<std::string> gauged;
  // try_emplace keeps a count made in this cycle and adds 0 just for names that are missing.
  for (const auto& name : gauged_) clients.try_emplace(name, 0);
  for (const auto& [name, n] : clients) {
    log::Info("service tunnel client gauge: {} {}", name, n);
    if (auto st = client_.TunnelClients(name, n); !st) log::Warn("{}", st.error().message());
    if (n > 0) gauged.insert(name);
  }
  gauged_ = std::move(gauged);

  std::map<std::string, txrx> sums;
  for (const auto& [address, d] : NewMinusOld(snapshot, *previous)) {
    auto& s = sums[d.tunnelName];
    s.tx += d.tx;
    s.rx += d.rx;
  }
  for (const auto& [name, s] : sums) {
    if (auto st = client_.TunnelTxAdd(name, s.tx); !st) log::Warn("tunnel tx add: {}", st.error());
    if (auto st = client_.TunnelRxAdd(name, s.rx); !st) log::Warn("tunnel rx add: {}", st.error());
  }
  for (const auto& [name, c] : client_.GetTunnelCountersAndReset()) {
    log::Info("tunnel counters: {}, stats: {{TxBytes:{} RxBytes:{}}}", name, c.TxBytes, c.RxBytes);
    const std::string tag = fmt::format("tunnel:{}", name);
    count(client_, kReceiveRate, c.RxBytes, tag);
    count(client_, kTransmitRate, c.TxBytes, tag);
  }
  return snapshot;
}

}  // namespace tollgate::tunnelpolicy
