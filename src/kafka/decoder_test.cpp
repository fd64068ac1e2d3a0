/*
 * Runs the decoder over small hand-built buffers and checks both what a read returns and how many
 * bytes it leaves. The second part matters because the two kinds of failure differ: a short read
 * moves to the end, while an invalid length stops just after the length field. Most tests are
 * tables of wire bytes with the expected text and remainder, fed through ReadOnce and Show, which
 * turn values and errors alike into strings. Later tests cover subsets, nested fields, the
 * whole-buffer entry point and the printed form of errors.
 */
#include "kafka/decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kafka/crc.h"
#include "kafka/test_util.h"

namespace tollgate::kafka {
namespace {

using testing::Text;
using testing::Wire;

// Turns a lambda into a record, so a test can pass its own reads to the Decode entry point.
struct FnRecord : Decoder {
  explicit FnRecord(std::function<Status(PacketDecoder&)> f) : fn(std::move(f)) {}
  Status Decode(PacketDecoder& pd) override { return fn(pd); }
  std::function<Status(PacketDecoder&)> fn;
};

// What one read gave and where it left the decoder.
struct Read {
  std::string value;  // or the printed error
  size_t remaining;
};

// Context and decoder live only for this call, so the callback must return text of its own and not
// a view into the buffer. The remainder is taken after the read, whether it succeeded or failed.
Read ReadOnce(const Wire& w, const std::function<std::string(PacketDecoder&)>& read) {
  DecodeContext context;
  PacketDecoder pd(w.shared(), context);
  std::string value = read(pd);
  return {value, pd.Remaining()};
}

// Prints a success through show and a failure as its message, so one string comparison covers
// both. T cannot be deduced from a lambda argument, which is why callers name it.
template <class T>
std::string Show(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  return r ? show(*r) : r.error().message();
}

const std::string kShort = "kafka: insufficient data to decode packet, more bytes expected";
std::string Invalid(const std::string& info) { return "kafka: error decoding packet: " + info; }

// Each case supplies one byte fewer than the integer needs. The reads at the end use three widths
// in a row, so advancing by a wrong amount would spoil the value that follows.
TEST(Decoder, ShortIntegerReadsFailAndLeaveThePositionAtTheEnd) {
  struct Case {
    const char* name;
    size_t have;
    std::function<bool(PacketDecoder&)> read;
  } cases[] = {
      {"int8", 0, [](PacketDecoder& pd) { return pd.GetInt8().has_value(); }},
      {"int16", 1, [](PacketDecoder& pd) { return pd.GetInt16().has_value(); }},
      {"int32", 3, [](PacketDecoder& pd) { return pd.GetInt32().has_value(); }},
      {"int64", 7, [](PacketDecoder& pd) { return pd.GetInt64().has_value(); }},
  };
  for (auto& c : cases) {
    Wire w;
    w.Zeros(c.have);
    DecodeContext context;
    PacketDecoder pd(w.shared(), context);
    EXPECT_FALSE(c.read(pd)) << c.name;
    EXPECT_EQ(pd.Remaining(), 0u) << c.name;
  }
  Wire w;
  w.I16(-2).I32(0x01020304).I64(-5);
  DecodeContext context;
  PacketDecoder pd(w.shared(), context);
  EXPECT_EQ(*pd.GetInt16(), -2);
  EXPECT_EQ(*pd.GetInt32(), 0x01020304);
  EXPECT_EQ(*pd.GetInt64(), -5);
}

TEST(Decoder, Strings) {
  auto get = [](PacketDecoder& pd) {
    return Show<std::string>(pd.GetString(), [](const std::string& s) { return "\"" + s + "\""; });
  };
  // The extra byte 9 shows that a read stops right after its text, leaving 1. Length -2 leaves the
  // two bytes behind it unread, while length 5 with only three bytes there leaves none. A null
  // length and a zero length give the same empty text.
  struct Case {
    const char* name;
    Wire wire;
    Read want;
  } cases[] = {
      {"text", Wire().Str("abc").I8(9), {"\"abc\"", 1}},
      {"null length", Wire().I16(-1).I8(9), {"\"\"", 1}},
      {"empty", Wire().I16(0), {"\"\"", 0}},
      {"length -2", Wire().I16(-2).Raw("ab", 2), {Invalid("invalid string length"), 2}},
      {"longer than what follows", Wire().I16(5).Raw("abc", 3), {kShort, 0}},
      {"cut-off length", Wire().I8(0), {kShort, 0}},
  };
  for (auto& c : cases) {
    Read got = ReadOnce(c.wire, get);
    EXPECT_EQ(got.value, c.want.value) << c.name;
    EXPECT_EQ(got.remaining, c.want.remaining) << c.name;
  }
}

TEST(Decoder, ByteArrays) {
  auto get = [](PacketDecoder& pd) {
    // Null and an empty array print differently because, unlike for strings, the decoder keeps
    // them apart.
    return Show<Bytes>(pd.GetBytes(),
                       [](const Bytes& b) { return b ? "[" + Text(b) + "]" : "null"; });
  };
  struct Case {
    const char* name;
    Wire wire;
    Read want;
  } cases[] = {
      {"bytes", Wire().Blob("ab").I8(9), {"[ab]", 1}},
      {"null", Wire().I32(-1), {"null", 0}},
      {"empty, not null", Wire().I32(0), {"[]", 0}},
      {"length -2", Wire().I32(-2).Raw("ab", 2), {Invalid("invalid byteslice length"), 2}},
      {"longer than what follows", Wire().I32(3).Raw("ab", 2), {kShort, 0}},
  };
  for (auto& c : cases) {
    Read got = ReadOnce(c.wire, get);
    EXPECT_EQ(got.value, c.want.value) << c.name;
    EXPECT_EQ(got.remaining, c.want.remaining) << c.name;
  }

  // A byte array is a view of the decoded buffer, not a copy.
  SharedBuffer buf = Wire().Blob("abc").shared();
  DecodeContext context;
  PacketDecoder pd(buf, context);
  auto b = pd.GetBytes();
  ASSERT_TRUE(b && *b);
  // The contents start after the 4-byte length, at an address inside the original buffer.
  EXPECT_EQ((*b)->data(), buf->data() + 4);
  EXPECT_EQ(pd.storage(), buf);
}

TEST(Decoder, ArrayCounts) {
  auto get = [](PacketDecoder& pd) {
    return Show<int>(pd.GetArrayLength(), [](const int& n) { return std::to_string(n); });
  };
  // Enough bytes follow 131071 to back one byte per element, so the cap is what refuses it and the
  // position stays after the count. The null count reads as 4294967295, more than the 16 bytes
  // behind it, and so becomes a short read that moves to the end.
  struct Case {
    const char* name;
    Wire wire;
    Read want;
  } cases[] = {
      {"the largest count", Wire().I32(131070).Zeros(131070), {"131070", 131070}},
      {"one above it", Wire().I32(131071).Zeros(131071), {Invalid("invalid array length"), 131071}},
      {"the null count", Wire().I32(-1).Zeros(16), {kShort, 0}},
      {"more than the bytes behind it", Wire().I32(5).Zeros(4), {kShort, 0}},
      {"cut-off count", Wire().I16(0), {kShort, 0}},
  };
  for (auto& c : cases) {
    Read got = ReadOnce(c.wire, get);
    EXPECT_EQ(got.value, c.want.value) << c.name;
    EXPECT_EQ(got.remaining, c.want.remaining) << c.name;
  }
}

TEST(Decoder, Int32AndStringArrays) {
  auto ints = [](PacketDecoder& pd) {
    return Show<std::vector<int32_t>>(pd.GetInt32Array(), [](const std::vector<int32_t>& v) {
      std::string s;
      // The comma follows each element instead of separating them, so an empty list prints as
      // nothing and a list of one empty string would not.
      for (int32_t x : v) s += std::to_string(x) + ",";
      return s;
    });
  };
  auto strings = [](PacketDecoder& pd) {
    return Show<std::vector<std::string>>(pd.GetStringArray(),
                                          [](const std::vector<std::string>& v) {
                                            std::string s;
                                            for (const auto& x : v) s += x + ",";
                                            return s;
                                          });
  };
  // Three integers need 12 bytes and only 8 follow, so the count itself is refused. The cut-off
  // string list gets further: two strings need at least 4 bytes and 5 are there, so the count
  // passes and the second string fails on its length of 3. The count 0x7fffffff would need
  // 4294967294 bytes for the length prefixes alone.
  struct Case {
    const char* name;
    std::function<std::string(PacketDecoder&)> read;
    Wire wire;
    Read want;
  } cases[] = {
      {"int32s", ints, Wire().I32(2).I32(7).I32(-1), {"7,-1,", 0}},
      {"no int32s", ints, Wire().I32(0), {"", 0}},
      {"int32s cut off", ints, Wire().I32(3).I32(7).I32(-1), {kShort, 0}},
      {"null int32 count", ints, Wire().I32(-1).Zeros(8), {kShort, 0}},
      {"strings", strings, Wire().I32(2).Str("a").Str("bc"), {"a,bc,", 0}},
      {"no strings", strings, Wire().I32(0).I8(1), {"", 1}},
      {"strings cut off", strings, Wire().I32(2).Str("a").I16(3), {kShort, 0}},
      // Each string takes at least two bytes: refused before room is made for them.
      {"more strings than bytes hold", strings, Wire().I32(0x7fffffff).Str("a"), {kShort, 0}},
      {"a string of length -2",
       strings,
       Wire().I32(1).I16(-2),
       {Invalid("invalid string length"), 0}},
  };
  for (auto& c : cases) {
    Read got = ReadOnce(c.wire, c.read);
    EXPECT_EQ(got.value, c.want.value) << c.name;
    EXPECT_EQ(got.remaining, c.want.remaining) << c.name;
  }
}

TEST(Decoder, Subsets) {
  // The wanted text is what the subset holds and the wanted remainder is what its parent has left:
  // 3 and 2 out of five bytes. A negative size leaves the parent where it was, while one past the
  // end moves it to the end.
  struct Case {
    const char* name;
    int64_t size;
    Read want;
  } cases[] = {
      {"inside", 3, {"3", 2}},
      {"all", 5, {"5", 0}},
      {"size -1", -1, {Invalid("invalid subset size"), 5}},
      {"past the end", 6, {kShort, 0}},
  };
  for (auto& c : cases) {
    Read got = ReadOnce(Wire().Raw("abcde", 5), [&](PacketDecoder& pd) {
      auto sub = pd.GetSubset(c.size);
      return sub ? std::to_string(sub->Remaining()) : sub.error().message();
    });
    EXPECT_EQ(got.value, c.want.value) << c.name;
    EXPECT_EQ(got.remaining, c.want.remaining) << c.name;
  }

  // A short read inside a subset stays inside it.
  SharedBuffer buf = Wire().I32(3).Raw("xyz", 3).shared();
  DecodeContext context;
  PacketDecoder pd(buf, context);
  // The buffer has 4 + 3 = 7 bytes. The subset takes two, too few for the integer read from it
  // below, and the parent must keep its other five after that failure.
  auto sub = pd.GetSubset(2);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->GetInt32().error(), ErrInsufficientData);
  EXPECT_EQ(pd.Remaining(), 5u);
  EXPECT_EQ(sub->storage(), buf);
}

TEST(Decoder, NestedFieldsAreCheckedAfterTheirBytes) {
  Buffer covered = {1, 2, 3};
  // Cast because the wire builder writes signed integers; the 32 bits stay the same.
  int32_t crc = static_cast<int32_t>(Crc32(covered));
  struct Case {
    const char* name;
    NestedField field;
    Wire wire;
    std::string want;  // empty: the pop succeeds
  } cases[] = {
      {"size", NestedField::kLengthField, Wire().I32(3).Raw(covered), ""},
      {"size one larger", NestedField::kLengthField, Wire().I32(4).Raw(covered),
       Invalid("length field invalid")},
      {"size one smaller", NestedField::kLengthField, Wire().I32(2).Raw(covered),
       Invalid("length field invalid")},
      {"crc", NestedField::kCrc32Field, Wire().I32(crc).Raw(covered), ""},
      {"crc over a changed bit", NestedField::kCrc32Field, Wire().I32(crc).Raw(Buffer{1, 2, 7}),
       Invalid("CRC didn't match")},
  };
  for (auto& c : cases) {
    DecodeContext context;
    PacketDecoder pd(c.wire.shared(), context);
    ASSERT_TRUE(pd.Push(c.field)) << c.name;
    // Reads 1 + 2 = 3 bytes, which is what Pop then takes as covered. That is why a stored size of
    // 3 passes and 4 or 2 fails, although the buffer is equally long in each case.
    ASSERT_TRUE(pd.GetInt8() && pd.GetInt16()) << c.name;
    auto st = pd.Pop();
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }

  DecodeContext context;
  PacketDecoder pd(Wire().Zeros(3).shared(), context);
  // Three bytes cannot hold the field, so Push itself fails as a short read, before there is
  // anything to pop.
  EXPECT_EQ(pd.Push(NestedField::kLengthField).error(), ErrInsufficientData);
  EXPECT_EQ(pd.Remaining(), 0u);
}

TEST(Decode, WholeBufferOrNothing) {
  int8_t got = 0;
  FnRecord one_byte([&](PacketDecoder& pd) {
    auto v = pd.GetInt8();
    // Both returns are spelled as Status because the lambda's return type is deduced and they must
    // agree.
    if (!v) return Status(Fail(v.error()));
    // Written only after a successful read, so an unchanged value later proves that the record was
    // not run.
    got = *v;
    return Status{};
  });

  EXPECT_TRUE(Decode(Wire().I8(7).shared(), one_byte));
  EXPECT_EQ(got, 7);

  auto spare = Decode(Wire().I8(7).I8(0).shared(), one_byte);
  ASSERT_FALSE(spare);
  EXPECT_EQ(spare.error(), PacketDecodingError("invalid length"));
  EXPECT_EQ(spare.error().message(), Invalid("invalid length"));

  // A null buffer decodes nothing; an empty one is decoded like any other.
  got = 5;
  EXPECT_TRUE(Decode(nullptr, one_byte));
  EXPECT_EQ(got, 5);
  // A buffer that exists but has no bytes does reach the record, whose first read then fails.
  auto empty = Decode(Share({}), one_byte);
  ASSERT_FALSE(empty);
  // The short read itself, not a decoding error around it.
  EXPECT_EQ(empty.error(), ErrInsufficientData);
  EXPECT_EQ(empty.error().message(), kShort);
}

TEST(Errors, PrintAsTheCodecSays) {
  struct Case {
    Error error;
    std::string text;
  } cases[] = {
      {ErrInsufficientData, kShort},
      {PacketDecodingError("CRC didn't match"), "kafka: error decoding packet: CRC didn't match"},
      {PacketEncodingError("string too long (32768)"),
       "kafka: error encoding packet: string too long (32768)"},
      {CompressionError("malformed xerial framing"), "malformed xerial framing"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // Formatting an error directly must give the same text as message(), so logs and comparisons
    // agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  // A decoding error with no detail must still differ from a short read, since callers compare
  // against ErrInsufficientData to tell them apart.
  EXPECT_NE(PacketDecodingError(""), ErrInsufficientData);
}

}  // namespace
}  // namespace tollgate::kafka
