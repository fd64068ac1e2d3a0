// The compressions a message value may carry. Decompression is bounded: the caller says how
// many bytes the value may unpack to, and a value that would unpack to more fails before more
// memory than that is taken.
#pragma once

#include <cstdint>
#include <span>

#include "kafka/error.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

// As the protocol numbers them in a message's attributes.
enum class CompressionCodec : int8_t {
  kNone = 0,
  kGZIP = 1,
  kSnappy = 2,
  kLZ4 = 3,
};

// gzip at the default level; one snappy block without framing; an LZ4 frame of independent
// blocks of at most 4 MiB with a content checksum. Any other codec fails with
// "unsupported compression codec (%d)".
Result<Buffer> Compress(CompressionCodec codec, std::span<const uint8_t> in);

// Reads every gzip member; a snappy block, plain or in the xerial framing; LZ4 frames to the
// end of the value. A result above limit bytes fails with a PacketDecodingError naming the
// request limit.
Result<Buffer> Decompress(CompressionCodec codec, std::span<const uint8_t> in, size_t limit);

}  // namespace tollgate::kafka
