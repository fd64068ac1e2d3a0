// The TLS facts of one filed connection: protocol version, cipher suite and what the server's
// and the client's certificates say, as reported with a link.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/messages.h"

namespace tollgate::topology {

// "TLS 1.0".."TLS 1.2", anything else "INVALID %04x". Stavik reads these texts, so TLS 1.3 is
// not named either.
std::string TLSVersionText(uint16_t version);

// The first organisational unit of the certificate's subject; empty when it has none.
std::string FirstSubjectOU(const X509* cert);

// What the details record and the link read from one certificate.
struct CertFacts {
  std::string subject;  // common name
  std::string issuer;   // common name
  std::string first_ou;
  std::vector<std::string> dns_names;
  model::Time not_before;
  model::Time not_after;
};
CertFacts ReadCertFacts(const X509* cert);

// The facts of recently seen certificates, so that a certificate every connection shows (the
// server's own, a client's that reconnects) is read once. A certificate counts as seen when its
// encoding is the same, whatever object holds it. Safe for concurrent use.
class CertFactsCache {
 public:
  explicit CertFactsCache(size_t capacity = 256) : capacity_(capacity) {}
  ~CertFactsCache();
  CertFactsCache(const CertFactsCache&) = delete;
  CertFactsCache& operator=(const CertFactsCache&) = delete;

  std::shared_ptr<const CertFacts> Get(const X509* cert);
  size_t Size() const;

 private:
  struct Entry {
    X509* cert;  // a reference of our own, to compare encodings with
    std::shared_ptr<const CertFacts> facts;
  };
  void clearLocked();

  const size_t capacity_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> by_fingerprint_;
};

// The details record of a connection of `link_id`. The server certificate is required by the
// caller; `client` may be null (the client showed no certificate).
std::shared_ptr<model::TLSInfo> NewTLSInfo(uint64_t link_id, uint16_t version,
                                           uint16_t cipher_suite, const X509* client,
                                           const X509* server, CertFactsCache* facts = nullptr);

}  // namespace tollgate::topology
