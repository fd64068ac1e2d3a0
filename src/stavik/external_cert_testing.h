// Test helper: a throw-away self-signed certificate and its key, both PEM.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace tollgate::stavik::testing {

struct TestPair {
  std::string cert;
  std::string key;
};

inline TestPair MakeTestPair(const std::string& cn) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for 86400 seconds, which is one day.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs; the name is copied
  // here, so the CN entry has to be added first.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own memory, so the bytes are copied out before BIO_free
    // releases it.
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

}  // namespace tollgate::stavik::testing
