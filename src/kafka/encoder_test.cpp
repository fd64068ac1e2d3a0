/*
 * Tests the encoder through its public entry point, Encode. FnRecord turns a lambda into a record,
 * so a case can call the PacketEncoder methods directly, and Encode runs that lambda once to count
 * and once to write. The cases cover the size limits, the exact bytes of each primitive, nested
 * length and CRC fields, and a record whose two passes disagree. Crc32 is also compared with zlib,
 * since the nested-field test takes its expected checksum from Crc32 itself.
 */
#include "kafka/encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "kafka/crc.h"
#include "kafka/test_util.h"

namespace tollgate::kafka::encoder_test {
namespace {

using testing::View;

// The callable runs once per pass, so it must put the same things both times unless a mismatch is
// the point of the test. Whatever it captures by reference has to outlive the Encode call.
struct FnRecord : Encoder {
  explicit FnRecord(std::function<Status(PacketEncoder&)> f) : fn(std::move(f)) {}
  Status Encode(PacketEncoder& pe) override { return fn(pe); }
  std::function<Status(PacketEncoder&)> fn;
};

// Takes ints so that values such as 0xfe can be listed without casts; each is cut to its low byte.
Buffer Octets(std::initializer_list<int> v) {
  Buffer b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

TEST(Encode, RecordSizeLimit) {
  // The largest allowed record is one byte array filling the limit with its 4-byte length.
  static const Buffer payload(static_cast<size_t>(kMaxRequestSize) - 3);
  struct Case {
    size_t counted;
    std::string error;
  } cases[] = {
      {static_cast<size_t>(kMaxRequestSize), ""},
      {static_cast<size_t>(kMaxRequestSize) + 1,
       "kafka: error encoding packet: invalid request size (104857601)"},
  };
  for (const Case& c : cases) {
    FnRecord rec([&](PacketEncoder& pe) {
      // Takes off the 4-byte length prefix. The larger case views 104857601 - 4 = 104857597 bytes,
      // which is kMaxRequestSize - 3 and so exactly the whole payload.
      return pe.PutBytes(std::span<const uint8_t>(payload.data(), c.counted - 4));
    });
    auto out = Encode(&rec);
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->size(), c.counted);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), Error::Kind::kPacketEncoding);
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
}

TEST(Encode, NoRecordGivesAnEmptyBuffer) {
  auto out = Encode(nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

TEST(Encode, PrimitivesAreBigEndianWithTheirLengths) {
  // 32767 is the largest length an int16 prefix can hold, so this string must still be accepted.
  const std::string max_string(32767, 'x');
  const std::vector<std::string> strings = {"a", ""};
  const std::vector<int32_t> ints = {1, -1};
  // The wanted bytes include each length prefix. The string array {"a", ""} is a count of 2 in
  // four bytes, then 0 1 'a' for the first string and 0 0 for the empty one.
  struct Case {
    const char* name;
    std::function<Status(PacketEncoder&)> put;
    Buffer want;
  } cases[] = {
      {"int8",
       [](PacketEncoder& pe) {
         pe.PutInt8(-2);
         return Status{};
       },
       Octets({0xfe})},
      {"int16",
       [](PacketEncoder& pe) {
         pe.PutInt16(0x0102);
         return Status{};
       },
       Octets({1, 2})},
      {"int32",
       [](PacketEncoder& pe) {
         pe.PutInt32(-1);
         return Status{};
       },
       Octets({0xff, 0xff, 0xff, 0xff})},
      {"int64",
       [](PacketEncoder& pe) {
         pe.PutInt64(0x0102030405060708);
         return Status{};
       },
       Octets({1, 2, 3, 4, 5, 6, 7, 8})},
      {"null bytes", [](PacketEncoder& pe) { return pe.PutBytes(std::nullopt); },
       Octets({0xff, 0xff, 0xff, 0xff})},
      {"empty bytes", [](PacketEncoder& pe) { return pe.PutBytes(View("")); },
       Octets({0, 0, 0, 0})},
      {"bytes", [](PacketEncoder& pe) { return pe.PutBytes(View("ab")); },
       Octets({0, 0, 0, 2, 'a', 'b'})},
      {"empty string", [](PacketEncoder& pe) { return pe.PutString(""); }, Octets({0, 0})},
      {"string", [](PacketEncoder& pe) { return pe.PutString("ab"); }, Octets({0, 2, 'a', 'b'})},
      {"array length", [](PacketEncoder& pe) { return pe.PutArrayLength(3); },
       Octets({0, 0, 0, 3})},
      {"string array", [&](PacketEncoder& pe) { return pe.PutStringArray(strings); },
       Octets({0, 0, 0, 2, 0, 1, 'a', 0, 0})},
      {"int32 array", [&](PacketEncoder& pe) { return pe.PutInt32Array(ints); },
       Octets({0, 0, 0, 2, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff})},
  };
  for (auto& c : cases) {
    FnRecord rec(c.put);
    auto out = Encode(&rec);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.name;
  }

  FnRecord longest([&](PacketEncoder& pe) { return pe.PutString(max_string); });
  auto out = Encode(&longest);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 2u + 32767u);
  // The length 32767 is 0x7fff, so its high byte comes first as 0x7f.
  EXPECT_EQ((*out)[0], 0x7f);
}

TEST(Encode, CountingRefusesWhatTheWireCannotCarry) {
  const std::string too_long(32768, 'x');
  // The first string is acceptable, so the error has to come from the check of the second one and
  // be passed on unchanged by the array method.
  const std::vector<std::string> with_too_long = {"a", too_long};
  // Only the counting pass looks at a byte array's length, never at its bytes.
  static const uint8_t one = 0;
  // Claims 2147483648 bytes, one more than an int32 can hold, over a single real byte. That works
  // because Encode stops after the failed count; a writing pass would read far past that byte.
  const std::span<const uint8_t> huge(&one, size_t{2147483648});
  struct Case {
    const char* name;
    std::function<Status(PacketEncoder&)> put;
    std::string info;
  } cases[] = {
      {"string", [&](PacketEncoder& pe) { return pe.PutString(too_long); },
       "string too long (32768)"},
      {"string in array", [&](PacketEncoder& pe) { return pe.PutStringArray(with_too_long); },
       "string too long (32768)"},
      {"array", [](PacketEncoder& pe) { return pe.PutArrayLength(2147483648); },
       "array too long (2147483648)"},
      {"bytes", [&](PacketEncoder& pe) { return pe.PutBytes(huge); },
       "byteslice too long (2147483648)"},
  };
  for (auto& c : cases) {
    FnRecord rec(c.put);
    auto out = Encode(&rec);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), PacketEncodingError(c.info)) << c.name;
  }
}

TEST(Encode, NestedFieldsAreFilledInAfterTheirBytes) {
  // A size field around a CRC field around three bytes, as a message sits in a set.
  FnRecord rec([](PacketEncoder& pe) {
    pe.Push(NestedField::kLengthField);
    pe.Push(NestedField::kCrc32Field);
    pe.PutInt8(1);
    pe.PutInt16(0x0203);
    // Closes the CRC, the field opened last, before the length around it. The length covers the
    // four CRC bytes and the three data bytes, hence the 7 below.
    if (auto st = pe.Pop(); !st) return st;
    return pe.Pop();
  });
  auto out = Encode(&rec);
  ASSERT_TRUE(out.has_value());
  uint32_t crc = Crc32(Octets({1, 2, 3}));
  EXPECT_EQ(*out,
            Octets({0, 0, 0, 7, static_cast<int>(crc >> 24), static_cast<int>(crc >> 16 & 0xff),
                    static_cast<int>(crc >> 8 & 0xff), static_cast<int>(crc & 0xff), 1, 2, 3}));
}

TEST(Crc32, MatchesZlibAcrossLengthsAndAlignments) {
  // The fast path folds in wide blocks with a byte-wise head and tail: every length around the
  // block sizes, from unaligned starts, must give zlib's value.
  Buffer data(4096 + 64);
  // i * 131 alone repeats every 256 bytes. Adding i >> 7 shifts the pattern every 128 bytes, so
  // that distant blocks differ and folding the wrong one would change the checksum.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  for (size_t start : {0, 1, 3, 7, 13}) {
    // Tries every length up to 300, then goes on in steps of 61. The step is odd, so the longer
    // pieces still end at varying distances from a block boundary.
    for (size_t len = 0; len + start <= data.size(); len += (len < 300 ? 1 : 61)) {
      std::span<const uint8_t> piece(data.data() + start, len);
      ASSERT_EQ(Crc32(piece), crc32_z(0, piece.data(), piece.size()))
          << "start " << start << " length " << len;
    }
  }
}

TEST(Encode, ARecordThatWritesMoreThanItCountedFails) {
  int pass = 0;
  FnRecord rec([&](PacketEncoder& pe) {
    pe.PutInt32(0);
    // Counts 4 bytes in the first pass but puts 8 in the second. The last four are dropped, and
    // Encode finds an offset of 8 against a buffer of 4.
    if (++pass == 2) pe.PutInt32(0);
    return Status{};
  });
  auto out = Encode(&rec);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), Error::Kind::kPacketEncoding);
}

}  // namespace
}  // namespace tollgate::kafka::encoder_test
