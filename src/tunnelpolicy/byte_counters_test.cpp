/*
 * Checks the reporter against a fake WireGuard reader and a local statsd listener, comparing the
 * metric lines that arrive. Bed owns the client, directories, clock and fake device that a
 * reporter refers to, so it has to outlive the reporter. One test covers the delta arithmetic
 * alone, one drives Cycle by hand through successive peer lists, and one runs the timed task on a
 * manual clock. In the cycle test each expectation depends on the cycles before it, since
 * snapshots and gauged names carry over.
 */
#include "tunnelpolicy/byte_counters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "base/clock_testing.h"
#include "base/statsd_testing.h"
#include "model/live_stores.h"
#include "support/log_capture.h"

namespace tollgate::tunnelpolicy::byte_counters_test {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

using Listener = base::statsd::testing::Listener;

// Answers for "wg0" alone, which pins the device name the reporter asks for. Setting `absent`
// makes the read fail as it would for a missing interface.
class FakeWg : public WgPeerReader {
 public:
  base::Status Open() override { return {}; }
  base::Result<std::vector<WgPeerView>> Peers(const std::string& device) override {
    ++reads;
    if (device != "wg0" || absent) return base::Fail("no such device");
    return peers;
  }
  bool absent = false;
  int reads = 0;
  std::vector<WgPeerView> peers;
};

// A fixed wall time, used both by the reporter and for handshake ages, so the 180 s window does
// not depend on when the test runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(500'000));

// Counters are seen from the proxy: tx is what it sent to the peer, rx what it received. The key
// is the same for each peer, because the reporter tells peers apart by address.
WgPeerView Peer(std::vector<std::string> allowed, uint64_t tx, uint64_t rx,
                std::chrono::seconds handshake_ago) {
  WgPeerView p{"key", "", std::move(allowed)};
  p.transmit_bytes = tx;
  p.receive_bytes = rx;
  p.last_handshake = kNow - handshake_ago;
  return p;
}

struct Bed {
  Bed() {
    auto made = base::statsd::NewClient(listener.Address(), "", "");
    EXPECT_TRUE(made);
    client = *made;
    for (auto [id, name] : {std::pair{"t-1", "alpha"}, std::pair{"t-2", "beta"}}) {
      auto t = std::make_shared<model::ServiceTunnelInfo>();
      t->ID = id;
      t->Name = name;
      tunnels.Insert(t);
    }
    // Two devices share t-1 so that sums across peers can be seen. The last one names "t-gone",
    // which was never inserted, to reach the branch for a missing tunnel.
    for (auto [ip, tunnel] : {std::pair{"100.64.0.5", "t-1"}, std::pair{"100.64.0.6", "t-1"},
                              std::pair{"100.64.0.7", "t-2"}, std::pair{"100.64.0.8", "t-gone"}}) {
      auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
      d->ID = std::string("d-") + ip;
      d->Email = "u@example.com";
      d->SerialNumber = ip;
      d->TunnelIPAddress = ip;
      d->ServiceTunnelID = tunnel;
      d->ExpirationTime = std::numeric_limits<int64_t>::max();
      EXPECT_TRUE(devices.Insert(d));
    }
  }
  TxRxReporter Reporter(WgPeerReader* reader) {
    TxRxOptions o;
    o.clock = &clock;
    o.wall = [] { return kNow; };
    return TxRxReporter(*client, reader, devices, tunnels, o);
  }
  std::vector<std::string> Cycle(TxRxReporter& r) {
    r.Cycle();
    return listener.Until(*client);
  }

  boost::asio::io_context io;
  base::ManualClock clock;
  Listener listener;
  std::shared_ptr<base::statsd::Client> client;
  // Must stay above `tunnels`, whose initializer uses these stores; members are built in the order
  // they are declared.
  model::LiveStores stores;
  ServiceTunnelDirectory tunnels{"site-a", [] { return std::string(); },
                                 TierStores{stores.AccessTiers, stores.AccessTierGroups,
                                            stores.AccessTierGroupMemberships}};
  DeviceDirectory devices;
  FakeWg wg;
};

TEST(TunnelByteCounters, DeltasPerTunnel) {
  struct Case {
    txrx old_value;
    txrx new_value;
    uint64_t tx, rx;
  } cases[] = {
      {{1000, 500, "a"}, {1600, 700, "a"}, 600, 200},
      {{5000, 5000, "a"}, {300, 5000, "a"}, 300, 0},  // the peer was added afresh
  };
  for (const auto& c : cases) {
    // "fresh" is missing from the old snapshot, so its 7 and 9 come through undiminished.
    auto d = NewMinusOld({{"p", c.new_value}, {"fresh", {7, 9, "b"}}}, {{"p", c.old_value}});
    EXPECT_EQ(d.at("p").tx, c.tx);
    EXPECT_EQ(d.at("p").rx, c.rx);
    EXPECT_EQ(d.at("fresh").tx, 7u);
    EXPECT_EQ(d.at("fresh").rx, 9u);
  }
}

TEST(TunnelByteCounters, CyclesSendServicesTunnelsAndActiveClients) {
  testsupport::LogCapture logs;
  Bed bed;
  auto reporter = bed.Reporter(&bed.wg);
  bed.client->CreateServiceStatsIfNotExists("svc-1");
  bed.client->CreateServiceStatsIfNotExists("svc-quiet");
  ASSERT_TRUE(bed.client->TxAdd("svc-1", 42));
  ASSERT_TRUE(bed.client->RxAdd("svc-1", 7));

  // Alpha sums its two peers: tx 1000 + 5000 = 6000, rx 500 + 0 = 500. Its gauge is 1 because the
  // second handshake is 200 s old. Beta moved no bytes and gets a gauge but no counts. The four
  // peers with 99 must leave no trace in the metrics.
  bed.wg.peers = {
      Peer({"100.64.0.5/32"}, 1000, 500, 10s),
      Peer({"100.64.0.6/32"}, 5000, 0, 200s),  // no handshake in the window
      Peer({"100.64.0.7/32"}, 0, 0, 10s),
      Peer({"100.64.0.5/32", "10.9.0.0/24"}, 99, 99, 1s),  // several addresses: skipped
      Peer({}, 99, 99, 1s),
      Peer({"100.64.0.99/32"}, 99, 99, 1s),  // no device
      Peer({"100.64.0.8/32"}, 99, 99, 1s),   // no tunnel
  };
  // The first cycle counts every peer in full.
  EXPECT_THAT(bed.Cycle(reporter),
              UnorderedElementsAreArray({
                  "orwick.receive_rate:7|c|#service_id:svc-1",
                  "orwick.transmit_rate:42|c|#service_id:svc-1",
                  "orwick.clients:1|g|#tunnel:alpha",
                  "orwick.clients:1|g|#tunnel:beta",
                  "orwick.receive_rate:500|c|#tunnel:alpha",
                  "orwick.transmit_rate:6000|c|#tunnel:alpha",
              }));

  // Both of alpha's peers move; one restarted its counters. Beta's client leaves.
  bed.wg.peers = {
      Peer({"100.64.0.5/32"}, 1600, 700, 190s),
      Peer({"100.64.0.6/32"}, 300, 0, 200s),
  };
  // For alpha, tx is 1600 - 1000 = 600 plus 300 from the restarted peer, and rx is 700 - 500 =
  // 200. A handshake 190 s old is outside the window, so its gauge falls to 0. Beta has no peer
  // left and gets its 0 through gauged_.
  EXPECT_THAT(bed.Cycle(reporter), UnorderedElementsAreArray({
                                       "orwick.clients:0|g|#tunnel:alpha",
                                       "orwick.clients:0|g|#tunnel:beta",
                                       "orwick.receive_rate:200|c|#tunnel:alpha",
                                       "orwick.transmit_rate:900|c|#tunnel:alpha",
                                   }));

  // An unreadable device: nothing this cycle, and the next counts in full again.
  bed.wg.absent = true;
  // The read fails before any gauge is sent, and the stored snapshot becomes an empty map.
  EXPECT_THAT(bed.Cycle(reporter), UnorderedElementsAreArray(std::vector<std::string>{}));
  bed.wg.absent = false;
  bed.wg.peers = {Peer({"100.64.0.5/32"}, 1700, 700, 190s)};
  // With nothing to subtract, 1700 and 700 count whole. Beta is silent because its gauge was
  // already 0 in the last good cycle.
  EXPECT_THAT(bed.Cycle(reporter), UnorderedElementsAreArray({
                                       "orwick.clients:0|g|#tunnel:alpha",
                                       "orwick.receive_rate:700|c|#tunnel:alpha",
                                       "orwick.transmit_rate:1700|c|#tunnel:alpha",
                                   }));
  logs.Stop();
  // One warning apiece, since the unusable peers were listed in the first cycle alone.
  EXPECT_EQ(logs.Count("unexpected multiple allowed IPs: peer={PublicKey:key"), 1u);
  EXPECT_EQ(logs.Count("peer missing allowed ips: {PublicKey:key"), 1u);
  EXPECT_EQ(logs.Count("tunnel config does not exist for tunnel IP 100.64.0.99"), 1u);
  EXPECT_EQ(logs.Count("service tunnel t-gone does not exist"), 1u);
}

TEST(TunnelByteCounters, WithoutProviderOnlyServicesEveryThirteenSeconds) {
  Bed bed;
  auto reporter = bed.Reporter(nullptr);
  bed.client->CreateServiceStatsIfNotExists("svc-1");
  base::Spawn(bed.io.get_executor(), "tx rx", reporter.ReportTxRxCounts());
  ASSERT_TRUE(bed.client->TxAdd("svc-1", 5));
  base::testing::RunSimulatedFor(bed.io, bed.clock, 12s);
  ASSERT_TRUE(bed.client->TxAdd("svc-1", 6));
  // Reaches the first tick at 12 + 1 = 13 s. The 5 and the 6 were both added before it, so they
  // leave as a single count of 11.
  base::testing::RunSimulatedFor(bed.io, bed.clock, 1s);
  base::testing::RunSimulatedFor(bed.io, bed.clock, 0s);
  EXPECT_THAT(bed.listener.Until(*bed.client),
              UnorderedElementsAreArray({"orwick.transmit_rate:11|c|#service_id:svc-1"}));
  // The proxy makes the record again for each connection it counts.
  bed.client->CreateServiceStatsIfNotExists("svc-1");
  ASSERT_TRUE(bed.client->TxAdd("svc-1", 1));
  // The second tick falls at 26 s and reports just the 1 byte added since the first, because
  // reading the counters resets them.
  base::testing::RunSimulatedFor(bed.io, bed.clock, 13s);
  base::testing::RunSimulatedFor(bed.io, bed.clock, 0s);
  EXPECT_THAT(bed.listener.Until(*bed.client),
              UnorderedElementsAreArray({"orwick.transmit_rate:1|c|#service_id:svc-1"}));
}

}  // namespace
}  // namespace tollgate::tunnelpolicy::byte_counters_test
