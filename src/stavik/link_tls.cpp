/*
 * Turns PEM text into TLS credentials, decides when a certificate is due for renewal, and checks
 * and stores the renewed pair. Parsing goes through in-memory OpenSSL BIOs, with owning pointers
 * that release each object on every return path. The OpenSSL error queue is shared by all calls on
 * a thread, so failures are drained from it before returning, lest a later call report them.
 * Checking and storing are separate steps: WriteCertAndKey does not examine what it is given, so
 * CheckRenewedCert has to come first.
 */
#include "stavik/link_tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tollgate::stavik {

using base::Fail;
using base::Failf;

namespace {

// This and the following deleters let unique_ptr own OpenSSL objects, so the early error returns
// need no cleanup code.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The BIO reads the string's own memory and makes no copy, so the string must outlive it and stay
// unchanged; a temporary must not be passed in.
BioPtr memBio(const std::string& s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// Reports the oldest queued error and discards the rest. The fallback text is used when OpenSSL
// recorded nothing.
std::string sslError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> allCerts(const std::string& pem) {
  std::vector<X509Ptr> out;
  auto bio = memBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  // Running off the end of the text is how the loop normally stops, and that leaves an error on
  // the queue which must not be mistaken for a real one later.
  ERR_clear_error();
  return out;
}

// The broken-down time is in UTC, hence timegm; mktime would shift it by the local time zone.
SysTime asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

base::Result<std::shared_ptr<boost::asio::ssl::context>> ClientTLSContext(
    const std::string& cert_pem, const std::string& key_pem, const std::string& ca_pem) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  auto certs = allCerts(cert_pem);
  if (certs.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  auto kbio = memBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in key input");
  }
  // The first certificate must be the agent's own; those after it are sent along as intermediates.
  if (SSL_CTX_use_certificate(native, certs[0].get()) != 1) {
    return Failf("tls: {}", sslError("failed to use certificate"));
  }
  for (size_t i = 1; i < certs.size(); ++i) {
    // The context takes over the reference it is given here without adding one. The extra
    // reference keeps certs from freeing a certificate that the context still uses.
    X509_up_ref(certs[i].get());
    SSL_CTX_add_extra_chain_cert(native, certs[i].get());
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  auto roots = allCerts(ca_pem);
  if (roots.empty()) return Fail("failed to parse pem blocks for certificate");
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  // Unlike the chain call above, the store takes its own reference, so roots may release its
  // certificates on return.
  for (auto& r : roots) X509_STORE_add_cert(store, r.get());
  return ctx;
}

// Text without a complete block is no error: the result has found set to false. Only a complete
// block that does not parse gives an error.
base::Result<FirstCert> ReadFirstCert(const std::string& pem) {
  FirstCert out;
  auto begin = pem.find("-----BEGIN ");
  if (begin == std::string::npos) return out;
  auto end_marker = pem.find("-----END ", begin);
  if (end_marker == std::string::npos) return out;
  // Nine is the length of the "-----END " marker, so the search finds the dashes that close that
  // line; the five added below step past them.
  auto end_line = pem.find("-----", end_marker + 9);
  if (end_line == std::string::npos) return out;
  size_t after = end_line + 5;
  // The block's own line ending belongs to it.
  if (after < pem.size() && pem[after] == '\r') ++after;
  if (after < pem.size() && pem[after] == '\n') ++after;
  out.found = true;
  // One line ending after the block does not count as a remainder, but a further blank line or a
  // second certificate does.
  out.remainder = after < pem.size();
  std::string block = pem.substr(begin, after - begin);
  auto bio = memBio(block);
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) return Failf("x509: {}", sslError("malformed certificate"));
  out.not_before = asn1Time(X509_get0_notBefore(x.get()));
  out.not_after = asn1Time(X509_get0_notAfter(x.get()));
  return out;
}

SysTime AddMonths(SysTime t, int months) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  auto time_of_day = t - day;
  year_month_day ymd{day};
  // Only the year and month move here, so the day can become invalid: 30 November 2025 plus 3
  // gives 30 February 2026. The fallback starts at 1 February and adds 29 days, giving 2 March.
  year_month_day moved = ymd + std::chrono::months(months);
  // An invalid day (31 April) counts on into the next month, as calendar arithmetic does.
  sys_days d = moved.ok() ? sys_days(moved)
                          : sys_days(moved.year() / moved.month() / 1d) +
                                (days(static_cast<unsigned>(moved.day())) - days(1));
  return SysTime(d) + time_of_day;
}

bool DueForRenewal(SysTime now, const FirstCert& cert) {
  auto three_months = AddMonths(now, 3) - now;
  auto third = (cert.not_after - cert.not_before) / 3;
  auto threshold = std::min<SysTime::duration>(three_months, third);
  // With a 30-day lifetime the threshold is 10 days, so 9 days left is due and 29 is not. The
  // comparison is strict: exactly 10 days left is not yet due. An expired certificate is due as
  // well.
  return now + threshold > cert.not_after;
}

base::Status CheckRenewedCert(const std::string& cert_pem, const std::string& key_pem,
                              const std::string& ca_pem) {
  auto certs = allCerts(cert_pem);
  if (certs.empty()) return Fail("renewed certificate does not parse");
  auto kbio = memBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key || X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("renewed certificate does not match the new key");
  }
  auto roots = allCerts(ca_pem);
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // Only these certificates act as trust anchors. The ones delivered with the renewal merely help
  // to build the path, so an answer cannot vouch for itself.
  for (auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> vctx(X509_STORE_CTX_new());
  // The stack borrows its pointers from certs. It is therefore released with sk_X509_free, which
  // frees the list alone; freeing the elements too would release them twice.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(chain, certs[i].get());
  bool ok = X509_STORE_CTX_init(vctx.get(), store.get(), certs[0].get(), chain) == 1 &&
            X509_verify_cert(vctx.get()) == 1;
  int err = X509_STORE_CTX_get_error(vctx.get());
  sk_X509_free(chain);
  ERR_clear_error();
  if (!ok) {
    return Failf("renewed certificate does not chain to cacert.crt: {}",
                 X509_verify_cert_error_string(err));
  }
  return {};
}

namespace {

// Writes `data` into a new file beside `path` that only this user can read, and returns the
// file's name. The name is fresh, so nothing placed there before (a wider file, a link) can
// receive the data or lend it its mode.
base::Result<std::string> writePrivateBeside(const std::string& path, const std::string& data) {
  // The temporary file lies in the target's directory, so the later rename stays within one file
  // system and replaces the target in one step.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  auto fail = [&](const char* op) -> base::Result<std::string> {
    // Saved first, because close and unlink may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Failf("{} {}: {}", op, path, std::strerror(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data. If 1000 of 1700 bytes are accepted, the next round
    // continues at offset 1000 with 700 left.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the caller renames the file; otherwise a crash could leave the
  // final name on incomplete content.
  if (::fsync(fd) != 0) return fail("sync");
  // The fail helper is not used here, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Failf("close {}: {}", path, std::strerror(e));
  }
  return tmp;
}

}  // namespace

base::Status WriteCertAndKey(const std::string& dir, const std::string& cert_pem,
                             const std::string& key_pem) {
  std::string crt = dir + "/tollgate.crt", key = dir + "/tollgate.key";
  // Both temporary files are complete before either target is touched, so a full disk at this
  // stage costs only the temporaries.
  auto crt_tmp = writePrivateBeside(crt, cert_pem);
  if (!crt_tmp) return base::Fail(crt_tmp.error());
  auto key_tmp = writePrivateBeside(key, key_pem);
  if (!key_tmp) {
    ::unlink(crt_tmp->c_str());
    return base::Fail(key_tmp.error());
  }
  // Two renames cannot be one step: should the second fail, the old key goes back so that the
  // pair on disk still belongs together.
  std::string old_key;
  // The old key is held in memory because the next rename replaces it. If there is no old key to
  // read, the string stays empty and nothing is restored.
  if (FILE* f = std::fopen(key.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) old_key.append(buf, n);
    std::fclose(f);
  }
  if (::rename(key_tmp->c_str(), key.c_str()) != 0) {
    int e = errno;
    ::unlink(crt_tmp->c_str());
    ::unlink(key_tmp->c_str());
    return Failf("rename {}: {}", key, std::strerror(e));
  }
  if (::rename(crt_tmp->c_str(), crt.c_str()) != 0) {
    // Kept for the message, as the restoration below makes system calls of its own.
    int e = errno;
    ::unlink(crt_tmp->c_str());
    if (!old_key.empty()) {
      // The old key returns the same way the new one came, through a fresh private file and a
      // rename, so a failure here cannot leave a half-written key.
      if (auto back = writePrivateBeside(key, old_key); back) {
        if (::rename(back->c_str(), key.c_str()) != 0) ::unlink(back->c_str());
      }
    }
    return Failf("rename {}: {}", crt, std::strerror(e));
  }
  return {};
}

}  // namespace tollgate::stavik
