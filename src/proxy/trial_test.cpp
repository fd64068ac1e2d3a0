/*
 * Runs the trial dial against a fake dialer that records each address, first accepting and then
 * refusing.
 */
#include "proxy/trial.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proxy/ozkconn.h"
#include "proxy/service_directory.h"
#include "proxy/tracking.h"
#include "support/run_task.h"

namespace tollgate::proxy {
namespace {

using namespace std::chrono_literals;

TEST(TrialDial, DialsEachBackendTwiceAndReleasesAFailureAtOnce) {
  boost::asio::io_context io;
  // With an hour's delay, entries released by a normal decrement are not due for removal during
  // the test; there is no cleanup to run.
  DstTrack track(io.get_executor(), 1h, nullptr);
  ExpandedServiceMapInfo services;
  OZKConn conn("c1", "10.9.0.1:40000", "tcp4", "10.0.0.7:443");
  conn.ServerBackAddress = "kept";
  std::vector<std::string> dialed;
  std::string refuse;
  TrialDeps deps{&services, &track,
                 [&](const BackendDialRequest& r) -> Task<Result<std::shared_ptr<TcpConn>>> {
                   dialed.push_back(r.ServerBackAddress);
                   // The count is 1 on the second dial as well, because the first was released
                   // before it: 0 to 1, back to 0, then 1 again.
                   EXPECT_EQ(track.Count(r.ServerBackAddress), 1);
                   // Captured by reference, so setting the text later turns the same dialer into a
                   // refusing one.
                   if (!refuse.empty()) co_return base::Fail(refuse);
                   auto ex = co_await boost::asio::this_coro::executor;
                   // An unconnected socket is enough, since the trial only closes what it gets.
                   co_return std::make_shared<TcpConn>(tcp::socket(ex));
                 }};
  // No fronted service with a backend target: the destination itself is the backend.
  auto st = testsupport::RunTask(io, TrialDial(conn, deps));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(dialed, (std::vector<std::string>{"10.0.0.7:443", "10.0.0.7:443"}));
  EXPECT_EQ(conn.ServerBackAddress, "kept");
  EXPECT_EQ(track.Count("10.0.0.7:443"), 0);  // released after the track's delay, not yet gone

  refuse = "dial tcp 10.0.0.7:443: connect: connection refused";
  dialed.clear();
  st = testsupport::RunTask(io, TrialDial(conn, deps));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), refuse);
  // One dial rather than two shows that a refusal also cancels the repeat for the same address.
  EXPECT_EQ(dialed.size(), 1u);
  EXPECT_EQ(conn.ServerBackAddress, "kept");
}

}  // namespace
}  // namespace tollgate::proxy
