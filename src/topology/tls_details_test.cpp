#include "topology/tls_details.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "topology/tls_testing.h"

namespace tollgate::topology::tls_details_test {
namespace {

TEST(TLSDetailsTest, VersionTexts) {
  struct Case {
    uint16_t version;
    const char* text;
  } cases[] = {{0x0300, "TLS 1.0"}, {0x0301, "TLS 1.0"},      {0x0302, "TLS 1.1"},
               {0x0303, "TLS 1.2"}, {0x0304, "INVALID 0304"}, {0x00ff, "INVALID 00ff"}};
  for (const auto& tc : cases) EXPECT_EQ(TLSVersionText(tc.version), tc.text) << tc.version;
}

TEST(TLSDetailsTest, TheRecordCarriesBothCertificatesFacts) {
  const time_t start = 1700000000;
  auto server =
      testing::MakeCert("api.example", "payments", "Org CA", {"a.example", "b.example"}, start);
  auto client = testing::MakeCert("alice", "", "Client CA", {}, start + 60);
  auto info = NewTLSInfo(31, 0x0303, 0xC02F, client.get(), server.get());
  EXPECT_EQ(info->LinkID, "000000000000001f");
  EXPECT_EQ(info->Version, "TLS 1.2");
  EXPECT_EQ(info->CipherSuite, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(info->Subject, "api.example");
  EXPECT_THAT(info->DNSNames, ::testing::ElementsAre("a.example", "b.example"));
  EXPECT_EQ(info->Issuer, "Org CA");
  EXPECT_EQ(info->NotBefore.Unix(), start);
  EXPECT_EQ(info->NotAfter.Unix(), start + 86400);
  EXPECT_TRUE(info->NotBefore.utc);
  EXPECT_EQ(info->ClientSubject, "alice");
  EXPECT_EQ(info->ClientIssuer, "Client CA");
  EXPECT_EQ(info->ClientNotBefore.Unix(), start + 60);
  EXPECT_EQ(FirstSubjectOU(server.get()), "payments");
  EXPECT_EQ(FirstSubjectOU(client.get()), "");

  // TLS 1.3 without a client certificate: no suite name, no client facts.
  auto bare = NewTLSInfo(31, 0x0304, 0x1301, nullptr, server.get());
  EXPECT_EQ(bare->Version, "INVALID 0304");
  EXPECT_EQ(bare->CipherSuite, "");
  EXPECT_EQ(bare->ClientSubject, "");
  EXPECT_EQ(bare->ClientIssuer, "");
  EXPECT_TRUE(bare->ClientNotBefore.IsZero());
  EXPECT_TRUE(bare->ClientNotAfter.IsZero());
}

// The same certificate arriving in a new object each time (as a client's does with every
// handshake) is read once; another certificate is read on its own; the table does not grow past
// its size; and records built from the table are those built from the certificates.
TEST(CertFactsCacheTest, ReadsEachCertificateOnce) {
  const time_t start = 1700000000;
  auto server = testing::MakeCert("api.example", "payments", "Org CA", {"a.example"}, start);
  auto client = testing::MakeCert("alice", "", "Client CA", {}, start + 60);
  auto copy = [](const X509* c) { return testing::CertPtr(X509_dup(const_cast<X509*>(c))); };
  CertFactsCache cache(4);
  auto first = cache.Get(client.get());
  auto again = copy(client.get());
  EXPECT_EQ(cache.Get(again.get()), first);
  auto other = cache.Get(server.get());
  EXPECT_NE(other, first);
  EXPECT_EQ(other->first_ou, "payments");
  EXPECT_EQ(first->subject, "alice");

  for (int i = 0; i < 10; ++i) {
    auto c = testing::MakeCert(fmt::format("c{}", i), "", "Client CA", {}, start);
    EXPECT_EQ(cache.Get(c.get())->subject, fmt::format("c{}", i));
    EXPECT_LE(cache.Size(), 4u);
  }

  for (const X509* c :
       {static_cast<const X509*>(client.get()), static_cast<const X509*>(nullptr)}) {
    auto plain = NewTLSInfo(7, 0x0303, 0xC02F, c, server.get());
    auto fresh = copy(server.get());
    auto cached = NewTLSInfo(7, 0x0303, 0xC02F, c, fresh.get(), &cache);
    EXPECT_EQ(cached->Subject, plain->Subject);
    EXPECT_EQ(cached->DNSNames, plain->DNSNames);
    EXPECT_EQ(cached->Issuer, plain->Issuer);
    EXPECT_EQ(cached->NotBefore.Unix(), plain->NotBefore.Unix());
    EXPECT_EQ(cached->NotAfter.Unix(), plain->NotAfter.Unix());
    EXPECT_EQ(cached->ClientSubject, plain->ClientSubject);
    EXPECT_EQ(cached->ClientIssuer, plain->ClientIssuer);
    EXPECT_EQ(cached->ClientNotBefore.Unix(), plain->ClientNotBefore.Unix());
    EXPECT_EQ(cached->ClientNotAfter.Unix(), plain->ClientNotAfter.Unix());
  }
}

// Connections of many threads share the table while it starts over: each still gets the facts
// of its own certificate, and no entry is freed under a reader (the sanitizer build's part).
TEST(CertFactsCacheTest, ThreadsShareATableThatStartsOver) {
  std::vector<testing::CertPtr> certs;
  for (int i = 0; i < 5; ++i) {
    // Parsed from their encoding, as a peer's are, so that copying them only reads them.
    auto made = testing::MakeCert(fmt::format("c{}", i), "", "Client CA", {}, 1700000000);
    certs.emplace_back(X509_dup(made.get()));
  }
  CertFactsCache cache(2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const size_t at = static_cast<size_t>(i + t) % certs.size();
        testing::CertPtr copy(X509_dup(certs[at].get()));
        if (cache.Get(copy.get())->subject != fmt::format("c{}", at)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.Size(), 2u);
}

}  // namespace
}  // namespace tollgate::topology::tls_details_test
