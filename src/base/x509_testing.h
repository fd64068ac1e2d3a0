// Test helpers for certificates and signing requests: throw-away self-signed certificates (with
// or without their key) and the printed form of a request, all as PEM or text.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

namespace tollgate::base::testing {

// Builds a certificate for `cn` that is valid for 24 hours from not_before. Its fresh key is
// thrown away, so use MakeTestPair where the key is needed too.
inline std::string MakeTestCert(const std::string& cn, const std::vector<std::string>& dns,
                                std::chrono::system_clock::time_point not_before) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert),
                std::chrono::system_clock::to_time_t(not_before + std::chrono::hours(24)));
  // This points into the certificate, so the entry added next lands there directly, and the name
  // must not be freed on its own.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // An issuer equal to the subject, together with the signature by the certificate's own key,
  // makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (!dns.empty()) {
    std::string san;
    // The names a and b give "DNS:a,DNS:b", the list syntax the extension parser reads. A comma
    // within a name would therefore split it.
    for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would make it invalid.
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's memory, so it has to be copied before BIO_free.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

struct TestPair {
  std::string cert;
  std::string key;
};

// Valid from now for 86400 seconds, one day, and without DNS names; the key returned is the one
// that signed the certificate.
inline TestPair MakeTestPair(const std::string& cn) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
  };
  TestPair out{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }), pem([&](BIO* b) {
                 PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
               })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The request's subject and extensions as OpenSSL prints them.
inline std::string RequestText(const std::string& pem) {
  // Reads `pem` in place without copying it; the parsed request does not depend on it, so the BIO
  // can go at once.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  // Text that does not parse as a request gives an empty string.
  if (!req) return {};
  BIO* out = BIO_new(BIO_s_mem());
  X509_REQ_print(out, req);
  X509_REQ_free(req);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string text(data, n);
  BIO_free(out);
  return text;
}

}  // namespace tollgate::base::testing
