/*
 * Checks how message sets decode and encode: round trips under three codecs, null and empty
 * fields, cut-off and damaged entries, the nesting and size limits, and how long the bytes behind
 * the views live. Input comes from two sides: Entry writes wire bytes by hand, while Plain and
 * Wrap build sets that EncodeSet turns into bytes. DecodeSet then reads the bytes back for
 * comparison. Messages hold views and not bytes, so the fixture keeps the test data until the test
 * ends.
 */
#include "kafka/message_set.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kafka/crc.h"
#include "kafka/test_util.h"

namespace tollgate::kafka::message_set_test {
namespace {

using testing::Text;
using testing::View;
using testing::Wire;

constexpr CompressionCodec kCodecs[] = {CompressionCodec::kGZIP, CompressionCodec::kSnappy,
                                        CompressionCodec::kLZ4};

// One message entry written by hand: offset, size, CRC, magic, attributes, [timestamp], key,
// value. size_delta and a flipped value byte make damaged entries.
Buffer Entry(int8_t magic, int8_t attributes, int64_t timestamp, std::optional<std::string> key,
             std::optional<std::string> value, int size_delta = 0) {
  // The body is built first, because the size and the CRC in front of it are worked out from it.
  Wire body;
  body.I8(magic).I8(attributes);
  if (magic > 0) body.I64(timestamp);
  // A null field is the length -1 with no bytes after it, an empty one the length 0, so the two
  // stay apart on the wire.
  key ? body.Blob(*key) : body.I32(-1);
  value ? body.Blob(*value) : body.I32(-1);
  Wire e;
  // The size counts what follows it: the 4 CRC bytes and the body. With magic 1, key "a" and value
  // "first" the body takes 1 + 1 + 8 + 4 + 1 + 4 + 5 = 24 bytes, so the size is 28 and the whole
  // entry 40 bytes.
  e.I64(0)
      .I32(static_cast<int32_t>(body.bytes().size() + 4) + size_delta)
      .I32(static_cast<int32_t>(Crc32(body.bytes())))
      .Raw(body.bytes());
  return e.bytes();
}

// The shared buffer made here has no other owner; the set's storage keeps it alive for the views
// after the return.
Result<MessageSet> DecodeSet(const Buffer& bytes) {
  MessageSet set;
  if (auto st = Decode(Share(bytes), set); !st) return Fail(st.error());
  return set;
}

// The set is not const because encoding writes compressedSize and the cache into its messages. A
// failed encode marks the test as failed and yields an empty buffer, so the caller still runs on.
Buffer EncodeSet(MessageSet& set) {
  auto out = Encode(&set);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : Buffer{};
}

// Test data whose views messages may hold.
class MessageSetTest : public ::testing::Test {
 protected:
  std::span<const uint8_t> Keep(Buffer b) { return kept_.emplace_back(std::move(b)); }
  std::span<const uint8_t> Keep(std::string_view s) { return Keep(Buffer(s.begin(), s.end())); }

  MessageBlock Plain(int64_t offset, std::string_view key, std::string_view value,
                     int8_t version = 1) {
    MessageBlock b;
    b.Offset = offset;
    b.Msg.Version = version;
    // The timestamp follows the offset, so a mix-up of records shows: offset 1 gives
    // 1700000000001.
    b.Msg.Timestamp = MillisTime(std::chrono::milliseconds(1700000000000 + offset));
    b.Msg.Key = Keep(key);
    b.Msg.Value = Keep(value);
    return b;
  }

  // A set of one message compressed by codec that carries inner.
  MessageSet Wrap(MessageSet& inner, CompressionCodec codec, int8_t version = 1) {
    MessageSet outer;
    MessageBlock b;
    b.Msg.Codec = codec;
    b.Msg.Version = version;
    // Value takes the encoded inner set unpacked; encoding the outer set is what compresses it.
    // The key stays null, which the size sum in the round-trip test counts on.
    b.Msg.Value = Keep(EncodeSet(inner));
    outer.Messages.push_back(std::move(b));
    return outer;
  }

  // A deque, since adding at its end leaves references to the earlier buffers valid.
  std::deque<Buffer> kept_;
};

TEST_F(MessageSetTest, RoundTripsUnderEveryCodec) {
  for (int8_t version : {0, 1}) {
    MessageSet inner;
    inner.Messages = {Plain(0, "k0", "v0", version), Plain(1, "", "value one", version),
                      Plain(2, "k2", "", version)};
    // Null here, beside the empty value of the third record, so that both kinds make the round
    // trip.
    inner.Messages[1].Msg.Key = std::nullopt;
    const Buffer inner_bytes = EncodeSet(inner);
    for (CompressionCodec codec : kCodecs) {
      MessageSet outer = Wrap(inner, codec, version);
      Buffer wire = EncodeSet(outer);
      // What surrounds the packed value: offset 8, size 4, CRC 4, magic 1, attributes 1, the null
      // key's length 4 and the value's length 4 make 26 bytes. Magic 1 adds the 8-byte timestamp,
      // 34 in all.
      ASSERT_EQ(outer.Messages[0].Msg.compressedSize, wire.size() - 26 - 8 * version);
      auto got = DecodeSet(wire);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->Messages.size(), 1u);
      const Message& m = got->Messages[0].Msg;
      EXPECT_EQ(m.Codec, codec);
      EXPECT_EQ(m.compressedSize, outer.Messages[0].Msg.compressedSize);
      ASSERT_TRUE(m.Value && m.Set);
      EXPECT_EQ(Buffer(m.Value->begin(), m.Value->end()), inner_bytes);
      auto entries = got->Messages[0].Messages();
      ASSERT_EQ(entries.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].Offset, static_cast<int64_t>(i));
        EXPECT_EQ(Text(entries[i].Msg.Key), Text(inner.Messages[i].Msg.Key));
        EXPECT_EQ(Text(entries[i].Msg.Value), Text(inner.Messages[i].Msg.Value));
        EXPECT_EQ(entries[i].Msg.Version, version);
        if (version > 0) {
          EXPECT_EQ(entries[i].Msg.Timestamp, inner.Messages[i].Msg.Timestamp);
        }
      }
    }
  }
}

TEST_F(MessageSetTest, AMessageWithoutASetIsItsOwnEntry) {
  MessageSet set;
  set.Messages = {Plain(7, "k", "v")};
  auto entries = set.Messages[0].Messages();
  ASSERT_EQ(entries.size(), 1u);
  // Compares addresses: the span has to view the block itself, not a copy of it.
  EXPECT_EQ(&entries[0], &set.Messages[0]);
}

TEST_F(MessageSetTest, FieldsSurviveADecodeAndEncode) {
  struct Case {
    const char* name;
    Buffer in;
    Buffer out;  // what encoding the decoded set writes
    std::function<void(const Message&)> check;
  } cases[] = {
      {"timestamp -1", Entry(1, 0, -1, "k", "v"), Entry(1, 0, -1, "k", "v"),
       [](const Message& m) { EXPECT_EQ(m.Timestamp, MillisTime(std::chrono::milliseconds(-1))); }},
      {"magic 0 has no timestamp", Entry(0, 0, 0, std::nullopt, "v"),
       Entry(0, 0, 0, std::nullopt, "v"),
       [](const Message& m) {
         EXPECT_EQ(m.Version, 0);
         EXPECT_FALSE(m.Key);
       }},
      {"empty key and value are not null", Entry(1, 0, 5, "", ""), Entry(1, 0, 5, "", ""),
       [](const Message& m) {
         ASSERT_TRUE(m.Key && m.Value);
         EXPECT_TRUE(m.Key->empty() && m.Value->empty());
       }},
      // Attribute bits above the codec are dropped; a compressed null value is left as it is.
      {"extra attribute bits, null compressed value", Entry(1, 0x0b, 5, "k", std::nullopt),
       Entry(1, 0x03, 5, "k", std::nullopt),
       [](const Message& m) {
         // 0x0b is 8 + 3. The 3 selects LZ4; the 8 is dropped on decoding, so the entry is written
         // back with 0x03.
         EXPECT_EQ(m.Codec, CompressionCodec::kLZ4);
         EXPECT_FALSE(m.Value);
         EXPECT_FALSE(m.Set);
       }},
  };
  for (auto& c : cases) {
    auto set = DecodeSet(c.in);
    ASSERT_TRUE(set) << c.name << ": " << set.error().message();
    ASSERT_EQ(set->Messages.size(), 1u) << c.name;
    c.check(set->Messages[0].Msg);
    EXPECT_EQ(EncodeSet(*set), c.out) << c.name;
  }
}

TEST_F(MessageSetTest, ACutOffLastEntryEndsTheSet) {
  const Buffer first = Entry(1, 0, 1, "a", "first"), second = Entry(1, 0, 2, "b", "second");
  // This entry is 55 bytes long. The first 8 are the offset, the next 4 the size, then 4 of CRC; a
  // cut at 30 falls right behind the key's length of 16, with no key byte left.
  const Buffer third = Entry(1, 0, 3, "key of the third", "third");
  Wire whole;
  whole.Raw(first).Raw(second);
  struct Case {
    const char* name;
    size_t keep;  // bytes of the third entry left
  } cases[] = {
      {"inside the offset", 5},
      {"inside the size", 10},
      {"inside the CRC", 14},
      {"the key's length runs past the end", 30},
      {"inside the value", third.size() - 1},
  };
  for (auto& c : cases) {
    Wire w(whole);
    w.Raw(third.data(), c.keep);
    auto set = DecodeSet(w.bytes());
    ASSERT_TRUE(set) << c.name << ": " << set.error().message();
    EXPECT_TRUE(set->PartialTrailingMessage) << c.name;
    ASSERT_EQ(set->Messages.size(), 2u) << c.name;
    EXPECT_EQ(Text(set->Messages[1].Msg.Value), "second");

    // Written back with its whole entries only; an enclosing size shrinks with it.
    struct Sized : Encoder {
      MessageSet* set;
      Status Encode(PacketEncoder& pe) override {
        // Push opens a length field that Pop fills in once the set is written. The two whole
        // entries take 40 + 41 bytes, so the length must come out as 81, without the cut-off
        // bytes.
        pe.Push(NestedField::kLengthField);
        if (auto st = set->Encode(pe); !st) return st;
        return pe.Pop();
      }
    } sized;
    sized.set = &*set;
    auto out = Encode(&sized);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              Wire().I32(static_cast<int32_t>(whole.bytes().size())).Raw(whole.bytes()).bytes());
  }

  auto whole_set = DecodeSet(whole.bytes());
  ASSERT_TRUE(whole_set);
  EXPECT_FALSE(whole_set->PartialTrailingMessage);
}

TEST_F(MessageSetTest, DamageFailsTheWholeSet) {
  const Buffer good = Entry(1, 0, 1, "a", "first");
  Buffer flipped = Entry(1, 0, 2, "b", "second");
  // Turns the final "d" of the value into "e", so the lengths still hold and just the CRC can
  // tell.
  flipped.back() ^= 0x01;
  Buffer snappy_short = Entry(1, 2, 3, "k", "1234567");
  // The length 19 is given because the text holds a zero byte, where a plain C string would end.
  // The literal is split so that the digits after \0 are not read as part of an octal escape.
  Buffer marked_short = Entry(1, 2, 3, "k", std::string("\x82SNAPPY\0" "12345678901", 19));
  struct Case {
    const char* name;
    Buffer entry;
    // Empty for the gzip case, where the failure is checked but not its wording.
    std::string error;
  } cases[] = {
      {"a changed value byte", flipped, "kafka: error decoding packet: CRC didn't match"},
      {"a size one too large", Entry(1, 0, 2, "b", "second", 1),
       "kafka: error decoding packet: length field invalid"},
      {"a value length of -2", Wire().I64(0).I32(14).I32(0).I8(0).I8(0).I32(-1).I32(-2).bytes(),
       "kafka: error decoding packet: invalid byteslice length"},
      {"a 7-byte snappy value", snappy_short, "malformed xerial framing"},
      {"a 19-byte xerial value", marked_short, "malformed xerial framing"},
      {"a gzip value that is not gzip", Entry(1, 1, 3, "k", "not gzip at all"), ""},
  };
  for (auto& c : cases) {
    // The damaged entry stands between two good ones. Bytes follow it, so it can't pass for a
    // cut-off last entry, and a size one too large takes its extra byte from the next entry.
    auto set = DecodeSet(Wire().Raw(good).Raw(c.entry).Raw(good).bytes());
    ASSERT_FALSE(set) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(set.error().message(), c.error) << c.name;
    }
    EXPECT_NE(set.error(), ErrInsufficientData) << c.name;
  }
}

TEST_F(MessageSetTest, CompressedValuesAreCheckedAfterUnpacking) {
  // A damaged CRC over a damaged compressed value reports the decompressor's finding.
  Buffer entry = Entry(1, 3, 3, "k", "not an lz4 frame");
  // Byte 12 is the first of the CRC, behind 8 bytes of offset and 4 of size.
  entry[12] ^= 0xff;
  auto set = DecodeSet(entry);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), Error::Kind::kCompression);
}

TEST_F(MessageSetTest, UnsupportedCodec) {
  MessageSet set;
  set.Messages = {Plain(0, "k", "v")};
  set.Messages[0].Msg.Codec = static_cast<CompressionCodec>(4);
  auto out = Encode(&set);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "kafka: error encoding packet: unsupported compression codec (4)");
}

TEST_F(MessageSetTest, CompressionNestsFourDeep) {
  for (int depth : {4, 5}) {
    MessageSet set;
    set.Messages = {Plain(0, "k", "innermost")};
    // Wrap encodes the current set into kept bytes before the assignment replaces it. The codecs
    // take turns: gzip, snappy, LZ4, gzip, and snappy again for the fifth layer.
    for (int i = 0; i < depth; ++i) set = Wrap(set, kCodecs[i % 3]);
    auto got = DecodeSet(EncodeSet(set));
    if (depth == 4) {
      ASSERT_TRUE(got) << got.error().message();
      const MessageBlock* b = &got->Messages[0];
      // Each step goes one layer in, so four steps from the outer message reach the plain one.
      for (int i = 0; i < depth; ++i) b = &b->Messages()[0];
      EXPECT_EQ(Text(b->Msg.Value), "innermost");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "kafka: error decoding packet: compressed messages nested deeper than 4");
    }
  }
}

TEST_F(MessageSetTest, OneFrameUnpacksToTheRequestLimitAtMost) {
  // Two compressed messages of 60 MiB each: the second passes the frame's limit.
  MessageSet big;
  big.Messages = {Plain(0, "k", "")};
  // Zero bytes pack very small, so the frame itself stays short. Unpacked, one message is 62914560
  // bytes and fits; two make 125829120, above the limit of 104857600.
  big.Messages[0].Msg.Value = Keep(Buffer(60 << 20));
  MessageSet one = Wrap(big, CompressionCodec::kLZ4);
  Buffer packed_once = EncodeSet(one);
  auto single = DecodeSet(packed_once);
  ASSERT_TRUE(single) << single.error().message();

  auto twice = DecodeSet(Wire().Raw(packed_once).Raw(packed_once).bytes());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "kafka: error decoding packet: compressed values of one frame unpack to more than the "
            "104857600-byte limit");
}

TEST_F(MessageSetTest, DecodedRecordsKeepTheirBytesAlive) {
  MessageSet inner;
  inner.Messages = {Plain(0, "key", "value")};
  MessageSet outer = Wrap(inner, CompressionCodec::kGZIP);
  outer.Messages.push_back(Plain(1, "plain key", "plain value"));
  SharedBuffer frame = Share(EncodeSet(outer));
  // A weak pointer sees when the frame is freed without keeping it alive.
  std::weak_ptr<const Buffer> watch = frame;

  MessageSet set;
  ASSERT_TRUE(Decode(frame, set));
  frame.reset();
  EXPECT_FALSE(watch.expired());  // held by the set

  // A copy of one message keeps its unpacked bytes, whatever happens to the set.
  Message compressed = set.Messages[0].Msg;
  MessageSet copy = set;
  set = MessageSet{};
  EXPECT_EQ(Text(copy.Messages[1].Msg.Value), "plain value");
  EXPECT_EQ(Text(compressed.Set->Messages[0].Msg.Key), "key");
  copy = MessageSet{};
  // With the last set gone nothing owns the frame. The message copied out doesn't hold it, because
  // its inner set owns the unpacked bytes.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(Text(compressed.Set->Messages[0].Msg.Value), "value");
}

}  // namespace
}  // namespace tollgate::kafka::message_set_test
