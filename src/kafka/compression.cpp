#include "kafka/compression.h"

#include <fmt/format.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace tollgate::kafka {

namespace {

// ---- bounded output ----
//
// A value's unpacked size is only known once it has been unpacked: what a value claims (a gzip
// trailer, an LZ4 content size) is the sender's to choose. So a value is unpacked first through
// a window of fixed size that is written over and over, only to count what it unpacks to, and
// refused as soon as that passes the limit, having taken no more than the window; a value that
// fits in the limit is then unpacked again into a buffer of exactly its size. A value that fits
// in the window is unpacked once. What is resident at the peak is the value itself and the
// window, never more than the limit and the window.

// A window no larger than the compressed bytes justify: a small value that unpacks to more
// costs a second pass, not room it may never fill.
size_t windowFor(std::span<const uint8_t> in) {
  constexpr size_t kWindow = 256 * 1024;
  constexpr size_t kMinWindow = 4 * 1024;
  constexpr size_t kWindowPerPackedByte = 8;
  return std::min(kWindow, std::max(kMinWindow, kWindowPerPackedByte * in.size()));
}

Error overLimit() {
  return PacketDecodingError(fmt::format(
      "compressed values of one frame unpack to more than the {}-byte limit", kMaxRequestSize));
}

// Where a decompressor writes. Room() is where the next bytes go; empty when the value has
// passed what may be written.
class CountingSink {
 public:
  CountingSink(size_t limit, size_t window)
      : limit_(limit),
        past_(limit == SIZE_MAX ? limit : limit + 1),
        size_(std::min(past_, window)),
        window_(new uint8_t[size_]) {}

  std::span<uint8_t> Room() {
    if (count_ > limit_) return {};
    if (at_ == size_) {
      at_ = 0;
      wrapped_ = true;
    }
    // One byte past the limit is how a value is found to be over it.
    const size_t allowed = past_ - count_;
    return std::span<uint8_t>(window_.get() + at_, std::min(size_ - at_, allowed));
  }
  void Produced(size_t n) {
    at_ += n;
    count_ += n;
  }

  size_t count() const { return count_; }
  bool over() const { return count_ > limit_; }
  // The whole value, when it never left the window.
  std::optional<Buffer> Whole() const {
    if (wrapped_) return std::nullopt;
    return Buffer(window_.get(), window_.get() + count_);
  }

 private:
  size_t limit_;
  size_t past_;
  size_t size_;
  // Only written and counted: left unfilled.
  std::unique_ptr<uint8_t[]> window_;
  size_t at_ = 0;
  size_t count_ = 0;
  bool wrapped_ = false;
};

// The second pass: a buffer of the size the first counted. A decompressor that asks for room
// once it is full (to finish a stream it has no more bytes for) gets one spare byte, which it
// must leave unwritten.
class FillSink {
 public:
  explicit FillSink(size_t size) : out_(size) {}

  std::span<uint8_t> Room() {
    if (at_ < out_.size()) return std::span<uint8_t>(out_).subspan(at_);
    return std::span<uint8_t>(&spare_, 1);
  }
  void Produced(size_t n) { at_ += n; }

  Result<Buffer> Finish() {
    if (at_ != out_.size())
      return Fail(CompressionError("unpacked to another size the second time"));
    return std::move(out_);
  }

 private:
  Buffer out_;
  size_t at_ = 0;
  uint8_t spare_ = 0;
};

// Unpacks `in` with unpack(in, sink) within `limit` bytes, as described above, counting through
// a window of `window` bytes.
template <class Unpack>
Result<Buffer> unpackBounded(std::span<const uint8_t> in, size_t limit, size_t window,
                             Unpack&& unpack) {
  size_t size = 0;
  {
    CountingSink count(limit, window);  // let go before the second pass
    Status counted = unpack(in, count);
    if (count.over()) return Fail(overLimit());
    if (!counted) return Fail(std::move(counted.error()));
    if (auto whole = count.Whole()) return std::move(*whole);
    size = count.count();
  }
  FillSink fill(size);
  if (auto st = unpack(in, fill); !st) return Fail(std::move(st.error()));
  return fill.Finish();
}

// ---- gzip ----

Result<Buffer> gzipCompress(std::span<const uint8_t> in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail(CompressionError("gzip: cannot start the compressor"));
  }
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, deflateEnd);
  Buffer out(deflateBound(&zs, in.size()));
  const uint8_t* src = in.data();
  size_t left = in.size();
  zs.next_out = out.data();
  for (;;) {
    size_t done = static_cast<size_t>(zs.next_out - out.data());
    uInt room = static_cast<uInt>(std::min<size_t>(out.size() - done, UINT_MAX));
    uInt chunk = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    zs.avail_out = room;
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = chunk;
    int ret = deflate(&zs, chunk == left ? Z_FINISH : Z_NO_FLUSH);
    size_t consumed = chunk - zs.avail_in;
    src += consumed;
    left -= consumed;
    if (ret == Z_STREAM_END) break;
    if ((ret != Z_OK && ret != Z_BUF_ERROR) || (consumed == 0 && zs.avail_out == room)) {
      return Fail(CompressionError(fmt::format("gzip: compressor error {}", ret)));
    }
  }
  out.resize(static_cast<size_t>(zs.next_out - out.data()));
  return out;
}

// Every member of `in` to its end, into `out`.
template <class Sink>
Status gunzip(std::span<const uint8_t> in, Sink& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return Fail(CompressionError("gzip: cannot start the decompressor"));
  }
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
  const uint8_t* src = in.data();
  size_t left = in.size();
  for (;;) {
    std::span<uint8_t> room = out.Room();
    if (room.empty()) return Fail(overLimit());
    uInt in_chunk = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    uInt out_chunk = static_cast<uInt>(std::min<size_t>(room.size(), UINT_MAX));
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = in_chunk;
    zs.next_out = room.data();
    zs.avail_out = out_chunk;
    int ret = inflate(&zs, Z_NO_FLUSH);
    src += in_chunk - zs.avail_in;
    left -= in_chunk - zs.avail_in;
    out.Produced(out_chunk - zs.avail_out);
    if (ret == Z_STREAM_END) {
      if (left == 0) return {};
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR) {
      if (zs.avail_out == 0) continue;  // the room is used up: more
      if (left == 0) return Fail(CompressionError("gzip: unexpected EOF"));
      continue;
    }
    return Fail(CompressionError(
        fmt::format("gzip: {}", zs.msg != nullptr ? zs.msg : "invalid compressed data")));
  }
}

Result<Buffer> gzipDecompress(std::span<const uint8_t> in, size_t limit) {
  return unpackBounded(in, limit, windowFor(in),
                       [](std::span<const uint8_t> v, auto& out) { return gunzip(v, out); });
}

// ---- snappy ----

constexpr uint8_t kXerialMagic[8] = {0x82, 'S', 'N', 'A', 'P', 'P', 'Y', 0};
constexpr size_t kXerialHeader = 16;  // magic, then two int32 version numbers

Error malformedXerial() { return CompressionError("malformed xerial framing"); }
Error snappyCorrupt() { return CompressionError("snappy: corrupt input"); }

Result<Buffer> snappyCompress(std::span<const uint8_t> in) {
  Buffer out(snappy::MaxCompressedLength(in.size()));
  size_t n = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(in.data()), in.size(),
                      reinterpret_cast<char*>(out.data()), &n);
  out.resize(n);
  return out;
}

// The unpacked size a snappy block claims, checked against what may still be unpacked, and the
// block checked to unpack to exactly that, before anything is taken for it: a claim alone would
// let a few bytes reserve the whole budget.
Result<size_t> snappyLength(std::span<const uint8_t> block, size_t limit) {
  size_t n = 0;
  const char* p = reinterpret_cast<const char*>(block.data());
  if (!snappy::GetUncompressedLength(p, block.size(), &n)) return Fail(snappyCorrupt());
  if (n > limit) return Fail(overLimit());
  if (!snappy::IsValidCompressedBuffer(p, block.size())) return Fail(snappyCorrupt());
  return n;
}

Status snappyBlock(std::span<const uint8_t> block, uint8_t* out) {
  if (!snappy::RawUncompress(reinterpret_cast<const char*>(block.data()), block.size(),
                             reinterpret_cast<char*>(out))) {
    return Fail(snappyCorrupt());
  }
  return {};
}

// Calls each(block) for every chunk of a value in the xerial framing: an int32 big-endian length
// and a snappy block, from offset 16 on; fewer than 4 spare bytes at the end are not a chunk.
template <class F>
Status forEachChunk(std::span<const uint8_t> in, F&& each) {
  for (size_t pos = kXerialHeader; in.size() - pos >= 4;) {
    const uint8_t* p = in.data() + pos;
    uint32_t len = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    pos += 4;
    if (len > in.size() - pos) return Fail(malformedXerial());
    if (auto st = each(in.subspan(pos, len)); !st) return st;
    pos += len;
  }
  return {};
}

Result<Buffer> snappyDecompress(std::span<const uint8_t> in, size_t limit) {
  if (in.size() < sizeof kXerialMagic) return Fail(malformedXerial());
  if (std::memcmp(in.data(), kXerialMagic, sizeof kXerialMagic) != 0) {
    auto n = snappyLength(in, limit);
    if (!n) return Fail(std::move(n.error()));
    Buffer out(*n);
    if (auto st = snappyBlock(in, out.data()); !st) return Fail(std::move(st.error()));
    return out;
  }
  if (in.size() < kXerialHeader + 4) return Fail(malformedXerial());
  // The chunks' sizes are read and checked first, so the output is taken once, at its full
  // size, and nothing is kept per chunk meanwhile.
  size_t total = 0;
  auto sized = forEachChunk(in, [&](std::span<const uint8_t> block) -> Status {
    auto n = snappyLength(block, limit - total);
    if (!n) return Fail(std::move(n.error()));
    total += *n;
    return {};
  });
  if (!sized) return Fail(std::move(sized.error()));
  Buffer out(total);
  size_t at = 0;
  auto filled = forEachChunk(in, [&](std::span<const uint8_t> block) -> Status {
    size_t n = 0;
    snappy::GetUncompressedLength(reinterpret_cast<const char*>(block.data()), block.size(), &n);
    if (auto st = snappyBlock(block, out.data() + at); !st) return st;
    at += n;
    return {};
  });
  if (!filled) return Fail(std::move(filled.error()));
  return out;
}

// ---- lz4 ----

Error lz4Error(size_t code) {
  return CompressionError(fmt::format("lz4: {}", LZ4F_getErrorName(code)));
}

LZ4F_preferences_t lz4Preferences() {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = 0;
  prefs.compressionLevel = 0;  // the fast compressor
  return prefs;
}

Result<Buffer> lz4Compress(std::span<const uint8_t> in) {
  LZ4F_preferences_t prefs = lz4Preferences();
  Buffer out(LZ4F_compressFrameBound(in.size(), &prefs));
  size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
  if (LZ4F_isError(n)) return Fail(lz4Error(n));
  out.resize(n);
  return out;
}

// xxHash-32, which the frame header's checksum byte comes from.
uint32_t xxh32(std::span<const uint8_t> in) {
  constexpr uint32_t p1 = 2654435761u, p2 = 2246822519u, p3 = 3266489917u, p4 = 668265263u,
                     p5 = 374761393u;
  auto read = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  auto round = [](uint32_t acc, uint32_t v) { return std::rotl(acc + v * p2, 13) * p1; };
  const uint8_t* p = in.data();
  const uint8_t* end = p + in.size();
  uint32_t h;
  if (in.size() >= 16) {
    uint32_t v1 = p1 + p2, v2 = p2, v3 = 0, v4 = 0 - p1;
    for (; end - p >= 16; p += 16) {
      v1 = round(v1, read(p));
      v2 = round(v2, read(p + 4));
      v3 = round(v3, read(p + 8));
      v4 = round(v4, read(p + 12));
    }
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
  } else {
    h = p5;
  }
  h += static_cast<uint32_t>(in.size());
  for (; end - p >= 4; p += 4) h = std::rotl(h + read(p) * p3, 17) * p4;
  for (; p < end; ++p) h = std::rotl(h + *p * p5, 11) * p1;
  h ^= h >> 15;
  h *= p2;
  h ^= h >> 13;
  h *= p3;
  h ^= h >> 16;
  return h;
}

uint8_t headerChecksum(std::span<const uint8_t> bytes) {
  return static_cast<uint8_t>(xxh32(bytes) >> 8);
}

// Producers for brokers before the magic-1 message format computed a frame's header checksum
// over the magic number too. Such a value gets its header rewritten with the standard checksum;
// any other mismatch is left for the decompressor to refuse. Returns the header to use, or an
// empty buffer when the value's own is fine.
Buffer legacyHeader(std::span<const uint8_t> in) {
  constexpr uint8_t kMagic[4] = {0x04, 0x22, 0x4d, 0x18};
  if (in.size() < 7 || std::memcmp(in.data(), kMagic, 4) != 0) return {};
  uint8_t flags = in[4];
  size_t size = 4 + 2 + ((flags & 0x08) ? 8 : 0) + ((flags & 0x01) ? 4 : 0) + 1;
  if (in.size() < size) return {};
  uint8_t stored = in[size - 1];
  auto descriptor = in.subspan(4, size - 5);
  if (stored == headerChecksum(descriptor) || stored != headerChecksum(in.first(size - 1))) {
    return {};
  }
  Buffer header(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
  header.back() = headerChecksum(descriptor);
  return header;
}

// LZ4 frames to the end of `in`, into `out`. The decompressor keeps what it needs of earlier
// output itself, so the room may move between calls.
template <class Sink>
Status unlz4(std::span<const uint8_t> in, Sink& out) {
  LZ4F_dctx* raw_ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw_ctx, LZ4F_VERSION))) {
    return Fail(CompressionError("lz4: cannot start the decompressor"));
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(
      raw_ctx, LZ4F_freeDecompressionContext);
  size_t expect = 1;  // what the decompressor still wants; 0 at the end of a frame

  // Fed in up to two pieces: a rewritten header, then the rest.
  Buffer header = legacyHeader(in);
  std::span<const uint8_t> pieces[2] = {header, in.subspan(header.size())};
  for (std::span<const uint8_t> piece : pieces) {
    const uint8_t* src = piece.data();
    size_t left = piece.size();
    for (;;) {
      std::span<uint8_t> room = out.Room();
      if (room.empty()) return Fail(overLimit());
      size_t dst_size = room.size();
      size_t src_size = left;
      expect = LZ4F_decompress(ctx.get(), room.data(), &dst_size, src, &src_size, nullptr);
      if (LZ4F_isError(expect)) return Fail(lz4Error(expect));
      src += src_size;
      left -= src_size;
      out.Produced(dst_size);
      // With all input taken and the frame ended, or room to spare, nothing is held back (asked
      // again after its end, the decompressor would wait for another frame). A frame that ends
      // before the value does is followed by another.
      if (left == 0 && (expect == 0 || dst_size < room.size())) break;
    }
  }
  if (expect != 0) return Fail(CompressionError("lz4: unexpected EOF"));
  return {};
}

// The window for an LZ4 value: room for the largest block its (first) frame declares and 64 KiB
// more. Given less, the decompressor unpacks each block into a buffer of its own and hands it
// out a piece per call: a MiB took 10 ms so, 2 ms with the room, and 20 in 33 KiB pieces.
size_t lz4Window(std::span<const uint8_t> in) {
  constexpr size_t kDescriptor = 5;  // after the magic number and the flags
  size_t block = 0;
  if (in.size() > kDescriptor) {
    const unsigned id = (in[kDescriptor] >> 4) & 7;  // 4: 64 KiB ... 7: 4 MiB
    if (id >= 4) block = size_t{64 * 1024} << (2 * (id - 4));
  }
  return std::max(windowFor(in), block + 64 * 1024);
}

Result<Buffer> lz4Decompress(std::span<const uint8_t> in, size_t limit) {
  return unpackBounded(in, limit, lz4Window(in),
                       [](std::span<const uint8_t> v, auto& out) { return unlz4(v, out); });
}

}  // namespace

Result<Buffer> Compress(CompressionCodec codec, std::span<const uint8_t> in) {
  switch (codec) {
    case CompressionCodec::kGZIP:
      return gzipCompress(in);
    case CompressionCodec::kSnappy:
      return snappyCompress(in);
    case CompressionCodec::kLZ4:
      return lz4Compress(in);
    case CompressionCodec::kNone:
      break;
  }
  return Fail(PacketEncodingError(
      fmt::format("unsupported compression codec ({})", static_cast<int>(codec))));
}

Result<Buffer> Decompress(CompressionCodec codec, std::span<const uint8_t> in, size_t limit) {
  switch (codec) {
    case CompressionCodec::kGZIP:
      return gzipDecompress(in, limit);
    case CompressionCodec::kSnappy:
      return snappyDecompress(in, limit);
    case CompressionCodec::kLZ4:
      return lz4Decompress(in, limit);
    case CompressionCodec::kNone:
      break;
  }
  return Fail(PacketDecodingError(
      fmt::format("unsupported compression codec ({})", static_cast<int>(codec))));
}

}  // namespace tollgate::kafka
