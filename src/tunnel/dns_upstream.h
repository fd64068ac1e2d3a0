// Asking several upstream name servers at once, and the duplicate-request flow control.
#pragma once

#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "tunnel/dns_client.h"
#include "tunnel/dns_message.h"

namespace tollgate::tunnel {

struct UpstreamAnswer {
  DnsMsg reply;
  std::chrono::nanoseconds rtt{0};
  std::vector<uint8_t> wire;  // the reply as the server sent it
};

// Asks every server at once, one exchange each when `try_once`, else up to two. The first
// NOERROR reply wins at once; another reply waits until every server has answered or failed
// and the last such reply is returned; when all fail, one error names each failure.
// `query_wire`, when given, is `query` in wire form and is sent as it is.
base::Task<base::Result<UpstreamAnswer>> QueryUpstreamInParallel(
    base::log::Logger& dlog, const ldns_pkt* query, const std::vector<std::string>& servers,
    const DnsClient* client, bool try_once, std::span<const uint8_t> query_wire = {});

// Whether a failed exchange is not worth a second try.
bool skipRetry(const ldns_pkt* reply, const base::Error* error);

// The address at the end of a record's text form.
base::Result<std::string> FindIP(const std::string& record_text);

// Counts concurrent requests per name and type; a name and type asked `threshold` times before
// its earlier requests ended is refused. Nothing in the agent switches it on.
class DuplicateRequestFlowControl {
 public:
  DuplicateRequestFlowControl& WithThreshold(int v);
  DuplicateRequestFlowControl& WithExpirationPeriod(std::chrono::nanoseconds v);
  DuplicateRequestFlowControl& WithCheckInterval(std::chrono::nanoseconds v);
  DuplicateRequestFlowControl& WithLimit(int v);
  int Threshold() const;
  std::chrono::nanoseconds ExpirationPeriod() const;
  std::chrono::nanoseconds CheckInterval() const;
  int Limit() const;

  void AddFQDN(const std::string& name, uint16_t type);
  void RemoveFQDN(const std::string& name, uint16_t type);
  bool IsFQDNBlocking(const std::string& name, uint16_t type) const;

 private:
  struct Key {
    std::string fqdn;
    int hits = 0;
    int threshold = 0;
    std::chrono::steady_clock::time_point expiresAt;
  };
  mutable std::shared_mutex mu_;
  int threshold_ = 0;
  std::chrono::nanoseconds expirationPeriod_{0};
  std::chrono::nanoseconds checkInterval_{0};
  std::map<std::string, Key> keys_;
  int limit_ = 0;
};

}  // namespace tollgate::tunnel
