/*
 * Turns a connection's version, cipher suite and certificates into the record reported with a
 * link. NewTLSInfo reads each certificate directly or, when given a cache, through
 * CertFactsCache::Get, which parses only on a miss. The cache holds its own reference to each
 * certificate and releases it when the entry is replaced or cleared. Facts are handed out as
 * shared constant objects, so they outlive their entry.
 */
#include "topology/tls_details.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>

#include "base/ciphersuites.h"
#include "base/linkhash.h"
#include "base/x509_names.h"

namespace tollgate::topology {

namespace {

std::string nameEntry(const X509_NAME* name, int nid) {
  if (name == nullptr) return "";
  // The search begins after the given position, so -1 includes entry 0; the first match wins.
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  // The library allocates the buffer, which is freed once copied. A negative length means the
  // conversion failed and left nothing to free.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string commonName(const X509_NAME* name) { return nameEntry(name, NID_commonName); }

// A missing or unreadable time becomes a default Time.
model::Time utcTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // timegm takes the fields as UTC; mktime would shift them by the local zone.
  return model::Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
}

}  // namespace

std::string TLSVersionText(uint16_t version) {
  switch (version) {
    // 0x0300 is the number of SSL 3.0 and shares the TLS 1.0 text.
    case 0x0300:
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    default:
      return fmt::format("INVALID {:04x}", version);
  }
}

std::string FirstSubjectOU(const X509* cert) {
  if (cert == nullptr) return "";
  return nameEntry(X509_get_subject_name(cert), NID_organizationalUnitName);
}

CertFacts ReadCertFacts(const X509* cert) {
  CertFacts f;
  if (cert == nullptr) return f;
  f.subject = commonName(X509_get_subject_name(cert));
  f.issuer = commonName(X509_get_issuer_name(cert));
  f.first_ou = FirstSubjectOU(cert);
  f.dns_names = base::CertDNSNames(cert);
  f.not_before = utcTime(X509_get0_notBefore(cert));
  f.not_after = utcTime(X509_get0_notAfter(cert));
  return f;
}

CertFactsCache::~CertFactsCache() { clearLocked(); }

// The caller holds the lock exclusively, except the destructor, which must run when no other
// thread uses the cache.
void CertFactsCache::clearLocked() {
  for (auto& [k, e] : by_fingerprint_) X509_free(e.cert);
  by_fingerprint_.clear();
}

size_t CertFactsCache::Size() const {
  std::shared_lock lock(mu_);
  return by_fingerprint_.size();
}

std::shared_ptr<const CertFacts> CertFactsCache::Get(const X509* cert) {
  // The library keeps the SHA-1 fingerprint of a certificate once it has looked at its
  // extensions (which a verified peer's certificate has had; our own may not have): finding the
  // entry then costs no hashing of the certificate. The encodings are compared before an entry is
  // trusted.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Purpose -1 tests no purpose: the call is made only to have the extensions parsed, so its
  // result is ignored.
  if (cert != nullptr) (void)X509_check_purpose(const_cast<X509*>(cert), -1, 0);
  if (cert == nullptr || X509_digest(cert, EVP_sha1(), md, &len) != 1) {
    // Without a fingerprint there is no key, so the facts are returned but not stored.
    return std::make_shared<const CertFacts>(ReadCertFacts(cert));
  }
  std::string key(reinterpret_cast<const char*>(md), len);
  {
    std::shared_lock lock(mu_);
    auto it = by_fingerprint_.find(key);
    if (it != by_fingerprint_.end() && X509_cmp(it->second.cert, cert) == 0) {
      return it->second.facts;
    }
  }
  // Parsing happens outside the lock so that it holds up no other thread. Two threads that miss
  // together both parse, and the later one replaces the entry.
  auto facts = std::make_shared<const CertFacts>(ReadCertFacts(cert));
  std::unique_lock lock(mu_);
  // Many distinct clients: the table starts over rather than grow.
  if (by_fingerprint_.size() >= capacity_) clearLocked();
  auto [it, inserted] = by_fingerprint_.try_emplace(std::move(key), Entry{nullptr, facts});
  if (!inserted) {
    // Releases the reference being overwritten. Should it be the same object, the caller's own
    // reference keeps it alive.
    X509_free(it->second.cert);
    it->second.facts = facts;
  }
  // This reference is the one that clearLocked or a later replacement gives back.
  X509_up_ref(const_cast<X509*>(cert));
  it->second.cert = const_cast<X509*>(cert);
  return facts;
}

std::shared_ptr<model::TLSInfo> NewTLSInfo(uint64_t link_id, uint16_t version,
                                           uint16_t cipher_suite, const X509* client,
                                           const X509* server, CertFactsCache* facts) {
  auto info = std::make_shared<model::TLSInfo>();
  info->LinkID = base::LinkIDText(link_id);
  info->Version = TLSVersionText(version);
  // The suite is looked up by its two bytes: 0xC02F is split into 0xC0 and 0x2F.
  info->CipherSuite = std::string(base::ToString(static_cast<uint8_t>(cipher_suite >> 8),
                                                 static_cast<uint8_t>(cipher_suite & 0xff)));
  auto read = [&](const X509* cert) {
    return facts != nullptr ? facts->Get(cert)
                            : std::make_shared<const CertFacts>(ReadCertFacts(cert));
  };
  if (server != nullptr) {
    auto f = read(server);
    info->Subject = f->subject;
    info->DNSNames = f->dns_names;
    info->Issuer = f->issuer;
    info->NotBefore = f->not_before;
    info->NotAfter = f->not_after;
  }
  // With no client certificate the client fields keep their defaults.
  if (client != nullptr) {
    auto f = read(client);
    info->ClientSubject = f->subject;
    info->ClientIssuer = f->issuer;
    info->ClientNotBefore = f->not_before;
    info->ClientNotAfter = f->not_after;
  }
  return info;
}

}  // namespace tollgate::topology
