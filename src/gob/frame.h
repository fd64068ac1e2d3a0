// The bootstrap frame, written in clear before TLS on a new controller connection: a 4-byte
// little-endian length, then one complete object stream of its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gob/gob.h"

namespace tollgate::gob {

inline constexpr size_t kMaxFrameBody = 1048576;
inline constexpr size_t kFrameHeaderSize = 4;

// The frame (header and body) around an encoded stream; refuses bodies over the maximum.
base::Result<std::string> FrameBytes(std::string_view body);
// The body length a frame header announces; refuses lengths over the maximum.
base::Result<uint32_t> FrameLength(std::span<const uint8_t, kFrameHeaderSize> header);
// Reads one frame's body.
base::Result<std::string> ReadFrameBody(Reader& reader);

// The frame holding v, encoded by a fresh encoder.
template <class T>
base::Result<std::string> MakeFrame(const T& v) {
  Encoder enc;
  std::string body;
  if (auto st = enc.EncodeTo(body, v); !st) return std::unexpected(st.error());
  return FrameBytes(body);
}

// Decodes the value of a frame's body (a stream of its own).
template <class T>
base::Status DecodeFrameBody(std::string_view body, T& v) {
  Decoder dec(body);
  return dec.Decode(v);
}

}  // namespace tollgate::gob
