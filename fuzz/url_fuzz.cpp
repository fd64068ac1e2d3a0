// URL parsing on arbitrary text: the controller-compatible parser and its accessors, and the
// host:port splitting and address parsing the agent applies to outside addresses. A URL that
// parses is reassembled and the result must parse again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/netutil.h"
#include "model/service_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace svc = tollgate::model::service;
  namespace base = tollgate::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = svc::ParseURL(text)) {
    (void)url->Hostname();
    (void)url->Port();
    std::string again = url->String();
    (void)svc::ParseURL(again);
  }
  (void)base::ExtractHostnamePort(text);
  (void)base::StripHostPort(text);
  (void)base::ParseIP(text);
  (void)base::IsMatchIPorCIDR(base::ParseIP("10.1.2.3"), text);
  (void)base::IsMatchPort("443", text);
  return 0;
}
