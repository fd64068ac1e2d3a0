#include "proxy/tls_libraries.h"

#include <gtest/gtest.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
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

// One session context and a certificate with its key, as the default context reads them.
struct OneContext {
  TlsLibrariesPtr libs;
  OSSL_LIB_CTX* lib = nullptr;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

OneContext MakeOneContext(const std::string& cn) {
  OneContext out;
  auto libs = TlsLibraries::Make(1);
  auto pair = base::testing::MakeTestPair(cn);
  auto parsed = model::X509KeyPair(pair.cert, pair.key);
  if (!libs || !parsed) return out;
  out.libs = *libs;
  out.lib = out.libs->At(1);
  out.cert = (*parsed)->chain.front();
  out.key = (*parsed)->key;
  return out;
}

// Copies into a context are made by that context's provider and still form the pair; the
// default context takes the objects as they are.
TEST(TlsLibraries, CopiesBelongToTheirContext) {
  const OneContext one = MakeOneContext("copied");
  ASSERT_TRUE(one.lib && one.cert && one.key);
  OSSL_LIB_CTX* lib = one.lib;
  const auto& cert = one.cert;
  const auto& key = one.key;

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
  const Case cases[] = {{"EC", "P-256", EVP_sha256()},    {"EC", "P-384", EVP_sha384()},
                        {"RSA", nullptr, EVP_sha256()},     {"RSA-PSS", nullptr, EVP_sha256()},
                        {"ED25519", nullptr, nullptr},      {"ED448", nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.param ? c.param : ""));
    const std::string_view type = c.type;
    EVP_PKEY* raw = nullptr;
    if (type == "RSA-PSS") {  // the quick generator takes no RSA-PSS
      EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, c.type, nullptr);
      if (gen != nullptr && EVP_PKEY_keygen_init(gen) == 1) EVP_PKEY_generate(gen, &raw);
      EVP_PKEY_CTX_free(gen);
    } else {
      raw = c.param         ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, c.param)
            : type == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.type, size_t{2048})
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, c.type);
    }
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

// The warm-up completes a handshake of each version in the slot's context, on a session
// context that offers only what sessions use, and leaves no error behind for the thread's next
// session to read as its own.
TEST(TlsLibraries, WarmUpHandshakesInTheSlotsContext) {
  auto libs = TlsLibraries::Make(2);
  ASSERT_TRUE(libs) << libs.error().message();
  std::thread([&] {
    TlsLibraries::BindThread(2);
    EXPECT_TRUE((*libs)->Warm(2));
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Again on a warm context, as a restarted accept loop would.
    EXPECT_TRUE((*libs)->Warm(2));
  }).join();
  EXPECT_FALSE((*libs)->Warm(0));
  EXPECT_FALSE((*libs)->Warm(3));
}

// A session context manages only the key types TLS uses: both versions' key exchanges, and the
// record layer's keys (the HMAC of TLS 1.2's CBC suites), still work in it.
TEST(TlsLibraries, SessionContextServesEveryExchangeAndRecordKind) {
  const OneContext one = MakeOneContext("served");
  ASSERT_TRUE(one.lib && one.cert && one.key);
  OSSL_LIB_CTX* lib = one.lib;
  auto cert = CopyCertInto(lib, one.cert);
  auto key = CopyKeyInto(lib, one.key);
  ASSERT_TRUE(cert && key);
  struct Case {
    int version;
    const char* ciphers;  // TLS 1.2's; TLS 1.3 keeps its own
    const char* group;
  };
  const Case cases[] = {{TLS1_3_VERSION, nullptr, "X25519"},
                        {TLS1_3_VERSION, nullptr, "P-256"},
                        {TLS1_3_VERSION, nullptr, "ffdhe2048"},
                        // TLS 1.2 also asks the certificate's curve of the groups
                        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-256"},
                        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", "X25519:P-256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ciphers ? c.ciphers : "TLS 1.3") + " " + c.group);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(
        SSL_CTX_new_ex(lib, nullptr, TLS_server_method()), SSL_CTX_free);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()),
                                                           SSL_CTX_free);
    ASSERT_TRUE(sctx && cctx);
    ASSERT_EQ(SSL_CTX_use_certificate(sctx.get(), cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), key.get()), 1);
    for (SSL_CTX* ctx : {sctx.get(), cctx.get()}) {
      SSL_CTX_set_min_proto_version(ctx, c.version);
      SSL_CTX_set_max_proto_version(ctx, c.version);
      ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, c.group), 1);
      if (c.ciphers) {
        ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, c.ciphers), 1);
      }
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(sctx.get()), SSL_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(cctx.get()), SSL_free);
    BIO *to_server = nullptr, *to_client = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&to_server, 0, &to_client, 0), 1);
    SSL_set_bio(server.get(), to_server, to_server);
    SSL_set_bio(client.get(), to_client, to_client);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    bool server_done = false, client_done = false;
    for (int step = 0; step < 20 && !(server_done && client_done); ++step) {
      if (!client_done) client_done = SSL_do_handshake(client.get()) == 1;
      if (!server_done) server_done = SSL_do_handshake(server.get()) == 1;
    }
    ASSERT_TRUE(server_done && client_done) << ERR_reason_error_string(ERR_get_error());
    const std::string_view sent = "relayed in the session context";
    ASSERT_EQ(SSL_write(client.get(), sent.data(), static_cast<int>(sent.size())),
              static_cast<int>(sent.size()));
    char got[64] = {};
    ASSERT_EQ(SSL_read(server.get(), got, sizeof got), static_cast<int>(sent.size()));
    EXPECT_EQ(std::string_view(got, sent.size()), sent);
    if (c.ciphers) {
      EXPECT_STREQ(SSL_get_cipher_name(server.get()), c.ciphers);
    }
  }
}

}  // namespace
}  // namespace tollgate::proxy::tls_libraries_test
