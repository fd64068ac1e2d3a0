/*
 * Makes, derives and converts 32-byte keys, with OpenSSL supplying the random bytes, the X25519
 * arithmetic and the base64. The parsers check the length before they touch a fixed-size buffer,
 * and return an error rather than a partly filled key.
 */
#include "tunnel/keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace tollgate::tunnel {

namespace {

constexpr size_t kBase64Len = 44;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<Key> GeneratePrivateKey() {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return base::Fail("failed to read random bytes for a wireguard key");
  }
  // Clamping clears the low three bits of the first byte, then clears the top bit of the last byte
  // and sets the one below it: 0xff becomes 0x7f there, and 0x00 becomes 0x40.
  key[0] &= 248;
  key[31] = static_cast<uint8_t>((key[31] & 127) | 64);
  return key;
}

base::Result<Key> PublicKey(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeyLen));
  if (!pkey) return base::Fail("invalid curve25519 private key");
  Key pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != kKeyLen) {
    return base::Fail("failed to derive curve25519 public key");
  }
  return pub;
}

std::string KeyBase64(const Key& key) {
  // EVP_EncodeBlock also writes a closing NUL, hence one byte more than the 44 characters; the
  // resize drops it.
  std::string out(kBase64Len + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), key.data(),
                          static_cast<int>(key.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<Key> ParseKeyBase64(std::string_view text) {
  if (text.size() != kBase64Len || text[kBase64Len - 1] != '=' || text[kBase64Len - 2] == '=') {
    return base::Fail("invalid wireguard key: want 32 bytes in standard base64");
  }
  unsigned char raw[36] = {};
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // 44 characters decode to 44 / 4 * 3 = 33 bytes, because EVP_DecodeBlock counts the padding as a
  // zero byte; only the first 32 are the key.
  if (n != 33) return base::Fail("invalid wireguard key: illegal base64 data");
  Key key{};
  std::copy(raw, raw + kKeyLen, key.begin());
  return key;
}

std::string KeyHex(const Key& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kKeyLen * 2);
  for (uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

base::Result<Key> ParseKeyHex(std::string_view text) {
  if (text.size() != kKeyLen * 2) return base::Fail("invalid hex key length");
  Key key{};
  for (size_t i = 0; i < kKeyLen; ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("invalid hex key");
    // For "7f", hi is 7 and lo is 15, so the byte is 7 * 16 + 15 = 127.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace tollgate::tunnel
