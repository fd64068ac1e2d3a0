/*
 * Chooses a body type for an API key and moves each body's fields to and from their wire order. A
 * body is filled by Decode or by its Add methods, and Encode writes what it then holds. Bodies
 * grouped by topic share the topic and partition helpers and pass callbacks for the part that
 * differs, while their Partitions methods list partition numbers without building the blocks.
 * Where a layout depends on the version, the Version field has to match the blocks held, because
 * Encode and Partitions go by it. A failed read or string write ends the work at once, and fields
 * already read stay changed.
 */
#include "kafka/request_bodies.h"

#include "kafka/body_util.h"

namespace tollgate::kafka {

using body::DecodePartitions;
using body::DecodeTopics;
using body::EncodePartitions;
using body::EncodeTopics;
using body::PartitionNumbers;
using body::Read;

namespace {

// What a topic table holds of `topic`, or none.
template <class Table>
const typename Table::mapped_type* topicEntries(const Table& table, std::string_view topic) {
  // The result points into the table, so it must not be used after the table is gone.
  auto it = table.find(topic);
  return it == table.end() ? nullptr : &it->second;
}

// Steps over one partition's message set without decoding its messages. Sets differ in length, so
// the size prefix has to be read first: a size of 100 moves the decoder 104 bytes in all.
Status skipSizedSet(PacketDecoder& pd) {
  auto size = pd.GetInt32();
  if (!size) return Fail(std::move(size.error()));
  auto sub = pd.GetSubset(*size);
  if (!sub) return Fail(std::move(sub.error()));
  return {};
}

// A ListOffsets partition's block after its number: the time, and for version 0 the max
// number of offsets.
size_t offsetBlockSize(int16_t version) { return version == 0 ? 12 : 8; }

}  // namespace

std::unique_ptr<ProtocolBody> AllocateBody(int16_t key, int16_t version) {
  switch (key) {
    case api::kProduce:
      return std::make_unique<ProduceRequest>();
    case api::kFetch:
      return std::make_unique<FetchRequest>();
    // Set here because AddBlock already depends on it: a body made for version 1 and filled by
    // hand stores no max number of offsets.
    case api::kListOffsets: {
      auto body = std::make_unique<OffsetRequest>();
      body->Version = version;
      return body;
    }
    case api::kMetadata:
      return std::make_unique<MetadataRequest>();
    // Encode picks its fields by Version, so a body made for version 2 and filled by hand writes
    // its retention time without Decode having run.
    case api::kOffsetCommit: {
      auto body = std::make_unique<OffsetCommitRequest>();
      body->Version = version;
      return body;
    }
    case api::kOffsetFetch:
      return std::make_unique<OffsetFetchRequest>();
    case api::kFindCoordinator:
      return std::make_unique<ConsumerMetadataRequest>();
    case api::kJoinGroup:
      return std::make_unique<JoinGroupRequest>();
    case api::kHeartbeat:
      return std::make_unique<HeartbeatRequest>();
    case api::kLeaveGroup:
      return std::make_unique<LeaveGroupRequest>();
    case api::kSyncGroup:
      return std::make_unique<SyncGroupRequest>();
    case api::kDescribeGroups:
      return std::make_unique<DescribeGroupsRequest>();
    case api::kListGroups:
      return std::make_unique<ListGroupsRequest>();
    case api::kSaslHandshake:
      return std::make_unique<SaslHandshakeRequest>();
    case api::kApiVersions:
      return std::make_unique<ApiVersionsRequest>();
    // Request::Decode turns this into an unknown key error, for key 5 say, before any byte of the
    // body is read.
    default:
      return nullptr;
  }
}

// ---- Produce ----

void ProduceRequest::AddMessage(std::string_view topic, int32_t partition, Message msg) {
  // A topic or partition not yet present is created here, so a first message starts a set and
  // later ones join it.
  MessageSet& set = EntriesOf(msgSets, topic)[partition];
  set.Messages.push_back(MessageBlock{.Offset = 0, .Msg = std::move(msg)});
}

void ProduceRequest::AddSet(std::string_view topic, int32_t partition, MessageSet set) {
  // Replaces the partition's whole set, including messages that AddMessage put there before.
  EntriesOf(msgSets, topic)[partition] = std::move(set);
}

Status ProduceRequest::Encode(PacketEncoder& pe) {
  // A number outside the enum's three values is written as it is, not mapped to one of them.
  pe.PutInt16(static_cast<int16_t>(RequiredAcks));
  pe.PutInt32(Timeout);
  return EncodeTopics(pe, msgSets, [&](PartitionTable<MessageSet>& sets) {
    return EncodePartitions(pe, sets,
                            [&](MessageSet& set) { return body::EncodeSizedSet(pe, set); });
  });
}

Status ProduceRequest::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  KAFKA_TRY(Read(pd.GetInt16(), RequiredAcks));
  KAFKA_TRY(Read(pd.GetInt32(), Timeout));
  return DecodeTopics(pd, msgSets, [&](auto& sets) {
    // After its number a partition takes at least 4 bytes, the int32 size that stands before even
    // an empty set.
    return DecodePartitions(pd, sets, 4,
                            [&](MessageSet& set) { return body::DecodeSizedSet(pd, set); });
  });
}

std::vector<int32_t> ProduceRequest::Partitions(std::string_view topic) const {
  const auto* entries = topicEntries(msgSets, topic);
  // A topic the request does not name gives an empty list, not an error.
  return entries ? PartitionNumbers(*entries, skipSizedSet) : std::vector<int32_t>{};
}

// ---- Fetch ----

void FetchRequest::AddBlock(std::string_view topic, int32_t partition, int64_t fetchOffset,
                            int32_t maxBytes) {
  // A second block for the same partition replaces the first.
  EntriesOf(blocks, topic)[partition] = FetchRequestBlock{fetchOffset, maxBytes};
}

Status FetchRequest::Encode(PacketEncoder& pe) {
  pe.PutInt32(-1);  // replica ID
  pe.PutInt32(MaxWaitTime);
  pe.PutInt32(MinBytes);
  return EncodeTopics(pe, blocks, [&](PartitionTable<FetchRequestBlock>& partitions) {
    return EncodePartitions(pe, partitions, [&](FetchRequestBlock& b) -> Status {
      pe.PutInt64(b.fetchOffset);
      pe.PutInt32(b.maxBytes);
      return {};
    });
  });
}

Status FetchRequest::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  // The ID comes first on the wire, so it has to be read to reach the fields behind it.
  int32_t replica = 0;
  KAFKA_TRY(Read(pd.GetInt32(), replica));
  KAFKA_TRY(Read(pd.GetInt32(), MaxWaitTime));
  KAFKA_TRY(Read(pd.GetInt32(), MinBytes));
  return DecodeTopics(pd, blocks, [&](auto& partitions) {
    // A block is an int64 offset and an int32 limit, 8 + 4 = 12 bytes. The callback must read
    // exactly these two.
    return DecodePartitions(pd, partitions, 12, [&](FetchRequestBlock& b) -> Status {
      KAFKA_TRY(Read(pd.GetInt64(), b.fetchOffset));
      return Read(pd.GetInt32(), b.maxBytes);
    });
  });
}

std::vector<int32_t> FetchRequest::Partitions(std::string_view topic) const {
  const auto* entries = topicEntries(blocks, topic);
  if (!entries) return {};
  // Has to equal what Decode reads for a block. With any other width the next partition number
  // would be taken from the wrong byte.
  return PartitionNumbers(*entries, [](PacketDecoder& pd) { return pd.Skip(12); });
}

// ---- ListOffsets ----

void OffsetRequest::AddBlock(std::string_view topic, int32_t partition, int64_t time,
                             int32_t maxOffsets) {
  // Version must be right before blocks are added. At version 1 a maxOffsets of 5 is stored as 0,
  // and setting Version to 0 afterwards does not bring the 5 back.
  EntriesOf(blocks, topic)[partition] = OffsetRequestBlock{time, Version == 0 ? maxOffsets : 0};
}

Status OffsetRequest::Encode(PacketEncoder& pe) {
  pe.PutInt32(-1);  // replica ID
  return EncodeTopics(pe, blocks, [&](PartitionTable<OffsetRequestBlock>& partitions) {
    return EncodePartitions(pe, partitions, [&](OffsetRequestBlock& b) -> Status {
      pe.PutInt64(b.time);
      // Other versions leave the field out instead of writing a zero, which makes the block 8
      // bytes long and not 12.
      if (Version == 0) pe.PutInt32(b.maxOffsets);
      return {};
    });
  });
}

Status OffsetRequest::Decode(PacketDecoder& pd, int16_t version) {
  // Kept for later calls too: Partitions needs it to know how wide the blocks are.
  Version = version;
  int32_t replica = 0;
  KAFKA_TRY(Read(pd.GetInt32(), replica));
  return DecodeTopics(pd, blocks, [&](auto& partitions) {
    return DecodePartitions(pd, partitions, offsetBlockSize(version),
                            [&](OffsetRequestBlock& b) -> Status {
                              KAFKA_TRY(Read(pd.GetInt64(), b.time));
                              if (version == 0) return Read(pd.GetInt32(), b.maxOffsets);
                              return {};
                            });
  });
}

std::vector<int32_t> OffsetRequest::Partitions(std::string_view topic) const {
  const auto* entries = topicEntries(blocks, topic);
  if (!entries) return {};
  // Two partitions at version 1 take 2 × (4 + 8) = 24 bytes, number included; at version 0 they
  // take 2 × (4 + 12) = 32.
  const size_t n = offsetBlockSize(Version);
  return PartitionNumbers(*entries, [n](PacketDecoder& pd) { return pd.Skip(n); });
}

// ---- Metadata ----

Status MetadataRequest::Encode(PacketEncoder& pe) { return pe.PutStringArray(Topics); }

Status MetadataRequest::Decode(PacketDecoder& pd, int16_t) {
  // Cleared first, so a reused body shows no topics from an earlier decode, even when this one
  // skips or fails.
  Topics.clear();
  // Skipping still moves the decoder past the array, but builds no strings. Encode after such a
  // decode would write an empty list.
  if (pd.mode() == DecodeMode::kRelay) return pd.SkipStringArray();
  return Read(pd.GetStringArray(), Topics);
}

// ---- OffsetCommit ----

void OffsetCommitRequest::AddBlock(std::string_view topic, int32_t partition, int64_t offset,
                                   int64_t timestamp, std::string metadata) {
  // The timestamp is stored whatever the version, unlike the max number of offsets in
  // OffsetRequest; Encode decides whether it is written.
  EntriesOf(blocks, topic)[partition] =
      OffsetCommitRequestBlock{offset, timestamp, std::move(metadata)};
}

Status OffsetCommitRequest::Encode(PacketEncoder& pe) {
  // Checked before the first write, so a refused version leaves no part of the body behind. A
  // request decoded as version 3 ends here.
  if (Version < 0 || Version > 2) {
    return Fail(PacketEncodingError("invalid or unsupported OffsetCommitRequest version field"));
  }
  KAFKA_TRY(pe.PutString(ConsumerGroup));
  // The fields before the topics build up: version 0 has the group alone, version 1 adds
  // generation and member, and version 2 adds the retention time after them.
  if (Version >= 1) {
    pe.PutInt32(ConsumerGroupGeneration);
    KAFKA_TRY(pe.PutString(ConsumerID));
  }
  if (Version >= 2) pe.PutInt64(RetentionTime);
  return EncodeTopics(pe, blocks, [&](PartitionTable<OffsetCommitRequestBlock>& partitions) {
    return EncodePartitions(pe, partitions, [&](OffsetCommitRequestBlock& b) -> Status {
      pe.PutInt64(b.offset);
      // The test is for version 1 exactly: version 2 has no timestamp in its blocks, only the one
      // retention time for the whole request.
      if (Version == 1) pe.PutInt64(b.timestamp);
      return pe.PutString(b.metadata);
    });
  });
}

Status OffsetCommitRequest::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  KAFKA_TRY(Read(pd.GetString(), ConsumerGroup));
  if (version >= 1) {
    KAFKA_TRY(Read(pd.GetInt32(), ConsumerGroupGeneration));
    KAFKA_TRY(Read(pd.GetString(), ConsumerID));
  }
  if (version >= 2) KAFKA_TRY(Read(pd.GetInt64(), RetentionTime));
  const size_t fixed = version == 1 ? 16 : 8;  // offset, and the timestamp of version 1
  return DecodeTopics(pd, blocks, [&](auto& partitions) {
    // The extra 2 is the length of an empty metadata string, so a block takes at least 18 bytes in
    // version 1 and 10 in the others.
    return DecodePartitions(pd, partitions, fixed + 2, [&](OffsetCommitRequestBlock& b) -> Status {
      KAFKA_TRY(Read(pd.GetInt64(), b.offset));
      if (version == 1) KAFKA_TRY(Read(pd.GetInt64(), b.timestamp));
      return Read(pd.GetString(), b.metadata);
    });
  });
}

std::vector<int32_t> OffsetCommitRequest::Partitions(std::string_view topic) const {
  const auto* entries = topicEntries(blocks, topic);
  if (!entries) return {};
  const size_t fixed = Version == 1 ? 16 : 8;
  // Only the front of the block has a fixed width. The metadata varies in length, so it is read
  // and dropped to find where the next partition starts.
  return PartitionNumbers(*entries, [fixed](PacketDecoder& pd) -> Status {
    KAFKA_TRY(pd.Skip(fixed));
    std::string metadata;
    return Read(pd.GetString(), metadata);
  });
}

// ---- OffsetFetch ----

void OffsetFetchRequest::AddPartition(std::string_view topic, int32_t partition) {
  // Numbers go into a plain list, so a partition added twice is written twice.
  EntriesOf(partitions, topic).push_back(partition);
}

Status OffsetFetchRequest::Encode(PacketEncoder& pe) {
  // Versions 0 and 1 produce the same bytes below; they differ only in the number the request
  // header carries.
  if (Version < 0 || Version > 1) {
    return Fail(PacketEncodingError("invalid or unsupported OffsetFetchRequest version field"));
  }
  KAFKA_TRY(pe.PutString(ConsumerGroup));
  return EncodeTopics(pe, partitions,
                      [&](std::vector<int32_t>& list) { return pe.PutInt32Array(list); });
}

Status OffsetFetchRequest::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  KAFKA_TRY(Read(pd.GetString(), ConsumerGroup));
  // Nothing follows a partition number here, so each topic holds a plain int32 array and needs no
  // partition table.
  return DecodeTopics(pd, partitions,
                      [&](std::vector<int32_t>& list) { return Read(pd.GetInt32Array(), list); });
}

std::vector<int32_t> OffsetFetchRequest::Partitions(std::string_view topic) const {
  const auto* entries = topicEntries(partitions, topic);
  if (!entries) return {};
  // Entries already decoded are copied out. Otherwise the topic's wire bytes are read by a
  // separate decoder, and the table itself stays as it was.
  if (entries->decoded) return *entries->decoded;
  DecodeContext context(DecodeMode::kRelay, entries->wire.size());
  PacketDecoder pd(entries->wire, context);
  // An array that cannot be read gives an empty list, as this method has no way to return an
  // error.
  return pd.GetInt32Array().value_or(std::vector<int32_t>{});
}

// ---- FindCoordinator ----

Status ConsumerMetadataRequest::Encode(PacketEncoder& pe) { return pe.PutString(ConsumerGroup); }

// The version is ignored: one string is read, and whatever follows it stays in the decoder.
Status ConsumerMetadataRequest::Decode(PacketDecoder& pd, int16_t) {
  return Read(pd.GetString(), ConsumerGroup);
}

// ---- JoinGroup ----

void JoinGroupRequest::AddGroupProtocol(std::string name, Bytes metadata) {
  // Repeated names are kept as separate entries in the order added.
  OrderedGroupProtocols.push_back(GroupProtocol{std::move(name), metadata});
}

Status JoinGroupRequest::AddGroupProtocolMetadata(std::string name,
                                                  ConsumerGroupMemberMetadata& metadata) {
  auto bytes = kafka::Encode(&metadata);
  if (!bytes) return Fail(std::move(bytes.error()));
  // The written bytes need an owner before a view of them is stored. The view is made while kept
  // still holds the buffer, and storage then takes it over, so the metadata stays readable as long
  // as the body keeps that entry.
  SharedBuffer kept = Share(std::move(*bytes));
  AddGroupProtocol(std::move(name), std::span<const uint8_t>(*kept));
  storage.push_back(std::move(kept));
  return {};
}

Status JoinGroupRequest::Encode(PacketEncoder& pe) {
  KAFKA_TRY(pe.PutString(GroupId));
  pe.PutInt32(SessionTimeout);
  KAFKA_TRY(pe.PutString(MemberId));
  KAFKA_TRY(pe.PutString(ProtocolType));
  // The map is written in name order, the list in the order its entries were added. With both
  // empty, the list's branch below writes an array without entries.
  if (!GroupProtocols.empty()) {
    if (!OrderedGroupProtocols.empty()) {
      return Fail(PacketDecodingError(
          "cannot specify both GroupProtocols and OrderedGroupProtocols on JoinGroupRequest"));
    }
    return body::PutEach(pe, GroupProtocols, [&](auto& p) -> Status {
      KAFKA_TRY(pe.PutString(p.first));
      return pe.PutBytes(p.second);
    });
  }
  return body::PutEach(pe, OrderedGroupProtocols, [&](GroupProtocol& p) -> Status {
    KAFKA_TRY(pe.PutString(p.Name));
    return pe.PutBytes(p.Metadata);
  });
}

Status JoinGroupRequest::Decode(PacketDecoder& pd, int16_t) {
  // This lets go of the buffers held before, so the protocols that may view them are cleared
  // before the first read that can fail.
  storage = {pd.storage()};
  GroupProtocols.clear();
  OrderedGroupProtocols.clear();
  KAFKA_TRY(Read(pd.GetString(), GroupId));
  KAFKA_TRY(Read(pd.GetInt32(), SessionTimeout));
  KAFKA_TRY(Read(pd.GetString(), MemberId));
  KAFKA_TRY(Read(pd.GetString(), ProtocolType));
  const bool keep = pd.mode() != DecodeMode::kRelay;
  // The last argument is the least a protocol takes: 2 bytes for the length of an empty name and 4
  // for that of empty metadata.
  return body::ForEach(
      pd,
      [&]() -> Status {
        GroupProtocol p;
        KAFKA_TRY(Read(pd.GetString(), p.Name));
        KAFKA_TRY(Read(pd.GetBytes(), p.Metadata));
        // Both fields have been read by now, so a broken protocol fails the relay's decode too,
        // although nothing is stored.
        if (!keep) return {};
        // Must come before the push_back, which moves the name out of p. If one name arrives with
        // metadata A and then B, the map ends with B while the list holds both.
        GroupProtocols[p.Name] = p.Metadata;
        OrderedGroupProtocols.push_back(std::move(p));
        return {};
      },
      2 + 4);
}

// ---- Heartbeat, LeaveGroup ----

Status HeartbeatRequest::Encode(PacketEncoder& pe) {
  KAFKA_TRY(pe.PutString(GroupId));
  pe.PutInt32(GenerationId);
  return pe.PutString(MemberId);
}

// Reads in the order Encode writes. Fields a later version adds at the end are left in the
// decoder.
Status HeartbeatRequest::Decode(PacketDecoder& pd, int16_t) {
  KAFKA_TRY(Read(pd.GetString(), GroupId));
  KAFKA_TRY(Read(pd.GetInt32(), GenerationId));
  return Read(pd.GetString(), MemberId);
}

// Group and member are neighbouring strings, so swapping them here or in Decode would raise no
// error and only exchange the two values.
Status LeaveGroupRequest::Encode(PacketEncoder& pe) {
  KAFKA_TRY(pe.PutString(GroupId));
  return pe.PutString(MemberId);
}

Status LeaveGroupRequest::Decode(PacketDecoder& pd, int16_t) {
  KAFKA_TRY(Read(pd.GetString(), GroupId));
  return Read(pd.GetString(), MemberId);
}

// ---- SyncGroup ----

void SyncGroupRequest::AddGroupAssignment(std::string member, Bytes assignment) {
  GroupAssignments[std::move(member)] = assignment;
}

Status SyncGroupRequest::AddGroupAssignmentMember(std::string member,
                                                  ConsumerGroupMemberAssignment& assignment) {
  auto bytes = kafka::Encode(&assignment);
  if (!bytes) return Fail(std::move(bytes.error()));
  // As in JoinGroup, the buffer gets its owner first and the map stores only a view, so the buffer
  // has to end up in storage.
  SharedBuffer kept = Share(std::move(*bytes));
  AddGroupAssignment(std::move(member), std::span<const uint8_t>(*kept));
  // Assigning a member again leaves the buffer of its earlier assignment here until Decode
  // replaces the list or the body goes away.
  storage.push_back(std::move(kept));
  return {};
}

Status SyncGroupRequest::Encode(PacketEncoder& pe) {
  KAFKA_TRY(pe.PutString(GroupId));
  pe.PutInt32(GenerationId);
  KAFKA_TRY(pe.PutString(MemberId));
  // Assignments go out in order of member name, not in the order added or received. There is one
  // container only, so a fully decoded request can be written again.
  return body::PutEach(pe, GroupAssignments, [&](auto& a) -> Status {
    KAFKA_TRY(pe.PutString(a.first));
    return pe.PutBytes(a.second);
  });
}

Status SyncGroupRequest::Decode(PacketDecoder& pd, int16_t) {
  // Replaces the earlier buffers, and the assignments that may view them are dropped on the next
  // line, before any read.
  storage = {pd.storage()};
  GroupAssignments.clear();
  KAFKA_TRY(Read(pd.GetString(), GroupId));
  KAFKA_TRY(Read(pd.GetInt32(), GenerationId));
  KAFKA_TRY(Read(pd.GetString(), MemberId));
  const bool keep = pd.mode() != DecodeMode::kRelay;
  // An assignment takes at least 6 bytes: the 2-byte length of an empty member name and the 4-byte
  // length of empty data.
  return body::ForEach(
      pd,
      [&]() -> Status {
        std::string member;
        KAFKA_TRY(Read(pd.GetString(), member));
        Bytes assignment;
        KAFKA_TRY(Read(pd.GetBytes(), assignment));
        // The test comes after both reads, so the decoder reaches the next member in either mode.
        if (keep) GroupAssignments[std::move(member)] = assignment;
        return {};
      },
      2 + 4);
}

// ---- DescribeGroups, SaslHandshake ----

Status DescribeGroupsRequest::Encode(PacketEncoder& pe) { return pe.PutStringArray(Groups); }

Status DescribeGroupsRequest::Decode(PacketDecoder& pd, int16_t) {
  Groups.clear();
  // A malformed array is still reported, but Groups stays empty, so this body no longer tells
  // which groups were asked for.
  if (pd.mode() == DecodeMode::kRelay) return pd.SkipStringArray();
  return Read(pd.GetStringArray(), Groups);
}

Status SaslHandshakeRequest::Encode(PacketEncoder& pe) { return pe.PutString(Mechanism); }

// Whatever string arrives is accepted; whether the mechanism is supported is not checked here.
Status SaslHandshakeRequest::Decode(PacketDecoder& pd, int16_t) {
  return Read(pd.GetString(), Mechanism);
}

}  // namespace tollgate::kafka
