#include "proxy/ozkconn.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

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

}  // namespace
}  // namespace tollgate::proxy
