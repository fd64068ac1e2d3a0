#include "topology/tls_details.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/ciphersuites.h"
#include "base/linkhash.h"
#include "base/x509_names.h"

namespace tollgate::topology {

namespace {

std::string nameEntry(const X509_NAME* name, int nid) {
  if (name == nullptr) return "";
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string commonName(const X509_NAME* name) { return nameEntry(name, NID_commonName); }

model::Time utcTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return model::Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
}

}  // namespace

std::string TLSVersionText(uint16_t version) {
  switch (version) {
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

std::shared_ptr<model::TLSInfo> NewTLSInfo(uint64_t link_id, uint16_t version,
                                           uint16_t cipher_suite, const X509* client,
                                           const X509* server) {
  auto info = std::make_shared<model::TLSInfo>();
  info->LinkID = base::LinkIDText(link_id);
  info->Version = TLSVersionText(version);
  info->CipherSuite = std::string(base::ToString(static_cast<uint8_t>(cipher_suite >> 8),
                                                 static_cast<uint8_t>(cipher_suite & 0xff)));
  if (server != nullptr) {
    info->Subject = commonName(X509_get_subject_name(server));
    info->DNSNames = base::CertDNSNames(server);
    info->Issuer = commonName(X509_get_issuer_name(server));
    info->NotBefore = utcTime(X509_get0_notBefore(server));
    info->NotAfter = utcTime(X509_get0_notAfter(server));
  }
  if (client != nullptr) {
    info->ClientSubject = commonName(X509_get_subject_name(client));
    info->ClientIssuer = commonName(X509_get_issuer_name(client));
    info->ClientNotBefore = utcTime(X509_get0_notBefore(client));
    info->ClientNotAfter = utcTime(X509_get0_notAfter(client));
  }
  return info;
}

}  // namespace tollgate::topology
