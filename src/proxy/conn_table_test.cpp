#include "proxy/conn_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/ozkconn.h"

namespace tollgate::proxy {
namespace {

using V = std::vector<std::string>;

TEST(ProxiedState, LinesAndMoveToTerminated) {
  OZKProxiedState st;
  st.AddConnection("10.0.0.1:5000", "", "");
  EXPECT_EQ(st.DumpInfo(), V{"Client 10.0.0.1:5000 rw, Proxy , Server   TLS"});
  st.SetNoTLS("10.0.0.1:5000");
  st.AddConnection("10.0.0.1:5000", "10.0.1.1:40000", "10.0.2.1:80");
  st.ClientReadClosed("10.0.0.1:5000");
  st.BackendWriteClosed("10.0.0.1:5000");
  EXPECT_EQ(st.DumpInfo(),
            V{"Client 10.0.0.1:5000 w, Proxy 10.0.1.1:40000, Server 10.0.2.1:80 r no TLS"});
  // A second add without proxy address keeps the backend and reopens the client side.
  st.AddConnection("10.0.0.1:5000", "", "10.0.2.1:80");
  EXPECT_EQ(st.DumpInfo(),
            V{"Client 10.0.0.1:5000 rw, Proxy 10.0.1.1:40000, Server 10.0.2.1:80 r no TLS"});
  st.BackendClosed("10.0.0.1:5000");
  EXPECT_EQ(st.DumpInfo().size(), 1u);
  st.ClientClosed("10.0.0.1:5000");
  EXPECT_TRUE(st.DumpInfo().empty());
  EXPECT_EQ(st.DumpTerminated(),
            V{"Terminated Client 10.0.0.1:5000, Proxy 10.0.1.1:40000, Server 10.0.2.1:80 no TLS"});
  // Operations on an ended or empty address change nothing.
  st.SetException("10.0.0.1:5000");
  st.ClientClosed("");
  EXPECT_EQ(st.DumpTerminated().size(), 1u);
}

// Address texts of every length come back as they went in, whether the table keeps them in place
// or beside it (the longest IPv4 text just fits in place, IPv6 texts mostly do not), also once
// the entry moved to the ended ones and other entries came and went around it.
TEST(ProxiedState, AddressTextsOfAnyLengthComeBackWhole) {
  const std::string texts[] = {
      "a:1",
      "255.255.255.255:65535",                          // 21
      "10.100.200.250:655351",                          // 22, the most kept in place
      "10.100.200.250:6553512",                         // 23, the least kept beside
      "[2001:db8:1234:5678:9abc:def0:1234:5678]:65535"  // 47
  };
  OZKProxiedState st;
  for (const auto& c : texts) {
    for (const auto& p : texts) {
      const std::string s = p + c;
      st.AddConnection(c, p, s);
      // Neighbours in the same shards come and go meanwhile.
      st.AddConnection(c + "x", p, s);
      st.ClientClosed(c + "x");
      st.BackendClosed(c + "x");
      EXPECT_EQ(st.DumpInfo(), V{"Client " + c + " rw, Proxy " + p + ", Server " + s + " rw TLS"});
      st.ClientClosed(c);
      st.BackendClosed(c);
      EXPECT_EQ(st.DumpTerminated().back(),
                "Terminated Client " + c + ", Proxy " + p + ", Server " + s + " TLS");
      EXPECT_EQ(st.Live(), 0u);
    }
  }
}

TEST(ProxiedState, KeepsLastFiveOldestFirstAndExceptionWins) {
  OZKProxiedState st;
  for (int i = 0; i < 6; ++i) {
    std::string c = "10.0.0.1:" + std::to_string(i);
    st.AddConnection(c, "", "");
    st.SetNoTLS(c);
    st.SetException(c);
    st.ClientClosed(c);  // never reached a backend
  }
  auto t = st.DumpTerminated();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t.front(), "Terminated Client 10.0.0.1:1, Proxy , Server  src IP exception");
  EXPECT_EQ(t.back(), "Terminated Client 10.0.0.1:5, Proxy , Server  src IP exception");

  // Many clients, however the table spreads them, still show the last five in the order they
  // ended.
  for (int i = 0; i < 300; ++i) {
    std::string c = "10.0.3." + std::to_string(i % 7) + ":" + std::to_string(1000 + i);
    st.AddConnection(c, "p:1", "s:1");
    st.BackendClosed(c);
    st.ClientClosed(c);
  }
  V want;
  for (int i = 295; i < 300; ++i) {
    want.push_back("Terminated Client 10.0.3." + std::to_string(i % 7) + ":" +
                   std::to_string(1000 + i) + ", Proxy p:1, Server s:1 TLS");
  }
  EXPECT_EQ(st.DumpTerminated(), want);
  EXPECT_EQ(st.Live(), 0u);
}

TEST(ProxiedState, FourOneWayMarksEndTheEntry) {
  OZKProxiedState st;
  st.AddConnection("c:1", "p:1", "s:1");
  st.ClientReadClosed("c:1");
  st.ClientWriteClosed("c:1");
  st.BackendReadClosed("c:1");
  EXPECT_EQ(st.DumpInfo().size(), 1u);
  st.BackendWriteClosed("c:1");
  EXPECT_TRUE(st.DumpInfo().empty());
}

TEST(ConnMap, CloseHookRemovesEntry) {
  OZKConnMap map;
  auto rec = std::make_shared<OZKConn>("cid-1", "10.0.0.1:1", "tcp4", "10.0.2.1:443");
  int key = 0;
  const Conn* k = reinterpret_cast<const Conn*>(&key);
  map.Add(k, rec);
  rec->SetCloseHook([&] { map.Del(k); });
  EXPECT_EQ(map.Get(k), rec);
  EXPECT_TRUE(rec->Close());
  EXPECT_EQ(map.Get(k), nullptr);
  map.Del(k);  // absent: nothing happens
}

TEST(ConnMap, EntriesOfManyConnectionsStayApart) {
  OZKConnMap map;
  std::vector<char> keys(1000);
  std::vector<std::shared_ptr<OZKConn>> recs;
  for (size_t i = 0; i < keys.size(); ++i) {
    recs.push_back(std::make_shared<OZKConn>("cid-" + std::to_string(i), "10.0.0.1:1", "tcp4",
                                             "10.0.2.1:443"));
    map.Add(reinterpret_cast<const Conn*>(&keys[i]), recs.back());
  }
  EXPECT_EQ(map.Size(), keys.size());
  for (size_t i = 0; i < keys.size(); i += 2) map.Del(reinterpret_cast<const Conn*>(&keys[i]));
  for (size_t i = 0; i < keys.size(); ++i) {
    auto got = map.Get(reinterpret_cast<const Conn*>(&keys[i]));
    EXPECT_EQ(got, i % 2 ? recs[i] : nullptr) << i;
  }
  EXPECT_EQ(map.Size(), keys.size() / 2);
  recs[1].reset();  // a record that ended on its own is gone for the callback too
  EXPECT_EQ(map.Get(reinterpret_cast<const Conn*>(&keys[1])), nullptr);
}

}  // namespace
}  // namespace tollgate::proxy
