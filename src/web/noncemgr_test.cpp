/*
 * Checks the nonce material from creation to removal, using a writer that records the cookies set
 * and a request built from header pairs. Fresh material is checked for shape and for validating
 * against itself; altered or mixed-up pairs must then fail, and cookie lookup and removal are
 * checked with short hand-written names.
 */
#include "web/noncemgr.h"

#include <gtest/gtest.h>

#include <set>

#include "web/cookies_testing.h"

namespace tollgate::web::noncemgr {
namespace {

using testing::HeaderRequest;
using testing::RecordingWriter;

// The base64url alphabet without "=", so fill characters fail here too. An empty text passes,
// which is why the lengths are checked separately.
bool urlSafe(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(NonceMgr, MaterialShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    RecordingWriter w;
    auto got = GenerateNonceState(w, SameSite::kLax, "/");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->nonce.size(), 21u);
    EXPECT_EQ(got->state.size(), 22u);
    EXPECT_EQ(got->checkVal.size(), 86u);
    EXPECT_TRUE(urlSafe(got->nonce + got->state + got->checkVal)) << got->checkVal;
    EXPECT_TRUE(RawValidate(got->checkVal, got->nonce + got->state));
    // insert() reports false for a value seen before; among 64-byte random values a repeat means
    // the source is broken.
    EXPECT_TRUE(seen.insert(got->checkVal).second);
    // The nonce cookie is named by nonce and state and holds the check value.
    ASSERT_EQ(w.SetCookies().size(), 1u);
    // The closing ";" shows that the value ends there, with nothing appended.
    EXPECT_TRUE(w.SetCookies()[0].starts_with("ozk_nonce_" + got->nonce + got->state + "=" +
                                              got->checkVal + ";"));
  }
}

TEST(NonceMgr, RawValidate) {
  auto a = RawGenerate();
  auto b = RawGenerate();
  ASSERT_TRUE(a && b);
  // The same cut GenerateNonceState makes: 43 / 2 = 21.
  const std::string nonce = a->hash.substr(0, 21);
  const std::string state = a->hash.substr(21);
  std::string bad_char = a->checkVal;
  // "+" belongs to the ordinary base64 alphabet, not the URL one, so this value must fail at
  // decoding rather than at the comparison.
  bad_char[10] = '+';
  std::string other_state = b->hash.substr(21);
  struct Case {
    std::string check;
    std::string hash;
    bool want;
  };
  // Most cases differ from the valid pair in one respect. A right nonce with another sign-on's
  // state fails because the hash is compared whole. Dropping the first character leaves 85, and no
  // base64 text has a length of 4n + 1.
  const Case cases[] = {
      {a->checkVal, nonce + state, true},
      {a->checkVal, nonce + other_state, false},
      {a->checkVal, b->hash, false},
      {b->checkVal, a->hash, false},
      {bad_char, a->hash, false},
      {a->checkVal + "==", a->hash, false},  // no fill characters
      {a->checkVal.substr(1), a->hash, false},
      {"", a->hash, false},
      {a->checkVal, "", false},
      {a->checkVal, a->hash + "=", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawValidate(c.check, c.hash), c.want) << c.check << " " << c.hash;
  }
}

TEST(NonceMgr, CheckValFromRequestAndRemoval) {
  // The name appears twice to fix that the first one sent wins; the third cookie differs only in
  // its state, so the lookup must use both halves.
  HeaderRequest r({{"Cookie", "ozk_nonce_NNSS=first; ozk_nonce_NNSS=second; ozk_nonce_NNTT=x"}});
  EXPECT_EQ(CheckValFromRequest(&r, "NN", "SS").value(), "first");
  EXPECT_EQ(CheckValFromRequest(&r, "NN", "UU").error().message(), "missing cookie");
  EXPECT_EQ(CheckValFromRequest(nullptr, "NN", "SS").error().message(), "nil request");

  RecordingWriter w;
  RemoveNonceCookie(w, "NN", "SS", SameSite::kNone, "/app");
  // Compared as a whole, so the empty value, the zero age and the caller's path and SameSite mode
  // are all held fixed.
  EXPECT_EQ(w.SetCookies(),
            std::vector<std::string>{"ozk_nonce_NNSS=; Path=/app; Max-Age=0; HttpOnly; Secure; "
                                     "SameSite=None"});
}

}  // namespace
}  // namespace tollgate::web::noncemgr
