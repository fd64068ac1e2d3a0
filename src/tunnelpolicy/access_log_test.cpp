/*
 * Drives the access logger with a fake conntrack subscription in simulated time and compares the
 * lines it writes. Bed wires the logger to queues the test holds: Push puts events where the
 * subscription would, Pass lets the logger's tasks run, and Lines records each write separately.
 * Bed's constructor already runs the logger as far as listening, so a test can push at once. The
 * status texts, the file rotation and the failed connection are tested without Bed, the rotation
 * with real files in a temporary directory.
 */
#include "tunnelpolicy/access_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/clock_testing.h"
#include "support/log_capture.h"

namespace tollgate::tunnelpolicy::access_log_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FakeSubscription : public netfilter::ConntrackSubscription {
 public:
  // Keeps the logger's own queue, so that Push can write into it. Until this has run, events is
  // null and Push must not be called.
  base::Status Listen(std::shared_ptr<netfilter::ConntrackEvents> events) override {
    this->events = std::move(events);
    return {};
  }
  base::Status SetNoENOBUFS() override { return {}; }
  // Recorded but not applied, so events outside the range still reach the logger and its own check
  // is exercised.
  base::Status FilterOrigSource(const base::AddressRange& range) override {
    filtered = range;
    return {};
  }
  base::Queue<base::Error>& Errors() override { return errors; }
  void Close() override { closed = true; }

  std::shared_ptr<netfilter::ConntrackEvents> events;
  std::optional<base::AddressRange> filtered;
  base::Queue<base::Error> errors{1};
  bool closed = false;
};

// One entry per Write, so the number of entries is the number of batches written.
class Lines : public base::ByteWriter {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    writes.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> writes;
};

// Builds a connection from source port 40000 with a reply that mirrors it. reply_dst and
// reply_dport describe address translation; left empty and zero, the reply goes back to the
// client's own address and port. The default protocol, 6, is TCP.
netfilter::ConntrackEvent Event(const std::string& src, const std::string& dst, uint16_t dport,
                                uint32_t status, uint8_t proto = 6,
                                const std::string& reply_dst = "", uint16_t reply_dport = 0) {
  netfilter::ConntrackFlow f;
  f.orig.src = make_address(src);
  f.orig.dst = make_address(dst);
  f.orig.src_port = 40000;
  f.orig.dst_port = dport;
  f.orig.proto = proto;
  f.reply.src = make_address(dst);
  f.reply.dst = make_address(reply_dst.empty() ? src : reply_dst);
  f.reply.src_port = dport;
  f.reply.dst_port = reply_dport == 0 ? 40000 : reply_dport;
  f.reply.proto = proto;
  f.status = status;
  return {netfilter::ConntrackEvent::Type::kNew, f};
}

struct Bed {
  Bed() {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = "d1";
    d->Email = "ann@example.com";
    d->SerialNumber = "SN-1";
    d->TunnelIPAddress = "100.64.0.5";
    d->ServiceTunnelID = "st-1";
    // The largest value there is, so that expiry plays no part in these tests.
    d->ExpirationTime = std::numeric_limits<int64_t>::max();
    EXPECT_TRUE(devices.Insert(d));
    ServiceTunnelLoggerOptions o;
    o.writer = writer;
    o.access_tier_name = "tier-a";
    o.access_tier_ip = &at_ip;
    o.quit = &quit;
    // Three lines fill a batch here; fewer have to wait for a tick or for quit.
    o.batch_size = 3;
    o.cidr = "100.64.0.0/11";
    o.devices = &devices;
    // Hands out the sub the test holds, so that the test can feed it and see what the logger does
    // to it.
    o.dial = [this](boost::asio::any_io_executor) {
      return base::Result<std::shared_ptr<netfilter::ConntrackSubscription>>(sub);
    };
    o.clock = &clock;
    // Fixed at 7s past the epoch, which the lines show as 7000000000 nanoseconds.
    o.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(7)); };
    logger = NewServiceTunnelLogger(io.get_executor(), o);
    // Lets the subscription task run up to its wait, so that sub->events is set before the first
    // Push.
    Pass(0s);
  }
  void Push(netfilter::ConntrackEvent e) { ASSERT_TRUE(sub->events->TrySend(std::move(e))); }
  void Pass(std::chrono::steady_clock::duration d) {
    base::testing::RunSimulatedFor(io, clock, d);
    // A second round without any time runs what became ready at the end of the first.
    base::testing::RunSimulatedFor(io, clock, 0s);
  }

  boost::asio::io_context io;
  base::ManualClock clock;
  DeviceDirectory devices;
  std::shared_ptr<Lines> writer = std::make_shared<Lines>();
  std::shared_ptr<FakeSubscription> sub = std::make_shared<FakeSubscription>();
  // With no capacity, a send completes only once the logger takes the address.
  base::Queue<std::string> at_ip{0};
  base::Queue<bool> quit{1};
  std::shared_ptr<ServiceTunnelCTLogger> logger;
};

// 392 is 256+128+8: each of these bits has a name, yet the sum has no entry, so the number itself
// is shown.
TEST(ServiceTunnelAccessLog, StatusTexts) {
  struct Case {
    uint32_t value;
    std::string text;
  } cases[] = {{8, "Confirmed"},
               {408, "Confirmed"},
               {414, "Confirmed with replies and assured"},
               {446, "Established NAT connection (assured/stable)"},
               {392, "Unknown(392)"}};
  for (const auto& c : cases) EXPECT_EQ(LogStatusFlag{c.value}.String(), c.text);
  EXPECT_EQ(LogStatusFlag{392}.MarshalJSON(), "\"Unknown(392)\"");
}

TEST(ServiceTunnelAccessLog, LinesForTunnelClientsInBatchesTicksAndAtQuit) {
  testsupport::LogCapture logs;
  Bed bed;
  // The kernel is asked to keep back what the range excludes; what it lets through is sorted
  // out here all the same.
  ASSERT_TRUE(bed.sub->filtered);
  EXPECT_TRUE(bed.sub->filtered->v4);
  // A /11 covers the first byte and three bits of the second, hence 255 and 224 in the mask; the
  // bytes not listed are zero.
  EXPECT_EQ(bed.sub->filtered->net, (std::array<uint8_t, 16>{100, 64}));
  EXPECT_EQ(bed.sub->filtered->mask, (std::array<uint8_t, 16>{255, 224}));
  // A masqueraded UDP query: the server answers the access tier's address and port.
  bed.Push(Event("100.64.0.5", "10.0.0.9", 53, 414, 17, "192.168.50.1", 61000));
  bed.Push(Event("100.64.0.5", "10.0.0.9", 443, 410));      // not yet assured: left out
  bed.Push(Event("192.168.1.4", "10.0.0.9", 443, 8));       // the host's own traffic
  bed.Push(Event("100.64.0.77", "10.0.0.9", 443, 8));       // no such device
  bed.Push(Event("100.64.0.5", "100.64.0.1", 53, 392, 4));  // before the tier's address is known
  // Two of the five events become lines, one short of a batch of three, so nothing is written
  // until the first tick at 10s.
  bed.Pass(9s);
  EXPECT_TRUE(bed.writer->writes.empty());
  bed.Pass(1s);
  ASSERT_EQ(bed.writer->writes.size(), 1u);
  EXPECT_EQ(bed.writer->writes[0],
            "{\"protocol\":\"udp\",\"email\":\"ann@example.com\",\"device_serial_number\":"
            "\"SN-1\",\"service_tunnel_id\":\"st-1\",\"source_ip\":\"192.168.50.1\","
            "\"source_port\":61000,\"destination_ip\":\"10.0.0.9\",\"destination_port\":53,"
            "\"timestamp\":7000000000,\"accesstier_name\":\"tier-a\",\"status\":\"Confirmed "
            "with replies and assured\"}\n"
            "{\"protocol\":\"4\",\"email\":\"ann@example.com\",\"device_serial_number\":"
            "\"SN-1\",\"service_tunnel_id\":\"st-1\",\"source_ip\":\"100.64.0.5\","
            "\"source_port\":40000,\"destination_ip\":\"100.64.0.1\",\"destination_port\":53,"
            "\"timestamp\":7000000000,\"accesstier_name\":\"tier-a\",\"status\":"
            "\"Unknown(392)\"}\n");

  // Once known, the tier's own address is left out; a full batch goes at once.
  base::Spawn(bed.io.get_executor(), "address",
              [&bed]() -> base::Task<void> { co_await bed.at_ip.Send("100.64.0.1"); });
  // Lets the logger take the address before the events below are pushed; otherwise the first of
  // them could be judged without it.
  bed.Pass(0s);
  // Left out for its destination alone, as status 414 would pass. The three after it fill a batch
  // and are written with no time passing.
  bed.Push(Event("100.64.0.5", "100.64.0.1", 53, 414, 17));
  for (int i = 0; i < 3; ++i) bed.Push(Event("100.64.0.5", "10.0.0.9", 80, 446));
  bed.Pass(0s);
  ASSERT_EQ(bed.writer->writes.size(), 2u);
  EXPECT_EQ(std::count(bed.writer->writes[1].begin(), bed.writer->writes[1].end(), '\n'), 3);

  // Quit writes what is pending.
  bed.Push(Event("100.64.0.5", "10.0.0.9", 22, 446));
  // Moves the event from the queue into the pending lines, which are what quit writes out.
  bed.Pass(0s);
  // Closing reaches both of the logger's tasks, whereas a value sent would be taken by one of
  // them.
  bed.quit.Close();
  bed.Pass(0s);
  EXPECT_TRUE(ServiceTunnelLoggerEnded(*bed.logger));
  EXPECT_TRUE(bed.sub->closed);
  ASSERT_EQ(bed.writer->writes.size(), 3u);
  EXPECT_THAT(bed.writer->writes[2], HasSubstr("\"destination_port\":22,"));

  logs.Stop();
  EXPECT_EQ(logs.Count("unable to find enduser tunnel config for source address 100.64.0.77"), 1u);
  // The range is checked before the device is looked up, so the host's own traffic causes no
  // warning about an unknown device.
  EXPECT_EQ(logs.Count("192.168.1.4"), 0u);
}

TEST(ServiceTunnelAccessLog, FileRotatesAtStartKeepingTheOldOne) {
  std::string root = ::testing::TempDir() + "st_access_log_XXXXXX";
  // mkdtemp writes the name it picks over the X's, so root then holds the real directory. The logs
  // directory below it does not exist yet, which leaves the logger to create it.
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const auto dir = std::filesystem::path(root) / "logs";
  struct Cleanup {
    std::filesystem::path root;
    ~Cleanup() {
      std::error_code ec;
      // The overload with an error_code reports failure without throwing, which suits a
      // destructor.
      std::filesystem::remove_all(root, ec);
    }
  } cleanup{root};
  const auto path = (dir / "service_tunnel_accesses.log").string();
  {
    // The scope lets go of the first file before the same path is opened again, as across a
    // restart.
    auto first = NewServiceTunnelFileLogger(path, true, 50, 10);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->Write("old\n"));
  }
  auto second = NewServiceTunnelFileLogger(path, true, 50, 10);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->Write("new\n"));
  std::vector<std::string> contents;
  // Every file is read, so the name of the rotated one need not be known. Had the second start
  // appended to the old file, its content would be "old" and "new" together and neither exact
  // match would hold.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path());
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_THAT(contents, ::testing::Contains("old\n"));
  EXPECT_THAT(contents, ::testing::Contains("new\n"));
}

TEST(ServiceTunnelAccessLog, WithoutConnectionTheAddressIsStillTaken) {
  boost::asio::io_context io;
  base::ManualClock clock;
  base::Queue<std::string> at_ip{0};
  base::Queue<bool> quit{1};
  ServiceTunnelLoggerOptions o;
  // Writer, range and directory stay unset: without a subscription no event gets far enough to use
  // them.
  o.access_tier_ip = &at_ip;
  o.quit = &quit;
  o.dial = [](boost::asio::any_io_executor) {
    return base::Result<std::shared_ptr<netfilter::ConntrackSubscription>>(
        base::Fail("operation not permitted"));
  };
  o.clock = &clock;
  auto logger = NewServiceTunnelLogger(io.get_executor(), o);
  bool sent = false;
  base::Spawn(io.get_executor(), "address",
              [&]() -> base::Task<void> { sent = co_await at_ip.Send("100.64.0.1"); });
  // As at_ip has no capacity, sent can turn true only if the logger reads the address in spite of
  // the failed dial.
  ASSERT_TRUE(base::testing::RunSimulated(io, clock, [&] { return sent; }));
  // Having taken an address does not end the logger; it goes on waiting until quit is closed.
  EXPECT_FALSE(ServiceTunnelLoggerEnded(*logger));
  quit.Close();
  ASSERT_TRUE(
      base::testing::RunSimulated(io, clock, [&] { return ServiceTunnelLoggerEnded(*logger); }));
}

}  // namespace
}  // namespace tollgate::tunnelpolicy::access_log_test
