// Bounds-checked decoding. Every read first checks that its bytes remain; when they do not, the
// position moves to the end and the read fails with ErrInsufficientData. Byte arrays and subsets
// are views into the buffer being decoded, never copies; texts and lists are copied.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kafka/error.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

// The most message entries one frame may decode to. Legitimate producers batch a few
// thousand; a frame of 100 MiB of the smallest entries would otherwise hold about four million,
// each several times its wire size once decoded.
inline constexpr size_t kMaxMessagesPerFrame = 262144;

// How much of a record a decode builds.
enum class DecodeMode : uint8_t {
  // Every table, list and inner set, compressed values unpacked.
  kFull,
  // What the relay reads of a request or an answer: topic names and what lets the partition
  // numbers be read again. Message sets and the partition arrays of request topics are checked
  // (sizes, CRCs) and kept as the bytes received, which encoding writes back as they are;
  // compressed values stay packed, since nothing the relay decides or writes needs them
  // unpacked; lists it never reads (Metadata topics, group names, protocols and assignments)
  // are checked and dropped. What such a decode holds beyond its input is bounded by it:
  // kRelayHoldPerByte bytes per input byte, and kRelayHoldFloor more.
  kRelay,
};

inline constexpr size_t kRelayHoldPerByte = 6;
inline constexpr size_t kRelayHoldFloor = 256 * 1024;

// State of one top-level decode shared by every decoder it makes (subsets and the decoders of
// decompressed values): what compressed values may still decompress to, so that a frame can
// not unpack to more than the request limit however its compressed values are arranged.
struct DecodeContext {
  DecodeContext() = default;
  // For a decode of `input` bytes in `mode`.
  DecodeContext(DecodeMode mode, size_t input)
      : mode(mode),
        held_left(mode == DecodeMode::kRelay ? kRelayHoldPerByte * input + kRelayHoldFloor
                                             : SIZE_MAX) {}

  DecodeMode mode = DecodeMode::kFull;
  size_t decompressed_left = static_cast<size_t>(kMaxRequestSize);
  // Message entries that may still be decoded, inside compressed values or not.
  size_t entries_left = kMaxMessagesPerFrame;
  // Bytes the decoded structures may still take (kRelay).
  size_t held_left = SIZE_MAX;
};

// The most array elements a count may announce.
inline constexpr uint32_t kMaxArrayLength = 131070;

class PacketDecoder {
 public:
  // Decodes all of buffer, which must not be null.
  PacketDecoder(SharedBuffer buffer, DecodeContext& context)
      : raw_(*buffer), storage_(std::move(buffer)), context_(&context) {}
  // Decodes bytes another decode kept as received (a topic's entries), without holding them:
  // the caller keeps them alive.
  PacketDecoder(std::span<const uint8_t> raw, DecodeContext& context)
      : raw_(raw), context_(&context) {}
  // Decodes buffer from byte `skip` on (at most its size).
  PacketDecoder(SharedBuffer buffer, size_t skip, DecodeContext& context)
      : raw_(std::span<const uint8_t>(*buffer).subspan(std::min(skip, buffer->size()))),
        storage_(std::move(buffer)),
        context_(&context) {}

  Result<int8_t> GetInt8() { return getInt<int8_t>(); }
  Result<int16_t> GetInt16() { return getInt<int16_t>(); }
  Result<int32_t> GetInt32() { return getInt<int32_t>(); }
  Result<int64_t> GetInt64() { return getInt<int64_t>(); }

  // An element count: read unsigned, so -1 (a null array) is never a valid count. Each element
  // takes at least `min_element` bytes on the wire, so a count the rest cannot hold is a short
  // read, found before anything is taken for the elements.
  Result<int> GetArrayLength(size_t min_element = 1);

  // A byte array: nullopt for length -1, else a view into the buffer.
  Result<Bytes> GetBytes() {
    auto n = getInt<int32_t>();
    if (!n) return Fail(std::move(n.error()));
    if (*n < -1) return Fail(PacketDecodingError("invalid byteslice length"));
    if (*n == -1) return Bytes{};
    if (static_cast<size_t>(*n) > Remaining()) return insufficient();
    auto view = raw_.subspan(off_, static_cast<size_t>(*n));
    off_ += view.size();
    return Bytes(view);
  }

  // A text; the null length -1 reads as empty.
  Result<std::string> GetString();
  Result<std::vector<int32_t>> GetInt32Array();
  Result<std::vector<std::string>> GetStringArray();
  // Reads a string array as GetStringArray does, without keeping its strings.
  Status SkipStringArray();

  size_t Remaining() const { return raw_.size() - off_; }
  // Passes over n bytes.
  Status Skip(size_t n) {
    if (n > Remaining()) return insufficient();
    off_ += n;
    return {};
  }

  // The read position, and the bytes read since a position: what a relay decode keeps of a part
  // it writes back as received.
  size_t Mark() const { return off_; }
  std::span<const uint8_t> Since(size_t mark) const { return raw_.subspan(mark, off_ - mark); }

  DecodeMode mode() const { return context_->mode; }
  // Takes `bytes` of what the decoded structures may hold; fails once a relay decode would hold
  // more than its bound.
  Status Hold(size_t bytes);

  // A decoder over exactly the next n bytes; this one moves past them. A short read inside the
  // subset stays inside it.
  Result<PacketDecoder> GetSubset(int64_t n);

  // Opens a nested field at the current position and skips it; the matching Pop checks it.
  Status Push(NestedField field) {
    if (Remaining() < kNestedFieldSize) return insufficient();
    stack_.Push(field, off_);
    off_ += kNestedFieldSize;
    return {};
  }
  Status Pop();

  // The buffer decoded views point into; a record holds it to keep them valid.
  const SharedBuffer& storage() const { return storage_; }
  // How many compressed values enclose these bytes.
  int depth() const { return depth_; }
  DecodeContext& context() const { return *context_; }
  // A decoder over a value decompressed from these bytes: one compression layer deeper, under
  // the same context.
  PacketDecoder Nested(SharedBuffer decompressed) const {
    std::span<const uint8_t> raw(*decompressed);
    return PacketDecoder(std::move(decompressed), raw, context_, depth_ + 1);
  }

 private:
  PacketDecoder(SharedBuffer storage, std::span<const uint8_t> raw, DecodeContext* context,
                int depth)
      : raw_(raw), storage_(std::move(storage)), context_(context), depth_(depth) {}

  template <class T>
  Result<T> getInt() {
    if (Remaining() < sizeof(T)) return insufficient();
    std::make_unsigned_t<T> u;
    std::memcpy(&u, raw_.data() + off_, sizeof(T));
    off_ += sizeof(T);
    if constexpr (sizeof(T) > 1) u = std::byteswap(u);
    return static_cast<T>(u);
  }

  std::unexpected<Error> insufficient() {
    off_ = raw_.size();
    return Fail(ErrInsufficientData);
  }

  std::span<const uint8_t> raw_;
  size_t off_ = 0;
  FieldStack stack_;
  SharedBuffer storage_;
  DecodeContext* context_;
  int depth_ = 0;
};

// Records the entry points decode.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Status Decode(PacketDecoder& pd) = 0;
};

class VersionedDecoder {
 public:
  virtual ~VersionedDecoder() = default;
  virtual Status Decode(PacketDecoder& pd, int16_t version) = 0;
};

// Decodes one record from the whole buffer; bytes left over fail with "invalid length". A null
// buffer decodes nothing and succeeds.
Status Decode(const SharedBuffer& buffer, Decoder& record);
// The same for a record whose layout depends on the API version.
Status VersionedDecode(const SharedBuffer& buffer, VersionedDecoder& record, int16_t version);
// The same over the buffer's bytes from `skip` on, so that a frame's records can view the frame
// with its size prefix (and a response's body the frame with its header).
Status Decode(const SharedBuffer& buffer, size_t skip, Decoder& record,
              DecodeMode mode = DecodeMode::kFull);
Status VersionedDecode(const SharedBuffer& buffer, size_t skip, VersionedDecoder& record,
                       int16_t version, DecodeMode mode = DecodeMode::kFull);

}  // namespace tollgate::kafka
