/*
 * Checks the lookup from two sides: a sweep over all 65536 byte pairs counts the names held, and a
 * table pins chosen names and codes that have none. The count notices an entry added or lost
 * anywhere, while the table can notice a wrong name or a shifted range, which leaves the count
 * unchanged.
 */
#include "base/ciphersuites.h"

#include <gtest/gtest.h>

namespace tollgate::base {
namespace {

TEST(CipherSuitesTest, HoldsExactlyTheRegistryRanges) {
  int count = 0;
  // The counters are int because a uint8_t would wrap from 255 to 0 and never reach 256.
  for (int hi = 0; hi < 256; ++hi) {
    for (int lo = 0; lo < 256; ++lo) {
      if (!ToString(static_cast<uint8_t>(hi), static_cast<uint8_t>(lo)).empty()) ++count;
    }
  }
  EXPECT_EQ(count, 326);
}

TEST(CipherSuitesTest, KnownNamesAndGaps) {
  struct Case {
    uint8_t hi, lo;
    std::string_view name;
  };
  // Neighbouring codes mark where a range ends: 0x00,0xC5 has a name and 0x00,0xC6 has none.
  const Case cases[] = {
      {0x00, 0x00, "TLS_NULL_WITH_NULL_NULL"},
      {0x00, 0x0A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0x00, 0x1B, "TLS_DH_anon_WITH_3DES_EDE_CBC_SHA"},
      {0x00, 0x1C, ""},
      {0x00, 0x1E, "TLS_KRB5_WITH_DES_CBC_SHA"},
      {0x00, 0x2F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x00, 0x47, ""},
      {0x00, 0x9C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0x00, 0xC5, "TLS_DH_anon_WITH_CAMELLIA_256_CBC_SHA256"},
      {0x00, 0xC6, ""},
      {0x00, 0xFF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
      {0x13, 0x01, ""},
      {0x13, 0x03, ""},
      {0x56, 0x00, "TLS_FALLBACK_SCSV"},
      {0xC0, 0x00, ""},
      {0xC0, 0x2B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0xC0, 0x2F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xC0, 0x30, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xC0, 0xAA, "TLS_PSK_DHE_WITH_AES_128_CCM_8"},
      {0xC0, 0xAF, "TLS_ECDHE_ECDSA_WITH_AES_256_CCM_8"},
      {0xC0, 0xB0, ""},
      {0xCC, 0xA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xCC, 0xAE, "TLS_RSA_PSK_WITH_CHACHA20_POLY1305_SHA256"},
      {0xCC, 0xAF, ""},
      {0xFF, 0xFF, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToString(c.hi, c.lo), c.name) << std::hex << int(c.hi) << "," << int(c.lo);
  }
}

}  // namespace
}  // namespace tollgate::base
