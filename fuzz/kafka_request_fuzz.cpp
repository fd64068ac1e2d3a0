// The Kafka request decoder on arbitrary frames, as the relay hands them over without their
// size prefix. Encoding a decoded request normalises it (tables in key order, a repeated topic
// or partition once, values packed afresh, a cut-off last message left out), and only once: the
// frame it gives must decode again and encode to the same bytes. The same holds of the relay's
// decoding, which keeps topics' partitions as received, and whose partition numbers must read
// back from what it kept.
#include <cstdint>

#include "kafka/request_bodies.h"

using namespace tollgate::kafka;

namespace {

// Reads every topic's partition numbers back from what a relay decode kept.
void readPartitions(const Request& r) {
  switch (r.body->key()) {
    case api::kProduce:
      for (const auto& [topic, e] : static_cast<const ProduceRequest&>(*r.body).msgSets) {
        (void)static_cast<const ProduceRequest&>(*r.body).Partitions(topic);
      }
      break;
    case api::kFetch:
      for (const auto& [topic, e] : static_cast<const FetchRequest&>(*r.body).blocks) {
        (void)static_cast<const FetchRequest&>(*r.body).Partitions(topic);
      }
      break;
    case api::kOffsetCommit:
      for (const auto& [topic, e] : static_cast<const OffsetCommitRequest&>(*r.body).blocks) {
        (void)static_cast<const OffsetCommitRequest&>(*r.body).Partitions(topic);
      }
      break;
    case api::kOffsetFetch:
      for (const auto& [topic, e] : static_cast<const OffsetFetchRequest&>(*r.body).partitions) {
        (void)static_cast<const OffsetFetchRequest&>(*r.body).Partitions(topic);
      }
      break;
    default:
      break;
  }
}

void roundTrip(const uint8_t* data, size_t size, DecodeMode mode) {
  Request request;
  if (!Decode(Share(Buffer(data, data + size)), 0, request, mode) || !request.body) return;
  if (mode == DecodeMode::kRelay) readPartitions(request);
  auto once = Encode(&request);
  if (!once) return;  // a JoinGroup holding its protocols twice, or repacked values too large
  Request again;
  auto st = Decode(Share(Buffer(once->begin() + 4, once->end())), 0, again, mode);
  if (!st) {
    // A snappy value that unpacked to a few bytes packs again into fewer than 8, which no
    // reader takes; every other encoding must read back.
    if (st.error() == CompressionError("malformed xerial framing")) return;
    // A relay decode's bound is per byte of input, and normalising may drop more bytes than
    // structures.
    if (st.error().info().starts_with("decoded structures would hold")) return;
    __builtin_trap();
  }
  auto twice = Encode(&again);
  if (!twice || *twice != *once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip(data, size, DecodeMode::kFull);
  roundTrip(data, size, DecodeMode::kRelay);
  return 0;
}
