#include "tunnelpolicy/tunnel_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tollgate::tunnelpolicy::tunnel_resolver_test {
namespace {

using namespace std::chrono_literals;

class Connectors : public ConnectorsForName {
 public:
  std::map<std::string, std::vector<std::string>> by_name;
  std::vector<std::string> ConnectorTunnelIPsForFQDN(const std::string& name) const override {
    auto it = by_name.find(name);
    return it == by_name.end() ? std::vector<std::string>{} : it->second;
  }
};

// Connector name servers by address: an answer, or a failure.
struct Bed {
  std::mutex mu;
  std::map<std::string, base::Result<std::vector<base::IP>>> servers;
  std::set<std::string> asked;
  std::atomic<int> host_calls{0};

};

// The look-ups hold the bed: a connector thread may report after its look-up has returned.
TunnelResolverOptions Options(const std::shared_ptr<Bed>& bed) {
    TunnelResolverOptions o;
    o.connector_lookup = [bed](const std::string& server, const std::string&,
                                std::chrono::milliseconds) -> base::Result<std::vector<base::IP>> {
      std::lock_guard lock(bed->mu);
      bed->asked.insert(server);
      auto it = bed->servers.find(server);
      if (it == bed->servers.end()) return base::Fail("i/o timeout");
      return it->second;
    };
    o.host_lookup = [bed](const std::string& name) -> base::Result<std::vector<base::IP>> {
      ++bed->host_calls;
      if (name == "unknown.example") return base::Fail("lookup unknown.example: no such host");
      return std::vector<base::IP>{base::ParseIP("198.51.100.1")};
    };
    return o;
}

TEST(TunnelResolver, ConnectorFirstAndCachedThenCacheThenHost) {
  auto bed = std::make_shared<Bed>();
  auto set = [&bed](const std::string& server, base::Result<std::vector<base::IP>> v) {
    std::lock_guard lock(bed->mu);
    bed->servers[server] = std::move(v);
  };
  set("10.0.0.1:53", base::Fail("connection refused"));
  set("10.0.0.2:53", std::vector<base::IP>{base::ParseIP("10.9.9.9")});
  tunnelResolver r(Options(bed));
  auto connectors = std::make_shared<Connectors>();
  connectors->by_name["db.corp"] = {"10.0.0.1", "10.0.0.2"};

  // Without a provider every name goes to the host, even one a connector would serve.
  EXPECT_EQ(r.LookupIP("db.corp").value(), std::vector<base::IP>{base::ParseIP("198.51.100.1")});
  {
    std::lock_guard lock(bed->mu);
    EXPECT_TRUE(bed->asked.empty());
  }

  r.SetProvider(connectors);
  // One connector fails, the other answers: its answer, cached.
  EXPECT_EQ(r.LookupIP("db.corp").value(), std::vector<base::IP>{base::ParseIP("10.9.9.9")});
  // Today every connector fails: yesterday's answer, not the host's.
  set("10.0.0.2:53", base::Fail("i/o timeout"));
  const int host_before = bed->host_calls;
  EXPECT_EQ(r.LookupIP("db.corp").value(), std::vector<base::IP>{base::ParseIP("10.9.9.9")});
  EXPECT_EQ(bed->host_calls, host_before);
  // A name no connector serves, and one connectors never answered: the host.
  EXPECT_EQ(r.LookupIP("www.example").value(),
            std::vector<base::IP>{base::ParseIP("198.51.100.1")});
  connectors->by_name["new.corp"] = {"10.0.0.1"};
  EXPECT_EQ(r.LookupIP("new.corp").value(), std::vector<base::IP>{base::ParseIP("198.51.100.1")});
  EXPECT_EQ(r.LookupIP("unknown.example").error().message(),
            "lookup unknown.example: no such host");
}

TEST(TunnelResolver, SlowConnectorsAndHostCountAsFailedAtTheirDeadlines) {
  auto o = Options(std::make_shared<Bed>());
  auto release = std::make_shared<std::atomic<bool>>(false);
  o.connector_lookup = [release](const std::string&, const std::string&,
                                 std::chrono::milliseconds) -> base::Result<std::vector<base::IP>> {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    return std::vector<base::IP>{base::ParseIP("10.1.1.1")};
  };
  o.host_lookup = [release](const std::string&) -> base::Result<std::vector<base::IP>> {
    while (!release->load()) std::this_thread::sleep_for(5ms);
    return std::vector<base::IP>{};
  };
  o.connector_deadline = 50ms;
  o.host_deadline = 50ms;
  tunnelResolver r(o);
  auto connectors = std::make_shared<Connectors>();
  connectors->by_name["db.corp"] = {"10.0.0.1"};
  r.SetProvider(connectors);
  auto got = r.LookupIP("db.corp");
  release->store(true);
  EXPECT_TRUE(!got && got.error().kind() == base::ErrorKind::kTimeout);
}

// Look-ups that hang hold at most `max_jobs` places; more fail at once instead of piling up.
TEST(TunnelResolver, HangingLookUpsAreBounded) {
  auto o = Options(std::make_shared<Bed>());
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<int>>(0);
  o.connector_lookup = [release, started](
                           const std::string&, const std::string&,
                           std::chrono::milliseconds) -> base::Result<std::vector<base::IP>> {
    ++*started;
    while (!release->load()) std::this_thread::sleep_for(5ms);
    return std::vector<base::IP>{base::ParseIP("10.1.1.1")};
  };
  o.connector_deadline = 50ms;
  o.host_deadline = 50ms;
  o.threads = 1;
  o.max_jobs = 1;
  tunnelResolver r(o);
  auto connectors = std::make_shared<Connectors>();
  connectors->by_name["db.corp"] = {"10.0.0.1", "10.0.0.2"};
  r.SetProvider(connectors);
  // The first connector's look-up hangs; the second and the host's are refused.
  auto got = r.LookupIP("db.corp");
  EXPECT_EQ(got ? "" : got.error().message(), "lookup db.corp: too many look-ups running");
  EXPECT_EQ(r.Refused(), 2u);
  // Unbounded waits: ctest's timeout catches a hang, a loaded machine only slows them.
  while (started->load() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started->load(), 1);
  release->store(true);
  // Once it has returned, its place is free again. The slot is given back just after the job's
  // answer, so a look-up right behind one may still be refused: keep the first that gets through.
  auto after = r.LookupIP("www.example");
  while (!after) {
    std::this_thread::sleep_for(5ms);
    after = r.LookupIP("www.example");
  }
  EXPECT_EQ(*after, std::vector<base::IP>{base::ParseIP("198.51.100.1")});
}

}  // namespace
}  // namespace tollgate::tunnelpolicy::tunnel_resolver_test
