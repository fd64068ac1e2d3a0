/*
 * Checks the four answer bodies against wire bytes built by hand, so that an error made alike in
 * Encode and Decode still shows. Most tests decode such bytes, compare fields, and encode the
 * record again to compare it with the input or with an expected answer. Others start from a record
 * built in code, add error entries or messages, and read the encoded result back. DecodeBody and
 * EncodeBody carry these round trips, and the version passed to the decode selects the layout
 * under test.
 */
#include "kafka/response_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kafka/test_util.h"

namespace tollgate::kafka {
namespace {

using testing::SetBytes;
using testing::Text;
using testing::Wire;

// This is 29 on the wire, which the expected bytes below spell out as I16(29).
constexpr KError kDenied = KError::kTopicAuthorizationFailed;

// Decodes into a fresh Body and gives either the record or the error. A failed decode loses what
// was read so far, so a test that inspects a partial record calls VersionedDecode itself.
template <class Body>
Result<Body> DecodeBody(const Buffer& bytes, int16_t version) {
  Body body;
  if (auto st = VersionedDecode(Share(bytes), body, version); !st) return Fail(st.error());
  return body;
}

// A failed encode is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The empty buffer returned then lets the test go on to its own comparison.
Buffer EncodeBody(ProtocolBody& body) {
  auto out = Encode(&body);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : Buffer{};
}

MillisTime Millis(int64_t ms) { return MillisTime(std::chrono::milliseconds(ms)); }

TEST(ProduceResponse, LayoutByVersion) {
  // Topic "a": partition 0 with a timestamp, partition 1 without (-1); topic "b" empty.
  auto bytes = [](int16_t version) {
    Wire w;
    w.I32(2).Str("a").I32(2);
    w.I32(0).I16(0).I64(100);
    if (version >= 2) w.I64(1700000000000);
    w.I32(1).I16(6).I64(-1);
    if (version >= 2) w.I64(-1);
    w.Str("b").I32(0);
    if (version >= 1) w.I32(250);
    return w.bytes();
  };
  // The same builder gives the input and the expected output. Byte equality holds because it lists
  // topics and partitions in ascending order, the order in which the tables are written.
  for (int16_t version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    auto r = DecodeBody<ProduceResponse>(bytes(version), version);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Version, version);
    EXPECT_EQ(r->version(), version);
    EXPECT_EQ(r->ThrottleTime, std::chrono::milliseconds(version >= 1 ? 250 : 0));
    ASSERT_TRUE(r->GetBlock("a", 0));
    EXPECT_EQ(r->GetBlock("a", 0)->Offset, 100);
    EXPECT_EQ(r->GetBlock("a", 0)->Timestamp,
              version >= 2 ? std::optional(Millis(1700000000000)) : std::nullopt);
    EXPECT_EQ(r->GetBlock("a", 1)->Err, KError{6});
    EXPECT_FALSE(r->GetBlock("a", 1)->Timestamp);
    // A topic without partitions keeps its place in the table, so it is written back with a count
    // of 0. GetBlock gives null both for it and for topic "c", which is not there at all.
    EXPECT_TRUE(r->Blocks.at("b").empty());
    EXPECT_FALSE(r->GetBlock("b", 0));
    EXPECT_FALSE(r->GetBlock("c", 0));
    EXPECT_EQ(EncodeBody(*r), bytes(version));
  }
}

TEST(FetchResponse, LayoutByVersion) {
  std::vector<std::string> keys;
  const std::vector<std::string> values{"first", "second"};
  // The set is turned into bytes at once, so the later PlainSet call may clear and refill keys
  // without disturbing it.
  const Buffer set = SetBytes(testing::PlainSet(values, 1, keys));
  // The set is a parameter so that whole, cut and shortened sets share one frame, each with a size
  // field matching its own bytes.
  auto bytes = [&](int16_t version, const Buffer& s) {
    Wire w;
    if (version >= 1) w.I32(250);
    w.I32(1).Str("t").I32(1).I32(0).I16(0).I64(42).I32(static_cast<int32_t>(s.size())).Raw(s);
    return w.bytes();
  };
  for (int16_t version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    auto r = DecodeBody<FetchResponse>(bytes(version, set), version);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->version(), version);
    EXPECT_EQ(r->ThrottleTime, std::chrono::milliseconds(version >= 1 ? 250 : 0));
    const FetchResponseBlock* b = r->GetBlock("t", 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->HighWaterMarkOffset, 42);
    ASSERT_EQ(b->MsgSet.Messages.size(), 2u);
    EXPECT_EQ(EncodeBody(*r), bytes(version, set));
  }

  // A set the broker cut off inside its last message: written back with the whole messages
  // and a size that counts only them.
  const std::vector<std::string> first{"first"};
  const Buffer first_only = SetBytes(testing::PlainSet(first, 1, keys));
  // The value is the last field of a message, so dropping 3 bytes leaves "sec" of "second" and
  // keeps the first message whole. Encoding must then give first_only, whose single message has
  // the same offset 0 and key "k0".
  const Buffer cut(set.begin(), set.end() - 3);
  auto r = DecodeBody<FetchResponse>(bytes(1, cut), 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->GetBlock("t", 0)->MsgSet.PartialTrailingMessage);
  EXPECT_EQ(EncodeBody(*r), bytes(1, first_only));
}

TEST(OffsetResponses, DecodeAndEncodeBack) {
  const Buffer commit = Wire().I32(1).Str("t").I32(2).I32(0).I16(0).I32(1).I16(27).bytes();
  for (int16_t version : {0, 1, 2}) {
    auto r = DecodeBody<OffsetCommitResponse>(commit, version);
    ASSERT_TRUE(r) << r.error().message();
    // The given version is not kept: the body reports 0 after decoding as 1 or 2 as well.
    EXPECT_EQ(r->version(), 0);
    EXPECT_EQ(r->Errors.at("t").at(1), KError{27});
    EXPECT_EQ(EncodeBody(*r), commit);
  }

  Wire fetch_wire;
  fetch_wire.I32(1).Str("t").I32(2);
  // Partition 0 has no committed offset (-1) and empty metadata, the shortest block this layout
  // allows.
  fetch_wire.I32(0).I64(-1).Str("").I16(0);
  fetch_wire.I32(1).I64(7).Str("m").I16(0);
  const Buffer fetch = fetch_wire.bytes();
  for (int16_t version : {0, 1}) {
    auto r = DecodeBody<OffsetFetchResponse>(fetch, version);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->GetBlock("t", 0)->Offset, -1);
    EXPECT_EQ(r->GetBlock("t", 1)->Metadata, "m");
    EXPECT_EQ(EncodeBody(*r), fetch);
  }

  // Version 2 adds an error code after the topics: the topics are read, then the bytes left
  // over fail the decode.
  OffsetFetchResponse v2;
  Buffer with_error = fetch;
  with_error.push_back(0);
  with_error.push_back(0);
  auto st = VersionedDecode(Share(with_error), v2, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kafka: error decoding packet: invalid length");
  ASSERT_TRUE(v2.GetBlock("t", 1));
  EXPECT_EQ(v2.GetBlock("t", 1)->Offset, 7);

  // An answer without topics; an error added to it makes the topic and the partition.
  auto empty = DecodeBody<OffsetCommitResponse>(Wire().I32(0).bytes(), 2);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Errors.empty());
  EXPECT_EQ(EncodeBody(*empty), Wire().I32(0).bytes());
  // Neither "t" nor partition 3 exists yet, so one call has to create both levels of the table.
  empty->AddError("t", 3, kDenied);
  EXPECT_EQ(EncodeBody(*empty), Wire().I32(1).Str("t").I32(1).I32(3).I16(29).bytes());
}

TEST(FetchResponse, AddErrorKeepsABlockOrMakesAnEmptyOne) {
  std::vector<std::string> keys;
  const std::vector<std::string> values{"kept"};
  const Buffer set = SetBytes(testing::PlainSet(values, 1, keys));
  const auto set_size = static_cast<int32_t>(set.size());
  Wire answer;
  answer.I32(0).I32(1).Str("t").I32(1);
  answer.I32(0).I16(0).I64(42).I32(set_size).Raw(set);
  auto r = DecodeBody<FetchResponse>(answer.bytes(), 1);
  ASSERT_TRUE(r) << r.error().message();
  // Partition 0 must change in its error alone, keeping high-water mark 42 and its set. Partition
  // 5 must appear with mark 0 and a set of size 0, as the last line of the expected bytes shows.
  r->AddError("t", 0, kDenied);  // present
  r->AddError("t", 5, kDenied);  // absent
  Wire want;
  want.I32(0).I32(1).Str("t").I32(2);
  want.I32(0).I16(29).I64(42).I32(set_size).Raw(set);
  want.I32(5).I16(29).I64(0).I32(0);
  EXPECT_EQ(EncodeBody(*r), want.bytes());
}

TEST(ProduceResponse, AddTopicPartitionReplacesTheBlock) {
  // Version 2 makes each block carry a timestamp, so the test can see the broker's value replaced
  // by -1. The final I32(0) is the throttle time.
  auto r = DecodeBody<ProduceResponse>(
      Wire().I32(1).Str("t").I32(1).I32(0).I16(0).I64(100).I64(1700000000000).I32(0).bytes(), 2);
  ASSERT_TRUE(r) << r.error().message();
  r->AddTopicPartition("t", 0, kDenied);
  r->AddTopicPartition("u", 1, kDenied);
  // Offset 0 and timestamp -1 in place of what the broker sent, and for the new topic.
  Wire want;
  want.I32(2);
  want.Str("t").I32(1).I32(0).I16(29).I64(0).I64(-1);
  want.Str("u").I32(1).I32(1).I16(29).I64(0).I64(-1);
  want.I32(0);
  EXPECT_EQ(EncodeBody(*r), want.bytes());
}

// The relay's completion of each answer: an error-29 entry for a removed topic beside what the
// broker sent, written and read back.
TEST(Responses, ErrorEntriesRoundTrip) {
  {
    ProduceResponse r;
    // The version is set by hand, since the default 0 would leave the timestamp and throttle time
    // out of the encoded bytes.
    r.Version = 2;
    r.Blocks["kept"][0] = {KError::kNoError, 7, Millis(1700000000000)};
    r.AddTopicPartition("denied", 0, kDenied);
    auto back = DecodeBody<ProduceResponse>(EncodeBody(r), 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetBlock("kept", 0)->Offset, 7);
    const ProduceResponseBlock* b = back->GetBlock("denied", 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Err, kDenied);
    EXPECT_EQ(b->Offset, 0);
    EXPECT_FALSE(b->Timestamp);
  }
  {
    FetchResponse r;
    r.Version = 2;
    // A nonzero value shows that the throttle time is really carried and not just left at its
    // default.
    r.ThrottleTime = std::chrono::milliseconds(5);
    r.Blocks["kept"][0].HighWaterMarkOffset = 9;
    r.AddError("denied", 1, kDenied);
    auto back = DecodeBody<FetchResponse>(EncodeBody(r), 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ThrottleTime, std::chrono::milliseconds(5));
    EXPECT_EQ(back->GetBlock("kept", 0)->HighWaterMarkOffset, 9);
    const FetchResponseBlock* b = back->GetBlock("denied", 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Err, kDenied);
    EXPECT_EQ(b->HighWaterMarkOffset, 0);
    EXPECT_TRUE(b->MsgSet.Messages.empty());
  }
  {
    OffsetCommitResponse r;
    r.Errors["kept"][0] = KError::kNoError;
    r.AddError("denied", 2, kDenied);
    auto back = DecodeBody<OffsetCommitResponse>(EncodeBody(r), 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Errors.at("kept").at(0), KError::kNoError);
    EXPECT_EQ(back->Errors.at("denied").at(2), kDenied);
  }
  {
    OffsetFetchResponse r;
    r.AddBlock("kept", 0, {12, "m", KError::kNoError});
    // Unlike AddError on the other bodies, AddBlock takes the whole block, so the caller supplies
    // the -1 offset that goes with the error.
    r.AddBlock("denied", 3, {-1, "", kDenied});
    auto back = DecodeBody<OffsetFetchResponse>(EncodeBody(r), 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetBlock("kept", 0)->Offset, 12);
    const OffsetFetchResponseBlock* b = back->GetBlock("denied", 3);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Offset, -1);
    EXPECT_EQ(b->Err, kDenied);
  }
}

// Gives the bytes of a string, or fails on request so that the error path of AddMessage can be
// reached.
class TextValue final : public ValueEncoder {
 public:
  explicit TextValue(std::string s, bool fail = false) : s_(std::move(s)), fail_(fail) {}
  Result<Buffer> Encode() const override {
    if (fail_) return Fail(PacketEncodingError("no bytes"));
    return Buffer(s_.begin(), s_.end());
  }
  size_t Length() const override { return s_.size(); }

 private:
  std::string s_;
  bool fail_;
};

TEST(FetchResponse, AddMessage) {
  FetchResponse r;
  const TextValue key("k"), value("value"), broken("x", true);
  ASSERT_TRUE(r.AddMessage("t", 0, &key, &value, 10));
  ASSERT_TRUE(r.AddMessage("t", 0, nullptr, &value, 11));
  ASSERT_TRUE(r.AddMessage("t", 0, &key, nullptr, 12));
  // The key encodes well and only the value fails. The count of 3 checked below shows that no
  // entry with offset 13 was left behind.
  auto st = r.AddMessage("t", 0, &key, &broken, 13);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kafka: error encoding packet: no bytes");

  // The keys and values view buffers held in storage, so encoding from the moved record checks
  // that those views survive the move.
  FetchResponse moved = std::move(r);
  auto back = DecodeBody<FetchResponse>(EncodeBody(moved), 0);
  ASSERT_TRUE(back) << back.error().message();
  const auto& messages = back->GetBlock("t", 0)->MsgSet.Messages;
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Offset, 10);
  EXPECT_EQ(messages[0].Msg.Version, 0);
  EXPECT_EQ(Text(messages[0].Msg.Key), "k");
  EXPECT_EQ(Text(messages[0].Msg.Value), "value");
  // A missing encoder must come back as null, not as an empty key or value.
  EXPECT_FALSE(messages[1].Msg.Key);
  EXPECT_FALSE(messages[2].Msg.Value);
}

}  // namespace
}  // namespace tollgate::kafka
