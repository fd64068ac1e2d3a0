/*
 * Writes and reads four answer bodies by walking two nested tables, topics outside and partitions
 * inside. The helpers from body_util drive both levels, and a lambda in each method handles the
 * fields of one partition. Encode and Decode of a body must name the same fields in the same order
 * under the same version conditions, or an answer read and written again would change. Produce and
 * Fetch remember the version they were decoded with, and their Encode picks the layout from it.
 * The Add methods fill the same tables, so added entries are written along with decoded ones.
 */
#include "kafka/response_bodies.h"

#include "kafka/body_util.h"

namespace tollgate::kafka {

using body::DecodePartitions;
using body::DecodeTopics;
using body::EncodePartitions;
using body::EncodeTopics;
using body::Read;

namespace {

Status readError(PacketDecoder& pd, KError& err) { return Read(pd.GetInt16(), err); }

void putError(PacketEncoder& pe, KError err) { pe.PutInt16(static_cast<int16_t>(err)); }

}  // namespace

// ---- Produce ----

void ProduceResponse::AddTopicPartition(std::string_view topic, int32_t partition, KError err) {
  EntriesOf(Blocks, topic)[partition] =
      ProduceResponseBlock{.Err = err, .Offset = 0, .Timestamp = std::nullopt};
}

Status ProduceResponse::Encode(PacketEncoder& pe) {
  KAFKA_TRY(EncodeTopics(pe, Blocks, [&](PartitionTable<ProduceResponseBlock>& partitions) {
    return EncodePartitions(pe, partitions, [&](ProduceResponseBlock& b) -> Status {
      putError(pe, b.Err);
      pe.PutInt64(b.Offset);
      // Version 2 writes the eight bytes even for a block without a timestamp, since the reader
      // expects them in every block; -1 stands for none, and Decode leaves such a value out of the
      // block.
      if (Version >= 2) pe.PutInt64(b.Timestamp ? b.Timestamp->time_since_epoch().count() : -1);
      return {};
    });
  }));
  // Here the throttle time follows the topics, while Fetch writes it before them.
  if (Version >= 1) pe.PutInt32(static_cast<int32_t>(ThrottleTime.count()));
  return {};
}

Status ProduceResponse::Decode(PacketDecoder& pd, int16_t version) {
  // Set before anything is read, so a later Encode uses the layout the answer arrived in.
  Version = version;
  KAFKA_TRY(DecodeTopics(pd, Blocks, [&](PartitionTable<ProduceResponseBlock>& partitions) {
    const size_t block = version >= 2 ? 18 : 10;  // error, offset and the timestamp of v2
    return DecodePartitions(pd, partitions, block, [&](ProduceResponseBlock& b) -> Status {
      KAFKA_TRY(readError(pd, b.Err));
      KAFKA_TRY(Read(pd.GetInt64(), b.Offset));
      if (version >= 2) {
        int64_t millis = 0;
        KAFKA_TRY(Read(pd.GetInt64(), millis));
        if (millis != -1) b.Timestamp = MillisTime(std::chrono::milliseconds(millis));
      }
      return {};
    });
  }));
  if (version >= 1) {
    int32_t millis = 0;
    KAFKA_TRY(Read(pd.GetInt32(), millis));
    ThrottleTime = std::chrono::milliseconds(millis);
  }
  return {};
}

// ---- Fetch ----

void FetchResponse::AddError(std::string_view topic, int32_t partition, KError err) {
  EntriesOf(Blocks, topic)[partition].Err = err;
}

Status FetchResponse::AddMessage(std::string_view topic, int32_t partition, const ValueEncoder* key,
                                 const ValueEncoder* value, int64_t offset) {
  // Both encoders run before the tables are touched, so a failure in the second leaves no
  // half-made entry. An absent encoder leaves its slot empty, which stays distinct from an encoder
  // that returns zero bytes.
  std::optional<Buffer> encoded[2];
  const ValueEncoder* encoders[2] = {key, value};
  for (int i = 0; i < 2; ++i) {
    if (encoders[i] == nullptr) continue;
    auto b = encoders[i]->Encode();
    if (!b) return Fail(std::move(b.error()));
    encoded[i] = std::move(*b);
  }
  // Key and value in one buffer, which the response keeps.
  const size_t key_size = encoded[0] ? encoded[0]->size() : 0;
  Buffer bytes;
  bytes.reserve(key_size + (encoded[1] ? encoded[1]->size() : 0));
  for (const auto& e : encoded) {
    if (e) bytes.insert(bytes.end(), e->begin(), e->end());
  }
  // The views below are taken from the shared buffer because bytes has been moved from. They stay
  // valid as long as storage holds that buffer.
  SharedBuffer kept = Share(std::move(bytes));
  std::span<const uint8_t> all(*kept);
  MessageBlock block;
  block.Offset = offset;
  block.Msg.Version = 0;
  block.Msg.Codec = CompressionCodec::kNone;
  // With key "k" and value "value" the buffer holds 6 bytes: the key is the first 1 and the value
  // the 5 from index 1. Without a key key_size is 0, so the value starts at the front.
  if (encoded[0]) block.Msg.Key = all.first(key_size);
  if (encoded[1]) block.Msg.Value = all.subspan(key_size);
  EntriesOf(Blocks, topic)[partition].MsgSet.Messages.push_back(std::move(block));
  storage.push_back(std::move(kept));
  return {};
}

Status FetchResponse::Encode(PacketEncoder& pe) {
  if (Version >= 1) pe.PutInt32(static_cast<int32_t>(ThrottleTime.count()));
  return EncodeTopics(pe, Blocks, [&](PartitionTable<FetchResponseBlock>& partitions) {
    return EncodePartitions(pe, partitions, [&](FetchResponseBlock& b) -> Status {
      putError(pe, b.Err);
      pe.PutInt64(b.HighWaterMarkOffset);
      return body::EncodeSizedSet(pe, b.MsgSet);
    });
  });
}

Status FetchResponse::Decode(PacketDecoder& pd, int16_t version) {
  Version = version;
  if (version >= 1) {
    int32_t millis = 0;
    KAFKA_TRY(Read(pd.GetInt32(), millis));
    ThrottleTime = std::chrono::milliseconds(millis);
  }
  return DecodeTopics(pd, Blocks, [&](PartitionTable<FetchResponseBlock>& partitions) {
    // 14 is the fixed part of a block after its partition number: error 2, high-water mark 8 and
    // the set's size 4.
    return DecodePartitions(pd, partitions, 14, [&](FetchResponseBlock& b) -> Status {
      KAFKA_TRY(readError(pd, b.Err));
      KAFKA_TRY(Read(pd.GetInt64(), b.HighWaterMarkOffset));
      return body::DecodeSizedSet(pd, b.MsgSet);
    });
  });
}

// ---- OffsetCommit ----

void OffsetCommitResponse::AddError(std::string_view topic, int32_t partition, KError err) {
  EntriesOf(Errors, topic)[partition] = err;
}

Status OffsetCommitResponse::Encode(PacketEncoder& pe) {
  return EncodeTopics(pe, Errors, [&](PartitionTable<KError>& partitions) {
    return EncodePartitions(pe, partitions, [&](KError& err) -> Status {
      putError(pe, err);
      return {};
    });
  });
}

Status OffsetCommitResponse::Decode(PacketDecoder& pd, int16_t) {
  return DecodeTopics(pd, Errors, [&](PartitionTable<KError>& partitions) {
    // A block is just its error code, hence 2 bytes.
    return DecodePartitions(pd, partitions, 2, [&](KError& err) { return readError(pd, err); });
  });
}

// ---- OffsetFetch ----

void OffsetFetchResponse::AddBlock(std::string_view topic, int32_t partition,
                                   OffsetFetchResponseBlock block) {
  EntriesOf(Blocks, topic)[partition] = std::move(block);
}

Status OffsetFetchResponse::Encode(PacketEncoder& pe) {
  return EncodeTopics(pe, Blocks, [&](PartitionTable<OffsetFetchResponseBlock>& partitions) {
    return EncodePartitions(pe, partitions, [&](OffsetFetchResponseBlock& b) -> Status {
      pe.PutInt64(b.Offset);
      // Writing a string can fail, unlike the integers around it, so its status is passed on.
      KAFKA_TRY(pe.PutString(b.Metadata));
      putError(pe, b.Err);
      return {};
    });
  });
}

Status OffsetFetchResponse::Decode(PacketDecoder& pd, int16_t) {
  return DecodeTopics(pd, Blocks, [&](PartitionTable<OffsetFetchResponseBlock>& partitions) {
    // 12 is the smallest block: offset 8, the length prefix of an empty metadata string 2, error
    // 2. The error comes last here, not first as in Produce and Fetch.
    return DecodePartitions(pd, partitions, 12, [&](OffsetFetchResponseBlock& b) -> Status {
      KAFKA_TRY(Read(pd.GetInt64(), b.Offset));
      KAFKA_TRY(Read(pd.GetString(), b.Metadata));
      return readError(pd, b.Err);
    });
  });
}

}  // namespace tollgate::kafka
