// The object stream decoder on arbitrary bytes: whole streams of link batches, read from
// memory and through a reader that hands out a few bytes at a time, and bootstrap frames. The
// limits are the ones the link runs with, and inputs go up to 1 MiB (see the .args file).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gob/frame.h"
#include "gob/gob.h"
#include "model/messages.h"

namespace {

using tollgate::gob::Decoder;
using tollgate::gob::Limits;

class SmallReads : public tollgate::gob::Reader {
 public:
  SmallReads(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  tollgate::base::Result<size_t> Read(uint8_t* buf, size_t len) override {
    size_t n = std::min({len, size_ - pos_, size_t{7}});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

constexpr Limits kLimits{};

void DecodeAll(Decoder& dec) {
  for (int i = 0; i < 64; ++i) {
    tollgate::model::TollgateMessages batch;
    if (!dec.Decode(batch)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    Decoder dec(std::span<const uint8_t>(data, size), kLimits);
    DecodeAll(dec);
  }
  {
    SmallReads reader(data, size);
    Decoder dec(reader, kLimits);
    DecodeAll(dec);
  }
  {
    SmallReads reader(data, size);
    auto body = tollgate::gob::ReadFrameBody(reader);
    if (body) {
      tollgate::model::TollgateMessages batch;
      (void)tollgate::gob::DecodeFrameBody(*body, batch);
    }
  }
  return 0;
}
