// CRC-32 with the IEEE 802.3 polynomial, as message CRC fields carry it: zlib's.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>

namespace tollgate::kafka {

inline uint32_t Crc32(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

}  // namespace tollgate::kafka
