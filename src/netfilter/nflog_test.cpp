/*
 * Builds netlink messages in memory with libmnl and checks what DecodeNflogMessage makes of them,
 * without opening a socket. The helper turns an Attrs into a buffer exactly as long as its
 * message, and the tests decode it whole, cut short or with a byte changed.
 */
#include "netfilter/nflog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tollgate::netfilter {
namespace {

// An unset field adds no attribute, so a default Attrs makes a bare packet message.
struct Attrs {
  std::optional<std::string> prefix;
  std::optional<std::vector<uint8_t>> payload;
  std::optional<uint32_t> mark;
  uint16_t type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;
};

std::vector<uint8_t> message(const Attrs& a) {
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = a.type;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_INET;
  nfg->res_id = htons(100);
  if (a.mark) mnl_attr_put_u32(nlh, NFULA_MARK, htonl(*a.mark));
  if (a.payload) mnl_attr_put(nlh, NFULA_PAYLOAD, a.payload->size(), a.payload->data());
  // Put last, so that the broken-prefix test can find the terminating zero by counting back from
  // the end.
  if (a.prefix) mnl_attr_put_strz(nlh, NFULA_PREFIX, a.prefix->c_str());
  // Trimmed to the claimed length, so that passing size() - 1 is one byte short.
  buf.resize(nlh->nlmsg_len);
  return buf;
}

TEST(NflogMessage, AttributesAsTheyCame) {
  auto whole = message(
      {.prefix = "p7:A", .payload = std::vector<uint8_t>{0x45, 0, 0, 20}, .mark = 0x10000000});
  auto p = DecodeNflogMessage(whole.data(), whole.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->prefix, "p7:A");
  ASSERT_TRUE(p->payload);
  EXPECT_EQ(std::vector<uint8_t>(p->payload->begin(), p->payload->end()),
            (std::vector<uint8_t>{0x45, 0, 0, 20}));
  EXPECT_EQ(p->mark, 0x10000000u);

  // Missing attributes stay missing; no mark reads as 0.
  auto bare = message({});
  p = DecodeNflogMessage(bare.data(), bare.size());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->prefix);
  EXPECT_FALSE(p->payload);
  EXPECT_EQ(p->mark, 0u);
}

TEST(NflogMessage, OtherMessagesAndBrokenLengthsGiveNothing) {
  auto config = message({.prefix = "p7:A", .type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG});
  EXPECT_FALSE(DecodeNflogMessage(config.data(), config.size()));
  auto whole = message({.prefix = "p7:A"});
  // The header claims more than the buffer holds.
  EXPECT_FALSE(DecodeNflogMessage(whole.data(), whole.size() - 1));
  // Eight bytes are less than the 16-byte header, so the length field is not even read.
  EXPECT_FALSE(DecodeNflogMessage(whole.data(), 8));
  // A prefix attribute that is not a terminated text.
  auto bad = message({.prefix = "p7:A"});
  // Four characters and the zero make 5 bytes, padded to 8, which puts the zero fourth from the
  // end.
  bad[bad.size() - 4] = 'x';  // the terminating zero, before three bytes of padding
  EXPECT_FALSE(DecodeNflogMessage(bad.data(), bad.size()));
}

}  // namespace
}  // namespace tollgate::netfilter
