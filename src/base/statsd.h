// The agent's metrics client: tagged statsd over UDP, shared by every metering subsystem, plus
// the per-service and per-tunnel byte counters that the proxy and the tunnel statistics fill
// and the periodic rate reporter drains.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tollgate::base::statsd {

using Tags = std::vector<std::string>;
using TimePoint = std::chrono::steady_clock::time_point;

// A drained counter record: bytes relayed since the previous drain.
struct ServiceCounters {
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
};
using CountersMap = std::map<std::string, ServiceCounters>;

class Client {
 public:
  virtual ~Client() = default;

  virtual Status Close() = 0;
  // Counts one connection of the service ("none" for an empty ID); `amount` is not sent.
  virtual Status ConnectionsAdd(std::string_view service_id, int64_t amount) = 0;
  virtual Status Count(std::string_view name, int64_t value, const Tags& tags, double rate) = 0;
  virtual void CreateServiceStatsIfNotExists(std::string_view service_id) = 0;
  virtual void CreateTunnelStatsIfNotExists(std::string_view tunnel) = 0;
  virtual Status DecisionTimeAdd(std::string_view service_id, TimePoint start) = 0;
  virtual Status Decr(std::string_view name, const Tags& tags, double rate) = 0;
  virtual Status Distribution(std::string_view name, double value, const Tags& tags,
                              double rate) = 0;
  virtual Status ErrorsAdd(std::string_view service_id, int64_t amount) = 0;
  virtual Status Flush() = 0;
  virtual Status Gauge(std::string_view name, double value, const Tags& tags, double rate) = 0;
  // Hands over everything counted since the previous call; counting goes on in a fresh table.
  virtual CountersMap GetCountersAndReset() = 0;
  virtual CountersMap GetTunnelCountersAndReset() = 0;
  virtual Status Histogram(std::string_view name, double value, const Tags& tags, double rate) = 0;
  virtual Status Incr(std::string_view name, const Tags& tags, double rate) = 0;
  virtual Status ResponseTimeAdd(std::string_view service_id, TimePoint start) = 0;
  // Fails with "no stats for service" until the service's record exists.
  virtual Status RxAdd(std::string_view service_id, uint64_t bytes) = 0;
  virtual Status Set(std::string_view name, std::string_view value, const Tags& tags,
                     double rate) = 0;
  virtual Status SimpleEvent(std::string_view title, std::string_view text) = 0;
  virtual Status TimeInMilliseconds(std::string_view name, double ms, const Tags& tags,
                                    double rate) = 0;
  virtual Status Timing(std::string_view name, std::chrono::nanoseconds value, const Tags& tags,
                        double rate) = 0;
  virtual Status TunnelClients(std::string_view tunnel, int64_t count) = 0;
  // Fail with "no stats for tunnel" until the tunnel's record exists.
  virtual Status TunnelRxAdd(std::string_view tunnel, uint64_t bytes) = 0;
  virtual Status TunnelTxAdd(std::string_view tunnel, uint64_t bytes) = 0;
  virtual Status TxAdd(std::string_view service_id, uint64_t bytes) = 0;
  virtual Status UnauthsAdd(std::string_view service_id, int64_t amount) = 0;
};

// Metrics that one step of work sends together leave in one datagram, a line each, as the
// tagged dialect allows: while a batch is open on a thread, what a client made by NewClient
// writes on that thread waits in it, and Send() or the batch's end hands it on to the thread's
// buffer as one piece (what already waits there leaves first when the piece would not fit
// behind it). A batch must end before the work that opened it waits for anything, or other work
// on the thread would add to it. A batch opened inside another holds nothing of its own.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Hands on what waits; fails only when the client that took it is closed.
  Status Send();

 private:
  bool outer_;
};

// The most a datagram carries (a single longer line goes alone), under what crosses any link
// unfragmented.
inline constexpr size_t kBatchBytes = 1400;

// A client sending to `address` ("host:port", host a name or an address). Every metric carries
// "site_name:<site>" and "host_name:<host>" first, each only when its value is not empty.
// Resolves the host name: call it from start-up or the blocking pool.
//
// Sending a datagram per metric costs the writing thread a system call and wakes the server each
// time, so lines wait in a buffer of the writing thread (one per client) and leave together,
// joined by '\n', in datagrams of at most kBatchBytes: a datagram leaves when the next line
// would not fit, and whatever waits leaves within `flush_every` from the client's own flusher
// thread, or when the thread ends. Flush() puts out what waits on every thread; Close() and the
// destructor flush first. Writes fail only once the client is closed: a send the socket refuses
// is dropped unreported, as statsd is best effort.
Result<std::shared_ptr<Client>> NewClient(
    std::string_view address, std::string_view site_name, std::string_view host_name,
    std::chrono::milliseconds flush_every = std::chrono::milliseconds(100));

// One metric line of the tagged dialect: "name:value|kind[|@rate][|#tag,tag]".
std::string FormatMetric(std::string_view name, std::string_view value, std::string_view kind,
                         double rate, const Tags& global_tags, const Tags& tags);

}  // namespace tollgate::base::statsd
