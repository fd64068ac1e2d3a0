// The Kafka request decoder on arbitrary frames, as the relay hands them over without their
// size prefix. Encoding a decoded request normalises it (tables in key order, a repeated topic
// or partition once, values packed afresh, a cut-off last message left out), and only once: the
// frame it gives must decode again and encode to the same bytes.
#include <cstdint>

#include "kafka/request.h"

using namespace tollgate::kafka;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Request request;
  if (!Decode(Share(Buffer(data, data + size)), request) || !request.body) return 0;
  auto once = Encode(&request);
  if (!once) return 0;  // a JoinGroup holding its protocols twice, or repacked values too large
  Request again;
  auto st = Decode(Share(Buffer(once->begin() + 4, once->end())), again);
  if (!st) {
    // A snappy value that unpacked to a few bytes packs again into fewer than 8, which no
    // reader takes; every other encoding must read back.
    if (st.error() == CompressionError("malformed xerial framing")) return 0;
    __builtin_trap();
  }
  auto twice = Encode(&again);
  if (!twice || *twice != *once) __builtin_trap();
  return 0;
}
