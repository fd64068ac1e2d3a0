// The service-discovery connection log: the private destinations that tunnel devices reach,
// once the connection has seen a reply, de-duplicated and sent to Stavik in rate-limited
// "ConntrackLog" batches.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/queue.h"
#include "model/send_queues.h"
#include "netfilter/conntrack.h"
#include "topology/connector_config.h"
#include "topology/inverse_bloom.h"
#include "topology/token_bucket.h"

namespace tollgate::topology {

class CTLogger {
 public:
  virtual ~CTLogger() = default;
  virtual void SetConnectorConfigService(const ConnectorConfigService* service) = 0;
  // Sends what is pending and ends this logger only.
  virtual void Stop() = 0;
};

struct CTLoggerOptions {
  base::Queue<std::string>* access_tier_id = nullptr;  // read by this logger alone
  base::Queue<std::string>* access_tier_ip = nullptr;  // read by this logger alone
  base::Queue<bool>* quit = nullptr;                   // shared with the DNS-query log
  std::chrono::steady_clock::duration msg_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration log_expiration = std::chrono::hours(3);
  size_t batch_size = 100;
  InverseBloomFilter* filter = nullptr;
  TokenBucket* limiter = nullptr;
  std::string cidr;  // the end-user tunnel range
  base::Queue<model::MessagePtr>* stavik_msgs = nullptr;
  const ServiceTunnels* tunnels = nullptr;
  netfilter::ConntrackDialer dial = netfilter::DialConntrack;
  base::ManualClock* clock = nullptr;
};

// Starts the subscription task on `ex`; never fails.
std::shared_ptr<CTLogger> NewConntrackLogger(boost::asio::any_io_executor ex,
                                             CTLoggerOptions options);

// Lets a test see when a logger has ended (both of its tasks).
bool CTLoggerEnded(const CTLogger& logger);

}  // namespace tollgate::topology
