#include "kafka/message_set.h"

#include <fmt/format.h>

#include <algorithm>

namespace tollgate::kafka {

namespace {

// Unpacks a compressed message's value and decodes the set it holds, one layer deeper than pd.
Status decodeSet(Message& m, PacketDecoder& pd) {
  if (pd.depth() >= kMaxCompressionDepth) {
    return Fail(PacketDecodingError(
        fmt::format("compressed messages nested deeper than {}", kMaxCompressionDepth)));
  }
  DecodeContext& context = pd.context();
  auto unpacked = Decompress(m.Codec, *m.Value, context.decompressed_left);
  if (!unpacked) return Fail(std::move(unpacked.error()));
  // What the value holds on to, not only what it produced, is what the frame spends.
  context.decompressed_left -= std::min(context.decompressed_left, unpacked->capacity());
  SharedBuffer value = Share(std::move(*unpacked));
  m.Value = std::span<const uint8_t>(*value);
  m.Set = std::make_shared<MessageSet>();
  PacketDecoder inner = pd.Nested(std::move(value));
  if (auto st = m.Set->Decode(inner); !st) return st;
  if (inner.Remaining() != 0) return Fail(PacketDecodingError("invalid length"));
  return {};
}

}  // namespace

Status Message::Encode(PacketEncoder& pe) {
  pe.Push(NestedField::kCrc32Field);
  pe.PutInt8(Version);
  pe.PutInt8(static_cast<int8_t>(static_cast<int8_t>(Codec) & 3));
  if (Version > 0) pe.PutInt64(Timestamp.time_since_epoch().count());
  if (auto st = pe.PutBytes(Key); !st) return st;

  Buffer taken;  // the cache's bytes, alive until written
  Bytes payload;
  if (packedValue) {
    payload = packedValue;
    compressedSize = packedValue->size();
  } else if (compressedCache) {
    taken = std::move(*compressedCache);
    compressedCache.reset();
    payload = std::span<const uint8_t>(taken);
    compressedSize = taken.size();
  } else if (Value) {
    if (Codec == CompressionCodec::kNone) {
      payload = Value;
    } else {
      auto packed = Compress(Codec, *Value);
      if (!packed) return Fail(std::move(packed.error()));
      compressedCache = std::move(*packed);
      payload = std::span<const uint8_t>(*compressedCache);
    }
    compressedSize = payload->size();
  }
  if (auto st = pe.PutBytes(payload); !st) return st;
  return pe.Pop();
}

Status Message::Decode(PacketDecoder& pd) {
  Set.reset();
  if (auto st = pd.Push(NestedField::kCrc32Field); !st) return st;
  auto magic = pd.GetInt8();
  if (!magic) return Fail(std::move(magic.error()));
  Version = *magic;
  auto attributes = pd.GetInt8();
  if (!attributes) return Fail(std::move(attributes.error()));
  Codec = static_cast<CompressionCodec>(*attributes & 3);
  if (Version > 0) {
    auto millis = pd.GetInt64();
    if (!millis) return Fail(std::move(millis.error()));
    Timestamp = MillisTime(std::chrono::milliseconds(*millis));
  }
  auto key = pd.GetBytes();
  if (!key) return Fail(std::move(key.error()));
  Key = *key;
  auto value = pd.GetBytes();
  if (!value) return Fail(std::move(value.error()));
  Value = *value;
  packedValue.reset();
  compressedSize = Value ? Value->size() : 0;
  if (Value && Codec != CompressionCodec::kNone) packedValue = Value;
  if (Value && Codec != CompressionCodec::kNone && pd.mode() == DecodeMode::kFull) {
    if (auto st = decodeSet(*this, pd); !st) return st;
  }
  // Checked over the bytes as received, after the value: a damaged compressed message reports
  // what its decompressor found.
  return pd.Pop();
}

std::span<const MessageBlock> MessageBlock::Messages() const {
  if (Msg.Set) return Msg.Set->Messages;
  return std::span<const MessageBlock>(this, 1);
}

Status MessageBlock::Encode(PacketEncoder& pe) {
  pe.PutInt64(Offset);
  pe.Push(NestedField::kLengthField);
  if (auto st = Msg.Encode(pe); !st) return st;
  return pe.Pop();
}

Status MessageBlock::Decode(PacketDecoder& pd) {
  auto offset = pd.GetInt64();
  if (!offset) return Fail(std::move(offset.error()));
  Offset = *offset;
  if (auto st = pd.Push(NestedField::kLengthField); !st) return st;
  if (auto st = Msg.Decode(pd); !st) return st;
  return pd.Pop();
}

Status MessageSet::Encode(PacketEncoder& pe) {
  if (wire) {
    pe.PutWire(*wire);
    return {};
  }
  for (MessageBlock& block : Messages) {
    if (auto st = block.Encode(pe); !st) return st;
  }
  return {};
}

// Checks each entry as Decode does, keeping none: the set is the whole entries' bytes.
Status MessageSet::checkWire(PacketDecoder& pd) {
  const size_t start = pd.Mark();
  size_t whole = start;
  MessageBlock entry;
  while (pd.Remaining() > 0) {
    if (auto st = entry.Decode(pd); !st) {
      if (st.error() != ErrInsufficientData) return st;
      PartialTrailingMessage = true;
      break;
    }
    whole = pd.Mark();
  }
  wire = pd.Since(start).first(whole - start);
  return {};
}

Status MessageSet::Decode(PacketDecoder& pd) {
  storage = pd.storage();
  Messages.clear();
  wire.reset();
  PartialTrailingMessage = false;
  if (pd.mode() == DecodeMode::kRelay) return checkWire(pd);
  DecodeContext& context = pd.context();
  while (pd.Remaining() > 0) {
    // A decoded entry costs several times its wire size, so the byte limit alone would let one
    // frame of tiny entries take far more memory than the frame.
    if (context.entries_left == 0) {
      return Fail(PacketDecodingError(
          fmt::format("more than {} messages in one frame", kMaxMessagesPerFrame)));
    }
    --context.entries_left;
    size_t before = pd.Remaining();
    MessageBlock& block = Messages.emplace_back();
    if (auto st = block.Decode(pd); !st) {
      Messages.pop_back();
      // A short read can only be the last entry cut off; anything else is damage.
      if (st.error() != ErrInsufficientData) return st;
      PartialTrailingMessage = true;
      break;
    }
    // Entries of a set tend to be alike: room for as many more as the first suggests saves
    // moving them while the list grows. Capped, since the first may be small by design.
    if (Messages.size() == 1) {
      Messages.reserve(1 + std::min<size_t>(pd.Remaining() / (before - pd.Remaining()), 16384));
    }
  }
  return {};
}

}  // namespace tollgate::kafka
