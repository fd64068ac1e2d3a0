// What the encoder and decoder share: the buffers, the nullable byte array, the request size
// limit and the nested fields (sizes and checksums written or checked after the bytes they
// cover).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace tollgate::kafka {

using Buffer = std::vector<uint8_t>;

// A frame or a decompressed value being decoded. Decoded records hold it shared, because their
// byte arrays are views into it.
using SharedBuffer = std::shared_ptr<const Buffer>;

inline SharedBuffer Share(Buffer b) { return std::make_shared<const Buffer>(std::move(b)); }

// A byte array on the wire: null (length -1) or a view of bytes owned elsewhere (an empty view
// is an empty array, not null).
using Bytes = std::optional<std::span<const uint8_t>>;

// The largest record the encoder writes, and the most one frame may decompress to.
inline constexpr int64_t kMaxRequestSize = 104857600;

// A field written before the bytes it describes, filled in (encoding) or checked (decoding) when
// those bytes are done: Push reserves it, the matching Pop runs it.
enum class NestedField : uint8_t {
  kLengthField,  // int32 count of the bytes after the field
  kCrc32Field,   // CRC-32 (IEEE) of the bytes after the field, as an unsigned 32-bit number
};
inline constexpr size_t kNestedFieldSize = 4;

// The open nested fields, innermost last. Records open at most a few (request size, set size,
// message size, CRC), so the stack is fixed; going past it is a bug in a record, not bad input.
class FieldStack {
 public:
  struct Open {
    NestedField field;
    size_t start;
  };

  void Push(NestedField field, size_t start) {
    if (size_ == items_.size()) throw std::logic_error("kafka: nested fields too deep");
    items_[size_++] = Open{field, start};
  }
  Open Pop() {
    if (size_ == 0) throw std::logic_error("kafka: pop without push");
    return items_[--size_];
  }
  size_t size() const { return size_; }

 private:
  std::array<Open, 16> items_{};
  size_t size_ = 0;
};

}  // namespace tollgate::kafka
