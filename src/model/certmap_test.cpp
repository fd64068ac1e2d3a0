#include "model/certmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/x509_testing.h"

namespace tollgate::model {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using TimePoint = std::chrono::system_clock::time_point;

// A map whose clock the test moves.
struct Fixture {
  TimePoint now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 10};
  CertMap map{[this] { return now; }};
};

TEST(CertMapTest, IssueTimeIsNotBeforeOrTheMomentOfStoring) {
  Fixture f;
  // A real certificate issued two hours ago; a text without a certificate, stored now.
  f.map.AddClientContainer("old", base::testing::MakeTestCert("x", {}, f.now - hours(2)), "k");
  f.map.AddClientContainer("junk", "not a certificate", "k");
  f.map.AddServerContainer("srv", base::testing::MakeTestCert("svc", {}, f.now - hours(1)), "k",
                           "s", "n");

  EXPECT_THAT(f.map.AllClients(seconds(0)), UnorderedElementsAre("old", "junk"));
  EXPECT_THAT(f.map.AllClients(hours(1)), ElementsAre("old"));
  EXPECT_THAT(f.map.AllClients(hours(2)), ElementsAre("old"));  // exactly the minimum age
  EXPECT_THAT(f.map.AllClients(hours(2) + seconds(1)), IsEmpty());
  EXPECT_THAT(f.map.AllServers(hours(1)), ElementsAre("srv"));
  EXPECT_THAT(f.map.AllServers(hours(1) + seconds(1)), IsEmpty());

  f.now += hours(5);
  EXPECT_THAT(f.map.AllClients(hours(5)), UnorderedElementsAre("old", "junk"));
}

TEST(CertMapTest, LookupsAndTheirErrors) {
  Fixture f;
  EXPECT_EQ(f.map.ClientInfo("c1").error().message(), "cert not found in cert map");
  EXPECT_EQ(f.map.ServerInfo("c1").error().message(), "cert not found in cert map");

  f.map.AddClientContainer("c1", "client-cert", "client-key");
  f.map.AddServerContainer("c1", "server-cert", "server-key", "svc-1", "billing");
  auto client = f.map.ClientInfo("c1");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->cert, "client-cert");
  EXPECT_EQ(client->key, "client-key");
  auto server = f.map.ServerInfo("c1");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->cert, "server-cert");
  EXPECT_EQ(server->key, "server-key");
  EXPECT_EQ(server->service_id, "svc-1");
  EXPECT_EQ(server->service_name, "billing");

  f.map.AddClientContainer("c1", "client-cert-2", "client-key-2");
  EXPECT_EQ(f.map.ClientInfo("c1")->cert, "client-cert-2");
}

TEST(CertMapTest, DeletionsKeepWhatTheyShould) {
  Fixture f;
  for (const char* id : {"c1", "c2"}) {
    f.map.AddClientContainer(id, "cc", "ck");
    f.map.AddServerContainer(id, "sc", "sk", "sid", "sname");
    f.map.AddIP(id, "10.0.0.1");
    f.map.AddIP(id, "10.0.0.1");  // no duplicate check
  }

  f.map.DelServerContainer("c1");
  EXPECT_EQ(f.map.ServerInfo("c1").error().message(), "cert not found in cert map");
  EXPECT_TRUE(f.map.ClientInfo("c1").has_value());
  EXPECT_THAT(f.map.DumpInfo().addresses,
              ElementsAre(Pair("c1", ElementsAre("10.0.0.1", "10.0.0.1")),
                          Pair("c2", ElementsAre("10.0.0.1", "10.0.0.1"))));

  f.map.DelClientContainer("c1");  // takes the addresses with it
  EXPECT_FALSE(f.map.ClientInfo("c1").has_value());
  EXPECT_THAT(f.map.DumpInfo().addresses, ElementsAre(Pair("c2", ::testing::SizeIs(2))));

  f.map.DelAllCerts();
  EXPECT_EQ(f.map.ServerInfo("c2").error().message(), "cert not found in cert map");
  EXPECT_EQ(f.map.ClientInfo("c2").error().message(), "cert not found in cert map");
  EXPECT_THAT(f.map.AllServers(seconds(0)), IsEmpty());
  CertMapDump dump = f.map.DumpInfo();
  EXPECT_THAT(dump.clients, IsEmpty());
  EXPECT_THAT(dump.servers, IsEmpty());
  EXPECT_THAT(dump.addresses, ElementsAre(Pair("c2", ::testing::SizeIs(2))));

  f.map.DelContainer("c2");
  EXPECT_THAT(f.map.DumpInfo().addresses, IsEmpty());
}

TEST(CertMapTest, DumpListsHoldersOfEachKind) {
  Fixture f;
  f.map.AddClientContainer("a", "c", "k");
  f.map.AddServerContainer("b", "c", "k", "s", "n");
  f.map.AddClientContainer("b", "c", "k");
  CertMapDump dump = f.map.DumpInfo();
  EXPECT_THAT(dump.clients, UnorderedElementsAre("a", "b"));
  EXPECT_THAT(dump.servers, ElementsAre("b"));
}

}  // namespace
}  // namespace tollgate::model
