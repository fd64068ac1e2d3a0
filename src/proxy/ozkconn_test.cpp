#include "proxy/ozkconn.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "base/record_text.h"
#include "netfilter/testing.h"
#include "support/log_capture.h"
#include "proxy/testing.h"
#include "support/run_task.h"

namespace tollgate::proxy {
namespace {

// Bytes are counted as they pass and reach the service's counters only when flushed; the first
// flush creates the counters once.
TEST(OZKConn, CountsBytesAndFlushesToServiceCounters) {
  asio::io_context io;
  auto [server, client] = testing::SocketPair(io.get_executor());
  auto statsd = std::make_shared<testing::FakeStatsd>();
  auto helpers = std::make_shared<OzkConnHelpers>();
  helpers->statsdClient = statsd;
  auto rec = std::make_shared<OZKConn>("cid-3", "10.0.0.1:1000", "tcp4", "10.1.2.3:80", helpers);
  rec->ServiceID = "svc-1";
  rec->SetInner(std::make_shared<TcpConn>(std::move(server)));
  asio::write(client, asio::buffer(std::string("hello")));
  testsupport::RunTask(io, [&]() -> Task<int> {
    char buf[16];
    auto n = co_await rec->Read(buf);
    EXPECT_EQ(*n, 5u);
    auto w = co_await rec->Write(std::string_view("answer!"));
    EXPECT_EQ(*w, 7u);
    co_return 0;
  }());
  EXPECT_TRUE(statsd->counters.empty());  // nothing sent per read
  rec->FlushStats();
  EXPECT_EQ(statsd->counters["svc-1"].RxBytes, 5u);
  EXPECT_EQ(statsd->counters["svc-1"].TxBytes, 7u);
  rec->CountRead(10);  // bytes the kernel relay moved
  EXPECT_TRUE(rec->Close());
  EXPECT_EQ(statsd->counters["svc-1"].RxBytes, 15u);
  EXPECT_EQ(statsd->creates, 1);
}

TEST(OZKConn, RecordWithoutHelpersOrAddress) {
  testsupport::LogCapture logs;
  OZKConn rec("cid-4", "", "tcp4", "10.1.2.3:80");
  EXPECT_EQ(rec.GetStatsdClient(), nullptr);
  rec.CountRead(3);
  rec.FlushStats();  // no client: nothing to do
  EXPECT_EQ(rec.ClientAddress(), "");
  EXPECT_EQ(rec.ClientAddress(), "");
  EXPECT_EQ(rec.PolicyName(), "");
  auto policy = std::make_shared<model::policy::Object>();
  policy->Metadata.Name = "p1";
  rec.SetPolicyObj(policy);
  EXPECT_EQ(rec.PolicyName(), "p1");
  EXPECT_FALSE(rec.Tls());
  auto lines = logs.Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "PROXY [cid-4] client address is empty"), 2);
}

// The names a handshake's certificate choice found read back as set, including a reset to
// empty after a value, and records name their network as they were given it.
TEST(OZKConn, ServerNamesAndNetwork) {
  OZKConn plain("cid-5", "10.0.0.1:1000", "tcp4", "10.1.2.3:80");
  EXPECT_EQ(plain.FullServerName(), "");
  EXPECT_EQ(plain.WildcardServerName(), "");
  EXPECT_FALSE(plain.IgnoredClientSNI());
  plain.SetFullServerName("");
  plain.SetIgnoredClientSNI(false);
  EXPECT_EQ(plain.FullServerName(), "");
  EXPECT_FALSE(plain.IgnoredClientSNI());

  OZKConn tls("cid-6", "10.0.0.1:1001", "tcp6", "10.1.2.3:443");
  tls.SetIgnoredClientSNI(true);
  EXPECT_TRUE(tls.IgnoredClientSNI());
  EXPECT_EQ(tls.FullServerName(), "");
  tls.SetWildcardServerName("*.corp.example");
  tls.SetFullServerName("app.corp.example");
  EXPECT_EQ(tls.FullServerName(), "app.corp.example");
  EXPECT_EQ(tls.WildcardServerName(), "*.corp.example");
  tls.SetFullServerName("");
  tls.SetIgnoredClientSNI(false);
  EXPECT_EQ(tls.FullServerName(), "");
  EXPECT_EQ(tls.WildcardServerName(), "*.corp.example");
  EXPECT_FALSE(tls.IgnoredClientSNI());

  EXPECT_EQ(plain.ServerNetwork(), "tcp4");
  EXPECT_EQ(tls.ServerNetwork(), "tcp6");
  EXPECT_EQ(OZKConn("cid-7", "", "tcp4", "").ServerNetwork(), "tcp4");
}

// The granted roles and rules read back as set, kept beside the server names or alone, and an
// empty grant after a value empties them without touching the rules a caller still holds.
TEST(OZKConn, GrantsReadBackAsSet) {
  model::policy::Rules rule;
  rule.L7Access.push_back({{"/x"}, {"GET"}, {}});
  for (bool named : {false, true}) {
    OZKConn c("cid-8", "10.0.0.1:1002", "tcp4", "10.1.2.3:443");
    if (named) c.SetFullServerName("app.corp.example");
    c.SetAuthorizedRoles({});
    c.SetAuthorizedRules({});
    EXPECT_TRUE(c.AuthorizedRoles().empty()) << named;
    EXPECT_FALSE(c.HasAuthorizedRules()) << named;
    c.SetAuthorizedRoles({"admin", "ops"});
    c.SetAuthorizedRules({rule});
    EXPECT_EQ(c.AuthorizedRoles(), (std::vector<std::string>{"admin", "ops"})) << named;
    ASSERT_EQ(c.AuthorizedRules().size(), 1u) << named;
    EXPECT_EQ(base::PlusV(c.AuthorizedRules()[0]), base::PlusV(rule)) << named;
    EXPECT_TRUE(c.HasAuthorizedRules()) << named;
    EXPECT_EQ(c.FullServerName(), named ? "app.corp.example" : "") << named;
    // A rule check holds the shared rules while a re-check grants anew: what it holds stays.
    const auto held = c.SharedAuthorizedRules();
    c.SetAuthorizedRoles({});
    c.SetAuthorizedRules({});
    EXPECT_TRUE(c.AuthorizedRoles().empty()) << named;
    EXPECT_FALSE(c.HasAuthorizedRules()) << named;
    EXPECT_EQ(c.SharedAuthorizedRules(), nullptr) << named;
    ASSERT_NE(held, nullptr) << named;
    ASSERT_EQ(held->size(), 1u) << named;
    EXPECT_EQ(base::PlusV((*held)[0]), base::PlusV(rule)) << named;
  }
}

}  // namespace
}  // namespace tollgate::proxy
