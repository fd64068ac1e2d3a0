/*
 * Joins the frame header to a body. Encoding wraps both in a size field; decoding reads the
 * header, lets the key choose the body and passes it the rest.
 */
#include "kafka/request.h"

#include <fmt/format.h>

namespace tollgate::kafka {

Status Request::Encode(PacketEncoder& pe) {
  if (!body) return Fail(PacketEncodingError("request without a body"));
  // The size covers what is written up to the matching Pop, so header and body must both come
  // between the two.
  pe.Push(NestedField::kLengthField);
  pe.PutInt16(body->key());
  pe.PutInt16(body->version());
  pe.PutInt32(correlationID);
  if (auto st = pe.PutString(clientID); !st) return st;
  if (auto st = body->Encode(pe); !st) return st;
  return pe.Pop();
}

Status Request::Decode(PacketDecoder& pd) {
  storage = pd.storage();
  auto key = pd.GetInt16();
  if (!key) return Fail(std::move(key.error()));
  auto version = pd.GetInt16();
  if (!version) return Fail(std::move(version.error()));
  auto correlation = pd.GetInt32();
  if (!correlation) return Fail(std::move(correlation.error()));
  correlationID = *correlation;
  auto client = pd.GetString();
  if (!client) return Fail(std::move(client.error()));
  clientID = std::move(*client);
  body = AllocateBody(*key, *version);
  if (!body) return Fail(PacketDecodingError(fmt::format("unknown request key ({})", *key)));
  return body->Decode(pd, *version);
}

}  // namespace tollgate::kafka
