/*
 * Turns DNS replies into query log records and sends them on in batches. Log and LogNow build one
 * record for each answer that carries an address and pass them through the bounded input_ queue. A
 * single batching task, started by NewDnsQueryLogger, stamps them with the access tier ID, leaves
 * out repeats and sends a batch when it is full or when the time tick fires. pending_,
 * access_tier_id_ and tracker_ belong to that task and have no lock, so code running outside it
 * must not touch them. When quit fires, the task sends what is pending and closes its queues.
 */
#include "topology/dns_logger.h"

// ldns defines bool, true and false as macros unless the standard header came first; in a unity
// batch they would reach every source after this one. Its own block, so that sorting includes
// never puts it after ldns.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <fmt/format.h>
#include <ldns/ldns.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/netutil.h"
#include "base/task.h"
#include "model/messages.h"
#include "topology/send_tracker.h"

namespace tollgate::topology {

namespace {

namespace log = base::log;
namespace asio = boost::asio;

using Record = std::shared_ptr<model::DnsQueryLog>;

// Identity used to recognise repeats. Protocol, ConnectorID and AccessTierID are not part of it,
// so records that differ only in those count as the same.
std::string recordKey(const model::DnsQueryLog& r) {
  return fmt::format("{}_{}_{}_{}", r.FQDN, r.DestinationIP, r.SourceIP, r.ServiceTunnelID);
}

// ldns hands out texts to free.
std::string takeText(char* text) {
  if (text == nullptr) return {};
  std::string s(text);
  std::free(text);
  return s;
}

std::string questionName(const ldns_pkt& reply) {
  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(&reply), 0);
  std::string name = q != nullptr ? takeText(ldns_rdf2str(ldns_rr_owner(q))) : std::string();
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The address an answer carries: the last field of its text form, when that is an address.
std::optional<std::string> answeredAddress(const ldns_rr* rr) {
  std::string text = takeText(ldns_rr2str(rr));
  auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return std::nullopt;
  auto start = text.find_last_of(" \t", end);
  std::string field = text.substr(start == std::string::npos ? 0 : start + 1, end - start);
  if (!ParseAddress(field)) return std::nullopt;
  return field;
}

// Must be owned by a shared_ptr: LogNow calls shared_from_this so that its task keeps the logger
// alive.
class DnsQueryLogger : public ExtendedDNSLogger,
                       public std::enable_shared_from_this<DnsQueryLogger> {
 public:
  DnsQueryLogger(asio::any_io_executor ex, DnsLoggerOptions o)
      : ex_(std::move(ex)), o_(std::move(o)) {}

  void SetConnectorConfigService(const ConnectorConfigService* service) override {
    connectors_.Set(service);
  }
  bool Ended() const { return ended_.load(); }

  base::Task<base::Status> Log(const ldns_pkt& reply, const ClientAddress& client) override {
    // Everything is read from the reply before the first wait.
    auto records = build(reply, client);
    if (!records) co_return std::unexpected(records.error());
    // Records that sendAll drops are counted there but not reported here, so the caller still gets
    // success.
    co_await sendAll(std::move(*records), 0);
    co_return base::Status{};
  }

  void LogNow(const ldns_pkt& reply, const ClientAddress& client) override {
    auto records = build(reply, client);
    if (!records) return;
    // Queues without waiting until the first refusal. From there one task takes the refused record
    // and all later ones, which keeps their order. The record is passed without a move because
    // sendAll starts again at i.
    for (size_t i = 0; i < records->size(); ++i) {
      // A refusal means a full queue (or a closed one, where the task's sends end at once).
      if (input_.TrySend((*records)[i])) continue;
      auto self = shared_from_this();
      base::SpawnRecovering(ex_, "dns query log",
                            [self, rest = std::move(*records), i]() mutable -> base::Task<void> {
                              co_await self->sendAll(std::move(rest), i);
                            });
      return;
    }
  }

  base::Task<void> batchAndInsertDnsQueryLog() {
    log::Info("batch processing is waiting for new tasks...");
    base::Queue<std::string> never;  // stands in for the access tier queue once closed
    base::Queue<std::string>* at_id = o_.access_tier_id;
    // A fixed deadline carried across iterations. Starting a full interval on each pass would let
    // steady traffic postpone the tick again and again.
    auto next_tick = base::SteadyNow(o_.clock) + o_.time_tick;
    for (;;) {
      base::RecvCase<bool> quit(*o_.quit);
      base::After tick(next_tick - base::SteadyNow(o_.clock), o_.clock);
      base::RecvCase<std::string> id(*at_id);
      base::RecvCase<Record> rec(input_);
      // fired is the position in the argument list: 0 quit, 1 tick, 2 access tier ID, 3 record.
      size_t fired = co_await base::Select(quit, tick, id, rec);
      if (fired == 0) {
        log::Info("processing pending dns logs....");
        co_await processLog();
        break;
      }
      if (fired == 1) {
        next_tick += o_.time_tick;
        // Reads and resets the counter in one step, so a drop that happens meanwhile is counted at
        // the next tick.
        if (auto n = dropped_.exchange(0); n > 0) {
          log::Warn("dns query logger dropped {} records waiting for the batching task", n);
        }
        if (!pending_.empty()) {
          log::Info("processing dns query logs from time tick {}", pending_.size());
          co_await processLog();
        }
      } else if (fired == 2) {
        // No value means the queue was closed. A closed queue would be ready on every pass and
        // make the loop spin, so the select is pointed at one that does not fire.
        if (!id.value) {
          at_id = &never;
          continue;
        }
        log::Info("DNS logger received accesstier id: {}", *id.value);
        // Applies to records taken from now on; those already in pending_ keep the ID they were
        // stamped with.
        access_tier_id_ = *id.value;
      } else if (fired == 3 && rec.value) {
        auto& r = *rec.value;
        r->AccessTierID = access_tier_id_;
        auto key = recordKey(*r);
        // Skipped only when the tracker and the filter agree. Keys enter both after a batch has
        // gone out, so two equal records that arrive before that are both sent.
        if (!tracker_.Expired(key, base::SteadyNow(o_.clock), o_.log_expiration) &&
            o_.filter->Test(key)) {
          continue;
        }
        pending_.push_back(std::move(r));
        if (pending_.size() >= o_.batch_size) {
          log::Info("processing dns query logs from cap {}", pending_.size());
          co_await processLog();
        }
      }
    }
    // Later records are dropped, and whoever hands over the access tier ID must not wait.
    input_.Close();
    input_.Drain();
    o_.access_tier_id->Close();
    ended_.store(true);
  }

 private:
  // Hands records[from...] to the batching task, waiting for room; beyond the bound of
  // waiting records they are dropped and counted.
  base::Task<void> sendAll(std::vector<Record> records, size_t from) {
    for (size_t i = from; i < records.size(); ++i) {
      // fetch_add returns the count before this record, so checking and reserving a place are one
      // step. With max_waiting at 2 and two waiting, the third sees 2, gives its place back and is
      // dropped.
      if (waiting_.fetch_add(1) >= o_.max_waiting) {
        waiting_.fetch_sub(1);
        dropped_.fetch_add(1);
        continue;
      }
      (void)co_await input_.Send(std::move(records[i]));
      waiting_.fetch_sub(1);
    }
  }

  base::Result<std::vector<Record>> build(const ldns_pkt& reply, const ClientAddress& client) {
    size_t questions = ldns_pkt_qdcount(&reply);
    size_t answers = ldns_pkt_ancount(&reply);
    log::Info("service discovery - logging dns query log question len - {} answer len - {}",
              questions, answers);
    // Nothing to log is an empty list, not an error, so Log reports success.
    if (questions == 0 || answers == 0) return std::vector<Record>{};
    // The whole reply as text is for this line alone: made only when the line is written.
    if (log::Global().Enabled(log::Level::kInfo)) {
      log::Info("service discovery - logging dns query msg {}", takeText(ldns_pkt2str(&reply)));
    }
    std::string name = questionName(reply);

    auto hp = base::ExtractHostnamePort(client.address);
    // The colon is checked separately, so an address without a port is refused even if the
    // extraction accepts it.
    if (!hp || client.address.find(':') == std::string::npos) {
      log::Warn("unable to parse remote client address {}", client.address);
      return base::Failf("unable to parse remote client address {}", client.address);
    }
    // Without a tunnel table the device counts as unknown, and the return below keeps o_.tunnels
    // from being used while null.
    auto device = o_.tunnels != nullptr ? o_.tunnels->DeviceByAddress(hp->host) : nullptr;
    if (!device) {
      log::Warn("unable to find enduser tunnel config for remote address {}", hp->host);
      return base::Failf("unable to find enduser tunnel config for remote address {}", hp->host);
    }
    auto tunnel = o_.tunnels->ServiceTunnel(device->ServiceTunnelID);
    if (!tunnel) {
      log::Warn("missing service tunnel config for service tunnel id {}, ignoring CT log.",
                device->ServiceTunnelID);
      return std::vector<Record>{};
    }
    // Read once per reply, so all its answers are matched against the same service. While none is
    // set, ConnectorID stays empty.
    const auto* service = connectors_.Get();
    std::vector<Record> out;
    const ldns_rr_list* list = ldns_pkt_answer(&reply);
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      auto address = answeredAddress(ldns_rr_list_rr(list, i));
      if (!address) continue;
      auto r = std::make_shared<model::DnsQueryLog>();
      // The name asked for, not the answer's owner, so addresses reached through a CNAME are
      // logged under the name the client used.
      r->FQDN = name;
      r->SourceIP = device->TunnelIPAddress;
      r->DestinationIP = *address;
      r->Protocol = client.network;
      r->ServiceTunnelID = device->ServiceTunnelID;
      // Each answer is attributed by its own address: carrying an earlier answer's connector
      // would name a connector that does not serve this one.
      if (service != nullptr) r->ConnectorID = connectorFor(*service, *tunnel, *address);
      out.push_back(std::move(r));
    }
    return out;
  }

  // The last connector of the tunnel on this tier whose ranges hold the address.
  std::string connectorFor(const ConnectorConfigService& service,
                           const model::ServiceTunnelInfo& tunnel, const std::string& address) {
    std::string found;
    for (const auto& name : o_.tunnels->ConnectorsOnThisTier(tunnel)) {
      auto config = service.GetConnectorConfig(name);
      if (!config) {
        log::Warn("connector config does not exist for connector name: {}", name);
        continue;
      }
      for (const auto& cidr : config->CIDRs) {
        auto range = ParsePrefix(cidr);
        if (!range) {
          log::Warn("error while parsing connector CIDR: {}, error:{}", cidr,
                    "invalid CIDR address: " + cidr);
          continue;
        }
        auto ip = ParseAddress(address);
        if (!ip) {
          log::Warn("error while parsing destination ip:{}, error{}", address,
                    "invalid IP address");
          continue;
        }
        if (range->Contains(*ip)) {
          found = config->ID;
          log::Info(
              "found connector config for connector: {} matching destination ip:{} and "
              "CIDR: {}",
              name, address, cidr);
          break;
        }
      }
    }
    return found;
  }

  base::Task<void> processLog() {
    if (pending_.empty()) {
      log::Info("no dns query log to process");
      co_return;
    }
    std::vector<Record> batch;
    // Empties pending_ before the first wait, so the task returns to an empty list.
    batch.swap(pending_);
    co_await o_.limiter->Wait();
    auto m = std::make_shared<model::TollgateMessage>();
    m->MsgType = std::string(model::msgtype::kDnsQueryLog);
    // Copies the list of pointers, since batch is still needed for the keys after the send.
    m->DnsQueryLogs = batch;
    co_await o_.stavik_msgs->Send(m);
    std::vector<std::string> keys;
    keys.reserve(batch.size());
    // Keys are recorded after the send has finished, and the whole batch gets one time in the
    // tracker.
    for (const auto& r : batch) {
      keys.push_back(recordKey(*r));
      o_.filter->Add(keys.back());
    }
    tracker_.Sent({keys.begin(), keys.end()}, base::SteadyNow(o_.clock));
    log::Info("sent bulk dns query log to stavik {}", batch.size());
  }

  asio::any_io_executor ex_;
  DnsLoggerOptions o_;
  ConnectorConfigSlot connectors_;
  base::Queue<Record> input_{kDnsQueryLogQueueCapacity};
  // Records held by sendAll while they wait for room, not those already in input_.
  std::atomic<size_t> waiting_{0};
  std::atomic<size_t> dropped_{0};
  // The batching task's own.
  std::vector<Record> pending_;
  std::string access_tier_id_;
  SendTracker tracker_;
  std::atomic<bool> ended_{false};
};

}  // namespace

std::shared_ptr<ExtendedDNSLogger> NewDnsQueryLogger(asio::any_io_executor ex,
                                                     DnsLoggerOptions options) {
  auto logger = std::make_shared<DnsQueryLogger>(ex, std::move(options));
  // The lambda holds a shared_ptr, so the logger lives at least until the batching task ends, even
  // if the caller lets go of it earlier.
  base::Spawn(ex, "dns query logger batching",
              [logger]() -> base::Task<void> { co_await logger->batchAndInsertDnsQueryLog(); });
  return logger;
}

bool DnsLoggerEnded(const ExtendedDNSLogger& logger) {
  // The cast is unchecked: the argument must come from NewDnsQueryLogger, and another
  // implementation of the interface would be undefined behaviour.
  return static_cast<const DnsQueryLogger&>(logger).Ended();
}

}  // namespace tollgate::topology
