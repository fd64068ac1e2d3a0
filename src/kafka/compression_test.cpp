/*
 * Checks Compress and Decompress against each other and against bytes built by hand. A round trip
 * only shows that the two agree, so further tests look at header bytes and call the snappy library
 * directly to hold the written format still. Joined, damaged and cut-off values then settle which
 * inputs are accepted and which error the others give. The last test moves the output limit by one
 * byte around the true size. Inputs are built from fixed words and seeds, so a failure repeats on
 * the next run.
 */
#include "kafka/compression.h"

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <snappy.h>

#include <random>
#include <string>

#include "kafka/test_util.h"

namespace tollgate::kafka {
namespace {

using testing::View;
using testing::Wire;

constexpr CompressionCodec kCodecs[] = {CompressionCodec::kGZIP, CompressionCodec::kSnappy,
                                        CompressionCodec::kLZ4};
// Still a real bound, the request limit: a test that expects success under it relies on its output
// staying below. The largest input here is 4 MiB and 17 bytes.
constexpr size_t kNoLimit = static_cast<size_t>(kMaxRequestSize);

// Bytes that hardly compress. The seed fixes the sequence, because the standard defines mt19937's
// output exactly.
Buffer Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Buffer b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Highly repetitive input. The phrase is 41 characters long with its last space, so Text(40) is
// the phrase once without that space, and longer sizes wrap round to its start.
Buffer Text(size_t n) {
  Buffer b;
  const std::string words = "kafka message set compression round trip ";
  while (b.size() < n) b.push_back(static_cast<uint8_t>(words[b.size() % words.size()]));
  return b;
}

Buffer Snappy(const Buffer& in) {
  std::string out;
  snappy::Compress(reinterpret_cast<const char*>(in.data()), in.size(), &out);
  return Buffer(out.begin(), out.end());
}

// The xerial framing: marker, two version numbers, then length-prefixed snappy blocks.
Wire Xerial(const std::vector<Buffer>& chunks) {
  Wire w;
  // The length is passed because the marker ends in a zero byte, which a plain C string would
  // lose. Marker and versions make 8 + 4 + 4 = 16 bytes before the first chunk.
  w.Raw("\x82SNAPPY\0", 8).I32(1).I32(1);
  for (const Buffer& c : chunks) {
    Buffer block = Snappy(c);
    // The prefix counts the compressed bytes of the chunk, not what it unpacks to.
    w.I32(static_cast<int32_t>(block.size())).Raw(block);
  }
  return w;
}

TEST(Compression, RoundTrips) {
  // Sizes around the LZ4 block size make several blocks.
  const Buffer inputs[] = {Text(40), Text(100000), Random(1000, 1), Random((4 << 20) + 17, 2)};
  for (CompressionCodec codec : kCodecs) {
    for (const Buffer& in : inputs) {
      auto packed = Compress(codec, in);
      ASSERT_TRUE(packed) << packed.error().message();
      auto unpacked = Decompress(codec, *packed, kNoLimit);
      ASSERT_TRUE(unpacked) << static_cast<int>(codec) << ": " << unpacked.error().message();
      EXPECT_EQ(*unpacked, in) << static_cast<int>(codec) << " size " << in.size();
    }
  }
}

TEST(Compression, FormatsAsWritten) {
  Buffer in = Text(2 << 20);
  auto gz = Compress(CompressionCodec::kGZIP, in);
  ASSERT_TRUE(gz);
  EXPECT_EQ((*gz)[0], 0x1f);
  EXPECT_EQ((*gz)[1], 0x8b);
  EXPECT_EQ((*gz)[8], 0);  // extra flags: neither the fastest nor the best level

  auto lz = Compress(CompressionCodec::kLZ4, in);
  ASSERT_TRUE(lz);
  // The LZ4 frame magic number 0x184D2204, stored little-endian.
  EXPECT_EQ(Buffer(lz->begin(), lz->begin() + 4), (Buffer{0x04, 0x22, 0x4d, 0x18}));
  // Version 1, independent blocks, no block checksums, no content size, a content checksum.
  EXPECT_EQ((*lz)[4], 0x64);
  EXPECT_EQ((*lz)[5], 0x70);  // blocks of at most 4 MiB

  // One plain snappy block, no framing.
  auto sn = Compress(CompressionCodec::kSnappy, in);
  ASSERT_TRUE(sn);
  std::string plain;
  // Unpacked by the library itself, because Decompress also reads the xerial framing and would not
  // notice if Compress had written it.
  ASSERT_TRUE(snappy::Uncompress(reinterpret_cast<const char*>(sn->data()), sn->size(), &plain));
  EXPECT_EQ(plain.size(), in.size());
}

TEST(Compression, UnsupportedCodec) {
  // The enum has a fixed underlying type, so it can hold 4 although no enumerator has that value.
  auto packed = Compress(static_cast<CompressionCodec>(4), View("x"));
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().message(),
            "kafka: error encoding packet: unsupported compression codec (4)");
}

TEST(Compression, GzipReadsEveryMember) {
  auto one = Compress(CompressionCodec::kGZIP, View("first "));
  auto two = Compress(CompressionCodec::kGZIP, View("second"));
  Wire both;
  both.Raw(*one).Raw(*two);
  auto out = Decompress(CompressionCodec::kGZIP, both.bytes(), kNoLimit);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(testing::Text(std::span<const uint8_t>(*out)), "first second");

  // The first case loses three bytes of gzip's eight-byte trailer, so the data is whole but its
  // checksum and size are not. The second shows that bytes after a complete member must start
  // another one; they are not dropped as padding.
  struct Case {
    const char* name;
    Buffer in;
  } bad[] = {
      {"cut off", Buffer(one->begin(), one->end() - 3)},
      {"garbage after a member", Wire().Raw(*one).Raw("junk", 4).bytes()},
      {"empty", {}},
  };
  for (auto& c : bad) {
    auto r = Decompress(CompressionCodec::kGZIP, c.in, kNoLimit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), Error::Kind::kCompression) << c.name;
  }
}

TEST(Compression, SnappyPlainAndXerial) {
  const Buffer a = Text(5000), b = Random(300, 3);
  // Both chunks joined: the one expected result, whether the data came as a single block or as two
  // framed chunks.
  Buffer ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  Wire framed = Xerial({a, b});
  Wire plain_block;
  plain_block.Raw(Snappy(ab));

  // One or three spare bytes cannot hold a 4-byte chunk length and are ignored, while a length of
  // 10 with 9 bytes behind it is an error. The 16-byte case is the framing header alone, and the
  // 19-byte case adds only part of a length. Seven bytes of a plain block also give the framing
  // error, but twelve bytes without the marker reach snappy and fail there.
  struct Case {
    const char* name;
    Buffer in;
    std::string error;  // empty: decodes to ab
  } cases[] = {
      {"plain block", plain_block.bytes(), ""},
      {"xerial", framed.bytes(), ""},
      {"xerial and 1 spare byte", Wire(framed).Zeros(1).bytes(), ""},
      {"xerial and 3 spare bytes", Wire(framed).Zeros(3).bytes(), ""},
      {"a chunk past the end", Wire(framed).I32(10).Zeros(9).bytes(), "malformed xerial framing"},
      {"marked, 19 bytes", Buffer(framed.bytes().begin(), framed.bytes().begin() + 19),
       "malformed xerial framing"},
      {"marked, no chunk", Buffer(framed.bytes().begin(), framed.bytes().begin() + 16),
       "malformed xerial framing"},
      {"7 bytes", Buffer(plain_block.bytes().begin(), plain_block.bytes().begin() + 7),
       "malformed xerial framing"},
      {"not snappy", Wire().I32(-1).I32(-1).I32(-1).bytes(), "snappy: corrupt input"},
  };
  for (auto& c : cases) {
    auto out = Decompress(CompressionCodec::kSnappy, c.in, kNoLimit);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message();
      EXPECT_EQ(*out, ab) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().message(), c.error) << c.name;
    }
  }
}

TEST(Compression, Lz4ReadsFramesToTheEnd) {
  auto one = Compress(CompressionCodec::kLZ4, View("first "));
  auto two = Compress(CompressionCodec::kLZ4, View("second"));
  Wire both;
  both.Raw(*one).Raw(*two);
  auto out = Decompress(CompressionCodec::kLZ4, both.bytes(), kNoLimit);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(testing::Text(std::span<const uint8_t>(*out)), "first second");

  Buffer damaged = *one;
  damaged[damaged.size() - 1] ^= 1;  // the content checksum
  Buffer bad_header = *one;
  // With no content size in the frame, this byte comes right after the four magic bytes and the
  // two descriptor bytes.
  bad_header[6] ^= 1;  // the header checksum
  // Removes the whole 4-byte content checksum, leaving the blocks complete: a frame that lacks
  // only its checksum must still fail.
  Buffer cut(one->begin(), one->end() - 4);
  for (const Buffer& in : {damaged, bad_header, cut, Buffer{}}) {
    auto r = Decompress(CompressionCodec::kLZ4, in, kNoLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::kCompression);
  }
}

TEST(Compression, OutputLimit) {
  const Buffer in = Text(10000);
  // The text names the request limit even though the calls below pass 9999.
  const std::string over =
      "kafka: error decoding packet: compressed values of one frame unpack to more than the "
      "104857600-byte limit";
  // Chunks of 6000 and 4000 bytes each fit in 9999 on their own, so the failure below shows that
  // the limit applies to their sum.
  Buffer xerial =
      Xerial({Buffer(in.begin(), in.begin() + 6000), Buffer(in.begin() + 6000, in.end())}).bytes();
  for (CompressionCodec codec : kCodecs) {
    auto packed = Compress(codec, in);
    ASSERT_TRUE(packed);
    // The limit is inclusive: a value that unpacks to exactly that many bytes passes.
    EXPECT_TRUE(Decompress(codec, *packed, in.size())) << static_cast<int>(codec);
    auto r = Decompress(codec, *packed, in.size() - 1);
    ASSERT_FALSE(r) << static_cast<int>(codec);
    EXPECT_EQ(r.error().message(), over) << static_cast<int>(codec);
  }
  EXPECT_TRUE(Decompress(CompressionCodec::kSnappy, xerial, in.size()));
  EXPECT_EQ(Decompress(CompressionCodec::kSnappy, xerial, in.size() - 1).error().message(), over);
}

}  // namespace
}  // namespace tollgate::kafka
