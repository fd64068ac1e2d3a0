/*
 * Checks the DNS hooks against in-memory stores, a canned host look-up and a fake name server. In
 * the resolver test a queried name leads to a service, the service's ID to its access-tier
 * entries, and each entry to a tier whose address shapes the reply. The fixture owns those stores
 * and lends them to the resolver through its options. The fake server has to be up before the
 * resolver is built, because its address goes into the same options. The two smaller tests call
 * their objects directly, with no event loop.
 */
#include "tunnel/dns_resolvers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/run_task.h"
#include "tunnel/dns_testing.h"

namespace tollgate::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::AnswerTexts;
using testing::FakeAnswer;
using testing::FakeDns;
using testing::MakeQuery;

// The form of the address picks the path under test: an IP address becomes an A record directly,
// while a host name gives a CNAME plus the addresses looked up for it.
struct Tier {
  std::string id, address;
};

class PrivateResolverTest : public ::testing::Test {
 protected:
  PrivateResolverTest() {
    // Keys are lower case without a trailing dot, and the look-up below matches them exactly. A
    // query for "SVC.Example." therefore succeeds only if the resolver normalises the name first.
    services_ = {
        {"svc.example", {"s-svc", true, false}},
        {"*.wild.example", {"s-wild", true, false}},
        {"nodns.example", {"s-nodns", true, true}},
        {"nodoc.example", {"s-nodoc", false, false}},
        {"noentries.example", {"s-none", true, false}},
        {"host.example", {"s-host", true, false}},
        {"priv.example", {"s-priv", true, false}},
        {"privnone.example", {"s-pn", true, false}},
        {"privslow.example", {"s-ps", true, false}},
        {"two.example", {"s-two", true, false}},
    };
    // s-none has no row, so its service is found but has no tier. s-two has two rows, and its
    // reply must carry both addresses. "at.public.example." is the one tier host with a trailing
    // dot: the canned look-up knows it only without the dot, and the CNAME must still end in
    // exactly one.
    const std::vector<std::pair<std::string, Tier>> entries = {
        {"s-svc", {"t-ip", "203.0.113.7"}},           {"s-wild", {"t-ip", "203.0.113.7"}},
        {"s-nodns", {"t-ip", "203.0.113.7"}},         {"s-host", {"t-host", "at.public.example."}},
        {"s-priv", {"t-priv", "at.private.example"}}, {"s-pn", {"t-pn", "at.none.example"}},
        {"s-ps", {"t-ps", "at.slow.example"}},        {"s-two", {"t-ip", "203.0.113.7"}},
        {"s-two", {"t-ip2", "203.0.113.8"}},
    };
    for (const auto& [service, tier] : entries) {
      auto e = std::make_shared<model::AccessTierServiceInfoDetails>();
      e->ServiceID = service;
      e->AccessTierID = tier.id;
      entries_.Insert(e);
      // Tiers shared by several services, such as t-ip, are inserted again for each row, always
      // with the same address.
      auto t = std::make_shared<model::AccessTierInfo>();
      t->ID = tier.id;
      t->Address = tier.address;
      tiers_.Insert(t);
    }
  }

  // The options point into the fixture and capture it, so a resolver built from them must not
  // outlive the test. The public time limit keeps its default and runs on the given clock.
  PrivateResolverOptions options(const std::string& public_resolver, base::ManualClock* clock) {
    PrivateResolverOptions o;
    o.service_by_sni = [this](const std::string& name) -> std::optional<PrivateServiceInfo> {
      auto it = services_.find(name);
      if (it == services_.end()) return std::nullopt;
      return it->second;
    };
    o.access_tier_services = &entries_;
    o.access_tiers = &tiers_;
    o.system_lookup = [](const std::string& host) -> base::Result<std::vector<std::string>> {
      // Only at.public.example has a public address, so its answer is used as it is. The other
      // three hosts have only 10.x addresses, which makes the resolver ask the public one.
      static const std::map<std::string, std::vector<std::string>> hosts = {
          {"at.public.example", {"203.0.113.9", "2001:db8::9"}},
          {"at.private.example", {"10.1.2.3"}},
          {"at.none.example", {"10.1.2.4"}},
          {"at.slow.example", {"10.1.2.5"}},
      };
      auto it = hosts.find(host);
      if (it == hosts.end()) return base::Fail("lookup " + host + ": no such host");
      return it->second;
    };
    o.public_resolver = public_resolver;
    o.clock = clock;
    return o;
  }

  std::map<std::string, PrivateServiceInfo> services_;
  model::secpolicy::AccessTierRegisteredServiceMapInfo entries_;
  model::secpolicy::AccessTierConfigMapInfo tiers_;
};

struct Case {
  std::string qname;
  ldns_rr_type type;
  // kNone is a success that holds no message, kReply a message that may have no answers, and
  // kTimeout an error of that kind.
  enum { kNone, kReply, kTimeout } outcome;
  std::vector<std::string> answers;  // sorted
};

TEST_F(PrivateResolverTest, AnswersRegisteredNamesWithTheirAccessTiers) {
  // The wildcard covers one label: a.wild.example matches *.wild.example, but b.a.wild.example
  // would need *.a.wild.example. The AAAA query for svc.example still gets a reply, an empty one,
  // because the name is registered and its tier has only an IPv4 address.
  const Case cases[] = {
      {"svc.example.", LDNS_RR_TYPE_A, Case::kReply, {"svc.example. 900 IN A 203.0.113.7"}},
      {"SVC.Example.", LDNS_RR_TYPE_A, Case::kReply, {"SVC.Example. 900 IN A 203.0.113.7"}},
      {"a.wild.example.", LDNS_RR_TYPE_A, Case::kReply, {"a.wild.example. 900 IN A 203.0.113.7"}},
      {"b.a.wild.example.", LDNS_RR_TYPE_A, Case::kNone, {}},
      {"single.", LDNS_RR_TYPE_A, Case::kNone, {}},
      {"nodns.example.", LDNS_RR_TYPE_A, Case::kNone, {}},
      {"nodoc.example.", LDNS_RR_TYPE_A, Case::kNone, {}},
      {"noentries.example.", LDNS_RR_TYPE_A, Case::kNone, {}},
      {"svc.example.", LDNS_RR_TYPE_AAAA, Case::kReply, {}},
      {"host.example.",
       LDNS_RR_TYPE_A,
       Case::kReply,
       {"host.example. 900 IN A 203.0.113.9", "host.example. 900 IN CNAME at.public.example."}},
      {"priv.example.",
       LDNS_RR_TYPE_A,
       Case::kReply,
       {"priv.example. 900 IN A 198.51.100.7", "priv.example. 900 IN CNAME at.private.example."}},
      {"privnone.example.",
       LDNS_RR_TYPE_A,
       Case::kReply,
       {"privnone.example. 900 IN A 10.1.2.4", "privnone.example. 900 IN CNAME at.none.example."}},
      {"privslow.example.", LDNS_RR_TYPE_A, Case::kTimeout, {}},
      {"two.example.",
       LDNS_RR_TYPE_A,
       Case::kReply,
       {"two.example. 900 IN A 203.0.113.7", "two.example. 900 IN A 203.0.113.8"}},
  };
  testing::RunSimulatedIo([&](auto ex, base::ManualClock* clock) -> base::Task<void> {
    // The public resolver: a private host name gets a public address, another none, the third
    // no answer at all (its 2-s limit passes on the hand-held clock).
    FakeDns google(ex, [](const ldns_pkt& q) {
      std::string n = QuestionName(q);
      if (n == "at.slow.example.") return FakeAnswer{0, {}, 0ms, true};
      if (n == "at.private.example." && QuestionType(q) == kTypeA) {
        return FakeAnswer{
            0,
            {"at.private.example. 60 IN A 198.51.100.7", "at.private.example. 60 IN A 10.0.0.1"}};
      }
      // With nothing public found for at.none.example, the resolver falls back to the host's own
      // 10.1.2.4.
      return FakeAnswer{};
    });
    privateDnsResolver resolver(options(google.Addr(), clock));
    for (const Case& c : cases) {
      // The type number tells the two svc.example. rows apart: 1 for A, 28 for AAAA.
      const std::string label = c.qname + " " + std::to_string(c.type);
      auto q = MakeQuery(c.qname, c.type);
      auto got = co_await resolver.Resolve(*q);
      switch (c.outcome) {
        case Case::kNone:
          EXPECT_TRUE(got && !*got) << label;
          break;
        case Case::kTimeout:
          EXPECT_TRUE(!got && got.error().kind() == base::ErrorKind::kTimeout) << label;
          break;
        case Case::kReply:
          if (!got || !*got) {
            // ASSERT macros contain a plain return, which a coroutine does not allow. Recording
            // the failure and leaving the switch avoids dereferencing a missing reply and lets the
            // remaining cases run.
            ADD_FAILURE() << label << " gave no reply";
            break;
          }
          auto texts = AnswerTexts(**got);
          // Record order is not part of the check; sorted, an "IN A" text comes before the "IN
          // CNAME" text of the same name.
          std::sort(texts.begin(), texts.end());
          EXPECT_EQ(texts, c.answers) << label;
          EXPECT_TRUE(ldns_pkt_qr(got->get())) << label;
          EXPECT_EQ(ldns_pkt_id(got->get()), ldns_pkt_id(q.get())) << label;
          break;
      }
    }
    co_await google.Stop();
  });
}

TEST(ConnectorNameResolver, FromDeviceAddressToItsTunnelsConnectors) {
  model::secpolicy::EnduserDeviceTunnelConfigMapInfo devices;
  model::secpolicy::ServiceTunnelMapInfo tunnels;
  // st-gone is never added to the tunnels, so its device is found but its tunnel is not.
  for (auto [ip, tunnel] : {std::pair{"100.64.0.2", "st-1"}, std::pair{"100.64.0.3", "st-gone"},
                            std::pair{"100.64.0.4", "st-2"}}) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = ip;
    d->Email = "u@example.com";
    d->SerialNumber = ip;
    d->TunnelIPAddress = ip;
    d->ServiceTunnelID = tunnel;
    devices.Insert(d);
  }
  for (const char* id : {"st-1", "st-2"}) {
    auto t = std::make_shared<model::ServiceTunnelInfo>();
    t->ID = id;
    tunnels.Insert(t);
  }
  connectorNameResolver r(
      {.device_by_ip = [&](std::string_view ip) { return devices.GetByIpAddress(ip); },
       .tunnel = [&](std::string_view id) { return tunnels.Get(id); },
       .connectors =
           [](const model::ServiceTunnelInfo& t) {
             // st-2 exists but has no connectors, which must give an empty set and not an error.
             return t.ID == "st-1" ? std::set<std::string>{"conn-a"} : std::set<std::string>{};
           }});
  EXPECT_EQ(r.Resolve("100.64.0.2").value(), std::set<std::string>{"conn-a"});
  EXPECT_EQ(r.Resolve("100.64.0.4").value(), std::set<std::string>{});
  // The two failures have different texts, so a message shows which step failed: no device for the
  // address, or a device whose tunnel ID leads nowhere.
  EXPECT_EQ(r.Resolve("100.64.0.9").error().message(),
            "unable to find enduser tunnel config for remote address 100.64.0.9");
  EXPECT_EQ(r.Resolve("100.64.0.3").error().message(),
            "unable to find service tunnel for remote address 100.64.0.3 and enduser tunnel id "
            "st-gone");
}

TEST(Ipv6Service, SameAnswerForEveryDomain) {
  for (bool on : {true, false}) {
    ipv6Service s(on);
    // The empty name is included: the answer depends only on the constructor's flag, never on the
    // domain.
    for (const char* d : {"", "a.example", "svc.corp"}) EXPECT_EQ(s.IsEnabled(d), on);
  }
}

}  // namespace
}  // namespace tollgate::tunnel
