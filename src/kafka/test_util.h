// Helpers the codec's unit tests share: hand-built wire bytes and views of test data.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.h"
#include "base/task.h"
#include "kafka/crc.h"
#include "kafka/message_set.h"
#include "kafka/request.h"
#include "kafka/wire.h"
#include "proxy/conn.h"

namespace tollgate::kafka::testing {

// Big-endian wire bytes built by hand, to feed the decoder inputs no encoder writes.
class Wire {
 public:
  Wire& I8(int8_t v) { return Raw(&v, 1); }
  Wire& I16(int16_t v) { return BigEndian(static_cast<uint16_t>(v), 2); }
  Wire& I32(int32_t v) { return BigEndian(static_cast<uint32_t>(v), 4); }
  Wire& I64(int64_t v) { return BigEndian(static_cast<uint64_t>(v), 8); }
  Wire& Str(std::string_view s) {
    I16(static_cast<int16_t>(s.size()));
    return Raw(s.data(), s.size());
  }
  Wire& Blob(std::string_view s) {
    I32(static_cast<int32_t>(s.size()));
    return Raw(s.data(), s.size());
  }
  Wire& Raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  Wire& Raw(const Buffer& b) { return Raw(b.data(), b.size()); }
  Wire& Zeros(size_t n) {
    bytes_.resize(bytes_.size() + n);
    return *this;
  }

  const Buffer& bytes() const { return bytes_; }
  Buffer& bytes() { return bytes_; }
  SharedBuffer shared() const { return Share(bytes_); }

 private:
  Wire& BigEndian(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }

  Buffer bytes_;
};

inline std::span<const uint8_t> View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Text(const Bytes& b) {
  if (!b) return "<null>";
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

inline std::string Text(std::span<const uint8_t> b) { return Text(Bytes(b)); }

// A message set of uncompressed messages with the given values (keys "k0", "k1", ...), which
// views values and keys: both must outlive it.
inline MessageSet PlainSet(std::vector<std::string>&& values, int8_t version,
                           std::vector<std::string>& keys) = delete;
inline MessageSet PlainSet(const std::vector<std::string>& values, int8_t version,
                           std::vector<std::string>& keys) {
  MessageSet set;
  keys.clear();
  for (size_t i = 0; i < values.size(); ++i) keys.push_back("k" + std::to_string(i));
  for (size_t i = 0; i < values.size(); ++i) {
    MessageBlock block;
    block.Offset = static_cast<int64_t>(i);
    block.Msg.Version = version;
    block.Msg.Key = View(keys[i]);
    block.Msg.Value = View(values[i]);
    set.Messages.push_back(std::move(block));
  }
  return set;
}

// A request frame as the relay hands it to the decoder (without its size prefix): API key,
// API version, correlation ID 42, client ID "client", then the body.
inline SharedBuffer RequestFrame(int16_t key, int16_t version, const Buffer& body) {
  return Wire().I16(key).I16(version).I32(42).Str("client").Raw(body).shared();
}

// The frame a request encodes to, without the size prefix the encoder writes first.
inline Result<Buffer> EncodeUnsized(Request& r) {
  auto out = Encode(&r);
  if (!out) return out;
  return Buffer(out->begin() + 4, out->end());
}

// The bytes of a set encoded on its own.
inline Buffer SetBytes(MessageSet set) {
  auto out = Encode(&set);
  return out ? *out : Buffer{};
}

// A connection that hands out scripted bytes, then ends, fails, or (kStall) waits until it is
// cancelled and then fails timed out, as a socket's reads do past a deadline.
class ScriptConn : public proxy::Conn {
 public:
  enum class AtEnd { kEOF, kFail, kStall };

  ScriptConn(std::deque<std::string> chunks, AtEnd at_end)
      : chunks_(std::move(chunks)), at_end_(at_end) {}

  base::Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (chunks_.empty()) {
      switch (at_end_) {
        case AtEnd::kEOF:
          co_return base::Fail("EOF", base::ErrorKind::kEOF);
        case AtEnd::kFail:
          co_return base::Fail("connection reset by peer");
        case AtEnd::kStall:
          if (!cancelled_) co_await cancel_.Receive();
          co_return base::Fail("i/o timeout", base::ErrorKind::kTimeout);
      }
    }
    std::string& c = chunks_.front();
    size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  base::Task<base::Result<size_t>> Write(std::span<const char> buf) override {
    co_return buf.size();
  }
  base::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  void Cancel() override {
    cancelled_ = true;
    cancel_.TrySend(1);
  }

  bool cancelled() const { return cancelled_; }
  // Scripted bytes not yet read.
  size_t unread() const {
    size_t n = 0;
    for (const auto& c : chunks_) n += c.size();
    return n;
  }

 private:
  std::deque<std::string> chunks_;
  AtEnd at_end_;
  bool cancelled_ = false;
  base::Queue<int> cancel_{1};
};

// One magic-1 message entry whose value is `packed`, marked as compressed by `codec`, with its
// CRC right.
inline Buffer CompressedEntry(CompressionCodec codec, const Buffer& packed) {
  Wire msg;
  msg.I8(1).I8(static_cast<int8_t>(codec)).I64(0).I32(-1);
  msg.Blob(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
  Wire e;
  e.I64(0).I32(static_cast<int32_t>(msg.bytes().size() + 4));
  e.I32(static_cast<int32_t>(Crc32(msg.bytes()))).Raw(msg.bytes());
  return e.bytes();
}

inline std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

}  // namespace tollgate::kafka::testing
