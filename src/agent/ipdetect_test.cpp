/*
 * Feeds hand-built netlink datagrams through ParseNetlinkMessages and HandleNetlinkMessages, then
 * checks the messages, the signals and the logged lines. No socket is opened: Datagram packs the
 * bytes and Queues owns the queues that the handler signals. Nothing receives from those queues,
 * so their sizes show which signals were sent.
 */
#include "agent/ipdetect.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "support/log_capture.h"

namespace tollgate::agent {
namespace {

using testsupport::LogCapture;

// Netlink messages of the given types, each with a small payload, packed as one datagram.
std::vector<uint8_t> Datagram(std::initializer_list<uint16_t> types) {
  std::vector<uint8_t> out;
  for (uint16_t t : types) {
    nlmsghdr h{};
    // The length covers header and payload but not padding: 16 + 5 = 21 bytes, while the buffer
    // grows by the aligned 24 so that the next header starts on a 4-byte boundary.
    h.nlmsg_len = NLMSG_LENGTH(5);
    h.nlmsg_type = t;
    size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
    std::memcpy(out.data() + at, &h, sizeof h);
    std::memset(out.data() + at + NLMSG_HDRLEN, 0xab, 5);
  }
  return out;
}

struct Queues {
  base::Queue<bool> topo_added{1}, topo_removed{1}, proxy_added{1}, proxy_removed{1};
  AddressChangeQueues Refs() { return {topo_added, topo_removed, proxy_added, proxy_removed}; }
  std::vector<size_t> Sizes() const {
    return {topo_added.size(), topo_removed.size(), proxy_added.size(), proxy_removed.size()};
  }
};

TEST(IPDetectTest, DatagramsSplitIntoMessages) {
  auto dg = Datagram({RTM_NEWLINK, RTM_NEWADDR});
  auto msgs = ParseNetlinkMessages(dg);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].header.nlmsg_type, RTM_NEWADDR);
  EXPECT_EQ((*msgs)[1].data, std::vector<uint8_t>(5, 0xab));

  // Two messages take 48 bytes and the second, starting at 24, ends at 45. Cutting to 44 removes
  // its last payload byte; cutting only 3 would take nothing but padding.
  dg.resize(dg.size() - 4);  // the last message is cut
  EXPECT_FALSE(ParseNetlinkMessages(dg));
}

TEST(IPDetectTest, MessageKindsSignalTheirQueues) {
  struct Case {
    uint16_t type;
    std::vector<size_t> sizes;
    std::vector<std::string> lines;
  };
  for (const Case& tc : {
           Case{RTM_NEWLINK,
                {1, 0, 1, 0},
                {"INFO New IP Link for topology is added", "INFO New IP Link for proxy is added"}},
           Case{RTM_NEWADDR,
                {1, 0, 1, 0},
                {"INFO New IP addrress for topology is added",
                 "INFO New IP address for proxy is added"}},
           Case{RTM_DELADDR,
                {0, 1, 0, 1},
                {"INFO Deleted IP Address for topoloy is detected",
                 "INFO Deleted IP Addrress for proxy is detected"}},
           Case{RTM_DELLINK,
                {0, 1, 0, 1},
                {"INFO Deleted IP Link for topology is detected",
                 "INFO Deleted IP Link for proxy is detected"}},
           Case{RTM_NEWROUTE, {0, 0, 0, 0}, {"WARN IPDetect method comes an error"}},
       }) {
    // Fresh queues for each case: a signal left from the case before would fill a queue of
    // capacity 1 and hide the next one.
    Queues q;
    auto refs = q.Refs();
    LogCapture logs;
    HandleNetlinkMessages(*ParseNetlinkMessages(Datagram({tc.type})), refs);
    EXPECT_EQ(q.Sizes(), tc.sizes) << tc.type;
    EXPECT_EQ(logs.Lines(), tc.lines);
  }
}

TEST(IPDetectTest, BurstsCoalesceIntoOnePendingSignal) {
  Queues q;
  auto refs = q.Refs();
  LogCapture logs;
  for (int i = 0; i < 10; ++i) {
    HandleNetlinkMessages(*ParseNetlinkMessages(Datagram({RTM_NEWADDR})), refs);
  }
  // The first message fills both added queues; the other nine find them full and are dropped
  // without waiting.
  EXPECT_EQ(q.Sizes(), (std::vector<size_t>{1, 0, 1, 0}));
  EXPECT_EQ(logs.Lines().size(), 2u);  // only the queued signals are logged
}

}  // namespace
}  // namespace tollgate::agent
