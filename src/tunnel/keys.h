// WireGuard keys: Curve25519 private keys, the public keys derived from them, and the two ways
// they are written: standard base64 in records and logs, lower-case hex on the control socket.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tollgate::tunnel {

inline constexpr size_t kKeyLen = 32;
using Key = std::array<uint8_t, kKeyLen>;

// 32 random bytes clamped for Curve25519.
base::Result<Key> GeneratePrivateKey();
// The base point multiplied by the private key.
base::Result<Key> PublicKey(const Key& private_key);

std::string KeyBase64(const Key& key);
// Exactly 32 bytes in standard base64 (44 characters).
base::Result<Key> ParseKeyBase64(std::string_view text);
std::string KeyHex(const Key& key);
base::Result<Key> ParseKeyHex(std::string_view text);

}  // namespace tollgate::tunnel
