// Fields of the layouts the codec does not model, read and written field by field: the later
// versions of ApiVersions, Produce and Fetch, whose flexible forms count with unsigned varints
// and end their structures in tagged fields. The relay reads them only to answer in their
// layout; nothing here decodes a body the rule check judges.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kafka/wire.h"

namespace tollgate::kafka::raw {

// Reads from a span and never past it: the first read that would run off the end, or a length
// that does not fit what remains, fails the reader and every read after it.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? bytes_.size() - off_ : 0; }

  int8_t I8() { return static_cast<int8_t>(Unsigned(1)); }
  int16_t I16() { return static_cast<int16_t>(Unsigned(2)); }
  int32_t I32() { return static_cast<int32_t>(Unsigned(4)); }
  int64_t I64() { return static_cast<int64_t>(Unsigned(8)); }

  std::optional<uint64_t> Uvarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && ok_ && off_ < bytes_.size(); shift += 7) {
      const uint8_t b = bytes_[off_++];
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok_ = false;
    return std::nullopt;
  }

  // The next n bytes, or none (and the reader failed) when fewer remain.
  std::optional<std::span<const uint8_t>> Take(uint64_t n) {
    if (!ok_ || n > bytes_.size() - off_) {
      ok_ = false;
      return std::nullopt;
    }
    auto out = bytes_.subspan(off_, static_cast<size_t>(n));
    off_ += static_cast<size_t>(n);
    return out;
  }

  // An array's element count: int32 in the classic layouts, varint count + 1 in the compact
  // ones. A null array counts 0. A count the remaining bytes cannot hold, at `min_size` bytes an
  // element, fails.
  std::optional<uint32_t> Count(bool compact, size_t min_size) {
    uint64_t n = 0;
    if (compact) {
      auto v = Uvarint();
      if (!v) return std::nullopt;
      n = *v == 0 ? 0 : *v - 1;
    } else {
      const int32_t v = I32();
      n = v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    if (!ok_ || n > remaining() / (min_size == 0 ? 1 : min_size)) {
      ok_ = false;
      return std::nullopt;
    }
    return static_cast<uint32_t>(n);
  }

  // A string or byte array of either layout, null included.
  std::optional<std::span<const uint8_t>> String(bool compact) {
    return sized(compact, compact ? 0 : I16());
  }
  std::optional<std::span<const uint8_t>> Bytes(bool compact) {
    return sized(compact, compact ? 0 : I32());
  }

  // The tagged fields that end a structure of a flexible version, skipped.
  bool SkipTaggedFields() {
    auto n = Uvarint();
    for (uint64_t i = 0; n && i < *n && ok_; ++i) {
      auto tag = Uvarint();
      auto size = tag ? Uvarint() : std::nullopt;
      if (!size || !Take(*size)) return false;
    }
    return ok_;
  }

 private:
  uint64_t Unsigned(size_t width) {
    auto b = Take(width);
    uint64_t v = 0;
    if (b) {
      for (uint8_t c : *b) v = v << 8 | c;
    }
    return v;
  }
  std::optional<std::span<const uint8_t>> sized(bool compact, int64_t classic_length) {
    int64_t n = classic_length;
    if (compact) {
      auto v = Uvarint();
      if (!v) return std::nullopt;
      n = static_cast<int64_t>(*v) - 1;
    }
    if (!ok_) return std::nullopt;
    if (n < 0) return std::span<const uint8_t>();
    return Take(static_cast<uint64_t>(n));
  }

  std::span<const uint8_t> bytes_;
  size_t off_ = 0;
  bool ok_ = true;
};

// Appends fields to a buffer or, given none, only counts the bytes they would take, so that the
// buffer can then be taken at its exact size.
class Writer {
 public:
  explicit Writer(Buffer* out) : out_(out) {}

  size_t size() const { return size_; }

  Writer& I8(int8_t v) { return Unsigned(static_cast<uint8_t>(v), 1); }
  Writer& I16(int16_t v) { return Unsigned(static_cast<uint16_t>(v), 2); }
  Writer& I32(int32_t v) { return Unsigned(static_cast<uint32_t>(v), 4); }
  Writer& I64(int64_t v) { return Unsigned(static_cast<uint64_t>(v), 8); }
  Writer& Uvarint(uint64_t v) {
    while (v >= 0x80) {
      put(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    put(static_cast<uint8_t>(v));
    return *this;
  }
  Writer& Raw(std::span<const uint8_t> b) {
    size_ += b.size();
    if (out_) out_->insert(out_->end(), b.begin(), b.end());
    return *this;
  }
  // An array's element count in either layout.
  Writer& Count(bool compact, uint32_t n) {
    return compact ? Uvarint(uint64_t{n} + 1) : I32(static_cast<int32_t>(n));
  }
  // A string in either layout; null when `null`.
  Writer& String(bool compact, std::span<const uint8_t> s, bool null = false) {
    if (compact) {
      Uvarint(null ? 0 : s.size() + 1);
    } else {
      I16(null ? int16_t{-1} : static_cast<int16_t>(s.size()));
    }
    return null ? *this : Raw(s);
  }
  // No tagged fields, where a flexible structure ends.
  Writer& NoTaggedFields() { return Uvarint(0); }

  // Fills in the int32 at the start of the buffer with the size of what follows it.
  void SizePrefix() {
    if (!out_) return;
    const uint32_t n = static_cast<uint32_t>(out_->size() - 4);
    for (int i = 0; i < 4; ++i)
      (*out_)[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  }

 private:
  void put(uint8_t b) {
    ++size_;
    if (out_) out_->push_back(b);
  }
  Writer& Unsigned(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) put(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }

  Buffer* out_;
  size_t size_ = 0;
};

}  // namespace tollgate::kafka::raw
