/*
 * Keeps parsed certificates and service attachments in step with their record stores, and finds
 * the certificate for a service. Insert on the certificate table parses the PEM texts first, so a
 * bad pair changes nothing. A lookup by service goes from service to attachment to certificate ID
 * to parsed chain. Each table guards its index and its store calls with its own lock, and the
 * transaction functions bring a table to a given list through its public methods, one locked call
 * at a time.
 */
#include "model/external_cert_map.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <unordered_set>

#include "base/gofmt.h"
#include "base/log.h"

namespace tollgate::model {

namespace log = base::log;
using model::externalcert::Info;

namespace {

// The BIO reads the caller's bytes without copying them, so the text must outlive it.
std::shared_ptr<BIO> memBio(std::string_view text) {
  return std::shared_ptr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                              BIO_free);
}

// The record as %+v shows it, without its key.
std::string sanitizedText(const Info& info) {
  // Built field by field so that the key is replaced by an empty string; a field added to Info has
  // to be added here to appear in the log.
  return "&" + base::GoStruct({{"ID", info.ID},
                               {"OrgID", info.OrgID},
                               {"Domains", info.Domains},
                               {"Certificate", info.Certificate},
                               {"PrivateKey", std::string()},
                               {"CertificateExpiresAt", info.CertificateExpiresAt},
                               {"CreatedAt", info.CreatedAt}});
}

}  // namespace

base::Result<TLSCertificatePtr> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto out = std::make_shared<TLSCertificate>();
  auto certs = memBio(cert_pem);
  // Reading stops at the end of the text or at the first block that does not parse, keeping the
  // certificates before it. Each one passes into a shared_ptr that frees it.
  while (X509* x = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    out->chain.emplace_back(x, X509_free);
  }
  // Even a normal end of input leaves an error in OpenSSL's per-thread queue, where a later,
  // unrelated call could mistake it for its own.
  ERR_clear_error();
  if (out->chain.empty()) {
    return base::Fail("tls: failed to find any PEM data in certificate input");
  }
  auto keys = memBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (key == nullptr) return base::Fail("tls: failed to find any PEM data in key input");
  // Ownership passes to out before the pair is checked, so the failing return below frees the key
  // as well.
  out->key.reset(key, EVP_PKEY_free);
  if (X509_check_private_key(out->chain.front().get(), key) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return TLSCertificatePtr(std::move(out));
}

void ExternalcertMapInfo::Insert(ExternalcertInfoPtr info) {
  if (!info || info->ID.empty()) return;
  std::unique_lock lock(mu_);
  // A refused update leaves the earlier record and its parsed form in place under the same ID.
  auto cert = X509KeyPair(info->Certificate, info->PrivateKey);
  if (!cert) {
    log::Error("{}: info is {}", cert.error().message(), sanitizedText(*info));
    return;
  }
  cert_.insert_or_assign(info->ID, std::move(*cert));
  // The record is moved last, because its ID is still needed for the index above.
  store_.Insert(std::move(info));
}

TLSCertificatePtr ExternalcertMapInfo::GetCert(std::string_view cert_id) const {
  std::shared_lock lock(mu_);
  auto it = cert_.find(cert_id);
  return it == cert_.end() ? nullptr : it->second;
}

std::vector<ExternalcertInfoPtr> ExternalcertMapInfo::GetAll() const {
  std::shared_lock lock(mu_);
  return store_.GetAll();
}

void ExternalcertMapInfo::Delete(std::string_view cert_id) {
  std::unique_lock lock(mu_);
  if (auto it = cert_.find(cert_id); it != cert_.end()) cert_.erase(it);
  store_.Delete(cert_id);
}

void ExternalcertAttachment::Insert(ExternalcertAttachmentPtr info) {
  if (!info || info->ID.empty()) return;
  std::unique_lock lock(mu_);
  // An attachment moved to another service stops naming its earlier one, which would
  // otherwise be served the other service's certificate.
  std::erase_if(attachmentIDForService_, [&info](const auto& entry) {
    return entry.second == info->ID && entry.first != info->RegisteredServiceID;
  });
  // A second attachment for the same service takes over the index entry, while the older record
  // remains in the store.
  attachmentIDForService_.insert_or_assign(info->RegisteredServiceID, info->ID);
  store_.Insert(std::move(info));
}

ExternalcertAttachmentPtr ExternalcertAttachment::GetFromServiceID(
    std::string_view service_id) const {
  std::shared_lock lock(mu_);
  auto it = attachmentIDForService_.find(service_id);
  if (it == attachmentIDForService_.end()) return nullptr;
  return store_.Get(it->second);
}

std::vector<ExternalcertAttachmentPtr> ExternalcertAttachment::GetAll() const {
  std::shared_lock lock(mu_);
  return store_.GetAll();
}

void ExternalcertAttachment::Delete(std::string_view attachment_id) {
  std::unique_lock lock(mu_);
  // The record supplies the service ID for the index, so it is fetched before the store drops it.
  auto info = store_.Get(attachment_id);
  if (!info) return;
  auto it = attachmentIDForService_.find(info->RegisteredServiceID);
  // The index entry goes only if it still names this attachment. If a1 and then a2 were attached
  // to s1, the index holds a2, and deleting a1 must not take s1's certificate away.
  if (it != attachmentIDForService_.end() && it->second == info->ID) {
    attachmentIDForService_.erase(it);
  }
  store_.Delete(attachment_id);
}

TLSCertificatePtr ExtCertDir::GetCert(std::string_view service_id) const {
  // One table at a time: the attachment's lock is released before the certificate table's.
  auto attachment = attachments_.GetFromServiceID(service_id);
  if (!attachment) return nullptr;
  // The result shares ownership of the chain and key, so a caller can go on using them after the
  // certificate is deleted or replaced.
  return certs_.GetCert(attachment->ExternalcertID);
}

namespace {

// Inserts come before deletions, so a record that stays listed is never absent in between. Readers
// can still see intermediate states, as each call locks separately. An empty list deletes
// everything stored.
template <class Table, class Ptr>
void endTransaction(Table& table, const std::vector<Ptr>& infos) {
  std::unordered_set<std::string> kept;
  for (const auto& info : infos) {
    if (!info) continue;
    table.Insert(info);
    // Noted even when Insert refused the record. With a and b stored and a faulty a plus a valid c
    // listed, the old a stays, c is added and b is deleted.
    kept.insert(info->ID);
  }
  // GetAll returns a list of its own, so deleting from the table does not disturb the loop.
  for (const auto& stored : table.GetAll()) {
    if (!kept.contains(stored->ID)) table.Delete(stored->ID);
  }
}

}  // namespace

void EndTransactionExternalcertMap(ExternalcertMapInfo& table,
                                   const std::vector<ExternalcertInfoPtr>& infos) {
  endTransaction(table, infos);
}

void EndTransactionExternalcertRegisteredServiceAttachmentMap(
    ExternalcertAttachment& table, const std::vector<ExternalcertAttachmentPtr>& infos) {
  endTransaction(table, infos);
}

}  // namespace tollgate::model
