/*
 * Runs the tunnel access event handler in simulated time and checks which security events come
 * out, in what order and when. The TunnelAccessEvents tests build a Bed, which starts the handler
 * as a task between two in-memory queues and gives it a fake peer list and fake rate limits. A
 * test pushes events, lets time pass, then drains the output; pushed events are not handled until
 * Pass is called, even if with zero seconds. Two clocks are involved: Pass moves the one behind
 * the batching window, while the wall time that dates events and expires repeat keys stands still
 * until a test changes limits.now.
 */
#include "tunnelpolicy/access_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "base/clock_testing.h"
#include "base/json.h"
#include "base/task.h"
#include "support/log_capture.h"

namespace tollgate::tunnelpolicy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::LogCapture;

// A peer list set by the test. open_fails and absent separate the two ways a device can be
// unreadable, which the handler reports with different log lines.
class FakeWg : public WgPeerReader {
 public:
  base::Status Open() override {
    if (open_fails) return base::Fail("no control socket");
    return {};
  }
  base::Result<std::vector<WgPeerView>> Peers(const std::string& device) override {
    // Counted before the checks, so a read that fails counts too.
    ++reads;
    if (device != "wg0" || absent) return base::Fail("no such device");
    return peers;
  }
  bool open_fails = false;
  bool absent = false;
  int reads = 0;
  std::vector<WgPeerView> peers;
};

// Keys as the proxy makes them in spirit: action and source are enough to tell events apart here.
class FakeLimits : public model::AccessEventLimits {
 public:
  bool KeyLimiting() const override { return key_limiting; }
  std::string AccessEventKey(const std::string& action, const std::string& extra,
                             const model::ServiceAccessInfo& r) const override {
    return action + "," + r.SourceData.IPAddr + "," + extra;
  }
  // A key never recorded counts as expired, so a first event passes. The comparison is strict: a
  // key recorded until a given instant still holds at that instant and lapses just after it.
  bool accessEventExpired(const std::string& key) const override {
    auto it = keys.find(key);
    return it == keys.end() || it->second < now;
  }
  void accessEventRecord(const std::string& key,
                         std::chrono::system_clock::time_point expiry) override {
    keys[key] = expiry;
  }
  bool consumeAccessEventsCredit() override {
    if (credits == 0) return false;
    --credits;
    return true;
  }
  bool key_limiting = false;
  // Plenty by default, so that credits matter only in a test that lowers them.
  int credits = 1'000'000;
  std::chrono::system_clock::time_point now{std::chrono::hours(1000)};
  std::map<std::string, std::chrono::system_clock::time_point> keys;
};

WgPeerView Peer(std::string key, std::string endpoint, std::vector<std::string> allowed) {
  return {std::move(key), std::move(endpoint), std::move(allowed)};
}

ServiceTunnelEvent Event(const std::string& ip, const std::string& action = "authorized") {
  ServiceTunnelEvent e;
  e.record.SourceData.IPAddr = ip;
  e.record.DestData.ServiceID = "st-1";
  e.record.DestData.ServiceName = "tunnel one";
  e.action = action;
  return e;
}

// Members are declared in the order they depend on each other: options() runs while events is
// being built and already uses clock. The handler task refers to events, in and done, so all three
// must outlive it.
struct Bed {
  Bed() : events(wg, limits, out, options()) {
    base::Spawn(io.get_executor(), "tunnel events", run(events, in, done));
  }
  // Closing the input is what ends the handler. Running until done is set keeps the task from
  // touching members that are already destroyed.
  ~Bed() {
    in.Close();
    base::testing::RunSimulated(io, clock, [&] { return done; });
  }
  // Window and batch size keep their defaults, which the tests below take to be 60s and 100
  // events. held_limit lies above one batch, so that repeated attempts and dropping show up
  // separately.
  TunnelEventOptions options() {
    TunnelEventOptions o;
    o.clock = &clock;
    o.wall = [this] { return limits.now; };
    o.held_limit = 150;
    return o;
  }
  static base::Task<void> run(TunnelAccessEvents& e, ServiceTunnelEventQueue& q, bool& done) {
    co_await e.serviceTunnelEventHandler(q);
    done = true;
  }
  // ASSERT_TRUE needs a function that returns void, hence no result here. A full input queue fails
  // the test instead of losing the event silently.
  void Push(ServiceTunnelEvent e) { ASSERT_TRUE(in.TrySend(std::move(e))); }
  // Lets `d` of hand-held time pass, everything due by then done.
  void Pass(std::chrono::steady_clock::duration d) {
    base::testing::RunSimulatedFor(io, clock, d);
    base::testing::RunSimulatedFor(io, clock, 0s);
  }
  // The sources of what went out, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> got;
    // Receiving empties the queue, so each call reports just what was sent since the last one.
    while (auto ev = out.TryReceive()) {
      model::ServiceAccessInfo r;
      EXPECT_TRUE(base::json::Unmarshal((*ev)->EventJSON, r));
      got.push_back((*ev)->EventAction.substr(0, 1) + " " + r.SourceData.IPAddr);
    }
    return got;
  }

  boost::asio::io_context io;
  base::ManualClock clock;
  FakeWg wg;
  FakeLimits limits;
  model::SecurityEventQueue out{10000};
  ServiceTunnelEventQueue in{kServiceTunnelEventCapacity};
  TunnelAccessEvents events;
  bool done = false;
};

TEST(TunnelPeerLookup, Cases) {
  const std::vector<WgPeerView> peers = {
      Peer("none", "", {}),
      Peer("a", "192.0.2.1:51820", {"100.64.0.5/32", "10.9.0.0/24"}),
      Peer("b", "[2001:db8::1]:51820", {"100.64.0.6/32"}),
      Peer("c", "", {"100.64.0.0/24"}),
  };
  struct Case {
    std::string address;
    std::string want;  // public key, or the error
  } cases[] = {
      {"100.64.0.5", "a"},
      {"100.64.0.6", "b"},
      {"100.64.0.7", "c"},         // a wider first network still counts
      {"10.9.0.1", "peer not found"},  // a later network of a peer is not looked at
      {"100.65.0.1", "peer not found"},
      {"not-an-ip", "invalid tunnel ip: not-an-ip"},
  };
  for (const auto& c : cases) {
    auto got = WireGuardPeerInfo(peers, c.address);
    // One string holds either outcome, so a lookup that should fail but finds a peer shows the key
    // it found.
    EXPECT_EQ(got ? got->public_key : got.error().message(), c.want) << c.address;
  }
  // An endpoint is what marks a peer as connected. Both checks also need the action to be
  // authorized, so neither holds for the refusals below.
  const auto with = Peer("a", "192.0.2.1:51820", {"100.64.0.5/32"});
  const auto without = Peer("a", "", {"100.64.0.5/32"});
  EXPECT_TRUE(peerConnected("authorized", with));
  EXPECT_FALSE(peerConnected("unauthorized", with));
  EXPECT_TRUE(peerDisconnected("authorized", without));
  EXPECT_FALSE(peerDisconnected("unauthorized", without));
}

TEST(TunnelAccessEvents, FullBatchFlushesAtOnceAndAStragglerWithinTheWindowOfTheOldest) {
  Bed bed;
  bed.wg.peers = {Peer("a", "192.0.2.1:40000", {"100.64.0.0/16"})};
  // A hundred events fill a batch, which goes out with no time passing and after a single read of
  // the peers for all of them.
  for (int i = 0; i < 100; ++i) bed.Push(Event("100.64.1." + std::to_string(i % 250)));
  bed.Pass(0s);
  EXPECT_EQ(bed.Sent().size(), 100u);
  EXPECT_EQ(bed.wg.reads, 1);

  // A trickle: the first event waits at most the window, however many follow it.
  bed.Push(Event("100.64.2.1"));
  bed.Pass(50s);
  bed.Push(Event("100.64.2.2"));
  // Now 59s after the first event and 9s after the second, both are still held. One more second
  // completes the first one's 60s and takes the second along after only 10s.
  bed.Pass(9s);
  EXPECT_TRUE(bed.Sent().empty());
  bed.Pass(1s);
  EXPECT_THAT(bed.Sent(), ElementsAre("a 100.64.2.1,192.0.2.1:40000",
                                      "a 100.64.2.2,192.0.2.1:40000"));
  // Nothing waits: no timer is left armed.
  EXPECT_EQ(bed.clock.Armed(), 0u);
}

// At the first flush all three events fail and are kept: two peers have no endpoint and one
// address does not parse. At the second they are tried again before the new ones; the one whose
// peer now has an endpoint goes out, the other two are discarded for good.
TEST(TunnelAccessEvents, PeersWithoutEndpointAreRetriedOnceRetriesGoFirst) {
  LogCapture logs;
  Bed bed;
  bed.wg.peers = {Peer("late", "", {"100.64.0.5/32"}), Peer("never", "", {"100.64.0.6/32"})};
  bed.Push(Event("100.64.0.5"));
  bed.Push(Event("100.64.0.6"));
  bed.Push(Event("bogus"));
  bed.Pass(60s);
  EXPECT_TRUE(bed.Sent().empty());

  // The first device has connected by the next flush; the second never does.
  bed.wg.peers[0].endpoint = "192.0.2.9:1234";
  bed.Push(Event("100.64.0.9", "unauthorized"));
  bed.Push(Event("100.64.0.5"));
  bed.Pass(60s);
  // The first entry is the event held since the first flush, the last is the new one from the same
  // source.
  EXPECT_THAT(bed.Sent(), ElementsAre("a 100.64.0.5,192.0.2.9:1234", "u 100.64.0.9",
                                      "a 100.64.0.5,192.0.2.9:1234"));
  bed.Pass(600s);
  EXPECT_TRUE(bed.Sent().empty());
  EXPECT_EQ(bed.wg.reads, 2);  // nothing left to retry: no more flushes

  logs.Stop();
  // The error is <nil> because the peer was found and only its endpoint was missing; a failed
  // lookup names its error, as in the next check.
  EXPECT_EQ(logs.Count("got error (<nil>) or invalid endpoint addrport for tunnel IP "
                       "(100.64.0.5), queue for retry"),
            1u);
  EXPECT_EQ(logs.Count("got error (invalid tunnel ip: bogus) or invalid endpoint addrport for "
                       "tunnel IP (bogus), queue for retry"),
            1u);
  EXPECT_EQ(logs.Count("processing retry batch, size = 3"), 1u);
  // Once for the peer that never connected and once for the bogus address.
  EXPECT_EQ(logs.Count("discarding access event {ConnectionID: SourceData:{"), 2u);
}

// Refusals go out with the bare tunnel address even where the peer has an endpoint, so neither a
// missing peer nor a missing device holds them back.
TEST(TunnelAccessEvents, RefusalsGoWithoutEndpointWhetherThePeerIsThereOrGone) {
  Bed bed;
  bed.wg.peers = {Peer("here", "192.0.2.1:5000", {"100.64.0.5/32"})};
  bed.Push(Event("100.64.0.5", "unauthorized"));
  bed.Push(Event("100.64.0.77", "unauthorized"));  // already taken off wg0
  bed.Pass(60s);
  EXPECT_THAT(bed.Sent(), ElementsAre("u 100.64.0.5", "u 100.64.0.77"));

  // Nor do they wait for a device that cannot be read.
  bed.wg.absent = true;
  bed.Push(Event("100.64.0.5", "unauthorized"));
  bed.Pass(60s);
  EXPECT_THAT(bed.Sent(), ElementsAre("u 100.64.0.5"));
}

TEST(TunnelAccessEvents, UnreadableDeviceKeepsEventsBoundedOldestDropped) {
  LogCapture logs;
  Bed bed;
  bed.wg.open_fails = true;
  bed.Push(Event("100.64.0.1"));
  bed.Pass(60s);
  bed.wg.open_fails = false;
  bed.wg.absent = true;
  bed.Pass(60s);
  // Past the batch size every new event tries again; past the limit the oldest go.
  for (int i = 2; i <= 200; ++i) bed.Push(Event("100.64.0." + std::to_string(i)));
  // The number held reaches the batch size with event 100, so events 100 to 200 each cause an
  // attempt: 101 failed reads with no time passing.
  bed.Pass(0s);
  EXPECT_EQ(bed.events.Dropped(), 50u);
  EXPECT_TRUE(bed.Sent().empty());

  bed.wg.absent = false;
  bed.wg.peers = {Peer("all", "192.0.2.1:1", {"100.64.0.0/24"})};
  bed.Pass(60s);
  auto sent = bed.Sent();
  ASSERT_EQ(sent.size(), 150u);
  EXPECT_EQ(sent.front(), "a 100.64.0.51,192.0.2.1:1");
  EXPECT_EQ(sent.back(), "a 100.64.0.200,192.0.2.1:1");

  logs.Stop();
  EXPECT_EQ(logs.Count("unable to create wg client: no control socket"), 1u);
  // Once in the window, then with each event past a full batch.
  EXPECT_EQ(logs.Count("unable to get wg device (wg0), skipping this iteration"), 1u + 101u);
  EXPECT_EQ(logs.Count("dropped the oldest (50 dropped so far)"), 1u);
}

TEST(TunnelAccessEvents, RepeatKeyHoldsForAMinuteAndCreditsAreShared) {
  LogCapture logs;
  Bed bed;
  bed.limits.key_limiting = true;
  bed.wg.peers = {Peer("a", "", {"100.64.0.0/24"})};
  bed.Push(Event("100.64.0.5", "unauthorized"));
  // Same action and source as the event before, hence the same key: this one is filtered out.
  bed.Push(Event("100.64.0.5", "unauthorized"));
  bed.Push(Event("100.64.0.6", "unauthorized"));
  bed.Pass(60s);
  EXPECT_THAT(bed.Sent(), ElementsAre("u 100.64.0.5", "u 100.64.0.6"));
  // The key ends in a comma because the extra part is empty. Pass does not move limits.now, so the
  // expiry can be compared exactly.
  EXPECT_EQ(bed.limits.keys.at("unauthorized,100.64.0.5,"), bed.limits.now + 60s);

  // 61s is past the expiry at 60s, so both keys are free again and the single credit decides: the
  // first event takes it, the second finds none.
  bed.limits.now += 61s;
  bed.limits.credits = 1;
  bed.Push(Event("100.64.0.5", "unauthorized"));
  bed.Push(Event("100.64.0.6", "unauthorized"));
  bed.Pass(60s);
  EXPECT_THAT(bed.Sent(), ElementsAre("u 100.64.0.5"));

  logs.Stop();
  EXPECT_EQ(logs.Count("tunnel: filtered out unexpired service tunnel access event: "
                       "unauthorized,100.64.0.5, client 100.64.0.5 ()"),
            1u);
  EXPECT_EQ(logs.Count("tunnel: filtered out service tunnel access event due to no credit: "
                       "{Timestamp:"),
            1u);
}

TEST(TunnelAccessEvents, EventCarriesTheTunnelAndTheRecord) {
  Bed bed;
  bed.limits.key_limiting = false;
  auto e = Event("100.64.0.5", "unauthorized");
  // A direct call, past the queue and the batching, so no time has to pass and no peer is set up.
  bed.events.processServiceTunnelEvent(e);
  auto got = bed.out.TryReceive();
  ASSERT_TRUE(got);
  const auto& ev = **got;
  EXPECT_EQ(ev.EventType, "access");
  EXPECT_EQ(ev.EventAction, "unauthorized");
  EXPECT_EQ(ev.ServiceID, "st-1");
  EXPECT_EQ(ev.ServiceName, "tunnel one");
  // limits.now is 1000 hours, or 3,600,000s, so the stamp is 3,600,000,000,000,000 nanoseconds.
  EXPECT_EQ(ev.Timestamp, std::chrono::duration_cast<std::chrono::nanoseconds>(
                              bed.limits.now.time_since_epoch())
                              .count());
  EXPECT_EQ(ev.EventJSON, base::json::Marshal(e.record));
}

}  // namespace
}  // namespace tollgate::tunnelpolicy
