// Produce frames recorded from real clients (tests/peers/kafka/record_fixtures.py): kcat sends
// Produce v1 with magic-0 sets, python3-kafka Produce v2 with magic-1 sets, once per codec.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kafka/message_set.h"
#include "kafka/request.h"
#include "kafka/test_util.h"

namespace tollgate::kafka {
namespace {

using testing::Text;

// Just enough of a Produce v1/v2 request to reach its message sets: header, acks, time-out,
// then per topic and partition a sized message set. The frame's size prefix is kept.
struct ProduceFrame final : Encoder, Decoder {
  struct Partition {
    int32_t id;
    MessageSet set;
  };
  struct Topic {
    std::string name;
    std::vector<Partition> partitions;
  };
  int16_t key = 0, version = 0, acks = 0;
  int32_t correlation = 0, timeout = 0;
  std::string client;
  std::vector<Topic> topics;

  Status Decode(PacketDecoder& pd) override {
    if (auto size = pd.GetInt32(); !size || *size != static_cast<int32_t>(pd.Remaining())) {
      return Fail(PacketDecodingError("frame size"));
    }
    key = *pd.GetInt16();
    version = *pd.GetInt16();
    correlation = *pd.GetInt32();
    client = *pd.GetString();
    acks = *pd.GetInt16();
    timeout = *pd.GetInt32();
    auto ntopics = pd.GetArrayLength();
    if (!ntopics) return Fail(ntopics.error());
    for (int t = 0; t < *ntopics; ++t) {
      Topic& topic = topics.emplace_back();
      topic.name = *pd.GetString();
      int nparts = *pd.GetArrayLength();
      for (int p = 0; p < nparts; ++p) {
        Partition& part = topic.partitions.emplace_back();
        part.id = *pd.GetInt32();
        auto sub = pd.GetSubset(*pd.GetInt32());
        if (!sub) return Fail(sub.error());
        if (auto st = part.set.Decode(*sub); !st) return st;
      }
    }
    return {};
  }

  Status Encode(PacketEncoder& pe) override {
    pe.Push(NestedField::kLengthField);
    pe.PutInt16(key);
    pe.PutInt16(version);
    pe.PutInt32(correlation);
    (void)pe.PutString(client);
    pe.PutInt16(acks);
    pe.PutInt32(timeout);
    (void)pe.PutArrayLength(static_cast<int64_t>(topics.size()));
    for (Topic& topic : topics) {
      (void)pe.PutString(topic.name);
      (void)pe.PutArrayLength(static_cast<int64_t>(topic.partitions.size()));
      for (Partition& part : topic.partitions) {
        pe.PutInt32(part.id);
        pe.Push(NestedField::kLengthField);
        if (auto st = part.set.Encode(pe); !st) return st;
        if (auto st = pe.Pop(); !st) return st;
      }
    }
    return pe.Pop();
  }

  const MessageSet& Set() const { return topics.at(0).partitions.at(0).set; }
};

Buffer ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KAFKA_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Buffer(std::istreambuf_iterator<char>(in), {});
}

struct Sent {
  std::optional<std::string> key, value;
  int64_t timestamp;  // magic 1 only
};

const std::string kLong = [] {
  std::string s;
  for (int i = 0; i < 8; ++i) s += "the quick brown fox jumps over the lazy dog ";
  return s;
}();
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(c));
  return s;
}

const std::vector<Sent> kKcat = {
    {"k1", "hello", 0},
    {"k2", kLong, 0},
    {std::nullopt, "no key on this line", 0},
    {"k4", Upper(kLong), 0},
};
const std::vector<Sent> kPython = {
    {"k1", "hello", 1700000000000},          {"k2", kLong, 1700000000001},
    {std::nullopt, "no key", 1700000000002}, {"k4", std::nullopt, 1700000000003},
    {"k5", Upper(kLong), 1700000000004},
};

std::string Show(const Bytes& b) { return b ? "\"" + Text(b) + "\"" : "null"; }
std::string Show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "null"; }

// The records a set carries, unpacked: what a consumer would see.
std::vector<const MessageBlock*> Records(const MessageSet& set) {
  std::vector<const MessageBlock*> out;
  for (const MessageBlock& b : set.Messages) {
    for (const MessageBlock& e : b.Messages()) out.push_back(&e);
  }
  return out;
}

void ExpectSameRecords(const MessageSet& a, const MessageSet& b) {
  auto ra = Records(a), rb = Records(b);
  ASSERT_EQ(ra.size(), rb.size());
  for (size_t i = 0; i < ra.size(); ++i) {
    EXPECT_EQ(ra[i]->Offset, rb[i]->Offset);
    EXPECT_EQ(Show(ra[i]->Msg.Key), Show(rb[i]->Msg.Key));
    EXPECT_EQ(Show(ra[i]->Msg.Value), Show(rb[i]->Msg.Value));
    EXPECT_EQ(ra[i]->Msg.Timestamp, rb[i]->Msg.Timestamp);
    EXPECT_EQ(ra[i]->Msg.Version, rb[i]->Msg.Version);
  }
}

TEST(Fixtures, ClientFramesDecodeAndEncodeBack) {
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
    const Buffer frame = ReadFixture(c.file);
    ProduceFrame produce;
    auto st = Decode(Share(frame), produce);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(produce.key, 0);
    EXPECT_EQ(produce.version, c.version);
    ASSERT_EQ(produce.topics.size(), 1u);
    EXPECT_EQ(produce.topics[0].name, "fixture");
    const MessageSet& set = produce.Set();
    EXPECT_FALSE(set.PartialTrailingMessage);

    // Uncompressed: one entry per record; compressed: one wrapper holding them all.
    ASSERT_EQ(set.Messages.size(), c.codec == CompressionCodec::kNone ? c.sent->size() : 1u);
    for (const MessageBlock& b : set.Messages) {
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
      if (c.magic > 0) {
        EXPECT_EQ(m.Timestamp.time_since_epoch().count(), s.timestamp) << i;
      }
    }

    // Encoded again: the same records, packed afresh, under new CRCs that check out.
    auto again = Encode(&produce);
    ASSERT_TRUE(again) << again.error().message();
    if (c.codec == CompressionCodec::kNone) {
      EXPECT_EQ(*again, frame);
    }
    ProduceFrame reread;
    auto st2 = Decode(Share(*again), reread);
    ASSERT_TRUE(st2) << st2.error().message();
    ExpectSameRecords(reread.Set(), set);
    ASSERT_EQ(reread.Set().Messages.size(), set.Messages.size());
    for (size_t i = 0; i < set.Messages.size(); ++i) {
      EXPECT_EQ(reread.Set().Messages[i].Msg.Codec, set.Messages[i].Msg.Codec);
      EXPECT_EQ(Text(reread.Set().Messages[i].Msg.Value), Text(set.Messages[i].Msg.Value));
    }
  }
}

}  // namespace
}  // namespace tollgate::kafka
