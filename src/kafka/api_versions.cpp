#include "kafka/api_versions.h"

#include <algorithm>
#include <array>

#include "kafka/raw_wire.h"
#include "kafka/request_bodies.h"

namespace tollgate::kafka {

namespace {

struct VersionRange {
  int16_t min = 0;
  int16_t max = 0;
};

// What a 0.10.0 broker answers, by API key: the release whose Produce, Fetch and OffsetCommit
// end at version 2 and OffsetFetch at 1, as the codec's bodies do.
constexpr std::array<VersionRange, 19> kCheckedRelease = {{
    {0, 2},  // Produce
    {0, 2},  // Fetch
    {0, 0},  // ListOffsets
    {0, 1},  // Metadata
    {0, 0},  // LeaderAndIsr
    {0, 0},  // StopReplica
    {0, 2},  // UpdateMetadata
    {1, 1},  // ControlledShutdown
    {0, 2},  // OffsetCommit
    {0, 1},  // OffsetFetch
    {0, 0},  // FindCoordinator
    {0, 0},  // JoinGroup
    {0, 0},  // Heartbeat
    {0, 0},  // LeaveGroup
    {0, 0},  // SyncGroup
    {0, 0},  // DescribeGroups
    {0, 0},  // ListGroups
    {0, 0},  // SaslHandshake
    {0, 0},  // ApiVersions
}};

struct AdvertisedVersions {
  int16_t key;
  VersionRange range;
};

}  // namespace

std::optional<int16_t> HighestCheckedVersion(int16_t key) {
  switch (key) {
    case api::kProduce:
    case api::kFetch:
    case api::kOffsetCommit:
    case api::kOffsetFetch:
      return kCheckedRelease[static_cast<size_t>(key)].max;
    default:
      return std::nullopt;
  }
}

Result<LoweredApiVersions> LowerApiVersions(const SharedBuffer& frame, int16_t request_version) {
  auto bad = [] { return Fail(PacketDecodingError("not an ApiVersions answer")); };
  if (!frame || frame->size() < 10) return bad();
  // The answer's header is the correlation ID alone, whatever the version.
  raw::Reader in(std::span<const uint8_t>(*frame).subspan(8));
  const int16_t error_code = in.I16();
  // A broker that does not know the request's version answers in the first layout.
  const bool compact = request_version >= 3 && error_code == 0;
  auto count = in.Count(compact, compact ? 7 : 6);
  if (!count) return bad();

  LoweredApiVersions out;
  std::vector<AdvertisedVersions> kept;
  bool changed = false;
  for (uint32_t i = 0; i < *count; ++i) {
    const int16_t key = in.I16();
    const VersionRange broker{in.I16(), in.I16()};
    if (compact && !in.SkipTaggedFields()) return bad();
    if (!in.ok()) return bad();
    if (key < 0 || static_cast<size_t>(key) >= kCheckedRelease.size()) {
      changed = true;
      continue;
    }
    const VersionRange old = kCheckedRelease[static_cast<size_t>(key)];
    VersionRange lowered{std::max(broker.min, old.min), std::min(broker.max, old.max)};
    if (lowered.min > lowered.max) {
      lowered = broker;
      if (auto highest = HighestCheckedVersion(key); highest && broker.min > *highest) {
        out.aboveChecked.push_back({key, broker.min});
      }
    }
    changed = changed || lowered.min != broker.min || lowered.max != broker.max;
    kept.push_back({key, lowered});
  }
  int32_t throttle = 0;
  std::span<const uint8_t> rest;
  if (compact) {
    throttle = in.I32();
    if (!in.SkipTaggedFields() || in.remaining() != 0) return bad();
    changed = true;  // the tagged fields go
  } else {
    rest = *in.Take(in.remaining());  // the throttle time of versions 1 and 2
  }
  if (!changed) {
    out.frame = frame;
    return out;
  }

  Buffer lowered;
  lowered.reserve(frame->size());
  raw::Writer w(&lowered);
  w.I32(0).Raw(std::span<const uint8_t>(*frame).subspan(4, 4)).I16(error_code);
  w.Count(compact, static_cast<uint32_t>(kept.size()));
  for (const AdvertisedVersions& e : kept) {
    w.I16(e.key).I16(e.range.min).I16(e.range.max);
    if (compact) w.NoTaggedFields();
  }
  if (compact) {
    w.I32(throttle).NoTaggedFields();
  } else {
    w.Raw(rest);
  }
  w.SizePrefix();
  out.frame = Share(std::move(lowered));
  return out;
}

}  // namespace tollgate::kafka
