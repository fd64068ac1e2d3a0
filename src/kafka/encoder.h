// Encoding in two passes over one record: a counting pass that finds the exact size and checks
// the protocol's limits, then a writing pass into one buffer of that size. A record's Encode is
// written once against PacketEncoder and runs unchanged in both passes; it must come to the
// same size both times.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "kafka/error.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

class PacketEncoder {
 public:
  virtual ~PacketEncoder() = default;

  virtual void PutInt8(int8_t v) = 0;
  virtual void PutInt16(int16_t v) = 0;
  virtual void PutInt32(int32_t v) = 0;
  virtual void PutInt64(int64_t v) = 0;
  virtual Status PutArrayLength(int64_t n) = 0;
  virtual Status PutBytes(Bytes b) = 0;  // nullopt writes the null length -1
  virtual Status PutString(std::string_view s) = 0;
  virtual Status PutStringArray(std::span<const std::string> a) = 0;
  virtual Status PutInt32Array(std::span<const int32_t> a) = 0;
  // Bytes as a decode kept them from the wire (a message set, a partition array), written back
  // as they are.
  virtual void PutWire(std::span<const uint8_t> b) = 0;

  // Bytes written (or counted) so far.
  virtual size_t Offset() const = 0;

  // Reserves a nested field at the current position; the matching Pop fills it in.
  virtual void Push(NestedField field) = 0;
  virtual Status Pop() = 0;
};

// The counting pass. It alone checks the limits; it allocates nothing.
class PrepEncoder final : public PacketEncoder {
 public:
  void PutInt8(int8_t) override { length_ += 1; }
  void PutInt16(int16_t) override { length_ += 2; }
  void PutInt32(int32_t) override { length_ += 4; }
  void PutInt64(int64_t) override { length_ += 8; }
  Status PutArrayLength(int64_t n) override;
  Status PutBytes(Bytes b) override;
  Status PutString(std::string_view s) override;
  Status PutStringArray(std::span<const std::string> a) override;
  Status PutInt32Array(std::span<const int32_t> a) override;
  void PutWire(std::span<const uint8_t> b) override { length_ += b.size(); }
  size_t Offset() const override { return length_; }
  void Push(NestedField) override { length_ += kNestedFieldSize; }
  Status Pop() override { return {}; }

  size_t length() const { return length_; }

 private:
  size_t length_ = 0;
};

// The writing pass, into a buffer already of its final size. It checks no protocol limits and
// never grows the buffer; a write that would run past it is dropped and remembered, since it
// means the record counted one size and wrote another.
class RealEncoder final : public PacketEncoder {
 public:
  explicit RealEncoder(std::span<uint8_t> raw) : raw_(raw) {}

  void PutInt8(int8_t v) override { PutFixed<1>(&v); }
  void PutInt16(int16_t v) override;
  void PutInt32(int32_t v) override;
  void PutInt64(int64_t v) override;
  Status PutArrayLength(int64_t n) override;
  Status PutBytes(Bytes b) override;
  Status PutString(std::string_view s) override;
  Status PutStringArray(std::span<const std::string> a) override;
  Status PutInt32Array(std::span<const int32_t> a) override;
  void PutWire(std::span<const uint8_t> b) override { PutRaw(b.data(), b.size()); }
  size_t Offset() const override { return off_; }
  void Push(NestedField field) override;
  Status Pop() override;

  // True when the record wrote more than the buffer holds.
  bool overran() const { return overran_; }

 private:
  void PutRaw(const void* p, size_t n);
  // The fixed-width fields, whose copy the compiler turns into one store instead of a call.
  template <size_t N>
  void PutFixed(const void* p) {
    if (N > raw_.size() - std::min(off_, raw_.size())) {
      overran_ = true;
    } else {
      std::memcpy(raw_.data() + off_, p, N);
    }
    off_ += N;
  }

  std::span<uint8_t> raw_;
  size_t off_ = 0;
  FieldStack stack_;
  bool overran_ = false;
};

// A record that can be encoded on its own.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Status Encode(PacketEncoder& pe) = 0;
};

// Encodes the record into a new buffer of exactly its size (one allocation). No record gives an
// empty buffer. A record above kMaxRequestSize fails with "invalid request size (%d)".
Result<Buffer> Encode(Encoder* record);

}  // namespace tollgate::kafka
