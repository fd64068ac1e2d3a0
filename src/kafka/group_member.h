// What consumers carry inside group protocol metadata (JoinGroup) and assignments (SyncGroup).
// The relay never looks inside either; the codec can write and read them for the requests it
// builds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kafka/decoder.h"
#include "kafka/encoder.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

struct ConsumerGroupMemberMetadata final : Encoder, Decoder {
  int16_t Version = 0;
  std::vector<std::string> Topics;
  Bytes UserData;
  // The bytes UserData views, when decoded.
  SharedBuffer storage;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd) override;
};

struct ConsumerGroupMemberAssignment final : Encoder, Decoder {
  int16_t Version = 0;
  // Topic → partitions in the order received; a repeated topic keeps its last list.
  std::map<std::string, std::vector<int32_t>> Topics;
  Bytes UserData;
  SharedBuffer storage;

  Status Encode(PacketEncoder& pe) override;
  Status Decode(PacketDecoder& pd) override;
};

}  // namespace tollgate::kafka
