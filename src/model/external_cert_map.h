// Publicly issued certificates of registered services, kept with their private keys, and which
// certificate each service is served with. The access proxy asks for a service's certificate
// during its TLS handshakes while message handlers change both tables.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "model/stores.h"

namespace tollgate::model {

// A parsed certificate chain, leaf first, with the private key that belongs to the leaf.
struct TLSCertificate {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};
using TLSCertificatePtr = std::shared_ptr<const TLSCertificate>;

// Parses PEM texts into a chain and its key; fails when either does not parse or when the key
// is not the leaf's.
base::Result<TLSCertificatePtr> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

using ExternalcertInfoPtr = std::shared_ptr<const model::externalcert::Info>;
using ExternalcertAttachmentPtr =
    std::shared_ptr<const model::externalcert::RegisteredServiceAttachmentInfo>;

// The certificate table: the records of the store and, by certificate ID, their parsed form.
// The table's lock is always taken before the store's.
class ExternalcertMapInfo {
 public:
  explicit ExternalcertMapInfo(model::secpolicy::ExternalcertMapInfo& store) : store_(store) {}

  // A record whose certificate and key do not form a pair is logged and changes nothing.
  void Insert(ExternalcertInfoPtr info);
  TLSCertificatePtr GetCert(std::string_view cert_id) const;
  std::vector<ExternalcertInfoPtr> GetAll() const;
  void Delete(std::string_view cert_id);

 private:
  mutable std::shared_mutex mu_;
  model::secpolicy::ExternalcertMapInfo& store_;
  model::secpolicy::KeyMap<TLSCertificatePtr> cert_;
};

// The attachment table: the records of the store and which attachment each service has.
class ExternalcertAttachment {
 public:
  explicit ExternalcertAttachment(
      model::secpolicy::ExternalcertRegisteredServiceAttachmentMapInfo& store)
      : store_(store) {}

  void Insert(ExternalcertAttachmentPtr info);
  ExternalcertAttachmentPtr GetFromServiceID(std::string_view service_id) const;
  std::vector<ExternalcertAttachmentPtr> GetAll() const;
  void Delete(std::string_view attachment_id);

 private:
  mutable std::shared_mutex mu_;
  model::secpolicy::ExternalcertRegisteredServiceAttachmentMapInfo& store_;
  model::secpolicy::KeyMap<std::string> attachmentIDForService_;
};

// The access proxy's source of external certificates by service ID.
class ExtCertDir {
 public:
  ExtCertDir(const ExternalcertAttachment& attachments, const ExternalcertMapInfo& certs)
      : attachments_(attachments), certs_(certs) {}

  // Null for an unknown service, a service without attachment and an unknown certificate.
  TLSCertificatePtr GetCert(std::string_view service_id) const;

 private:
  const ExternalcertAttachment& attachments_;
  const ExternalcertMapInfo& certs_;
};

// Brings a table to a transaction's content: every listed record is inserted and every other
// stored record deleted. A listed record that is refused leaves its ID as it was.
void EndTransactionExternalcertMap(ExternalcertMapInfo& table,
                                   const std::vector<ExternalcertInfoPtr>& infos);
void EndTransactionExternalcertRegisteredServiceAttachmentMap(
    ExternalcertAttachment& table, const std::vector<ExternalcertAttachmentPtr>& infos);

}  // namespace tollgate::model
