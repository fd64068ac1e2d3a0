// Duration texts on arbitrary input: the text parser and the settings' flexible form (a JSON
// number or string). A text that parses is printed again the way the system prints durations,
// and that print must parse to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/duration.h"
#include "base/gofmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace agent = tollgate::agent;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = agent::ParseDuration(text)) {
    auto again = agent::ParseDuration(tollgate::base::GoDuration(*d));
    if (!again || *again != *d) std::abort();
  }
  agent::Duration setting;
  if (setting.UnmarshalJSON(text)) (void)setting.MarshalJSON();
  return 0;
}
