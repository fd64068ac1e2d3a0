// The Kafka request decoder on arbitrary frames, as the relay hands them over without their
// size prefix. A frame that decodes must encode again to the same frame.
#include <cstdint>
#include <cstring>

#include "kafka/request.h"

using namespace tollgate::kafka;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SharedBuffer frame = Share(Buffer(data, data + size));
  Request request;
  if (!Decode(frame, request) || !request.body) return 0;
  auto again = Encode(&request);
  if (!again) return 0;  // a field the counting pass refuses
  // The encoding carries the size prefix the decoder did not see.
  if (again->size() != size + 4 || std::memcmp(again->data() + 4, data, size) != 0) {
    __builtin_trap();
  }
  return 0;
}
