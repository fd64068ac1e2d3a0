/*
 * Builds Kafka request frames by hand, decodes them, and checks the decoded fields, the bytes
 * written back and the errors. A frame starts at the API key, without a length prefix, and goes
 * through DecodeRequest or DecodeForRelay into a Request whose body is then read as its concrete
 * type. The full decode builds tables in key order, so tables out of order or with repeated keys
 * come back in other bytes; the relay decode keeps topics as received and gives back the frame
 * itself. The tests share nothing but the constant message sets of sets(), so they can run in any
 * order.
 */
#include "kafka/request_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kafka/compression.h"
#include "kafka/test_util.h"

namespace tollgate::kafka {
namespace {

using testing::CompressedEntry;
using testing::EncodeUnsized;
using testing::RequestFrame;
using testing::SetBytes;
using testing::Text;
using testing::View;
using testing::Wire;

// Sets of plain messages (magic 0 and 1) for Produce bodies, and a set's size and bytes as a
// body carries them.
struct Sets {
  // Members are initialized in declaration order, so the keys and values must stay above the two
  // buffers whose initializers read them.
  std::vector<std::string> keys, values{"one", "two"};
  Buffer magic0 = SetBytes(testing::PlainSet(values, 0, keys));
  Buffer magic1 = SetBytes(testing::PlainSet(values, 1, keys));
};
// Built at the first call and kept to the end of the program, so references into it may be held by
// any test. It is const because a change made by one test would show in the others.
const Sets& sets() {
  static const Sets s;
  return s;
}
// Writes the int32 size and then the bytes, and returns the same writer so that calls can be
// chained. When the writer is a temporary, as in `Sized(Wire().I16(1)..., set).bytes()`, the bytes
// have to be taken within that same expression.
Wire& Sized(Wire& w, const Buffer& set) { return w.I32(static_cast<int32_t>(set.size())).Raw(set); }

// On failure the half-filled request is lost and the error alone comes back; a test that looks at
// what a failed decode leaves behind has to call Decode itself.
Result<Request> DecodeRequest(const SharedBuffer& frame) {
  Request r;
  if (auto st = Decode(frame, r); !st) return Fail(st.error());
  return r;
}

// The cast is to a reference, so a body of another type throws std::bad_cast and fails the test
// instead of giving a null. The request must hold a body, since the pointer is dereferenced
// unchecked.
template <class Body>
Body& BodyOf(Request& r) {
  return dynamic_cast<Body&>(*r.body);
}

// Bodies of every key in the layouts of the versions they cover, with their tables in key
// order: decoded and encoded again, each gives back its frame byte for byte.
TEST(RequestBodies, HandBuiltFramesRoundTrip) {
  const Buffer& m0 = sets().magic0;
  const Buffer& m1 = sets().magic1;
  // Topic "a" has partitions 0 and 1 and topic "b" has partition 3, each with the same set.
  // Everything is already in ascending key order, which the byte-for-byte comparison needs,
  // because the full decode writes its tables back sorted.
  auto produce = [&](const Buffer& set) {
    Wire w;
    w.I16(1).I32(1500).I32(2);
    w.Str("a").I32(2).I32(0);
    Sized(w, set).I32(1);
    Sized(w, set);
    w.Str("b").I32(1).I32(3);
    return Sized(w, set).bytes();
  };
  // clang-format off
  auto fetch = Wire()
                   .I32(-1).I32(100).I32(1)
                   .I32(2).Str("a").I32(2).I32(0).I64(5).I32(1 << 20).I32(1).I64(6).I32(1 << 20)
                   .Str("b").I32(1).I32(4).I64(-1).I32(4096)
                   .bytes();
  // clang-format on
  auto commit_partitions = [](Wire& w, bool timestamp) -> Wire& {
    // Writes topic "a" with partition 0 at offset 100 with metadata "meta", and partition 1 at
    // offset 101 with empty metadata. The timestamp, where the version has one, sits between the
    // offset and the metadata.
    w.I32(1).Str("a").I32(2);
    for (int p = 0; p < 2; ++p) {
      w.I32(p).I64(100 + p);
      if (timestamp) w.I64(1700000000000 + p);
      w.Str(p == 0 ? "meta" : "");
    }
    return w;
  };
  // The three layouts differ in what stands between the group and the topics: nothing in version
  // 0, generation and member in version 1, and a retention time as well in version 2. Version 1
  // alone has the timestamps per partition.
  Wire commit0, commit1, commit2;
  commit0.Str("group");
  commit_partitions(commit0, false);
  commit1.Str("group").I32(7).Str("member-1");
  commit_partitions(commit1, true);
  commit2.Str("group").I32(7).Str("member-1").I64(86400000);
  commit_partitions(commit2, false);
  const Buffer offset_fetch =
      Wire().Str("group").I32(2).Str("a").I32(3).I32(2).I32(0).I32(1).Str("b").I32(0).bytes();

  struct Case {
    const char* name;
    int16_t key, version;
    Buffer body;
    // Differs from the version sent in one row: ListGroups v1 reads back as 0.
    int16_t reported;  // what version() gives
  } cases[] = {
      {"Produce v0", api::kProduce, 0, produce(m0), 0},
      {"Produce v1", api::kProduce, 1, produce(m0), 1},
      {"Produce v2", api::kProduce, 2, produce(m1), 2},
      {"Produce v2 without topics", api::kProduce, 2, Wire().I16(-1).I32(0).I32(0).bytes(), 2},
      {"Fetch v0", api::kFetch, 0, fetch, 0},
      {"Fetch v1", api::kFetch, 1, fetch, 1},
      {"Fetch v2", api::kFetch, 2, fetch, 2},
      {"ListOffsets v0", api::kListOffsets, 0,
       Wire().I32(-1).I32(1).Str("a").I32(2).I32(0).I64(-1).I32(1).I32(1).I64(-2).I32(5).bytes(),
       0},
      {"ListOffsets v1", api::kListOffsets, 1,
       Wire().I32(-1).I32(1).Str("a").I32(2).I32(0).I64(-1).I32(1).I64(-2).bytes(), 1},
      {"Metadata v0", api::kMetadata, 0, Wire().I32(2).Str("a").Str("b").bytes(), 0},
      {"Metadata v0, no topics", api::kMetadata, 0, Wire().I32(0).bytes(), 0},
      {"OffsetCommit v0", api::kOffsetCommit, 0, commit0.bytes(), 0},
      {"OffsetCommit v1", api::kOffsetCommit, 1, commit1.bytes(), 1},
      {"OffsetCommit v2", api::kOffsetCommit, 2, commit2.bytes(), 2},
      {"OffsetFetch v0", api::kOffsetFetch, 0, offset_fetch, 0},
      {"OffsetFetch v1", api::kOffsetFetch, 1, offset_fetch, 1},
      {"FindCoordinator v0", api::kFindCoordinator, 0, Wire().Str("group").bytes(), 0},
      {"Heartbeat v0", api::kHeartbeat, 0, Wire().Str("group").I32(3).Str("member").bytes(), 0},
      {"LeaveGroup v0", api::kLeaveGroup, 0, Wire().Str("group").Str("member").bytes(), 0},
      {"SyncGroup v0", api::kSyncGroup, 0,
       Wire().Str("group").I32(3).Str("m1").I32(2).Str("m1").Blob("x").Str("m2").I32(-1).bytes(),
       0},
      {"SyncGroup v0 as a follower", api::kSyncGroup, 0,
       Wire().Str("group").I32(3).Str("m2").I32(0).bytes(), 0},
      {"DescribeGroups v0", api::kDescribeGroups, 0, Wire().I32(2).Str("g1").Str("g2").bytes(), 0},
      {"ListGroups v0", api::kListGroups, 0, {}, 0},
      {"ListGroups v1", api::kListGroups, 1, {}, 0},
      {"SaslHandshake v0", api::kSaslHandshake, 0, Wire().Str("PLAIN").bytes(), 0},
      {"ApiVersions v0", api::kApiVersions, 0, {}, 0},
      {"ApiVersions v1", api::kApiVersions, 1, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedBuffer frame = RequestFrame(c.key, c.version, c.body);
    auto r = DecodeRequest(frame);
    // An assertion, not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body->key(), c.key);
    EXPECT_EQ(r->body->version(), c.reported);
    auto again = EncodeUnsized(*r);
    ASSERT_TRUE(again) << again.error().message();
    // The frame begins with the int16 key and the int16 version, so the other branch skips four
    // bytes to leave the version out of the comparison. For ListGroups v1 that still compares the
    // correlation ID, the client ID and the empty body.
    if (c.reported == c.version) {
      EXPECT_EQ(*again, *frame);
    } else {
      // The header names the version the body reports; the body itself is unchanged.
      EXPECT_EQ(Buffer(again->begin() + 4, again->end()), Buffer(frame->begin() + 4, frame->end()));
    }
  }
}

TEST(RequestBodies, DecodedFieldsByVersion) {
  // OffsetCommit: generation and member from version 1, retention from version 2, a
  // timestamp per partition in version 1 only; version 3 reads as version 2.
  // clang-format off
  struct CommitCase {
    int16_t version;
    Buffer body;
    int32_t generation;
    std::string member;
    int64_t retention, timestamp;
  } commits[] = {
      {0, Wire().Str("g").I32(1).Str("t").I32(1).I32(0).I64(10).Str("m").bytes(), 0, "", 0, 0},
      {1,
       Wire().Str("g").I32(4).Str("mem").I32(1).Str("t").I32(1).I32(0).I64(10).I64(99).Str("m")
           .bytes(),
       4, "mem", 0, 99},
      {2,
       Wire().Str("g").I32(4).Str("mem").I64(5000).I32(1).Str("t").I32(1).I32(0).I64(10).Str("m")
           .bytes(),
       4, "mem", 5000, 0},
      {3,
       Wire().Str("g").I32(4).Str("mem").I64(5000).I32(1).Str("t").I32(1).I32(0).I64(10).Str("m")
           .bytes(),
       4, "mem", 5000, 0},
  };
  // clang-format on
  for (const CommitCase& c : commits) {
    // The four rows run through the same checks, so the trace is what tells which version failed.
    SCOPED_TRACE(c.version);
    auto r = DecodeRequest(RequestFrame(api::kOffsetCommit, c.version, c.body));
    ASSERT_TRUE(r) << r.error().message();
    auto& body = BodyOf<OffsetCommitRequest>(*r);
    // The version sent is kept even where the layout is borrowed: the version 3 row is read like
    // version 2 but still reports 3.
    EXPECT_EQ(body.Version, c.version);
    EXPECT_EQ(body.ConsumerGroup, "g");
    EXPECT_EQ(body.ConsumerGroupGeneration, c.generation);
    EXPECT_EQ(body.ConsumerID, c.member);
    EXPECT_EQ(body.RetentionTime, c.retention);
    // Lookups go through at(), which throws for a missing topic or partition, where operator[] on
    // a map would quietly add an empty entry and let the test go on with zeros.
    const OffsetCommitRequestBlock& b = body.blocks.at("t").decoded->at(0);
    EXPECT_EQ(b.offset, 10);
    EXPECT_EQ(b.timestamp, c.timestamp);
    EXPECT_EQ(b.metadata, "m");
  }

  // ListOffsets: the max number of offsets in version 0 only; later versions read as 1.
  for (int16_t version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    Wire w;
    w.I32(3).I32(1).Str("t").I32(1).I32(0).I64(-2);
    // The count is the last field of a partition. Writing it for version 1 or 2 would leave four
    // bytes that their layout has no place for.
    if (version == 0) w.I32(8);
    auto r = DecodeRequest(RequestFrame(api::kListOffsets, version, w.bytes()));
    ASSERT_TRUE(r) << r.error().message();
    auto& body = BodyOf<OffsetRequest>(*r);
    EXPECT_EQ(body.Version, version);
    EXPECT_EQ(body.blocks.at("t").decoded->at(0).time, -2);
    // The field stays at 0 when the version does not carry it, so a reader has to look at the
    // version before using it.
    EXPECT_EQ(body.blocks.at("t").decoded->at(0).maxOffsets, version == 0 ? 8 : 0);
  }
}

// A replica ID other than -1 does not survive a round trip: both requests arrive with 5 and are
// written with -1. That is why the other tests that compare whole Fetch or ListOffsets frames send
// -1 from the start.
TEST(RequestBodies, EncodingWritesTheReplicaIdAsMinusOne) {
  // clang-format off
  struct Case {
    int16_t key, version;
    Buffer body;
  } cases[] = {
      {api::kFetch, 1, Wire().I32(5).I32(100).I32(1).I32(1).Str("t").I32(1).I32(0).I64(0).I32(9)
                           .bytes()},
      {api::kListOffsets, 1, Wire().I32(5).I32(1).Str("t").I32(1).I32(0).I64(-1).bytes()},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto r = DecodeRequest(RequestFrame(c.key, c.version, c.body));
    ASSERT_TRUE(r) << r.error().message();
    auto again = EncodeUnsized(*r);
    ASSERT_TRUE(again);
    Buffer want = c.body;
    // The replica ID is the first int32 of both bodies, and -1 in two's complement is four bytes
    // of 0xff.
    want[0] = want[1] = want[2] = want[3] = 0xff;
    // Compares the tail of the output, as long as the body, so the header in front of it plays no
    // part.
    EXPECT_EQ(Buffer(again->end() - static_cast<long>(want.size()), again->end()), want) << c.key;
  }
}

// Versions past those covered are read with an older layout, and the shift shows up as a short
// read. Produce v3 read as version 2 takes the null ID for the acks (-1), then 00 01 00 00 for the
// timeout (65536), then 05 dc 00 00 for the topic count, 98304000, far more topics than the frame
// can hold. In Fetch v3 the max bytes, 1 << 20, become 1048576 topics.
TEST(RequestBodies, DecodingFailures) {
  // The size row claims one byte more than this set has, and nothing follows the set, so the read
  // runs out by exactly one byte. A negative size is a different case with an error of its own.
  const Buffer& set = sets().magic1;
  // clang-format off
  struct Case {
    const char* name;
    int16_t key, version;
    Buffer body;
    std::string error;  // empty: the insufficient-data error
  } cases[] = {
      // Version 3 puts a transactional ID (here null) before the acks; the rest shifts.
      {"Produce v3", api::kProduce, 3,
       Sized(Wire().I16(-1).I16(1).I32(1500).I32(1).Str("t").I32(1).I32(0), set).bytes(), ""},
      // Version 3 adds the max bytes of the whole answer after the min bytes, read here as
      // the topic count.
      {"Fetch v3", api::kFetch, 3,
       Wire().I32(-1).I32(100).I32(1).I32(1 << 20).I32(1).Str("t").I32(1).I32(0).I64(0).I32(9)
           .bytes(),
       ""},
      {"a null Metadata topic list", api::kMetadata, 1, Wire().I32(-1).bytes(), ""},
      {"a message-set size past the end", api::kProduce, 2,
       Wire().I16(1).I32(1500).I32(1).Str("t").I32(1).I32(0)
           .I32(static_cast<int32_t>(set.size() + 1)).Raw(set).bytes(),
       ""},
      {"a negative message-set size", api::kProduce, 2,
       Wire().I16(1).I32(1500).I32(1).Str("t").I32(1).I32(0).I32(-1).bytes(),
       "kafka: error decoding packet: invalid subset size"},
      {"ApiVersions v3 with its body", api::kApiVersions, 3,
       Wire().I8(7).Str("client-sw").I8(4).Str("1.0").I8(0).bytes(),
       "kafka: error decoding packet: invalid length"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decode is called directly, not through DecodeRequest, because the checks at the end of the
    // loop need the request as the failed decode left it.
    Request r;
    auto st = Decode(RequestFrame(c.key, c.version, c.body), r);
    ASSERT_FALSE(st);
    // An empty text in a row stands for the shared ErrInsufficientData value, which is compared as
    // a whole error; the other rows compare the message.
    if (c.error.empty()) {
      EXPECT_EQ(st.error(), ErrInsufficientData) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    // The header and the body chosen stay for the caller.
    EXPECT_EQ(r.correlationID, 42);
    // Has to stop the test when the body is missing, since the next line dereferences it.
    ASSERT_TRUE(r.body);
    EXPECT_EQ(r.body->key(), c.key);
  }

  // An ApiVersions request with body bytes still reports its version.
  Request r;
  // A single byte is enough to fail, as the body of this request is read as empty. The version
  // must still be readable after the failure, so that a caller can tell which version the client
  // asked for.
  ASSERT_FALSE(Decode(RequestFrame(api::kApiVersions, 3, Wire().I8(0).bytes()), r));
  EXPECT_EQ(r.body->version(), 3);
}

// The encoder refuses a version it has no layout for instead of falling back to a near one, which
// is stricter than the decoder. The values tried lie on both sides of the covered ranges: 0 to 2
// for OffsetCommit and 0 to 1 for OffsetFetch.
TEST(RequestBodies, EncodingRefusals) {
  struct Case {
    const char* name;
    std::unique_ptr<ProtocolBody> body;
    std::string error;
  };
  // A vector filled by push_back, because each row owns its body through a unique_ptr and the rows
  // are made in loops; the pointer has to be moved in.
  std::vector<Case> cases;
  for (int16_t version : {-1, 3, 7}) {
    auto commit = std::make_unique<OffsetCommitRequest>();
    commit->Version = version;
    cases.push_back({"OffsetCommit", std::move(commit),
                     "kafka: error encoding packet: invalid or unsupported OffsetCommitRequest "
                     "version field"});
  }
  for (int16_t version : {-1, 2, 3}) {
    auto fetch = std::make_unique<OffsetFetchRequest>();
    fetch->Version = version;
    cases.push_back({"OffsetFetch", std::move(fetch),
                     "kafka: error encoding packet: invalid or unsupported OffsetFetchRequest "
                     "version field"});
  }
  for (Case& c : cases) {
    // The name is the same for all rows of a loop, so the version is appended to tell them apart.
    SCOPED_TRACE(c.name + std::to_string(c.body->version()));
    // The bare body is encoded here, without a request header, so the refusal comes from the
    // body's own version check.
    auto out = Encode(c.body.get());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }

  // Later versions decode with the layout of the last one covered, but are not written again.
  for (auto [key, version] : {std::pair{api::kOffsetCommit, 3}, {api::kOffsetFetch, 2}}) {
    // clang-format off
    Buffer body = key == api::kOffsetCommit
                      ? Wire().Str("g").I32(1).Str("m").I64(-1).I32(0).bytes()
                      : Wire().Str("g").I32(1).Str("t").I32(1).I32(0).bytes();
    // clang-format on
    auto r = DecodeRequest(RequestFrame(key, static_cast<int16_t>(version), body));
    // Decoding must succeed first: version 3 of OffsetCommit and version 2 of OffsetFetch are
    // accepted on the way in, and the refusal below belongs to the encoder alone.
    ASSERT_TRUE(r) << r.error().message();
    auto out = Encode(&*r);
    ASSERT_FALSE(out);
    // Only the kind is checked here; the exact messages are covered by the rows above.
    EXPECT_EQ(out.error().kind(), Error::Kind::kPacketEncoding);
  }
}

// A repeated key replaces the earlier entry as a whole and is not merged with it. Three topics are
// announced, "t", "t" and "empty", and two remain; partition 0 of the first "t" is gone because
// the second "t" does not list it.
TEST(RequestBodies, RepeatedKeysKeepTheirLastEntry) {
  const Buffer& set = sets().magic1;
  Wire w;
  w.I16(1).I32(1500).I32(3);
  // Topic "t" twice: the second entry alone stays, with partition 2 given twice.
  Sized(w.Str("t").I32(1).I32(0), set);
  // The first entry for partition 2 has no messages and the second has two, so the message count
  // checked below tells which of them was kept.
  Sized(w.Str("t").I32(2).I32(2), SetBytes({}));
  Sized(w.I32(2), set);
  w.Str("empty").I32(0);  // a topic without partitions stays, with none
  auto r = DecodeRequest(RequestFrame(api::kProduce, 2, w.bytes()));
  ASSERT_TRUE(r) << r.error().message();
  auto& body = BodyOf<ProduceRequest>(*r);
  // Sizes are asserted before the entries are read, so a wrong merge is reported as a count and
  // not as an exception from at().
  ASSERT_EQ(body.msgSets.size(), 2u);
  const auto& t = *body.msgSets.at("t").decoded;
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.at(2).Messages.size(), 2u);
  EXPECT_TRUE(body.msgSets.at("empty").decoded->empty());

  // Written back: the counts match what is written.
  auto again = EncodeUnsized(*r);
  ASSERT_TRUE(again);
  Wire want;
  // The header is spelled out here: key 0, version 2, correlation ID 42 and client "client". The
  // topic count is 2, not the 3 received, and "empty" comes before "t" because the table is
  // written in key order.
  want.I16(0).I16(2).I32(42).Str("client").I16(1).I32(1500).I32(2).Str("empty").I32(0);
  Sized(want.Str("t").I32(1).I32(2), set);
  EXPECT_EQ(*again, want.bytes());

  // The same for the partition lists of OffsetFetch and the members of SyncGroup.
  auto fetch = DecodeRequest(RequestFrame(
      api::kOffsetFetch, 1,
      Wire().Str("g").I32(2).Str("t").I32(1).I32(0).Str("t").I32(2).I32(5).I32(4).bytes()));
  ASSERT_TRUE(fetch);
  // The second list replaces the first, so partition 0 is missing. The partitions are a list and
  // not a table, which is why 5 stays ahead of 4.
  EXPECT_EQ(*BodyOf<OffsetFetchRequest>(*fetch).partitions.at("t").decoded,
            (std::vector<int32_t>{5, 4}));
  auto sync = DecodeRequest(RequestFrame(
      api::kSyncGroup, 0,
      Wire().Str("g").I32(1).Str("m").I32(2).Str("m").Blob("first").Str("m").Blob("last").bytes()));
  ASSERT_TRUE(sync);
  EXPECT_EQ(BodyOf<SyncGroupRequest>(*sync).GroupAssignments.size(), 1u);
  // Two members are announced under one name; the count of 1 above and this text show that the
  // later assignment won.
  EXPECT_EQ(Text(BodyOf<SyncGroupRequest>(*sync).GroupAssignments.at("m")), "last");
}

// Holds for the full decode alone, which sorts; the relay decode gives the bytes back in their
// wire order.
TEST(RequestBodies, TablesWrittenInAnotherOrderDecodeAlike) {
  // Topics and partitions out of key order come back in key order; decoding both gives the
  // same request.
  Wire w;
  w.I32(-1).I32(100).I32(1).I32(2);
  // Topic "z" comes before "a", and its partition 3 before its partition 1, so both levels are out
  // of order. The offsets 30, 10 and 0 differ, so an entry that ended up under the wrong partition
  // would show.
  w.Str("z").I32(2).I32(3).I64(30).I32(1).I32(1).I64(10).I32(1);
  w.Str("a").I32(1).I32(0).I64(0).I32(1);
  auto r = DecodeRequest(RequestFrame(api::kFetch, 2, w.bytes()));
  ASSERT_TRUE(r);
  auto again = EncodeUnsized(*r);
  ASSERT_TRUE(again);
  // Guards the test itself: were the bytes equal, the input would have been in key order and the
  // comparison below would prove nothing.
  EXPECT_NE(*again, *RequestFrame(api::kFetch, 2, w.bytes()));
  auto reread = DecodeRequest(Share(*again));
  ASSERT_TRUE(reread);
  // Flattens the table into topic, partition, offset and max bytes, in the table's own order, so
  // that two requests can be compared with one vector comparison.
  auto blocks = [](Request& req) {
    std::vector<std::tuple<std::string, int32_t, int64_t, int32_t>> out;
    for (auto& [topic, partitions] : BodyOf<FetchRequest>(req).blocks) {
      for (auto& [p, b] : *partitions.decoded)
        out.emplace_back(topic, p, b.fetchOffset, b.maxBytes);
    }
    return out;
  };
  EXPECT_EQ(blocks(*reread), blocks(*r));
  // Without this count two empty tables would compare equal. The three blocks are a/0, z/1 and
  // z/3.
  EXPECT_EQ(blocks(*r).size(), 3u);
}

// Decoding fills both an ordered list, which keeps duplicates, and a table by name, in which the
// last one wins: "range", "roundrobin", "range" give three entries in the list and two in the
// table. The encoder takes one of the two forms, so a decoded JoinGroup has to have one cleared
// before it can be written.
TEST(RequestBodies, JoinGroupHoldsItsProtocolsTwice) {
  // clang-format off
  const Buffer body = Wire()
                          .Str("group").I32(30000).Str("").Str("consumer")
                          .I32(3).Str("range").Blob("r1").Str("roundrobin").Blob("rr").Str("range")
                          .Blob("r2")
                          .bytes();
  // clang-format on
  auto r = DecodeRequest(RequestFrame(api::kJoinGroup, 0, body));
  ASSERT_TRUE(r) << r.error().message();
  auto& join = BodyOf<JoinGroupRequest>(*r);
  EXPECT_EQ(join.GroupId, "group");
  EXPECT_EQ(join.SessionTimeout, 30000);
  EXPECT_EQ(join.ProtocolType, "consumer");
  ASSERT_EQ(join.OrderedGroupProtocols.size(), 3u);
  EXPECT_EQ(join.OrderedGroupProtocols[2].Name, "range");
  EXPECT_EQ(Text(join.OrderedGroupProtocols[2].Metadata), "r2");
  ASSERT_EQ(join.GroupProtocols.size(), 2u);
  EXPECT_EQ(Text(join.GroupProtocols.at("range")), "r2");

  // Both forms are filled at this point, exactly as the decode left them, and that alone makes the
  // encoder refuse.
  auto out = Encode(&*r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), PacketDecodingError("cannot specify both GroupProtocols and "
                                             "OrderedGroupProtocols on JoinGroupRequest"));

  // Either list alone is written: the ordered one as it is, the table in key order.
  JoinGroupRequest ordered = join;
  // The copy is changed and `join` keeps both forms, since the table-only case below starts from
  // it again.
  ordered.GroupProtocols.clear();
  Request req;
  // The correlation ID and the client must match those RequestFrame puts in its header, because
  // whole frames are compared.
  req.correlationID = 42;
  req.clientID = "client";
  req.body = std::make_unique<JoinGroupRequest>(ordered);
  EXPECT_EQ(EncodeUnsized(req).value(), *RequestFrame(api::kJoinGroup, 0, body));
  JoinGroupRequest keyed = join;
  // With the table alone the first "range" is lost for good, so two protocols are expected and
  // "range" carries "r2".
  keyed.OrderedGroupProtocols.clear();
  req.body = std::make_unique<JoinGroupRequest>(keyed);
  // clang-format off
  EXPECT_EQ(EncodeUnsized(req).value(),
            *RequestFrame(api::kJoinGroup, 0,
                          Wire()
                              .Str("group").I32(30000).Str("").Str("consumer")
                              .I32(2).Str("range").Blob("r2").Str("roundrobin").Blob("rr")
                              .bytes()));
  // clang-format on
}

TEST(RequestBodies, Builders) {
  std::vector<std::string> keys;
  const std::vector<std::string> values{"v"};
  MessageSet one = testing::PlainSet(values, 1, keys);

  ProduceRequest produce;
  produce.RequiredAcks = RequiredAcks::kWaitForAll;
  // Adding a message to the same partition twice appends it, while adding a set twice replaces the
  // set: the checks below find two messages in partition 0 and one in partition 1.
  produce.AddMessage("t", 0, one.Messages[0].Msg);
  produce.AddMessage("t", 0, one.Messages[0].Msg);
  produce.AddSet("t", 1, one);
  produce.AddSet("t", 1, one);
  ASSERT_EQ(produce.msgSets.at("t").decoded->at(0).Messages.size(), 2u);
  // The second message keeps offset 0 as well; AddMessage does not number the messages it appends.
  EXPECT_EQ(produce.msgSets.at("t").decoded->at(0).Messages[1].Offset, 0);
  EXPECT_EQ(produce.msgSets.at("t").decoded->at(1).Messages.size(), 1u);

  FetchRequest fetch;
  fetch.AddBlock("t", 0, 5, 100);
  // A second block for the same partition replaces the first, so offset 6 and 200 bytes are what
  // remains.
  fetch.AddBlock("t", 0, 6, 200);
  EXPECT_EQ(fetch.blocks.at("t").decoded->at(0).fetchOffset, 6);
  EXPECT_EQ(fetch.blocks.at("t").decoded->at(0).maxBytes, 200);

  for (int16_t version : {0, 1}) {
    OffsetRequest offsets;
    // The version is set before the block is added, because the result depends on it: the 10
    // passed as the max number of offsets is kept in version 0 and left at 0 in version 1.
    offsets.Version = version;
    offsets.AddBlock("t", 0, -1, 10);
    EXPECT_EQ(offsets.blocks.at("t").decoded->at(0).maxOffsets, version == 0 ? 10 : 0);
  }
  // The body comes back with the requested version already set, so a caller need not set it a
  // second time.
  EXPECT_EQ(AllocateBody(api::kListOffsets, 1)->version(), 1);
  EXPECT_EQ(AllocateBody(api::kOffsetCommit, 2)->version(), 2);

  OffsetCommitRequest commit;
  commit.AddBlock("t", 3, 10, 20, "meta");
  EXPECT_EQ(commit.blocks.at("t").decoded->at(3).metadata, "meta");

  OffsetFetchRequest offset_fetch;
  offset_fetch.AddPartition("t", 2);
  offset_fetch.AddPartition("t", 1);
  // Partitions stay in the order they were added, 2 before 1, and are not sorted.
  EXPECT_EQ(*offset_fetch.partitions.at("t").decoded, (std::vector<int32_t>{2, 1}));

  DescribeGroupsRequest describe;
  describe.AddGroup("g1");
  describe.AddGroup("g2");
  EXPECT_EQ(describe.Groups, (std::vector<std::string>{"g1", "g2"}));
}

// The Add calls that take a record encode it at once, so they can fail, and they return a status.
// The one that takes raw bytes stores them as given.
TEST(RequestBodies, GroupMemberRecordsInsideJoinAndSync) {
  ConsumerGroupMemberMetadata meta;
  meta.Version = 1;
  meta.Topics = {"a", "b"};
  meta.UserData = View("user");
  JoinGroupRequest join;
  ASSERT_TRUE(join.AddGroupProtocolMetadata("range", meta));
  join.AddGroupProtocol("raw", View("bytes"));
  ASSERT_EQ(join.OrderedGroupProtocols.size(), 2u);
  EXPECT_EQ(join.OrderedGroupProtocols[0].Name, "range");

  ConsumerGroupMemberAssignment assignment;
  assignment.Version = 0;
  assignment.Topics = {{"a", {2, 0}}, {"b", {}}};
  SyncGroupRequest sync;
  ASSERT_TRUE(sync.AddGroupAssignmentMember("m1", assignment));

  // What was added is the records written out: it decodes back to them.
  SharedBuffer meta_bytes = Share(Buffer(join.OrderedGroupProtocols[0].Metadata->begin(),
                                         join.OrderedGroupProtocols[0].Metadata->end()));
  // Decode reads from a shared buffer, so the view held by the request is first copied into one of
  // its own. The test then compares the fields with those of the original record.
  ConsumerGroupMemberMetadata meta_back;
  ASSERT_TRUE(Decode(meta_bytes, meta_back));
  EXPECT_EQ(meta_back.Version, 1);
  EXPECT_EQ(meta_back.Topics, meta.Topics);
  EXPECT_EQ(Text(meta_back.UserData), "user");
  ConsumerGroupMemberAssignment assignment_back;
  ASSERT_TRUE(Decode(
      Share(Buffer(sync.GroupAssignments.at("m1")->begin(), sync.GroupAssignments.at("m1")->end())),
      assignment_back));
  EXPECT_EQ(assignment_back.Topics, assignment.Topics);
  // User data that was not set comes back as absent.
  EXPECT_FALSE(assignment_back.UserData);

  // A record that cannot be written adds nothing.
  ConsumerGroupMemberMetadata too_long;
  // Strings carry an int16 length, whose largest value is 32767, so 32768 is the shortest name
  // that cannot be written.
  too_long.Topics = {std::string(32768, 't')};
  auto st = join.AddGroupProtocolMetadata("bad", too_long);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "kafka: error encoding packet: string too long (32768)");
  // The encoding must succeed before the list is touched; an entry added first would leave "bad"
  // behind without usable bytes.
  EXPECT_EQ(join.OrderedGroupProtocols.size(), 2u);
  ConsumerGroupMemberAssignment too_long_assignment;
  too_long_assignment.Topics = {{std::string(32768, 't'), {}}};
  ASSERT_FALSE(sync.AddGroupAssignmentMember("m2", too_long_assignment));
  EXPECT_EQ(sync.GroupAssignments.size(), 1u);

  // The added bytes live as long as the request, wherever it is moved.
  JoinGroupRequest moved = std::move(join);
  // The protocols hold views, so the bytes behind them have to move along with the request.
  // Decoding from the moved-to object reads through those views; `join` is not used again after
  // the move.
  ConsumerGroupMemberMetadata again;
  ASSERT_TRUE(Decode(Share(Buffer(moved.OrderedGroupProtocols[0].Metadata->begin(),
                                  moved.OrderedGroupProtocols[0].Metadata->end())),
                     again));
}

TEST(RequestBodies, DecodedBodiesKeepTheFrameAlive) {
  const Buffer& set = sets().magic1;
  SharedBuffer frame = RequestFrame(
      api::kProduce, 2, Sized(Wire().I16(1).I32(1500).I32(1).Str("t").I32(1).I32(0), set).bytes());
  // A weak pointer does not keep the buffer alive, so it can report when the last owner has let
  // go.
  std::weak_ptr<const Buffer> watch = frame;
  auto r = DecodeRequest(frame);
  ASSERT_TRUE(r);
  // Gives up the test's own reference; from here on the decoded request is what keeps the frame
  // alive.
  frame.reset();
  // A body rebuilt from the decoded one shares its partition table, not a copy of the sets.
  auto& decoded = BodyOf<ProduceRequest>(*r);
  ProduceRequest spliced;
  // Copies the topic's entry, and with it the shared pointer to the partition table. The pointer
  // comparison below fails if the sets were copied.
  spliced.msgSets.emplace("t", decoded.msgSets.at("t"));
  EXPECT_EQ(spliced.msgSets.at("t").decoded.get(), decoded.msgSets.at("t").decoded.get());
  *r = Request{};
  // Resetting the request has destroyed its body, so the reference `decoded` is dangling from here
  // on and must not be used. The frame lives on through the table that `spliced` shares.
  EXPECT_FALSE(watch.expired());
  // Reading a value after the request is gone shows that the bytes behind the messages are still
  // there, and not only the table.
  EXPECT_EQ(Text(spliced.msgSets.at("t").decoded->at(0).Messages[1].Msg.Value), "two");
  spliced.msgSets.clear();
  // Dropping the last table releases the frame, so no hidden owner keeps it for longer.
  EXPECT_TRUE(watch.expired());
}

// The relay counterpart of DecodeRequest, with the same loss of the request on failure. The mode
// is what makes the decode keep topics as received and leave compressed values packed.
Result<Request> DecodeForRelay(const SharedBuffer& frame) {
  Request r;
  if (auto st = Decode(frame, 0, r, DecodeMode::kRelay); !st) return Fail(st.error());
  return r;
}

// A Produce v2 body: topic "a" with partitions 1 and 0, topic "b" with partition 3, each
// holding `set`.
Buffer ProduceOf(const Buffer& set) {
  Wire w;
  // Partition 1 is put ahead of 0 on purpose: a decode that sorted its partitions could not give
  // these bytes back.
  w.I16(1).I32(1500).I32(2).Str("a").I32(2).I32(1);
  Sized(w, set).I32(0);
  Sized(w, set).Str("b").I32(1).I32(3);
  return Sized(w, set).bytes();
}

TEST(RelayDecoding, TopicsAreKeptAsReceivedAndWrittenBackAsTheyAre) {
  // Fetch with the partitions of "a" out of order; OffsetCommit v1 (timestamps); OffsetFetch.
  const Buffer fetch = Wire()
                           .I32(-1)
                           .I32(100)
                           .I32(1)
                           .I32(1)
                           .Str("a")
                           .I32(2)
                           .I32(5)
                           .I64(5)
                           .I32(1 << 20)
                           .I32(2)
                           .I64(6)
                           .I32(1 << 20)
                           .bytes();
  const Buffer commit = Wire()
                            .Str("g")
                            .I32(4)
                            .Str("mem")
                            .I32(1)
                            .Str("a")
                            .I32(2)
                            .I32(7)
                            .I64(10)
                            .I64(99)
                            .Str("m")
                            .I32(3)
                            .I64(11)
                            .I64(98)
                            .Str("")
                            .bytes();
  const Buffer offset_fetch = Wire().Str("g").I32(1).Str("a").I32(2).I32(4).I32(1).bytes();
  struct Case {
    const char* name;
    int16_t key, version;
    Buffer body;
    // All four rows list their partitions in descending order, so a sorted result fails in each of
    // them.
    std::vector<int32_t> partitions_of_a;  // in wire order
  } cases[] = {
      {"Produce", api::kProduce, 2, ProduceOf(sets().magic1), {1, 0}},
      {"Fetch", api::kFetch, 2, fetch, {5, 2}},
      {"OffsetCommit v1", api::kOffsetCommit, 1, commit, {7, 3}},
      {"OffsetFetch", api::kOffsetFetch, 1, offset_fetch, {4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedBuffer frame = RequestFrame(c.key, c.version, c.body);
    auto r = DecodeForRelay(frame);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<int32_t> partitions;
    // Each body type has its own Partitions method and they are called on the concrete type, so
    // the key picks the cast.
    switch (c.key) {
      case api::kProduce:
        partitions = BodyOf<ProduceRequest>(*r).Partitions("a");
        // A topic the request does not name gives an empty list, not an exception.
        EXPECT_TRUE(BodyOf<ProduceRequest>(*r).Partitions("none").empty());
        break;
      case api::kFetch:
        partitions = BodyOf<FetchRequest>(*r).Partitions("a");
        break;
      case api::kOffsetCommit:
        partitions = BodyOf<OffsetCommitRequest>(*r).Partitions("a");
        break;
      case api::kOffsetFetch:
        partitions = BodyOf<OffsetFetchRequest>(*r).Partitions("a");
        break;
    }
    EXPECT_EQ(partitions, c.partitions_of_a);
    // The wire order, which a table in key order would not give back.
    auto again = EncodeUnsized(*r);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *frame);
  }
}

TEST(RelayDecoding, CompressedValuesStayPackedAndDamageIsStillFound) {
  // 1 GiB of zeros in one gzip value, and bytes marked as gzip that are none: the relay decode
  // takes both as they are (the broker judges their contents), the full decode refuses both.
  Buffer member = *Compress(CompressionCodec::kGZIP, Buffer(1 << 20));
  // A gzip stream may consist of several members one after another, which unpack to their contents
  // joined. Repeating the compressed 1 MiB member 1024 times therefore stands for 1 GiB without
  // the test ever holding that much.
  Buffer bomb;
  for (int i = 0; i < 1024; ++i) bomb.insert(bomb.end(), member.begin(), member.end());
  Buffer not_gzip(64, 0x5a);
  Buffer damaged = CompressedEntry(CompressionCodec::kGZIP, member);
  // Flips one bit after the entry was built, so its stored CRC no longer fits. The CRC covers the
  // compressed bytes, which is why the relay decode can find the damage without unpacking
  // anything.
  damaged.back() ^= 0x01;
  struct Case {
    const char* name;
    Buffer set;
    std::string relay_error;  // empty: decodes
    bool full_decodes;
  } cases[] = {
      {"gzip of 1 GiB", CompressedEntry(CompressionCodec::kGZIP, bomb), "", false},
      {"not gzip", CompressedEntry(CompressionCodec::kGZIP, not_gzip), "", false},
      {"a changed byte", damaged, "kafka: error decoding packet: CRC didn't match", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedBuffer frame = RequestFrame(api::kProduce, 2, ProduceOf(c.set));
    auto r = DecodeForRelay(frame);
    EXPECT_EQ(r ? "" : r.error().message(), c.relay_error);
    if (r) {
      auto again = EncodeUnsized(*r);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *frame);
    }
    // The same frame goes through the full decode to show that the difference lies in the mode and
    // not in the input.
    EXPECT_EQ(DecodeRequest(frame).has_value(), c.full_decodes);
  }
}

// The entries of these lists are still walked even though they are not kept, so a broken one fails
// the decode: the second row announces a name of 9 bytes and supplies 2.
TEST(RelayDecoding, ListsTheRelayNeverReadsAreCheckedAndDropped) {
  struct Case {
    const char* name;
    int16_t key;
    Buffer body;
    bool decodes;
  } cases[] = {
      {"Metadata", api::kMetadata, Wire().I32(2).Str("a").Str("b").bytes(), true},
      {"Metadata, a name past the end", api::kMetadata, Wire().I32(1).I16(9).Raw("ab", 2).bytes(),
       false},
      {"DescribeGroups", api::kDescribeGroups, Wire().I32(1).Str("g").bytes(), true},
      {"JoinGroup", api::kJoinGroup,
       Wire().Str("g").I32(100).Str("").Str("consumer").I32(1).Str("range").Blob("x").bytes(),
       true},
      {"SyncGroup", api::kSyncGroup,
       Wire().Str("g").I32(3).Str("m1").I32(1).Str("m1").Blob("x").bytes(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeForRelay(RequestFrame(c.key, 0, c.body));
    ASSERT_EQ(r.has_value(), c.decodes);
    // The row that fails has no body to look into; the assertion above has already checked that it
    // was meant to fail.
    if (!r) continue;
    switch (c.key) {
      case api::kMetadata:
        EXPECT_TRUE(BodyOf<MetadataRequest>(*r).Topics.empty());
        break;
      case api::kDescribeGroups:
        EXPECT_TRUE(BodyOf<DescribeGroupsRequest>(*r).Groups.empty());
        break;
      case api::kJoinGroup:
        EXPECT_TRUE(BodyOf<JoinGroupRequest>(*r).OrderedGroupProtocols.empty());
        break;
      case api::kSyncGroup:
        EXPECT_TRUE(BodyOf<SyncGroupRequest>(*r).GroupAssignments.empty());
        break;
    }
  }
}

// The two inputs meet different limits: a count is checked against the bytes that are left, in
// both modes, and the memory held is checked against the input size, in relay mode.
TEST(RelayDecoding, WhatADecodeHoldsIsBoundedByItsInput) {
  // Counts the rest of the frame cannot hold are short reads, in either mode: five Produce
  // partitions need at least 40 bytes. A topics array of 100,000 partition-less topics with
  // names of three letters takes 900 kB on the wire and some 10 MB decoded: past what a relay
  // decode may hold, and refused; the full decode builds it.
  Wire few;
  // Each partition needs at least an int32 number and an int32 set size, 8 bytes, so five need 40,
  // and 36 zeros are four bytes short.
  few.I16(1).I32(1500).I32(1).Str("a").I32(5).Zeros(36);
  Wire many;
  many.I16(1).I32(1500).I32(100000);
  for (int i = 0; i < 100000; ++i) {
    // The bytes are the digits of i in base 26, lowest first, with the last one left to grow past
    // 'z': i = 1000 gives "mmb", as 1000 = 12 + 12 * 26 + 1 * 676. Every name has to be different,
    // since repeated topics would collapse into one entry and the table would stay small.
    const char name[3] = {static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26),
                          static_cast<char>('a' + i / 676)};
    // The array has no terminating zero, so the length is passed along. A topic takes 2 + 3 + 4 =
    // 9 bytes, which makes the 900 kB.
    many.Str(std::string_view(name, 3)).I32(0);
  }
  auto few_frame = RequestFrame(api::kProduce, 2, few.bytes());
  auto many_frame = RequestFrame(api::kProduce, 2, many.bytes());
  for (auto mode : {DecodeMode::kFull, DecodeMode::kRelay}) {
    Request r;
    auto st = Decode(few_frame, 0, r, mode);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrInsufficientData);
  }
  Request full;
  EXPECT_TRUE(Decode(many_frame, 0, full, DecodeMode::kFull));
  // A request of its own, so that nothing the full decode built is carried over into this one.
  Request held;
  auto st = Decode(many_frame, 0, held, DecodeMode::kRelay);
  ASSERT_FALSE(st);
  // Six times some 900 kB is about 5.4 MB, well below the 10 MB or so that the table would take,
  // so the limit is met before the table is complete.
  EXPECT_EQ(st.error().message(),
            "kafka: error decoding packet: decoded structures would hold more than 6 bytes per "
            "byte of input");
}

}  // namespace
}  // namespace tollgate::kafka
