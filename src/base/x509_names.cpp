/*
 * Decodes a certificate's subject alternative name extension into a temporary list and copies out
 * the DNS entries, skipping the other kinds.
 */
#include "base/x509_names.h"

#include <openssl/x509v3.h>

namespace tollgate::base {

std::vector<std::string> CertDNSNames(const X509* cert) {
  std::vector<std::string> out;
  if (cert == nullptr) return out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    // The explicit length avoids relying on a terminating zero, and the copy outlives the list
    // freed below.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace tollgate::base
