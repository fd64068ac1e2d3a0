/*
 * Exercises the link registry and the TLS table through their public methods. LinkMapTest files
 * hand-built records to check silencing, filtering and discarding, while AcceptTest goes through
 * RecordServerProxyAccept and, where a test needs the link filed, hands the returned record to Add
 * as a real caller must. Many expectations count captured log messages, so the wording of those
 * logs is part of what is tested.
 */
#include "topology/link_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "topology/tls_testing.h"

namespace tollgate::topology::link_map_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Passed to the registry as its own process ID, so that results do not depend on the ID of the
// test process.
constexpr int32_t kOwn = 4242;

// Both SrcID and DestID are filled by default, which makes Del treat the link as one whose
// associations go with it. Passing an empty dest gives a link without a destination.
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
  // The Stavik endpoint is fixed at port 443 and one address; the filter test varies each of them
  // in turn.
  LinkMap links_{StavikEndpoint{[] { return uint64_t{443}; },
                                [] { return std::vector<std::string>{"192.0.2.1"}; }},
                 kOwn};
};

TEST_F(LinkMapTest, SilenceTakesHexadecimalIDsOfFiledLinks) {
  // Filed under 0x1f, which is 31; the texts below reach the same number through the hexadecimal
  // parser.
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
    // Clears the mark left by the previous row; otherwise the rows expecting false would still see
    // the link silenced.
    links_.UnSilenceAll();
    testsupport::LogCapture capture;
    links_.Silence({tc.text});
    EXPECT_EQ(links_.Silenced(0x1f), tc.silenced);
    EXPECT_EQ(capture.Count(tc.logged), 1u);
  }
}

TEST_F(LinkMapTest, GetAllLeavesOutOnlyTheAgentsSilencedLinks) {
  links_.Add(1, link("1", kOwn));
  links_.Add(2, link("2", 7));
  links_.Add(3, link("3", 7, ""));
  links_.Add(4, link("4", kOwn));
  // Link 1 belongs to the own process and link 2 does not, so of the two silenced links just the
  // first disappears from the list. Link 4 shows that an own link stays when it is not silenced.
  links_.Silence({"1", "2"});
  testsupport::LogCapture capture;
  std::vector<std::string> ids;
  for (const auto& l : links_.GetAll()) ids.push_back(l->LinkID);
  // A link without a destination is listed too: the Stavik link leaves it out.
  EXPECT_THAT(ids, UnorderedElementsAre("2", "3", "4"));

  links_.UnSilenceAll();
  EXPECT_EQ(links_.GetAll().size(), 4u);
}

TEST_F(LinkMapTest, UnSilenceMatchesTheDestinationContainerOnly) {
  links_.Add(1, link("1", 7, "c1"));
  links_.Add(2, link("2", 7, "c2"));
  auto by_source = link("3", 7, "c3");
  // Gives link 3 the wanted container as its source while its destination is c3, so a match on the
  // source would return two links instead of one.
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

// The second row is the sole exception for the own process; the three after it each change one
// property, address, port or type, and become filtered. The first row matches the endpoint but has
// another process ID.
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
  // ID 6 was never filed, which shows that an unknown ID does not disturb the others.
  links_.Del({5, 6});
  EXPECT_FALSE(links_.Exists(5));
  EXPECT_FALSE(links_.Silenced(5));
  // Filing the same ID again must start without a mark. If Del left the old one behind, the new
  // link would be silenced from the start.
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
    // The same record goes into both tables, and both calls report it as new, so the client entry
    // does not count as a previous server record.
    EXPECT_TRUE(certs.UpdateLinkClientCert(0x1f, info));
    EXPECT_TRUE(certs.UpdateLinkCert(0x1f, info));
    EXPECT_EQ(capture.Count("superlink 000000000000001f has no client TLS info"), 1u);
    EXPECT_EQ(capture.Count("sniffed a new client cert on link 000000000000001f"), 1u);
    EXPECT_EQ(capture.Count("superlink 000000000000001f had no TLS info"), 1u);
    EXPECT_EQ(capture.Count("sniffed a new cert on link 000000000000001f"), 1u);
  }
  // A separate object with equal contents is refused, so the comparison looks at the fields and
  // not at the pointer.
  EXPECT_FALSE(certs.UpdateLinkCert(0x1f, std::make_shared<model::TLSInfo>(*info)));
  EXPECT_FALSE(certs.UpdateLinkCert(0x1f, nullptr));
  auto renewed = std::make_shared<model::TLSInfo>(*info);
  renewed->Subject = "s2";
  EXPECT_TRUE(certs.UpdateLinkCert(0x1f, renewed));
  // The order matters: the server table comes first with the renewed record, then the client
  // table, which still holds the original.
  EXPECT_THAT(certs.GetAll(), ElementsAre(renewed, info));
  certs.DeleteLinks({0x1f});
  EXPECT_THAT(certs.GetAll(), IsEmpty());
}

// Supplies complete connections for the accept tests. With no client certificate set, client_cert
// stays null, and the source ID alone decides whether Del drops a link's associations.
class AcceptTest : public ::testing::Test {
 protected:
  ProxyAccept conn(const std::string& tuple, uint64_t id, const std::string& src_id = "alice") {
    return ProxyAccept{.filed_tuple = tuple,
                       .reported_tuple = tuple,
                       .tls_version = 0x0303,
                       .cipher_suite = 0xC02F,
                       .server_cert = server_.get(),
                       .src_id = src_id,
                       .src_name = "Alice",
                       .dest_id = "c1",
                       .tgid = 77,
                       .link_id = id};
  }

  // Owns the certificate that conn passes on as a raw pointer, so it has to live as long as the
  // test uses those connections.
  testing::CertPtr server_ = testing::MakeCert("api", "payments", "CA", {}, 1700000000);
  // A fixed hostname source replaces the system call, so the record's Hostname can be compared
  // exactly.
  LinkMap links_{{}, kOwn, [] { return base::Result<std::string>("host1"); }};
};

// Every row uses ID 31 and nothing is added to the registry, so each well-formed tuple gets a
// record back. The failing rows stop at successive stages: the slash count, a missing port, a port
// that is not a number, and an unclosed bracket.
TEST_F(AcceptTest, TuplesAreSplitIntoTheRecord) {
  struct Case {
    const char* tuple;
    const char* error;  // empty: filed
    const char* src_ip;
    const char* dest_ip;
    uint64_t port;
  } cases[] = {
      {"10.1.2.3:40001/10.9.8.7:8443", "", "10.1.2.3", "10.9.8.7", 8443},
      {"[fd00::1]:40001/[fd00::2]:443", "", "fd00::1", "fd00::2", 443},
      {"10.1.2.3:1/10.9.8.7:443/x", "invalid arg"},
      {"10.1.2.3:1", "invalid arg"},
      {"10.1.2.3/10.9.8.7:443", "address 10.1.2.3: missing port in address"},
      {"10.1.2.3:1/10.9.8.7:https", "strconv.ParseUint: parsing \"https\": invalid syntax"},
      {"10.1.2.3:1/[fd00::2:443", "address [fd00::2:443: missing ']' in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tuple);
    auto got = links_.RecordServerProxyAccept(conn(tc.tuple, 31));
    // Rows with an error leave the later columns null or zero, so they must continue before those
    // columns are compared.
    if (*tc.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->link);
    const auto& l = *got->link;
    EXPECT_EQ(l.LinkID, "000000000000001f");
    EXPECT_EQ(l.SrcIP, tc.src_ip);
    EXPECT_EQ(l.DestIP, tc.dest_ip);
    EXPECT_EQ(l.DestPort, tc.port);
    EXPECT_EQ(l.Type, "ACCEPT");
    EXPECT_EQ(l.DestName, "payments");
    EXPECT_EQ(l.Hostname, "host1");
    EXPECT_EQ(l.Tgid, 77);
    EXPECT_EQ(got->tls->LinkID, "000000000000001f");
  }

  auto missing = conn("10.1.2.3:1/10.9.8.7:443", 31);
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and the braced list could not be deduced.
  for (auto broken :
       {+[](ProxyAccept& c) { c.dest_id.clear(); }, +[](ProxyAccept& c) { c.link_id = 0; },
        +[](ProxyAccept& c) { c.server_cert = nullptr; }}) {
    // Each round starts from a fresh copy, so exactly one required field is missing at a time.
    auto c = missing;
    broken(c);
    auto got = links_.RecordServerProxyAccept(c);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "invalid arg");
  }
  EXPECT_EQ(links_.Associations(), 2u);  // only the well-formed tuples were associated
}

// Follows two connections of one link from filing to close: the first brings a record, the second
// finds the link filed and brings TLS details alone. It then checks closing before a discard,
// closing after one, and a client without an ID.
TEST_F(AcceptTest, ConnectionsAssociateAndDiscardingDropsTheirAssociations) {
  const std::string a = "10.1.2.3:1/10.9.8.7:443";
  const std::string b = "10.1.2.3:2/10.9.8.7:443";
  auto first = links_.RecordServerProxyAccept(conn(a, 31));
  ASSERT_TRUE(first && first->link);
  links_.Add(31, first->link);
  auto second = links_.RecordServerProxyAccept(conn(b, 31));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->link);  // already filed
  EXPECT_TRUE(second->tls);
  EXPECT_EQ(links_.Association(b), 31u);

  {
    testsupport::LogCapture capture;
    links_.DeleteServerProxyAccept(b);
    // A tuple that was never filed is ignored without a log line, so the count stays at one.
    links_.DeleteServerProxyAccept("never/filed");
    EXPECT_EQ(capture.Count("deleted association of address tuple"), 1u);
  }
  EXPECT_FALSE(links_.Association(b));

  links_.Del({31});
  // Del removed the pairing of this tuple with the link, but its reported entry remains, which is
  // why the close below still logs and brings the count to zero.
  EXPECT_FALSE(links_.Association(a));
  // The closing connection still finds its own entry after the discard.
  testsupport::LogCapture capture;
  links_.DeleteServerProxyAccept(a);
  EXPECT_EQ(capture.Count("deleted association of address tuple " + a + " to derived ACCEPT link"),
            1u);
  EXPECT_EQ(links_.Associations(), 0u);

  // A client without a certificate keeps its connections' associations past the discard.
  auto anon = links_.RecordServerProxyAccept(conn(a, 32, ""));
  links_.Add(32, anon->link);
  links_.Del({32});
  EXPECT_EQ(links_.Association(a), 32u);
}

// Discarding finds each link's associations among many others': only those of the discarded
// links go, including a tuple that a later connection filed under another link.
TEST_F(AcceptTest, DiscardingManyLinksDropsExactlyTheirAssociations) {
  // Files 20 links with 10 connections each. The source hosts differ, so the tuples of one link
  // can fall into different stripes.
  for (uint64_t id = 1; id <= 20; ++id) {
    for (int c = 0; c < 10; ++c) {
      const std::string tuple =
          "10.1." + std::to_string(id) + "." + std::to_string(c) + ":4000/10.9.8.7:443";
      auto got = links_.RecordServerProxyAccept(conn(tuple, id));
      ASSERT_TRUE(got.has_value());
      // The first connection of each ID returns a record; the other nine find the link filed.
      if (got->link) links_.Add(id, got->link);
    }
  }
  // The destination rewritten: filed under the container's own address, closed by the reported.
  ProxyAccept mapped = conn("10.1.1.0:5000/172.17.0.2:80", 1);
  mapped.reported_tuple = "10.1.1.0:5000/10.9.8.7:443";
  ASSERT_TRUE(links_.RecordServerProxyAccept(mapped).has_value());
  // A tuple of link 2 filed again under link 21.
  auto moved = links_.RecordServerProxyAccept(conn("10.1.2.0:4000/10.9.8.7:443", 21));
  ASSERT_TRUE(moved && moved->link);
  links_.Add(21, moved->link);
  // 200 from the loop plus the rewritten one. Filing the tuple of link 2 again reuses its reported
  // entry and adds nothing.
  EXPECT_EQ(links_.Associations(), 201u);

  links_.Del({1, 2, 3, 99});
  EXPECT_FALSE(links_.Association("10.1.1.5:4000/10.9.8.7:443"));
  EXPECT_FALSE(links_.Association("10.1.3.9:4000/10.9.8.7:443"));
  EXPECT_FALSE(links_.Association("10.1.1.0:5000/172.17.0.2:80"));
  // This tuple moved from link 2 to link 21, so discarding link 2 must not take it along. It would
  // be lost if the old link still listed it.
  EXPECT_EQ(links_.Association("10.1.2.0:4000/10.9.8.7:443"), 21u);
  EXPECT_EQ(links_.Association("10.1.4.0:4000/10.9.8.7:443"), 4u);
  // Closing connections of discarded links still forget them, the rewritten one by its
  // reported tuple.
  testsupport::LogCapture capture;
  // Closed by its reported address, while the log names the filed one, which shows the translation
  // outlived the discard of link 1.
  links_.DeleteServerProxyAccept("10.1.1.0:5000/10.9.8.7:443");
  EXPECT_EQ(capture.Count("deleted association of address tuple 10.1.1.0:5000/172.17.0.2:80"), 1u);
  links_.Del({21});
  EXPECT_FALSE(links_.Association("10.1.2.0:4000/10.9.8.7:443"));
  EXPECT_EQ(links_.Association("10.1.20.9:4000/10.9.8.7:443"), 20u);
}

// Uses a limit of 2 to check refusal, counting and the single warning per spell of fullness.
TEST_F(AcceptTest, AFullRegistryRefusesNewLinksAndCountsThem) {
  LinkMap small(
      {}, kOwn, [] { return base::Result<std::string>("host1"); }, 2);
  {
    testsupport::LogCapture capture;
    EXPECT_TRUE(small.Add(1, link("1", 7)));
    EXPECT_TRUE(small.Add(2, link("2", 7)));
    EXPECT_FALSE(small.Add(3, link("3", 7)));
    EXPECT_FALSE(small.Add(4, link("4", 7)));
    // Replacing link 2 works at the limit but frees no room, so the spell goes on and the refusal
    // of 5 adds to the count, 3 in all, without a new warning.
    EXPECT_TRUE(small.Add(2, link("2", 7)));  // a filed link may be filed again
    EXPECT_FALSE(small.Add(5, link("5", 7)));
    EXPECT_EQ(small.Refused(), 3u);
    EXPECT_EQ(small.Size(), 2u);
    EXPECT_FALSE(small.Exists(3));
    // Logged once per spell of fullness.
    EXPECT_EQ(capture.Count("link registry full with 2 links"), 1u);
  }
  testsupport::LogCapture capture;
  // Removing one link leaves a free place. Adding 3 takes it and ends the spell, so refusing 4
  // starts a new one and warns again.
  small.Del({1});
  EXPECT_TRUE(small.Add(3, link("3", 7)));
  EXPECT_FALSE(small.Add(4, link("4", 7)));
  EXPECT_EQ(capture.Count("link registry full with 2 links"), 1u);
}

TEST_F(AcceptTest, ClearActiveLogsTheShortIDAndRefusesUnknownLinks) {
  links_.Add(31, link("000000000000001f", 7));
  testsupport::LogCapture capture;
  EXPECT_TRUE(links_.ClearActive(31).has_value());
  // The ID is printed without padding here, 31 as 1f, unlike the 16-digit form used in the
  // records.
  EXPECT_EQ(capture.Count("clearing active for link 1f"), 1u);
  auto split = links_.SplitByActive();
  // Clearing the mark keeps the link filed and moves it to the inactive half of the split.
  EXPECT_THAT(split.inactive, ElementsAre(31u));
  auto unknown = links_.ClearActive(32);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown link");
}

}  // namespace
}  // namespace tollgate::topology::link_map_test
