// The bodies of the requests a client may send, by API key. Each reads one layout whatever
// version its header names, so a later version that adds or moves fields is misread and, as a
// rule, fails to decode. The relay reads the topics of Produce, Fetch, OffsetCommit and
// OffsetFetch and writes those four again without the topics it removed; the other bodies are
// only decoded.
//
// Decoded bodies view the frame's bytes (message keys and values, group metadata and
// assignments) and hold the frame for as long as they need it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/group_member.h"
#include "kafka/message_set.h"
#include "kafka/request.h"
#include "kafka/tables.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

// The API keys that have a body.
namespace api {
inline constexpr int16_t kProduce = 0;
inline constexpr int16_t kFetch = 1;
inline constexpr int16_t kListOffsets = 2;
inline constexpr int16_t kMetadata = 3;
inline constexpr int16_t kOffsetCommit = 8;
inline constexpr int16_t kOffsetFetch = 9;
inline constexpr int16_t kFindCoordinator = 10;
inline constexpr int16_t kJoinGroup = 11;
inline constexpr int16_t kHeartbeat = 12;
inline constexpr int16_t kLeaveGroup = 13;
inline constexpr int16_t kSyncGroup = 14;
inline constexpr int16_t kDescribeGroups = 15;
inline constexpr int16_t kListGroups = 16;
inline constexpr int16_t kSaslHandshake = 17;
inline constexpr int16_t kApiVersions = 18;
}  // namespace api

// How many replicas must have a Produce request's messages before the broker answers; any
// int16 may arrive.
enum class RequiredAcks : int16_t {
  kNoResponse = 0,
  kWaitForLocal = 1,
  kWaitForAll = -1,
};

// Produce, versions 0 to 2. Encoding writes decoded compressed values back as received, packs
// values set by hand, and records no metrics: no caller hands the encoder a registry. It also
// writes to the messages' packing cache, so two requests that share a topic's sets must not be
// encoded at the same time.
struct ProduceRequest final : ProtocolBody {
  kafka::RequiredAcks RequiredAcks = kafka::RequiredAcks::kNoResponse;
  int32_t Timeout = 0;  // milliseconds
  int16_t Version = 0;
  SharedTopicTable<PartitionTable<MessageSet>> msgSets;

  // Appends an entry of offset 0 holding msg to the partition's set.
  void AddMessage(std::string_view topic, int32_t partition, Message msg);
  void AddSet(std::string_view topic, int32_t partition, MessageSet set);
  // The partitions the request names for a topic.
  std::vector<int32_t> Partitions(std::string_view topic) const;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kProduce; }
  int16_t version() const override { return Version; }
};

struct FetchRequestBlock {
  int64_t fetchOffset = 0;
  int32_t maxBytes = 0;
};

// Fetch, versions 0 to 2. The replica ID is read and dropped, and written as -1: the relay
// speaks for a client, never for a broker.
struct FetchRequest final : ProtocolBody {
  int32_t MaxWaitTime = 0;  // milliseconds
  int32_t MinBytes = 0;
  int16_t Version = 0;
  SharedTopicTable<PartitionTable<FetchRequestBlock>> blocks;

  void AddBlock(std::string_view topic, int32_t partition, int64_t fetchOffset, int32_t maxBytes);
  std::vector<int32_t> Partitions(std::string_view topic) const;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kFetch; }
  int16_t version() const override { return Version; }
};

struct OffsetRequestBlock {
  int64_t time = 0;
  int32_t maxOffsets = 0;  // version 0 only
};

// ListOffsets: version 0, and every other version as version 1 (without the max number of
// offsets). The replica ID is handled as in Fetch.
struct OffsetRequest final : ProtocolBody {
  int16_t Version = 0;
  SharedTopicTable<PartitionTable<OffsetRequestBlock>> blocks;

  // The max number of offsets is kept only for version 0.
  void AddBlock(std::string_view topic, int32_t partition, int64_t time, int32_t maxOffsets);
  std::vector<int32_t> Partitions(std::string_view topic) const;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kListOffsets; }
  int16_t version() const override { return Version; }
};

// Metadata, version 0. A null topic list (which later versions use for "all topics") is a
// short read. Decoded for the relay, the topics are checked and not kept.
struct MetadataRequest final : ProtocolBody {
  std::vector<std::string> Topics;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kMetadata; }
  int16_t version() const override { return 0; }
};

struct OffsetCommitRequestBlock {
  int64_t offset = 0;
  int64_t timestamp = 0;  // version 1 only
  std::string metadata;
};

// OffsetCommit, versions 0 to 2; later versions are read as version 2 but not written.
struct OffsetCommitRequest final : ProtocolBody {
  std::string ConsumerGroup;
  int32_t ConsumerGroupGeneration = 0;  // version 1 and above
  std::string ConsumerID;               // version 1 and above
  int64_t RetentionTime = 0;            // milliseconds; version 2 and above
  int16_t Version = 0;
  SharedTopicTable<PartitionTable<OffsetCommitRequestBlock>> blocks;

  void AddBlock(std::string_view topic, int32_t partition, int64_t offset, int64_t timestamp,
                std::string metadata);
  std::vector<int32_t> Partitions(std::string_view topic) const;

  // Writes versions 0 to 2 only. Fields the version has no place for are left out.
  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kOffsetCommit; }
  int16_t version() const override { return Version; }
};

// OffsetFetch, versions 0 and 1 (one layout); later versions are read alike but not written.
struct OffsetFetchRequest final : ProtocolBody {
  std::string ConsumerGroup;
  int16_t Version = 0;
  // Topic → partition numbers in the order received.
  SharedTopicTable<std::vector<int32_t>> partitions;

  void AddPartition(std::string_view topic, int32_t partition);
  // The partitions the request names for a topic, in the order received.
  std::vector<int32_t> Partitions(std::string_view topic) const;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kOffsetFetch; }
  int16_t version() const override { return Version; }
};

// FindCoordinator (group coordinator), version 0.
struct ConsumerMetadataRequest final : ProtocolBody {
  std::string ConsumerGroup;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kFindCoordinator; }
  int16_t version() const override { return 0; }
};

struct GroupProtocol {
  std::string Name;
  Bytes Metadata;
};

// JoinGroup, version 0. Its protocols are held twice: in wire order, and by name (a repeated
// name keeping its last metadata). Only one of the two may hold entries when it is written, so
// a decoded request, which fills both, cannot be written again. Decoded for the relay, the
// protocols are checked and not kept.
struct JoinGroupRequest final : ProtocolBody {
  std::string GroupId;
  int32_t SessionTimeout = 0;  // milliseconds
  std::string MemberId;
  std::string ProtocolType;
  std::map<std::string, Bytes> GroupProtocols;
  std::vector<GroupProtocol> OrderedGroupProtocols;
  // The buffers the protocols' metadata views: the decoded frame, and metadata written by
  // AddGroupProtocolMetadata.
  std::vector<SharedBuffer> storage;

  // Appends to OrderedGroupProtocols; metadata views bytes the caller keeps.
  void AddGroupProtocol(std::string name, Bytes metadata);
  // Appends metadata written out; a failure to write it adds nothing.
  Status AddGroupProtocolMetadata(std::string name, ConsumerGroupMemberMetadata& metadata);

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kJoinGroup; }
  int16_t version() const override { return 0; }
};

// Heartbeat, version 0.
struct HeartbeatRequest final : ProtocolBody {
  std::string GroupId;
  int32_t GenerationId = 0;
  std::string MemberId;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kHeartbeat; }
  int16_t version() const override { return 0; }
};

// LeaveGroup, version 0.
struct LeaveGroupRequest final : ProtocolBody {
  std::string GroupId;
  std::string MemberId;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kLeaveGroup; }
  int16_t version() const override { return 0; }
};

// SyncGroup, version 0. Decoded for the relay, the assignments are checked and not kept.
struct SyncGroupRequest final : ProtocolBody {
  std::string GroupId;
  int32_t GenerationId = 0;
  std::string MemberId;
  // Member → assignment; a repeated member keeps its last assignment.
  std::map<std::string, Bytes> GroupAssignments;
  // The buffers the assignments view: the decoded frame, and assignments written by
  // AddGroupAssignmentMember.
  std::vector<SharedBuffer> storage;

  // assignment views bytes the caller keeps.
  void AddGroupAssignment(std::string member, Bytes assignment);
  // Sets the assignment written out; a failure to write it sets nothing.
  Status AddGroupAssignmentMember(std::string member, ConsumerGroupMemberAssignment& assignment);

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kSyncGroup; }
  int16_t version() const override { return 0; }
};

// DescribeGroups, version 0. Decoded for the relay, the groups are checked and not kept.
struct DescribeGroupsRequest final : ProtocolBody {
  std::vector<std::string> Groups;

  void AddGroup(std::string group) { Groups.push_back(std::move(group)); }

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kDescribeGroups; }
  int16_t version() const override { return 0; }
};

// ListGroups: an empty body, whatever the version.
struct ListGroupsRequest final : ProtocolBody {
  Status Encode(PacketEncoder&) override { return {}; }
  Status Decode(PacketDecoder&, int16_t) override { return {}; }
  int16_t key() const override { return api::kListGroups; }
  int16_t version() const override { return 0; }
};

// SaslHandshake, version 0.
struct SaslHandshakeRequest final : ProtocolBody {
  std::string Mechanism;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kSaslHandshake; }
  int16_t version() const override { return 0; }
};

// ApiVersions: an empty body that keeps the version it came with. Later versions carry body
// bytes, which the whole-frame decode then finds left over.
struct ApiVersionsRequest final : ProtocolBody {
  int16_t Version = 0;

  Status Encode(PacketEncoder&) override { return {}; }
  Status Decode(PacketDecoder&, int16_t version) override {
    Version = version;
    return {};
  }
  int16_t key() const override { return api::kApiVersions; }
  int16_t version() const override { return Version; }
};

}  // namespace tollgate::kafka
