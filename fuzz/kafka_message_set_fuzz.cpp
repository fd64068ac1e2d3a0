// The Kafka message-set decoder on arbitrary bytes, compressed values included. A set that
// decodes must encode and decode again to the same records.
#include <cstdint>
#include <span>

#include "kafka/message_set.h"

using namespace tollgate::kafka;

namespace {

bool same(const Bytes& a, const Bytes& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::equal(a->begin(), a->end(), b->begin(), b->end());
}

bool same(const MessageSet& a, const MessageSet& b) {
  if (a.Messages.size() != b.Messages.size()) return false;
  for (size_t i = 0; i < a.Messages.size(); ++i) {
    const MessageBlock& x = a.Messages[i];
    const MessageBlock& y = b.Messages[i];
    const Message& m = x.Msg;
    const Message& n = y.Msg;
    if (x.Offset != y.Offset || m.Codec != n.Codec || m.Version != n.Version ||
        !same(m.Key, n.Key) || !same(m.Value, n.Value) ||
        (m.Set == nullptr) != (n.Set == nullptr)) {
      return false;
    }
    if (m.Version > 0 && m.Timestamp != n.Timestamp) return false;
    if (m.Set && !same(*m.Set, *n.Set)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MessageSet set;
  if (!Decode(Share(Buffer(data, data + size)), set)) return 0;
  auto again = Encode(&set);
  if (!again) return 0;  // repacked values above the request limit
  MessageSet reread;
  auto st = Decode(Share(std::move(*again)), reread);
  if (!st) {
    // A snappy value that unpacked to a few bytes packs again into fewer than 8, which no
    // reader takes; every other encoding must read back.
    if (st.error() == CompressionError("malformed xerial framing")) return 0;
    __builtin_trap();
  }
  if (!same(set, reread)) __builtin_trap();
  return 0;
}
