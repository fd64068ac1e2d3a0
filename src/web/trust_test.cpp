/*
 * Tests the signature check end to end against a small TLS server on loopback, and the trust-score
 * summary on lists written by hand. The server makes its own CA and leaf certificate, writes the
 * CA to a file that the fetch takes as its root, and answers from one thread with the status and
 * body the test set last. The tests sign tokens, publish some of the keys as a key set and run the
 * check as a task. No cache is passed, so a check that gets as far as the keys downloads them
 * anew.
 */
#include "web/trust.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "proxy/rule_check.h"
#include "support/run_task.h"
#include "web/jwt_testing.h"

namespace tollgate::web {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// --- keys and tokens ------------------------------------------------------------------------

using testing::ECKey;
using testing::Key;
using testing::PublicJWK;
using testing::RSAKey;

// The claims stay the same because only the signature is under test. Key and key ID are given
// separately, so a token can name a key that did not sign it, or one that is not in the set.
std::string token(EVP_PKEY* key, const std::string& alg, const std::string& kid) {
  const Json claims = {{"iss", "https://issuer.tg.localhost"}, {"sub", "ann"}, {"aud", "app"}};
  return testing::SignedToken(key, alg, kid, claims);
}

// --- a key-set server on loopback, with a certificate from a test CA ------------------------

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Without an issuer the result is a CA with serial 1 that signs itself, so the caller passes the
// CA's own key as issuer_key too. With an issuer it is a leaf with serial 2, which carries ext_san
// and may not sign others.
Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
              const std::string& ext_san) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer ? 2 : 1);
  // Valid from an hour back (-3600 s), which allows for a clock that is a little behind, to a day
  // ahead (86400 s).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The subject must be set before this line, since a CA copies its own subject as the issuer's
  // name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // The assertion needs a function that returns void, which this lambda is and makeCert is not; a
  // failure leaves just the lambda. The certificate takes a copy of the extension, so the one made
  // here is freed here.
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer) {
    add(NID_subject_alt_name, ext_san);
    add(NID_basic_constraints, "critical,CA:FALSE");
  } else {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // change after it would make the certificate fail its check.
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

// The initializer list relies on the order of the members: the CA's key, the CA, then the leaf's
// key and the leaf that the CA signs. The thread starts at the end of the constructor, when the
// context, socket and pipe it uses are ready. mu_ guards the mode, status, body and last request
// line, which the test and the thread share; held_ belongs to the thread until it is joined.
class KeySetServer {
 public:
  enum class Mode { kAnswer, kHang };

  KeySetServer()
      : ca_key_(ECKey()),
        ca_(makeCert(ca_key_.get(), "Test CA", nullptr, ca_key_.get(), "")),
        leaf_key_(ECKey()),
        leaf_(makeCert(leaf_key_.get(), "issuer", ca_.get(), ca_key_.get(),
                       "DNS:issuer.tg.localhost")) {
    // The process ID keeps test processes that run side by side apart. Two servers alive in one
    // process would share the file, and the first to go would remove it.
    ca_file_ = ::testing::TempDir() + "keyset_ca_" + std::to_string(getpid()) + ".pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, ca_.get());
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf_.get());
    SSL_CTX_use_PrivateKey(ctx_, leaf_key_.get());

    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(pipe(stop_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The byte in the pipe wakes the thread from its endless poll. The join has to come before the
  // rest: until it returns, the thread may still use the sockets, the context and held_.
  ~KeySetServer() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) close(fd);
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
    SSL_CTX_free(ctx_);
    std::remove(ca_file_.c_str());
  }

  // What the next connections get.
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    mode_ = Mode::kAnswer;
    status_ = status;
    body_ = std::move(body);
  }
  void Hang() {
    std::lock_guard l(mu_);
    mode_ = Mode::kHang;
  }
  // The issuer's address is derived from this URL and has to keep the port, or the download would
  // not reach this server.
  std::string TrustAuth() const {
    return "https://login.tg.localhost:" + std::to_string(port_) + "/oauth2/authorize";
  }
  const std::string& CAFile() const { return ca_file_; }
  std::string LastRequestLine() {
    std::lock_guard l(mu_);
    return last_request_line_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // An interrupted poll is simply tried again. The stop pipe is looked at before the listening
      // socket, so connections still in the queue do not hold up the end.
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Copied under the lock and used after it, so a slow client does not block the test's calls,
      // and a later Answer or Hang does not change a reply under way.
      Mode mode;
      int status;
      std::string body;
      {
        std::lock_guard l(mu_);
        mode = mode_;
        status = status_;
        body = body_;
      }
      if (mode == Mode::kHang) {
        // Kept open until the destructor: a closed connection would give the client an error at
        // once and not the silence the test needs.
        held_.push_back(c);  // never handshakes, never answers
        continue;
      }
      answer(c, status, body);
      close(c);
    }
  }

  void answer(int c, int status, const std::string& body) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A client that rejects the certificate breaks off the handshake; then no request is read and
    // the last request line keeps its former value.
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      // The request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers; a GET has no body to wait for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        last_request_line_ = req.substr(0, req.find("\r\n"));
      }
      const std::string resp =
          "HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  Key ca_key_;
  Cert ca_;
  Key leaf_key_;
  Cert leaf_;
  std::string ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mu_;
  Mode mode_ = Mode::kAnswer;
  int status_ = 200;
  std::string body_;
  std::string last_request_line_;
};

TEST(VerifyTokenSignature, AgainstTheIssuersKeySet) {
  KeySetServer server;
  Key rsa = RSAKey();
  Key ec = ECKey();
  Key stranger = RSAKey();
  // The stranger's key is left out of the set, so no token it signs can verify.
  const Json set = {{"keys", {PublicJWK(rsa.get(), "r1"), PublicJWK(ec.get(), "e1")}}};
  const KeySetFetch fetch{2s, server.CAFile()};
  auto verify = [&](const std::string& tok, const KeySetFetch& f) {
    return testsupport::RunTask(VerifyTokenSignature(tok, server.TrustAuth(), f));
  };

  struct Case {
    const char* name;
    std::string token;
    std::string error_prefix;  // empty: verifies
  };
  // The failing tokens differ in one point each: "wrong key" claims r1 but is signed by the
  // stranger, r9 is in no set, and the last is signed by the EC key under ES256 while r1 names the
  // RSA key.
  const Case cases[] = {
      {"RS256", token(rsa.get(), "RS256", "r1"), ""},
      {"ES256", token(ec.get(), "ES256", "e1"), ""},
      {"wrong key", token(stranger.get(), "RS256", "r1"), "failed to verify with JWK set"},
      {"unknown key ID", token(stranger.get(), "RS256", "r9"), "failed to verify with JWK set"},
      {"algorithm of another key", token(ec.get(), "ES256", "r1"), "failed to verify with JWK set"},
  };
  server.Answer(200, set.dump());
  for (const auto& c : cases) {
    auto st = verify(c.token, fetch);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().message().starts_with(c.error_prefix))
          << c.name << ": " << st.error().message();
    }
  }
  // The key set's path follows the host directly; nothing of the trust_auth path
  // "/oauth2/authorize" is left.
  EXPECT_EQ(server.LastRequestLine(), "GET /.well-known/jwks.json HTTP/1.1");

  // This token has just verified, so the failures below come from the server's answer or the fetch
  // and not from the token.
  const std::string good = cases[0].token;
  // The key set is fetched for every check: a key server that stops answering 200 fails it.
  server.Answer(404, "{}");
  auto st = verify(good, fetch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "trustprovider JWK set gave HTTP status code 404");

  server.Answer(200, "not json");
  EXPECT_FALSE(verify(good, fetch));

  // The server's certificate is checked: without the test CA it is not trusted.
  server.Answer(200, set.dump());
  // An empty caFile means the system's roots, which do not include the test CA. The same check
  // with the CA, right after, shows that the server was answering properly.
  EXPECT_FALSE(verify(good, KeySetFetch{2s, ""}));
  EXPECT_TRUE(verify(good, fetch));

  // A trust_auth host of one label names no issuer.
  st = testsupport::RunTask(VerifyTokenSignature(good, "https://localhost/authorize", fetch));
  // This fails while the address is being derived, before any download, and the message comes
  // through unchanged.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid url host");
}

TEST(VerifyTokenSignature, HungKeyServerIsBounded) {
  KeySetServer server;
  Key rsa = RSAKey();
  // The connection is accepted but the handshake does not begin, so the 300 ms have to bound the
  // TLS set-up too, not just the wait for a response.
  server.Hang();
  // The test's time-out catches a fetch that never ends; the error shows the bound cut it.
  auto st = testsupport::RunTask(VerifyTokenSignature(
      token(rsa.get(), "RS256", "r1"), server.TrustAuth(), KeySetFetch{300ms, server.CAFile()}));
  ASSERT_FALSE(st);
  // The kind matters: a refused connection or a bad certificate would also end the fetch early,
  // without showing that the limit works.
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kTimeout)) << st.error().message();
}

TEST(TrustScores, SummaryOfARequest) {
  using TS = model::TrustScoreInfo;
  auto ts = [](std::string type, std::string id, int32_t score, int64_t created = 0,
               std::string source = "", std::string reason = "") {
    TS t;
    t.TrustType = std::move(type);
    t.TrustID = std::move(id);
    t.Score = score;
    t.CreatedAt = created;
    t.ExtSource = std::move(source);
    t.Reason = std::move(reason);
    return t;
  };
  proxy::QueryRequestInfo none;
  EXPECT_EQ(GetTrustScoresFromQueryRequestInfo(none), nullptr);

  // Only an application score: the application fields, and no external one below 100.
  proxy::QueryRequestInfo app;
  app.AppTrustScores = {ts("ServiceID", "svc-1", 100, 7)};
  auto got = GetTrustScoresFromQueryRequestInfo(app);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->App, "svc-1");
  EXPECT_EQ(got->AppTS, 100);
  EXPECT_EQ(got->AppTimestamp, 7);
  EXPECT_EQ(got->ExtTS, 100);
  EXPECT_EQ(got->EndUser, "");
  EXPECT_EQ(got->Device, "");
  EXPECT_EQ(got->Level, "");

  // External scores: the lowest below 100 over all lists wins, the first among equals; each one
  // names its list's subject.
  proxy::QueryRequestInfo mixed;
  // "ann-ext" first replaces "ann" as the user, then "ann2" replaces it, while the external score
  // of 50 stays. Types are compared exactly, so "enduser" is neither kind and its score of 1
  // counts nowhere.
  mixed.UserTrustScores = {ts("EndUser", "ann", 80, 1),
                           ts("External", "ann-ext", 50, 0, "s1", "r1"),
                           ts("EndUser", "ann2", 70, 2), ts("enduser", "ignored", 1)};
  // The bar comes in at 50 from the user list; 40 and then 30 pass it, so source and reason end as
  // those of "dev-b".
  mixed.DeviceTrustScores = {ts("External", "dev-a", 40, 0, "s2", "r2"),
                             ts("External", "dev-b", 30, 0, "s3", "r3"),
                             ts("Device", "dev-1", 90, 3)};
  mixed.AppTrustScores = {ts("External", "app-ext", 30, 0, "s4", "r4"),
                          ts("External", "app-100", 100)};
  got = GetTrustScoresFromQueryRequestInfo(mixed);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->EndUser, "ann2");  // a later EndUser entry overwrites an earlier one
  EXPECT_EQ(got->EndUserTS, 70);
  EXPECT_EQ(got->EndUserTimestamp, 2);
  EXPECT_EQ(got->Device, "dev-1");  // the Device entry came after the externals
  EXPECT_EQ(got->DeviceTS, 90);
  EXPECT_EQ(got->ExtTS, 30);
  EXPECT_EQ(got->ExtSource, "s3");
  EXPECT_EQ(got->ExtReason, "r3");
  EXPECT_EQ(got->App, "");  // 30 is not below 30, and 100 never is

  // Two external device scores of 40 and 30: the second one's device.
  proxy::QueryRequestInfo dev;
  // No entry of type Device follows here, so the ID of the last external entry taken stays as the
  // device.
  dev.DeviceTrustScores = {ts("External", "d40", 40), ts("External", "d30", 30)};
  got = GetTrustScoresFromQueryRequestInfo(dev);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ExtTS, 30);
  EXPECT_EQ(got->Device, "d30");
}

}  // namespace
}  // namespace tollgate::web
