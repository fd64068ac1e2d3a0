#include "kafka/unsupported_version.h"

#include <gtest/gtest.h>

#include <string>

#include "kafka/test_util.h"

namespace tollgate::kafka {
namespace {

using testing::Wire;

constexpr int16_t kRefused = 35;
const std::string kTopicId = "0123456789abcdef";

// Fills in a frame's size prefix.
Buffer Sized(Wire w) {
  Buffer b = w.bytes();
  const uint32_t size = static_cast<uint32_t>(b.size() - 4);
  for (int i = 0; i < 4; ++i)
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return b;
}

// A request's header, correlation ID 5, client "c"; flexible headers end in tagged fields,
// here one of two bytes that must be skipped.
Wire Header(int16_t key, int16_t version, bool flexible) {
  Wire w;
  w.I32(0).I16(key).I16(version).I32(5).Str("c");
  if (flexible) w.I8(1).I8(0).I8(2).Raw("zz", 2);
  return w;
}

// Compact strings and counts below 127 take one byte: their length or count plus one.
Wire& Compact(Wire& w, std::string_view s) {
  return w.I8(static_cast<int8_t>(s.size() + 1)).Raw(s.data(), s.size());
}

Buffer Produce(int16_t version, int16_t acks) {
  const bool flexible = version >= 9;
  Wire w = Header(0, version, flexible);
  if (flexible) {
    w.I8(0).I16(acks).I32(1000).I8(2);  // no transactional ID, one topic
    if (version >= 13) {
      w.Raw(kTopicId.data(), kTopicId.size());
    } else {
      Compact(w, "a");
    }
    w.I8(3);  // two partitions
    Compact(w.I32(0), "xyz").I8(0);
    w.I32(5).I8(0).I8(0);  // null records
    w.I8(0).I8(0);         // the topic's and the body's tagged fields
  } else {
    w.I16(-1).I16(acks).I32(1000).I32(1).Str("a").I32(2);
    w.I32(0).Blob("xyz").I32(5).I32(-1);
  }
  return Sized(w);
}

Buffer ProduceAnswer(int16_t version) {
  const bool flexible = version >= 9;
  Wire w;
  w.I32(0).I32(5);
  if (flexible) {
    w.I8(0).I8(2);
    if (version >= 13) {
      w.Raw(kTopicId.data(), kTopicId.size());
    } else {
      Compact(w, "a");
    }
    w.I8(3);
  } else {
    w.I32(1).Str("a").I32(2);
  }
  for (int32_t p : {0, 5}) {
    w.I32(p).I16(kRefused).I64(-1).I64(-1).I64(-1);  // base offset, append time, log start
    if (flexible) {
      w.I8(1).I8(0).I8(0);  // no record errors, no message, no tagged fields
    } else {
      w.I32(0).I16(-1);
    }
  }
  if (flexible) w.I8(0);
  w.I32(0);
  if (flexible) w.I8(0);
  return Sized(w);
}

Buffer Fetch(int16_t version) {
  Wire w = Header(1, version, true);
  if (version <= 14) w.I32(-1);
  w.I32(500).I32(1).I32(1 << 20).I8(0).I32(0).I32(-1).I8(2);
  if (version >= 13) {
    w.Raw(kTopicId.data(), kTopicId.size());
  } else {
    Compact(w, "a");
  }
  w.I8(2);
  // partition, leader epoch, offset, last fetched epoch, log start offset, max bytes
  w.I32(4).I32(-1).I64(0).I32(-1).I64(-1).I32(1 << 20).I8(0);
  w.I8(0).I8(1).I8(1).I8(0);  // the topic's tagged fields; no forgotten topics; no rack
  return Sized(w);
}

Buffer FetchAnswer(int16_t version) {
  Wire w;
  w.I32(0).I32(5).I8(0).I32(0).I16(0).I32(0).I8(2);
  if (version >= 13) {
    w.Raw(kTopicId.data(), kTopicId.size());
  } else {
    Compact(w, "a");
  }
  w.I8(2);
  // high-water mark, last stable and log start offsets, no aborted transactions, no preferred
  // replica, empty records
  w.I32(4).I16(kRefused).I64(-1).I64(-1).I64(-1).I8(1).I32(-1).I8(1).I8(0);
  w.I8(0).I8(0);
  return Sized(w);
}

// The classic layouts are read back by python3-kafka in the interop suite; these are the
// flexible ones, the topic IDs and the layout python3-kafka reads wrong (Produce 8).
TEST(UnsupportedVersion, AnswersInTheRequestsLayout) {
  struct Case {
    const char* name;
    Buffer request, answer;
  } cases[] = {
      {"produce v8", Produce(8, 1), ProduceAnswer(8)},
      {"produce v9", Produce(9, -1), ProduceAnswer(9)},
      {"produce v13", Produce(13, -1), ProduceAnswer(13)},
      {"fetch v12", Fetch(12), FetchAnswer(12)},
      {"fetch v13", Fetch(13), FetchAnswer(13)},
      {"fetch v15", Fetch(15), FetchAnswer(15)},
      {"fetch v17", Fetch(17), FetchAnswer(17)},
  };
  for (const Case& c : cases) {
    auto out = AnswerUnsupportedVersion(c.request);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out->answer, c.answer) << c.name;
    // The broker gets ApiVersions version 0 under the same correlation ID.
    EXPECT_EQ(*out->standIn, (Buffer{0, 0, 0, 10, 0, 18, 0, 0, 0, 0, 0, 5, 0, 0})) << c.name;
  }
}

TEST(UnsupportedVersion, NoAnswerForOtherFrames) {
  Buffer cut = Fetch(12);
  cut.resize(cut.size() - 20);
  Buffer many = Sized(Header(1, 7, false)
                          .I32(-1)
                          .I32(0)
                          .I32(0)
                          .I32(0)
                          .I8(0)
                          .I32(0)
                          .I32(0)
                          .I32(0x7fffffff));  // partitions the frame cannot hold
  Buffer produce2 = Produce(8, 1);
  produce2[7] = 2;
  // 36 bytes of answer for each 8 of request.
  Wire empty_sets = Header(0, 8, false);
  empty_sets.I16(-1).I16(1).I32(1000).I32(1).Str("a").I32(2000);
  for (int32_t p = 0; p < 2000; ++p) empty_sets.I32(p).I32(0);
  struct Case {
    const char* name;
    Buffer frame;
  } cases[] = {
      {"acks 0", Produce(8, 0)},  // the broker would close, not answer
      {"checked version", produce2},
      {"produce v14", Produce(14, -1)},
      {"fetch v18", Fetch(18)},
      {"cut", cut},
      {"topics beyond the frame", many},
      {"an answer outgrowing the request", Sized(empty_sets)},
      {"metadata", Sized(Header(3, 9, true).I8(1).I8(0).I8(0))},
      {"too short", Buffer{0, 0, 0, 2, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_FALSE(AnswerUnsupportedVersion(c.frame)) << c.name;
}

}  // namespace
}  // namespace tollgate::kafka
