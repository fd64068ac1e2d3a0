/*
 * Checks the private-service resolver over records held in memory, first by calling it directly
 * and then behind a DNS server on the loopback address, over both UDP and TCP. Records links three
 * stores by ID and lends them to the resolver by reference, so each test keeps its Records object
 * alive for as long as the resolver is used.
 */
#include "agent/tunnel_dns.h"

#include <gtest/gtest.h>

#include "support/run_task.h"
#include "tunnel/dns_testing.h"

namespace tollgate::agent {
namespace {

using tunnel::testing::AnswerTexts;
using tunnel::testing::MakeQuery;

// Registered services as Stavik's messages leave them: the directory by TLS name, the access
// tiers fronting each service and the tiers' addresses.
struct Records {
  proxy::ExpandedServiceMapInfo directory;
  model::secpolicy::AccessTierRegisteredServiceMapInfo entries;
  model::secpolicy::AccessTierConfigMapInfo tiers;

  // Fills all three stores for one service. For "s1" the directory gets the names, the entry ties
  // s1 to tier "at-s1", and that tier carries the address expected in answers. Each service has a
  // tier of its own, so an answer's address shows which service was matched.
  void Service(const std::string& id, std::vector<std::string> names, bool disable_private_dns,
               const std::string& tier_address) {
    auto doc = std::make_shared<model::service::Info>();
    doc->Spec.Attributes.TLSSNI = std::move(names);
    doc->Spec.Attributes.DisablePrivateDns = disable_private_dns;
    auto record = std::make_shared<model::ExpandedServiceInfo>();
    record->SvcInfo = doc;
    directory.Insert(id, record);
    auto entry = std::make_shared<model::AccessTierServiceInfoDetails>();
    entry->ServiceID = id;
    entry->AccessTierID = "at-" + id;
    entries.Insert(entry);
    auto tier = std::make_shared<model::AccessTierInfo>();
    tier->ID = entry->AccessTierID;
    tier->Address = tier_address;
    tiers.Insert(tier);
  }
  // The result refers to this object's own stores, so a later Insert or Delete is visible to a
  // resolver that already exists.
  RegisteredServiceRecords View() const { return {directory, entries, tiers}; }
};

TEST(TunnelDns, RegisteredServicesAreAnsweredFromTheDirectory) {
  Records r;
  r.Service("s1", {"web.example", "*.apps.example"}, false, "203.0.113.7");
  r.Service("s2", {"quiet.example"}, true, "203.0.113.8");
  auto resolver = newPrivateDnsResolver(r.View());
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // empty: no reply, the query goes on upstream
  };
  // The second case shows that matching ignores case while the answer repeats the spelling of the
  // query. The third is covered by "*.apps.example". The fourth is registered, but its private DNS
  // is disabled, so it is treated like the unknown name after it.
  const Case cases[] = {
      {"web.example.", {"web.example. 900 IN A 203.0.113.7"}},
      {"Web.Example.", {"Web.Example. 900 IN A 203.0.113.7"}},
      {"one.apps.example.", {"one.apps.example. 900 IN A 203.0.113.7"}},
      {"quiet.example.", {}},
      {"other.example.", {}},
  };
  for (const auto& c : cases) {
    auto q = MakeQuery(c.name, LDNS_RR_TYPE_A);
    auto got = testsupport::RunTask(resolver->Resolve(*q));
    // The outer result says whether resolving worked and the inner pointer whether there is a
    // reply. Having no answer is thus a success with a null reply, not an error.
    ASSERT_TRUE(got) << c.name;
    if (c.answers.empty()) {
      EXPECT_FALSE(*got) << c.name;
    } else if (!*got) {
      ADD_FAILURE() << c.name << ": no reply";
    } else {
      EXPECT_EQ(AnswerTexts(**got), c.answers) << c.name;
    }
  }
  // A service the directory drops is no longer answered.
  r.directory.Delete("s1");
  // The same resolver has already answered this name, so an answer remembered from the earlier
  // query would make the check fail.
  auto q = MakeQuery("web.example.", LDNS_RR_TYPE_A);
  auto gone = testsupport::RunTask(resolver->Resolve(*q));
  EXPECT_TRUE(gone && !*gone);
}

TEST(TunnelDns, TheServerAnswersRegisteredServicesWithoutAskingUpstream) {
  Records r;
  r.Service("s1", {"web.example"}, false, "203.0.113.7");
  testsupport::RunIo([&](auto ex) -> base::Task<void> {
    tunnel::DnsProxyOptions o;
    // Port 0 lets the system pick a free port, which is why the queries use LocalAddr() after
    // Listen.
    o.listen_address = "127.0.0.1:0";
    // An upstream that must not be asked: nothing listens there.
    o.name_resolution.name_servers = {"127.0.0.1:9"};
    o.private_resolver = newPrivateDnsResolver(r.View());
    auto proxy = std::make_shared<tunnel::DnsProxy>(ex, std::move(o));
    auto st = co_await proxy->Listen();
    // EXPECT with a co_return is used because a fatal ASSERT contains a plain return, which a
    // coroutine does not allow.
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (!st) co_return;
    // Serving gets a task of its own so that this coroutine can go on and act as the client.
    base::Spawn(ex, "proxy", [proxy]() -> base::Task<void> { co_await proxy->Start(); });
    for (const char* net : {"udp", "tcp"}) {
      const tunnel::DnsClient client{net, 4096, std::chrono::seconds(60), std::chrono::seconds(60),
                                     std::chrono::seconds(60)};
      auto q = MakeQuery("web.example.", LDNS_RR_TYPE_A);
      auto got = co_await tunnel::ExchangeDns(client, *q, proxy->LocalAddr(), nullptr);
      // A failed exchange turns into the text "failed", which gives a readable mismatch and avoids
      // touching a reply that does not exist.
      EXPECT_EQ(got ? AnswerTexts(*got->reply) : std::vector<std::string>{"failed"},
                std::vector<std::string>{"web.example. 900 IN A 203.0.113.7"})
          << net;
    }
    proxy->Cancel();
  });
}

}  // namespace
}  // namespace tollgate::agent
