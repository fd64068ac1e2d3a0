/*
 * Checks protocol naming, the decoding of connection messages and the socket filter that selects
 * them by original source, without needing a live connection-tracking socket. Two builders use the
 * netlink libraries to lay out messages as the kernel would. One feeds the decoder directly; the
 * other sends its messages through a local socket pair with the generated filter attached, so the
 * kernel itself runs the program and the receiving end shows the verdict.
 */
#include "netfilter/conntrack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tollgate::netfilter {
namespace {

// 4, 0 and 255 have no case in the switch and so come back as decimal text.
TEST(ProtoLookupTest, NamesAndNumbers) {
  struct Case {
    uint8_t number;
    const char* name;
  } cases[] = {{1, "icmp"},      {2, "igmp"},       {6, "tcp"},   {17, "udp"},   {33, "dccp"},
               {47, "gre"},      {58, "ipv6-icmp"}, {94, "ipip"}, {115, "l2tp"}, {132, "sctp"},
               {136, "udplite"}, {4, "4"},          {0, "0"},     {255, "255"}};
  // The cast makes a failure print the number; a uint8_t would be streamed as a character.
  for (const auto& tc : cases) EXPECT_EQ(protoLookup(tc.number), tc.name) << int(tc.number);
}

// A kernel-style message about a connection, built with the library.
std::vector<uint8_t> Message(bool created, uint32_t status) {
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
  // These flags alone decide between kNew and kUpdate in the decoder.
  nlh->nlmsg_flags = created ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_INET;
  nfg->version = NFNETLINK_V0;
  nf_conntrack* ct = nfct_new();
  nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
  // Addresses and ports are stored in network byte order, hence inet_addr and htons; the decoder
  // turns only the ports back into host order.
  nfct_set_attr_u32(ct, ATTR_IPV4_SRC, inet_addr("100.64.0.5"));
  nfct_set_attr_u32(ct, ATTR_IPV4_DST, inet_addr("10.1.2.3"));
  nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_UDP);
  nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(40000));
  nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(53));
  nfct_set_attr_u8(ct, ATTR_REPL_L3PROTO, AF_INET);
  nfct_set_attr_u32(ct, ATTR_REPL_IPV4_SRC, inet_addr("10.1.2.3"));
  nfct_set_attr_u32(ct, ATTR_REPL_IPV4_DST, inet_addr("192.168.9.1"));
  nfct_set_attr_u16(ct, ATTR_REPL_PORT_SRC, htons(53));
  nfct_set_attr_u16(ct, ATTR_REPL_PORT_DST, htons(61000));
  nfct_set_attr_u8(ct, ATTR_REPL_L4PROTO, IPPROTO_UDP);
  nfct_set_attr_u32(ct, ATTR_STATUS, status);
  nfct_nlmsg_build(nlh, ct);
  nfct_destroy(ct);
  // Cut to the length in the header, so that the vector's size is the exact message length handed
  // to the decoder.
  buf.resize(nlh->nlmsg_len);
  return buf;
}

TEST(DecodeConntrackMessageTest, ReadsBothTuplesAndTheStatus) {
  auto created = Message(true, 8);
  auto ev = DecodeConntrackMessage(created.data(), created.size());
  ASSERT_TRUE(ev && ev->flow);
  EXPECT_EQ(ev->type, ConntrackEvent::Type::kNew);
  const auto& f = *ev->flow;
  EXPECT_EQ(f.orig.src->to_string(), "100.64.0.5");
  EXPECT_EQ(f.orig.dst->to_string(), "10.1.2.3");
  EXPECT_EQ(f.orig.dst_port, 53);
  EXPECT_EQ(f.orig.proto, 17);
  EXPECT_EQ(f.reply.dst->to_string(), "192.168.9.1");
  EXPECT_EQ(f.reply.dst_port, 61000);
  EXPECT_EQ(f.status, 8u);

  // 10 is 8 + 2: the added bit 1 is kStatusSeenReply, which the 8 above lacks.
  auto updated = Message(false, 10);
  ev = DecodeConntrackMessage(updated.data(), updated.size());
  ASSERT_TRUE(ev && ev->flow);
  EXPECT_EQ(ev->type, ConntrackEvent::Type::kUpdate);
  EXPECT_NE(ev->flow->status & kStatusSeenReply, 0u);
}

TEST(DecodeConntrackMessageTest, RefusesShortAndForeignMessages) {
  auto msg = Message(true, 8);
  // 8 bytes are fewer than a netlink header's 16, so the decoder must give up before it reads any
  // header field.
  EXPECT_FALSE(DecodeConntrackMessage(msg.data(), 8));
  auto* nlh = reinterpret_cast<nlmsghdr*>(msg.data());
  // Only the subsystem in the high byte changes; the message stays whole, so the refusal can come
  // only from the type check.
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK_EXP << 8) | IPCTNL_MSG_CT_NEW;
  EXPECT_FALSE(DecodeConntrackMessage(msg.data(), msg.size()));
}

// A creation event of a TCP connection from `src`, of the family of its address; without a
// source, a message that carries no tuple at all.
std::vector<uint8_t> FlowFrom(const char* src) {
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
  nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  const bool v6 = src != nullptr && std::strchr(src, ':') != nullptr;
  nfg->nfgen_family = v6 ? AF_INET6 : AF_INET;
  nfg->version = NFNETLINK_V0;
  nf_conntrack* ct = nfct_new();
  if (src != nullptr) {
    nfct_set_attr_u8(ct, ATTR_L3PROTO, nfg->nfgen_family);
    std::array<uint8_t, 16> addr{};
    EXPECT_EQ(inet_pton(nfg->nfgen_family, src, addr.data()), 1) << src;
    nfct_set_attr(ct, v6 ? ATTR_IPV6_SRC : ATTR_IPV4_SRC, addr.data());
    // The library has copied the source by now, so the buffer can be reused for the destination.
    inet_pton(nfg->nfgen_family, v6 ? "fd00::99" : "10.9.9.9", addr.data());
    nfct_set_attr(ct, v6 ? ATTR_IPV6_DST : ATTR_IPV4_DST, addr.data());
    nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_TCP);
    nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(40000));
    nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(443));
  }
  nfct_set_attr_u32(ct, ATTR_STATUS, 8);
  nfct_nlmsg_build(nlh, ct);
  nfct_destroy(ct);
  buf.resize(nlh->nlmsg_len);
  return buf;
}

// The kernel runs a socket's filter on every datagram it queues, whatever the socket's family,
// so a local datagram pair shows what the netlink socket would let through.
TEST(OrigSourceFilterTest, KeepsOnlySourcesInTheRange) {
  // The /10 mask keeps the top two bits of the second byte: 127 gives 64 and matches, 128 stays
  // 128 and is dropped. Under /127 only the last bit is free, so ::1 passes and ::2 does not. The
  // null source is kept because the filter finds no tuple to judge.
  struct Case {
    const char* range;
    const char* src;
    bool kept;
  } cases[] = {
      {"100.64.0.0/10", "100.64.0.5", true},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.1", false},
      {"100.64.0.0/10", "10.1.2.3", false},
      {"100.64.0.0/10", "::ffff:100.64.3.4", true},
      {"100.64.0.0/10", "::ffff:10.1.2.3", false},
      {"100.64.0.0/10", "fd00::1", false},
      {"100.64.0.0/10", nullptr, true},
      {"100.64.0.7/32", "100.64.0.7", true},
      {"100.64.0.7/32", "100.64.0.8", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"fd00::/8", "100.64.0.5", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"0.0.0.0/0", "192.0.2.1", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.range << " " << (tc.src ? tc.src : "(no tuple)"));
    auto range = base::ParseAddressRange(tc.range);
    ASSERT_TRUE(range);
    int fds[2];
    // Non-blocking, so that receiving after a dropped message returns -1 at once instead of
    // hanging the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    std::vector<sock_filter> code = OrigSourceFilter(*range);
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    // Attached to the receiving end and before the send, because the filter runs when a datagram
    // is queued there.
    ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)), 0)
        << std::strerror(errno);
    auto msg = FlowFrom(tc.src);
    // A send succeeds in full even when the peer's filter drops the datagram, so the verdict shows
    // only at the receiver.
    ASSERT_EQ(send(fds[0], msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    std::vector<uint8_t> got(msg.size() + 1);
    const ssize_t n = recv(fds[1], got.data(), got.size(), 0);
    // A filter returns how many bytes to keep, so asking for the full size also catches a verdict
    // that would cut the message short.
    EXPECT_EQ(n, tc.kept ? static_cast<ssize_t>(msg.size()) : -1);
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace tollgate::netfilter
