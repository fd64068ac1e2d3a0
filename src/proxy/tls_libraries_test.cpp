#include "proxy/tls_libraries.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <thread>

#include "base/x509_testing.h"
#include "model/external_cert_map.h"
#include "proxy/testing.h"

namespace tollgate::proxy::tls_libraries_test {
namespace {

TEST(TlsLibraries, SlotsAndThreadBinding) {
  auto libs = TlsLibraries::Make(2);
  ASSERT_TRUE(libs) << libs.error().message();
  const TlsLibraries& l = **libs;
  EXPECT_EQ(l.Size(), 3u);
  EXPECT_EQ(l.At(0), nullptr);
  EXPECT_EQ(l.At(3), nullptr);
  ASSERT_NE(l.At(1), nullptr);
  ASSERT_NE(l.At(2), nullptr);
  EXPECT_NE(l.At(1), l.At(2));
  // Each context serves on its own: its default provider was loaded into it.
  for (size_t slot : {1u, 2u}) EXPECT_TRUE(OSSL_PROVIDER_available(l.At(slot), "default"));

  // The binding is the calling thread's alone.
  EXPECT_EQ(TlsLibraries::ThreadSlot(), 0u);
  TlsLibraries::BindThread(2);
  size_t other = 99;
  std::thread([&] { other = TlsLibraries::ThreadSlot(); }).join();
  EXPECT_EQ(TlsLibraries::ThreadSlot(), 2u);
  EXPECT_EQ(other, 0u);
  TlsLibraries::BindThread(0);
}

// Copies into a context are made by that context's provider and still form the pair; the
// default context takes the objects as they are.
TEST(TlsLibraries, CopiesBelongToTheirContext) {
  auto libs = TlsLibraries::Make(1);
  ASSERT_TRUE(libs);
  OSSL_LIB_CTX* lib = (*libs)->At(1);
  auto pair = base::testing::MakeTestPair("copied");
  auto parsed = model::X509KeyPair(pair.cert, pair.key);
  ASSERT_TRUE(parsed);
  const auto& cert = (*parsed)->chain.front();
  const auto& key = (*parsed)->key;

  EXPECT_EQ(CopyCertInto(nullptr, cert), cert);
  EXPECT_EQ(CopyKeyInto(nullptr, key), key);

  auto cert_copy = CopyCertInto(lib, cert);
  auto key_copy = CopyKeyInto(lib, key);
  ASSERT_TRUE(cert_copy);
  ASSERT_TRUE(key_copy);
  EXPECT_EQ(X509_cmp(cert_copy.get(), cert.get()), 0);
  EXPECT_EQ(X509_check_private_key(cert_copy.get(), key_copy.get()), 1);
  EXPECT_TRUE(testing::ProviderIn(lib, EVP_PKEY_get0_provider(key_copy.get())));
  EXPECT_TRUE(testing::ProviderIn(lib, EVP_PKEY_get0_provider(X509_get0_pubkey(cert_copy.get()))));
  EXPECT_FALSE(testing::ProviderIn(lib, EVP_PKEY_get0_provider(key.get())));
}

}  // namespace
}  // namespace tollgate::proxy::tls_libraries_test
