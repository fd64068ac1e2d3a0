// Helpers of the proxy's unit tests: connected loopback sockets, a statsd client that keeps
// the per-service counters, and the library context a TLS object belongs to.
#pragma once

#include <openssl/provider.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <string>
#include <utility>

#include "base/statsd.h"
#include "proxy/conn.h"

namespace tollgate::proxy::testing {

// A connected pair of loopback sockets on `ex`: (accepted server side, client side).
inline std::pair<tcp::socket, tcp::socket> SocketPair(asio::any_io_executor ex) {
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  client.connect(acc.local_endpoint());
  tcp::socket server(ex);
  acc.accept(server);
  return {std::move(server), std::move(client)};
}

// Whether `p` is one of the providers loaded into the library context `lib` (null: the default
// context). Keys and certificates read in a context hold that context's providers.
inline bool ProviderIn(OSSL_LIB_CTX* lib, const OSSL_PROVIDER* p) {
  struct Find {
    const OSSL_PROVIDER* p;
    bool found = false;
  } find{p};
  OSSL_PROVIDER_do_all(
      lib,
      [](OSSL_PROVIDER* q, void* arg) {
        auto* f = static_cast<Find*>(arg);
        f->found = f->found || q == f->p;
        return 1;
      },
      &find);
  return p != nullptr && find.found;
}

// Counts per service; a service's counters exist only once created, like the real client's.
class FakeStatsd : public base::statsd::Client {
 public:
  std::map<std::string, base::statsd::ServiceCounters> counters;
  int creates = 0;

  Status RxAdd(std::string_view id, uint64_t n) override {
    auto it = counters.find(std::string(id));
    if (it == counters.end()) return base::Fail("no stats for service");
    it->second.RxBytes += n;
    return {};
  }
  Status TxAdd(std::string_view id, uint64_t n) override {
    auto it = counters.find(std::string(id));
    if (it == counters.end()) return base::Fail("no stats for service");
    it->second.TxBytes += n;
    return {};
  }
  void CreateServiceStatsIfNotExists(std::string_view id) override {
    ++creates;
    counters.try_emplace(std::string(id));
  }

  Status Close() override { return {}; }
  Status ConnectionsAdd(std::string_view, int64_t) override { return {}; }
  Status Count(std::string_view, int64_t, const base::statsd::Tags&, double) override { return {}; }
  void CreateTunnelStatsIfNotExists(std::string_view) override {}
  Status DecisionTimeAdd(std::string_view, base::statsd::TimePoint) override { return {}; }
  Status Decr(std::string_view, const base::statsd::Tags&, double) override { return {}; }
  Status Distribution(std::string_view, double, const base::statsd::Tags&, double) override {
    return {};
  }
  Status ErrorsAdd(std::string_view, int64_t) override { return {}; }
  Status Flush() override { return {}; }
  Status Gauge(std::string_view, double, const base::statsd::Tags&, double) override { return {}; }
  base::statsd::CountersMap GetCountersAndReset() override { return {}; }
  base::statsd::CountersMap GetTunnelCountersAndReset() override { return {}; }
  Status Histogram(std::string_view, double, const base::statsd::Tags&, double) override {
    return {};
  }
  Status Incr(std::string_view, const base::statsd::Tags&, double) override { return {}; }
  Status ResponseTimeAdd(std::string_view, base::statsd::TimePoint) override { return {}; }
  Status Set(std::string_view, std::string_view, const base::statsd::Tags&, double) override {
    return {};
  }
  Status SimpleEvent(std::string_view, std::string_view) override { return {}; }
  Status TimeInMilliseconds(std::string_view, double, const base::statsd::Tags&, double) override {
    return {};
  }
  Status Timing(std::string_view, std::chrono::nanoseconds, const base::statsd::Tags&,
                double) override {
    return {};
  }
  Status TunnelClients(std::string_view, int64_t) override { return {}; }
  Status TunnelRxAdd(std::string_view, uint64_t) override { return {}; }
  Status TunnelTxAdd(std::string_view, uint64_t) override { return {}; }
  Status UnauthsAdd(std::string_view, int64_t) override { return {}; }
};

}  // namespace tollgate::proxy::testing
