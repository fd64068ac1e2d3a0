#include "proxy/tls_libraries.h"

#include <gtest/gtest.h>
#include <openssl/decoder.h>
#include <openssl/provider.h>

#include <string_view>
#include <thread>
#include <vector>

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
  // Each context serves on its own provider, and offers public key decoders alone: a context
  // that fell back on the default provider would build every certificate's key decoder from
  // all forty of its decoders again.
  for (size_t slot : {1u, 2u}) {
    EXPECT_FALSE(OSSL_PROVIDER_available(l.At(slot), "default"));
    struct Count {
      int all = 0, other = 0;
    } count;
    OSSL_DECODER_do_all_provided(
        l.At(slot),
        [](OSSL_DECODER* d, void* arg) {
          auto* c = static_cast<Count*>(arg);
          ++c->all;
          const std::string_view props = OSSL_DECODER_get0_properties(d);
          if (!props.contains("input=der") || !props.contains("structure=SubjectPublicKeyInfo")) {
            ++c->other;
          }
        },
        &count);
    EXPECT_GT(count.all, 0);
    EXPECT_EQ(count.other, 0);
  }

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

// A session context reads every kind of key a peer's certificate may carry, and the copies of
// our own keys, carried over as parameters, still sign what the certificate's key verifies.
TEST(TlsLibraries, KeyKindsCopiedAndReadInTheirContext) {
  auto libs = TlsLibraries::Make(1);
  ASSERT_TRUE(libs);
  OSSL_LIB_CTX* lib = (*libs)->At(1);
  struct Case {
    const char* type;
    const char* param;
    const EVP_MD* md;
  };
  const Case cases[] = {{"EC", "P-256", EVP_sha256()},
                        {"EC", "P-384", EVP_sha384()},
                        {"RSA", nullptr, EVP_sha256()},
                        {"ED25519", nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.param ? c.param : ""));
    const std::string_view type = c.type;
    EVP_PKEY* raw = c.param         ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, c.param)
                    : type == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, size_t{2048})
                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, c.type);
    ASSERT_NE(raw, nullptr);
    std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    X509_set_pubkey(cert.get(), key.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    ASSERT_GT(X509_sign(cert.get(), key.get(), c.md), 0);

    auto cert_copy = CopyCertInto(lib, cert);
    auto key_copy = CopyKeyInto(lib, key);
    ASSERT_TRUE(cert_copy);
    ASSERT_TRUE(key_copy);
    EVP_PKEY* pub = X509_get0_pubkey(cert_copy.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(testing::ProviderIn(lib, EVP_PKEY_get0_provider(pub)));
    EXPECT_TRUE(testing::ProviderIn(lib, EVP_PKEY_get0_provider(key_copy.get())));
    EXPECT_EQ(X509_verify(cert_copy.get(), pub), 1);

    const std::string_view message = "signed in the session context";
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    const char* md = c.md ? EVP_MD_get0_name(c.md) : nullptr;
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    size_t len = 0;
    std::vector<unsigned char> sig;
    ASSERT_EQ(EVP_DigestSignInit_ex(sign, nullptr, md, lib, nullptr, key_copy.get(), nullptr), 1);
    ASSERT_EQ(EVP_DigestSign(sign, nullptr, &len, data, message.size()), 1);
    sig.resize(len);
    ASSERT_EQ(EVP_DigestSign(sign, sig.data(), &len, data, message.size()), 1);
    EVP_MD_CTX_free(sign);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit_ex(verify, nullptr, md, lib, nullptr, pub, nullptr), 1);
    EXPECT_EQ(EVP_DigestVerify(verify, sig.data(), len, data, message.size()), 1);
    EVP_MD_CTX_free(verify);
  }
}

}  // namespace
}  // namespace tollgate::proxy::tls_libraries_test
