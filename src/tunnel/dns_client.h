// The DNS client of the tunnel DNS server: one exchange with one upstream server over UDP or
// TCP, bounded by dial, read and write limits and stopped early by a shared cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "tunnel/dns_message.h"

namespace tollgate::tunnel {

// Cancels every exchange registered with it, at once or as they start; shared by the tasks of
// one parallel query.
class DnsCancel {
 public:
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void Cancel();
  // `fn` runs on Cancel, or at once when that already happened. Forget before `fn`'s captures go.
  uint64_t OnCancel(std::function<void()> fn);
  void Forget(uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> fns_;
};

// Connected UDP sockets kept between exchanges with the same server, so that a busy server does
// not open and close a socket per query. Only sockets whose exchange got its answer come back;
// one that timed out or was cancelled is closed.
class DnsSocketPool {
 public:
  // A busy server has a few hundred queries upstream at once; a pool smaller than that would
  // open and close a socket for each query beyond it.
  explicit DnsSocketPool(size_t per_server = 256);
  struct Impl;
  std::shared_ptr<Impl> impl;
};

struct DnsClient {
  std::string net = "udp";  // "udp" or "tcp"
  size_t udp_size = 1232;   // the receive buffer for UDP replies
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::shared_ptr<DnsSocketPool> pool;  // null: a socket per exchange
  // The clock the time limits run on; null: the steady clock. Tests hand one in.
  base::ManualClock* clock = nullptr;
};

struct Exchanged {
  DnsMsg reply;
  std::chrono::nanoseconds rtt{0};
  std::vector<uint8_t> wire;  // the reply as it came
};

// Sends `query` to `server` ("host:port", IPv6 hosts in brackets) under an ID of its own, drawn
// at random, and waits for the reply with that ID and the query's question; the reply carries
// the query's ID again. `cancel` may be null. Errors: time-outs carry ErrorKind::kTimeout; a
// cancelled exchange fails with "context canceled".
base::Task<base::Result<Exchanged>> ExchangeDns(const DnsClient& client, const ldns_pkt& query,
                                                const std::string& server,
                                                std::shared_ptr<DnsCancel> cancel);

// The same with the query already packed; `id` is the ID the reply is given back.
base::Task<base::Result<Exchanged>> ExchangeDnsWire(const DnsClient& client,
                                                    const std::vector<uint8_t>& query_wire,
                                                    uint16_t id, const std::string& server,
                                                    std::shared_ptr<DnsCancel> cancel);

// Reads one length-prefixed message's body size from its two-byte prefix.
inline uint16_t FrameLength(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace tollgate::tunnel
