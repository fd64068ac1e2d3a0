// The relay's readings of the later layouts it does not decode, on arbitrary bytes: the first
// byte picks a broker's ApiVersions answer (the second byte the version of the request it
// answers) or a client's Produce or Fetch request of a later version (the rest a frame with its
// size prefix, which is set to the frame's length, as the frame reader's frames have it). A
// lowered answer must lower again to the same bytes; an answer the relay gives a request must
// carry the request's correlation ID and a size prefix that matches its length.
#include <cstdint>
#include <cstring>

#include "kafka/api_versions.h"
#include "kafka/unsupported_version.h"

using namespace tollgate::kafka;

namespace {

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (data[0] % 2 == 0) {
    const int16_t version = data[1] % 6;
    Buffer sent(data + 2, data + size);
    if (sent.size() < 4) return 0;
    const uint32_t length = static_cast<uint32_t>(sent.size() - 4);
    for (int i = 0; i < 4; ++i)
      sent[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
    auto once = LowerApiVersions(Share(std::move(sent)), version);
    if (!once) return 0;
    const Buffer& frame = *once->frame;
    if (frame.size() < 10 || load32(frame.data()) != frame.size() - 4) __builtin_trap();
    auto twice = LowerApiVersions(once->frame, version);
    if (!twice || *twice->frame != frame) __builtin_trap();
    return 0;
  }
  std::span<const uint8_t> request(data + 1, size - 1);
  auto answer = AnswerUnsupportedVersion(request);
  if (!answer) return 0;
  const Buffer& out = *answer->answer;
  if (out.size() < 8 || load32(out.data()) != out.size() - 4) __builtin_trap();
  if (std::memcmp(out.data() + 4, request.data() + 8, 4) != 0) __builtin_trap();
  if (out.size() > static_cast<size_t>(kMaxRequestSize) + 64) __builtin_trap();
  return 0;
}
