// The bodies of the broker's answers to the four requests whose topics the relay checks, so
// that it can add an error entry for every partition of a topic it removed and write the answer
// again. A body is decoded with the version of the request it answers (VersionedDecode) and
// written with Encode; the response's size and correlation ID around it are the relay's.
//
// A decode that fails leaves what it read before in the record. A later version whose layout
// adds fields at the end fails with "invalid length" after its topics were read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/kerror.h"
#include "kafka/message_set.h"
#include "kafka/request.h"
#include "kafka/request_bodies.h"
#include "kafka/tables.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

struct ProduceResponseBlock {
  KError Err = KError::kNoError;
  int64_t Offset = 0;  // the base offset the broker gave the partition's messages
  // Version 2 and above; -1 on the wire is none.
  std::optional<MillisTime> Timestamp;
};

// Produce, versions 0 to 2: version 1 adds the throttle time after the topics, version 2 a
// timestamp per partition.
struct ProduceResponse final : ProtocolBody {
  TopicTable<ProduceResponseBlock> Blocks;
  int16_t Version = 0;
  std::chrono::milliseconds ThrottleTime{0};

  // Puts a block with err, offset 0 and no timestamp, replacing the partition's block.
  void AddTopicPartition(std::string_view topic, int32_t partition, KError err);
  ProduceResponseBlock* GetBlock(std::string_view topic, int32_t partition) {
    return FindBlock(Blocks, topic, partition);
  }

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kProduce; }
  int16_t version() const override { return Version; }
};

struct FetchResponseBlock {
  KError Err = KError::kNoError;
  int64_t HighWaterMarkOffset = 0;
  // A set the broker cut off at its byte limit holds its whole messages, and is written back
  // with those only.
  MessageSet MsgSet;
};

// A value that can give its bytes, for the messages FetchResponse::AddMessage builds.
class ValueEncoder {
 public:
  virtual ~ValueEncoder() = default;
  virtual Result<Buffer> Encode() const = 0;
  virtual size_t Length() const = 0;
};

// Fetch, versions 0 to 2: versions 1 and 2 start with the throttle time.
struct FetchResponse final : ProtocolBody {
  TopicTable<FetchResponseBlock> Blocks;
  std::chrono::milliseconds ThrottleTime{0};
  int16_t Version = 0;
  // The bytes of messages added by AddMessage, which their keys and values view.
  std::vector<SharedBuffer> storage;

  // Sets the partition's error; a block made for it has high-water mark 0 and an empty set, a
  // block already there keeps its other fields.
  void AddError(std::string_view topic, int32_t partition, KError err);
  // Appends to the partition's set an entry of offset holding an uncompressed magic-0 message
  // whose key and value are the encoders' bytes (null for an absent encoder). When an encoder
  // fails nothing is added.
  Status AddMessage(std::string_view topic, int32_t partition, const ValueEncoder* key,
                    const ValueEncoder* value, int64_t offset);
  FetchResponseBlock* GetBlock(std::string_view topic, int32_t partition) {
    return FindBlock(Blocks, topic, partition);
  }

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kFetch; }
  int16_t version() const override { return Version; }
};

// OffsetCommit, versions 0 to 2 (one layout, whatever version is given).
struct OffsetCommitResponse final : ProtocolBody {
  TopicTable<KError> Errors;

  void AddError(std::string_view topic, int32_t partition, KError err);

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kOffsetCommit; }
  int16_t version() const override { return 0; }
};

struct OffsetFetchResponseBlock {
  int64_t Offset = 0;  // the committed offset, -1 when none
  std::string Metadata;
  KError Err = KError::kNoError;
};

// OffsetFetch, versions 0 and 1 (one layout, whatever version is given).
struct OffsetFetchResponse final : ProtocolBody {
  TopicTable<OffsetFetchResponseBlock> Blocks;

  void AddBlock(std::string_view topic, int32_t partition, OffsetFetchResponseBlock block);
  OffsetFetchResponseBlock* GetBlock(std::string_view topic, int32_t partition) {
    return FindBlock(Blocks, topic, partition);
  }

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd, int16_t version) override;
  int16_t key() const override { return api::kOffsetFetch; }
  int16_t version() const override { return 0; }
};

}  // namespace tollgate::kafka
