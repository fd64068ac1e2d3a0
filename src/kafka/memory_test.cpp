// What encoding and decoding allocate. This file replaces the global operator new of the test
// binary so that a test can count the allocations of one call and the peak of live bytes; the
// counting is on only inside a Tracking scope, on its own thread.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <malloc.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <new>
#include <string>

#include "base/log.h"
#include "kafka/crc.h"
#include "kafka/message_set.h"
#include "kafka/parser.h"
#include "kafka/request_bodies.h"
#include "kafka/test_util.h"

namespace {

struct Tracking {
  Tracking() { current = this; }
  ~Tracking() { current = nullptr; }
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

  void Allocated(size_t asked, size_t usable) {
    if (count < std::size(sizes)) sizes[count] = asked;
    ++count;
    live += static_cast<int64_t>(usable);
    peak = std::max(peak, live);
  }
  void Freed(size_t usable) { live -= static_cast<int64_t>(usable); }

  size_t count = 0;
  size_t sizes[16] = {};
  int64_t live = 0;  // since the scope began; frees of older blocks make it smaller
  int64_t peak = 0;

  static thread_local Tracking* current;
};
thread_local Tracking* Tracking::current = nullptr;

}  // namespace

// The replacements below pair malloc with free on purpose; inlined into callers, they would
// look mismatched to the compiler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (Tracking::current != nullptr) Tracking::current->Allocated(n, malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr && Tracking::current != nullptr) {
    Tracking::current->Freed(malloc_usable_size(p));
  }
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace tollgate::kafka {
namespace {

using testing::CompressedEntry;
using testing::View;
using testing::Wire;

constexpr int64_t kMiB = 1 << 20;

struct Outcome {
  std::string error;  // empty when the decode succeeded
  int64_t peak;       // live bytes at most while it ran
};

Outcome DecodeTracked(const Buffer& set_bytes) {
  SharedBuffer frame = Share(set_bytes);
  Outcome out;
  {
    MessageSet set;
    Tracking t;
    auto st = Decode(frame, set);
    out.error = st ? "" : st.error().message();
    out.peak = t.peak;
  }
  return out;
}

const std::string kOverLimit =
    "kafka: error decoding packet: compressed values of one frame unpack to more than the "
    "104857600-byte limit";

TEST(Memory, OneEncodeMakesOneAllocationOfTheCountedSize) {
  std::vector<std::string> keys;
  std::vector<std::string> values(50, std::string(300, 'v'));
  MessageSet set = testing::PlainSet(values, 1, keys);
  PrepEncoder prep;
  ASSERT_TRUE(set.Encode(prep));

  Tracking t;
  auto out = Encode(&set);
  ASSERT_TRUE(out);
  EXPECT_EQ(t.count, 1u);
  EXPECT_EQ(t.sizes[0], prep.length());
  EXPECT_EQ(out->size(), prep.length());
}

TEST(Memory, EachCompressedMessageIsPackedOncePerEncode) {
  // gzip and LZ4 each allocate just their output here (their own state comes from malloc),
  // so an encode of two compressed messages makes three allocations: two packed values and
  // the frame. Packing again in the writing pass would make five.
  std::vector<std::string> keys;
  std::vector<std::string> values(20, std::string(200, 'x'));
  MessageSet inner = testing::PlainSet(values, 1, keys);
  Buffer inner_bytes = *Encode(&inner);
  MessageSet set;
  for (CompressionCodec codec : {CompressionCodec::kGZIP, CompressionCodec::kLZ4}) {
    MessageBlock b;
    b.Msg.Version = 1;
    b.Msg.Codec = codec;
    b.Msg.Value = std::span<const uint8_t>(inner_bytes);
    set.Messages.push_back(b);
  }
  for (int round = 0; round < 2; ++round) {
    Tracking t;
    auto out = Encode(&set);
    ASSERT_TRUE(out);
    EXPECT_EQ(t.count, 3u) << "round " << round;
    EXPECT_EQ(t.sizes[2], out->size());
    for (const MessageBlock& b : set.Messages) {
      EXPECT_FALSE(b.Msg.compressedCache);
      EXPECT_GT(b.Msg.compressedSize, 0u);
    }
  }
}

// One LZ4 frame of the given bytes, in 4 MiB independent blocks.
Buffer Lz4Frame(const Buffer& content) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  Buffer frame(LZ4F_compressFrameBound(content.size(), &prefs));
  frame.resize(
      LZ4F_compressFrame(frame.data(), frame.size(), content.data(), content.size(), &prefs));
  return frame;
}

Buffer Repeated(const Buffer& piece, int times) {
  Buffer out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

TEST(Memory, CompressionBombsStopAtTheLimitHavingTakenAWindow) {
  // gzip: one member of 1 MiB of zeros, repeated to unpack to 1 GiB in 1 MB.
  Buffer gzip_bomb = Repeated(*Compress(CompressionCodec::kGZIP, Buffer(kMiB)), 1024);

  // gzip whose trailer claims 4 KiB: one member of 128 MiB of zeros.
  Buffer lying_gzip = *Compress(CompressionCodec::kGZIP, Buffer(128 * kMiB));
  const uint8_t claim[4] = {0x00, 0x10, 0x00, 0x00};
  std::copy(std::begin(claim), std::end(claim), lying_gzip.end() - 4);

  // snappy: blocks claiming 1 GiB and 90 MiB (within the limit), with nothing behind the claims.
  Buffer snappy_huge = Wire().Raw("\x80\x80\x80\x80\x04", 5).Zeros(16).bytes();
  Buffer snappy_lying = Wire().Raw("\x80\x80\x80\x2d", 4).Zeros(4096).bytes();

  // LZ4: 15,000 frames of 16 KiB of zeros each, 234 MiB in about 1 MB.
  Buffer lz4_bomb = Repeated(Lz4Frame(Buffer(16 * 1024)), 15000);

  struct Case {
    const char* name;
    CompressionCodec codec;
    Buffer* value;
    std::string error;
  } cases[] = {
      {"gzip of 1 GiB", CompressionCodec::kGZIP, &gzip_bomb, kOverLimit},
      {"gzip lying trailer", CompressionCodec::kGZIP, &lying_gzip, kOverLimit},
      {"snappy claiming 1 GiB", CompressionCodec::kSnappy, &snappy_huge, kOverLimit},
      {"snappy claiming 90 MiB", CompressionCodec::kSnappy, &snappy_lying, "snappy: corrupt input"},
      {"15,000 LZ4 frames", CompressionCodec::kLZ4, &lz4_bomb, kOverLimit},
  };
  for (auto& c : cases) {
    Outcome o = DecodeTracked(CompressedEntry(c.codec, *c.value));
    EXPECT_EQ(o.error, c.error) << c.name;
    // The frame itself is the caller's; the codec takes the counting window (for LZ4 its block
    // size) and its own state.
    EXPECT_LT(o.peak, 5 * kMiB) << c.name;
  }
}

TEST(Memory, AValueWithinTheLimitTakesItsOwnSizeAndAWindow) {
  Buffer zeros(40 * kMiB);
  for (CompressionCodec codec : {CompressionCodec::kGZIP, CompressionCodec::kLZ4}) {
    Buffer packed = *Compress(codec, zeros);
    Tracking t;
    auto out = Decompress(codec, packed, static_cast<size_t>(kMaxRequestSize));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->size(), zeros.size());
    EXPECT_EQ(out->capacity(), zeros.size());
    EXPECT_LT(t.peak, static_cast<int64_t>(zeros.size()) + kMiB) << static_cast<int>(codec);
  }
}

TEST(Memory, SmallValuesTakeNoMoreThanTheirBytesJustify) {
  // Values whose headers claim far more than their bytes can hold: an empty LZ4 frame declaring
  // 4 MiB blocks, a gzip member of 300 bytes whose trailer claims 4 GiB - 1, a snappy block
  // claiming 50 MiB followed by garbage. Each must be refused or unpacked without taking what it
  // claims; LZ4 is counted through a window of its declared block size (at most 4 MiB, what its
  // decompressor takes for itself too), since smaller room makes it many times slower. Begun and
  // ended by hand: a whole-frame compressor would shrink the declared block size to fit the empty
  // content.
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  LZ4F_cctx* cctx = nullptr;
  ASSERT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&cctx, LZ4F_VERSION)));
  Buffer empty_lz4(64);
  size_t at = LZ4F_compressBegin(cctx, empty_lz4.data(), empty_lz4.size(), &prefs);
  at += LZ4F_compressEnd(cctx, empty_lz4.data() + at, empty_lz4.size() - at, nullptr);
  LZ4F_freeCompressionContext(cctx);
  empty_lz4.resize(at);
  Buffer noise(300);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7919 >> 3);
  Buffer lying_gzip = *Compress(CompressionCodec::kGZIP, noise);
  std::fill(lying_gzip.end() - 4, lying_gzip.end(), 0xff);
  Buffer snappy_claim = Wire().Raw("\x80\x80\x80\x19", 4).Zeros(64).bytes();
  struct Case {
    const char* name;
    CompressionCodec codec;
    Buffer value;
    int64_t max_peak;
  } cases[] = {
      {"lz4 empty frame", CompressionCodec::kLZ4, empty_lz4, 4 * kMiB + 128 * 1024},
      {"gzip lying trailer", CompressionCodec::kGZIP, lying_gzip, 64 * 1024},
      {"snappy claimed length", CompressionCodec::kSnappy, snappy_claim, 64 * 1024},
  };
  for (const Case& c : cases) {
    Outcome o = DecodeTracked(CompressedEntry(c.codec, c.value));
    EXPECT_LT(o.peak, c.max_peak) << c.name << ": " << o.error;
  }
}

TEST(Memory, EntriesPerFrameAreBounded) {
  // Empty magic-0 messages packed in gzip cost a few bytes each on the wire: the entry count,
  // not the unpacked bytes, is what stops them.
  auto frame_of = [](size_t n) {
    Wire entry;
    Wire msg;
    msg.I8(0).I8(0).I32(-1).I32(-1);
    entry.I64(0).I32(static_cast<int32_t>(msg.bytes().size() + 4));
    entry.I32(static_cast<int32_t>(Crc32(msg.bytes()))).Raw(msg.bytes());
    Buffer inner;
    for (size_t i = 0; i < n; ++i)
      inner.insert(inner.end(), entry.bytes().begin(), entry.bytes().end());
    return CompressedEntry(CompressionCodec::kGZIP, *Compress(CompressionCodec::kGZIP, inner));
  };
  EXPECT_EQ(DecodeTracked(frame_of(kMaxMessagesPerFrame - 1)).error, "");
  Outcome o = DecodeTracked(frame_of(kMaxMessagesPerFrame + 1));
  EXPECT_EQ(o.error, "kafka: error decoding packet: more than 262144 messages in one frame");
  EXPECT_LT(o.peak, 80 * kMiB);
}

TEST(Memory, DecodedCompressedMessagesAreWrittenBackAsReceived) {
  // A value packed at another level than the encoder's own: writing the decoded set again must
  // give the received bytes, and pack nothing (one allocation, the output).
  std::vector<std::string> keys;
  std::vector<std::string> values(30, std::string(100, 'q'));
  MessageSet plain = testing::PlainSet(values, 1, keys);
  Buffer inner = *Encode(&plain);
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_FILTERED), Z_OK);
  Buffer packed(deflateBound(&zs, inner.size()));
  zs.next_in = inner.data();
  zs.avail_in = static_cast<uInt>(inner.size());
  zs.next_out = packed.data();
  zs.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  packed.resize(zs.total_out);
  deflateEnd(&zs);
  for (CompressionCodec codec :
       {CompressionCodec::kGZIP, CompressionCodec::kLZ4, CompressionCodec::kSnappy}) {
    Buffer value = codec == CompressionCodec::kGZIP ? packed : *Compress(codec, inner);
    Buffer wire = CompressedEntry(codec, value);
    MessageSet set;
    ASSERT_TRUE(Decode(Share(wire), set));
    Tracking t;
    auto out = Encode(&set);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, wire) << static_cast<int>(codec);
    EXPECT_EQ(t.count, 1u) << static_cast<int>(codec);
  }
}

TEST(Memory, DeepNestingStopsAtTheFifthLayer) {
  // 64 layers of gzip around one small message: only four are ever unpacked.
  std::vector<std::string> keys, values = {"payload"};
  MessageSet innermost = testing::PlainSet(values, 1, keys);
  Buffer value = *Encode(&innermost);
  for (int i = 0; i < 64; ++i) {
    value = CompressedEntry(CompressionCodec::kGZIP, *Compress(CompressionCodec::kGZIP, value));
  }
  Outcome o = DecodeTracked(value);
  EXPECT_EQ(o.error, "kafka: error decoding packet: compressed messages nested deeper than 4");
  EXPECT_LT(o.peak, 10 * kMiB);
}

TEST(Memory, AFrameTakesRoomAsItsBytesArriveNotAsItsSizeClaims) {
  // 100 MiB announced, a kilobyte sent, then nothing until the deadline.
  boost::asio::io_context io;
  {
    // The first allocations of the io machinery (the timer queue, the reactor) and of the log
    // are not the frame's.
    base::log::Info("warming up");
    boost::asio::steady_timer warm(io, std::chrono::milliseconds(0));
    warm.async_wait([](const boost::system::error_code&) {});
    io.run();
    io.restart();
  }
  testing::ScriptConn conn({testing::BE32(100 << 20) + std::string(1000, 'x')},
                           testing::ScriptConn::AtEnd::kStall);
  int64_t peak = 0;
  std::optional<base::Error> error;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        Tracking t;
        FrameReadOptions options;
        options.deadline = std::chrono::milliseconds(1);
        FrameReader frames(conn, options);
        auto out = co_await frames.Next();
        error = out.error;
        peak = t.peak;
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->Is(base::ErrorKind::kTimeout));
  // The reader's own buffer and the first room of the frame.
  EXPECT_LT(peak, 256 * 1024);
}

// A request frame with its size prefix: header of version `version`, then the body.
SharedBuffer SizedRequest(int16_t key, int16_t version, const Buffer& body) {
  Wire w;
  w.I32(static_cast<int32_t>(10 + 3 + body.size())).I16(key).I16(version).I32(9).Str("cli");
  return w.Raw(body).shared();
}

TEST(Memory, RelayDecodesHoldLittleBeyondTheirFrame) {
  // A Produce without acks of ten topics of 131,070 empty partitions each (10 MiB), and a
  // Metadata request naming 8,000,000 empty topics (15 MiB).
  Wire produce;
  produce.I16(0).I32(1000).I32(10);
  for (int t = 0; t < 10; ++t) {
    produce.Str("refused-" + std::to_string(t)).I32(131070);
    for (int32_t p = 0; p < 131070; ++p) produce.I32(p).I32(0);
  }
  Wire metadata;
  metadata.I32(8000000).Zeros(2 * 8000000);
  struct Case {
    const char* name;
    SharedBuffer frame;
  } cases[] = {
      {"produce", SizedRequest(0, 2, produce.bytes())},
      {"metadata", SizedRequest(3, 0, metadata.bytes())},
  };
  for (const Case& c : cases) {
    RefusedResources refused;
    for (int t = 0; t < 10; ++t) refused["refused-" + std::to_string(t)] = "no rule";
    Tracking t;
    QueryRequestInfo q = KParserInfo::ParseRequest(c.frame);
    ASSERT_TRUE(q.Blob) << c.name;
    Rewritten spliced = KParserInfo().SpliceUnauthQueries(&q, refused);
    ASSERT_TRUE(spliced.status) << c.name;
    EXPECT_LT(t.peak, 1 << 20) << c.name << " of " << c.frame->size() << " bytes";
  }
}

}  // namespace
}  // namespace tollgate::kafka
