// Throw-away certificates for the link tests: subject CN and OU, issuer CN, DNS names and a
// validity start.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace tollgate::topology::testing {

// Drops one reference, so a certificate also held elsewhere stays alive.
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// The issuer is only a name: the certificate is signed with the key it carries, so it does not
// chain to a real authority.
inline CertPtr MakeCert(const std::string& cn, const std::string& ou, const std::string& issuer,
                        const std::vector<std::string>& dns, time_t not_before) {
  // Made on the first call and shared by all later certificates, which saves generating a key for
  // each.
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  ASN1_TIME_set(X509_getm_notBefore(cert), not_before);
  ASN1_TIME_set(X509_getm_notAfter(cert), not_before + 86400);
  auto add = [](X509_NAME* name, const char* field, const std::string& value) {
    // An empty value leaves the field out instead of adding a blank one.
    if (value.empty()) return;
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  };
  add(X509_get_subject_name(cert), "OU", ou);
  add(X509_get_subject_name(cert), "CN", cn);
  X509_NAME* iss = X509_NAME_new();
  add(iss, "CN", issuer);
  X509_set_issuer_name(cert, iss);
  // The certificate took a copy of the name, so the local one is freed.
  X509_NAME_free(iss);
  X509_set_pubkey(cert, key);
  if (!dns.empty()) {
    std::string san;
    // Names "a.example" and "b.example" become "DNS:a.example,DNS:b.example".
    for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields set above.
  X509_sign(cert, key, EVP_sha256());
  return CertPtr(cert);
}

}  // namespace tollgate::topology::testing
