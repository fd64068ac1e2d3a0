// Outbound HTTP (Helmdeck, key sets, identity providers, uploads, cloud metadata) through
// libcurl. HttpDo blocks: call it from the blocking pool (HttpDoAsync does) or a plain thread.
// The proxy variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY) are honoured unless a request names
// its own proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task.h"

namespace tollgate::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body read in pieces (an upload of a file, say) instead of `body`: `read` fills up to n
  // bytes and says how many, 0 only at the end. It is sent with the length `size`, never in
  // chunks, and must give exactly that many bytes.
  struct BodySource {
    uint64_t size = 0;
    std::function<Result<size_t>(char* buf, size_t n)> read;
  };
  std::optional<BodySource> body_source;
  // Whole exchange, and connection set-up alone; a zero `timeout` sets no bound on the whole.
  std::chrono::milliseconds timeout{30'000};
  // When set, the exchange fails once no byte has moved for this long (for long uploads whose
  // whole duration cannot be bounded).
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::milliseconds connect_timeout{10'000};
  // PEM file of roots to trust instead of the system's; empty: the system's.
  std::string ca_file;
  // Client certificate and key (PEM files), for mutual TLS.
  std::string cert_file;
  std::string key_file;
  // Explicit proxy URL; empty: the environment's.
  std::string proxy;
  bool follow_redirects = false;
  // Answers longer than this are refused rather than held in memory.
  size_t max_body_bytes = 64 << 20;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
  std::string body;

  // First header of that name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

// A transport failure is an error, worded like `Get "URL": <cause>`; any HTTP status is an
// answer.
Result<HttpResponse> HttpDo(const HttpRequest& req);

inline Task<Result<HttpResponse>> HttpDoAsync(HttpRequest req);

}  // namespace tollgate::base

#include "base/blocking.h"

namespace tollgate::base {
inline Task<Result<HttpResponse>> HttpDoAsync(HttpRequest req) {
  // `req` lives in this coroutine's frame for the whole wait.
  co_return co_await Blocking([&req] { return HttpDo(req); });
}
}  // namespace tollgate::base
