/*
 * Runs the rotator against recorded certificate services on a clock moved by hand, so the waits
 * cost no real time. The fixture puts certificates of chosen ages into a real certificate map and
 * lets the endless rotation go on for a set span. The tests then compare the logged lines, the
 * calls and the times between them.
 */
#include "stavik/rotation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/clock_testing.h"
#include "base/x509_testing.h"
#include "stavik/cert_services_testing.h"
#include "support/log_capture.h"

namespace tollgate::stavik::rotation_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class RotationTest : public ::testing::Test {
 protected:
  // Runs the rotator for `for_how_long` of a hand-held clock.
  void run(std::chrono::milliseconds check, std::chrono::milliseconds processing,
           std::chrono::milliseconds for_how_long) {
    boost::asio::io_context io;
    base::ManualClock clock;
    // The services get the same clock, so the times on their calls can be compared with the
    // rotator's gaps. The pointer is cleared at the end because the clock dies with this function.
    services_.clock = &clock;
    CertRotator rotator(1h, check, processing, certs_, services_, &clock);
    base::Spawn(io.get_executor(), "rotate", rotator.Rotate());
    base::testing::RunSimulatedFor(io, clock, for_how_long);
    services_.clock = nullptr;
  }

  void addClient(const std::string& id, std::chrono::hours age) {
    // The age is set by moving the certificate's time back from `now_`: 2h is past the 1h limit
    // that run() uses, 0h is not.
    certs_.AddClientContainer(id, base::testing::MakeTestCert(id, {}, now_ - age), "key");
  }
  void addServer(const std::string& id, std::chrono::hours age) {
    certs_.AddServerContainer(id, base::testing::MakeTestCert(id, {}, now_ - age), "key", "svc",
                              "s");
  }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  testing::RecordingServices services_;
  model::CertMap certs_;
};

TEST_F(RotationTest, OldCertificatesAreRequestedAgainSpreadOverTheWindow) {
  for (auto id : {"old-1", "old-2", "srv"}) services_.AddContainer(id);
  services_.AddContainer("young");
  addClient("old-1", 2h);
  addClient("old-2", 3h);
  addClient("gone", 2h);
  addClient("young", 0h);
  addServer("srv", 5h);
  addServer("vpn-server", 5h);

  // Five found over 250 ms: 50 ms after each known container. The pass runs from 400 ms to
  // 550 ms; the next one would start 400 ms after that, when the test has ended.
  testsupport::LogCapture capture;
  run(400ms, 250ms, 750ms);
  EXPECT_EQ(capture.Count("sleeping for 50ms between each CSR"), 1u);
  EXPECT_EQ(capture.Count("cannot find container ID=gone", base::log::Level::kError), 1u);
  EXPECT_EQ(capture.Count("starting cert rotation looking for certs older than 1h0m0s"), 1u);

  auto calls = services_.Calls();
  std::vector<std::string> whats;
  for (const auto& c : calls) whats.push_back(c.what);
  ASSERT_EQ(whats.size(), 4u);
  // The two clients may come in either order, but the VPN server is expected ahead of srv.
  EXPECT_THAT(std::vector<std::string>(whats.begin(), whats.begin() + 2),
              UnorderedElementsAre("AssignRoles old-1 false", "AssignRoles old-2 false"));
  EXPECT_THAT(std::vector<std::string>(whats.begin() + 2, whats.end()),
              ElementsAre("SendVPNServerCSR", "AssignService srv false"));
  // The unknown container and the VPN server's request take no gap.
  const auto start = calls[0].at;
  std::vector<std::chrono::nanoseconds> offsets;
  for (const auto& c : calls) offsets.push_back(c.at - start);
  // The clients go at 0 and 50 ms and each is followed by a gap. At 100 ms the VPN request takes
  // none, so srv goes in the same instant.
  EXPECT_THAT(offsets, ElementsAre(0ms, 50ms, 100ms, 100ms));
}

TEST_F(RotationTest, APassWithNothingOldWaitsAFullPeriodAgain) {
  services_.AddContainer("young");
  addClient("young", 0h);
  testsupport::LogCapture capture;
  // Passes start at 20, 40, 60, 80 and 100 ms, five within 110 ms. With nothing found, no gap is
  // worked out or slept.
  run(20ms, 100ms, 110ms);
  EXPECT_EQ(capture.Count("no certs need rotation"), 5u);
  EXPECT_THAT(services_.Whats(), IsEmpty());
}

}  // namespace
}  // namespace tollgate::stavik::rotation_test
