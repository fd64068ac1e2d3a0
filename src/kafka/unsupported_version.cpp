#include "kafka/unsupported_version.h"

#include <algorithm>

#include "kafka/raw_wire.h"
#include "kafka/request_bodies.h"

namespace tollgate::kafka {

namespace {

constexpr int16_t kUnsupportedVersion = 35;
constexpr size_t kTopicIdSize = 16;

// Where the layouts change, by version.
struct ProduceLayout {
  bool flexible;      // 9 on
  bool ids;           // 13 on: topics named by ID
  bool logStart;      // 5 on
  bool recordErrors;  // 8 on
};

struct FetchLayout {
  bool flexible;          // 12 on
  bool ids;               // 13 on
  bool replica;           // up to 14: the replica ID leads the body
  bool isolation;         // 4 on: isolation level; the answer's last stable offset and aborted list
  bool logStart;          // 5 on
  bool session;           // 7 on
  bool leaderEpoch;       // 9 on
  bool preferredReplica;  // 11 on
};

// A topic's name or, in the layouts that name topics by ID, its ID, copied into the answer.
bool copyTopic(raw::Reader& in, raw::Writer& out, bool flexible, bool ids) {
  auto topic = ids ? in.Take(kTopicIdSize) : in.String(flexible);
  if (!topic) return false;
  if (ids) {
    out.Raw(*topic);
  } else {
    out.String(flexible, *topic);
  }
  return true;
}

// The fewest bytes a topic entry takes: its name or ID, an empty partition array and, flexible,
// its tagged fields.
size_t smallestTopic(bool flexible, bool ids) {
  return (ids ? kTopicIdSize : flexible ? 1 : 2) + (flexible ? 2 : 4);
}

bool answerProduce(raw::Reader& in, raw::Writer& out, size_t limit, int16_t version) {
  const ProduceLayout l{version >= 9, version >= 13, version >= 5, version >= 8};
  in.String(l.flexible);  // transactional ID
  const int16_t acks = in.I16();
  in.I32();  // time-out
  // Without acks the broker would close the connection on a failure, not answer it.
  if (!in.ok() || acks == 0) return false;
  auto topics = in.Count(l.flexible, smallestTopic(l.flexible, l.ids));
  if (!topics) return false;
  out.Count(l.flexible, *topics);
  for (uint32_t t = 0; t < *topics; ++t) {
    if (!copyTopic(in, out, l.flexible, l.ids)) return false;
    auto partitions = in.Count(l.flexible, l.flexible ? 6 : 8);
    if (!partitions) return false;
    out.Count(l.flexible, *partitions);
    for (uint32_t p = 0; p < *partitions; ++p) {
      out.I32(in.I32()).I16(kUnsupportedVersion).I64(-1).I64(-1);
      if (!in.Bytes(l.flexible)) return false;  // records
      if (l.flexible && !in.SkipTaggedFields()) return false;
      if (l.logStart) out.I64(-1);
      if (l.recordErrors) out.Count(l.flexible, 0).String(l.flexible, {}, true);
      if (l.flexible) out.NoTaggedFields();
      if (out.size() > limit) return false;
    }
    if (l.flexible) {
      if (!in.SkipTaggedFields()) return false;
      out.NoTaggedFields();
    }
  }
  out.I32(0);  // throttle time
  if (l.flexible) out.NoTaggedFields();
  return in.ok();
}

bool answerFetch(raw::Reader& in, raw::Writer& out, size_t limit, int16_t version) {
  const FetchLayout l{version >= 12, version >= 13, version <= 14, version >= 4,
                      version >= 5,  version >= 7,  version >= 9,  version >= 11};
  if (l.replica) in.I32();
  in.I32();  // max wait
  in.I32();  // min bytes
  in.I32();  // max bytes
  if (l.isolation) in.I8();
  if (l.session) {
    in.I32();
    in.I32();
  }
  out.I32(0);  // throttle time
  // No session: the client's next Fetch names its partitions in full again.
  if (l.session) out.I16(0).I32(0);
  auto topics = in.Count(l.flexible, smallestTopic(l.flexible, l.ids));
  if (!topics) return false;
  out.Count(l.flexible, *topics);
  for (uint32_t t = 0; t < *topics; ++t) {
    if (!copyTopic(in, out, l.flexible, l.ids)) return false;
    auto partitions = in.Count(l.flexible, 16);
    if (!partitions) return false;
    out.Count(l.flexible, *partitions);
    for (uint32_t p = 0; p < *partitions; ++p) {
      out.I32(in.I32()).I16(kUnsupportedVersion).I64(-1);
      if (l.leaderEpoch) in.I32();
      in.I64();                  // fetch offset
      if (l.flexible) in.I32();  // last fetched epoch
      if (l.logStart) in.I64();
      in.I32();  // max bytes
      if (l.flexible && !in.SkipTaggedFields()) return false;
      if (!in.ok()) return false;
      if (l.isolation) out.I64(-1);  // last stable offset
      if (l.logStart) out.I64(-1);
      if (l.isolation) out.Count(l.flexible, 0);  // aborted transactions
      if (l.preferredReplica) out.I32(-1);
      if (l.flexible) {
        out.Uvarint(1).NoTaggedFields();  // empty records
      } else {
        out.I32(0);
      }
      if (out.size() > limit) return false;
    }
    if (l.flexible) {
      if (!in.SkipTaggedFields()) return false;
      out.NoTaggedFields();
    }
  }
  if (l.flexible) out.NoTaggedFields();
  return in.ok();
}

}  // namespace

std::optional<UnsupportedVersionAnswer> AnswerUnsupportedVersion(std::span<const uint8_t> frame) {
  if (frame.size() < 4) return std::nullopt;
  raw::Reader in(frame.subspan(4));
  const int16_t key = in.I16();
  const int16_t version = in.I16();
  const int32_t correlation_id = in.I32();
  in.String(false);  // client ID, in the classic layout in every header
  const bool produce = key == api::kProduce && version >= 3 && version <= 13;
  const bool fetch = key == api::kFetch && version >= 3 && version <= 17;
  if (!in.ok() || !(produce || fetch)) return std::nullopt;
  const bool flexible = produce ? version >= 9 : version >= 12;
  if (flexible && !in.SkipTaggedFields()) return std::nullopt;

  // An answer writes at most about twice what a Fetch request spends on each partition; a
  // request that would take more (a Produce of empty record sets) is not answered.
  const size_t limit = std::min(static_cast<size_t>(kMaxRequestSize), 2 * frame.size() + 4096);
  auto write = [&](raw::Writer& out) {
    raw::Reader body = in;
    out.I32(0).I32(correlation_id);
    if (flexible) out.NoTaggedFields();
    return produce ? answerProduce(body, out, limit, version)
                   : answerFetch(body, out, limit, version);
  };
  // Counted first, so that the answer is taken at its size and no larger.
  raw::Writer counted(nullptr);
  if (!write(counted)) return std::nullopt;
  Buffer answer;
  answer.reserve(counted.size());
  raw::Writer out(&answer);
  write(out);
  out.SizePrefix();

  Buffer stand_in;
  raw::Writer probe(&stand_in);
  probe.I32(0).I16(api::kApiVersions).I16(0).I32(correlation_id).String(false, {});
  probe.SizePrefix();
  return UnsupportedVersionAnswer{Share(std::move(answer)), Share(std::move(stand_in))};
}

}  // namespace tollgate::kafka
