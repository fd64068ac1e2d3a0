// Failures of the Kafka codec. They are values: every operation that can fail returns a
// Result. A short read always yields the one insufficient-data error, and the callers that must
// tell a short read from other failures (a message set that ends in a cut-off entry) compare
// against ErrInsufficientData.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tollgate::kafka {

class Error {
 public:
  enum class Kind : uint8_t {
    kInsufficientData,  // a read ran past the end of the bytes
    kPacketEncoding,    // prints "kafka: error encoding packet: <info>"
    kPacketDecoding,    // prints "kafka: error decoding packet: <info>"
    kCompression,       // a compressor or decompressor refused; prints its own text
    kOther,             // anything else; prints its own text
  };

  Error(Kind kind, std::string info) : kind_(kind), info_(std::move(info)) {}

  Kind kind() const { return kind_; }
  // The text inside the printed form ("invalid length", "CRC didn't match").
  const std::string& info() const { return info_; }
  // The printed form, what callers log.
  std::string message() const {
    switch (kind_) {
      case Kind::kInsufficientData:
        return "kafka: insufficient data to decode packet, more bytes expected";
      case Kind::kPacketEncoding:
        return "kafka: error encoding packet: " + info_;
      case Kind::kPacketDecoding:
        return "kafka: error decoding packet: " + info_;
      case Kind::kCompression:
      case Kind::kOther:
        break;
    }
    return info_;
  }

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string info_;
};

inline Error PacketEncodingError(std::string info) {
  return Error(Error::Kind::kPacketEncoding, std::move(info));
}
inline Error PacketDecodingError(std::string info) {
  return Error(Error::Kind::kPacketDecoding, std::move(info));
}
inline Error CompressionError(std::string text) {
  return Error(Error::Kind::kCompression, std::move(text));
}

// The one short-read error.
inline const Error ErrInsufficientData{Error::Kind::kInsufficientData, {}};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tollgate::kafka

template <>
struct fmt::formatter<tollgate::kafka::Error> : fmt::formatter<std::string_view> {
  auto format(const tollgate::kafka::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
