// Message sets in the message formats of magic 0 and 1: the records a Produce request carries
// per topic partition and a Fetch response returns. A compressed message holds a whole set in
// its value; decoding unpacks and decodes it, encoding packs the value again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kafka/compression.h"
#include "kafka/decoder.h"
#include "kafka/encoder.h"
#include "kafka/error.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

// Compressed messages nest no deeper than this; legitimate producers use one layer.
inline constexpr int kMaxCompressionDepth = 4;

using MillisTime = std::chrono::sys_time<std::chrono::milliseconds>;

struct MessageSet;

// Encoding a message writes to it (compressedCache, compressedSize): one task at a time.
struct Message {
  CompressionCodec Codec = CompressionCodec::kNone;
  Bytes Key;
  // For a compressed message after decoding, the unpacked value: the bytes of Set.
  Bytes Value;
  // For a compressed message after decoding, the set decoded from Value; it owns the unpacked
  // bytes that Value and the inner entries view.
  std::shared_ptr<MessageSet> Set;
  int8_t Version = 0;      // the magic byte
  MillisTime Timestamp{};  // magic 1 only

  // For a compressed message after decoding, the value as received, which encoding writes
  // back unchanged instead of packing Set again (nothing changes a decoded set). A view into the
  // enclosing set's bytes.
  Bytes packedValue;
  // The packed value, kept from the counting pass of an encode for its writing pass, so that
  // one encode packs each value once.
  std::optional<Buffer> compressedCache;
  // The size of the value as last written or read, packed.
  size_t compressedSize = 0;

  Status Encode(PacketEncoder& pe);
  Status Decode(PacketDecoder& pd);
};

struct MessageBlock {
  int64_t Offset = 0;
  Message Msg;

  // The entries of the inner set when the message carries one, else this entry alone.
  std::span<const MessageBlock> Messages() const;

  Status Encode(PacketEncoder& pe);
  Status Decode(PacketDecoder& pd);
};

// A set has no count: its entries run to the end of the bytes the enclosing record sizes.
struct MessageSet final : Encoder, Decoder {
  // The set ended in a cut-off entry, which was left out (a Fetch response at its byte limit).
  // It is not encoded: the set is written back with its whole entries only.
  bool PartialTrailingMessage = false;
  std::vector<MessageBlock> Messages;
  // The bytes the entries' keys and values view, when the set was decoded.
  SharedBuffer storage;
  // Decoded for the relay (DecodeMode::kRelay): the whole entries as received, each checked
  // (sizes and CRC) and none kept in Messages; encoding writes them back as they are.
  std::optional<std::span<const uint8_t>> wire;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd) override;

 private:
  Status checkWire(PacketDecoder& pd);
};

}  // namespace tollgate::kafka
