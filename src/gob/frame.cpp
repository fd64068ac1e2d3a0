/*
 * Wraps an encoded stream in a length-prefixed frame and reads such a frame back from a Reader.
 * FrameBytes and FrameLength apply the same size limit, so ReadFrameBody refuses an oversized
 * announcement before it allocates the body. A stream that ends between frames gives kEOF; one
 * that stops inside a frame gives kUnexpectedEOF.
 */
#include "gob/frame.h"

#include <fmt/format.h>

namespace tollgate::gob {

base::Result<std::string> FrameBytes(std::string_view body) {
  if (body.size() > kMaxFrameBody) {
    return base::Failf("Object length {} exceeeded maximum allowed", body.size());
  }
  std::string out;
  out.reserve(kFrameHeaderSize + body.size());
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(body);
  return out;
}

base::Result<uint32_t> FrameLength(std::span<const uint8_t, kFrameHeaderSize> header) {
  uint32_t n = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
               static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
  if (n > kMaxFrameBody) return base::Failf("Object length {} exceeeded maximum allowed", n);
  return n;
}

namespace {
base::Status ReadFull(Reader& reader, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto r = reader.Read(buf + got, len - got);
    if (!r) return std::unexpected(r.error());
    // A read of zero bytes is the end of the stream. With nothing read yet it is a clean end;
    // after 2 of 4 header bytes it is a cut one.
    if (*r == 0) {
      return got == 0 ? base::Fail(std::string(kEOF), base::ErrorKind::kEOF)
                      : base::Fail(std::string(kUnexpectedEOF), base::ErrorKind::kUnexpectedEOF);
    }
    got += *r;
  }
  return {};
}
}  // namespace

base::Result<std::string> ReadFrameBody(Reader& reader) {
  std::array<uint8_t, kFrameHeaderSize> header;
  if (auto st = ReadFull(reader, header.data(), header.size()); !st) {
    return std::unexpected(st.error());
  }
  auto n = FrameLength(header);
  if (!n) return std::unexpected(n.error());
  std::string body(*n, '\0');
  if (auto st = ReadFull(reader, reinterpret_cast<uint8_t*>(body.data()), body.size()); !st) {
    // ReadFull counts only the bytes of its own call, so an end right after the header looks clean
    // to it, although the frame is cut.
    if (st.error().Is(base::ErrorKind::kEOF)) {
      return base::Fail(std::string(kUnexpectedEOF), base::ErrorKind::kUnexpectedEOF);
    }
    return std::unexpected(st.error());
  }
  return body;
}

}  // namespace tollgate::gob
