#include "proxy/tls_libraries.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

namespace tollgate::proxy {

namespace {

thread_local size_t thread_slot = 0;

}  // namespace

base::Result<TlsLibrariesPtr> TlsLibraries::Make(size_t threads) {
  std::shared_ptr<TlsLibraries> out(new TlsLibraries);
  out->own_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    Own own{OSSL_LIB_CTX_new(), nullptr};
    // Loaded outright rather than on first use, which would read no configuration either: a
    // context without a provider would fail the first handshake instead of start-up.
    if (own.ctx) own.provider = OSSL_PROVIDER_load(own.ctx, "default");
    if (!own.provider) {
      OSSL_LIB_CTX_free(own.ctx);
      ERR_clear_error();
      return base::Fail("tls: cannot make a library context");
    }
    out->own_.push_back(own);
  }
  return TlsLibrariesPtr(std::move(out));
}

TlsLibraries::~TlsLibraries() {
  for (auto& own : own_) {
    OSSL_PROVIDER_unload(own.provider);
    OSSL_LIB_CTX_free(own.ctx);
  }
}

OSSL_LIB_CTX* TlsLibraries::At(size_t slot) const {
  return slot == 0 || slot > own_.size() ? nullptr : own_[slot - 1].ctx;
}

size_t TlsLibraries::ThreadSlot() { return thread_slot; }
void TlsLibraries::BindThread(size_t slot) { thread_slot = slot; }

std::shared_ptr<X509> CopyCertInto(OSSL_LIB_CTX* ctx, const std::shared_ptr<X509>& cert) {
  if (!ctx || !cert) return cert;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return nullptr;
  X509* copy = X509_new_ex(ctx, nullptr);
  const unsigned char* p = der;
  if (copy && !d2i_X509(&copy, &p, len)) copy = nullptr;  // d2i freed it
  OPENSSL_free(der);
  ERR_clear_error();
  return copy ? std::shared_ptr<X509>(copy, X509_free) : nullptr;
}

std::shared_ptr<EVP_PKEY> CopyKeyInto(OSSL_LIB_CTX* ctx, const std::shared_ptr<EVP_PKEY>& key) {
  if (!ctx || !key) return key;
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  const unsigned char* p = der;
  EVP_PKEY* copy = d2i_AutoPrivateKey_ex(nullptr, &p, len, ctx, nullptr);
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  ERR_clear_error();
  return copy ? std::shared_ptr<EVP_PKEY>(copy, EVP_PKEY_free) : nullptr;
}

}  // namespace tollgate::proxy
