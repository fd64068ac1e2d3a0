/*
 * Turns a record into wire bytes by running its Encode twice: PrepEncoder adds up sizes and
 * refuses over-long values, then RealEncoder fills a buffer of the counted size. The writing
 * methods narrow sizes to int16 or int32 without a check, so they depend on the counting pass
 * having accepted the same values first. A nested field is reserved by Push and filled in by Pop,
 * once the bytes it covers have been written.
 */
#include "kafka/encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "kafka/crc.h"

namespace tollgate::kafka {

namespace {

constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxString = std::numeric_limits<int16_t>::max();

Status arrayTooLong(size_t n) {
  return Fail(PacketEncodingError(fmt::format("array too long ({})", n)));
}

}  // namespace

// ---- counting ----

Status PrepEncoder::PutArrayLength(int64_t n) {
  if (n > kMaxInt32) return Fail(PacketEncodingError(fmt::format("array too long ({})", n)));
  length_ += 4;
  return {};
}

Status PrepEncoder::PutBytes(Bytes b) {
  length_ += 4;
  // Null and empty both cost just the 4-byte length here; the writing pass tells them apart as -1
  // and 0.
  if (!b) return {};
  if (b->size() > static_cast<size_t>(kMaxInt32)) {
    return Fail(PacketEncodingError(fmt::format("byteslice too long ({})", b->size())));
  }
  length_ += b->size();
  return {};
}

Status PrepEncoder::PutString(std::string_view s) {
  if (s.size() > static_cast<size_t>(kMaxString)) {
    return Fail(PacketEncodingError(fmt::format("string too long ({})", s.size())));
  }
  length_ += 2 + s.size();
  return {};
}

Status PrepEncoder::PutStringArray(std::span<const std::string> a) {
  if (a.size() > static_cast<size_t>(kMaxInt32)) return arrayTooLong(a.size());
  length_ += 4;
  for (const std::string& s : a) {
    if (auto st = PutString(s); !st) return st;
  }
  return {};
}

Status PrepEncoder::PutInt32Array(std::span<const int32_t> a) {
  if (a.size() > static_cast<size_t>(kMaxInt32)) return arrayTooLong(a.size());
  length_ += 4 + 4 * a.size();
  return {};
}

// ---- writing ----

void RealEncoder::PutRaw(const void* p, size_t n) {
  // off_ keeps growing after an overrun, so it is clamped first; a plain raw_.size() - off_ would
  // wrap round to a huge number. With a 4-byte buffer and off_ at 8, the room left is 4 - 4 = 0.
  if (n > raw_.size() - std::min(off_, raw_.size())) {
    overran_ = true;
  } else if (n != 0) {
    std::memcpy(raw_.data() + off_, p, n);
  }
  // Advances even when the copy was dropped, so Encode can report how many bytes the record tried
  // to write.
  off_ += n;
}

void RealEncoder::PutInt16(int16_t v) {
  // On a little-endian host the swap puts the high byte first in memory: 0x0102 goes out as 01 02.
  uint16_t be = std::byteswap(static_cast<uint16_t>(v));
  PutFixed<2>(&be);
}

void RealEncoder::PutInt32(int32_t v) {
  uint32_t be = std::byteswap(static_cast<uint32_t>(v));
  PutFixed<4>(&be);
}

void RealEncoder::PutInt64(int64_t v) {
  uint64_t be = std::byteswap(static_cast<uint64_t>(v));
  PutFixed<8>(&be);
}

Status RealEncoder::PutArrayLength(int64_t n) {
  PutInt32(static_cast<int32_t>(n));
  return {};
}

Status RealEncoder::PutBytes(Bytes b) {
  if (!b) {
    PutInt32(-1);
    return {};
  }
  PutInt32(static_cast<int32_t>(b->size()));
  PutRaw(b->data(), b->size());
  return {};
}

Status RealEncoder::PutString(std::string_view s) {
  PutInt16(static_cast<int16_t>(s.size()));
  PutRaw(s.data(), s.size());
  return {};
}

Status RealEncoder::PutStringArray(std::span<const std::string> a) {
  PutInt32(static_cast<int32_t>(a.size()));
  // The status can be dropped because this class's PutString has no failing path.
  for (const std::string& s : a) (void)PutString(s);
  return {};
}

Status RealEncoder::PutInt32Array(std::span<const int32_t> a) {
  PutInt32(static_cast<int32_t>(a.size()));
  for (int32_t v : a) PutInt32(v);
  return {};
}

void RealEncoder::Push(NestedField field) {
  stack_.Push(field, off_);
  if (kNestedFieldSize > raw_.size() - std::min(off_, raw_.size())) overran_ = true;
  off_ += kNestedFieldSize;
}

Status RealEncoder::Pop() {
  FieldStack::Open open = stack_.Pop();
  if (overran_) return {};  // Encode reports it; the bytes are not there to fill in
  uint32_t value = 0;
  switch (open.field) {
    case NestedField::kLengthField:
      // Leaves out the field's own four bytes: a field at 0 closed at offset 11 gets 11 - 0 - 4 =
      // 7.
      value = static_cast<uint32_t>(off_ - open.start - kNestedFieldSize);
      break;
    case NestedField::kCrc32Field:
      // The covered bytes must be final by now, so a field nested inside this one has to be popped
      // earlier.
      value =
          Crc32(raw_.subspan(open.start + kNestedFieldSize, off_ - open.start - kNestedFieldSize));
      break;
  }
  uint32_t be = std::byteswap(value);
  std::memcpy(raw_.data() + open.start, &be, 4);
  return {};
}

// ---- the entry point ----

Result<Buffer> Encode(Encoder* record) {
  if (record == nullptr) return Buffer{};
  PrepEncoder prep;
  if (auto st = record->Encode(prep); !st) return Fail(std::move(st.error()));
  if (prep.length() > static_cast<size_t>(kMaxRequestSize)) {
    return Fail(PacketEncodingError(fmt::format("invalid request size ({})", prep.length())));
  }
  Buffer out(prep.length());
  RealEncoder real(out);
  if (auto st = record->Encode(real); !st) return Fail(std::move(st.error()));
  // The offset test also catches a record that wrote less than it counted, which would leave an
  // unwritten tail in the buffer.
  if (real.overran() || real.Offset() != out.size()) {
    return Fail(PacketEncodingError(
        fmt::format("record wrote {} bytes after counting {}", real.Offset(), out.size())));
  }
  return out;
}

}  // namespace tollgate::kafka
