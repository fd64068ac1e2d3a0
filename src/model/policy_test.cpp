/*
 * Tests policy documents, from decoding and rule validation to the expansion of host names into
 * CIDRs. Tables of cases cover the pure checks. The expansion tests run AddFQDNtoCIDRs through
 * Expand on a local io_context, with a resolver that either fixes the order of the answers
 * (TableResolver) or measures how many look-ups overlap (Counting). Look-ups run beside the thread
 * that drives the context, so the resolvers guard their counts and answer sets with a mutex or
 * atomics.
 */
#include "model/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/blocking.h"
#include "base/json.h"
#include "support/log_capture.h"

namespace tollgate::model {
namespace {

namespace json = base::json;
using base::log::Level;
using policy::L4Rule;
using policy::Object;

TEST(PolicyDocument, DecodesKeysWithoutCaseAndWritesOmittedKeysOnlyWhenSet) {
  // The input mixes key spellings such as "KIND" and "Name" and adds a key the document does not
  // have, which decoding must pass over without an error.
  const char* text = R"({
    "KIND": "OrwickPolicy", "apiVersion": "rbac.example/v1", "type": "USER",
    "metadata": {"id": "p-1", "Name": "web", "tags": {"template": "USER"}},
    "spec": {
      "options": {"disable_tls_client_authentication": true, "l7_protocol": "http"},
      "access": [{"roles": ["ANY"], "rules": {
        "l7_access": [{"resources": ["/*"], "actions": ["*"]}],
        "l4_access": {"allow": [{"cidrs": ["10.0.0.0/8"], "protocols": ["TCP"], "ports": ["80"]}]},
        "conditions": {"trust_level": "High"}}}],
      "exception": {"src_addr": ["127.0.0.1"]}},
    "unknown": 1})";
  Object o;
  ASSERT_TRUE(json::Unmarshal(text, o));
  EXPECT_EQ(o.Kind, "OrwickPolicy");
  EXPECT_EQ(o.Metadata.ID, "p-1");
  EXPECT_EQ(o.Metadata.Name, "web");
  ASSERT_EQ(o.Spec.Access.size(), 1u);
  ASSERT_TRUE(o.Spec.Access[0].Rules.L4Access.has_value());
  EXPECT_EQ(o.Spec.Access[0].Rules.L4Access->Allow[0].Ports[0], "80");
  EXPECT_EQ(o.Spec.Access[0].Rules.Conditions.TrustLevel, "High");

  // The written form has its own fixed spelling: "Metadata" and "Spec" come out capitalised
  // although they were read in lower case. An empty description is still written, while an unset
  // "deny" or "fqdns" list leaves no key.
  EXPECT_EQ(
      json::Marshal(o),
      R"({"kind":"OrwickPolicy","apiVersion":"rbac.example/v1","type":"USER",)"
      R"("Metadata":{"id":"p-1","name":"web","description":"","tags":{"template":"USER"}},)"
      R"("Spec":{"options":{"disable_tls_client_authentication":true,"l7_protocol":"http"},)"
      R"("access":[{"roles":["ANY"],"rules":{"l7_access":[{"resources":["/*"],"actions":["*"]}],)"
      R"("l4_access":{"allow":[{"cidrs":["10.0.0.0/8"],"protocols":["TCP"],"ports":["80"]}]},)"
      R"("conditions":{"trust_level":"High"}}}],"exception":{"src_addr":["127.0.0.1"]}}})");
}

TEST(PolicyDocument, WebAndTCP) {
  struct Case {
    const char* l7;
    bool disable_client_auth;
    bool web, tcp;
  };
  // The two answers are not opposites. "http" counts as web only with client authentication
  // disabled, and an empty protocol counts as TCP only with it enabled; the remaining
  // combinations, such as "kafka", are neither.
  const Case cases[] = {
      {"http", true, true, false}, {"HTTP", true, true, false}, {"http", false, false, false},
      {"", false, false, true},    {"", true, false, false},    {"kafka", true, false, false},
  };
  for (const auto& c : cases) {
    Object o;
    o.Spec.Options.L7Protocol = c.l7;
    o.Spec.Options.DisableTLSClientAuthentication = c.disable_client_auth;
    EXPECT_EQ(o.IsWeb(), c.web) << c.l7 << " " << c.disable_client_auth;
    EXPECT_EQ(o.IsTCP(), c.tcp) << c.l7 << " " << c.disable_client_auth;
  }
}

using V = std::vector<std::string>;

// The argument order is CIDRs, protocols, ports, host names. All four have the same type, so the
// compiler will not notice a swap.
L4Rule R(V cidrs, V protocols, V ports, V fqdns) {
  L4Rule r;
  r.CIDRs = std::move(cidrs);
  r.Protocols = std::move(protocols);
  r.Ports = std::move(ports);
  r.FQDNs = std::move(fqdns);
  return r;
}

TEST(L4Rule, Validate) {
  struct Case {
    const char* name;
    L4Rule rule;
    const char* want;  // nullptr: valid
  };
  // Each case is meant to break one rule, since the exact message is compared. The port cases fix
  // the limits: 0 and 65535 pass and 65536 fails, a range must rise, so "80-80" fails, and blanks
  // around its numbers are allowed. ICMP must be given "*" as its port, while TCP may leave the
  // ports out.
  const Case cases[] = {
      {"nothing to match", {}, "cidrs or fqdns should be present"},
      {"star cidr", R(V{"*"}, V{}, V{}, V{}), nullptr},
      {"address and cidrs", R(V{"10.1.2.3", "10.0.0.0/8", "fd00::/64", "::1"}, V{}, V{}, V{}),
       nullptr},
      {"bad cidr", R(V{"10.0.0.0/33"}, V{}, V{}, V{}), "invalid CIDR address: 10.0.0.0/33"},
      {"not an address", R(V{"example.com"}, V{}, V{}, V{}), "invalid CIDR address: example.com"},
      {"fqdn", R(V{}, V{}, V{}, V{"db.example.com", "db.example.com."}), nullptr},
      {"wildcard fqdn", R(V{}, V{}, V{}, V{"*.example.com"}), "invalid domain `*.example.com`"},
      {"single label fqdn", R(V{}, V{}, V{}, V{"localhost"}), "invalid domain `localhost`"},
      {"fqdn with back-quote", R(V{}, V{}, V{}, V{"a`b.com"}), "invalid domain \"a`b.com\""},
      {"lower-case protocol", R(V{"*"}, V{"tcp"}, V{}, V{}), "invalid protocol"},
      {"ALL with TCP", R(V{"*"}, V{"ALL", "TCP"}, V{"*"}, V{}), "invalid protocol"},
      {"ICMP without ports", R(V{"*"}, V{"ICMP"}, V{}, V{}), "invalid port"},
      {"ICMP with star", R(V{"*"}, V{"ICMP"}, V{"*"}, V{}), nullptr},
      {"ALL with a port", R(V{"*"}, V{"ALL"}, V{"80"}, V{}), "invalid port"},
      {"TCP without ports", R(V{"*"}, V{"TCP"}, V{}, V{}), nullptr},
      {"empty range", R(V{"*"}, V{"TCP"}, V{"80-80"}, V{}), "invalid port"},
      {"reversed range", R(V{"*"}, V{"TCP"}, V{"8080-80"}, V{}), "invalid port"},
      {"blanks in range", R(V{"*"}, V{"UDP"}, V{" 22 - 25 "}, V{}), nullptr},
      {"port zero", R(V{"*"}, V{"TCP"}, V{"0"}, V{}), nullptr},
      {"largest port", R(V{"*"}, V{"TCP"}, V{"1-65535"}, V{}), nullptr},
      {"too large", R(V{"*"}, V{"TCP"}, V{"65536"}, V{}), "invalid port"},
      {"huge number", R(V{"*"}, V{"TCP"}, V{"99999999999999999999"}, V{}), "invalid port"},
      {"star and port", R(V{"*"}, V{"TCP"}, V{"*", "80"}, V{}), "invalid port"},
      {"not a number", R(V{"*"}, V{"TCP"}, V{"http"}, V{}), "invalid port"},
      {"negative", R(V{"*"}, V{"TCP"}, V{"-1"}, V{}), "invalid port"},
      {"open range", R(V{"*"}, V{"TCP"}, V{"80-"}, V{}), "invalid port"},
  };
  for (const auto& c : cases) {
    auto st = c.rule.Validate();
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(L4Access, ValidatesAllowBeforeDeny) {
  policy::L4Access a;
  // Both lists are invalid in different ways, a protocol in Deny and a port in Allow, so the
  // message shows which one was checked first. Clearing Allow then lets the Deny error through.
  a.Deny.push_back(R(V{"*"}, V{"tcp"}, V{}, V{}));
  a.Allow.push_back(R(V{"*"}, V{"TCP"}, V{"70000"}, V{}));
  auto st = a.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid port");
  a.Allow.clear();
  EXPECT_EQ(a.Validate().error().message(), "invalid protocol");
}

TEST(DomainName, Rule) {
  struct Case {
    std::string name;
    bool domain, wild;
  };
  // Every plain domain name here also passes the wildcard check, which in addition accepts a
  // leading "*." label but not "*" alone. The last two rows sit on either side of the label limit:
  // 63 characters pass and 64 fail.
  const Case cases[] = {
      {"example.com", true, true},
      {"a.b.c.example.com.", true, true},
      {"under_score.example.com", true, true},
      {"x-1.y2", true, true},
      {"example.c0m", true, true},
      {"example.1com", false, false},  // the last label starts with a letter
      {"example.co-m", false, false},  // and holds only letters and digits
      {"-bad.example.com", false, false},
      {"example..com", false, false},
      {"example.com..", false, false},
      {"example", false, false},
      {"", false, false},
      {"*.example.com", false, true},
      {"*", false, false},
      {std::string(63, 'a') + ".com", true, true},
      {std::string(64, 'a') + ".com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDomainName(c.name), c.domain) << c.name;
    EXPECT_EQ(IsWildDomainName(c.name), c.wild) << c.name;
  }
  // A control character cannot be shown between back-quotes, so the message switches to double
  // quotes with an escape. In the C++ literal the hex escape ends at "n", which is not a hex
  // digit.
  EXPECT_EQ(DomainName("bad\x01name").error().message(), "invalid domain \"bad\\x01name\"");
}

// Answers from a table; a name may wait until another has been answered, so that the
// order in which answers arrive is fixed.
class TableResolver : public Resolver {
 public:
  // A name in `after` must be in the table and must itself be looked up, and the names must not
  // form a cycle; otherwise the wait never ends.
  struct Entry {
    std::vector<std::string> ips;  // empty: fails
    std::string after;             // answer only once this name has been answered
  };
  explicit TableResolver(std::map<std::string, Entry> table) : table_(std::move(table)) {}

  // Set by Expand: the context the answers travel back to.
  boost::asio::io_context* io = nullptr;

  // Names are expected to be in the table, as at() throws for others. Expand must have set io
  // before a name with `after` is looked up, because the wait below dereferences it.
  base::Result<std::vector<base::IP>> LookupIP(const std::string& name) override {
    const Entry& e = table_.at(name);
    if (!e.after.empty()) {
      std::unique_lock lock(mu_);
      answered_cv_.wait(lock, [&] { return answered_.contains(e.after); });
      // Counted under the lock so that it matches the answer just seen. With four names and one
      // answered it is 3, and the loop below holds this answer back until at most 3 look-ups are
      // pending.
      const size_t unanswered = table_.size() - answered_.size();
      // Released before spinning, so that other look-ups can still record their answers.
      lock.unlock();
      // The earlier answer still has to travel back to the waiting task: once it is on its way,
      // only the look-ups not yet answered (this one among them) are still counted.
      while (base::PendingBlockingWork(*io) > unanswered) std::this_thread::yield();
    }
    base::Result<std::vector<base::IP>> out = base::Fail("lookup " + name + ": no such host");
    if (!e.ips.empty()) {
      std::vector<base::IP> ips;
      for (const auto& t : e.ips) ips.push_back(base::ParseIP(t));
      out = ips;
    }
    {
      // The answer is recorded before the waiters are notified; they test answered_ under the same
      // mutex, so none can miss it.
      std::lock_guard lock(mu_);
      answered_.insert(name);
      ++calls_;
    }
    answered_cv_.notify_all();
    return out;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::map<std::string, Entry> table_;
  std::mutex mu_;
  std::condition_variable answered_cv_;
  std::set<std::string> answered_;
  int calls_ = 0;
};

// Runs one expansion to its end on the calling thread. The rule is changed in place and the two
// maps are returned; get() rethrows whatever the coroutine threw.
policy::FQDNExpansion Expand(L4Rule& rule, std::shared_ptr<Resolver> resolver) {
  boost::asio::io_context io;
  // The cast gives null for other resolvers, which need no context. It has to come before the
  // resolver is moved into the coroutine.
  if (auto table = std::dynamic_pointer_cast<TableResolver>(resolver)) table->io = &io;
  auto fut = boost::asio::co_spawn(io, rule.AddFQDNtoCIDRs("pol-1", std::move(resolver)),
                                   boost::asio::use_future);
  // Returns once the context has no work left, so the future is ready when get() is called.
  io.run();
  return fut.get();
}

TEST(AddFQDNtoCIDRs, AddsIPv4AnswersInArrivalOrder) {
  // The answers are chained two, same, v6, broken, the reverse of the order in the rule below, so
  // a result in list order would fail. The first three names of the rule wait on the last one, so
  // all four look-ups have to be in flight together.
  auto resolver = std::make_shared<TableResolver>(std::map<std::string, TableResolver::Entry>{
      {"two.example.com", {{"10.0.0.1", "10.0.0.2"}, ""}},
      {"same.example.com", {{"10.0.0.2"}, "two.example.com"}},
      {"v6.example.com", {{"fd00::1", "::ffff:10.9.9.9"}, "same.example.com"}},
      {"broken.example.com", {{}, "v6.example.com"}},
  });
  L4Rule rule = R(V{"192.168.0.0/16"}, V{}, V{},
                  V{"broken.example.com", "v6.example.com", "same.example.com", "two.example.com"});
  testsupport::LogCapture logs;
  auto got = Expand(rule, resolver);

  EXPECT_EQ(rule.CIDRs, (std::vector<std::string>{"192.168.0.0/16", "10.0.0.1/32", "10.0.0.2/32",
                                                  "10.0.0.2/32", "10.9.9.9/32"}));
  ASSERT_EQ(got.fqdn_to_ips.size(), 4u);
  EXPECT_EQ(got.fqdn_to_ips["two.example.com"].size(), 2u);
  EXPECT_EQ(got.fqdn_to_ips["v6.example.com"].size(), 2u);  // the whole answer, IPv6 included
  // Checked before the index below, since operator[] on a map would itself create the missing
  // entry and make the empty() test pass.
  EXPECT_TRUE(got.fqdn_to_ips.contains("broken.example.com"));
  EXPECT_TRUE(got.fqdn_to_ips["broken.example.com"].empty());
  EXPECT_EQ(got.cidr_to_fqdn,
            (std::map<std::string, std::string>{{"10.0.0.1/32", "two.example.com"},
                                                {"10.0.0.2/32", "same.example.com"},
                                                {"10.9.9.9/32", "v6.example.com"}}));

  EXPECT_EQ(logs.Count("[Service Tunnel Policy] - ID:pol-1, adding IPv4: 10.0.0.1 to CIDRs for "
                       "FQDN: two.example.com",
                       Level::kInfo),
            1u);
  EXPECT_EQ(logs.Count("[Service Tunnel Policy] - ID:pol-1, ignore IPv6:fd00::1 for FQDN: "
                       "v6.example.com",
                       Level::kInfo),
            1u);
  EXPECT_EQ(logs.Count("[Service Tunnel Policy] - ID:pol-1, could not convert fqdn: "
                       "broken.example.com to CIDRs, err=lookup broken.example.com: no such host",
                       Level::kWarning),
            1u);
}

TEST(AddFQDNtoCIDRs, WithoutHostNamesChangesNothing) {
  auto resolver = std::make_shared<TableResolver>(std::map<std::string, TableResolver::Entry>{});
  L4Rule rule = R(V{"*"}, V{}, V{}, V{});
  auto got = Expand(rule, resolver);
  EXPECT_TRUE(got.fqdn_to_ips.empty());
  EXPECT_TRUE(got.cidr_to_fqdn.empty());
  EXPECT_EQ(rule.CIDRs, std::vector<std::string>{"*"});
  // The table is empty too, so a stray look-up would throw in at() as well as show in this count.
  EXPECT_EQ(resolver->calls(), 0);
}

// More names than may be looked up at once: every one is still answered, and never more than
// the bound are in flight.
TEST(AddFQDNtoCIDRs, BoundsLookupsInFlight) {
  class Counting : public Resolver {
   public:
    base::Result<std::vector<base::IP>> LookupIP(const std::string&) override {
      int now = ++in_flight;
      int seen = peak.load();
      // Raises peak to at least `now`. A failed exchange reloads `seen`, so the loop ends as soon
      // as another thread has stored an equal or higher value.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Holds the look-up open long enough for others to overlap with it; without the pause the
      // peak could stay low whatever the bound is.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --in_flight;
      return std::vector<base::IP>{base::ParseIP("10.1.1.1")};
    }
    std::atomic<int> in_flight{0}, peak{0};
  };
  auto resolver = std::make_shared<Counting>();
  L4Rule rule;
  for (int i = 0; i < 30; ++i) rule.FQDNs.push_back("h" + std::to_string(i) + ".example.com");
  auto got = Expand(rule, resolver);
  EXPECT_EQ(got.fqdn_to_ips.size(), 30u);
  // All 30 names give the same address, and each still adds its own entry, as duplicates are kept.
  EXPECT_EQ(rule.CIDRs.size(), 30u);
  // Only the upper limit is checked, because how many look-ups really overlap depends on
  // scheduling.
  EXPECT_LE(resolver->peak.load(), static_cast<int>(policy::kMaxParallelLookups));
}

}  // namespace
}  // namespace tollgate::model
