/*
 * Writes and reads two consumer group records as version, topics, then user data, an order both
 * directions must share. Decoding keeps the decoder's storage because UserData views those bytes,
 * and the first failure ends either call.
 */
#include "kafka/group_member.h"

#include "kafka/body_util.h"

namespace tollgate::kafka {

using body::Read;

Status ConsumerGroupMemberMetadata::Encode(PacketEncoder& pe) {
  pe.PutInt16(Version);
  KAFKA_TRY(pe.PutStringArray(Topics));
  return pe.PutBytes(UserData);
}

Status ConsumerGroupMemberMetadata::Decode(PacketDecoder& pd) {
  storage = pd.storage();
  KAFKA_TRY(Read(pd.GetInt16(), Version));
  KAFKA_TRY(Read(pd.GetStringArray(), Topics));
  return Read(pd.GetBytes(), UserData);
}

Status ConsumerGroupMemberAssignment::Encode(PacketEncoder& pe) {
  pe.PutInt16(Version);
  KAFKA_TRY(body::PutEach(pe, Topics, [&](auto& topic) -> Status {
    KAFKA_TRY(pe.PutString(topic.first));
    return pe.PutInt32Array(topic.second);
  }));
  return pe.PutBytes(UserData);
}

Status ConsumerGroupMemberAssignment::Decode(PacketDecoder& pd) {
  storage = pd.storage();
  // The loop below only adds or overwrites keys, so topics from an earlier decode would otherwise
  // survive.
  Topics.clear();
  KAFKA_TRY(Read(pd.GetInt16(), Version));
  KAFKA_TRY(body::ForEach(pd, [&]() -> Status {
    std::string topic;
    KAFKA_TRY(Read(pd.GetString(), topic));
    return Read(pd.GetInt32Array(), Topics[topic]);
  }));
  return Read(pd.GetBytes(), UserData);
}

}  // namespace tollgate::kafka
