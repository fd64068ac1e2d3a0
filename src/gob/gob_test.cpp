/*
 * Holds the object stream codec and the bootstrap frame to known bytes and error texts. Records
 * registered with TOLLGATE_RECORD go through a fresh Encoder and are compared with a stream from
 * Go or read back by a Decoder. Malformed input comes from cutting and splicing that Go stream at
 * fixed offsets, or from raw messages built with EncBuf, Message and Uints. A change to Simple,
 * Inner or SampleList therefore shifts the offsets and type ids that several tests rely on. Two
 * small Reader classes supply failing and fragmented input.
 */
#include "gob/gob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "gob/frame.h"

namespace gobtest {
// The defaulted comparison lets the round-trip tests check whole values, here and inside Kinds.
struct Inner {
  std::string A;
  int32_t B = 0;
  bool operator==(const Inner&) const = default;
};
// Has no comparison of its own: its shared_ptr members would compare by address. The tests check
// it through its encoded bytes instead.
struct Simple {
  std::string Name;
  int64_t Port = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  std::shared_ptr<Inner> In;
  std::vector<std::shared_ptr<Inner>> List;
  tollgate::base::Time When;
  std::map<std::string, std::string> M;
};
enum class Color : int32_t { kRed = 1 };
// Covers the narrowest and widest integers, both float widths, optionals, nested lists and a map
// with record values. A round trip compares it with the defaulted operator, so a field added here
// is checked as soon as it is also registered below and given a value.
struct Kinds {
  int8_t I8 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint64_t U64 = 0;
  double F = 0;
  float F32 = 0;
  std::string S;
  tollgate::base::Bytes Raw;
  std::optional<tollgate::base::RawJSON> Json;
  Color C{};
  std::vector<std::vector<std::string>> Nested;
  std::unordered_map<int64_t, Inner> ByNumber;
  Inner Value;
  std::optional<std::string> MaybeText;
  bool operator==(const Kinds&) const = default;
};
// A record whose LinkID has another kind than the one sent.
struct WrongKind {
  // Simple sends a string under this name, so the names match and only the kind check can refuse
  // it.
  int64_t Name = 0;
};
struct OnlyUnknown {
  std::string Nothing;
};
}  // namespace gobtest

TOLLGATE_RECORD(gobtest::Inner, TOLLGATE_FIELD(A), TOLLGATE_FIELD(B));
TOLLGATE_RECORD(gobtest::Simple, TOLLGATE_FIELD(Name), TOLLGATE_FIELD(Port), TOLLGATE_FIELD(Flag),
                TOLLGATE_FIELD(Tags), TOLLGATE_FIELD(In), TOLLGATE_FIELD(List),
                TOLLGATE_FIELD(When), TOLLGATE_FIELD(M));
TOLLGATE_RECORD(gobtest::Kinds, TOLLGATE_FIELD(I8), TOLLGATE_FIELD(I64), TOLLGATE_FIELD(U8),
                TOLLGATE_FIELD(U64), TOLLGATE_FIELD(F), TOLLGATE_FIELD(F32), TOLLGATE_FIELD(S),
                TOLLGATE_FIELD(Raw), TOLLGATE_FIELD(Json), TOLLGATE_FIELD(C),
                TOLLGATE_FIELD(Nested), TOLLGATE_FIELD(ByNumber), TOLLGATE_FIELD(Value),
                TOLLGATE_FIELD(MaybeText));
TOLLGATE_RECORD(gobtest::WrongKind, TOLLGATE_FIELD(Name));
TOLLGATE_RECORD(gobtest::OnlyUnknown, TOLLGATE_FIELD(Nothing));

// Puts Inner in package main, which is why the list type in kGoSampleList is named []*main.Inner.
// Simple has no such specialization and appears as common.Simple in an expected error text.
template <>
struct tollgate::gob::GoPackage<gobtest::Inner> {
  static constexpr std::string_view value = "main";
};

namespace tollgate::gob {
namespace {

using gobtest::Inner;
using gobtest::Kinds;
using gobtest::Simple;
using SimpleList = std::vector<std::shared_ptr<Simple>>;

// Going through unsigned char keeps bytes from 0x80 up as 128 to 255, so each byte gives exactly
// two digits.
std::string Hex(std::string_view s) {
  std::string h;
  for (unsigned char c : s) h += fmt::format("{:02x}", c);
  return h;
}

std::string Unhex(std::string_view h) {
  std::string s;
  // Takes two digits at a time; a lone digit at the end is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return s;
}

// Uses a new Encoder on each call, so the result is a complete stream with its own type
// descriptions. A failed encoding marks the test as failed but still returns whatever was written.
template <class T>
std::string EncodeOne(const T& v) {
  Encoder enc;
  std::string out;
  auto st = enc.EncodeTo(out, v);
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// The values are picked apart by the expected bytes. Port -3 becomes (2 << 1) | 1 = 5, sent as 05.
// The listed Inner has an empty A, which is left out, so its bytes are 02 (skip to the second
// field), 0e (7 << 1) and 00 (end of struct). The time goes out as 63835596800 seconds, which is
// 1700000000 plus the 62135596800 seconds from year 1 to 1970.
SimpleList SampleList() {
  auto s = std::make_shared<Simple>();
  s->Name = "x";
  s->Port = -3;
  s->Flag = true;
  s->Tags = {"a", "b"};
  s->In = std::make_shared<Inner>(Inner{"q", 0});
  s->List = {std::make_shared<Inner>(Inner{"", 7})};
  s->When = base::Time::FromUnix(1700000000, 5);
  s->M = {{"k", "v"}};
  return {s};
}

// What Go 1.19's encoding/gob writes for SampleList() (package main, one Encode call).
constexpr std::string_view kGoSampleList =
    "0dff8d020102ff8e0001ff82000054ff81030102ff8200010801044e616d65010c000104506f72740104000104"
    "466c616701020001045461677301ff84000102496e01ff860001044c69737401ff880001045768656e01ff8a00"
    "01014d01ff8c00000016ff83020101085b5d737472696e6701ff8400010c00001fff8503010105496e6e657201"
    "ff86000102010141010c0001014201040000001cff870201010d5b5d2a6d61696e2e496e6e657201ff880001ff"
    "86000010ff890501010454696d6501ff8a00000021ff8b040101116d61705b737472696e675d737472696e6701"
    "ff8c00010c010c000033ff8e00010101780105010101020161016201010171000101020e00010f010000000edc"
    "e5e80000000005ffff0101016b017600";

TEST(GobEncoder, WritesWhatGoWrites) {
  // Ids, names and order of the type descriptions, then the value, byte for byte.
  EXPECT_EQ(Hex(EncodeOne(SampleList())), kGoSampleList);
}

// An Encoder remembers what it has described, so the peer must read its output in order with one
// Decoder. A fresh Encoder starts over and repeats the descriptions.
TEST(GobEncoder, DescribesTypesOncePerStream) {
  Encoder enc;
  std::string first, second;
  ASSERT_TRUE(enc.EncodeTo(first, SampleList()));
  ASSERT_TRUE(enc.EncodeTo(second, SampleList()));
  // The second value is the last message of the first stream, alone.
  EXPECT_EQ(Hex(second), Hex(first).substr(Hex(first).size() - Hex(second).size()));
  // 0x33 is the message length, 51 bytes. ff 8e is the type id: 71 << 1 = 142 = 0x8e, over 0x7f,
  // so a count byte of -1 (ff) goes in front.
  EXPECT_EQ(Hex(second).substr(0, 6), "33ff8e");

  Encoder fresh;
  std::string again;
  ASSERT_TRUE(fresh.EncodeTo(again, SampleList()));
  EXPECT_EQ(again, first);
}

TEST(GobCodec, RoundTripsEveryKind) {
  Kinds k;
  k.I8 = -128;
  // The smallest int64 maps to 2^64 - 1 on the wire, so this field and U64 both need the longest
  // integer form, nine bytes.
  k.I64 = std::numeric_limits<int64_t>::min();
  k.U8 = 255;
  k.U64 = std::numeric_limits<uint64_t>::max();
  k.F = -1.5e-300;
  k.F32 = 3.25f;
  // The explicit length of 10 keeps the part after the NUL; without it the literal would end at
  // "nul".
  k.S = std::string("nul\0inside", 10);
  k.Raw = {0, 1, 255};
  k.Json = base::RawJSON{R"({"a":1})"};
  k.C = gobtest::Color::kRed;
  // Zero values are dropped only as struct fields. Inside a list or map they must stay, or the
  // empty list, the empty string and the zero Inner below would vanish or shift their neighbours.
  k.Nested = {{}, {"x", ""}};
  k.ByNumber = {{-1, Inner{"neg", 1}}, {0, Inner{}}};
  k.MaybeText = "t";
  Kinds back;
  std::string stream = EncodeOne(k);
  Decoder dec(stream);
  auto st = dec.Decode(back);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(back, k);

  // Zero values are not sent and come back as zero; an infinity survives.
  Kinds zero;
  zero.F = std::numeric_limits<double>::infinity();
  Kinds back_zero;
  std::string zero_stream = EncodeOne(zero);
  Decoder dec2(zero_stream);
  ASSERT_TRUE(dec2.Decode(back_zero));
  EXPECT_EQ(back_zero, zero);
}

TEST(GobCodec, TopLevelValuesOfEveryShape) {
  std::vector<std::string> texts = {"a", "", "c"};
  std::vector<std::string> texts_back;
  std::string s1 = EncodeOne(texts);
  Decoder d1(s1);
  ASSERT_TRUE(d1.Decode(texts_back));
  EXPECT_EQ(texts_back, texts);

  // Negative numbers carry their sign in the lowest bit: -42 is sent as (41 << 1) | 1 = 83.
  int64_t n = -42, n_back = 0;
  std::string s2 = EncodeOne(n);
  Decoder d2(s2);
  ASSERT_TRUE(d2.Decode(n_back));
  EXPECT_EQ(n_back, -42);

  auto p = std::make_shared<Inner>(Inner{"p", 2});
  std::shared_ptr<Inner> p_back;
  std::string s3 = EncodeOne(p);
  Decoder d3(s3);
  ASSERT_TRUE(d3.Decode(p_back));
  // The target starts as a null pointer, so the decoder has to allocate the record. The assertion
  // stops the test before a null dereference.
  ASSERT_NE(p_back, nullptr);
  EXPECT_EQ(*p_back, *p);
}

// The three times cover seconds before 1970 with a negative zone of -480 minutes, a zone with 30
// leftover seconds that forces version 2, and a zero time whose zone must still survive.
TEST(GobCodec, Times) {
  for (base::Time t : {base::Time::FromUnix(-1000000000, 7).In(-28800),
                       base::Time::FromUnix(1700000000, 0).In(3630), base::Time{}.In(3600)}) {
    std::vector<base::Time> back;
    std::string stream = EncodeOne(std::vector<base::Time>{t});
    Decoder dec(stream);
    ASSERT_TRUE(dec.Decode(back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], t) << t.RFC3339Nano();
  }
  // Go refuses a zone of exactly minus one minute: the marker of UTC.
  Encoder enc;
  std::string out;
  EXPECT_FALSE(enc.EncodeTo(out, std::vector<base::Time>{base::Time::FromUnix(0).In(-60)}));
}

// --- hostile input -----------------------------------------------------------------------

// A stream message: length, then the bytes.
std::string Message(std::string_view body) {
  EncBuf b;
  b.Uint(body.size());
  b.data.append(body);
  return b.data;
}

// Writes signed integers, the form type ids take on the wire: 71 becomes 142 (ff 8e) and -6
// becomes 11 (0b).
std::string Uints(std::initializer_list<int64_t> ints) {
  EncBuf b;
  for (int64_t i : ints) b.Int(i);
  return b.data;
}

// Reduces one Decode call to a text: "ok" on success, otherwise the error message. The decoded
// value is thrown away.
template <class T = SimpleList>
std::string DecodeError(std::string_view stream, Limits limits = {}) {
  Decoder dec(stream, limits);
  T v;
  auto st = dec.Decode(v);
  return st ? std::string("ok") : st.error().message();
}

TEST(GobDecoder, EveryTruncationIsAnError) {
  std::string stream = Unhex(kGoSampleList);
  // The loop stops one short of the whole stream. A cut exactly between two messages must fail
  // too, since the type descriptions alone hold no value.
  for (size_t n = 0; n < stream.size(); ++n) {
    std::string err = DecodeError(stream.substr(0, n));
    EXPECT_NE(err, "ok") << "prefix " << n;
  }
  EXPECT_EQ(DecodeError(""), "EOF");
  // The first message announces 13 bytes (0d), so five bytes end in the middle of it.
  EXPECT_EQ(DecodeError(stream.substr(0, 5)), "unexpected EOF");

  // Callers tell a clean end from a cut one by kind.
  const std::string cut = stream.substr(0, 5);
  const std::pair<std::string_view, base::ErrorKind> ends[] = {
      {"", base::ErrorKind::kEOF}, {cut, base::ErrorKind::kUnexpectedEOF}};
  for (auto [bytes, kind] : ends) {
    Decoder dec(bytes);
    SimpleList v;
    auto st = dec.Decode(v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), kind) << st.error().message();
  }
}

TEST(GobDecoder, RefusesMalformedStreams) {
  std::string good = Unhex(kGoSampleList);
  // The value message alone: it names type 71, never described.
  std::string value_only = good.substr(good.size() - 0x34);
  // Type 65 described twice.
  std::string struct_desc = good.substr(0x0e, 0x55);
  // The first 0x0e bytes are the list's description, a length byte and 13 bytes. The struct's
  // description follows with 0x55 bytes, its length byte and 0x54 more. If the sample changes,
  // these offsets must be worked out again.
  std::string twice = good.substr(0, 0x0e) + struct_desc + struct_desc;

  EncBuf huge_count;  // a slice claiming 2^40 elements in a few bytes
  // A top-level value that is not a struct has a zero byte before it, here ahead of the element
  // count.
  huge_count.Uint(0);
  huge_count.Uint(uint64_t{1} << 40);

  // Each row pairs a stream with the beginning of its error. A negative id announces a type
  // description, so -6 tries to describe the built-in string id. "\x20\x01" promises 32 bytes and
  // holds one. The byte f0 is -16 as a signed count, claiming a 16-byte integer where eight is the
  // most. Limits stays last with a default because just two rows lower one.
  struct Case {
    std::string name;
    std::string stream;
    std::string want;
    Limits limits = {};
  } cases[] = {
      {"unknown type id", value_only,
       "gob: decoding into local type []*common.Simple, received remote type unknown type"},
      {"type redefined", twice, "gob: duplicate type received"},
      {"builtin id redefined", Message(Uints({-6})), "gob: duplicate type received"},
      {"length past the stream", "\x20\x01", "unexpected EOF"},
      {"length over the cap", Message(std::string(100, '\0')), "gob: invalid message length",
       Limits{.max_message = 50}},
      {"count past the input",
       good.substr(0, good.size() - 0x34) + Message(Uints({71}) + huge_count.data),
       "gob: decoding array or slice: length exceeds input size"},
      {"integer over eight bytes", Message("\xf0"), "gob: encoded unsigned integer out of range"},
      {"type description with extra bytes",
       Message(Uints({-65}) + std::string("\x05\x01\x00\x00\x00\x07", 6)),
       "gob: extra data in buffer"},
      {"empty type description", Message(Uints({-65}) + std::string("\x00", 1)),
       "gob: bad data: malformed type description"},
      {"allocation over the limit", good, "gob: decoded value exceeds the allocation limit",
       Limits{.max_alloc = 16}},
  };
  // Compares only the start of the message, so details after the expected text may differ.
  for (const Case& c : cases) {
    std::string err = DecodeError(c.stream, c.limits);
    EXPECT_TRUE(err.starts_with(c.want)) << c.name << ": " << err;
  }
}

TEST(GobDecoder, RefusesValuesOfAnotherKind) {
  std::string stream = EncodeOne(SampleList());
  // Simple.Name arrives as a string; a local int of the same name cannot take it.
  EXPECT_EQ(DecodeError<std::vector<gobtest::WrongKind>>(stream),
            "gob: wrong type (int64) for received field .Name");
  // A struct with no field in common.
  EXPECT_EQ(DecodeError<gobtest::OnlyUnknown>(EncodeOne(Inner{"a", 1})),
            "gob: type mismatch: no fields matched compiling decoder for OnlyUnknown");
  // A list where a struct is expected, and the other way round.
  EXPECT_TRUE(DecodeError<Inner>(stream).starts_with("gob: type mismatch in decoder"));
  // The stream opens with a struct where the local type is a list, the reverse of the check above.
  EXPECT_TRUE(DecodeError<std::vector<std::string>>(EncodeOne(Inner{"a", 1}))
                  .starts_with("gob: decoding into local type"));
  // A value out of range of the local integer.
  EXPECT_TRUE(
      DecodeError<int8_t>(EncodeOne(int64_t{300})).starts_with("gob: value 300 out of range"));
}

TEST(GobDecoder, SkipsDeepNestingWithinLimits) {
  // Type 65 is a slice of itself; field "X" of struct 66 holds one, nested far deeper than
  // any record of ours: skipped up to the depth limit, refused beyond it.
  auto stream = [](int depth) {
    EncBuf slice;  // wireType{SliceT: {CommonType{Id: 65}, Elem: 65}}
    slice.Int(-65);
    // Fields are sent as steps from the previous field number: 2 reaches SliceT, 1 its CommonType,
    // 2 skips the name to the Id. Each zero byte closes one struct, so the two at the end close
    // the slice type and the whole description.
    slice.Uint(2);
    slice.Uint(1);
    slice.Uint(2);
    slice.Int(65);
    slice.Byte(0);
    slice.Uint(1);
    slice.Int(65);
    slice.Byte(0);
    slice.Byte(0);
    EncBuf st;  // wireType{StructT: {CommonType{Id: 66}, Field: [{A string}, {X 65}]}}
    st.Int(-66);
    st.Uint(3);
    st.Uint(1);
    st.Uint(2);
    st.Int(66);
    st.Byte(0);
    st.Uint(1);
    // Two fields follow. A is shared with Inner; without a common field the decoder would refuse
    // the type before it ever came to skipping X.
    st.Uint(2);
    st.Uint(1);
    st.String("A");
    st.Uint(1);
    st.Int(kIdString);
    st.Byte(0);
    st.Uint(1);
    st.String("X");
    st.Uint(1);
    st.Int(65);
    st.Byte(0);
    st.Byte(0);
    st.Byte(0);
    EncBuf value;
    value.Int(66);
    // Steps over A, which is not sent, straight to X.
    value.Uint(2);
    // Each 1 is a list holding one further list, and the final 0 is the empty innermost one. A
    // depth of 50 thus gives 51 nested lists at about one byte per level, so deep nesting costs
    // the sender very little.
    for (int i = 0; i < depth; ++i) value.Uint(1);
    value.Uint(0);
    value.Byte(0);
    return Message(slice.data) + Message(st.data) + Message(value.data);
  };
  EXPECT_EQ(DecodeError<Inner>(stream(50)), "ok");
  EXPECT_EQ(DecodeError<Inner>(stream(5000)), "gob: invalid nesting depth");
}

// Builds on a real stream for the type descriptions and replaces only the value message, so each
// payload reaches the time decoder itself.
TEST(GobDecoder, AcceptsBothTimeVersionsAndRefusesOthers) {
  auto stream = [](std::string_view payload) {
    std::string base = EncodeOne(std::vector<base::Time>{base::Time::FromUnix(1)});
    // Replace the value message (length, id 66 in two bytes, delta, count, 16 bytes of time).
    std::string head = base.substr(0, base.size() - 21);
    EncBuf v;
    v.Int(66);
    v.Uint(0);
    v.Uint(1);
    // Writes the payload's real length in front of it, so a wrong size is seen by the check in
    // DecodeTime and not as a cut message.
    v.String(payload);
    return head + Message(v.data);
  };
  // Fifteen bytes: version 1, eight bytes of seconds holding 1, four of nanoseconds holding 0, and
  // a zone of ff ff, which is -1 and stands for UTC.
  std::string v1 = "\x01" + std::string(7, '\0') + "\x01" + std::string(4, '\0') + "\xff\xff";
  // Sixteen bytes: the zone is 00 3c, 60 minutes, and 1e adds 30 seconds, together 3630. The
  // literal starts with a NUL, so its length is given.
  std::string v2 = "\x02" + std::string(7, '\0') + "\x01" + std::string(4, '\0') +
                   std::string("\x00\x3c\x1e", 3);
  std::vector<base::Time> got;
  std::string s1 = stream(v1), s2 = stream(v2);
  Decoder d1(s1);
  ASSERT_TRUE(d1.Decode(got));
  EXPECT_TRUE(got.at(0).utc);
  Decoder d2(s2);
  ASSERT_TRUE(d2.Decode(got));
  EXPECT_EQ(got.at(0).offset_sec, 3630);
  EXPECT_EQ(DecodeError<std::vector<base::Time>>(stream("\x03" + v1.substr(1))),
            "Time.UnmarshalBinary: unsupported version");
  EXPECT_EQ(DecodeError<std::vector<base::Time>>(stream(v1 + "x")),
            "Time.UnmarshalBinary: invalid length");
}

// Fails on the first Read with the error it was given, before any byte arrives.
class FailingReader : public Reader {
 public:
  explicit FailingReader(base::Error e) : e_(std::move(e)) {}
  base::Result<size_t> Read(uint8_t*, size_t) override { return base::Fail(e_); }

 private:
  base::Error e_;
};

TEST(GobDecoder, ReportsReaderErrors) {
  FailingReader r(base::Error("connection reset"));
  Decoder dec(r);
  SimpleList v;
  auto st = dec.Decode(v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection reset");

  // The kind has to come through the decoder along with the text, since callers test for a timeout
  // by kind.
  FailingReader late(base::Error("i/o timeout", base::ErrorKind::kTimeout));
  Decoder timed(late);
  st = timed.Decode(v);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kTimeout)) << st.error().message();
}

// Hands out its bytes a few at a time, then reports the end of the stream.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(uint8_t* buf, size_t len) override {
    // At most three bytes per call, so the four-byte header takes two reads and ReadFull's loop
    // has to continue. Once everything is handed out n is 0, which ReadFull takes as the end of
    // the stream.
    size_t n = std::min({len, bytes_.size() - pos_, size_t{3}});
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

TEST(GobFrame, ReadsBodiesAndTellsACleanEndFromACutOne) {
  const std::string body = "hello";
  // The length is given because the header contains NUL bytes, at which the literal would
  // otherwise end.
  const std::string frame = std::string("\x05\x00\x00\x00", 4) + body;
  struct Case {
    std::string name;
    std::string bytes;
    base::ErrorKind kind;  // kNone: the body is read
    std::string text;
  };
  // With the header alone, the body read meets the end before its first byte; that must still
  // count as a cut frame. The last row keeps 3 of the 5 body bytes.
  const Case cases[] = {
      {"whole frame", frame, base::ErrorKind::kNone, ""},
      {"nothing", "", base::ErrorKind::kEOF, "EOF"},
      {"cut header", frame.substr(0, 2), base::ErrorKind::kUnexpectedEOF, "unexpected EOF"},
      {"header alone", frame.substr(0, 4), base::ErrorKind::kUnexpectedEOF, "unexpected EOF"},
      {"cut body", frame.substr(0, 7), base::ErrorKind::kUnexpectedEOF, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    BytesReader r(c.bytes);
    auto got = ReadFrameBody(r);
    if (c.kind == base::ErrorKind::kNone) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, body) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
  }
}

TEST(GobFrame, LimitsTheBody) {
  // The limit itself is allowed; one byte more is refused.
  EXPECT_TRUE(FrameBytes(std::string(kMaxFrameBody, 'x')));
  auto big = FrameBytes(std::string(kMaxFrameBody + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Object length 1048577 exceeeded maximum allowed");

  auto frame = MakeFrame(SampleList());
  ASSERT_TRUE(frame);
  size_t n = Unhex(kGoSampleList).size();
  // The length is little-endian: the sample's 286 bytes are 0x011e, so the header reads 1e010000.
  // The format fills in two bytes and fixes the upper two at zero, which holds for samples under
  // 65536 bytes.
  EXPECT_EQ(Hex(frame->substr(0, 4)), fmt::format("{:02x}{:02x}0000", n & 0xff, n >> 8));
  EXPECT_EQ(frame->substr(4), Unhex(kGoSampleList));

  const uint8_t over[4] = {0x01, 0x00, 0x10, 0x00};  // 1048577
  EXPECT_FALSE(FrameLength(std::span<const uint8_t, 4>(over)));
}

}  // namespace
}  // namespace tollgate::gob
