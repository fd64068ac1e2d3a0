// The key-set reader on arbitrary text: the set itself (RSA and EC keys, skipped kinds) and
// base64url with and without fill.
#include <cstdint>
#include <string_view>

#include "model/jwks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace svc = tollgate::model::service;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)svc::ParseJWKSet(text);
  (void)svc::Base64URLDecode(text, false);
  (void)svc::Base64URLDecode(text, true);
  return 0;
}
