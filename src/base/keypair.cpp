/*
 * Creates private keys with certificate requests signed by them, and reads a few facts back out of
 * PEM certificates. The public makers copy a constant template, put the caller's names into the
 * copy and pass it to newCSRPEM, which generates the key, fills the request, signs it and encodes
 * both as PEM. OpenSSL failures there become Result errors through sslError, while the certificate
 * readers answer with an empty value. The only state that changes between calls is the key kind
 * switch. The makers do not read it: they use the kind passed to them.
 */
#include "base/keypair.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <memory>

#include "base/gofmt.h"

namespace tollgate::base::keypair {

namespace {

using base::Error;
using base::Fail;
using base::Result;

// Atomic, so one thread may switch the kind while others ask for it. Until it is set,
// CurrentKeyKind answers P-256.
std::atomic<bool> use_rsa{false};

// One deleter for the OpenSSL handles used here: the pointer type picks the matching free
// function. A new handle type needs its own overload before Owned can hold it.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_NAME_ENTRY* p) const { X509_NAME_ENTRY_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  // Frees the extensions together with the stack, so an element must not also be freed or owned
  // elsewhere.
  void operator()(STACK_OF(X509_EXTENSION) * p) const {
    sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The OpenSSL error queue's first entry, or the operation name when the queue is empty.
Error sslError(std::string_view what) {
  // Takes the earliest entry, then drops the rest, so that leftovers are not reported as the cause
  // of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Error::Format("{}: {}", what, buf);
}

// Subject and alternative names of a request. The two templates below are never changed;
// each request fills its own copy.
struct CSRTemplate {
  std::vector<std::string> country;
  std::vector<std::string> organization;
  std::vector<std::string> organizational_unit;
  std::vector<std::string> locality;
  std::vector<std::string> province;
  std::string common_name = {};
  std::vector<std::string> dns_names = {};
  std::vector<std::string> ip_addresses = {};
};

// Units given by a caller replace the unit here and are not added to it.
const CSRTemplate kServerTemplate{
    .country = {"US"},
    .organization = {"VoreviVov"},
    .organizational_unit = {"Security"},
    .locality = {"Oakland"},
    .province = {"California"},
};

// One unit with an empty value: requests made from it carry an empty OU attribute, which the
// authority tells apart from no OU at all.
const CSRTemplate kClientTemplate{
    .country = {"US"},
    .organization = {"VoreviVov"},
    .organizational_unit = {""},
    .locality = {"Oakland"},
    .province = {"California"},
};

// Tells whether the text fits ASN.1's PrintableString. Characters such as "*", "@", "_" and "&" do
// not, so a value holding one is stored as UTF8String. An empty text passes, so the client
// template's empty unit becomes a PrintableString of length zero.
bool isPrintableString(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Adds one attribute with all its values. Several values share one RDN, and the value is set
// as given (an empty unit included) rather than through OpenSSL's length-checked string table.
Result<void> addNameValues(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    int type = isPrintableString(v) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // The length is passed explicitly, so an empty value is stored as zero bytes and a value is
    // not cut at an embedded NUL.
    Owned<X509_NAME_ENTRY> entry(X509_NAME_ENTRY_create_by_NID(
        nullptr, nid, type, reinterpret_cast<const unsigned char*>(v.data()),
        static_cast<int>(v.size())));
    if (!entry) return Fail(sslError("subject entry"));
    // Position -1 appends. The last argument opens a new RDN for the first value (0) and joins the
    // previous RDN for later ones (-1), so units {"a", "b"} give one RDN with two OU attributes.
    // OpenSSL adds a copy, so entry still frees its own.
    if (X509_NAME_add_entry(name, entry.get(), -1, i == 0 ? 0 : -1) != 1) {
      return Fail(sslError("subject entry"));
    }
  }
  return {};
}

// Writes the subject in the fixed order C, ST, L, O, OU, CN. The order is part of the encoded
// name, so changing it changes the subject that the authority sees. An empty list adds no
// attribute, which is not the same as a list holding one empty text.
Result<void> fillSubject(X509_NAME* name, const CSRTemplate& t) {
  std::vector<std::string> cn;
  // An empty common name leaves the list empty, so no CN attribute is written.
  if (!t.common_name.empty()) cn.push_back(t.common_name);
  const std::pair<int, const std::vector<std::string>*> parts[] = {
      {NID_countryName, &t.country},
      {NID_stateOrProvinceName, &t.province},
      {NID_localityName, &t.locality},
      {NID_organizationName, &t.organization},
      {NID_organizationalUnitName, &t.organizational_unit},
      {NID_commonName, &cn},
  };
  for (const auto& [nid, values] : parts) {
    if (auto st = addNameValues(name, nid, *values); !st) return st;
  }
  return {};
}

Result<void> addAltNames(X509_REQ* req, const CSRTemplate& t) {
  // Without names the request carries no alternative name extension at all, rather than an empty
  // one.
  if (t.dns_names.empty() && t.ip_addresses.empty()) return {};
  Owned<GENERAL_NAMES> names(GENERAL_NAMES_new());
  if (!names) return Fail(sslError("alternative names"));
  for (const std::string& dns : t.dns_names) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Nothing has been handed over yet, so both objects are freed here. The free functions accept
    // null, which covers the case where only one allocation worked.
    if (gen == nullptr || text == nullptr ||
        ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      GENERAL_NAME_free(gen);
      ASN1_IA5STRING_free(text);
      return Fail(sslError("alternative names"));
    }
    // Ownership moves here: text now belongs to gen, and after the push gen belongs to names.
    // Freeing either one separately after that would free it twice.
    GENERAL_NAME_set0_value(gen, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.get(), gen);
  }
  for (const std::string& ip : t.ip_addresses) {
    unsigned char raw[16];
    int len = 0;
    if (inet_pton(AF_INET, ip.c_str(), raw) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
      len = 16;
    } else {
      // One unreadable address fails the whole request, and the names gathered so far are released
      // by their owner.
      return base::Failf("invalid IP address {}", ip);
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (gen == nullptr || octets == nullptr || ASN1_OCTET_STRING_set(octets, raw, len) != 1) {
      GENERAL_NAME_free(gen);
      ASN1_OCTET_STRING_free(octets);
      return Fail(sslError("alternative names"));
    }
    GENERAL_NAME_set0_value(gen, GEN_IPADD, octets);
    sk_GENERAL_NAME_push(names.get(), gen);
  }
  // Starts null so that OpenSSL creates the stack. The zero passed in the call marks the extension
  // as not critical.
  STACK_OF(X509_EXTENSION)* raw_exts = nullptr;
  if (X509V3_add1_i2d(&raw_exts, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND) != 1) {
    sk_X509_EXTENSION_pop_free(raw_exts, X509_EXTENSION_free);
    return Fail(sslError("alternative names"));
  }
  Owned<STACK_OF(X509_EXTENSION)> exts(raw_exts);
  // The extensions are encoded into the request, so the stack stays owned here and is freed on
  // return.
  if (X509_REQ_add_extensions(req, exts.get()) != 1) return Fail(sslError("alternative names"));
  return {};
}

Result<Owned<EVP_PKEY>> generateKey(KeyKind kind) {
  // The arguments after the type are variadic and unchecked: RSA reads a size_t, hence the
  // explicit conversion, and EC reads a curve name. An int in place of the size_t could be read
  // wrongly.
  EVP_PKEY* key = kind == KeyKind::kRsa
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{kRSAKeyBits})
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return Fail(sslError("key generation"));
  return Owned<EVP_PKEY>(key);
}

// The memory belongs to the BIO and has no terminating NUL, so it is copied by length while the
// BIO is still alive.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The step every maker ends in: key, request signed with it, both as PEM.
Result<CSRAndKey> newCSRPEM(const CSRTemplate* t, KeyKind kind) {
  if (t == nullptr) return Fail("nil template");
  auto key = generateKey(kind);
  if (!key) return Fail(key.error());

  Owned<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return Fail(sslError("certificate request"));
  }
  // The subject returned is the request's own, so filling it in place is enough and it must not be
  // freed.
  if (auto st = fillSubject(X509_REQ_get_subject_name(req.get()), *t); !st) return Fail(st.error());
  if (auto st = addAltNames(req.get(), *t); !st) return Fail(st.error());
  // Signing comes last because the signature covers the subject, the extensions and the public
  // key. X509_REQ_sign returns the signature's length, so success is a positive number and not
  // just 1.
  if (X509_REQ_set_pubkey(req.get(), key->get()) != 1 ||
      X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0) {
    return Fail(sslError("certificate request"));
  }

  Owned<BIO> csr_bio(BIO_new(BIO_s_mem()));
  if (!csr_bio || PEM_write_bio_X509_REQ(csr_bio.get(), req.get()) != 1) {
    return Fail(sslError("certificate request"));
  }
  // The traditional form is SEC 1 for EC keys and PKCS #1 for RSA keys. The secure memory BIO
  // wipes its buffer when freed.
  Owned<BIO> key_bio(BIO_new(BIO_s_secmem()));
  // With no cipher and no passphrase given, the key is written as unencrypted PEM.
  if (!key_bio || PEM_write_bio_PrivateKey_traditional(key_bio.get(), key->get(), nullptr, nullptr,
                                                       0, nullptr, nullptr) != 1) {
    return Fail(sslError("private key encoding"));
  }
  CSRAndKey out{bioText(csr_bio.get()), bioText(key_bio.get())};
  return out;
}

// First PEM block of any kind, parsed as a certificate.
Owned<X509> firstCertificate(const std::string& pem) {
  // The BIO reads the caller's text in place, so pem has to outlive it.
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text before the first BEGIN line is skipped. The block's type is not compared, so a file that
  // starts with a private key fails at the certificate parse below, even if a certificate follows.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Text without a PEM block is an ordinary outcome here, so its error is removed before a later
    // sslError could pick it up.
    ERR_clear_error();
    return nullptr;
  }
  // d2i_X509 moves the pointer it is given, so it gets a copy and data keeps the address that must
  // be freed.
  const unsigned char* p = data;
  Owned<X509> cert(d2i_X509(nullptr, &p, len));
  // After a full parse p stands at the end of the block. Bytes left over mean that the block is
  // more than one certificate, and it is rejected.
  if (!cert || p != data + len) cert.reset();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return cert;
}

}  // namespace

void SetUseRSA(bool on) { use_rsa.store(on); }

KeyKind CurrentKeyKind() { return use_rsa.load() ? KeyKind::kRsa : KeyKind::kEcdsaP256; }

// Keeps the client template's empty unit and asks for no alternative names.
Result<CSRAndKey> ClientTollgate(KeyKind kind) {
  CSRTemplate t = kClientTemplate;
  t.common_name = "Orwick Tollgate";
  return newCSRPEM(&t, kind);
}

Result<CSRAndKey> Client(const std::string& name, const std::vector<std::string>& units,
                         const std::vector<std::string>& dns_names, KeyKind kind) {
  if (name.empty()) return Fail("empty CN");
  CSRTemplate t = kClientTemplate;
  t.common_name = "Orwick Client " + name;
  // With no units given, the template's single empty unit stays, so the request still carries an
  // OU attribute.
  if (!units.empty()) t.organizational_unit = units;
  t.dns_names = dns_names;
  return newCSRPEM(&t, kind);
}

// The name is used as the CN unchanged and is not copied into the alternative names, so a caller
// that wants it there must also list it in dns_names. Empty lists keep what the template has.
Result<CSRAndKey> Server(const std::string& name, const std::vector<std::string>& units,
                         const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses, KeyKind kind) {
  if (name.empty()) return Fail("empty name");
  CSRTemplate t = kServerTemplate;
  t.common_name = name;
  if (!dns_names.empty()) t.dns_names = dns_names;
  if (!ip_addresses.empty()) t.ip_addresses = ip_addresses;
  if (!units.empty()) t.organizational_unit = units;
  return newCSRPEM(&t, kind);
}

// Gives nothing when the text holds no readable certificate or its start time cannot be converted.
std::optional<std::chrono::system_clock::time_point> CertNotBefore(const std::string& pem) {
  Owned<X509> cert = firstCertificate(pem);
  if (!cert) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &tm) != 1) return std::nullopt;
  // The broken-down time is in UTC, so timegm is needed: mktime would read it as local time and
  // shift the result by the zone's offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Returns an empty text if no certificate can be read. Otherwise the three lines are always there,
// with a missing common name or start time left blank after its label.
std::string CertPretty(const std::string& pem) {
  Owned<X509> cert = firstCertificate(pem);
  if (!cert) return "";

  std::string cn;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Starting from -1 searches from the beginning, so the first CN is shown if the subject has
  // several.
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }

  std::vector<std::string> dns;
  // Returns a newly decoded list that the caller must free, or null when the extension is absent
  // or cannot be decoded.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
      // Other kinds, such as IP addresses, are left out. The check must also come before d.dNSName
      // is read, because d is a union.
      if (gen->type != GEN_DNS) continue;
      const ASN1_STRING* s = gen->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       ASN1_STRING_length(s));
    }
    GENERAL_NAMES_free(names);
  }

  std::string not_before;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &tm) == 1) {
    char buf[64];
    // The zone is fixed text, which holds because ASN1_TIME_to_tm gives UTC.
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
    not_before = buf;
  }
  // Clears whatever the optional lookups above queued, since the next sslError on this thread
  // would report it as its own.
  ERR_clear_error();
  return fmt::format(
      "CommonName (string): {}\nDNSNames ([]string): {}\nNotBefore (time.Time): {}\n", cn,
      base::GoList(dns), not_before);
}

}  // namespace tollgate::base::keypair
