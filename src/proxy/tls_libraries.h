// The library contexts TLS sessions run in: the process's default one, and one for each thread
// that serves connections on a core of its own.
//
// The TLS library keeps its tables of algorithms, decoders and providers per library context,
// each behind read-write locks of that context, and a handshake looks them up dozens of times
// (parsing the client's certificate alone walks every key decoder). Threads sharing a context
// take the same locks at every step, and pass their cache lines around more with every core
// added. With a context per serving thread every such lock stays on one thread.
//
// What a context's sessions use is made in that context: certificates and keys are copied into
// it, so that no handshake converts a key for another context's provider (the library caches such
// conversions under the key's own lock, shared again by every thread).
//
// A context's provider offers only the decoders that read public keys, which is all a session
// decodes, and only the key types a TLS session uses; the rest of its algorithms are the default
// provider's (see tls_libraries.cpp).
#pragma once

#include <openssl/evp.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.h"

namespace tollgate::proxy {

class TlsLibraries {
 public:
  // The default context and `threads` more. A context the library cannot make (or load its
  // provider into) is an error.
  static base::Result<std::shared_ptr<const TlsLibraries>> Make(size_t threads);
  ~TlsLibraries();
  TlsLibraries(const TlsLibraries&) = delete;
  TlsLibraries& operator=(const TlsLibraries&) = delete;

  // Slots: 0 is the default context, 1..threads the serving threads' own.
  size_t Size() const { return 1 + own_.size(); }
  // Null (the default context) for slot 0 and for a slot past the end.
  OSSL_LIB_CTX* At(size_t slot) const;

  // The slot whose context sessions started on the calling thread use: what BindThread last set
  // there, 0 on a thread never bound.
  static size_t ThreadSlot();
  static void BindThread(size_t slot);

  // Runs a whole mutual handshake of each TLS version in memory, in the slot's context on the
  // calling thread (the one the slot serves on), with a key and certificate made for it and
  // thrown away. The library fills a context's tables of fetched algorithms, and each thread's
  // random generators in it, on first use: left to the first connection a thread serves in
  // full, that happens in the middle of a burst of connections, and the few hundred blocks it
  // keeps for good land scattered among the burst's short-lived ones, each keeping a page of
  // them resident after the burst. False when a handshake did not complete.
  bool Warm(size_t slot) const;

 private:
  struct Own {
    OSSL_LIB_CTX* ctx = nullptr;
    OSSL_PROVIDER* provider = nullptr;
    // Where the algorithms of `provider` run (see tls_libraries.cpp).
    OSSL_LIB_CTX* backing_ctx = nullptr;
    OSSL_PROVIDER* backing = nullptr;
  };
  TlsLibraries() = default;

  std::vector<Own> own_;
};

using TlsLibrariesPtr = std::shared_ptr<const TlsLibraries>;

// Copies made in `ctx` from their encoding (the object itself for the default context); null
// when the library cannot read the encoding back.
std::shared_ptr<X509> CopyCertInto(OSSL_LIB_CTX* ctx, const std::shared_ptr<X509>& cert);
std::shared_ptr<EVP_PKEY> CopyKeyInto(OSSL_LIB_CTX* ctx, const std::shared_ptr<EVP_PKEY>& key);

}  // namespace tollgate::proxy
