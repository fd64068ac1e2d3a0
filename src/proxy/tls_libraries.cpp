#include "proxy/tls_libraries.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tollgate::proxy {

namespace {

thread_local size_t thread_slot = 0;

// The provider of a session context serves the default provider's algorithms, made by an
// instance of it loaded into a context of the slot's own (the "backing" context), with one
// exception: of the decoders it offers only those that read a public key from DER.
//
// Every certificate a handshake reads has its public key decoded, and the library builds that
// decoder anew each time from every decoder the context offers, each matched against every key
// type's names: with the default provider's forty decoders that took more of a handshake than
// the key's own arithmetic. Nothing a session context reads needs the others (PEM, private key
// structures, key blobs): keys come into it as parameters (CopyKeyInto), certificates as DER.
// The same build walks every key type the context manages, so it manages only those a TLS
// session uses: the kinds of key a certificate or a key exchange carries, and the HMAC keys and
// key derivations of the record layer. Left out: X9.42 and SM2 keys (no TLS version here signs
// or agrees with them) and the MAC and password-hash key types. Of the public key decoders it
// keeps one per kept key type, without the one that only re-labels the structure for a second
// pass: each type's own decoder reads the structure whole. A certificate decodes in two thirds
// of the time then.
//
// The backing context keeps what the algorithms themselves look up (digests, random
// generators) on the slot's thread alone, as the session context keeps the rest.
constexpr const char* kSessionProvider = "tollgate-session";

// The default provider's tables and answers are the same for every instance; these read them
// from one the process keeps for that alone.
OSSL_PROVIDER* tables() {
  static OSSL_PROVIDER* const made = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* p = ctx ? OSSL_PROVIDER_load(ctx, "default") : nullptr;
    ERR_clear_error();
    return p;
  }();
  return made;
}

bool hasProperty(std::string_view definition, std::string_view property) {
  while (!definition.empty()) {
    const size_t comma = definition.find(',');
    if (definition.substr(0, comma) == property) return true;
    if (comma == std::string_view::npos) break;
    definition.remove_prefix(comma + 1);
  }
  return false;
}

constexpr std::string_view kCertificateKeyTypes[] = {"RSA",    "RSA-PSS", "EC", "ED25519", "ED448",
                                                     "X25519", "X448",    "DH", "DSA"};
constexpr std::string_view kRecordKeyTypes[] = {"HMAC", "TLS1-PRF", "HKDF"};

// An algorithm's first name is the one its provider gives it ("EC" of "EC:id-ecPublicKey:...").
bool namedAmong(const OSSL_ALGORITHM& a, std::span<const std::string_view> names) {
  const std::string_view all = a.algorithm_names;
  return std::ranges::find(names, all.substr(0, all.find(':'))) != names.end();
}

std::vector<OSSL_ALGORITHM> defaultAlgorithms(int operation, auto keep) {
  std::vector<OSSL_ALGORITHM> out;
  int no_cache = 0;
  const OSSL_ALGORITHM* all =
      tables() ? OSSL_PROVIDER_query_operation(tables(), operation, &no_cache) : nullptr;
  for (const OSSL_ALGORITHM* a = all; a && a->algorithm_names; ++a) {
    if (keep(*a)) out.push_back(*a);
  }
  out.push_back(OSSL_ALGORITHM{nullptr, nullptr, nullptr, nullptr});
  return out;
}

const std::vector<OSSL_ALGORITHM>& publicKeyDecoders() {
  static const std::vector<OSSL_ALGORITHM> made =
      defaultAlgorithms(OSSL_OP_DECODER, [](const OSSL_ALGORITHM& a) {
        const std::string_view props = a.property_definition ? a.property_definition : "";
        return hasProperty(props, "input=der") &&
               hasProperty(props, "structure=SubjectPublicKeyInfo") &&
               namedAmong(a, kCertificateKeyTypes);
      });
  return made;
}

const std::vector<OSSL_ALGORITHM>& sessionKeyTypes() {
  static const std::vector<OSSL_ALGORITHM> made =
      defaultAlgorithms(OSSL_OP_KEYMGMT, [](const OSSL_ALGORITHM& a) {
        return namedAmong(a, kCertificateKeyTypes) || namedAmong(a, kRecordKeyTypes);
      });
  return made;
}

const OSSL_ALGORITHM* sessionQuery(void*, int operation, int* no_cache) {
  if (operation == OSSL_OP_DECODER) {
    *no_cache = 0;
    return publicKeyDecoders().data();
  }
  if (operation == OSSL_OP_KEYMGMT) {
    *no_cache = 0;
    return sessionKeyTypes().data();
  }
  return OSSL_PROVIDER_query_operation(tables(), operation, no_cache);
}

int sessionCapabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  return OSSL_PROVIDER_get_capabilities(tables(), capability, cb, arg);
}

const OSSL_PARAM* sessionGettableParams(void*) { return OSSL_PROVIDER_gettable_params(tables()); }

int sessionGetParams(void*, OSSL_PARAM params[]) {
  return OSSL_PROVIDER_get_params(tables(), params);
}

// The provider context is the backing instance's, which that instance frees when it is unloaded.
void sessionTeardown(void*) {}

const OSSL_DISPATCH kSessionDispatch[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)()>(sessionTeardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(sessionQuery)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<void (*)()>(sessionCapabilities)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(sessionGettableParams)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)()>(sessionGetParams)},
    {0, nullptr}};

// The backing instance of the provider being loaded: the library gives a provider's start no
// argument of ours, and it starts on the loading thread, inside the load.
thread_local OSSL_PROVIDER* loading_backing = nullptr;

int sessionInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                void** provctx) {
  if (!loading_backing) return 0;
  *out = kSessionDispatch;
  *provctx = OSSL_PROVIDER_get0_provider_ctx(loading_backing);
  return 1;
}

OSSL_PROVIDER* loadSessionProvider(OSSL_LIB_CTX* ctx, OSSL_PROVIDER* backing) {
  if (!tables() || !OSSL_PROVIDER_add_builtin(ctx, kSessionProvider, sessionInit)) return nullptr;
  loading_backing = backing;
  OSSL_PROVIDER* p = OSSL_PROVIDER_load(ctx, kSessionProvider);
  loading_backing = nullptr;
  return p;
}

}  // namespace

base::Result<TlsLibrariesPtr> TlsLibraries::Make(size_t threads) {
  std::shared_ptr<TlsLibraries> out(new TlsLibraries);
  out->own_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    Own own;
    // Loaded outright rather than on first use, which would read no configuration either: a
    // context without a provider would fail the first handshake instead of start-up.
    own.backing_ctx = OSSL_LIB_CTX_new();
    if (own.backing_ctx) own.backing = OSSL_PROVIDER_load(own.backing_ctx, "default");
    if (own.backing) own.ctx = OSSL_LIB_CTX_new();
    if (own.ctx) own.provider = loadSessionProvider(own.ctx, own.backing);
    // Kept before it is known to be whole, so that the destructor frees what was made.
    out->own_.push_back(own);
    if (!own.provider) {
      ERR_clear_error();
      return base::Fail("tls: cannot make a library context");
    }
  }
  return TlsLibrariesPtr(std::move(out));
}

TlsLibraries::~TlsLibraries() {
  // The session context's provider runs on its backing instance: that goes last.
  for (auto& own : own_) {
    if (own.provider) OSSL_PROVIDER_unload(own.provider);
    OSSL_LIB_CTX_free(own.ctx);
    if (own.backing) OSSL_PROVIDER_unload(own.backing);
    OSSL_LIB_CTX_free(own.backing_ctx);
  }
}

OSSL_LIB_CTX* TlsLibraries::At(size_t slot) const {
  return slot == 0 || slot > own_.size() ? nullptr : own_[slot - 1].ctx;
}

size_t TlsLibraries::ThreadSlot() { return thread_slot; }
void TlsLibraries::BindThread(size_t slot) { thread_slot = slot; }

namespace {

template <class T, void (*Free)(T*)>
struct Freed {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freed<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freed<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Freed<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freed<SSL, SSL_free>>;

// A self-signed certificate of the key kind the agent's own certificates have.
CertPtr warmCertificate(OSSL_LIB_CTX* lib, EVP_PKEY* key) {
  CertPtr cert(X509_new_ex(lib, nullptr));
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("warm-up");
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

// Both ends present the certificate and trust it alone, with its signature checked as a
// client certificate's is.
CtxPtr warmContext(OSSL_LIB_CTX* lib, const SSL_METHOD* method, X509* cert, EVP_PKEY* key,
                   int version) {
  CtxPtr ctx(SSL_CTX_new_ex(lib, nullptr, method));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 ||
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert) != 1 ||
      SSL_CTX_set_min_proto_version(ctx.get(), version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), version) != 1) {
    return nullptr;
  }
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_CHECK_SS_SIGNATURE);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  return ctx;
}

bool warmHandshake(OSSL_LIB_CTX* lib, X509* cert, EVP_PKEY* key, int version) {
  CtxPtr sctx = warmContext(lib, TLS_server_method(), cert, key, version);
  CtxPtr cctx = warmContext(lib, TLS_client_method(), cert, key, version);
  if (!sctx || !cctx) return false;
  SslPtr server(SSL_new(sctx.get()));
  SslPtr client(SSL_new(cctx.get()));
  BIO* to_server = nullptr;
  BIO* to_client = nullptr;
  if (!server || !client || BIO_new_bio_pair(&to_server, 0, &to_client, 0) != 1) return false;
  SSL_set_bio(server.get(), to_server, to_server);
  SSL_set_bio(client.get(), to_client, to_client);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());
  bool server_done = false;
  bool client_done = false;
  for (int step = 0; step < 20 && !(server_done && client_done); ++step) {
    if (!client_done) client_done = SSL_do_handshake(client.get()) == 1;
    if (!server_done) server_done = SSL_do_handshake(server.get()) == 1;
  }
  if (!server_done || !client_done) return false;
  // A record each way: the record layer's ciphers are fetched for their first record.
  char byte = 'w';
  return SSL_write(client.get(), &byte, 1) == 1 && SSL_read(server.get(), &byte, 1) == 1 &&
         SSL_write(server.get(), &byte, 1) == 1 && SSL_read(client.get(), &byte, 1) == 1;
}

}  // namespace

bool TlsLibraries::Warm(size_t slot) const {
  OSSL_LIB_CTX* lib = At(slot);
  if (lib == nullptr) return false;
  KeyPtr key(EVP_PKEY_Q_keygen(lib, nullptr, "EC", "P-256"));
  CertPtr cert = key ? warmCertificate(lib, key.get()) : nullptr;
  bool ok = cert != nullptr;
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    ok = ok && warmHandshake(lib, cert.get(), key.get(), version);
  }
  ERR_clear_error();
  return ok;
}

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

// Carried over as the key's parameters: a session context reads no private key encodings.
std::shared_ptr<EVP_PKEY> CopyKeyInto(OSSL_LIB_CTX* ctx, const std::shared_ptr<EVP_PKEY>& key) {
  if (!ctx || !key) return key;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* copy = nullptr;
  const char* type = EVP_PKEY_get0_type_name(key.get());
  EVP_PKEY_CTX* pctx = type ? EVP_PKEY_CTX_new_from_name(ctx, type, nullptr) : nullptr;
  if (pctx && EVP_PKEY_todata(key.get(), EVP_PKEY_KEYPAIR, &params) == 1 &&
      EVP_PKEY_fromdata_init(pctx) == 1) {
    if (EVP_PKEY_fromdata(pctx, &copy, EVP_PKEY_KEYPAIR, params) != 1) copy = nullptr;
  }
  // The private half is in there too.
  for (OSSL_PARAM* p = params; p && p->key; ++p) {
    if (p->data) OPENSSL_cleanse(p->data, p->data_size);
  }
  OSSL_PARAM_free(params);
  EVP_PKEY_CTX_free(pctx);
  ERR_clear_error();
  return copy ? std::shared_ptr<EVP_PKEY>(copy, EVP_PKEY_free) : nullptr;
}

}  // namespace tollgate::proxy
