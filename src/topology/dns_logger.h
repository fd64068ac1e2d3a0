// The service-discovery DNS-query log: the addresses tunnel devices got back from the tunnel's
// DNS service, one record per answered address, de-duplicated and sent to Stavik in
// rate-limited "DnsQueryLog" batches.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "model/send_queues.h"
#include "topology/connector_config.h"
#include "topology/inverse_bloom.h"
#include "topology/token_bucket.h"

typedef struct ldns_struct_pkt ldns_pkt;

namespace tollgate::topology {

// The client's address as the DNS server reports it.
struct ClientAddress {
  std::string network;  // "udp" or "tcp"
  std::string address;  // host and port
};

// The DNS proxy's query-logger hook, with the connector configuration service start-up sets.
class ExtendedDNSLogger {
 public:
  virtual ~ExtendedDNSLogger() = default;
  // Called after a successful reply was written to the client. The reply is read when the task
  // starts, before its first wait: the caller awaits the task while it holds the reply.
  virtual base::Task<base::Status> Log(const ldns_pkt& reply, const ClientAddress& client) = 0;
  // The same without a task of the caller's: the records go to the batching task at once when
  // it has room, and only the rest wait in a task of the logger's. For a server that answers
  // on its io thread, a task per answer would cost more than the answer.
  virtual void LogNow(const ldns_pkt& reply, const ClientAddress& client) = 0;
  virtual void SetConnectorConfigService(const ConnectorConfigService* service) = 0;
};

struct DnsLoggerOptions {
  base::Queue<std::string>* access_tier_id = nullptr;  // read by this logger alone
  base::Queue<bool>* quit = nullptr;                   // shared with the connection log
  std::chrono::steady_clock::duration time_tick = std::chrono::seconds(10);
  std::chrono::steady_clock::duration log_expiration = std::chrono::hours(3);
  size_t batch_size = 100;
  InverseBloomFilter* filter = nullptr;
  TokenBucket* limiter = nullptr;
  base::Queue<model::MessagePtr>* stavik_msgs = nullptr;
  const ServiceTunnels* tunnels = nullptr;
  // Records that Log tasks may hold while the batching task is busy; beyond, they are dropped.
  size_t max_waiting = 1024;
  base::ManualClock* clock = nullptr;
};

inline constexpr size_t kDnsQueryLogQueueCapacity = 2;

// Starts the batching task on `ex`.
std::shared_ptr<ExtendedDNSLogger> NewDnsQueryLogger(boost::asio::any_io_executor ex,
                                                     DnsLoggerOptions options);

// Lets a test see when the batching task has ended.
bool DnsLoggerEnded(const ExtendedDNSLogger& logger);

}  // namespace tollgate::topology
