/*
 * Builds the TLS contexts that tunnel servers accept with, and picks the certificate for each
 * handshake from a table of claims keyed by server address and name. ozkBuildConfig makes a
 * template, SetTemplate attaches the store to it, and AddCertInfo and DelCertInfo then edit the
 * claims. During a handshake, chooseCertificate asks the store for a certificate and switches the
 * session to a context holding that certificate; verifyPeer then judges the client's certificate
 * and selectProtocol its protocol offer. What one session needs or reports, such as the refusal
 * reason, hangs on the SSL object, so it survives the switch. One shared mutex guards the store's
 * tables: readers share it, changes take it alone.
 */
#include "proxy/server_tls.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/keypair.h"
#include "base/log.h"
#include "proxy/conn_table.h"
#include "proxy/ozkconn.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

// Acts as a floor for the age limit, not a ceiling: ozkVerifyPeerCertificate refuses a certificate
// only when it is older than this and also older than the configured maximum.
constexpr auto kOwnKindsMaxAge = std::chrono::hours(24 * 180);
// A message whose ContainerID equals this takes the separate VPN path in AddCertInfo and leaves no
// claim in the address table.
constexpr std::string_view kVPNServerID = "vpn-server";

// The order matters, because newContext turns on server preference: the first suite here that the
// client also offers and the certificate's key type allows wins. The list governs TLS 1.2; OpenSSL
// configures the TLS 1.3 suites separately.
constexpr const char* kSuitesECDSAAndRSA =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384";
constexpr const char* kSuitesRSA = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";

// Brings a client's server name to one case before lookup, since host names compare without regard
// to case.
std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a byte above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// --- per-context and per-session data ---------------------------------------------------------

class CertContexts;

// What the callbacks of a context need: the options it was made with and, once a store serves
// it, the store and the contexts the certificate choice switches sessions to. Owned by the
// context.
struct CtxData {
  // A full copy per context, so verifyPeer finds the clock and the age limit on whichever context
  // the session uses at that moment, template or per-certificate.
  TemplateOptions options;
  // Not owned, so the store must outlive every context that points at it. While it is null,
  // chooseCertificate leaves the session on its own context.
  const ServerConfigMap* store = nullptr;
  // Only a template owns its certificates' contexts; they point back without owning, which
  // keeps them from holding themselves alive. A session keeps the context it was made from,
  // so the choice on a second hello (after a retry request) still finds them.
  std::shared_ptr<CertContexts> own;
  std::weak_ptr<CertContexts> certs;
};

// One context per served certificate, made from the template's CA pool and options, and
// verifying clients with the template's CA store. The library checks that the private key fits
// the certificate whenever a pair is installed; installed once here, a handshake only switches
// its session to the context. A context lives as long as its certificate object, and as long as
// any session that switched to it.
class CertContexts : public std::enable_shared_from_this<CertContexts> {
 public:
  // Contexts in the library context of `slot` (see TlsLibraries), sharing `cas`, which was made
  // there.
  CertContexts(CAPoolPtr pool, TemplateOptions options, size_t slot, X509_STORE* cas)
      : pool_(std::move(pool)), options_(std::move(options)), slot_(slot), cas_(cas) {
    // The extra reference is released in the destructor, so the CA store stays valid even if the
    // template's context is freed first.
    X509_STORE_up_ref(cas_);
  }
  ~CertContexts() { X509_STORE_free(cas_); }
  // A copy would release the CA store's single reference a second time.
  CertContexts(const CertContexts&) = delete;
  CertContexts& operator=(const CertContexts&) = delete;

  // The context serving `cert`, made on first use; null when the library refuses the pair.
  SslCtxPtr For(const model::TLSCertificatePtr& cert, const ServerConfigMap* store);
  // Drops the contexts of certificates nobody holds any more, and their keys with them.
  void Forget();

 private:
  // The certificate is held weakly so that this cache never keeps it alive. An expired pointer
  // also tells a dead entry from a new certificate allocated at the same address.
  struct Made {
    std::weak_ptr<const model::TLSCertificate> cert;
    SslCtxPtr ctx;
  };

  const CAPoolPtr pool_;
  const TemplateOptions options_;
  const size_t slot_;
  X509_STORE* const cas_;
  // AddCertInfo and DelCertInfo take this while holding the store's lock, so code running under it
  // must not call back into the store.
  std::shared_mutex mu_;
  // Keyed by the object, not its content: the store and the external certificates hand out the
  // same object for every handshake until the certificate is replaced.
  std::unordered_map<const model::TLSCertificate*, Made> made_;
};

// Per session: the offered protocols and the reason of a refusal.
struct SslData {
  std::vector<std::string> protocols;
  // Separates a session that never had protocols set, for which selectProtocol ignores the
  // client's offer, from one that did.
  bool has_protocols = false;
  // Written by chooseCertificate or verifyPeer when they end a handshake, and read afterwards
  // through HandshakeRefusal, because the library's own error carries no such text.
  std::string refusal;
  // Runs once the session has been switched to its certificate's context; a failed choice does not
  // reach it.
  HelloHook hello;
};

void freeCtxData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<CtxData*>(ptr);
}
void freeSslData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SslData*>(ptr);
}

// The index is registered once per process, on first use, and initialising a local static is
// thread-safe. Registering freeCtxData with it makes the library delete the data together with the
// context.
int ctxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCtxData);
  return index;
}
// Works like ctxIndex, with the data tied to the life of the SSL object instead.
int sslIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSslData);
  return index;
}

CtxData* ctxData(const SSL_CTX* ctx) {
  return static_cast<CtxData*>(SSL_CTX_get_ex_data(ctx, ctxIndex()));
}
SslData* sslData(const SSL* ssl) { return static_cast<SslData*>(SSL_get_ex_data(ssl, sslIndex())); }
// Creates the data on first use, so callbacks can record a refusal on a session nobody prepared.
// The session owns the result, and callers must not delete it.
SslData& sslDataMade(SSL* ssl) {
  if (auto* d = sslData(ssl)) return *d;
  auto* d = new SslData;
  SSL_set_ex_data(ssl, sslIndex(), d);
  return *d;
}

// Gives an empty string when the subject has no common name, because the buffer starts zeroed. A
// name longer than 255 bytes is cut to fit.
std::string commonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// Certificate times are in UTC, hence timegm; mktime would shift the result by the machine's time
// zone.
std::chrono::system_clock::time_point notBefore(X509* cert) {
  struct tm t = {};
  ASN1_TIME_to_tm(X509_get0_notBefore(cert), &t);
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

// Whole seconds only, with hours not folded into days: 90 minutes gives 1h30m0s and 180 days gives
// 4320h0m0s.
std::string hms(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{}h{}m{}s", s / 3600, (s / 60) % 60, s % 60);
}

// The library calls this for the certificates of the client's chain, with depth 0 being the
// client's own. Its verdict on the issuers passes through unchanged, and the age rule is added
// only for a leaf the library has already accepted.
int verifyPeer(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const CtxData* data = ssl ? ctxData(SSL_get_SSL_CTX(ssl)) : nullptr;
  if (!data) return 1;
  // The second argument is true because chain verification has succeeded by this point, which
  // limits the age rule to the name prefixes checked there.
  auto st = ozkVerifyPeerCertificate(X509_STORE_CTX_get_current_cert(store), true,
                                     data->options.now(), data->options.max_client_cert_age);
  if (st) return 1;
  sslDataMade(ssl).refusal = st.error().message();
  // Without an error set here, the verify result could still read as success although the
  // handshake is being refused.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Picks by the server's order, since its list is passed first. Every path without a match answers
// NOACK, which lets the handshake continue with no protocol agreed instead of failing it.
int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void*) {
  const SslData* d = sslData(ssl);
  if (!d || !d->has_protocols) return SSL_TLSEXT_ERR_NOACK;
  // ALPN's wire form puts a length byte before each name, so h2 becomes the byte 2 followed by the
  // two letters.
  std::string wire;
  for (const auto& p : d->protocols) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  // The answer must outlive this call: point into the client's offer, which the session keeps.
  for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
    // The choice may point into the local wire string, so its bytes are searched for again in the
    // offer. With h2 and http/1.1 offered, the entries start at offsets 0 and 3.
    if (in[i] == *outlen && std::equal(chosen, chosen + *outlen, in + i + 1)) {
      *out = in + i + 1;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The host name of the hello's server-name extension, empty without one.
std::string helloServerName(SSL* ssl) {
  // The parsed extension is not available this early in the handshake, so the raw bytes are walked
  // by hand, with each length checked before use.
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1 || len < 2) {
    return {};
  }
  // The extension starts with a two-byte list length, then entries of one type byte, a two-byte
  // length and the name. For example.com the list length is 3 + 11 = 14, the name starts at offset
  // 5 and the extension ends at 16.
  size_t list = (size_t{p[0]} << 8) | p[1];
  size_t i = 2;
  while (i + 3 <= len && i < 2 + list) {
    unsigned type = p[i];
    size_t n = (size_t{p[i + 1]} << 8) | p[i + 2];
    i += 3;
    // A name length that runs past the extension ends the walk, and the result is then empty, as
    // if no name had been sent.
    if (i + n > len) break;
    if (type == TLSEXT_NAMETYPE_host_name)
      return std::string(reinterpret_cast<const char*>(p + i), n);
    i += n;
  }
  return {};
}

// Lists the client's protocols in the order offered. The store uses them only for its log line;
// the actual choice is made later in selectProtocol.
std::vector<std::string> helloProtocols(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  std::vector<std::string> out;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) != 1 ||
      len < 2) {
    return out;
  }
  // Starts after the two-byte list length. A truncated entry stops the loop, and the entries
  // before it are kept.
  for (size_t i = 2; i < len;) {
    size_t n = p[i];
    if (i + 1 + n > len) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
    i += 1 + n;
  }
  return out;
}

// Runs on the client hello, before the library has settled on a certificate, which is what makes
// switching contexts here possible. A failure stores its reason on the session and ends the
// handshake with an internal-error alert.
int chooseCertificate(SSL* ssl, int* alert, void*) {
  const CtxData* data = ctxData(SSL_get_SSL_CTX(ssl));
  if (!data || !data->store) return SSL_CLIENT_HELLO_SUCCESS;
  auto cert =
      data->store->GetCertificate(TlsInnerConn(ssl), helloServerName(ssl), helloProtocols(ssl));
  // Three outcomes are told apart here: an error from the store keeps its own message, a null or
  // chainless certificate counts as not found, and a pair the library refuses counts as not
  // usable.
  if (cert && *cert && !(*cert)->chain.empty()) {
    // The lock yields null once the template that owns the contexts is gone; the handshake is then
    // refused instead of reaching freed data.
    auto certs = data->certs.lock();
    SslCtxPtr ctx = certs ? certs->For(*cert, data->store) : nullptr;
    // The session keeps its own verify mode, options, suites and client-CA list; what it reads
    // from the new context (the CA store, the ALPN and verify callbacks' data) is the
    // template's too.
    if (ctx && SSL_set_SSL_CTX(ssl, ctx.get()) == ctx.get()) {
      if (auto* d = sslData(ssl); d && d->hello) d->hello(ssl, helloServerName(ssl));
      return SSL_CLIENT_HELLO_SUCCESS;
    }
    sslDataMade(ssl).refusal = "server certificate not usable";
  } else {
    sslDataMade(ssl).refusal = cert ? "server cert not found" : cert.error().message();
  }
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

// A context in the library context of `slot`, which the context's last holder keeps alive
// until the context is gone. It verifies clients with `cas` when given (a store made in the
// same library context), else with a store of its own.
SslCtxPtr newContext(const CAPool& pool, const TemplateOptions& options, size_t slot = 0,
                     X509_STORE* cas = nullptr) {
  // Slot 0 and the absence of libraries are both possible here. A null library context selects
  // OpenSSL's default one and the plain constructor.
  const TlsLibrariesPtr& libraries = options.libraries;
  OSSL_LIB_CTX* lib = libraries ? libraries->At(slot) : nullptr;
  SslCtxPtr ctx;
  if (!lib) {
    ctx.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  } else if (SSL_CTX* made = SSL_CTX_new_ex(lib, nullptr, TLS_server_method())) {
    // The deleter captures the shared pointer, which ties the library context's life to this
    // context: it cannot be freed while the SSL_CTX still uses it.
    ctx.reset(made, [libraries](SSL_CTX* c) { SSL_CTX_free(c); });
  }
  if (!ctx) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(c, options.use_rsa ? kSuitesRSA : kSuitesECDSAAndRSA);
  // Tickets off, zero TLS 1.3 tickets and no session cache together rule out resumption. A resumed
  // session would skip the certificate exchange, and with it the age check in verifyPeer.
  SSL_CTX_set_options(c,
                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(c, 0);
  // The chain served is the one the certificate message carried; building one from the CA
  // store would verify our own certificate in every handshake and send the root along.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Must come before the store is read back on the next line, so that the pointer refers to the
  // shared CA store. The call takes a reference of its own.
  if (cas) SSL_CTX_set1_cert_store(c, cas);
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const auto& ca : pool) {
    // The list gets duplicates because it frees its names itself, while the pool's certificates
    // stay shared with other contexts.
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
    // A store passed in already holds the CAs, so only the name list is still needed.
    if (cas) continue;
    // The verification of a client's chain reads the CA's key and extensions, which belong to
    // the library context the certificate was read in.
    auto cert = CopyCertInto(lib, ca);
    if (!cert) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return nullptr;
    }
    // The store takes its own reference, so the local copy may go at the end of the iteration.
    X509_STORE_add_cert(store, cert.get());
  }
  // Ownership of the list moves to the context here; the early return above has to free it by
  // hand.
  SSL_CTX_set_client_CA_list(c, names);
  // The second flag refuses a client that sends no certificate at all; peer verification alone
  // would let it through.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeer);
  SSL_CTX_set_alpn_select_cb(c, selectProtocol, nullptr);
  auto* data = new CtxData;
  data->options = options;
  // From here the context owns the data and deletes it through freeCtxData.
  SSL_CTX_set_ex_data(c, ctxIndex(), data);
  return ctx;
}

// Installs copies made in `lib`, the context's own library context; the context holds them.
Status useCertAndKey(SSL_CTX* ctx, const model::TLSCertificate& cert, OSSL_LIB_CTX* lib = nullptr) {
  if (cert.chain.empty()) return base::Fail("certificate without chain");
  std::vector<std::shared_ptr<X509>> chain;
  for (const auto& c : cert.chain) chain.push_back(CopyCertInto(lib, c));
  auto key = CopyKeyInto(lib, cert.key);
  // Both the key and every certificate must have been copied, as a null entry would otherwise end
  // up in the chain.
  if (!key || std::find(chain.begin(), chain.end(), nullptr) != chain.end()) {
    return base::Fail("certificate not usable");
  }
  // The first certificate is the leaf and goes in separately; this stack carries just the issuers
  // after it. It borrows its entries, so sk_X509_free below releases the stack and not the
  // certificates.
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest, chain[i].get());
  // The final 1 allows replacing a pair already installed. A result other than 1 includes the case
  // where the key does not match the leaf.
  int ok = SSL_CTX_use_cert_and_key(ctx, chain[0].get(), key.get(), rest, 1);
  sk_X509_free(rest);
  ERR_clear_error();
  if (ok != 1) return base::Fail("certificate not usable");
  return {};
}

// Looks under the shared lock, builds with no lock held, then inserts under the exclusive one, so
// a slow build does not stall handshakes for other certificates. Two threads may build for the
// same certificate; the first to insert wins and the other's context is dropped.
SslCtxPtr CertContexts::For(const model::TLSCertificatePtr& cert, const ServerConfigMap* store) {
  if (!cert || !pool_) return nullptr;
  {
    std::shared_lock l(mu_);
    // An expired entry at this address belonged to an object that is gone.
    if (auto it = made_.find(cert.get()); it != made_.end() && !it->second.cert.expired()) {
      return it->second.ctx;
    }
  }
  SslCtxPtr ctx = newContext(*pool_, options_, slot_, cas_);
  OSSL_LIB_CTX* lib = options_.libraries ? options_.libraries->At(slot_) : nullptr;
  if (!ctx || !useCertAndKey(ctx.get(), *cert, lib)) return nullptr;
  if (auto* data = ctxData(ctx.get())) {
    // A second hello runs chooseCertificate against this context, so it needs the store, the link
    // to its siblings and the callback just as the template does.
    data->store = store;
    data->certs = weak_from_this();
    if (store) SSL_CTX_set_client_hello_cb(ctx.get(), chooseCertificate, nullptr);
  }
  std::unique_lock l(mu_);
  // Has to precede the insert: try_emplace leaves an existing key alone, so a dead entry at a
  // reused address would hand out the previous certificate's context.
  std::erase_if(made_, [](const auto& e) { return e.second.cert.expired(); });
  auto it = made_.try_emplace(cert.get(), Made{cert, ctx}).first;
  // Another handshake may have made one meanwhile: every session serves the same context.
  return it->second.ctx;
}

void CertContexts::Forget() {
  // Sessions hold references of their own, so dropping a context here does not disturb the
  // connections using it.
  std::unique_lock l(mu_);
  std::erase_if(made_, [](const auto& e) { return e.second.cert.expired(); });
}

// Made when the certificate is stored, so that no handshake waits for it. A pair the library
// refuses is refused again, with its reason, by the handshake that would serve it.
void prepare(const TlsConfig& config, const model::TLSCertificatePtr& cert) {
  // Covers the context of each thread slot, since each slot has its own CertContexts. A result
  // already cached is returned at once.
  for (SSL_CTX* ctx : config.All()) {
    if (const auto* data = ctxData(ctx); data && data->own) (void)data->own->For(cert, data->store);
  }
}

void forgetUnheld(const TlsConfig& config) {
  for (SSL_CTX* ctx : config.All()) {
    if (const auto* data = ctxData(ctx); data && data->own) data->own->Forget();
  }
}

std::string extText(const ExtensionsPtr& e) {
  if (!e) return "<nil>";
  auto redirect = e->HTTPRedirect ? fmt::format("{{URL:{} StatusCode:{}}}", e->HTTPRedirect->URL,
                                                e->HTTPRedirect->StatusCode)
                                  : std::string("<nil>");
  auto health = e->HTTPHealthCheck
                    ? fmt::format("{{Method:{} Path:{}}}", e->HTTPHealthCheck->Method,
                                  e->HTTPHealthCheck->Path)
                    : std::string("<nil>");
  return fmt::format("&{{HTTPRedirect:{} HTTPHealthCheck:{}}}", redirect, health);
}

}  // namespace

// Renders the message for the log. The Priv field is not among those printed, and the certificate
// appears only through CertPretty.
std::string CertInfoText(const model::UserProxyCertInfo* p) {
  if (!p) return "(*proxy.UserProxyCertInfo)(nil)";
  const auto& m = *p;
  return fmt::format(
      "&proxy.UserProxyCertInfo{{Client:{} Server:{} IP:[{}] Cert:{:?} ServiceID:{:?} "
      "ServiceName:{:?} ContainerID:{:?} ContainerName:{:?} NetEqualsHost:{} Tollgate:{} "
      "DeleteAll:{} DeleteContainer:{} SNI:{:?}}}",
      m.Client, m.Server, fmt::join(m.IP, " "), base::keypair::CertPretty(m.Cert), m.ServiceID,
      m.ServiceName, m.ContainerID, m.ContainerName, m.NetEqualsHost, m.Tollgate, m.DeleteAll,
      m.DeleteContainer, m.SNI);
}

// --- building blocks ---------------------------------------------------------------------------

Result<CAPoolPtr> ozkCABundle(std::string_view pem) {
  if (pem.empty()) return base::Fail("empty cacert string");
  auto pool = std::make_shared<CAPool>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Reads until no further certificate parses. The ones before a broken block are kept, and only a
  // bundle yielding none is an error.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    pool->emplace_back(cert, X509_free);
  }
  BIO_free(bio);
  // Reaching the end of the input leaves an error in the thread's queue, which a later TLS call
  // could mistake for its own.
  ERR_clear_error();
  if (pool->empty()) return base::Fail("AppendCertsFromPEM failed to parse the cert PEM");
  return CAPoolPtr(std::move(pool));
}

// Returns null on failure, and one failing slot discards the whole set, so a finished config has a
// context for every slot.
TlsConfigPtr ozkBuildConfig(CAPoolPtr pool, TemplateOptions options) {
  if (!pool) {
    log::Error("PROXY nil ca arg");
    return nullptr;
  }
  // Filled in before any context is made, because each one copies the options and verifyPeer calls
  // the clock without testing it.
  if (!options.now) options.now = std::chrono::system_clock::now;
  auto ctx = newContext(*pool, options);
  if (!ctx) return nullptr;
  std::vector<SslCtxPtr> thread_ctxs;
  const size_t slots = options.libraries ? options.libraries->Size() : 1;
  // Slot 0 is the main context, so slot n is stored at index n - 1; ForThisThread relies on this.
  for (size_t slot = 1; slot < slots; ++slot) {
    auto made = newContext(*pool, options, slot);
    if (!made) return nullptr;
    thread_ctxs.push_back(std::move(made));
  }
  return std::make_shared<const TlsConfig>(
      TlsConfig{std::move(ctx), std::move(thread_ctxs), std::move(pool), options, {}});
}

const SslCtxPtr& TlsConfig::ForThisThread() const {
  const size_t slot = TlsLibraries::ThreadSlot();
  // With three thread contexts, slot 3 uses index 2, while slots 0 and 4 fall back to the main
  // context.
  return slot == 0 || slot > thread_ctxs.size() ? ctx : thread_ctxs[slot - 1];
}

// The pointers are borrowed and valid only as long as this config is held.
std::vector<SSL_CTX*> TlsConfig::All() const {
  std::vector<SSL_CTX*> out{ctx.get()};
  for (const auto& c : thread_ctxs) out.push_back(c.get());
  return out;
}

std::string TlsConfig::Describe() const {
  return fmt::format(
      "&tls.Config{{MinVersion:TLS1.2 CipherSuites:[{}] PreferServerCipherSuites:true "
      "ClientAuth:RequireAndVerifyClientCert ClientCAs:{} certificates "
      "SessionTicketsDisabled:true MaxClientCertAge:{} Certificates:{}}}",
      options.use_rsa ? kSuitesRSA : kSuitesECDSAAndRSA, pool ? pool->size() : 0,
      hms(options.max_client_cert_age), certificate ? 1 : 0);
}

// With verified set, only common names beginning with one of the two prefixes are subject to the
// age rule; without it, any leaf is. A missing leaf is an error only when the chain was said to be
// verified.
Status ozkVerifyPeerCertificate(X509* leaf, bool verified,
                                std::chrono::system_clock::time_point now,
                                std::chrono::nanoseconds max_age) {
  if (!leaf) {
    if (verified) return base::Fail("no leaf cert");
    return {};
  }
  std::string cn = commonName(leaf);
  if (verified && !cn.starts_with("Orwick Client") && !cn.starts_with("Orwick Tollgate")) {
    return {};
  }
  auto age = now - notBefore(leaf);
  // Both limits must be exceeded, so the larger one decides. With max_age at 90 days, a
  // certificate 120 days old passes and one 181 days old fails; with 365 days, one 200 days old
  // passes. A start date in the future gives a negative age, which passes too.
  if (age > kOwnKindsMaxAge && age > max_age) {
    return base::Failf("certificate for {} is too old, age={}", cn, hms(age));
  }
  return {};
}

// Takes effect only if set before the client hello is processed, since that is where the hook is
// called.
void SetHelloHook(SSL* ssl, HelloHook hook) { sslDataMade(ssl).hello = std::move(hook); }

void SetServerProtocols(SSL* ssl, std::vector<std::string> protocols) {
  auto& d = sslDataMade(ssl);
  d.protocols = std::move(protocols);
  d.has_protocols = true;
}

std::string ChosenProtocol(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  // The pointer belongs to the session and stays null when no protocol was agreed, which gives the
  // empty string.
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::string HandshakeRefusal(const SSL* ssl) {
  const SslData* d = sslData(ssl);
  return d ? d->refusal : std::string();
}

// --- the store ---------------------------------------------------------------------------------

ServerConfigMap::ServerConfigMap(OZKConnMap* conns) : conns_(conns ? conns : &ConnMap()) {}

void ServerConfigMap::SetTemplate(TlsConfigPtr config) {
  if (!config) return;
  // The contexts are not serving yet: the certificate choice is installed before they are shared.
  const auto contexts = config->All();
  // The position in All() equals the thread slot, which is how each CertContexts learns the
  // library context to build in.
  for (size_t slot = 0; slot < contexts.size(); ++slot) {
    auto* data = ctxData(contexts[slot]);
    if (!data) continue;
    data->store = this;
    // Setting the same template again keeps the certificate contexts it has already made.
    if (!data->own) {
      data->own = std::make_shared<CertContexts>(config->pool, config->options, slot,
                                                 SSL_CTX_get_cert_store(contexts[slot]));
      data->certs = data->own;
    }
    SSL_CTX_set_client_hello_cb(contexts[slot], chooseCertificate, nullptr);
  }
  log::Info("PROXY set server TLS config template to {}", config->Describe());
  // Addresses already in config_ keep the template they were created with; AddCertInfo uses the
  // new one only for addresses it has not seen.
  std::unique_lock l(mu_);
  template_ = std::move(config);
}

// The getter is later called with mu_ held for reading, so it must not call methods of this store
// that take the lock exclusively, or it deadlocks.
void ServerConfigMap::SetCertGetter(GetCerter getter) {
  std::unique_lock l(mu_);
  getCerter_ = std::move(getter);
}

// Records a certificate under each address and name the container serves, or as the VPN
// certificate. The pair is parsed and the template checked before the tables are touched, so a
// failure leaves the earlier claims in place.
Status ServerConfigMap::AddCertInfo(const model::UserProxyCertInfo* msg) {
  if (!msg) return base::Fail("nil msg");
  log::Info("PROXY {}", CertInfoText(msg));
  const bool vpn = msg->ContainerID == kVPNServerID;
  std::vector<std::string> names;
  auto ext = std::make_shared<serviceExtensions>();
  if (!vpn) {
    if (!msg->Container) return base::Fail("nil container in msg");
    if (msg->ContainerService) {
      // Names come from the service spec alone. A container without a service has none and is
      // recorded under its address, while its extensions are read from labels.
      names = msg->ContainerService->Spec.Attributes.TLSSNI;
      if (!names.empty()) log::Info("service spec has SNI [{}]", fmt::join(names, " "));
      ext->HTTPRedirect = msg->ContainerService->Spec.HTTPSettings.HTTPRedirect;
      ext->HTTPHealthCheck = msg->ContainerService->Spec.HTTPSettings.HTTPHealthCheck;
    } else {
      auto from_labels = model::service::ExtFromLabels(msg->Container->Labels);
      ext->HTTPRedirect = std::move(from_labels.redirect);
      ext->HTTPHealthCheck = std::move(from_labels.health_check);
    }
  }
  ExtensionsPtr extensions = std::move(ext);

  std::unique_lock l(mu_);
  auto cert = model::X509KeyPair(msg->Cert, msg->Priv);
  if (!cert) return base::Fail(cert.error());
  log::Info("PROXY CCTRL IPs [{}] cert {} service ID {} service name {} ext {}",
            fmt::join(msg->IP, " "), base::keypair::CertPretty(msg->Cert), msg->ServiceID,
            msg->ServiceName, extText(extensions));
  if (!template_) return base::Fail("nil tls config template");

  if (vpn) {
    log::Info("PROXY CCTRL cert is for VPN service ID {}", msg->ServiceID);
    // The VPN config gets a context with its certificate installed directly and no store attached,
    // so its handshakes skip the certificate choice.
    auto ctx = newContext(*template_->pool, template_->options);
    if (!ctx) return base::Fail("tls: cannot make a context");
    if (!useCertAndKey(ctx.get(), **cert)) return base::Fail("tls: VPN certificate not usable");
    configVPN_ = std::make_shared<const TlsConfig>(
        TlsConfig{std::move(ctx), {}, template_->pool, template_->options, *cert});
    serviceIDVPN_ = msg->ServiceID;
    return {};
  }

  const std::string& container_id = msg->Container->ContainerID;
  // Collects the pairs written by this message, to be compared with the whole table afterwards.
  std::set<std::pair<std::string, std::string>> recorded;
  for (const auto& a : msg->IP) {
    if (!config_.contains(a)) {
      config_[a] = template_;
      log::Info("created config for address {} service ID {}", a, msg->ServiceID);
    }
    std::vector<std::string> for_a;
    if (!names.empty()) {
      log::Info("recorded cert for SNI names [{}] address {}", fmt::join(names, " "), a);
      for_a = names;
    } else {
      log::Info("recorded cert for address {} without SNI", a);
      // Without names, the address itself serves as the name, which is the entry
      // lockedGetCertificate falls back to.
      for_a = {a};
    }
    for (const auto& n : for_a) {
      recorded.emplace(a, n);
      Claim c{*cert,          msg->ServiceID,
              !names.empty(), msg->ServiceName,
              container_id,   msg->Container->ContainerName,
              extensions};
      auto& claims = claims_[a][n];
      // Dropping this container's earlier claim and appending the new one makes the latest message
      // the active claim. If A and then B claim a name, B serves it; once B's claim is removed, A
      // serves it again.
      std::erase_if(claims, [&](const Claim& old) {
        return old.serviceID == c.serviceID && old.containerID == c.containerID;
      });
      claims.push_back(std::move(c));
      log::Info("recorded config cert for address {} name {} service ID {}", a, n, msg->ServiceID);
    }
  }

  // Names this container no longer serves for the service.
  std::vector<std::pair<std::string, std::string>> stale;
  // Stale pairs are gathered first and removed in a second loop, because removeClaims may erase
  // the very map entries being iterated. If a container served a.example and b.example and now
  // reports only a.example, the b.example pair lands here.
  for (const auto& [a, names_at] : claims_) {
    for (const auto& [n, claims] : names_at) {
      if (recorded.contains({a, n})) continue;
      for (const auto& c : claims) {
        if (c.containerID == container_id && c.serviceID == msg->ServiceID) {
          stale.emplace_back(a, n);
          break;
        }
      }
    }
  }
  for (const auto& [a, n] : stale) {
    removeClaims(a, n, [&](const Claim& c) {
      return c.containerID == container_id && c.serviceID == msg->ServiceID;
    });
    log::Info("removed (address={}, name={}) from ozkServerConfig map", a, n);
  }
  // Every address of one template shares the certificate's context.
  std::set<const TlsConfig*> prepared;
  for (const auto& a : msg->IP) {
    // The lookup cannot throw, since the loop above created an entry for every address in the
    // message.
    const TlsConfig* config = config_.at(a).get();
    if (prepared.insert(config).second) prepare(*config, *cert);
  }
  return {};
}

// Prunes emptied names and addresses, so an address present in claims_ has at least one claim.
// DelCertInfo depends on this to decide when to drop the config. The caller must hold mu_
// exclusively.
void ServerConfigMap::removeClaims(const std::string& address, const std::string& name,
                                   const std::function<bool(const Claim&)>& which) {
  auto a = claims_.find(address);
  if (a == claims_.end()) return;
  auto n = a->second.find(name);
  if (n == a->second.end()) return;
  std::erase_if(n->second, which);
  if (n->second.empty()) a->second.erase(n);
  if (a->second.empty()) claims_.erase(a);
}

Status ServerConfigMap::DelCertInfo(const model::UserProxyCertInfo* msg) {
  if (!msg) return base::Fail("nil msg");
  std::unique_lock l(mu_);
  // A deleted certificate's context goes with it (sessions that switched to it keep it), so
  // its key does not stay in memory until the next certificate is stored.
  std::set<TlsConfigPtr> templates{template_};
  for (const auto& [a, config] : config_) templates.insert(config);
  // Must run after the claims are gone: a certificate's context can be dropped only once nothing
  // holds the certificate.
  auto forget = [&] {
    for (const auto& t : templates) {
      if (t) forgetUnheld(*t);
    }
  };
  // The wildcard is recognised only as the first address, and the rest of the message is then
  // ignored.
  if (!msg->IP.empty() && msg->IP.front() == "*") {
    // The service data stays: connection set-up still sees which services an address had.
    config_.clear();
    for (auto& [a, names_at] : claims_) {
      for (auto& [n, claims] : names_at) {
        for (auto& c : claims) c.cert = nullptr;
      }
    }
    log::Info("PROXY CCTRL deleted all server certs");
    forget();
    return {};
  }
  log::Info("PROXY CCTRL deleting server certs for {}", CertInfoText(msg));
  for (const auto& a : msg->IP) {
    auto it = claims_.find(a);
    if (it == claims_.end()) continue;
    // Names are copied out first, since removeClaims can erase the inner map this loop walks.
    std::vector<std::string> names;
    for (const auto& [n, claims] : it->second) {
      if (std::any_of(claims.begin(), claims.end(),
                      [&](const Claim& c) { return c.serviceID == msg->ServiceID; })) {
        names.push_back(n);
      }
    }
    for (const auto& n : names) {
      log::Info("PROXY CCTRL deleting server cert, addr={}, name={}, service ID={}", a, n,
                msg->ServiceID);
      // Matches on the service ID alone, so claims of all the service's containers at this address
      // and name go together.
      removeClaims(a, n, [&](const Claim& c) { return c.serviceID == msg->ServiceID; });
    }
    // The address keeps its config as long as another service still has a claim there.
    if (!claims_.contains(a)) config_.erase(a);
  }
  log::Info("PROXY CCTRL deleted cert for [{}]", fmt::join(msg->IP, " "));
  forget();
  return {};
}

// The most recently added claim is the active one. The pointer goes into the table and is valid
// only while the caller holds mu_.
const ServerConfigMap::Claim* ServerConfigMap::active(const std::string& address,
                                                      const std::string& name) const {
  auto a = claims_.find(address);
  if (a == claims_.end()) return nullptr;
  auto n = a->second.find(name);
  if (n == a->second.end() || n->second.empty()) return nullptr;
  return &n->second.back();
}

// The service data is filled in even when the status is a failure, so callers can still read it
// after all certificates were deleted and config_ emptied.
std::pair<AddressConfig, Status> ServerConfigMap::Config(const std::string& address) const {
  std::shared_lock l(mu_);
  AddressConfig out;
  if (auto a = claims_.find(address); a != claims_.end()) {
    for (const auto& [n, claims] : a->second) {
      if (claims.empty()) continue;
      const Claim& c = claims.back();
      out.serviceIDs[n] = c.serviceID;
      out.serviceNames[n] = c.serviceName;
      out.containerIDs[n] = c.containerID;
      out.containerNames[n] = c.containerName;
      out.extensions[n] = c.extensions;
      out.isSNIs[n] = c.isSNI;
    }
  }
  auto it = config_.find(address);
  if (it == config_.end())
    return {std::move(out), base::Fail("No config for IP address " + address)};
  out.config = it->second;
  return {std::move(out), Status{}};
}

bool ServerConfigMap::HasConfig(const std::string& address) const {
  std::shared_lock l(mu_);
  return config_.contains(address);
}

// Finds the connection's record to learn which server address was dialled, then hands over to
// lockedGetCertificate under the same lock. A connection without a record is refused.
Result<model::TLSCertificatePtr> ServerConfigMap::GetCertificate(
    const Conn* conn, std::string_view server_name,
    const std::vector<std::string>& protocols) const {
  std::shared_lock l(mu_);
  auto rec = conn ? conns_->Get(conn) : nullptr;
  if (!rec) return base::Fail("no OZK conn for conn");
  const std::string& s = rec->ServerAddress();
  bool any = false;
  if (auto a = claims_.find(s); a != claims_.end()) {
    for (const auto& [n, claims] : a->second) {
      // One stored certificate under any name at this address is enough to go on. With none, the
      // lookup stops here, before the external getter is consulted.
      for (const auto& c : claims) any = any || c.cert;
    }
  }
  if (!any) {
    // Names and certificate summaries only: no private key reaches the log.
    std::vector<std::string> table;
    for (const auto& [a, names_at] : claims_) {
      for (const auto& [n, claims] : names_at) {
        if (claims.empty() || !claims.back().cert) continue;
        table.push_back(
            fmt::format("{}/{}:{}", a, n, commonName(claims.back().cert->chain.front().get())));
      }
    }
    log::Warn("PROXY [{}] m.cert map[{}]", rec->GetConnectionID(), fmt::join(table, " "));
    return base::Fail("no server certs");
  }
  // The quoted list is built only when the line will be written, as this runs in every handshake.
  if (log::Global().Enabled(log::Level::kInfo)) {
    std::vector<std::string> quoted;
    for (const auto& p : protocols) quoted.push_back(fmt::format("{:?}", p));
    log::Info("PROXY [{}] client hello SNI='{}', {}->{} protocols==[{}], certificate lookup",
              rec->GetConnectionID(), server_name, rec->ClientAddress(), s, fmt::join(quoted, " "));
  }
  return lockedGetCertificate(*rec, server_name);
}

// The claim for the name supplies the service ID; the external getter is asked for that service
// first, and the claim's own certificate is the fallback. The caller must hold mu_.
model::TLSCertificatePtr ServerConfigMap::lookup(OZKConn& conn, const std::string& name,
                                                 std::vector<std::string>& unknown) const {
  const std::string& s = conn.ServerAddress();
  auto stored = [&]() -> model::TLSCertificatePtr {
    const Claim* c = active(s, name);
    return c ? c->cert : nullptr;
  };
  if (!getCerter_) {
    log::Warn("PROXY [{}] external cert map is nil", conn.GetConnectionID());
    return stored();
  }
  auto a = claims_.find(s);
  if (a == claims_.end()) {
    log::Warn("PROXY [{}] no service ID info for address {}", conn.GetConnectionID(), s);
    return stored();
  }
  const Claim* c = active(s, name);
  if (!c) {
    // Said only once nothing serves the connection: a client naming the service by its host
    // name is often served by the address's own certificate.
    unknown.push_back(name);
    return nullptr;
  }
  if (auto ext = getCerter_(c->serviceID)) {
    log::Info("PROXY [{}] found external cert for service ID {}", conn.GetConnectionID(),
              c->serviceID);
    return ext;
  }
  log::Info("PROXY [{}] no external cert for service ID {}", conn.GetConnectionID(), c->serviceID);
  return c->cert;
}

// Tries the exact name, then its wildcard, then the address's own certificate, and notes on the
// connection which one matched.
Result<model::TLSCertificatePtr> ServerConfigMap::lockedGetCertificate(
    OZKConn& conn, std::string_view server_name) const {
  const std::string& id = conn.GetConnectionID();
  const std::string& s = conn.ServerAddress();
  // Reads the claim recorded without SNI, whose name is the address. This path does not consult
  // the external getter.
  auto address_cert = [&]() -> model::TLSCertificatePtr {
    const Claim* c = active(s, s);
    return c ? c->cert : nullptr;
  };
  if (server_name.empty()) {
    log::Info("PROXY [{}] no client hello SNI", id);
    if (auto cert = address_cert()) {
      log::Info("PROXY [{}] found server cert for address {}, no SNI", id, s);
      return cert;
    }
    return base::Failf("server cert for address {} not found", s);
  }
  std::string name = lower(server_name);
  std::vector<std::string> unknown;
  auto cert = lookup(conn, name, unknown);
  if (cert) {
    log::Info("PROXY [{}] SNI='{}' matched for certificate lookup", id, name);
  } else if (auto dot = name.find('.'); dot != std::string::npos) {
    // Only the first label is replaced: App.Example.com is lowered to app.example.com and then
    // tried as *.example.com. A name without a dot has no wildcard to try.
    std::string wildcard = "*." + name.substr(dot + 1);
    cert = lookup(conn, wildcard, unknown);
    if (cert) {
      log::Info("PROXY [{}] wildcard SNI='{}' matched {}->{}", id, wildcard, conn.ClientAddress(),
                s);
      conn.SetWildcardServerName(wildcard);
    }
  }
  if (cert) {
    // Stores the lowered name the client asked for, even when the wildcard entry was the one that
    // matched.
    conn.SetFullServerName(name);
    return cert;
  }
  log::Info("PROXY [{}] SNI did not match, trying the server address {}->{}", id,
            conn.ClientAddress(), s);
  if (auto by_address = address_cert()) {
    // Records that the certificate served was chosen in spite of the requested name and not
    // because of it.
    conn.SetIgnoredClientSNI(true);
    log::Info("PROXY [{}] ignored client hello SNI='{}', {}->{}", id, server_name,
              conn.ClientAddress(), s);
    return by_address;
  }
  for (const auto& n : unknown) log::Warn("PROXY [{}] no service ID for server name {}", id, n);
  return base::Fail("server cert not found");
}

// Gives one line per address that has a config. Addresses whose config was cleared by a delete-all
// are left out, although their claims remain.
std::vector<std::string> ServerConfigMap::DumpInfo() const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  for (const auto& [a, config] : config_) {
    std::string line = a + " ";
    auto it = claims_.find(a);
    if (it != claims_.end()) {
      std::string ids, snis, names, cids, cnames;
      for (const auto& [n, claims] : it->second) {
        if (claims.empty()) continue;
        const Claim& c = claims.back();
        ids += fmt::format("serviceID {}:{} ", n, c.serviceID);
        snis += fmt::format("SNI {} {} ", n, c.isSNI);
        names += fmt::format("serviceName {}:{} ", n, c.serviceName);
        cids += fmt::format("containerID {}:{} ", n, c.containerID);
        cnames += fmt::format("containerName {}:{}", n, c.containerName);
      }
      line += ids + snis + names + cids + cnames;
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Both values are copied under one lock, so the service ID belongs to the config returned with it.
// The config is null until a VPN certificate has been stored.
std::pair<TlsConfigPtr, std::string> ServerConfigMap::VPN() const {
  std::shared_lock l(mu_);
  return {configVPN_, serviceIDVPN_};
}

ServerConfigMap& ozkServerConfigMap() {
  // Deliberately never deleted: contexts keep a plain pointer to the store, and it therefore stays
  // valid for handshakes still running at process exit.
  static auto* m = new ServerConfigMap(&ConnMap());
  return *m;
}

}  // namespace tollgate::proxy
