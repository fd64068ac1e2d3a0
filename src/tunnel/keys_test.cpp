/*
 * Checks public key derivation against fixed hex values, the clamped bits of generated keys, and
 * both text forms there and back. Malformed text has to give an error.
 */
#include "tunnel/keys.h"

#include <gtest/gtest.h>

namespace tollgate::tunnel {
namespace {

// Dereferences the result unchecked, so it is meant for well-formed constants of 64 digits.
Key fromHex(const char* hex) { return *ParseKeyHex(hex); }

TEST(Keys, PublicKeyOfTheKnownVector) {
  // The Diffie-Hellman test vector of the Curve25519 paper's RFC: Alice's key pair.
  Key priv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pub = PublicKey(priv);
  ASSERT_TRUE(pub);
  EXPECT_EQ(KeyHex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Keys, GeneratedKeysAreClampedAndRoundTrip) {
  auto a = GeneratePrivateKey();
  auto b = GeneratePrivateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)[0] & 7, 0);
  // Of the top two bits, the upper must be clear and the lower set.
  EXPECT_EQ((*a)[31] & 0xc0, 0x40);
  std::string text = KeyBase64(*a);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(*ParseKeyBase64(text), *a);
  EXPECT_EQ(*ParseKeyHex(KeyHex(*a)), *a);
}

TEST(Keys, MalformedTextIsRefused) {
  const std::string good = KeyBase64(Key{});
  for (std::string_view bad :
       {std::string_view(""), std::string_view("AAAA"), std::string_view(good).substr(0, 43),
        std::string_view("!AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")}) {
    EXPECT_FALSE(ParseKeyBase64(bad)) << bad;
  }
  EXPECT_FALSE(ParseKeyHex("00"));
  // The length is right here, so it is the digit check that refuses.
  EXPECT_FALSE(ParseKeyHex(std::string(64, 'g')));
}

}  // namespace
}  // namespace tollgate::tunnel
