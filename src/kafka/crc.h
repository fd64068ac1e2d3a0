// CRC-32 with the IEEE 802.3 polynomial, as message CRC fields carry it. ISA-L's reflected
// variant gives the same values as zlib's crc32 and picks a folding implementation for the CPU
// at run time; every message of a plain set goes through it once when decoded and once when
// encoded, so it sets the pace of both.
#pragma once

#include <isa-l/crc.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <span>

namespace tollgate::kafka {

#if defined(__x86_64__)
namespace crc_detail {

// ISA-L's AVX-512 folding returns with the upper vector halves in use. Until they are cleared,
// every SSE instruction the compiler emits for the caller pays a transition penalty, which made
// decoding and encoding a plain set several times slower.
__attribute__((target("avx"))) inline void clearUpperVectorState() { _mm256_zeroupper(); }

inline bool hasAvx() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

}  // namespace crc_detail
#endif

inline uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = crc32_gzip_refl(0, bytes.data(), bytes.size());
#if defined(__x86_64__)
  if (crc_detail::hasAvx()) crc_detail::clearUpperVectorState();
#endif
  return crc;
}

}  // namespace tollgate::kafka
