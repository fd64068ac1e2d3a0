#include "netfilter/conntrack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>

#include <cstdint>
#include <vector>

namespace tollgate::netfilter {
namespace {

TEST(ProtoLookupTest, NamesAndNumbers) {
  struct Case {
    uint8_t number;
    const char* name;
  } cases[] = {{1, "icmp"},      {2, "igmp"},       {6, "tcp"},   {17, "udp"},   {33, "dccp"},
               {47, "gre"},      {58, "ipv6-icmp"}, {94, "ipip"}, {115, "l2tp"}, {132, "sctp"},
               {136, "udplite"}, {4, "4"},          {0, "0"},     {255, "255"}};
  for (const auto& tc : cases) EXPECT_EQ(protoLookup(tc.number), tc.name) << int(tc.number);
}

// A kernel-style message about a connection, built with the library.
std::vector<uint8_t> Message(bool created, uint32_t status) {
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
  nlh->nlmsg_flags = created ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_INET;
  nfg->version = NFNETLINK_V0;
  nf_conntrack* ct = nfct_new();
  nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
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

  auto updated = Message(false, 10);
  ev = DecodeConntrackMessage(updated.data(), updated.size());
  ASSERT_TRUE(ev && ev->flow);
  EXPECT_EQ(ev->type, ConntrackEvent::Type::kUpdate);
  EXPECT_NE(ev->flow->status & kStatusSeenReply, 0u);
}

TEST(DecodeConntrackMessageTest, RefusesShortAndForeignMessages) {
  auto msg = Message(true, 8);
  EXPECT_FALSE(DecodeConntrackMessage(msg.data(), 8));
  auto* nlh = reinterpret_cast<nlmsghdr*>(msg.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK_EXP << 8) | IPCTNL_MSG_CT_NEW;
  EXPECT_FALSE(DecodeConntrackMessage(msg.data(), msg.size()));
}

}  // namespace
}  // namespace tollgate::netfilter
