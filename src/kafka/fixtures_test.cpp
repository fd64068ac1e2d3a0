// Frames recorded from real clients (tests/peers/kafka/record_fixtures.py): kcat told the broker
// is 0.9.0, and python3-kafka at API version (0, 10), each as a producer (once per codec) and as
// a group consumer.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kafka/message_set.h"
#include "kafka/request.h"
#include "kafka/request_bodies.h"
#include "kafka/test_util.h"

namespace tollgate::kafka::fixtures_test {
namespace {

using testing::Text;

// Binary mode and the stream-buffer iterator keep the bytes exactly as recorded, whitespace and
// line ends included. The result still has the frame's 4-byte size prefix.
Buffer ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KAFKA_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Buffer(std::istreambuf_iterator<char>(in), {});
}

// One record as the client was given it. An absent key or value stands for null on the wire, which
// is different from an empty string.
struct Sent {
  std::optional<std::string> key, value;
  int64_t timestamp;  // magic 1 only
};

// One 44-byte sentence repeated eight times, 352 bytes in all, which gives the codecs repetition
// to work on. The tables below copy from it while they are being built, so it must stay above
// them: objects at namespace scope in one file are initialized in the order they are defined.
const std::string kLong = [] {
  std::string s;
  for (int i = 0; i < 8; ++i) s += "the quick brown fox jumps over the lazy dog ";
  return s;
}();
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(c));
  return s;
}

// These frames carry magic 0, which has no timestamp, so the zeros here are not compared with
// anything.
const std::vector<Sent> kKcat = {
    {"k1", "hello", 0},
    {"k2", kLong, 0},
    {std::nullopt, "no key on this line", 0},
    {"k4", Upper(kLong), 0},
};
// The timestamps rise by one from record to record, so a record that came back with its
// neighbour's timestamp would be noticed. The fourth record has a key but a null value.
const std::vector<Sent> kPython = {
    {"k1", "hello", 1700000000000},          {"k2", kLong, 1700000000001},
    {std::nullopt, "no key", 1700000000002}, {"k4", std::nullopt, 1700000000003},
    {"k5", Upper(kLong), 1700000000004},
};

// The quotes keep three cases apart in a comparison: a null, an empty value, and a value whose
// text is the word null.
std::string Show(const Bytes& b) { return b ? "\"" + Text(b) + "\"" : "null"; }
std::string Show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "null"; }

// The records a set carries, unpacked: what a consumer would see.
std::vector<const MessageBlock*> Records(const MessageSet& set) {
  // Holds pointers to the entries and not copies, so the set must stay alive and unchanged for as
  // long as the list is used.
  std::vector<const MessageBlock*> out;
  for (const MessageBlock& b : set.Messages) {
    // An uncompressed entry contributes one record and a compressed wrapper contributes those
    // packed inside it, so both kinds of set flatten into the same sort of list.
    for (const MessageBlock& e : b.Messages()) out.push_back(&e);
  }
  return out;
}

void ExpectSameRecords(const MessageSet& a, const MessageSet& b) {
  auto ra = Records(a), rb = Records(b);
  // Keeps the loop from indexing past the shorter list. A fatal failure here returns from this
  // helper alone, and the test that called it carries on.
  ASSERT_EQ(ra.size(), rb.size());
  for (size_t i = 0; i < ra.size(); ++i) {
    EXPECT_EQ(ra[i]->Offset, rb[i]->Offset);
    EXPECT_EQ(Show(ra[i]->Msg.Key), Show(rb[i]->Msg.Key));
    EXPECT_EQ(Show(ra[i]->Msg.Value), Show(rb[i]->Msg.Value));
    EXPECT_EQ(ra[i]->Msg.Timestamp, rb[i]->Msg.Timestamp);
    EXPECT_EQ(ra[i]->Msg.Version, rb[i]->Msg.Version);
  }
}

// A recorded frame as the relay hands it to the decoder: without its size prefix.
SharedBuffer Unsized(const Buffer& frame) { return Share(Buffer(frame.begin() + 4, frame.end())); }

// Turns the out-parameter form of Decode into a Result. On failure the partly filled request is
// dropped, so a test that wants to see what was read before the error has to call Decode itself.
Result<Request> DecodeRequest(const SharedBuffer& frame) {
  Request r;
  if (auto st = Decode(frame, r); !st) return Fail(st.error());
  return r;
}

// Returns a reference into the request, which must therefore outlive it. The cast throws for a
// body of another type, and the lookup throws if the topic is absent.
const MessageSet& OnlySet(const Request& r) {
  const auto& produce = dynamic_cast<const ProduceRequest&>(*r.body);
  return produce.msgSets.at("fixture").decoded->at(0);
}

// Each frame goes through the codec and back: decode, compare with what the client sent, encode,
// decode again, and compare the two decoded forms. The table pairs each frame with its expected
// request version, message magic, codec and list of records.
TEST(Fixtures, ProduceFramesDecodeAndEncodeBack) {
  struct Case {
    std::string file;
    int16_t version;
    int8_t magic;
    CompressionCodec codec;
    const std::vector<Sent>* sent;
  } cases[] = {
      {"kcat-produce-v1-none.bin", 1, 0, CompressionCodec::kNone, &kKcat},
      {"kcat-produce-v1-gzip.bin", 1, 0, CompressionCodec::kGZIP, &kKcat},
      {"kcat-produce-v1-snappy.bin", 1, 0, CompressionCodec::kSnappy, &kKcat},
      {"kcat-produce-v1-lz4.bin", 1, 0, CompressionCodec::kLZ4, &kKcat},
      {"python-kafka-produce-v2-none.bin", 2, 1, CompressionCodec::kNone, &kPython},
      {"python-kafka-produce-v2-gzip.bin", 2, 1, CompressionCodec::kGZIP, &kPython},
      {"python-kafka-produce-v2-snappy.bin", 2, 1, CompressionCodec::kSnappy, &kPython},
      {"python-kafka-produce-v2-lz4.bin", 2, 1, CompressionCodec::kLZ4, &kPython},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Kept whole, size prefix included, because the encoded result is compared with it further
    // down; the decoder gets a copy without the prefix.
    const Buffer frame = ReadFixture(c.file);
    auto produce = DecodeRequest(Unsized(frame));
    ASSERT_TRUE(produce) << produce.error().message();
    EXPECT_EQ(produce->body->key(), api::kProduce);
    EXPECT_EQ(produce->body->version(), c.version);
    const auto& body = dynamic_cast<const ProduceRequest&>(*produce->body);
    EXPECT_EQ(body.RequiredAcks, RequiredAcks::kNoResponse);
    ASSERT_EQ(body.msgSets.size(), 1u);
    ASSERT_EQ(body.msgSets.at("fixture").decoded->size(), 1u);
    const MessageSet& set = OnlySet(*produce);
    EXPECT_FALSE(set.PartialTrailingMessage);

    // Uncompressed: one entry per record; compressed: one wrapper holding them all.
    ASSERT_EQ(set.Messages.size(), c.codec == CompressionCodec::kNone ? c.sent->size() : 1u);
    for (const MessageBlock& b : set.Messages) {
      // Checked on the outer entries, where the codec is marked. The records inside a wrapper must
      // report no compression of their own, as the loop below expects.
      EXPECT_EQ(b.Msg.Codec, c.codec);
      EXPECT_EQ(b.Msg.Version, c.magic);
    }
    auto records = Records(set);
    ASSERT_EQ(records.size(), c.sent->size());
    for (size_t i = 0; i < records.size(); ++i) {
      const Message& m = records[i]->Msg;
      const Sent& s = (*c.sent)[i];
      EXPECT_EQ(Show(m.Key), Show(s.key)) << i;
      EXPECT_EQ(Show(m.Value), Show(s.value)) << i;
      EXPECT_EQ(m.Codec, CompressionCodec::kNone) << i;
      // Magic 0 has no timestamp field to compare.
      if (c.magic > 0) {
        EXPECT_EQ(m.Timestamp.time_since_epoch().count(), s.timestamp) << i;
      }
    }

    // Encoded again: the same records, packed afresh, under new CRCs that check out.
    auto again = Encode(&*produce);
    ASSERT_TRUE(again) << again.error().message();
    // Byte equality is asked of uncompressed frames alone. Compressing the same records again may
    // give different bytes, so compressed frames are judged by what they decode to.
    if (c.codec == CompressionCodec::kNone) {
      EXPECT_EQ(*again, frame);
    }
    // Encode puts the size prefix in front, as the equality with the whole frame shows, so it has
    // to come off again before decoding.
    auto reread = DecodeRequest(Unsized(*again));
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(reread->correlationID, produce->correlationID);
    EXPECT_EQ(reread->clientID, produce->clientID);
    ExpectSameRecords(OnlySet(*reread), set);
    ASSERT_EQ(OnlySet(*reread).Messages.size(), set.Messages.size());
    // The record comparison looks through a wrapper to its contents, so the outer entries need
    // this check of their own: a set sent with gzip must come back as gzip, not merely with the
    // same records.
    for (size_t i = 0; i < set.Messages.size(); ++i) {
      EXPECT_EQ(OnlySet(*reread).Messages[i].Msg.Codec, set.Messages[i].Msg.Codec);
      EXPECT_EQ(Text(OnlySet(*reread).Messages[i].Msg.Value), Text(set.Messages[i].Msg.Value));
    }
  }
}

// A body of another type makes the reference cast throw std::bad_cast, so a wrong type cannot go
// on to be read as if it were the expected one.
template <class Body>
const Body& As(const Request& r) {
  return dynamic_cast<const Body&>(*r.body);
}

// The other requests of a producer and a group consumer. Each encodes back to its own bytes,
// but for what the codec does not write again: the version of a body that reports 0, and a
// JoinGroup request, which holds its protocols twice.
enum class Again { kSame, kAsVersion0, kRefused };
// The version is the one in the recorded header, not necessarily the one the decoded body reports.
// A null check means that the case covers the key, the version bytes and the encoding, but looks
// at no field of the body.
struct ConsumerCase {
  std::string file;
  int16_t key, version;
  Again again;
  std::function<void(const Request&)> check;
};

std::vector<ConsumerCase> ConsumerCases() {
  using enum Again;
  return {
      {"kcat-metadata-v0.bin", api::kMetadata, 0, kSame,
       [](const Request& r) {
         EXPECT_EQ(As<MetadataRequest>(r).Topics, std::vector<std::string>{"fixture"});
       }},
      {"python-kafka-metadata-v1.bin", api::kMetadata, 1, kAsVersion0,
       [](const Request& r) {
         // With a topic actually named, the version 1 list reads just as version 0 does. The null
         // list, where the two part ways, has a test of its own at the end.
         EXPECT_EQ(As<MetadataRequest>(r).Topics, std::vector<std::string>{"fixture"});
       }},
      {"kcat-find-coordinator-v0.bin", api::kFindCoordinator, 0, kSame,
       [](const Request& r) {
         EXPECT_EQ(As<ConsumerMetadataRequest>(r).ConsumerGroup, "kcat-fixture-group");
       }},
      {"python-kafka-find-coordinator-v0.bin", api::kFindCoordinator, 0, kSame, nullptr},
      {"kcat-join-group-v0.bin", api::kJoinGroup, 0, kRefused,
       [](const Request& r) {
         const auto& join = As<JoinGroupRequest>(r);
         EXPECT_EQ(join.GroupId, "kcat-fixture-group");
         EXPECT_EQ(join.SessionTimeout, 45000);
         EXPECT_EQ(join.MemberId, "");
         EXPECT_EQ(join.ProtocolType, "consumer");
         // Guards the two indexed reads below. If it fails it leaves this lambda alone, and the
         // calling test still goes on to its encoding check.
         ASSERT_EQ(join.OrderedGroupProtocols.size(), 2u);
         // The list keeps the order in which the client sent its protocols, so the positions
         // matter here; the other container is looked up by name.
         EXPECT_EQ(join.OrderedGroupProtocols[0].Name, "range");
         EXPECT_EQ(join.OrderedGroupProtocols[1].Name, "roundrobin");
         EXPECT_EQ(join.GroupProtocols.size(), 2u);
         // What the consumer put inside is version 1 of the member metadata, which adds the
         // partitions it owns after the user data: read as far as the record goes.
         ConsumerGroupMemberMetadata meta;
         const Bytes& bytes = join.OrderedGroupProtocols[0].Metadata;
         auto st = Decode(Share(Buffer(bytes->begin(), bytes->end())), meta);
         // The leftover bytes make the decode fail, but the fields read before them stay filled
         // in, which is why the version and topics can still be checked after the error.
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().message(), "kafka: error decoding packet: invalid length");
         EXPECT_EQ(meta.Version, 1);
         EXPECT_EQ(meta.Topics, std::vector<std::string>{"fixture"});
       }},
      {"python-kafka-join-group-v0.bin", api::kJoinGroup, 0, kRefused,
       [](const Request& r) {
         const auto& join = As<JoinGroupRequest>(r);
         EXPECT_EQ(join.SessionTimeout, 30000);
         ConsumerGroupMemberMetadata meta;
         const Bytes& bytes = join.GroupProtocols.at("roundrobin");
         ASSERT_TRUE(Decode(Share(Buffer(bytes->begin(), bytes->end())), meta));
         EXPECT_EQ(meta.Version, 0);
         EXPECT_EQ(meta.Topics, std::vector<std::string>{"fixture"});
         // Present but empty: the client sent a length of 0 and not the null length -1, and the
         // decoder has to keep the two apart.
         EXPECT_TRUE(meta.UserData && meta.UserData->empty());
       }},
      {"kcat-sync-group-v0.bin", api::kSyncGroup, 0, kSame,
       [](const Request& r) {
         const auto& sync = As<SyncGroupRequest>(r);
         EXPECT_EQ(sync.GenerationId, 1);
         EXPECT_EQ(sync.MemberId, "member-1");
         ConsumerGroupMemberAssignment assignment;
         const Bytes& bytes = sync.GroupAssignments.at("member-1");
         // The assignment is a separate record inside the request's byte array, so it is copied
         // out into a buffer of its own and decoded from the start.
         ASSERT_TRUE(Decode(Share(Buffer(bytes->begin(), bytes->end())), assignment));
         EXPECT_EQ(assignment.Topics.at("fixture"), std::vector<int32_t>{0});
       }},
      {"python-kafka-sync-group-v0.bin", api::kSyncGroup, 0, kSame, nullptr},
      {"kcat-heartbeat-v0.bin", api::kHeartbeat, 0, kSame,
       [](const Request& r) {
         EXPECT_EQ(As<HeartbeatRequest>(r).GroupId, "kcat-fixture-group");
         EXPECT_EQ(As<HeartbeatRequest>(r).GenerationId, 1);
         EXPECT_EQ(As<HeartbeatRequest>(r).MemberId, "member-1");
       }},
      {"kcat-offset-fetch-v1.bin", api::kOffsetFetch, 1, kSame,
       [](const Request& r) {
         const auto& fetch = As<OffsetFetchRequest>(r);
         EXPECT_EQ(fetch.ConsumerGroup, "kcat-fixture-group");
         EXPECT_EQ(*fetch.partitions.at("fixture").decoded, std::vector<int32_t>{0});
       }},
      {"python-kafka-offset-fetch-v1.bin", api::kOffsetFetch, 1, kSame, nullptr},
      {"kcat-list-offsets-v0.bin", api::kListOffsets, 0, kSame,
       [](const Request& r) {
         const OffsetRequestBlock& b = As<OffsetRequest>(r).blocks.at("fixture").decoded->at(0);
         EXPECT_EQ(b.time, -2);
         EXPECT_EQ(b.maxOffsets, 1);
       }},
      {"python-kafka-list-offsets-v0.bin", api::kListOffsets, 0, kSame, nullptr},
      {"kcat-fetch-v1.bin", api::kFetch, 1, kSame,
       [](const Request& r) {
         const auto& fetch = As<FetchRequest>(r);
         EXPECT_EQ(fetch.MaxWaitTime, 500);
         EXPECT_EQ(fetch.MinBytes, 1);
         EXPECT_EQ(fetch.blocks.at("fixture").decoded->at(0).fetchOffset, 0);
         EXPECT_EQ(fetch.blocks.at("fixture").decoded->at(0).maxBytes, 1048576);
       }},
      {"python-kafka-fetch-v2.bin", api::kFetch, 2, kSame, nullptr},
      {"kcat-offset-commit-v2.bin", api::kOffsetCommit, 2, kSame,
       [](const Request& r) {
         const auto& commit = As<OffsetCommitRequest>(r);
         EXPECT_EQ(commit.ConsumerGroupGeneration, 1);
         EXPECT_EQ(commit.ConsumerID, "member-1");
         EXPECT_EQ(commit.RetentionTime, -1);
         EXPECT_EQ(commit.blocks.at("fixture").decoded->at(0).offset, 3);
       }},
      {"python-kafka-offset-commit-v2.bin", api::kOffsetCommit, 2, kSame, nullptr},
      {"kcat-leave-group-v0.bin", api::kLeaveGroup, 0, kSame,
       [](const Request& r) { EXPECT_EQ(As<LeaveGroupRequest>(r).MemberId, "member-1"); }},
      {"python-kafka-leave-group-v0.bin", api::kLeaveGroup, 0, kSame, nullptr},
  };
}

TEST(Fixtures, ConsumerFramesDecodeAndEncodeBack) {
  for (const ConsumerCase& c : ConsumerCases()) {
    SCOPED_TRACE(c.file);
    // Kept with its size prefix, both for reading the version at a fixed position and for
    // comparing with the encoded result.
    const Buffer frame = ReadFixture(c.file);
    auto r = DecodeRequest(Unsized(frame));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body->key(), c.key);
    // In the sized frame, bytes 0 to 3 are the size, 4 and 5 the API key, and 6 and 7 the version
    // with its high byte first, so version 2 must appear as 00 02. It is read from the raw frame
    // because some bodies report 0 whatever the frame said.
    EXPECT_EQ(Buffer(frame.begin() + 6, frame.begin() + 8),
              (Buffer{static_cast<uint8_t>(c.version >> 8), static_cast<uint8_t>(c.version)}));
    if (c.check) c.check(*r);
    auto again = Encode(&*r);
    switch (c.again) {
      case Again::kSame:
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(*again, frame);
        break;
      case Again::kAsVersion0: {
        ASSERT_TRUE(again) << again.error().message();
        Buffer want = frame;
        // Clears the two version bytes and nothing else, so the size prefix and the whole body
        // must still match the recording.
        want[6] = want[7] = 0;
        EXPECT_EQ(*again, want);
        break;
      }
      case Again::kRefused:
        ASSERT_FALSE(again);
        // The refusal carries the decoding kind even though it comes out of an encode.
        EXPECT_EQ(again.error().kind(), Error::Kind::kPacketDecoding);
        break;
    }
  }
}

TEST(Fixtures, AllTopicsMetadataIsAShortRead) {
  // Version 1 asks for all topics with a null list, which the version-0 layout cannot read.
  Request r;
  // Calls Decode directly, since DecodeRequest would throw away the partly read request that is
  // inspected below.
  auto st = Decode(Unsized(ReadFixture("python-kafka-metadata-v1-all-topics.bin")), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrInsufficientData);
  EXPECT_EQ(r.clientID, "python-kafka-fixture");
  // The client ID and the body object are in place before the topic list fails, so even after the
  // short read a caller can tell who sent the request and which API it was for.
  ASSERT_TRUE(r.body);
  EXPECT_EQ(r.body->key(), api::kMetadata);
}

}  // namespace
}  // namespace tollgate::kafka::fixtures_test
