/*
 * Exercises the token and key-set code with keys generated in the process and key sets served over
 * loopback, so no outside identity provider is needed. TestKey supplies both halves of a check: a
 * signed compact token and the public JWK that belongs to it. The fixture turns these into a
 * key-set document and a full set of claims, which the tests then alter before comparing results
 * or exact error texts. Signature checks and claim checks are tested apart, because ParseToken and
 * TokenGetClaims work without a key set. The key pairs live as long as the suite and are shared by
 * its tests, which must leave them unchanged.
 */
#include "model/token.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/json.h"
#include "model/oidc.h"
#include "support/run_task.h"

namespace tollgate::model::service {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

// Unpadded base64url, the form that compact tokens and JWK members use. Bytes enter acc from the
// right and leave six bits at a time from the top of what is pending. "abc" is 24 bits and gives
// the four characters "YWJj"; "ab" is 16 bits and gives "YWI".
std::string b64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // acc is never cleared. Bits already written are shifted out of the unsigned value or masked
    // off by 63, and at most 4 left-over bits plus 8 new ones are pending here.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Two or four bits may be left; zeros fill them up on the right to a last group. For "ab" the
  // bits 0010 become 001000, which is 8, the letter I.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Reads one big number of a key as big-endian bytes. With pad 0 the result has the shortest
// length, as a JWK wants for n and e: an exponent of 65537 gives the bytes 01 00 01. Any other pad
// is a fixed width, filled with zeros on the left.
std::string bnBytes(EVP_PKEY* key, const char* param, int pad = 0) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, param, &bn), 1);
  std::string out(pad ? static_cast<size_t>(pad) : static_cast<size_t>(BN_num_bytes(bn)), '\0');
  if (pad) {
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), pad);
  } else {
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  }
  // bn was null on entry, so EVP_PKEY_get_bn_param allocated the number and it has to be freed
  // here.
  BN_free(bn);
  return out;
}

// A signing key made for the test, with its public JWK.
class TestKey {
 public:
  // EVP_PKEY_Q_keygen is variadic and reads the key size as a size_t, so the literal needs that
  // exact type; a plain int would be undefined behaviour.
  static TestKey RSA(std::string kid) {
    return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), "RS256",
                   std::move(kid));
  }
  // For EC the variadic argument is the curve name. The curve and the algorithm go together: ES256
  // is ECDSA on P-256 with SHA-256, and Jwk() and Sign() both count on that.
  static TestKey EC(std::string kid) {
    return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "ES256", std::move(kid));
  }

  // Writes public values only. Passing false leaves "alg" out, so that whoever reads the key has
  // to work out the algorithm from the curve.
  Json Jwk(bool with_alg = true) const {
    Json j = {{"kid", kid_}, {"use", "sig"}};
    if (with_alg) j["alg"] = alg_;
    if (alg_ == "RS256") {
      j["kty"] = "RSA";
      j["n"] = b64url(bnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_N));
      j["e"] = b64url(bnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_E));
    } else {
      j["kty"] = "EC";
      j["crv"] = "P-256";
      // Coordinates have a fixed width of 32 bytes on P-256. The shortest form would drop a
      // leading zero byte, which about one coordinate in 256 has, and give a JWK of the wrong
      // length.
      j["x"] = b64url(bnBytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32));
      j["y"] = b64url(bnBytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
    }
    return j;
  }

  // Signs with the key's own algorithm whatever the header says.
  std::string Sign(Json header, const Json& claims) const {
    // The signature covers exactly these bytes, dot included, so the text is built once and used
    // again as the front of the token.
    std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // SHA-256 serves both RS256 and ES256, so no choice is needed here. RSA padding stays at
    // OpenSSL's default, PKCS #1 v1.5, which is what RS256 means; a header that says PS256 does
    // not change it.
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()), 1);
    size_t len = 0;
    // With a null output the call only reports an upper bound for the signature's length; the
    // second call signs.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    // A DER-encoded ECDSA signature varies in length and may be shorter than the bound, so the
    // unused tail is cut off before the bytes are parsed or encoded.
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    if (alg_ == "ES256") {  // DER to R || S
      const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
      // d2i_ECDSA_SIG moves the pointer it is given, which is why it gets p and not the string's
      // own data pointer.
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
      // A JWS carries the two numbers side by side, 32 bytes each. Padding both on the left keeps
      // S at offset 32 even when R is short; the 64 bytes then encode to 86 characters.
      std::string raw(64, '\0');
      BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
      BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
      ECDSA_SIG_free(es);
      sig = raw;
    }
    return input + "." + b64url(sig);
  }
  // The ordinary header, which names the key's true algorithm and ID. Tests that need a header at
  // odds with the key call the other overload.
  std::string Sign(const Json& claims) const {
    return Sign(Json{{"alg", alg_}, {"kid", kid_}, {"typ", "JWT"}}, claims);
  }

  const std::string& alg() const { return alg_; }
  const std::string& kid() const { return kid_; }

 private:
  // Takes ownership of the key; the shared_ptr releases it with EVP_PKEY_free.
  TestKey(EVP_PKEY* key, std::string alg, std::string kid)
      : key_(key, EVP_PKEY_free), alg_(std::move(alg)), kid_(std::move(kid)) {}

  // Copies of a TestKey share one key, and the last of them frees it.
  std::shared_ptr<EVP_PKEY> key_;
  std::string alg_;
  std::string kid_;
};

// Answers every connection on loopback with one fixed HTTP response (or, when silent, with
// nothing at all) until it is destroyed.
class KeySetServer {
 public:
  // When the constructor returns the socket is already listening, so a client may connect at once
  // without waiting for the thread.
  explicit KeySetServer(std::string response, bool silent = false)
      : response_(std::move(response)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one and several servers can run in one test.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has overwritten the address with the bound one, which holds the port that the
    // kernel chose.
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // Started last, because serve() reads the socket, the response and the flags without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, join waits for it, and only then is the listening
  // socket closed. Closing it earlier would leave the thread polling a descriptor that is gone or
  // already reused.
  ~KeySetServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Content-Length counts the body's bytes, and "Connection: close" matches serve(), which closes
  // each connection after one response.
  static std::string Ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/.well-known/jwks.json";
  }

 private:
  // Handles one connection at a time on the server's own thread. In silent mode a connection is
  // accepted and kept open, so the client waits for an answer instead of seeing the stream end.
  void serve() {
    std::vector<int> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to look at stop_ when nobody connects; without it the
      // destructor's join could wait for ever. A timeout and a failed poll are treated alike.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (silent_) {
        held.push_back(c);
        continue;
      }
      std::string req;
      char buf[4096];
      // The request is read up to the blank line that ends its headers, though its content does
      // not matter. Closing a socket with unread input can reset the connection and cost the
      // client the response.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, response_.data(), response_.size());
      ::close(c);
    }
    // Silent connections end only here, once the server is told to stop.
    for (int c : held) ::close(c);
  }

  std::string response_;
  bool silent_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Written by the thread that destroys the server and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TokenTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the suite's first test. Generating RSA keys is slow, so the
  // tests share one set of keys.
  static void SetUpTestSuite() {
    rsa_ = new TestKey(TestKey::RSA("rsa-1"));
    ec_ = new TestKey(TestKey::EC("ec-1"));
    // Only signs and is never put in the key set. Its tokens name an ID that the set knows, so
    // they pass the ID lookup and fail at the signature itself.
    other_rsa_ = new TestKey(TestKey::RSA("rsa-1"));  // same ID, different key
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete other_rsa_;
  }

  // Four keys, of which two can check signatures: the RSA key, and the EC key without "alg". The
  // symmetric key and the RSA copy marked for encryption are there to be dropped.
  static std::string keySetText() {
    Json oct = {{"kty", "oct"}, {"k", b64url("secret")}, {"alg", "HS256"}};
    Json enc = rsa_->Jwk();
    enc["use"] = "enc";
    enc["kid"] = "rsa-enc";
    return Json{{"keys", {rsa_->Jwk(), ec_->Jwk(false), oct, enc}}}.dump();
  }

  // A complete, acceptable set of claims, with times relative to the real clock. The number 7
  // among the groups is deliberate: reading the claims is expected to skip it and keep "eng" and
  // "ops".
  static Json claims(int64_t exp_offset = 3600) {
    int64_t now =
        std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return Json{{"aud", {"client-1"}},
                {"exp", now + exp_offset},
                {"iat", now},
                {"email", "ann@corp.example"},
                {"name", "Ann"},
                {"phone", "+1 555"},
                {"groups", {"eng", 7, "ops"}},
                {"nonce", "n-1"},
                {"device_id", "d-1"},
                {"serial_number", "C02X"},
                {std::string(kCustomClaimsNamespace),
                 {{"device_ownership", "Corporate Dedicated"},
                  {"platform", "macOS"},
                  {"mdm_present", true},
                  {"is_staged_install", false}}}};
  }

  static inline TestKey* rsa_ = nullptr;
  static inline TestKey* ec_ = nullptr;
  static inline TestKey* other_rsa_ = nullptr;
};

// Fetches the same document through the blocking and the asynchronous call, then goes through the
// failures: a bad HTTP status, a body that is no key set, and a server that never answers.
TEST_F(TokenTest, KeySetDownload) {
  KeySetServer server(KeySetServer::Ok(keySetText()));
  auto set = GetJWKSet(server.url());
  ASSERT_TRUE(set) << set.error().message();
  // The symmetric and the encryption key are not kept.
  ASSERT_EQ(set->keys.size(), 2u);
  // The kept keys stay in document order, RSA before EC.
  EXPECT_EQ(set->keys[0].alg, "RS256");
  EXPECT_EQ(set->keys[1].alg, "ES256");  // from the curve

  auto async_set = testsupport::RunTask(GetJWKSetAsync(server.url()));
  ASSERT_TRUE(async_set) << async_set.error().message();
  EXPECT_EQ(async_set->keys.size(), 2u);

  KeySetServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(GetJWKSet(missing.url()).error().message(),
            "trustprovider JWK set gave HTTP status code 404");

  // The status is 200 and the body is valid JSON, but "keys" is a number and not a list, so the
  // failure comes from parsing.
  KeySetServer garbage(KeySetServer::Ok("{\"keys\": 5}"));
  EXPECT_FALSE(GetJWKSet(garbage.url()));

  // A provider that accepts and never answers is given up on.
  KeySetServer silent("", true);
  auto start = std::chrono::steady_clock::now();
  // The limit given is 300 ms, while the check below allows 60 s: a slow machine still passes, and
  // a call that ignored its limit would not.
  auto timed_out = GetJWKSet(silent.url(), std::chrono::milliseconds(300));
  EXPECT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(60));  // given up, not hung
}

// Bad keys are met in two ways. Broken EC coordinates make the whole set fail, while a key that is
// too small or claims an unfitting algorithm is skipped and the set still parses, here to an empty
// one.
TEST_F(TokenTest, KeySetParsing) {
  Json bad_ec = ec_->Jwk();
  bad_ec["y"] = bad_ec["x"];  // not a point on the curve
  EXPECT_FALSE(ParseJWKSet(Json{{"keys", {bad_ec}}}.dump()));
  Json short_ec = ec_->Jwk();
  // Five bytes where a P-256 coordinate needs 32.
  short_ec["x"] = b64url("short");
  EXPECT_FALSE(ParseJWKSet(Json{{"keys", {short_ec}}}.dump()));
  EXPECT_FALSE(ParseJWKSet("[]"));
  EXPECT_FALSE(ParseJWKSet("not json"));

  // Weak RSA keys and keys that claim an algorithm of another family are left out.
  EVP_PKEY* weak = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  Json weak_jwk = {{"kty", "RSA"},
                   {"n", b64url(bnBytes(weak, OSSL_PKEY_PARAM_RSA_N))},
                   {"e", b64url(bnBytes(weak, OSSL_PKEY_PARAM_RSA_E))}};
  // The JWK holds encoded copies of the numbers, so the key itself is no longer needed.
  EVP_PKEY_free(weak);
  Json hs = rsa_->Jwk();
  hs["alg"] = "HS256";
  auto set = ParseJWKSet(Json{{"keys", {hs, weak_jwk}}}.dump());
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->keys.empty());

  EXPECT_EQ(Base64URLDecode("YWJj").value(), "abc");
  EXPECT_FALSE(Base64URLDecode("YWI="));  // tokens carry no padding
  // The second argument admits padding; the same text is refused without it.
  EXPECT_EQ(Base64URLDecode("YWI=", true).value(), "ab");
  // Three characters carry 18 bits, two more than the two bytes need. J is 001001, so the spare
  // bits are 01; only "YWI", with spare bits 00, stands for "ab".
  EXPECT_FALSE(Base64URLDecode("YWJ"));  // non-zero trailing bits
  // The plus sign belongs to the standard base64 alphabet; the URL form has "-" in its place.
  EXPECT_FALSE(Base64URLDecode("YW+j"));
}

// Runs tokens with differing headers, keys and signatures against one key set and compares the
// exact error text, which shows at which step a token was turned down.
TEST_F(TokenTest, SignatureCheck) {
  auto set = ParseJWKSet(keySetText());
  ASSERT_TRUE(set);
  Json c = claims();

  // An HS256 token whose secret is the RSA key's public modulus: the classic confusion.
  std::string hs_input =
      b64url(Json{{"alg", "HS256"}, {"kid", "rsa-1"}}.dump()) + "." + b64url(c.dump());
  unsigned char mac[32];
  unsigned int mac_len = 0;
  // The secret is the modulus as its base64url text in the JWK, not the raw bytes. The MAC is
  // correct for that secret, so the refusal has to come from the algorithm and not from a failed
  // comparison.
  std::string secret = rsa_->Jwk()["n"].get<std::string>();
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(hs_input.data()), hs_input.size(), mac, &mac_len);
  std::string hs_token =
      hs_input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), mac_len));

  std::string rsa_token = rsa_->Sign(c);
  std::string tampered = rsa_token;
  // Flips one bit in the fifth character of the payload. The signature covers the encoded text, so
  // any changed character spoils it.
  tampered[tampered.find('.') + 5] ^= 1;

  struct Case {
    const char* what;
    std::string token;
    const char* want;  // empty: verifies
  };
  // The expected texts show the order of the checks. A key ID first narrows the choice of keys,
  // and the algorithm is compared after that: an ES256 token under "rsa-1" finds no key although
  // the set holds an EC key. "none" is refused with and without a signature, and a token without a
  // key ID can still verify.
  const Case cases[] = {
      {"RS256", rsa_token, ""},
      {"ES256", ec_->Sign(c), ""},
      {"no key ID", rsa_->Sign(Json{{"alg", "RS256"}}, c), ""},
      {"wrong key", other_rsa_->Sign(c),
       "failed to verify with JWK set: could not verify message using any of the keys"},
      {"tampered payload", tampered,
       "failed to verify with JWK set: could not verify message using any of the keys"},
      {"RSA key, header says PS256", rsa_->Sign(Json{{"alg", "PS256"}, {"kid", "rsa-1"}}, c),
       "failed to verify with JWK set: no key in the set is for algorithm \"PS256\""},
      {"EC signature under the RSA key ID", ec_->Sign(Json{{"alg", "ES256"}, {"kid", "rsa-1"}}, c),
       "failed to verify with JWK set: no key in the set is for algorithm \"ES256\""},
      {"HMAC with the public key", hs_token,
       "failed to verify with JWK set: no key in the set is for algorithm \"HS256\""},
      {"none", b64url(R"({"alg":"none"})") + "." + b64url(c.dump()) + ".",
       "failed to verify with JWK set: algorithm \"none\" is not allowed"},
      {"none with a signature", b64url(R"({"alg":"none"})") + "." + b64url(c.dump()) + ".AAAA",
       "failed to verify with JWK set: algorithm \"none\" is not allowed"},
      {"unknown key ID", rsa_->Sign(Json{{"alg", "RS256"}, {"kid", "rsa-9"}}, c),
       "failed to verify with JWK set: no key with ID \"rsa-9\" in the set"},
      {"critical extension", rsa_->Sign(Json{{"alg", "RS256"}, {"crit", {"exp"}}, {"exp", 1}}, c),
       "failed to verify with JWK set: unsupported critical header"},
      {"two parts", "a.b", "failed to verify with JWK set: invalid compact serialization"},
  };
  for (const auto& tc : cases) {
    auto st = TokenValidateSignature(tc.token, &*set);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(st) << tc.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << tc.what;
      EXPECT_EQ(st.error().message(), tc.want) << tc.what;
    }
  }
  // An empty token and a missing key set give the same error.
  EXPECT_EQ(TokenValidateSignature("", &*set).error().message(), "empty argument");
  EXPECT_EQ(TokenValidateSignature(rsa_token, nullptr).error().message(), "empty argument");
}

// ParseToken is given no key, so nothing in this test verifies the signature; that is left to
// TokenValidateSignature.
TEST_F(TokenTest, ClaimsAreReadAsIssued) {
  auto token = ParseToken(ec_->Sign(claims()));
  ASSERT_TRUE(token) << token.error().message();
  auto got = TokenGetClaims(*token);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->audience, "client-1");
  EXPECT_EQ(got->nonce, "n-1");
  EXPECT_EQ(got->user.Email, "ann@corp.example");
  EXPECT_EQ(got->user.Name, "Ann");
  EXPECT_EQ(got->user.Phone, "+1 555");
  EXPECT_EQ(got->user.Groups, (std::vector<std::string>{"eng", "ops"}));
  EXPECT_EQ(got->device.DeviceID, "d-1");
  EXPECT_EQ(got->device.SerialNumber, "C02X");
  EXPECT_EQ(got->device.DeviceOwnership, "Corporate Dedicated");
  EXPECT_EQ(got->device.Platform, "macOS");
  EXPECT_TRUE(got->device.MDMPresent);
  EXPECT_FALSE(got->device.IsStagedInstall);
  // No claim supplies this flag, so it stays false.
  EXPECT_FALSE(got->device.Unregistered);
  EXPECT_EQ(got->expiry.Unix(), claims()["exp"].get<int64_t>());

  // A claim that is a single text and a claim that is absent both give an error, not an empty
  // list.
  EXPECT_FALSE(TokenGetStringSlice(*token, "nonce"));
  EXPECT_FALSE(TokenGetStringSlice(*token, "absent"));
}

// Passes a fixed time to TokenGetClaims, so that the times inside the error texts are known
// beforehand.
TEST_F(TokenTest, ClaimChecks) {
  const auto now = system_clock::from_time_t(1714550400);  // 2024-05-01 08:00:00 UTC
  const int64_t t = 1714550400;
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* want;  // empty: accepted
  };
  // A missing "exp" counts as the zero time of year 1 and so as expired. "nbf" may lie 5 seconds
  // ahead but not 60. An e-mail of the wrong type counts as missing, and a staged install needs
  // none.
  const Case cases[] = {
      {"valid", [](Json&) {}, ""},
      {"audience as one text", [](Json& c) { c["aud"] = "client-1"; }, ""},
      {"two audiences",
       [](Json& c) {
         c["aud"] = {"a", "b"};
       },
       "aud length is 2 instead of 1"},
      {"no audience", [](Json& c) { c.erase("aud"); }, "aud length is 0 instead of 1"},
      {"empty audience", [](Json& c) { c["aud"] = {""}; }, "empty audience"},
      {"expired a second ago", [](Json& c) { c["exp"] = t - 1; },
       "expired token 2024-05-01 07:59:59 +0000 UTC"},
      {"expired with a fraction", [](Json& c) { c["exp"] = static_cast<double>(t) - 0.5; },
       "expired token 2024-05-01 07:59:59.5 +0000 UTC"},
      {"no expiry", [](Json& c) { c.erase("exp"); }, "expired token 0001-01-01 00:00:00 +0000 UTC"},
      {"not before a minute ahead", [](Json& c) { c["nbf"] = t + 60; }, "token not yet valid"},
      {"not before within the skew", [](Json& c) { c["nbf"] = t + 5; }, ""},
      {"no e-mail", [](Json& c) { c.erase("email"); }, "no email"},
      {"e-mail not a text", [](Json& c) { c["email"] = 5; }, "no email"},
      {"no e-mail, staged install",
       [](Json& c) {
         c.erase("email");
         c[std::string(kCustomClaimsNamespace)]["is_staged_install"] = true;
       },
       ""},
  };
  for (const auto& tc : cases) {
    Json c = claims();
    // claims() took its expiry from the real clock; here it becomes one hour after the fixed time.
    // "iat" keeps the real time, later than the fixed one, and the valid row still passes.
    c["exp"] = t + 3600;
    // Applied after the expiry is set, so that a row can replace or erase it.
    tc.change(c);
    auto token = ParseToken(rsa_->Sign(c));
    // The tokens of all rows parse; their faults are found only when the claims are read.
    ASSERT_TRUE(token) << tc.what;
    auto got = TokenGetClaims(*token, now);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(got) << tc.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << tc.what;
      EXPECT_EQ(got.error().message(), tc.want) << tc.what;
    }
  }

  // Custom claims of the wrong kind read as empty and false.
  Json c = claims();
  c["exp"] = t + 60;
  // Replaces the whole custom object, so the keys not named here are absent as well. The text
  // "true" is not a boolean and 3 is not a text.
  c[std::string(kCustomClaimsNamespace)] = {{"mdm_present", "true"}, {"platform", 3}};
  auto got = TokenGetClaims(*ParseToken(rsa_->Sign(c)), now);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->device.MDMPresent);
  EXPECT_EQ(got->device.Platform, "");
  c[std::string(kCustomClaimsNamespace)] = "not an object";
  got = TokenGetClaims(*ParseToken(rsa_->Sign(c)), now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device.DeviceOwnership, "");

  // Registered claims of the wrong type are refused when the token is read.
  c["exp"] = "tomorrow";
  EXPECT_EQ(ParseToken(rsa_->Sign(c)).error().message(), "invalid \"exp\" claim");
  // A number again, so that only the audience, a list with a number in it, can be at fault.
  c["exp"] = t;
  c["aud"] = {"a", 1};
  EXPECT_EQ(ParseToken(rsa_->Sign(c)).error().message(), "invalid \"aud\" claim");
}

TEST(OIDCTest, IssuerFromTrustAuth) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The first label of the host becomes "issuer", a port is kept and the path is dropped.
  // "localhost" has no further label to keep, and a relative path has no host at all.
  const Case cases[] = {
      {"https://a.b.c/authorize", "https://issuer.b.c"},
      {"https://auth.corp.example:8443/x", "https://issuer.corp.example:8443"},
      {"https://localhost/x", "invalid url host"},
      {"relative/path", "invalid url host"},
      {":nope", "parse \":nope\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto got = IssuerFromTrustAuth(c.url);
    // One comparison covers both outcomes: the issuer on success, the error text otherwise.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.url;
  }
}

// Reads two documents from JSON text and checks that writing an account leaves out what was not
// set.
TEST(OIDCTest, DocumentsFromJSON) {
  OIDCClientInfo client;
  ASSERT_TRUE(base::json::Unmarshal(
      R"({"trust_auth":"https://a.b.c","client_id":"id","client_secret":"s3","trust_callbacks":{"x":"y"},"disallow_async_auth_redirect":true})",
      client));
  EXPECT_EQ(client.ClientSecret, "s3");
  EXPECT_TRUE(client.DisallowAsyncAuthRedirect);

  ServiceAccount account;
  ASSERT_TRUE(base::json::Unmarshal(
      R"({"id":"sa1","name":"ci","created_at":5,"service_account_type":"JWT","oidc_tokens":{"type":"jwt","claims":[{"sub":"ci"}]}})",
      account));
  // The tokens are optional, so their presence is checked before they are read.
  ASSERT_TRUE(account.OIDCTokens);
  EXPECT_EQ(account.OIDCTokens->Claims.at(0).at("sub"), "ci");
  // An empty key and absent tokens are left out when written.
  ServiceAccount plain{.ID = "sa2", .Name = "x"};
  std::string out = base::json::Marshal(plain);
  EXPECT_EQ(out.find("api_key"), std::string::npos);
  EXPECT_EQ(out.find("oidc_tokens"), std::string::npos);
}

}  // namespace
}  // namespace tollgate::model::service
