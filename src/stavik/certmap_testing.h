// Test helper: a throw-away self-signed certificate with a chosen NotBefore, as PEM.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

namespace tollgate::stavik::testing {

// Builds a P-256 key and a version 3 certificate that the key signs itself, valid for 24 hours
// from not_before, and returns only the PEM text. The key is freed at the end, so nothing else can
// be signed with it.
inline std::string MakeTestCert(const std::string& cn, const std::vector<std::string>& dns,
                                std::chrono::system_clock::time_point not_before) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert),
                std::chrono::system_clock::to_time_t(not_before + std::chrono::hours(24)));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is a copy of the subject, so the CN must be in place before this.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (!dns.empty()) {
    std::string san;
    // Names a and b give "DNS:a,DNS:b"; with no names the extension is left out altogether.
    for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields above, so any change to them belongs before it.
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory and is copied before BIO_free releases it.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace tollgate::stavik::testing
