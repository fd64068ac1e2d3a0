#include "topology/link_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/log_capture.h"

namespace tollgate::topology {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int32_t kOwn = 4242;

LinkPtr link(const std::string& id, int32_t tgid, const std::string& dest = "c1") {
  auto l = std::make_shared<model::LinksInfo>();
  l->LinkID = id;
  l->Tgid = tgid;
  l->DestID = dest;
  l->SrcID = "client";
  return l;
}

class LinkMapTest : public ::testing::Test {
 protected:
  LinkMap links_{StavikEndpoint{[] { return uint64_t{443}; },
                                [] { return std::vector<std::string>{"192.0.2.1"}; }},
                 kOwn};
};

TEST_F(LinkMapTest, SilenceTakesHexadecimalIDsOfFiledLinks) {
  links_.Add(0x1f, link("000000000000001f", 1));
  struct Case {
    const char* text;
    bool silenced;
    const char* logged;
  } cases[] = {
      {"000000000000001f", true, "silenced link 000000000000001f"},
      {"000000000000001F", true, "silenced link 000000000000001F"},
      {"0x1f", false, "failed to parse link 0x1f: "},
      {"20", false, "skipping silencing unknown link 20"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    links_.UnSilenceAll();
    testsupport::LogCapture capture;
    links_.Silence({tc.text});
    EXPECT_EQ(links_.Silenced(0x1f), tc.silenced);
    EXPECT_EQ(capture.Count(tc.logged), 1u);
  }
}

TEST_F(LinkMapTest, GetAllLeavesOutTheAgentsSilencedAndUnresolvedLinks) {
  links_.Add(1, link("1", kOwn));
  links_.Add(2, link("2", 7));
  links_.Add(3, link("3", 7, ""));
  links_.Add(4, link("4", kOwn));
  links_.Silence({"1", "2"});
  testsupport::LogCapture capture;
  std::vector<std::string> ids;
  for (const auto& l : links_.GetAll()) ids.push_back(l->LinkID);
  EXPECT_THAT(ids, UnorderedElementsAre("2", "4"));
  EXPECT_EQ(capture.Count("not sending unresolved link 3"), 1u);

  links_.UnSilenceAll();
  EXPECT_EQ(links_.GetAll().size(), 3u);
}

TEST_F(LinkMapTest, UnSilenceMatchesTheDestinationContainerOnly) {
  links_.Add(1, link("1", 7, "c1"));
  links_.Add(2, link("2", 7, "c2"));
  auto by_source = link("3", 7, "c3");
  by_source->SrcID = "c1";
  links_.Add(3, by_source);
  links_.Silence({"1", "2", "3"});
  auto back = links_.UnSilence({"c1"});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->LinkID, "1");
  EXPECT_FALSE(links_.Silenced(1));
  EXPECT_TRUE(links_.Silenced(3));
  EXPECT_THAT(links_.UnSilence({"nobody"}), IsEmpty());
}

TEST_F(LinkMapTest, OnlyTheAgentsOwnLinksOtherThanItsStavikConnectionAreFiltered) {
  struct Case {
    const char* name;
    int32_t tgid;
    const char* type;
    uint64_t port;
    const char* ip;
    bool filtered;
  } cases[] = {
      {"another process", 7, "CONNECT", 443, "192.0.2.1", false},
      {"own link to Stavik", kOwn, "CONNECT", 443, "192.0.2.1", false},
      {"own link to another address", kOwn, "CONNECT", 443, "192.0.2.9", true},
      {"own link to another port", kOwn, "CONNECT", 80, "192.0.2.1", true},
      {"own accepted link", kOwn, "ACCEPT", 443, "192.0.2.1", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model::LinksInfo l;
    l.Tgid = tc.tgid;
    l.Type = tc.type;
    l.DestPort = tc.port;
    l.DestIP = tc.ip;
    EXPECT_EQ(links_.FilteredTollgateLink(l), tc.filtered);
  }
}

TEST_F(LinkMapTest, DiscardedLinksLoseTheirMarks) {
  links_.Add(5, link("5", 7));
  links_.Silence({"5"});
  EXPECT_TRUE(links_.Exists(5));
  links_.Del({5, 6});
  EXPECT_FALSE(links_.Exists(5));
  EXPECT_FALSE(links_.Silenced(5));
  links_.Add(5, link("5", 7));
  EXPECT_FALSE(links_.Silenced(5));
}

TEST(LinkCertMapTest, RecordsAreFiledWhenNewOrChanged) {
  LinkCertMap certs;
  auto info = std::make_shared<model::TLSInfo>();
  info->LinkID = "000000000000001f";
  info->Subject = "s";
  {
    testsupport::LogCapture capture;
    EXPECT_TRUE(certs.UpdateLinkClientCert(0x1f, info));
    EXPECT_TRUE(certs.UpdateLinkCert(0x1f, info));
    EXPECT_EQ(capture.Count("superlink 000000000000001f has no client TLS info"), 1u);
    EXPECT_EQ(capture.Count("sniffed a new client cert on link 000000000000001f"), 1u);
    EXPECT_EQ(capture.Count("superlink 000000000000001f had no TLS info"), 1u);
    EXPECT_EQ(capture.Count("sniffed a new cert on link 000000000000001f"), 1u);
  }
  EXPECT_FALSE(certs.UpdateLinkCert(0x1f, std::make_shared<model::TLSInfo>(*info)));
  EXPECT_FALSE(certs.UpdateLinkCert(0x1f, nullptr));
  auto renewed = std::make_shared<model::TLSInfo>(*info);
  renewed->Subject = "s2";
  EXPECT_TRUE(certs.UpdateLinkCert(0x1f, renewed));
  EXPECT_THAT(certs.GetAll(), ElementsAre(renewed, info));
  certs.DeleteLinks({0x1f});
  EXPECT_THAT(certs.GetAll(), IsEmpty());
}

}  // namespace
}  // namespace tollgate::topology
