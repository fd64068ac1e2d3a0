// config.yaml's decoder on arbitrary bytes: the strict decode, then the lenient one.
#include <cstdint>
#include <string_view>

#include "agent/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tollgate::agent::DecodeBaseConfig(text);
  return 0;
}
