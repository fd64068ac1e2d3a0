// CRC-32 with the IEEE 802.3 polynomial, as message CRC fields carry it. ISA-L's reflected
// variant gives the same values as zlib's crc32 and picks a folding implementation for the CPU
// at run time; every message of a plain set goes through it once when decoded and once when
// encoded, so it sets the pace of both.
#pragma once

#include <isa-l/crc.h>

#include <cstdint>
#include <span>

namespace tollgate::kafka {

inline uint32_t Crc32(std::span<const uint8_t> bytes) {
  return crc32_gzip_refl(0, bytes.data(), bytes.size());
}

}  // namespace tollgate::kafka
