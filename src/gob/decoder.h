// Reading side of one object stream. A stream is read from its first byte: the peer describes
// each type once, before its first value, and the ids it gives are valid for this stream only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "gob/wire.h"

namespace tollgate::gob {

// Source of stream bytes (a socket, a TLS stream, a pipe). Read returns 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(uint8_t* buf, size_t len) = 0;
};

struct Limits {
  size_t max_message = size_t{64} << 20;  // longest message accepted
  size_t max_alloc = size_t{256} << 20;   // memory one decoded value may take
  int max_depth = 100;                    // nesting of skipped values
  size_t max_types = 4096;                // type descriptions one stream may send
};

// Texts of the end-of-stream errors.
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

class Decoder {
 public:
  // Reads from a stream.
  explicit Decoder(Reader& reader, Limits limits = {});
  // Reads from bytes in memory, which must outlive the decoder.
  explicit Decoder(std::span<const uint8_t> data, Limits limits = {});
  explicit Decoder(std::string_view data, Limits limits = {});
  Decoder(std::string&& data, Limits limits = {}) = delete;  // would dangle
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the next value into v. A clean end of stream before the value gives the error "EOF".
  template <class T>
  base::Status Decode(T& v);

  // For the codec: cursor operations on the current message. Each returns false after
  // recording the first error.
  bool Empty() const { return p_ == end_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  bool Fail(std::string text, base::ErrorKind kind = base::ErrorKind::kNone);
  bool Uint(uint64_t& x) {
    if (p_ == end_) return Fail(std::string(kUnexpectedEOF), base::ErrorKind::kUnexpectedEOF);
    uint8_t b = *p_;
    if (b <= 0x7f) {
      ++p_;
      x = b;
      return true;
    }
    return LongUint(x);
  }
  bool Int(int64_t& i) {
    uint64_t x;
    if (!Uint(x)) return false;
    i = (x & 1) ? ~static_cast<int64_t>(x >> 1) : static_cast<int64_t>(x >> 1);
    return true;
  }
  // A length that must fit in what is left of the message.
  bool Length(size_t& n, std::string_view what);
  const uint8_t* Take(size_t n) {
    const uint8_t* p = p_;
    p_ += n;
    return p;
  }
  bool Charge(size_t bytes) {
    if (bytes > budget_) return Fail("gob: decoded value exceeds the allocation limit");
    budget_ -= bytes;
    return true;
  }
  // Skips one value of the received type id.
  bool Skip(int wire_id, int depth);

 private:
  struct Input;
  struct PlanKey {
    const TypeDesc* desc;
    int wire_id;
    bool operator==(const PlanKey&) const = default;
  };
  struct PlanKeyHash {
    size_t operator()(const PlanKey& k) const {
      return std::hash<const void*>()(k.desc) ^
             (static_cast<size_t>(k.wire_id) * 0x9e3779b97f4a7c15ULL);
    }
  };

  bool LongUint(uint64_t& x);
  // Reads type descriptions up to the next value's type id (Go's decodeTypeSequence).
  bool TypeSequence(bool in_interface, int& id);
  bool NextMessage();
  bool ReceiveType(int id);
  bool ReadWireType(WireType& w);
  bool ReadTypeStruct(WireType& w, std::string_view layout);
  bool SkipInterface(int depth);
  bool StartValue(int& id);
  bool Singleton();
  const Plan* PlanFor(const TypeDesc* desc, int wire_id, bool top);
  const Plan* BuildPlan(const TypeDesc* desc, int wire_id);
  std::string WireTypeString(int wire_id) const;
  base::Status TakeError();
  const WireType* Wire(int id) const {
    auto it = wire_types_.find(id);
    return it == wire_types_.end() ? nullptr : &it->second;
  }

  Limits limits_;
  std::unique_ptr<Input> input_;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  size_t budget_ = 0;
  std::string error_;
  base::ErrorKind error_kind_ = base::ErrorKind::kNone;
  bool eof_ = false;  // the pending error is a clean end of stream
  std::unordered_map<int, WireType> wire_types_;
  std::unordered_map<PlanKey, Plan*, PlanKeyHash> plans_;
  std::deque<Plan> plan_store_;
};

}  // namespace tollgate::gob
