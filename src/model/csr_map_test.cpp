/*
 * Exercises the signing-request table through its public methods: ID assignment, replacement per
 * container and kind, refusal of empty arguments, deletion, the ready flag and concurrent use.
 * Each test builds its own map, so its IDs start at "0" and can be written out literally. The last
 * test shares one map among eight threads and examines the collected IDs after they have finished.
 */
#include "model/csr_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tollgate::model {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The client and server tables draw from one counter, so the three adds give "0", "1" and "2"
// although two are client requests and one is a server request.
TEST(CSRMapTest, IDsCountUpAcrossBothKindsAndRestartAfterInitialize) {
  CSRMap m;
  EXPECT_EQ(m.AddClientCSR("c1", "csr-a", "key-a").value(), "0");
  EXPECT_EQ(m.AddServerCSR("c1", "svc-1", "billing", "csr-b", "key-b").value(), "1");
  EXPECT_EQ(m.AddClientCSR("c2", "csr-c", "key-c").value(), "2");

  auto client = m.ClientInfo("0");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->container_id, "c1");
  EXPECT_EQ(client->csr, "csr-a");
  EXPECT_EQ(client->key, "key-a");
  auto server = m.ServerInfo("1");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->container_id, "c1");
  EXPECT_EQ(server->service_id, "svc-1");
  EXPECT_EQ(server->service_name, "billing");
  EXPECT_EQ(server->csr, "csr-b");
  EXPECT_EQ(server->key, "key-b");
  // The kinds live apart: a server ID is unknown to the client side and the other way round.
  EXPECT_EQ(m.ClientInfo("1").error().message(), "CSR rid not found in client map");
  EXPECT_EQ(m.ServerInfo("0").error().message(), "CSR rid not found in server map");

  m.SetReady(true);
  EXPECT_EQ(&m.Initialize(), &m);
  EXPECT_FALSE(m.Ready());
  EXPECT_FALSE(m.ClientInfo("0").has_value());
  EXPECT_TRUE(m.AllServerInfo().request_ids.empty());
  // The first add after Initialize is a server request, yet it gets "0", which belonged to a
  // client request before the restart.
  EXPECT_EQ(m.AddServerCSR("c9", "s", "n", "csr", "key").value(), "0");
}

TEST(CSRMapTest, NewerRequestOfTheSameContainerAndKindReplacesTheOlder) {
  CSRMap m;
  ASSERT_EQ(m.AddClientCSR("c1", "old", "k").value(), "0");
  ASSERT_EQ(m.AddServerCSR("c1", "s", "n", "srv", "k").value(), "1");
  // The third add erases client request "0" and takes the next number. The freed "0" is not used
  // again, and server request "1" for the same container stays.
  ASSERT_EQ(m.AddClientCSR("c1", "new", "k").value(), "2");

  EXPECT_EQ(m.ClientInfo("0").error().message(), "CSR rid not found in client map");
  EXPECT_EQ(m.ClientInfo("2").value().csr, "new");
  EXPECT_TRUE(m.ServerInfo("1").has_value());  // the server request is another kind

  auto all = m.AllClientInfo();
  EXPECT_THAT(all.request_ids, ElementsAre("2"));
  EXPECT_THAT(all.container_ids, ElementsAre("c1"));
  EXPECT_THAT(all.csrs, ElementsAre("new"));
}

TEST(CSRMapTest, EmptyArgumentIsRefusedWithoutUsingAnID) {
  CSRMap m;
  const std::vector<std::vector<std::string>> client_args = {
      {"", "csr", "key"}, {"c", "", "key"}, {"c", "csr", ""}};
  for (const auto& a : client_args) {
    EXPECT_EQ(m.AddClientCSR(a[0], a[1], a[2]).error().message(), "invalid arg");
  }
  // Each round clears one of the five arguments and leaves the other four filled, so every
  // emptiness check has to refuse by itself.
  for (int empty = 0; empty < 5; ++empty) {
    std::vector<std::string> a = {"c", "s", "n", "csr", "key"};
    a[empty].clear();
    EXPECT_EQ(m.AddServerCSR(a[0], a[1], a[2], a[3], a[4]).error().message(), "invalid arg");
  }
  // Eight calls were refused before this one, three client and five server, and the counter still
  // stands at 0.
  EXPECT_EQ(m.AddClientCSR("c", "csr", "key").value(), "0");
}

TEST(CSRMapTest, Deletions) {
  CSRMap m;
  m.AddClientCSR("c1", "a", "k").value();                 // 0
  m.AddClientCSR("c2", "b", "k").value();                 // 1
  m.AddServerCSR("c1", "s", "n", "srv", "k").value();     // 2
  m.AddServerCSR("c2", "s2", "n2", "srv2", "k").value();  // 3

  m.ClientDel("99");  // unknown: nothing happens
  m.ServerDel("0");   // a client ID on the server side: nothing happens
  EXPECT_EQ(m.AllClientInfo().request_ids.size(), 2u);
  EXPECT_EQ(m.AllServerInfo().request_ids.size(), 2u);

  m.ClientDelByContainerID("c1");
  EXPECT_THAT(m.AllClientInfo().container_ids, ElementsAre("c2"));
  // The client request of c1 is gone but its server request remains. Two entries are left in a
  // hash table without a defined order, hence the unordered matcher.
  EXPECT_THAT(m.AllServerInfo().container_ids, UnorderedElementsAre("c1", "c2"));

  m.ClientDel("1");
  m.ServerDel("2");
  EXPECT_TRUE(m.AllClientInfo().request_ids.empty());
  EXPECT_THAT(m.AllServerInfo().request_ids, ElementsAre("3"));
}

TEST(CSRMapTest, ReadyFlag) {
  CSRMap m;
  // Going through the base reference checks that both virtual methods reach the same flag that the
  // map itself reports.
  CSRManager& manager = m;
  EXPECT_FALSE(manager.Ready());
  manager.SetReady(true);
  EXPECT_TRUE(m.Ready());
  manager.SetReady(false);
  EXPECT_FALSE(m.Ready());
}

TEST(CSRMapTest, ConcurrentCallersGetDistinctConsecutiveIDs) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  CSRMap m;
  // Sized before any thread starts, and thread t appends to got[t] alone, so the result lists need
  // no lock. The map is the object the threads contend for.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Distinct containers, so no request replaces another; both kinds share the counter.
        std::string container = "c" + std::to_string(t) + "-" + std::to_string(i);
        auto rid = (i % 2 == 0) ? m.AddClientCSR(container, "csr", "key")
                                : m.AddServerCSR(container, "s", "n", "csr", "key");
        got[t].push_back(rid.value());
        if (i % 50 == 0) m.AllClientInfo();  // readers interleave with writers
      }
    });
  }
  // The joins must come before the reads of got below, which would otherwise race with the
  // appends.
  for (auto& th : threads) th.join();

  std::set<std::string> ids;
  for (const auto& per_thread : got) ids.insert(per_thread.begin(), per_thread.end());
  ASSERT_EQ(ids.size(), size_t{kThreads * kPerThread});  // no repeats
  // With 4000 distinct IDs and each of 0 to 3999 present, the counter has neither skipped nor
  // repeated a number.
  for (int i = 0; i < kThreads * kPerThread; ++i) EXPECT_TRUE(ids.contains(std::to_string(i)));
  for (const auto& per_thread : got) {  // each caller sees its own IDs grow
    for (size_t i = 1; i < per_thread.size(); ++i) {
      // Compared as numbers, because as text "10" would sort before "9".
      EXPECT_LT(std::stoi(per_thread[i - 1]), std::stoi(per_thread[i]));
    }
  }
  // Each thread adds 250 client and 250 server requests, so the tables hold 2000 each and 4000
  // together, which shows that none replaced another.
  EXPECT_EQ(m.AllClientInfo().request_ids.size() + m.AllServerInfo().request_ids.size(),
            size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace tollgate::model
