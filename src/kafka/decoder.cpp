/*
 * Implements the longer reads of PacketDecoder and the four entry points that run a record over a
 * buffer. An entry point sets up the shared DecodeContext, lets the record read, and then requires
 * that no byte is left. Lengths and counts are compared with the remaining bytes before memory is
 * reserved or the position moves. Pop completes what Push began: the field is checked only after
 * the bytes it covers have been read, so nested fields close innermost first.
 */
#include "kafka/decoder.h"

#include <fmt/format.h>

#include "kafka/crc.h"

namespace tollgate::kafka {

namespace {

// Copies because p may have any alignment; the swap turns the wire's big-endian order into that of
// a little-endian host.
uint32_t loadUint32(const uint8_t* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  return std::byteswap(u);
}

}  // namespace

Result<int> PacketDecoder::GetArrayLength(size_t min_element) {
  auto n = getInt<int32_t>();
  if (!n) return Fail(std::move(n.error()));
  uint32_t count = static_cast<uint32_t>(*n);
  // Widened to 64 bits so that a huge count cannot wrap to a small product. A count of -1 becomes
  // 4294967295 and ends here as a short read. Because this check comes before the cap, 131071 is
  // an invalid length only when enough bytes follow it.
  if (uint64_t{count} * min_element > Remaining()) return insufficient();
  if (count > kMaxArrayLength) return Fail(PacketDecodingError("invalid array length"));
  return static_cast<int>(count);
}

Result<std::string> PacketDecoder::GetString() {
  auto n = getInt<int16_t>();
  if (!n) return Fail(std::move(n.error()));
  // Unlike a short read, this failure leaves the position just after the length.
  if (*n < -1) return Fail(PacketDecodingError("invalid string length"));
  if (*n <= 0) return std::string();
  if (static_cast<size_t>(*n) > Remaining()) return insufficient();
  std::string s(reinterpret_cast<const char*>(raw_.data() + off_), static_cast<size_t>(*n));
  off_ += s.size();
  return s;
}

Result<std::vector<int32_t>> PacketDecoder::GetInt32Array() {
  auto n = getInt<int32_t>();
  if (!n) return Fail(std::move(n.error()));
  uint64_t count = static_cast<uint32_t>(*n);
  if (4 * count > Remaining()) return insufficient();
  std::vector<int32_t> out;
  out.reserve(count);
  // Dereferenced unchecked: the test above proved that 4 * count bytes remain, so these reads
  // cannot fail.
  for (uint64_t i = 0; i < count; ++i) out.push_back(*getInt<int32_t>());
  return out;
}

Result<std::vector<std::string>> PacketDecoder::GetStringArray() {
  auto n = getInt<int32_t>();
  if (!n) return Fail(std::move(n.error()));
  uint64_t count = static_cast<uint32_t>(*n);
  // Each string takes at least its 2-byte length, so a count the rest cannot hold is a short
  // read, found before any room is reserved for it.
  if (2 * count > Remaining()) return insufficient();
  std::vector<std::string> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    auto s = GetString();
    // The count check covered only the length prefixes, so a string's contents can still run short
    // here.
    if (!s) return Fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Makes the same checks in the same order as GetStringArray and GetString, so a list is accepted
// or refused alike whether or not it is kept. Change them together.
Status PacketDecoder::SkipStringArray() {
  auto n = getInt<int32_t>();
  if (!n) return Fail(std::move(n.error()));
  uint64_t count = static_cast<uint32_t>(*n);
  if (2 * count > Remaining()) return insufficient();
  for (uint64_t i = 0; i < count; ++i) {
    auto len = getInt<int16_t>();
    if (!len) return Fail(std::move(len.error()));
    if (*len < -1) return Fail(PacketDecodingError("invalid string length"));
    if (*len <= 0) continue;
    if (static_cast<size_t>(*len) > Remaining()) return insufficient();
    off_ += static_cast<size_t>(*len);
  }
  return {};
}

Status PacketDecoder::Hold(size_t bytes) {
  // Compared before subtracting, since held_left is unsigned and would wrap. A relay decode of
  // 1000 bytes starts with 6 * 1000 + 262144 = 268144; a refused request takes nothing from it.
  if (bytes > context_->held_left) {
    return Fail(PacketDecodingError(fmt::format(
        "decoded structures would hold more than {} bytes per byte of input", kRelayHoldPerByte)));
  }
  context_->held_left -= bytes;
  return {};
}

Result<PacketDecoder> PacketDecoder::GetSubset(int64_t n) {
  if (n < 0) return Fail(PacketDecodingError("invalid subset size"));
  if (static_cast<uint64_t>(n) > Remaining()) return insufficient();
  // The subset shares the storage and the context, so its views rest on the same buffer and its
  // use counts against the same limits. Depth stays the same because no compression layer is
  // crossed.
  PacketDecoder sub(storage_, raw_.subspan(off_, static_cast<size_t>(n)), context_, depth_);
  off_ += static_cast<size_t>(n);
  return sub;
}

Status PacketDecoder::Pop() {
  FieldStack::Open open = stack_.Pop();
  uint32_t stored = loadUint32(raw_.data() + open.start);
  // Counts from the end of the field to the current position, so bytes the record has not read yet
  // are not covered. A 4-byte field at 0 with the position at 7 covers 3 bytes.
  size_t covered = off_ - open.start - kNestedFieldSize;
  switch (open.field) {
    case NestedField::kLengthField:
      // Sign-extended before comparing, so a negative stored size cannot equal a covered count.
      if (static_cast<int64_t>(static_cast<int32_t>(stored)) != static_cast<int64_t>(covered)) {
        return Fail(PacketDecodingError("length field invalid"));
      }
      break;
    case NestedField::kCrc32Field:
      if (Crc32(raw_.subspan(open.start + kNestedFieldSize, covered)) != stored) {
        return Fail(PacketDecodingError("CRC didn't match"));
      }
      break;
  }
  return {};
}

Status Decode(const SharedBuffer& buffer, Decoder& record) { return Decode(buffer, 0, record); }

Status VersionedDecode(const SharedBuffer& buffer, VersionedDecoder& record, int16_t version) {
  return VersionedDecode(buffer, 0, record, version);
}

Status Decode(const SharedBuffer& buffer, size_t skip, Decoder& record, DecodeMode mode) {
  // Succeeds without calling the record, which keeps whatever values it had.
  if (!buffer) return {};
  // The min keeps the subtraction from wrapping when skip exceeds the size; the hold budget then
  // counts only the bytes to be decoded.
  DecodeContext context(mode, buffer->size() - std::min(skip, buffer->size()));
  PacketDecoder pd(buffer, skip, context);
  // The record's own error is returned as it is, so callers can still tell a short read from a
  // malformed one.
  if (auto st = record.Decode(pd); !st) return st;
  if (pd.Remaining() != 0) return Fail(PacketDecodingError("invalid length"));
  return {};
}

Status VersionedDecode(const SharedBuffer& buffer, size_t skip, VersionedDecoder& record,
                       int16_t version, DecodeMode mode) {
  if (!buffer) return {};
  // The context must be declared before the decoder and outlive it, because the decoder keeps only
  // a pointer to it.
  DecodeContext context(mode, buffer->size() - std::min(skip, buffer->size()));
  PacketDecoder pd(buffer, skip, context);
  if (auto st = record.Decode(pd, version); !st) return st;
  if (pd.Remaining() != 0) return Fail(PacketDecodingError("invalid length"));
  return {};
}

}  // namespace tollgate::kafka
