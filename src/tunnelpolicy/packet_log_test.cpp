/*
 * Builds IPv4 and IPv6 packet heads byte by byte, checks what DecodeNFLOGPacket and DemagicIP make
 * of them, then feeds such heads to NFLogger and inspects the lines written and the events queued.
 * The byte builders let a header claim a length that its bytes do not back, which is how the
 * malformed cases arise. Bed joins a logger to an in-memory writer, one known device and an event
 * queue: samples go in one at a time, and lines reach the writer only at a flush. FakeReader keeps
 * the hooks the logger registers, so a test can play the kernel's side by calling them.
 */
#include "tunnelpolicy/packet_log.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>
#include <vector>

#include "support/log_capture.h"

namespace tollgate::tunnelpolicy::packet_log_test {
namespace {

using boost::asio::ip::make_address;
using Bytes = std::vector<uint8_t>;

// Stores v in network byte order: 443 is 0x01bb, so b[at] becomes 0x01 and b[at + 1] becomes 0xbb.
// Indexing is unchecked, so b must already hold at + 2 bytes.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// `words` is the header length the packet claims, in 4-byte units. The buffer never goes below 20
// bytes, so words = 4 yields a complete header that claims 16, and a refusal then comes from the
// claim and not from missing bytes.
Bytes tcp(uint16_t dport, uint8_t words = 5) {
  Bytes h(size_t{words} * 4 < 20 ? 20 : size_t{words} * 4);
  put16(h, 0, 40000);
  put16(h, 2, dport);
  // The data offset is the upper half of byte 12: 8 words become 0x80, a 32-byte header.
  h[12] = static_cast<uint8_t>(words << 4);
  return h;
}

// The UDP length field stays zero, so the lengths the tests expect can only come from the IP
// header.
Bytes udp(uint16_t dport) {
  Bytes h(8);
  put16(h, 0, 40000);
  put16(h, 2, dport);
  return h;
}

// An IPv4 head: `total` is what the header claims, `l4` the transport bytes copied after it.
Bytes v4(uint8_t proto, uint16_t total, const Bytes& l4, const std::string& dst = "10.0.0.9",
         uint8_t ihl_words = 5) {
  // At least 20 bytes even for a smaller ihl_words, because the addresses are copied to offsets 12
  // to 19 below.
  Bytes b(size_t{ihl_words} * 4 < 20 ? 20 : size_t{ihl_words} * 4);
  b[0] = static_cast<uint8_t>(0x40 | ihl_words);
  put16(b, 2, total);
  b[9] = proto;
  auto s = make_address("100.64.0.5").to_v4().to_bytes();
  auto d = make_address(dst).to_v4().to_bytes();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

// Unlike the IPv4 total, payload_length leaves out the fixed 40-byte header: 1032 with a 32-byte
// TCP header means 1000 bytes of data.
Bytes v6(uint8_t next, uint16_t payload_length, const Bytes& l4) {
  Bytes b(40);
  b[0] = 0x60;
  put16(b, 4, payload_length);
  b[6] = next;
  auto s = make_address("fd00::5").to_v6().to_bytes();
  auto d = make_address("fd00:1::9").to_v6().to_bytes();
  std::copy(s.begin(), s.end(), b.begin() + 8);
  std::copy(d.begin(), d.end(), b.begin() + 24);
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

// Callers often pass a temporary packet and read the result after it is gone, so the decoded
// fields must not point into b.
base::Result<DerivedNFLOGPacket> decode(const Bytes& b, std::string_view prefix = "p7:A",
                                        uint32_t mark = 0) {
  return DecodeNFLOGPacket(std::span<const uint8_t>(b), prefix, "tier-a", mark, 42);
}

TEST(PacketSampleDecoder, Headers) {
  // 60 bytes of IP header and 60 of TCP header make 120. The claimed total of 1200 less those 120
  // gives the 1080 expected below.
  Bytes opts_tcp = v4(6, 1200, tcp(22, 15), "10.0.0.9", 15);
  ASSERT_EQ(opts_tcp.size(), 120u);  // the longest heads the kernel copies whole
  Bytes longer = v4(6, 1052, tcp(443, 8));
  longer.resize(200, 0xee);  // beyond the copy range: never looked at
  struct Case {
    const char* name;
    Bytes packet;
    const char* version;
    const char* destination;
    const char* port;
    // For TCP and UDP this is what remains after both headers: 1052 - 20 - 32 = 1000, and 128 - 20
    // - 8 = 100. For other protocols only the IP header is taken off, so ICMP with a total of 84
    // gives 64.
    int64_t length;
    const char* protocol;
  } cases[] = {
      {"tcp with options", v4(6, 1052, tcp(443, 8)), "IPv4", "10.0.0.9", "443(https)", 1000, "tcp"},
      {"udp", v4(17, 128, udp(53)), "IPv4", "10.0.0.9", "53(domain)", 100, "udp"},
      {"unnamed port", v4(17, 28, udp(40001)), "IPv4", "10.0.0.9", "40001", 0, "udp"},
      {"icmp", v4(1, 84, Bytes(8)), "IPv4", "10.0.0.9", "(none)", 64, "icmp"},
      {"unnamed protocol", v4(4, 60, {}), "IPv4", "10.0.0.9", "(none)", 40, "4"},
      {"longest headers", opts_tcp, "IPv4", "10.0.0.9", "22(ssh)", 1080, "tcp"},
      {"more than copied", longer, "IPv4", "10.0.0.9", "443(https)", 1000, "tcp"},
      {"ipv6 tcp", v6(6, 1032, tcp(80, 8)), "IPv6", "fd00:1::9", "80(http)", 1000, "tcp"},
      {"ipv6 udp", v6(17, 20, udp(53)), "IPv6", "fd00:1::9", "53(domain)", 12, "udp"},
      {"ipv6 icmp", v6(58, 64, Bytes(8)), "IPv6", "fd00:1::9", "(none)", 64, "ipv6-icmp"},
      // Extension headers are not followed.
      {"ipv6 hop-by-hop", v6(0, 64, Bytes(8)), "IPv6", "fd00:1::9", "(none)", 64, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decode(c.packet);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Version, c.version);
    // One side is made a std::string so that the text is compared; two plain char pointers would
    // compare addresses.
    EXPECT_EQ(s->Source, c.version == std::string("IPv4") ? "100.64.0.5" : "fd00::5");
    EXPECT_EQ(s->Destination, c.destination);
    EXPECT_EQ(s->DestinationPort, c.port);
    EXPECT_EQ(s->Length, c.length);
    EXPECT_EQ(s->Protocol, c.protocol);
    EXPECT_EQ(s->AccessTierName, "tier-a");
    EXPECT_EQ(s->Timestamp, 42);
  }
}

// The decision letter follows the last colon, so a policy ID may itself contain colons. An unknown
// letter gives an empty decision and an empty ID is accepted; neither is an error.
TEST(PacketSampleDecoder, Prefixes) {
  struct Case {
    std::string prefix;
    const char* policy;
    const char* decision;
  } cases[] = {{"p7:A", "p7", "ACCEPT"},
               {"p7:R", "p7", "REJECT"},
               {"p7:X", "p7", ""},
               {":A", "", "ACCEPT"},
               {"policy-with:colons:R", "policy-with:colons", "REJECT"}};
  for (const auto& c : cases) {
    auto s = decode(v4(17, 28, udp(53)), c.prefix);
    ASSERT_TRUE(s) << c.prefix;
    EXPECT_EQ(s->PolicyID, c.policy) << c.prefix;
    EXPECT_EQ(s->PolicyDecision, c.decision) << c.prefix;
  }
}

// Every malformed head is refused; none gives a negative or wrapped length.
TEST(PacketSampleDecoder, MalformedHeadsAreRefused) {
  // The total of 100 would cover 20 + 60 header bytes, so only a check against the bytes really
  // copied can refuse this one.
  Bytes tcp_past = v4(6, 100, tcp(443, 5));
  tcp_past[20 + 12] = 0xf0;  // a 60-byte header in 20 copied bytes
  // Several rows make the length subtraction go below zero: a total of 40 with 20 + 32 header
  // bytes would leave -12, and 24 with 20 + 8 would leave -4. Rows with an empty `error` pin the
  // refusal but not its wording.
  struct Case {
    const char* name;
    Bytes packet;
    std::string prefix;
    std::string error;  // empty: any text
  } cases[] = {
      {"version 5", Bytes{0x50, 0, 0, 0}, "p7:A",
       "first 4 bits of data don't match a known IP version"},
      {"empty payload", Bytes{}, "p7:A", "no packet data or packet malformed"},
      {"short prefix", v4(17, 28, udp(53)), "A", "no packet data or packet malformed"},
      {"empty prefix", v4(17, 28, udp(53)), "", "no packet data or packet malformed"},
      {"ipv4 under 20 bytes", Bytes{0x45, 0, 0, 20, 0, 0}, "p7:A", ""},
      {"ihl under 5 words",
       [] {
         Bytes b = v4(17, 28, udp(53));
         b[0] = 0x44;
         return b;
       }(),
       "p7:A", ""},
      {"ihl past the copied bytes",
       [] {
         Bytes b = v4(17, 28, udp(53));
         b[0] = 0x4f;  // 60 bytes claimed, 28 copied
         return b;
       }(),
       "p7:A", ""},
      {"total length under the ip header", v4(1, 12, Bytes(8)), "p7:A", ""},
      {"total length under the tcp header", v4(6, 40, tcp(443, 8)), "p7:A", ""},
      {"total length under the udp header", v4(17, 24, udp(53)), "p7:A", ""},
      {"tcp cut short", v4(6, 60, Bytes(10)), "p7:A", ""},
      {"tcp data offset under 5", v4(6, 60, tcp(443, 4)), "p7:A", ""},
      {"tcp data offset past the copied bytes", tcp_past, "p7:A", ""},
      {"udp cut short", v4(17, 28, Bytes(4)), "p7:A", ""},
      {"ipv6 under 40 bytes", Bytes(39, 0x60), "p7:A", ""},
      {"ipv6 payload under the tcp header", v6(6, 10, tcp(443, 5)), "p7:A", ""},
      {"ipv6 payload under the udp header", v6(17, 4, udp(53)), "p7:A", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decode(c.packet, c.prefix);
    // The streamed length is evaluated only when the assertion fails, which is exactly when s
    // holds a value.
    ASSERT_FALSE(s) << "length " << s->Length;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // An absent payload must give the same message as an empty one.
  EXPECT_EQ(DecodeNFLOGPacket(std::nullopt, "p7:A", "t", 0, 0).error().message(),
            "no packet data or packet malformed");
}

// A first octet of 12 or 0 turns into 10. With 13 in front, a second octet of 16 to 31 gives 172
// and 168 gives 192; the rows with 15 and 32 sit just outside that range and stay as they are. An
// IPv4-mapped IPv6 address comes out as plain IPv4.
TEST(PacketSampleDecoder, DemagicIP) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"12.5.6.7", "10.5.6.7"},        {"0.1.2.3", "10.1.2.3"},    {"13.16.0.9", "172.16.0.9"},
      {"13.31.255.1", "172.31.255.1"}, {"13.15.0.9", "13.15.0.9"}, {"13.32.0.9", "13.32.0.9"},
      {"13.168.1.1", "192.168.1.1"},   {"13.40.1.1", "13.40.1.1"}, {"::ffff:12.5.6.7", "10.5.6.7"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DemagicIP(make_address(c.in)).to_string(), c.out) << c.in;
  }
}

// The mark has to equal kConnectorMark as a whole. One extra bit leaves the destination alone, so
// a bit test in the decoder would fail here.
TEST(PacketSampleDecoder, OnlyConnectorMarkRestoresTheDestination) {
  struct Case {
    uint32_t mark;
    const char* destination;
  } cases[] = {{kConnectorMark, "10.5.6.7"},
               {0, "12.5.6.7"},
               {kConnectorMark | 1, "12.5.6.7"},
               {0x20000000, "12.5.6.7"}};
  for (const auto& c : cases) {
    auto s = decode(v4(17, 28, udp(53), "12.5.6.7"), "p7:A", c.mark);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Destination, c.destination) << std::hex << c.mark;
  }
  // The IPv6 destination is never rewritten.
  EXPECT_EQ(decode(v6(17, 8, udp(53)), "p7:A", kConnectorMark)->Destination, "fd00:1::9");
}

// Keeps each Write call as its own element, so tests can tell the number of writes from the number
// of lines inside them.
class Lines : public base::ByteWriter {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    writes.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> writes;
};

// The options hold pointers to `devices` and `events`, and the evaluate callback captures `this`,
// so a Bed must stay where it was built and outlive its logger's use.
struct Bed {
  explicit Bed(size_t queue = 10) : events(queue) {
    auto d = std::make_shared<model::EnduserDeviceTunnelConfigInfo>();
    d->ID = "d1";
    d->Email = "ann@example.com";
    d->SerialNumber = "SN-1";
    d->TunnelIPAddress = "100.64.0.5";
    d->ServiceTunnelID = "st-1";
    // The largest possible time, so the device does not expire whatever the clock says.
    d->ExpirationTime = std::numeric_limits<int64_t>::max();
    EXPECT_TRUE(devices.Insert(d));
    PacketLoggerOptions o;
    o.writer = writer;
    o.access_tier_name = "tier-a";
    o.devices = &devices;
    // Reads `evaluation` at each call, so a test can make later samples fail by assigning it. The
    // destination address and port are left unset here, which shows that the logger takes them
    // from the packet.
    o.evaluate = [this](const model::EnduserDeviceTunnelConfigInfo* c) {
      Evaluation e;
      e.status = evaluation;
      e.authorized = true;
      e.record.SourceData.IPAddr = c->TunnelIPAddress;
      e.record.DestData.ServiceID = c->ServiceTunnelID;
      return e;
    };
    o.events = &events;
    o.now_ns = [] { return int64_t{7}; };
    logger = std::make_shared<NFLogger>(o);
  }
  // The packet only borrows the prefix and the bytes, and callers pass temporaries, so the logger
  // must have taken what it needs before this returns. The mark is not set, so destinations stay
  // unrewritten.
  void Sample(const Bytes& packet, std::string_view prefix = "p7:A") {
    netfilter::NflogPacket p;
    p.prefix = prefix;
    p.payload = std::span<const uint8_t>(packet);
    logger->logNFLOGMessage(p);
  }

  // Members are destroyed in reverse order, so `logger` comes last: it goes first, while the
  // directory and the queue it points to still exist.
  DeviceDirectory devices;
  std::shared_ptr<Lines> writer = std::make_shared<Lines>();
  ServiceTunnelEventQueue events;
  base::Status evaluation;
  std::shared_ptr<NFLogger> logger;
};

TEST(PacketSampleLog, AcceptedAndRefusedSamplesGiveLineAndEvent) {
  Bed bed;
  bed.Sample(v4(6, 1052, tcp(443, 8)), "p7:A");
  // The evaluation says authorized, yet the unknown letter X makes the event "unauthorized". Its
  // length is 28 - 20 - 8 = 0.
  bed.Sample(v4(17, 28, udp(40001)), "p7:X");
  EXPECT_TRUE(bed.writer->writes.empty());  // written once the socket is drained
  bed.logger->Flush();
  ASSERT_EQ(bed.writer->writes.size(), 1u);
  EXPECT_EQ(bed.writer->writes[0],
            "{\"timestamp\":7,\"policy_id\":\"p7\",\"policy_decision\":\"ACCEPT\","
            "\"ip_version\":\"IPv4\",\"wg_source_ip\":\"100.64.0.5\","
            "\"destination_ip\":\"10.0.0.9\",\"destination_port\":\"443(https)\","
            "\"length\":1000,\"protocol\":\"tcp\",\"email\":\"ann@example.com\","
            "\"device_serial_number\":\"SN-1\",\"service_tunnel_id\":\"st-1\","
            "\"access_tier_name\":\"tier-a\"}\n"
            "{\"timestamp\":7,\"policy_id\":\"p7\",\"policy_decision\":\"\","
            "\"ip_version\":\"IPv4\",\"wg_source_ip\":\"100.64.0.5\","
            "\"destination_ip\":\"10.0.0.9\",\"destination_port\":\"40001\","
            "\"length\":0,\"protocol\":\"udp\",\"email\":\"ann@example.com\","
            "\"device_serial_number\":\"SN-1\",\"service_tunnel_id\":\"st-1\","
            "\"access_tier_name\":\"tier-a\"}\n");
  auto accepted = bed.events.TryReceive();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->action, "authorized");
  EXPECT_EQ(accepted->record.DestData.IPAddr, "10.0.0.9");
  EXPECT_EQ(accepted->record.DestData.Port, "443(https)");
  EXPECT_EQ(accepted->record.DestData.ServiceID, "st-1");
  EXPECT_EQ(accepted->record.RequestData.Protocol, "tcp");
  EXPECT_EQ(accepted->record.AuthMessage, "");
  auto refused = bed.events.TryReceive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->action, "unauthorized");
  EXPECT_EQ(refused->record.AuthMessage, "Blocked by L4 policy");
  EXPECT_EQ(refused->record.DestData.Port, "40001");
  bed.logger->Flush();
  EXPECT_EQ(bed.writer->writes.size(), 1u);  // nothing new, no empty write
}

// Every cause of a drop gets its own log message, and a dropped sample must leave the line and the
// event out together.
TEST(PacketSampleLog, DroppedSamplesLeaveNeitherLineNorEvent) {
  testsupport::LogCapture logs;
  {
    Bed bed(1);
    ASSERT_TRUE(bed.events.TrySend({}));  // the queue is full
    bed.Sample(v4(17, 28, udp(53)));
    bed.logger->Flush();
    // The line depends on the event: when the queue cannot take the event, no line is written
    // either.
    EXPECT_TRUE(bed.writer->writes.empty());
    EXPECT_EQ(bed.events.size(), 1u);
  }
  Bed bed;
  Bytes stranger = v4(17, 28, udp(53));
  stranger[15] = 77;  // 100.64.0.77: no device has it
  bed.Sample(stranger);
  // Four bytes are enough here, since the version in the first half byte is examined before any
  // header length.
  bed.Sample(Bytes{0x50, 1, 2, 3});
  bed.Sample(v4(17, 28, udp(53)), "");
  bed.Sample({}, "p7:A");
  // Set last, so the earlier samples are dropped for their own reasons and this failure is logged
  // once.
  bed.evaluation = base::Fail("service tunnel st-1 is not active");
  bed.Sample(v4(17, 28, udp(53)));
  bed.logger->Flush();
  EXPECT_TRUE(bed.writer->writes.empty());
  EXPECT_EQ(bed.events.size(), 0u);
  logs.Stop();
  EXPECT_EQ(logs.Count("nflog: service tunnel event channel is full, skipping block event.",
                       base::log::Level::kWarning),
            1u);
  EXPECT_EQ(logs.Count("no eudtc for source ip (100.64.0.77), skipping"), 1u);
  EXPECT_EQ(logs.Count("nflog: first 4 bits of data don't match a known IP version",
                       base::log::Level::kError),
            1u);
  EXPECT_EQ(logs.Count("nflog: packet prefix or payload is empty"), 2u);
  EXPECT_EQ(logs.Count("service tunnel st-1 is not active", base::log::Level::kWarning), 1u);
}

class FakeReader : public netfilter::NflogReader {
 public:
  // The hooks are kept even when `listen` is a failure, and they stay callable after the logger is
  // gone.
  base::Status Listen(PacketHook p, ErrorHook e, DrainedHook d) override {
    packet = std::move(p);
    error = std::move(e);
    drained = std::move(d);
    return listen;
  }
  void Close() override { closed = true; }
  PacketHook packet;
  ErrorHook error;
  DrainedHook drained;
  base::Status listen;
  bool closed = false;
};

TEST(PacketSampleLog, RunReadsGroup100AndLogsWhatKeepsItFromStarting) {
  testsupport::LogCapture logs;
  boost::asio::io_context io;
  auto reader = std::make_shared<FakeReader>();
  {
    Bed bed;
    PacketLoggerOptions o;
    o.writer = bed.writer;
    o.devices = &bed.devices;
    o.evaluate = [](const model::EnduserDeviceTunnelConfigInfo*) { return Evaluation{}; };
    o.events = &bed.events;
    uint16_t group = 0;
    uint32_t range = 0;
    // The io_context is never run, so `group` and `range` are filled in only if Run dials before
    // it returns.
    o.dial = [&](boost::asio::any_io_executor, uint16_t g,
                 uint32_t r) -> base::Result<std::shared_ptr<netfilter::NflogReader>> {
      group = g;
      range = r;
      return reader;
    };
    auto logger = std::make_shared<NFLogger>(o);
    logger->Run(io.get_executor());
    EXPECT_EQ(group, 100);
    // 120 is 60 + 60, the longest IPv4 and TCP headers, so the transport header is copied whole
    // even with full options.
    EXPECT_EQ(range, 120u);
    Bytes b = v4(17, 28, udp(53));
    netfilter::NflogPacket p{"p7:A", std::span<const uint8_t>(b), 0};
    reader->packet(p);
    reader->packet(p);
    reader->drained();
    ASSERT_EQ(bed.writer->writes.size(), 1u);  // one write per drained run
    EXPECT_EQ(std::count(bed.writer->writes[0].begin(), bed.writer->writes[0].end(), '\n'), 2);
    reader->error(base::Error("netlink receive: No buffer space available"));
    // The test still holds the reader and thus its hooks. If a hook owned the logger, this reset
    // would not destroy it and the reader would stay open.
    logger.reset();
    EXPECT_TRUE(reader->closed);
    reader->packet(p);  // a reader that outlives its logger hands packets to no one
    reader->drained();
  }
  PacketLoggerOptions failing;
  failing.dial = [](boost::asio::any_io_executor, uint16_t,
                    uint32_t) -> base::Result<std::shared_ptr<netfilter::NflogReader>> {
    return base::Fail("netlink: Device or resource busy");
  };
  // Only `dial` is set: a failed dial must be logged without touching the writer, the devices or
  // the queue.
  std::make_shared<NFLogger>(failing)->Run(io.get_executor());
  auto refusing = std::make_shared<FakeReader>();
  refusing->listen = base::Fail("already listening");
  PacketLoggerOptions refused;
  refused.dial = [&](boost::asio::any_io_executor, uint16_t,
                     uint32_t) -> base::Result<std::shared_ptr<netfilter::NflogReader>> {
    return refusing;
  };
  std::make_shared<NFLogger>(refused)->Run(io.get_executor());
  // The temporary logger is already destroyed here, so this holds whether Run or the destructor
  // closed the reader.
  EXPECT_TRUE(refusing->closed);
  logs.Stop();
  EXPECT_EQ(
      logs.Count("nflog: netlink receive: No buffer space available", base::log::Level::kError),
      1u);
  EXPECT_EQ(logs.Count("nflog: netlink: Device or resource busy", base::log::Level::kError), 1u);
  EXPECT_EQ(logs.Count("nflog: already listening", base::log::Level::kError), 1u);
}

}  // namespace
}  // namespace tollgate::tunnelpolicy::packet_log_test
