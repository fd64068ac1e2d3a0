// The Kafka response bodies the relay completes, on arbitrary bytes from a broker: the first
// byte picks the body (Produce, Fetch, OffsetCommit, OffsetFetch), the second the version it is
// decoded with. A body that decodes must encode, with an error entry added, to bytes that decode
// and encode again to the same bytes.
#include <cstdint>
#include <memory>

#include "kafka/response_bodies.h"

using namespace tollgate::kafka;

namespace {

std::unique_ptr<ProtocolBody> bodyFor(uint8_t pick) {
  switch (pick % 4) {
    case 0:
      return std::make_unique<ProduceResponse>();
    case 1:
      return std::make_unique<FetchResponse>();
    case 2:
      return std::make_unique<OffsetCommitResponse>();
    default:
      return std::make_unique<OffsetFetchResponse>();
  }
}

void addError(ProtocolBody& body) {
  constexpr KError kDenied = KError::kTopicAuthorizationFailed;
  if (auto* r = dynamic_cast<ProduceResponse*>(&body)) r->AddTopicPartition("denied", 0, kDenied);
  if (auto* r = dynamic_cast<FetchResponse*>(&body)) r->AddError("denied", 0, kDenied);
  if (auto* r = dynamic_cast<OffsetCommitResponse*>(&body)) r->AddError("denied", 0, kDenied);
  if (auto* r = dynamic_cast<OffsetFetchResponse*>(&body))
    r->AddBlock("denied", 0, {-1, "", kDenied});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int16_t version = data[1] % 4;
  auto body = bodyFor(data[0]);
  if (!VersionedDecode(Share(Buffer(data + 2, data + size)), *body, version)) return 0;
  addError(*body);
  auto once = Encode(body.get());
  if (!once) return 0;  // repacked values above the size limit
  auto again = bodyFor(data[0]);
  auto st = VersionedDecode(Share(*once), *again, version);
  if (!st) {
    // As for requests: a snappy value packed again into fewer than 8 bytes reads back no more.
    if (st.error() == CompressionError("malformed xerial framing")) return 0;
    __builtin_trap();
  }
  auto twice = Encode(again.get());
  if (!twice || *twice != *once) __builtin_trap();
  return 0;
}
